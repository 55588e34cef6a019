/*
 * Checks where text is broken into lines, which text GlyphText agrees to draw itself, how it
 * shortens a name in the middle, and that one font's measures and pictures do not leak into
 * another's. The breaking tests pass their own measure of one unit a character, so they need no
 * font and their widths are plain counts. The tests that measure or draw with real fonts compare
 * the results with one another or with a limit, because exact glyph widths differ between
 * machines.
 */
#include "support/TestRegistry.h"
#include "theme/AppTheme.h"
#include "widgets/GlyphText.h"

#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

// Every character one unit wide, spaces too, so the breaks read off the table.
QStringList broken(const QString &text, double width)
{
    // Spans are half-open offsets into the text, so end - start is the length. Hanging spaces lie
    // inside a span; line ends lie between spans and do not show up in the result.
    QStringList lines;
    for (const TextLineSpan &line : breakTextLines(text, width, [](char32_t) { return 1.0; }))
        lines.append(text.mid(line.start, line.end - line.start));
    return lines;
}

} // namespace

class GlyphTextTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void breaks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("fits") << "hello" << 10 << QStringList{"hello"};
        QTest::newRow("exactly fits") << "hello" << 5 << QStringList{"hello"};
        // "aa bb " has six characters on a width of five: the last space hangs and is not counted.
        QTest::newRow("words") << "aa bb cc" << 5 << QStringList{"aa bb ", "cc"};
        QTest::newRow("spaces hang at the end") << "aaaa    bb" << 4 << QStringList{"aaaa    ", "bb"};
        QTest::newRow("a long word breaks anywhere") << "abcdefghij" << 4 << QStringList{"abcd", "efgh", "ij"};
        // One unit is left after "ab ", yet the long word starts on a new line and is cut from
        // there.
        QTest::newRow("a long word after a short one") << "ab cdefghij" << 4
                                                       << QStringList{"ab ", "cdef", "ghij"};
        QTest::newRow("ideographs break anywhere") << "今天的会议记录" << 3 << QStringList{"今天的", "会议记", "录"};
        // Three ideographs would fill the first line and leave the comma to start the second, so 的
        // moves down with its comma and the first line stays one unit short.
        QTest::newRow("closing mark stays with its character") << "今天的，会议" << 3
                                                               << QStringList{"今天", "的，会", "议"};
        // "ab（" would fit in three units, but an opening mark may not end a line. "（会议" would fit
        // too, but then the closing mark would start the next one.
        QTest::newRow("opening mark stays with what follows") << "ab（会议）" << 3 << QStringList{"ab", "（会", "议）"};
        QTest::newRow("latin after ideographs") << "会议room" << 4 << QStringList{"会议", "room"};
        QTest::newRow("newlines") << "a\nb\n\nc" << 10 << QStringList{"a", "b", "", "c"};
        // The end after a final newline counts as an empty line, while empty text, in the last
        // row, has no line at all.
        QTest::newRow("trailing newline") << "a\n" << 10 << QStringList{"a", ""};
        QTest::newRow("crlf") << "a\r\nb" << 10 << QStringList{"a", "b"};
        // The measure takes whole code points, so a surrogate pair counts as one unit: "ab😀" is
        // three wide though it is four QChars long.
        QTest::newRow("emoji pair kept whole") << QStringLiteral("ab😀😀") << 3 << QStringList{"ab😀", "😀"};
        QTest::newRow("variation selector never starts a line") << QStringLiteral("ab❤\uFE0F") << 3
                                                                << QStringList{QStringLiteral("ab❤\uFE0F")};
        QTest::newRow("empty") << "" << 5 << QStringList{};
    }
    void breaks()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(QStringList, lines);
        QCOMPARE(broken(text, width), lines);
    }

    void lineWidthsLeaveOutHangingSpaces()
    {
        // The three spaces run past the width of four, since 2 + 3 = 5, but the first line still
        // reports the 2 of its letters.
        const QList<TextLineSpan> lines = breakTextLines(QStringLiteral("aa   bb"), 4, [](char32_t) { return 1.0; });
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0).width, 2.0);
        QCOMPARE(lines.at(1).width, 2.0);
    }

    void whatItDrawsItself_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("latin") << "Hello, world!" << true;
        QTest::newRow("chinese") << "今天的会议记录已经整理好了。" << true;
        QTest::newRow("japanese") << "こんにちは、カタカナ" << true;
        QTest::newRow("korean") << "안녕하세요" << true;
        QTest::newRow("newline") << "a\nb" << true;
        QTest::newRow("single emoji") << QStringLiteral("好的👌") << true;
        QTest::newRow("emoji with presentation selector") << QStringLiteral("👍\uFE0F") << true;
        // A skin tone is a second code point that changes the one before it, so the pair is
        // declined, while the presentation selector in the row above is accepted.
        QTest::newRow("skin tone is a sequence") << QStringLiteral("👍🏽") << false;
        QTest::newRow("joined emoji") << QStringLiteral("👩\u200D💻") << false;
        QTest::newRow("combining accent") << QStringLiteral("e\u0301") << false;
        QTest::newRow("arabic") << QStringLiteral("مرحبا") << false;
        QTest::newRow("tab") << "a\tb" << false;
    }
    void whatItDrawsItself()
    {
        QFETCH(QString, text);
        QFETCH(bool, drawn);
        const GlyphText glyphs(AppTheme::fontOf(13, 400));
        QCOMPARE(glyphs.canDraw(text), drawn);
    }

    void elidesInTheMiddle()
    {
        const GlyphText glyphs(AppTheme::fontOf(13, 400));
        const QString name = QStringLiteral("会议纪要-最终版-第三稿-修订.docx");
        // A name that fits comes back unchanged, without an ellipsis.
        QCOMPARE(glyphs.elidedMiddle(name, 10000), name);
        const QString cut = glyphs.elidedMiddle(name, 100);
        QVERIFY(cut.contains(QChar(0x2026)));
        QVERIFY(glyphs.width(cut) <= 100);
        QVERIFY(cut.startsWith(QStringLiteral("会")));
        QVERIFY(cut.endsWith(QStringLiteral("x")));
    }

    // What one font learned is shared with later texts of that font only: a second
    // font's measures and pictures are its own, and a later text of the first font
    // measures and draws exactly as the first one did.
    void laterTextsOfAFontDrawTheSame()
    {
        const QString text = QStringLiteral("好的👌 ok 🚀");
        const auto drawn = [&text](const GlyphText &glyphs) {
            QImage image(200, 40, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            glyphs.drawLine(&painter, glyphs.line(text, 0, glyphs.ascent()), QPointF(2, 2));
            // The painter must let go of the image before it is returned, as a QImage should not
            // be handed on while it is being painted.
            painter.end();
            return image;
        };
        const GlyphText first(AppTheme::fontOf(13, 400));
        const double width = first.width(text);
        const QImage picture = drawn(first);
        // The larger font is used between the two equal ones, so anything it wrote into state
        // shared across fonts would show in the later text's width or picture.
        const GlyphText larger(AppTheme::fontOf(20, 400));
        QVERIFY(larger.width(text) > width);
        QVERIFY(drawn(larger) != picture);
        const GlyphText later(AppTheme::fontOf(13, 400));
        QCOMPARE(later.width(text), width);
        QCOMPARE(drawn(later), picture);
    }
};

VELMORA_TEST(GlyphTextTest)
#include "GlyphTextTest.moc"
