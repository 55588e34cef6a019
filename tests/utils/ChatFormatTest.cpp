/*
 * Checks the texts the chat shows for file kinds, sizes, ages, remaining times and speeds. Each
 * slot ending in _data fills a table, and Qt Test runs the slot of the same name once per row,
 * fetching the columns by name. The rows sit mostly on the edges where a unit changes, since
 * rounding and the choice of unit meet there.
 */
#include "support/TestRegistry.h"
#include "utils/ChatFormat.h"

#include <QTest>

class ChatFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The text after the last dot decides, whatever its case; an ending outside the known ones
    // gives "other".
    void fileType_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::newRow("jpg") << "photo.jpg" << "image";
        QTest::newRow("upper case") << "PHOTO.JPEG" << "image";
        QTest::newRow("webp") << "a.b.webp" << "image";
        QTest::newRow("last dot decides") << "movie.png.mp4" << "video";
        QTest::newRow("webm") << "clip.webm" << "video";
        QTest::newRow("pptx") << "deck.pptx" << "document";
        QTest::newRow("txt") << "notes.txt" << "document";
        QTest::newRow("m4a") << "voice.m4a" << "audio";
        QTest::newRow("flac") << "song.FLAC" << "audio";
        QTest::newRow("unknown ending") << "archive.zip" << "other";
        QTest::newRow("trailing dot") << "file." << "other";
        // Without a dot the whole name counts as the ending, so "png" is an image while "README"
        // matches nothing.
        QTest::newRow("no dot is its own ending") << "png" << "image";
        QTest::newRow("no dot") << "README" << "other";
        QTest::newRow("dot file") << ".bashrc" << "other";
        QTest::newRow("missing name") << QString() << "other";
        QTest::newRow("chinese name") << "照片_1.JPG" << "image";
    }
    void fileType()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QCOMPARE(ChatFormat::getFileType(name), type);
    }

    void bytes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("below a KB") << qint64(1023) << "1023 B";
        QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("one and a half KB") << qint64(1536) << "1.5 KB";
        // The unit is chosen before rounding: 1048575 is below 1048576, so it stays in KB, and
        // 1023.999 rounds to 1024.0.
        QTest::newRow("just below a MB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("the upload limit") << qint64(26214400) << "25.0 MB";
        // One byte more is 25.000001 MB, which one decimal cannot show, so the text equals that of
        // the row above.
        QTest::newRow("one byte over") << qint64(26214401) << "25.0 MB";
        QTest::newRow("just below a GB") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("one GB") << qint64(1073741824) << "1.0 GB";
        QTest::newRow("2.4 GB") << qint64(2576980378) << "2.4 GB";
        // A negative count is below 1024 and so takes the bytes branch, with its sign kept.
        QTest::newRow("negative stays in bytes") << qint64(-5) << "-5 B";
    }
    void bytes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ChatFormat::formatBytes(bytes), text);
    }

    void relativeTime_data()
    {
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << qint64(0) << "0秒前";
        QTest::newRow("59 s") << qint64(59000) << "59秒前";
        // 59999 ms must be cut to 59 s; rounding would give 60 s and turn the text into a minute.
        QTest::newRow("59.9 s cut toward zero") << qint64(59999) << "59秒前";
        QTest::newRow("60 s") << qint64(60000) << "1分钟前";
        QTest::newRow("3599 s") << qint64(3599000) << "59分钟前";
        QTest::newRow("3600 s") << qint64(3600000) << "1小时前";
        QTest::newRow("a day") << qint64(86400000) << "24小时前";
        QTest::newRow("future") << qint64(-5000) << "-5秒前";
        // A time ahead of now gives negative seconds, which are below the first limit of 60, so
        // even two hours stay in seconds.
        QTest::newRow("far future") << qint64(-7200000) << "-7200秒前";
    }
    void relativeTime()
    {
        QFETCH(qint64, agoMs);
        QFETCH(QString, text);
        // A fixed now keeps the result independent of the clock; a positive agoMs lies before it.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1704067200000);
        QCOMPARE(ChatFormat::formatTime(now.addMSecs(-agoMs), now), text);
    }

    // The transfer panel's remaining time and speed.
    void eta_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0秒";
        QTest::newRow("59") << qint64(59) << "59秒";
        QTest::newRow("60") << qint64(60) << "1分钟";
        QTest::newRow("3599") << qint64(3599) << "59分钟";
        // From an hour on, the minutes are shown even when they are 0, and leftover seconds are
        // dropped: 3725 s is 1 h, 2 min and 5 s, shown without the 5.
        QTest::newRow("3600") << qint64(3600) << "1小时0分钟";
        QTest::newRow("3725") << qint64(3725) << "1小时2分钟";
    }
    void eta()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(ChatFormat::formatEta(seconds), text);
    }

    void speed_data()
    {
        QTest::addColumn<double>("kilobytesPerSecond");
        QTest::addColumn<QString>("text");
        QTest::newRow("slow") << 12.34 << "12.3 KB/s";
        // Below 1024 the unit stays KB/s, although one decimal rounds 1023.96 up to 1024.0.
        QTest::newRow("just below a megabyte rounds up in kilobytes") << 1023.96 << "1024.0 KB/s";
        QTest::newRow("a megabyte") << 1024.0 << "1.0 MB/s";
        // 5632 / 1024 = 5.5.
        QTest::newRow("fast") << 5632.0 << "5.5 MB/s";
    }
    void speed()
    {
        QFETCH(double, kilobytesPerSecond);
        QFETCH(QString, text);
        QCOMPARE(ChatFormat::formatTransferSpeed(kilobytesPerSecond), text);
    }
};

// Registers the class during static initialization, before main walks the list.
VELMORA_TEST(ChatFormatTest)
#include "ChatFormatTest.moc"
