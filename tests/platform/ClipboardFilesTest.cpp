/*
 * Checks how file paths are won from clipboard content: from raw uri-list bytes, from mime data,
 * and through an asynchronous read that may start an external program. That program is a shell
 * script written into each test's temporary directory, where it also leaves its arguments in a
 * file, so a test can tell whether and how it was run. The chosen program and the clipboard are
 * shared by the whole process, so cleanup() resets both after each test and data row.
 */
#include "platform/ClipboardFiles.h"
#include "support/TestRegistry.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

QString touch(const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("x");
    return path;
}

// A stand-in for the clipboard reader: records its arguments, prints the given
// uri-list and exits with the given code.
QString fakeReader(const QDir &dir, const QByteArray &output, int exitCode)
{
    const QString path = dir.filePath(QStringLiteral("xclip"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    // The output lies in a file of its own, so percent signs, carriage returns and quotes in it
    // need no shell escaping.
    QFile data(dir.filePath(QStringLiteral("reader-output")));
    if (data.open(QIODevice::WriteOnly))
        data.write(output);
    data.close();
    // The quoted "$@" keeps each argument whole, one to a line. Both data files are found through
    // the directory of $0, so the script has to be started by its full path. The exit comes last:
    // even a failing reader has printed its output by then.
    script.write("#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/reader-args\"\n"
                 "cat \"$(dirname \"$0\")/reader-output\"\n"
                 "exit " + QByteArray::number(exitCode) + "\n");
    // Written out and closed before anyone runs it, since Linux refuses to execute a file that is
    // still open for writing.
    script.close();
    // Without the execute bit the start itself would fail, and every test would look like the one
    // with no reader.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Encodes the path as a file manager would: a space becomes %20, and Chinese letters become
// percent-encoded UTF-8 bytes.
QByteArray uriOf(const QString &path)
{
    return QUrl::fromLocalFile(path).toEncoded();
}

} // namespace

// The files a file manager put on the clipboard: the uri-list read line by line, our
// own clipboard before the reader program, and the reader run as an argument list.
class ClipboardFilesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        // The script's temporary directory is already gone here, so its path must not stay set for
        // the next test.
        ClipboardFiles::setReaderProgram({});
        QGuiApplication::clipboard()->clear();
    }

    void parseUriList_data()
    {
        QTest::addColumn<QByteArray>("uriList");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("one") << QByteArray("file:///tmp/a.txt") << QStringList{"/tmp/a.txt"};
        QTest::newRow("CRLF lines, as the format has them")
            << QByteArray("file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n") << QStringList{"/tmp/a.txt", "/tmp/b.txt"};
        QTest::newRow("bare CR") << QByteArray("file:///tmp/a.txt\rfile:///tmp/b.txt")
                                 << QStringList{"/tmp/a.txt", "/tmp/b.txt"};
        // Two leading spaces and the trailing space and tab are cut off; the empty line after it
        // adds no entry, so one path remains.
        QTest::newRow("surrounding blanks trimmed") << QByteArray("  file:///tmp/a.txt \t\n\n")
                                                   << QStringList{"/tmp/a.txt"};
        QTest::newRow("comments skipped") << QByteArray("# copied by a file manager\r\nfile:///tmp/a.txt\r\n#x\r\n")
                                          << QStringList{"/tmp/a.txt"};
        QTest::newRow("percent-encoded space") << QByteArray("file:///tmp/my%20file.txt")
                                               << QStringList{"/tmp/my file.txt"};
        // Three encoded bytes make one Chinese character, so the bytes have to be joined before
        // they are read as UTF-8.
        QTest::newRow("percent-encoded Chinese")
            << QByteArray("file:///tmp/%E6%8A%A5%E5%91%8A%201.pdf") << QStringList{QStringLiteral("/tmp/报告 1.pdf")};
        QTest::newRow("raw UTF-8 Chinese") << QStringLiteral("file:///tmp/照片.png").toUtf8()
                                           << QStringList{QStringLiteral("/tmp/照片.png")};
        // The host localhost means this machine and leaves no trace in the path.
        QTest::newRow("localhost host") << QByteArray("file://localhost/tmp/a.txt") << QStringList{"/tmp/a.txt"};
        QTest::newRow("order kept") << QByteArray("file:///z\nfile:///a\nfile:///m") << QStringList{"/z", "/a", "/m"};
        QTest::newRow("web address is no file") << QByteArray("https://example.com/a.txt\nfile:///tmp/a.txt")
                                                << QStringList{"/tmp/a.txt"};
        // Without a scheme the line is dropped, even though it would be a usable path.
        QTest::newRow("plain path is no address") << QByteArray("/tmp/a.txt") << QStringList{};
        QTest::newRow("empty") << QByteArray() << QStringList{};
        QTest::newRow("only blanks and comments") << QByteArray("\r\n  \r\n# nothing\r\n") << QStringList{};
    }

    void parseUriList()
    {
        QFETCH(QByteArray, uriList);
        QFETCH(QStringList, paths);
        QCOMPARE(ClipboardFiles::parseUriList(uriList), paths);
    }

    void filesOfKeepsExistingFilesInOrder()
    {
        QTemporaryDir dir;
        const QString second = touch(QDir(dir.path()), QStringLiteral("b 2.txt"));
        const QString first = touch(QDir(dir.path()), QStringLiteral("中文 名.txt"));
        QMimeData data;
        // Four lines go in and two paths come out: gone.txt was never created, and the comment is
        // no address. The two files left keep the order of the list.
        data.setData(QStringLiteral("text/uri-list"), uriOf(second) + "\r\n" + uriOf(dir.filePath("gone.txt"))
                                                          + "\r\n# comment\r\n" + uriOf(first) + "\r\n");
        QCOMPARE(ClipboardFiles::filesOf(&data), (QStringList{second, first}));
        // A folder is no file to send.
        QMimeData folder;
        folder.setUrls({QUrl::fromLocalFile(dir.path())});
        QCOMPARE(ClipboardFiles::filesOf(&folder), QStringList{});
        // No mime data at all counts as no files.
        QCOMPARE(ClipboardFiles::filesOf(nullptr), QStringList{});
    }

    void ownClipboardComesBeforeTheReader()
    {
        QTemporaryDir dir;
        const QString own = touch(QDir(dir.path()), QStringLiteral("own file.txt"));
        const QString other = touch(QDir(dir.path()), QStringLiteral("reader.txt"));
        // The reader would succeed with a different file, so the path returned tells which of the
        // two answered.
        ClipboardFiles::setReaderProgram(fakeReader(QDir(dir.path()), uriOf(other), 0));

        // The clipboard takes ownership of the mime data, so it is not deleted here.
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(own)});
        QGuiApplication::clipboard()->setMimeData(data);
        QCOMPARE(QCoro::waitFor(ClipboardFiles::read()), QStringList{own});
        QVERIFY(!QFile::exists(dir.filePath("reader-args"))); // never asked

        // Without files on our clipboard the reader answers.
        QGuiApplication::clipboard()->setText(QStringLiteral("just text"));
        // The text has replaced the earlier mime data, so the file address is gone from the
        // clipboard as well.
        QCOMPARE(QCoro::waitFor(ClipboardFiles::read()), QStringList{other});
    }

    void readerRunsAsAnArgumentList()
    {
        QTemporaryDir dir;
        // A shell would split or expand this name; it has to come back unchanged.
        const QString file = touch(QDir(dir.path()), QStringLiteral("a b;c $(x).txt"));
        // Nothing is put on the clipboard here and cleanup() has emptied it, so read() goes on to
        // the reader.
        ClipboardFiles::setReaderProgram(fakeReader(QDir(dir.path()), uriOf(file) + "\r\n", 0));
        QCOMPARE(QCoro::waitFor(ClipboardFiles::read()), QStringList{file});
        QFile args(dir.filePath("reader-args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        // Five lines for five arguments; a command passed as one string would show up as a single
        // line. The newline after the last argument leaves an empty part, which is skipped.
        QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
                 (QStringList{"-selection", "clipboard", "-o", "-t", "text/uri-list"}));
    }

    void readerFailuresAnswerNothing_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("installed");
        QTest::newRow("reader fails") << 1 << true;
        // The exit code plays no part in this row, since the script is not the program that gets
        // started.
        QTest::newRow("no reader") << 0 << false;
    }

    void readerFailuresAnswerNothing()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, installed);
        QTemporaryDir dir;
        // The file exists and the script prints its address before it exits with 1, so the empty
        // answer can only come from the exit code.
        const QString file = touch(QDir(dir.path()), QStringLiteral("a.txt"));
        const QString reader = fakeReader(QDir(dir.path()), uriOf(file), exitCode);
        ClipboardFiles::setReaderProgram(installed ? reader : dir.filePath("missing-reader"));
        QCOMPARE(QCoro::waitFor(ClipboardFiles::read()), QStringList{});
    }
};

VELMORA_TEST(ClipboardFilesTest)
#include "ClipboardFilesTest.moc"
