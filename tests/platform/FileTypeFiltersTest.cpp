/*
 * Checks the type filters step by step: the extensions of a kind, the pattern made from one
 * extension, and whether whole file names pass the finished filters. filterPasses() stands in for
 * the dialog and matches with the case as written, so PHOTO.JPG can pass only if the pattern
 * itself holds both cases. The last test holds accepts() to the same expected values, which keeps
 * the dialog's filters and that check in agreement. An empty list means that there is no
 * restriction.
 */
#include "platform/FileTypeFilters.h"
#include "support/TestRegistry.h"

#include <QRegularExpression>
#include <QTest>

// Lets the data tables store the enum and QFETCH read it back; the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(FilePickKind)

namespace {

// Whether a name filter of the dialog lets the name through, compared as the desktop
// compares it on Linux: with the letter case as written.
bool filterPasses(const QStringList &filters, const QString &name)
{
    // No filters at all let every name through, as for FilePickKind::any; the loop below would
    // find no match and refuse them all.
    if (filters.isEmpty())
        return true;
    for (const QString &filter : filters) {
        QString inner = filter;
        // Without its parentheses a filter is a list of patterns separated by blanks; one match
        // among them is enough.
        inner.remove(QLatin1Char('(')).remove(QLatin1Char(')'));
        for (const QString &pattern : inner.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // The resulting expression is anchored at both ends, so the whole name has to match:
            // *.[jJ][pP][gG] takes photo.jpg but not photo.jpg.zip. Sets in square brackets keep
            // their meaning.
            const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern));
            if (re.match(name).hasMatch())
                return true;
        }
    }
    return false;
}

} // namespace

// The open-file dialog's type filters: the extensions of each row, and patterns that
// pass a file whatever the case of its extension.
class FileTypeFiltersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The lists are compared in order, so moving an extension, such as m4a at the end of audio,
    // fails the test just as removing one does.
    void extensions_data()
    {
        QTest::addColumn<FilePickKind>("kind");
        QTest::addColumn<QStringList>("extensions");
        QTest::newRow("image") << FilePickKind::image << QStringList{"bmp", "gif", "jpeg", "jpg", "png"};
        QTest::newRow("video") << FilePickKind::video
                               << QStringList{"avi", "flv", "mkv", "mov", "mp4", "mpeg", "webm", "wmv"};
        QTest::newRow("audio") << FilePickKind::audio << QStringList{"aac", "midi", "mp3", "ogg", "wav", "m4a"};
        QTest::newRow("document: any file") << FilePickKind::any << QStringList{};
    }

    void extensions()
    {
        QFETCH(FilePickKind, kind);
        QFETCH(QStringList, extensions);
        QCOMPARE(FileTypeFilters::extensionsFor(kind), extensions);
        // A kind has name filters exactly when it has extensions; a filter made from an empty list
        // could hide every file.
        QCOMPARE(FileTypeFilters::nameFiltersFor(kind).isEmpty(), extensions.isEmpty());
    }

    void pattern_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("pattern");
        // Each letter becomes a set of its lower and upper case, while a digit has no case and is
        // copied: mp4 gives *.[mM][pP]4.
        QTest::newRow("letters") << "jpg" << "*.[jJ][pP][gG]";
        QTest::newRow("digit stays") << "mp4" << "*.[mM][pP]4";
        QTest::newRow("m4a") << "m4a" << "*.[mM]4[aA]";
    }

    void pattern()
    {
        QFETCH(QString, extension);
        QFETCH(QString, pattern);
        QCOMPARE(FileTypeFilters::caseInsensitivePattern(extension), pattern);
    }

    void filterPassesWhateverTheCase_data()
    {
        QTest::addColumn<FilePickKind>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("passes");
        QTest::newRow("lower") << FilePickKind::image << "photo.jpg" << true;
        QTest::newRow("upper") << FilePickKind::image << "PHOTO.JPG" << true;
        QTest::newRow("mixed") << FilePickKind::image << "Photo.JpEg" << true;
        QTest::newRow("png upper") << FilePickKind::image << "SCREEN.PNG" << true;
        QTest::newRow("image filter hides video") << FilePickKind::image << "clip.mp4" << false;
        QTest::newRow("double extension: the last counts") << FilePickKind::image << "photo.jpg.zip" << false;
        // The pattern asks for a dot before the extension, so a name that merely equals the
        // extension does not pass.
        QTest::newRow("no extension") << FilePickKind::image << "jpg" << false;
        QTest::newRow("video upper") << FilePickKind::video << "CLIP.MKV" << true;
        QTest::newRow("video with digit") << FilePickKind::video << "Clip.MP4" << true;
        QTest::newRow("audio") << FilePickKind::audio << "Song.M4A" << true;
        QTest::newRow("audio midi") << FilePickKind::audio << "tune.MIDI" << true;
        QTest::newRow("audio hides text") << FilePickKind::audio << "notes.txt" << false;
        QTest::newRow("any: every file") << FilePickKind::any << "archive.tar.GZ" << true;
        QTest::newRow("any: no extension") << FilePickKind::any << "Makefile" << true;
    }

    void filterPassesWhateverTheCase()
    {
        QFETCH(FilePickKind, kind);
        QFETCH(QString, name);
        QFETCH(bool, passes);
        QCOMPARE(filterPasses(FileTypeFilters::nameFiltersFor(kind), name), passes);
        // The same row is put to accepts(), which gets the kind and not the filters, so a
        // difference between the two shows up here.
        QCOMPARE(FileTypeFilters::accepts(kind, name), passes);
    }
};

VELMORA_TEST(FileTypeFiltersTest)
#include "FileTypeFiltersTest.moc"
