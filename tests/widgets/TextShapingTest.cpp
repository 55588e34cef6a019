/*
 * Checks how text with joined emoji, line breaks and direction controls is prepared and drawn on
 * one line. Some tests compare the strings and format ranges returned by TextShaping and
 * DisplayText directly. Others paint the text into an image through drawnOneLine and then measure
 * its pixels or compare it with a second image. The table-driven tests take their rows from the
 * slot of the same name ending in _data, which Qt Test runs first.
 */
#include "support/TestRegistry.h"
#include "theme/AppTheme.h"
#include "utils/DisplayText.h"
#include "widgets/TextShaping.h"

#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

QImage drawnOneLine(const QString &text, int pixelSize = 26)
{
    // The text rectangle leaves 10 pixels of white on each side, so ink that slightly overshoots
    // it still lands in the image and is measured.
    QImage image(400, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(AppTheme::fontOf(pixelSize, 400));
    painter.setPen(Qt::black);
    TextShaping::drawOneLine(&painter, QRectF(10, 10, 380, 40), text, Qt::ElideMiddle,
                             Qt::AlignLeft | Qt::AlignVCenter);
    // Painting has to finish before the image is handed to the caller, as the painter still refers
    // to it.
    painter.end();
    return image;
}

// The columns that hold anything but the white ground.
int inkWidth(const QImage &image)
{
    // These start values cross over, so an image without ink leaves right below left and gives 0,
    // while a single inked column gives 1.
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the alpha byte, so only the colour decides what counts as ink.
            if ((line[x] & 0xFFFFFF) != 0xFFFFFF) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return right < left ? 0 : right - left + 1;
}

// Pixels of clear colour (not grey): an emoji drawn in colour has many, an outline none.
int colourPixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgb(line[x]);
            // Both values run from 0 to 255. Grey has no saturation, and the lower bound on value
            // drops near-black pixels, whose saturation means little. The comparison adds 1 or 0.
            count += c.hsvSaturation() > 80 && c.value() > 60;
        }
    }
    return count;
}

} // namespace

class TextShapingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void variationSelectorsMoveBehindTheirSequence_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("joined");
        QTest::newRow("plain text") << "hello 你好"
                                    << "hello 你好";
        QTest::newRow("selector at the end stays") << QStringLiteral("a ❤\uFE0F b") << QStringLiteral("a ❤\uFE0F b");
        // The selector after the heart sits inside the sequence, so it moves past the joiner and
        // the man, but stops before the space.
        QTest::newRow("couple with heart")
            << QStringLiteral("👩\u200D❤\uFE0F\u200D👨 x") << QStringLiteral("👩\u200D❤\u200D👨\uFE0F x");
        QTest::newRow("rainbow flag") << QStringLiteral("🏳\uFE0F\u200D🌈")
                                      << QStringLiteral("🏳\u200D🌈\uFE0F");
        // Each selector stays with its own sequence and does not travel to the end of the text.
        QTest::newRow("two sequences") << QStringLiteral("🏳\uFE0F\u200D🌈 🏳\uFE0F\u200D🌈")
                                       << QStringLiteral("🏳\u200D🌈\uFE0F 🏳\u200D🌈\uFE0F");
        QTest::newRow("a lone joiner") << QStringLiteral("a\u200Db") << QStringLiteral("a\u200Db");
    }
    void variationSelectorsMoveBehindTheirSequence()
    {
        QFETCH(QString, text);
        QFETCH(QString, joined);
        QCOMPARE(TextShaping::withEmojiSequencesJoined(text), joined);
    }

    void sequencesGoToTheEmojiFont()
    {
        const QFont font = AppTheme::fontOf(13, 400);
        const QString text = QStringLiteral("ab 🏃\u200D♀\uFE0F cd 😀 ef");
        const QList<QTextLayout::FormatRange> formats = TextShaping::emojiFormats(text, font, 5);
        QCOMPARE(formats.size(), 1); // a lone emoji needs no format: the text font has none of its own
        // The last argument, 5, shifts the reported positions: "ab " takes 3 units, so the range
        // starts at 8. Its length counts UTF-16 units: 2 for the runner and 1 each for the joiner,
        // the sign and the selector.
        QCOMPARE(formats.first().start, 5 + 3);
        QCOMPARE(formats.first().length, 5);
        QVERIFY(formats.first().format.fontFamilies().toStringList().first().contains(QLatin1String("Emoji")));
    }

    // A joined sequence is one picture in colour, as wide as a single emoji: not its
    // parts side by side, and none of them an outline from a text font.
    void joinedEmojiAreOnePictureInColour_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::newRow("rainbow flag") << QStringLiteral("🏳\uFE0F\u200D🌈");
        QTest::newRow("woman running") << QStringLiteral("🏃\u200D♀\uFE0F");
        QTest::newRow("couple with heart") << QStringLiteral("👩\u200D❤\uFE0F\u200D👨");
        QTest::newRow("technologist") << QStringLiteral("👩\u200D💻");
    }
    void joinedEmojiAreOnePictureInColour()
    {
        QFETCH(QString, sequence);
        const int single = inkWidth(drawnOneLine(QStringLiteral("😀")));
        // Both limits below derive from this width, so a blank or tiny reference emoji must fail
        // here first.
        QVERIFY(single > 10);
        const QImage drawn = drawnOneLine(sequence);
        // With a single emoji 30 pixels wide the limit is 45, which two emoji side by side would
        // exceed.
        QVERIFY2(inkWidth(drawn) < single * 3 / 2,
                 qPrintable(QStringLiteral("%1 against %2").arg(inkWidth(drawn)).arg(single)));
        // For the same 30 pixels, more than 75 coloured ones are needed.
        QVERIFY2(colourPixels(drawn) > single * single / 12, qPrintable(QString::number(colourPixels(drawn))));
    }

    // A name is one line in the order its characters are stored: line breaks read as
    // spaces, and a direction override cannot turn "exe.txt" into "txt.exe".
    void namesReadAsOneLineInStoredOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("line break") << "first\nsecond.txt"
                                    << "first second.txt";
        // The pair becomes one space, not two.
        QTest::newRow("crlf") << "first\r\nsecond"
                              << "first second";
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << "a b";
        QTest::newRow("tab") << "a\tb"
                             << "a b";
        QTest::newRow("right-to-left override") << QStringLiteral("\u202Eexe.txt") << "exe.txt";
        QTest::newRow("override in the middle") << QStringLiteral("photo\u202Egnp.exe") << "photognp.exe";
        QTest::newRow("isolate") << QStringLiteral("\u2067abc\u2069") << "abc";
        // Only the direction controls go; letters that run right to left by nature are kept.
        QTest::newRow("arabic stays") << QStringLiteral("ملف.txt") << QStringLiteral("ملف.txt");
    }
    void namesReadAsOneLineInStoredOrder()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::singleLine(name), shown);
        // The width of 10000 leaves room for the whole name, so no ellipsis can enter the
        // comparison.
        QCOMPARE(TextShaping::elidedOneLine(name, AppTheme::fontOf(13, 400), 10000, Qt::ElideMiddle), shown);
        // Drawing the raw name must give the same pixels as drawing the expected text, which shows
        // that the painting path applies the same rules.
        QCOMPARE(drawnOneLine(name, 13), drawnOneLine(shown, 13));
    }
};

VELMORA_TEST(TextShapingTest)
#include "TextShapingTest.moc"
