/*
 * Checks the picture side of message bubbles: the size and name rules of FilePreviewDelegate, the
 * background decoding and tile cache of PreviewImages, and the external program run by
 * VideoThumbnailer. A first request to PreviewImages returns a null picture and queues the work;
 * after waitIdle() the same request returns the result. The thumbnailer is mostly run against
 * small shell scripts written into a temporary directory that the slots share. The program setting
 * is static, so it is reset after each test.
 */
#include "platform/VideoThumbnailer.h"
#include "support/TestRegistry.h"
#include "widgets/FilePreviewDelegate.h"
#include "widgets/PreviewImages.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

// The bubbles' pictures: decoded at the size shown on a worker, the tile box rule, the
// transfer texts, and the video thumbnailer's temporary files.
class PreviewImagesTest : public QObject
{
    Q_OBJECT
private:
    // Shared by the slots, so files stay until the test object goes. Names such as v.mp4 and
    // fake-thumbnailer are used again and overwritten.
    QTemporaryDir m_dir;

    // Writes body as an executable shell script and returns its path, or an empty string if the
    // file cannot be opened. Opening truncates, so each call replaces the script of the one
    // before.
    QString writeProgram(const QString &body)
    {
        const QString path = m_dir.filePath(QStringLiteral("fake-thumbnailer"));
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly))
            return {};
        script.write("#!/bin/sh\n");
        script.write(body.toUtf8());
        // Flushes the text and gives up the write handle; Linux refuses to execute a file that is
        // still open for writing.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    // Qt Test calls this after every test function and data row, failed ones included, so a fake
    // program does not carry over into the next.
    void cleanup() { VideoThumbnailer::setProgram({}); }

    void tileBox_data()
    {
        QTest::addColumn<QSizeF>("picture");
        QTest::addColumn<QSizeF>("box");
        // The picture keeps its proportions inside 500 x 150. At height 150 this one would be 3000
        // wide, so the width limit decides: 500 x 25. The next two are limited by height: 1000 x
        // 500 gives 300 x 150, and 600 x 1200 gives 75 x 150.
        QTest::newRow("wide panorama") << QSizeF(2000, 100) << QSizeF(500, 25);
        QTest::newRow("landscape") << QSizeF(1000, 500) << QSizeF(300, 150);
        QTest::newRow("portrait") << QSizeF(600, 1200) << QSizeF(75, 150);
        QTest::newRow("unknown: the placeholder") << QSizeF() << QSizeF(100, 150);
    }
    void tileBox()
    {
        QFETCH(QSizeF, picture);
        QFETCH(QSizeF, box);
        QCOMPARE(FilePreviewDelegate::imageTileBox(picture), box);
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fileUrl");
        QTest::addColumn<QString>("name");
        // The sources are tried in order: the name sent, the last part of the path, the last part
        // of the address, then the word File. A name of blanks counts as missing.
        QTest::newRow("the name sent, not the cache copy's")
            << "road-notes.pdf" << "/cache/files_cache/road-notes_1797412345678.pdf" << "/api/files/7.pdf"
            << "road-notes.pdf";
        QTest::newRow("path") << "" << "/a/报告.pdf" << "/api/files/x.pdf" << "报告.pdf";
        QTest::newRow("blank name, path") << "  " << "/a/报告.pdf" << "/api/files/x.pdf" << "报告.pdf";
        QTest::newRow("address without its query") << "" << "" << "/api/files/x.pdf?token=1" << "x.pdf";
        QTest::newRow("neither") << "" << "" << "" << "File";
    }
    void fileName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, path);
        QFETCH(QString, fileUrl);
        QFETCH(QString, name);
        QCOMPARE(FilePreviewDelegate::fileNameOf(fileName, path, fileUrl), name);
    }

    // A 4000 x 3000 photograph is read at its tile's size, not at full resolution.
    void decodesAtDisplaySize()
    {
        const QString path = m_dir.filePath(QStringLiteral("big.jpg"));
        QImage big(4000, 3000, QImage::Format_RGB32);
        big.fill(Qt::darkCyan);
        QVERIFY(big.save(path, "JPG", 80));
        // Maps the picture's own size to the size to decode at. Here 4000 x 3000 has a 200 x 150
        // box, doubled to 400 x 300.
        PreviewImages images([](const QSize &picture) {
            const QSizeF box = FilePreviewDelegate::imageTileBox(QSizeF(picture));
            return (box * 2).toSize();
        });
        QVERIFY(images.image(path).isNull()); // queued, not decoded on this thread
        QVERIFY(!images.imageSize(path));
        QVERIFY(images.waitIdle(10000));
        // The size reported is that of the file, although the image held is the reduced one.
        QCOMPARE(images.imageSize(path).value_or(QSize()), QSize(4000, 3000));
        const QImage shown = images.image(path);
        QCOMPARE(shown.size(), QSize(400, 300));

        const QString broken = m_dir.filePath(QStringLiteral("broken.png"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
        file.close();
        QVERIFY(images.image(broken).isNull());
        QVERIFY(images.waitIdle(5000));
        // image() is null both for a picture still waiting and for one that cannot be read;
        // imageFailed() tells the two apart.
        QVERIFY(images.imageFailed(broken));
    }

    // The tile a row paints is made off the loop at the row's size and device ratio, with
    // the decoding when the picture was not decoded yet, cropped to cover (the middle of
    // a wide picture) and with transparent rounded corners; a replaced file is a new tile.
    void tilesAreMadeOnceAtTheRowsSize_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("bound");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QSize>("tile");
        // At height 150 a 1920 x 1080 picture would be about 267 wide, so the bound of 200 cuts it
        // to 200 x 150. Ratio 2 doubles the pixels to 400 x 300 for the same place in the row,
        // while the tall photo's 75 x 150 already fits its bound.
        QTest::newRow("wide photo, bounded to 200") << QSize(1920, 1080) << 200 << 1.0 << QSize(200, 150);
        QTest::newRow("at ratio 2") << QSize(1920, 1080) << 200 << 2.0 << QSize(400, 300);
        QTest::newRow("tall photo") << QSize(600, 1200) << 200 << 1.0 << QSize(75, 150);
        QTest::newRow("narrow row") << QSize(1920, 1080) << 120 << 1.0 << QSize(120, 150);
    }
    void tilesAreMadeOnceAtTheRowsSize()
    {
        QFETCH(QSize, picture);
        QFETCH(int, bound);
        QFETCH(qreal, ratio);
        QFETCH(QSize, tile);
        const QString path = m_dir.filePath(QStringLiteral("tile.png"));
        // Red edges left and right, green in the middle: a crop shows only green.
        QImage image(picture, QImage::Format_RGB32);
        image.fill(Qt::green);
        for (int y = 0; y < image.height(); ++y) {
            // A twentieth of the width is 96 pixels a side at 1920. Cropping to 200 x 150 keeps
            // the middle 1440 columns and drops 240 a side, so no red remains.
            for (int x = 0; x < image.width() / 20; ++x) {
                image.setPixel(x, y, qRgb(255, 0, 0));
                image.setPixel(image.width() - 1 - x, y, qRgb(255, 0, 0));
            }
        }
        QVERIFY(image.save(path, "PNG"));
        PreviewImages images([](const QSize &size) { return (FilePreviewDelegate::imageTileBox(QSizeF(size)) * 2).toSize(); });
        images.setTileSize(&FilePreviewDelegate::imageTileSize);
        // The picture was never asked for through image(), so this one request has to queue both
        // the decoding and the tile.
        QVERIFY(images.tile(path, bound, ratio, 12).isNull());
        QVERIFY(images.waitIdle(10000));
        const QPixmap made = images.tile(path, bound, ratio, 12);
        QCOMPARE(made.size(), tile);
        QCOMPARE(made.devicePixelRatio(), ratio);
        QCOMPARE(made.deviceIndependentSize().toSize(), FilePreviewDelegate::imageTileSize(picture, bound));
        const QImage pixels = made.toImage();
        QCOMPARE(qAlpha(pixels.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(pixels.pixel(pixels.width() - 1, pixels.height() - 1)), 0);
        const QRgb middle = pixels.pixel(pixels.width() / 2, pixels.height() / 2);
        QVERIFY(qGreen(middle) > 200 && qRed(middle) < 60);
        // True when the picture is wider in proportion than bound x 150: 1920 * 150 = 288000
        // exceeds 1080 * 200 = 216000. Merely scaled to height 150, its red edge would be about 13
        // pixels wide and the sample at x = 2 would hit it.
        if (picture.width() * 150 > picture.height() * bound) {
            // Cropped: the red edges are outside the tile.
            const QRgb edge = pixels.pixel(2, pixels.height() / 2);
            QVERIFY2(qRed(edge) < 60, qPrintable(QString::number(edge, 16)));
        }
        QCOMPARE(images.cachedTileCount(), 1);
        // Equal cache keys mean the same pixmap came back and was not made a second time.
        QCOMPARE(images.tile(path, bound, ratio, 12).cacheKey(), made.cacheKey());

        // Replaced under the same name: asked anew.
        QTest::qWait(20);
        QVERIFY(image.mirrored().save(path, "PNG"));
        {
            QFile replaced(path);
            QVERIFY(replaced.open(QIODevice::ReadWrite));
            // Moves the modification time clearly past that of the first save, even where the file
            // system keeps coarse times. setFileTime() works only on an open file, hence the
            // QFile.
            QVERIFY(replaced.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime));
        }
        QVERIFY(images.tile(path, bound, ratio, 12).isNull());
    }

    // Tiles made in the same millisecond each get their own output file, and none is left.
    void thumbnailsNeverShareATemporaryFile()
    {
        // The script picks the argument after -o, appends that path to a list beside itself, and
        // writes a picture whose bytes contain the path. Runs sharing an output file would
        // therefore show up as equal pictures.
        const QString program = writeProgram(QStringLiteral(
            "out=\"\"; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
            "echo \"$out\" >> \"$(dirname \"$0\")/outputs\"\n"
            "printf 'JPEG-%s' \"$out\" > \"$out\"\n"));
        VideoThumbnailer::setProgram(program);
        QFile::remove(m_dir.filePath(QStringLiteral("outputs")));
        const QString video = m_dir.filePath(QStringLiteral("v.mp4"));
        QFile file(video);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("video bytes");
        file.close();

        std::vector<QCoro::Task<QByteArray>> runs;
        // QCoro tasks start when created, so all six runs are under way before the first is waited
        // for; awaiting each inside this loop would remove the overlap under test.
        for (int i = 0; i < 6; ++i)
            runs.push_back(VideoThumbnailer::generate(video));
        // A set drops duplicates: two runs reading the same file, or two coming back empty, would
        // leave fewer than six entries.
        QSet<QByteArray> pictures;
        for (auto &run : runs)
            pictures.insert(QCoro::waitFor(std::move(run)));
        QCOMPARE(pictures.size(), 6); // each run read back its own file
        QFile outputs(m_dir.filePath(QStringLiteral("outputs")));
        QVERIFY(outputs.open(QIODevice::ReadOnly));
        const QStringList written = QString::fromUtf8(outputs.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(written.size(), 6);
        for (const QString &output : written) {
            QVERIFY2(QFileInfo(output).fileName().startsWith(QLatin1String("video_thumb_")), qPrintable(output));
            // The file must be gone once its bytes have been returned.
            QVERIFY2(!QFile::exists(output), qPrintable(output));
        }
    }

    void thumbnailerRefusals_data()
    {
        QTest::addColumn<QString>("video");
        QTest::addColumn<QString>("program");
        QTest::newRow("empty video is never handed over") << "empty.mp4" << "ok";
        QTest::newRow("missing video") << "gone.mp4" << "ok";
        QTest::newRow("program missing") << "v.mp4" << "/nonexistent/ffmpegthumbnailer";
        QTest::newRow("program fails") << "v.mp4" << "fail";
    }
    void thumbnailerRefusals()
    {
        QFETCH(QString, video);
        QFETCH(QString, program);
        // The temporary QFile creates the file and closes it at the end of the statement, leaving
        // it with zero bytes.
        QFile(m_dir.filePath(QStringLiteral("empty.mp4"))).open(QIODevice::WriteOnly);
        QFile full(m_dir.filePath(QStringLiteral("v.mp4")));
        QVERIFY(full.open(QIODevice::WriteOnly));
        full.write("video");
        full.close();
        // The words ok and fail select a script written here; other values are used as the program
        // path itself.
        if (program == QLatin1String("ok"))
            VideoThumbnailer::setProgram(writeProgram(QStringLiteral("touch ran; exit 0\n")));
        else if (program == QLatin1String("fail"))
            VideoThumbnailer::setProgram(writeProgram(QStringLiteral("exit 1\n")));
        else
            VideoThumbnailer::setProgram(program);
        // Each refusal has the same answer, an empty byte array, so callers need no separate error
        // path.
        QVERIFY(QCoro::waitFor(VideoThumbnailer::generate(m_dir.filePath(video))).isEmpty());
    }

    void realThumbnailerMakesAPicture()
    {
        const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
        if (gst.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("ffmpegthumbnailer")).isEmpty())
            QSKIP("gst-launch-1.0 or ffmpegthumbnailer missing (scripts/install-deps.sh installs both)");
        const QString video = m_dir.filePath(QStringLiteral("clip.webm"));
        // num-buffers ends the stream after 30 frames; without it the source would keep running
        // and execute(), which blocks until exit, would not return. The exclamation marks are
        // plain arguments, as no shell is involved.
        QCOMPARE(QProcess::execute(gst, {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=30"),
                                         QStringLiteral("!"), QStringLiteral("vp8enc"), QStringLiteral("!"), QStringLiteral("webmmux"),
                                         QStringLiteral("!"), QStringLiteral("filesink"), QStringLiteral("location=") + video}),
                 0);
        const QByteArray jpeg = QCoro::waitFor(VideoThumbnailer::generate(video));
        QImage picture;
        QVERIFY(picture.loadFromData(jpeg, "JPG"));
        QCOMPARE(picture.width(), 400);
    }
};

VELMORA_TEST(PreviewImagesTest)
#include "PreviewImagesTest.moc"
