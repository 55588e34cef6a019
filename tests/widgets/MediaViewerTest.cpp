/*
 * Drives the media viewer over real files in a temporary folder: pictures of one colour each, a
 * PNG that lies about its size, and two short clips. initTestCase() makes the pictures and, where
 * the GStreamer tool can, the clips; the video tests skip themselves when their clip is missing.
 * Pages load in the background, so tests that show a viewer wait for pageKind() to leave "loading"
 * before they look further. Slides are checked by grabbing the widget and reading single pixels.
 * Settings that belong to the whole process, such as the image limit, the frame converter and the
 * log sink, are put back after use.
 */
#include "support/TestRegistry.h"
#include "platform/MailComposer.h"
#include "widgets/FloatingNotice.h"
#include "widgets/MediaViewer.h"
#include "widgets/ModalDialog.h"
#include "widgets/ShareSheet.h"
#include "widgets/VideoPicture.h"
#include "utils/Log.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QClipboard>
#include <QFile>
#include <QImageReader>
#include <QDataStream>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMediaPlayer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QStyleOptionSlider>
#include <QVideoFrame>

#include <atomic>
#include <memory>

namespace {

// Text that is not valid JSON gives an empty object, so a slip in a row shows up as a record
// without fields rather than as a parse error.
QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The colour of test picture i (each is one colour).
QRgb pictureColour(int i)
{
    // The three pictures get the hues 0, 100 and 200. A hue has to stay below 360, so the formula
    // holds for i up to 3.
    return QColor::fromHsv(i * 100, 200, 220).rgb();
}

// Reads at half the height, away from the bars. x counts pixels of the grabbed image, which equal
// widget units at a device pixel ratio of 1.
QRgb shownAt(MediaViewer &viewer, int x)
{
    return viewer.grab().toImage().pixel(x, viewer.height() / 2);
}

// A PNG whose header claims `size` and whose data holds a few rows only, as a
// decompression bomb's header does.
bool writeClaimingPng(const QString &path, const QSize &size)
{
    // A PNG chunk is its data length, a four-letter type, the data and a checksum. The checksum
    // covers the type and the data but not the length. QDataStream writes numbers big-endian by
    // default, which is the order PNG asks for.
    auto chunk = [](const QByteArray &type, const QByteArray &data) {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << quint32(data.size());
        out += type + data;
        const QByteArray crcOf = type + data;
        // The CRC-32 that PNG uses, worked out bit by bit: it starts with all bits set, and the
        // result is inverted when it is written below.
        quint32 crc = 0xffffffffu;
        for (const char byte : crcOf) {
            crc ^= quint8(byte);
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
        }
        QByteArray tail;
        QDataStream tailStream(&tail, QIODevice::WriteOnly);
        tailStream << (crc ^ 0xffffffffu);
        return out + tail;
    };
    QByteArray header;
    QDataStream headerStream(&header, QIODevice::WriteOnly);
    // Thirteen bytes: width, height, a depth of 8 bits, then zeros for greyscale, the standard
    // compression and filtering, and no interlacing. At one byte a pixel a row takes width + 1
    // bytes, the extra one naming its filter. The data below is sixteen such rows, 16 * 20001 =
    // 320016 bytes before compression for a width of 20000.
    headerStream << quint32(size.width()) << quint32(size.height()) << quint8(8) << quint8(0) << quint8(0) << quint8(0)
                 << quint8(0);
    // zlib's stream is what qCompress writes after its 4-byte length.
    const QByteArray rows = qCompress(QByteArray(16 * (size.width() + 1), '\0')).mid(4);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The signature is given with its length of eight bytes, and the empty IEND chunk closes the
    // file.
    file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", rows) + chunk("IEND", {}));
    return true;
}

} // namespace

// The media viewer: its position and buttons, the file each page shows, stepping through
// pictures, and a short video (made here with GStreamer's test source) played, paused
// and released when the page changes.
class MediaViewerTest : public QObject
{
    Q_OBJECT
private:
    // Holds every file the tests write and is removed together with the test object.
    QTemporaryDir m_dir;
    // Path of the silent clip; it stays empty when the clip could not be made, which is the sign
    // for its test to skip.
    QString m_video;
    // Path of the clip with sound, with the same meaning when empty.
    QString m_soundVideo;

    // Makes the records only. The files are p0.png to p2.png from initTestCase(), so a count above
    // three would name pictures that do not exist.
    ChatMessageList pictures(int count)
    {
        ChatMessageList list;
        for (int i = 0; i < count; ++i) {
            const QString path = m_dir.filePath(QStringLiteral("p%1.png").arg(i));
            list << QJsonObject{{"id", QString::number(i)}, {"fileType", "image"}, {"fileName", QStringLiteral("p%1.png").arg(i)},
                                {"filePath", path}};
        }
        return list;
    }

private Q_SLOTS:
    // Runs once before the tests. The media backend is chosen when Qt Multimedia is first used, so
    // the variable has to be set before any player exists; a value already in the environment is
    // kept.
    void initTestCase()
    {
        // As the program does: the GStreamer backend.
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "gstreamer");
        QVERIFY(m_dir.isValid());
        for (int i = 0; i < 3; ++i) {
            // 640 x 480 has the 4:3 shape of the 800 x 600 viewers below, and one flat colour
            // means that scaling does not change the pixels the tests read.
            QImage image(640, 480, QImage::Format_RGB32);
            image.fill(pictureColour(i));
            QVERIFY(image.save(m_dir.filePath(QStringLiteral("p%1.png").arg(i))));
        }
        // One second of video at 30 frames, VP8 in WebM (both in the good plug-ins).
        const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        // Without the tool both clip paths stay empty, and the video tests are skipped instead of
        // failing.
        if (!gst.isEmpty()) {
            const QString path = m_dir.filePath(QStringLiteral("clip.webm"));
            // The arguments go to the program as a list, without a shell, so each "!" needs no
            // quoting.
            const int code = QProcess::execute(gst, {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=30"),
                                                     QStringLiteral("!"), QStringLiteral("video/x-raw,width=320,height=240,framerate=30/1"),
                                                     QStringLiteral("!"), QStringLiteral("vp8enc"), QStringLiteral("!"),
                                                     QStringLiteral("webmmux"), QStringLiteral("!"), QStringLiteral("filesink"),
                                                     QStringLiteral("location=") + path});
            // The path is kept only after a clean exit and with data in the file, so a pipeline
            // that broke off does not pass for a clip.
            if (code == 0 && QFileInfo(path).size() > 0)
                m_video = path;
            // Two seconds with sound, as a phone records them: VP8 and Vorbis in WebM.
            const QString sound = m_dir.filePath(QStringLiteral("voice.webm"));
            // Both tracks last about two seconds: 60 frames at 30 a second, and 86 buffers of
            // GStreamer's default 1024 samples, 88064 samples at 44100 a second. "mux." joins the
            // sound branch to the muxer named in the picture branch. The queues give the branches
            // threads of their own, so that neither holds up the other while the muxer waits for
            // both.
            const QStringList pipeline = QStringLiteral(
                "-q videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc ! queue "
                "! webmmux name=mux ! filesink location=%1 audiotestsrc num-buffers=86 ! audio/x-raw,rate=44100 "
                "! audioconvert ! vorbisenc ! queue ! mux.").arg(sound).split(QLatin1Char(' '));
            if (QProcess::execute(gst, pipeline) == 0 && QFileInfo(sound).size() > 0)
                m_soundVideo = sound;
        }
    }

    void position_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("position");
        QTest::addColumn<bool>("previous");
        QTest::addColumn<bool>("next");
        QTest::newRow("first of three") << 3 << 0 << "1 / 3" << false << true;
        QTest::newRow("middle") << 3 << 1 << "2 / 3" << true << true;
        QTest::newRow("last") << 3 << 2 << "3 / 3" << true << false;
        QTest::newRow("only one") << 1 << 0 << "1 / 1" << false << false;
        // An index of 7 in a list of three is pulled back to 2, the last one.
        QTest::newRow("start beyond the end is the last") << 3 << 7 << "3 / 3" << true << false;
    }
    void position()
    {
        QFETCH(int, count);
        QFETCH(int, start);
        QFETCH(QString, position);
        QFETCH(bool, previous);
        QFETCH(bool, next);
        // The viewer is not shown here: the position text and the state of the buttons must be
        // right as soon as it is built.
        MediaViewer viewer(pictures(count), start);
        QCOMPARE(viewer.positionText(), position);
        QCOMPARE(viewer.previousButton()->isEnabled(), previous);
        QCOMPARE(viewer.nextButton()->isEnabled(), next);
    }

    void stepsThroughPictures()
    {
        MediaViewer viewer(pictures(3), 0);
        viewer.resize(800, 600);
        viewer.show();
        // The picture is not there at once, so its kind is awaited, while the index and the title
        // can be checked directly after a step.
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
        QCOMPARE(viewer.titleText(), QStringLiteral("p0.png"));
        viewer.nextButton()->click();
        QCOMPARE(viewer.currentIndex(), 1);
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
        QTest::keyClick(&viewer, Qt::Key_Right);
        QCOMPARE(viewer.currentIndex(), 2);
        QTest::keyClick(&viewer, Qt::Key_Right); // nothing after the last
        QCOMPARE(viewer.currentIndex(), 2);
        viewer.previousButton()->click();
        QCOMPARE(viewer.positionText(), QStringLiteral("2 / 3"));
        // A tap hides the bars; their buttons keep working while faded out.
        viewer.toggleUI();
        // The buttons must stay enabled when the bars are hidden, as click() does nothing on a
        // disabled button.
        QVERIFY(!viewer.showUI());
        viewer.previousButton()->click();
        QCOMPARE(viewer.currentIndex(), 0);
    }

    // A picture too large for Qt's image allocation limit is shown scaled down to it; a
    // file that claims more pixels than any photograph is refused unread.
    void largePicturesShowAndBombsDoNot_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("limitMb"); // Qt's allocation limit during the row
        QTest::addColumn<bool>("shown");
        // At four bytes a pixel this picture needs 196,000,000 bytes, about 187 MB.
        QTest::newRow("7000 x 7000 at Qt's own limit") << QSize(7000, 7000) << QImageReader::allocationLimit() << true;
        // 16,000,000 bytes, about twice the limit of 8 MB, so the picture has to be scaled down.
        QTest::newRow("2000 x 2000 over an 8 MB limit") << QSize(2000, 2000) << 8 << true;
        // 3,200,000 bytes fit below 8 MB, so this picture needs no scaling.
        QTest::newRow("within the limit") << QSize(1000, 800) << 8 << true;
        // 400 million pixels by the header alone, which would take 1.6 GB at four bytes each. The
        // file itself stays small.
        QTest::newRow("a bomb of 20000 x 20000") << QSize(20000, 20000) << QImageReader::allocationLimit() << false;
    }
    void largePicturesShowAndBombsDoNot()
    {
        QFETCH(const QSize, size);
        QFETCH(int, limitMb);
        QFETCH(bool, shown);
        const QString path = m_dir.filePath(QStringLiteral("large.png"));
        // The pictures to be shown are real files, saved before the limit is lowered. The refused
        // one has its header forged, so the test need not hold 1.6 GB itself.
        if (shown) {
            QImage image(size, QImage::Format_RGB32);
            image.fill(QColor(30, 120, 200));
            QVERIFY(image.save(path));
        } else {
            QVERIFY(writeClaimingPng(path, size));
        }
        // The limit belongs to the whole process. The guard puts it back on every way out,
        // including a failed check, which returns from the function early.
        const int before = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(limitMb);
        const auto restore = qScopeGuard([before]() { QImageReader::setAllocationLimit(before); });
        const ChatMessageList items{
            QJsonObject{{"id", "1"}, {"fileType", "image"}, {"fileName", "large.png"}, {"filePath", path}}};
        MediaViewer viewer(items, 0);
        viewer.resize(800, 600);
        viewer.show();
        // Waits for whatever replaces "loading", so a wrong result fails in the checks below
        // instead of running out the minute allowed for decoding.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.pageKind() != QStringLiteral("loading"), 60000);
        if (!shown) {
            QCOMPARE(viewer.pageKind(), QStringLiteral("error"));
            // A refused picture gets the same message as a missing file.
            QCOMPARE(viewer.errorText(), QStringLiteral("图片文件不存在"));
            return;
        }
        QCOMPARE(viewer.pageKind(), QStringLiteral("image"));
        const QImage picture = viewer.picture();
        // The first check holds the decoded picture to the limit. The next compares cross
        // products, and a difference of at most the original width means that the height is within
        // one pixel of its exact proportion.
        QVERIFY(picture.sizeInBytes() <= qint64(limitMb) * 1024 * 1024);
        // Whole, in its proportions, as large as the limit lets it be.
        QVERIFY(std::abs(picture.width() * size.height() - picture.height() * size.width()) <= size.width());
        // Scaling may not throw away more than it must: at least 80% of the smaller of the limit
        // and the full size has to be used. For 2000 x 2000 at 8 MB the smaller is 8,388,608
        // bytes, so the picture must take at least 6,710,887 of them.
        QVERIFY2(picture.sizeInBytes() * 10 >= std::min<qint64>(qint64(limitMb) * 1024 * 1024, qint64(size.width()) * size.height() * 4) * 8,
                 qPrintable(QStringLiteral("%1 x %2").arg(picture.width()).arg(picture.height())));
        QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(30, 120, 200));
    }

    // A step slides the pages across over 300 ms: halfway, the page left fills one half
    // and the page come the other; at the end the new page stands alone at the new
    // index. A step while a slide runs ends that slide first.
    void slidesBetweenPages()
    {
        MediaViewer viewer(pictures(3), 0);
        viewer.resize(800, 600);
        viewer.show();
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
        // The same animation object serves all slides of a viewer, so one spy can count the ends
        // of every slide in this test.
        QAbstractAnimation *slide = viewer.pageSlide();
        QCOMPARE(slide->duration(), 300);
        QSignalSpy finished(slide, &QAbstractAnimation::finished);
        QVERIFY(!viewer.isSliding());

        // Forward: the next page comes from the right.
        viewer.nextMedia();
        // The index and the position text change when the slide starts, not when it ends.
        QCOMPARE(viewer.currentIndex(), 1);
        QCOMPARE(viewer.positionText(), QStringLiteral("2 / 3"));
        QVERIFY(viewer.isSliding());
        // Holding the animation still gives the new picture as long as it needs to load, without
        // the slide running out meanwhile.
        slide->pause();
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image")); // its picture decoded while sliding
        // 150 of 300 ms puts the border between the pages at x = 400 of 800, so 200 and 600 are
        // the middles of the two halves.
        slide->setCurrentTime(150);
        QCOMPARE(shownAt(viewer, 200), pictureColour(0));
        QCOMPARE(shownAt(viewer, 600), pictureColour(1));
        slide->resume();
        // Only after the slide has ended must the new page cover both sample points.
        QVERIFY(finished.wait(5000));
        QVERIFY(!viewer.isSliding());
        QCOMPARE(viewer.currentIndex(), 1);
        QCOMPARE(shownAt(viewer, 200), pictureColour(1));
        QCOMPARE(shownAt(viewer, 600), pictureColour(1));
        // The bars lie over the page turned to (its shade darkens the picture's top).
        QVERIFY(viewer.grab().toImage().pixel(400, 2) != pictureColour(1));

        // Backward: the previous page comes from the left.
        viewer.previousMedia();
        QCOMPARE(viewer.currentIndex(), 0);
        slide->pause();
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
        // The same two colours are expected as in the forward slide, but now page 0 is the one
        // coming in, from the left.
        slide->setCurrentTime(150);
        QCOMPARE(shownAt(viewer, 200), pictureColour(0));
        QCOMPARE(shownAt(viewer, 600), pictureColour(1));
        // This slide is left running on purpose; the step that follows has to end it.
        slide->resume();

        // Two steps at once: the first slide ends before the second starts.
        viewer.nextMedia();
        // One end from the forward slide and one from the backward slide, which nextMedia() has
        // just cut short. The next call ends its predecessor in the same way and makes it three,
        // and the last slide, left to run, makes it four.
        QCOMPARE(finished.size(), 2);
        QVERIFY(viewer.isSliding());
        viewer.nextMedia();
        QCOMPARE(finished.size(), 3);
        QCOMPARE(viewer.currentIndex(), 2);
        QVERIFY(viewer.isSliding());
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.size(), 4);
        QCOMPARE(viewer.currentIndex(), 2);
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
        QCOMPARE(shownAt(viewer, 400), pictureColour(2));

        // A viewer not shown steps without a slide.
        MediaViewer hidden(pictures(2), 0);
        // With nothing on the screen to move, the index changes at once and no animation is
        // started.
        hidden.nextMedia();
        QCOMPARE(hidden.currentIndex(), 1);
        QVERIFY(!hidden.isSliding());
    }

    void pages_data()
    {
        QTest::addColumn<QString>("record"); // %1: the test folder
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("menu");
        // Pictures and videos get all three entries, even when their file is missing.
        const QStringList all{"saveToLocal", "share", "saveToGallery"};
        QTest::newRow("missing picture") << R"({"fileType":"image","filePath":"%1/gone.png","fileName":"gone.png"})"
                                         << "error" << "图片文件不存在" << "gone.png" << all;
        // The record has no file name, so the title falls back to "Media".
        QTest::newRow("missing video") << R"({"fileType":"video","filePath":"%1/gone.webm"})" << "error" << "视频文件不存在"
                                       << "Media" << all;
        // The file exists here, so the error comes from the kind of the record alone, and that
        // kind also loses the gallery entry.
        QTest::newRow("unsupported kind") << R"({"fileType":"document","filePath":"%1/p0.png"})" << "error"
                                          << "不支持的文件类型" << "Media" << QStringList{"saveToLocal", "share"};
    }
    void pages()
    {
        QFETCH(QString, record);
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QFETCH(QString, title);
        QFETCH(QStringList, menu);
        const QJsonObject item = json(record.arg(m_dir.path()));
        MediaViewer viewer({item}, 0);
        // Checked without waiting: a missing file or an unsupported kind is known once the viewer
        // has been built.
        QCOMPARE(viewer.pageKind(), kind);
        QCOMPARE(viewer.errorText(), error);
        QCOMPARE(viewer.titleText(), title);
        QCOMPARE(MediaViewer::actionMenuEntries(item), menu);
    }

    void mediaFilePath_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("path");
        // The downloaded copy wins as long as its file exists, even though the first file is there
        // too.
        QTest::newRow("downloaded copy") << R"({"localFilePath":"%1/p0.png","filePath":"%1/p1.png"})" << "%1/p0.png";
        QTest::newRow("copy gone, first file there") << R"({"localFilePath":"%1/gone.png","filePath":"%1/p1.png"})" << "%1/p1.png";
        // With neither file present the copy's path is still returned, not the first file's.
        QTest::newRow("both gone: the copy's path") << R"({"localFilePath":"%1/a.png","filePath":"%1/b.png"})" << "%1/a.png";
        QTest::newRow("only a missing first file") << R"({"filePath":"%1/b.png"})" << "%1/b.png";
        QTest::newRow("none") << R"({})" << "";
    }
    void mediaFilePath()
    {
        QFETCH(QString, record);
        QFETCH(QString, path);
        // The folder is put into the record and into the expected path alike, since it is
        // different on each run.
        const std::optional<QString> found = MediaViewer::getMediaFilePath(json(record.arg(m_dir.path())));
        QCOMPARE(found.value_or(QString()), path.arg(m_dir.path()));
    }

    // The menu's share opens the desktop's share sheet over the viewer; the notice tells
    // what it did, and a dismissed sheet tells nothing.
    void shareTellsWhatItDid_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("path copied") << true;
        QTest::newRow("sheet dismissed") << false;
    }
    void shareTellsWhatItDid()
    {
        QFETCH(bool, choose);
        // Points the mail program at a path that does not exist, so that no mail window can open
        // during the test. The empty value at the end takes the setting back.
        MailComposer::setProgram(QStringLiteral("/nonexistent/xdg-email"));
        // A known text on the clipboard shows afterwards whether sharing has written to it.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        const ChatMessageList items = pictures(1);
        QWidget window;
        window.resize(800, 600);
        window.show();
        // The window owns the viewer and deletes it, so there is no delete at the end.
        auto *viewer = new MediaViewer(items, 0, &window);
        viewer->setGeometry(window.rect());
        viewer->show();
        QTRY_COMPARE(viewer->pageKind(), QStringLiteral("image"));
        viewer->shareToSystem(items.first());
        BottomSheet *sheet = nullptr;
        // The assignment is inside the condition so that each poll asks for the sheet again; it
        // may not exist yet when shareToSystem() returns.
        QTRY_VERIFY((sheet = ShareSheet::lastSheet()) && sheet->isVisible());
        if (choose) {
            QAbstractButton *copy = nullptr;
            // The options share one object name, so the one wanted is picked out by its accessible
            // name.
            for (QAbstractButton *button : sheet->findChildren<QAbstractButton *>(QStringLiteral("sheetOption"))) {
                if (button->accessibleName() == QStringLiteral("Copy file path"))
                    copy = button;
            }
            QVERIFY(copy);
            copy->click();
            QTRY_VERIFY(FloatingNotice::current(viewer));
            QCOMPARE(FloatingNotice::current(viewer)->text(), QStringLiteral("File path copied"));
            QCOMPARE(QGuiApplication::clipboard()->text(), items.first().value("filePath").toString());
        } else {
            QVERIFY(sheet->requestBack());
            // No notice is expected, so the test gives a late one 300 ms to appear before it
            // checks that there is none.
            QTest::qWait(300);
            QVERIFY(!FloatingNotice::current(viewer));
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        }
        MailComposer::setProgram({});
    }

    void playsTheVideoAndReleasesItsPlayer()
    {
        if (m_video.isEmpty())
            QSKIP("gst-launch-1.0 with vp8enc is not installed (scripts/install-deps.sh installs gstreamer1.0-tools)");
        ChatMessageList items = pictures(1);
        // The video goes in front, so the viewer opens on it and one step forward reaches the
        // picture.
        items.prepend(QJsonObject{{"id", "v"}, {"fileType", "video"}, {"fileName", "clip.webm"}, {"filePath", m_video}});
        MediaViewer viewer(items, 0);
        viewer.resize(800, 600);
        viewer.show();
        // The player exists from the start, while the page still counts as loading; it turns into
        // a video page later.
        QCOMPARE(viewer.pageKind(), QStringLiteral("loading"));
        QVERIFY(viewer.videoPlayer());
        QTRY_COMPARE_WITH_TIMEOUT(viewer.pageKind(), QStringLiteral("video"), 15000);
        QMediaPlayer *player = viewer.videoPlayer();
        QVERIFY(player);
        // Playing starts by itself, without a click on the play button.
        QTRY_COMPARE_WITH_TIMEOUT(player->playbackState(), QMediaPlayer::PlayingState, 5000);
        // The state alone could say "playing" with nothing moving, so the position has to advance
        // as well.
        QTRY_VERIFY_WITH_TIMEOUT(player->position() > 0, 5000);
        QVERIFY(viewer.positionBar()->maximum() > 0);
        viewer.playButton()->click();
        QTRY_COMPARE(player->playbackState(), QMediaPlayer::PausedState);
        viewer.playButton()->click();
        QTRY_COMPARE(player->playbackState(), QMediaPlayer::PlayingState);

        // Paging on to a picture releases the player.
        viewer.nextMedia();
        // The player may go a little after the step, so its release is awaited.
        QTRY_VERIFY(!viewer.videoPlayer());
        QTRY_COMPARE(viewer.pageKind(), QStringLiteral("image"));
    }

    // A click on the position bar seeks to where it lands, not by one page step.
    void clickOnThePositionBarSeeksThere()
    {
        if (m_soundVideo.isEmpty())
            QSKIP("gst-launch-1.0 with vp8enc and vorbisenc is not installed (scripts/install-deps.sh)");
        const ChatMessageList items{
            QJsonObject{{"id", "v"}, {"fileType", "video"}, {"fileName", "voice.webm"}, {"filePath", m_soundVideo}}};
        MediaViewer viewer(items, 0);
        viewer.resize(800, 600);
        viewer.show();
        QTRY_COMPARE_WITH_TIMEOUT(viewer.pageKind(), QStringLiteral("video"), 15000);
        QMediaPlayer *player = viewer.videoPlayer();
        QVERIFY(player);
        // The bar counts milliseconds, as the player's position does. Its range has to be known
        // before a click can be turned into a time, and the two-second clip gives about 2000.
        QTRY_VERIFY_WITH_TIMEOUT(viewer.positionBar()->maximum() > 1000, 5000);
        // Paused, the position stands still, so what is measured later comes from the click and
        // not from playback.
        viewer.playButton()->click();
        QTRY_COMPARE(player->playbackState(), QMediaPlayer::PausedState);
        QSlider *bar = viewer.positionBar();
        QTRY_VERIFY(bar->isVisible() && bar->width() > 100);
        // The slider's own way of filling this option is protected, so the fields that the style
        // needs to place the groove are copied by hand.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        const QRect groove = bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, bar);
        // Three quarters along the groove, which is narrower than the widget in some styles, so
        // the widget's own width would give a slightly different time.
        const QPoint at(groove.left() + groove.width() * 3 / 4, groove.center().y());
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, at);
        // With a range of 2000 ms this is 1500, and a result within 250 ms of it passes, because a
        // seek need not land on the exact millisecond.
        const qint64 wanted = bar->maximum() * 3 / 4;
        // Seeking takes effect some time after the click, hence the wait. The message reports both
        // times when the wait runs out.
        QTRY_VERIFY2_WITH_TIMEOUT(std::abs(player->position() - wanted) < bar->maximum() / 8,
                                  qPrintable(QStringLiteral("at %1 ms, the click was at %2 ms")
                                                 .arg(player->position())
                                                 .arg(wanted)),
                                  5000);
        // The handle must have moved as well, not just the player.
        QVERIFY(std::abs(bar->value() - wanted) < bar->maximum() / 8);
    }

    // In a window the first frame a process converts takes most of a second (the graphics
    // stack is set up then); the player's sink ends a stream whose frames the
    // user-interface thread does not take in time, and the video stayed black at
    // "0:00 / 0:02". With the first conversion that slow, a clip with sound plays to its
    // end, its pictures shown, whatever the sound output.
    void playsWhenTheFirstFrameIsSlowToConvert()
    {
        if (m_soundVideo.isEmpty())
            QSKIP("gst-launch-1.0 with vp8enc and vorbisenc is not installed (scripts/install-deps.sh)");
        // Shared and atomic, so that the count stays valid for as long as the converter is kept
        // and on whichever thread it is called.
        auto conversions = std::make_shared<std::atomic<int>>(0);
        VideoPicture::setConvert([conversions](const QVideoFrame &frame) {
            // The increment gives back the old value, which is 0 for the first frame alone, so
            // just that one is held up by 700 ms.
            if ((*conversions)++ == 0)
                QThread::msleep(700);
            return frame.toImage();
        });
        // Declared before the viewer, so it runs after the viewer is gone and no frame is
        // converted halfway through the reset. It also runs when a check fails and leaves early.
        const auto restore = qScopeGuard([]() {
            VideoPicture::setConvert({});
            Log::setCaptureSink(nullptr);
        });
        auto failures = std::make_shared<QStringList>();
        // Collects the log lines that report a failed start of the player, so a failure can be
        // shown in the player's own words.
        Log::setCaptureSink([failures](const QString &line) {
            if (line.contains(QStringLiteral("VideoPlayer初始化错误")))
                failures->append(line);
        });
        const ChatMessageList items{
            QJsonObject{{"id", "v"}, {"fileType", "video"}, {"fileName", "voice.webm"}, {"filePath", m_soundVideo}}};
        MediaViewer viewer(items, 0);
        viewer.resize(800, 600);
        viewer.show();
        QTRY_COMPARE_WITH_TIMEOUT(viewer.pageKind(), QStringLiteral("video"), 15000);
        // The viewer may delete the player when something goes wrong, and the guarded pointer
        // turns null then instead of dangling.
        const QPointer<QMediaPlayer> player = viewer.videoPlayer();
        QVERIFY(player);
        // Waits for the end of the clip or the loss of the player, so a failure need not use up
        // the twenty seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!player || player->mediaStatus() == QMediaPlayer::EndOfMedia, 20000);
        // Checked before the player itself, so that the collected log lines appear as the reason
        // for the failure.
        QVERIFY2(failures->isEmpty(), qPrintable(failures->join(QLatin1Char('\n'))));
        QVERIFY(player);
        // At the end the elapsed time has caught up with the length, both shown in whole seconds.
        QCOMPARE(viewer.timeText(), QStringLiteral("0:02 / 0:02"));
        // More than one conversion and more than one shown frame prove that pictures kept coming
        // after the slow first one.
        QVERIFY(*conversions > 1);
        QVERIFY(viewer.videoPicture()->shownFrames() > 1);
        // A picture is still there after the clip has ended, so the page does not go black.
        QVERIFY(!viewer.videoPicture()->picture().isNull());
    }
};

VELMORA_TEST(MediaViewerTest)
#include "MediaViewerTest.moc"
