#include "support/TestRegistry.h"
#include "theme/AppTheme.h"
#include "widgets/MessageTextLayout.h"

#include <QImage>
#include <QPainter>
#include <QTest>

namespace {

constexpr double lineHeight = 13 * 1.4;
constexpr int width = 400;

MessageTextLayout::Style style()
{
    MessageTextLayout::Style style;
    style.font = AppTheme::fontOf(13, 400);
    style.lineHeight = lineHeight;
    style.linkFormat.setFontUnderline(true);
    return style;
}

const TextLineEstimator &estimator()
{
    static const TextLineEstimator shared(AppTheme::fontOf(13, 400));
    return shared;
}

// A note of about count characters: sentences of words and ideographs, no line break.
QString longNote(qsizetype count)
{
    QString note;
    while (note.size() < count)
        note += QStringLiteral("The relay keeps every device in step, and nothing sent is lost. "
                               "今天的会议记录已经整理好了，请查收附件并回复确认。");
    return note;
}

// A log of about count characters: numbered lines.
QString longLog(qsizetype count)
{
    QString log;
    for (int i = 0; log.size() < count; ++i)
        log += QStringLiteral("2026-12-18 05:%1 INFO [worker-%2] GET /api/messages/%3 took 12 ms, status 200\n")
                   .arg(i % 60, 2, 10, QLatin1Char('0'))
                   .arg(i % 8)
                   .arg(i);
    return log;
}

void layOutAll(MessageTextLayout &layout)
{
    for (int step = 0; step < 10000 && !layout.isComplete(); ++step)
        layout.layOutMore(4'000'000);
    QVERIFY(layout.isComplete());
}

} // namespace

class MessageTextLayoutTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linesOfShortTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::newRow("one line") << "hello" << 1;
        QTest::newRow("newlines") << "a\nb\n\nc" << 4;
        QTest::newRow("trailing newline") << "a\n" << 2;
        QTest::newRow("crlf") << "a\r\nb" << 2;
        QTest::newRow("empty") << "" << 0;
    }
    void linesOfShortTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, lines);
        MessageTextLayout layout(text, style(), width, estimator());
        QVERIFY(layout.isComplete());
        QCOMPARE(layout.lineCount(), lines);
        QCOMPARE(layout.shownText(), QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    }

    // A long text is laid out in pieces, a step at a time: the first step leaves most of
    // it for later, the line count is close to the final one all along, and at the end
    // every character is on a line, in order.
    void longTextsAreLaidOutInSteps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("note") << longNote(100'000);
        QTest::newRow("log") << longLog(100'000);
        QTest::newRow("one long word") << QString(100'000, u'x');
    }
    void longTextsAreLaidOutInSteps()
    {
        QFETCH(QString, text);
        MessageTextLayout layout(text, style(), width, estimator());
        QVERIFY(layout.pieceCount() >= 50);
        QVERIFY(!layout.isComplete());
        const int estimated = layout.lineCount();
        layout.layOutMore(0);
        QVERIFY(!layout.isComplete());
        layOutAll(layout);
        const int exact = layout.lineCount();
        QVERIFY2(std::abs(exact - estimated) <= exact / 10,
                 qPrintable(QStringLiteral("%1 %2").arg(estimated).arg(exact)));
        // Every line holds what follows the line before it: the cursor at the start of
        // each line walks through the whole text.
        int previous = 0;
        for (int line = 0; line < exact; ++line) {
            const int at = layout.cursorAt(QPointF(0, line * lineHeight + lineHeight / 2));
            QVERIFY2(at >= previous, qPrintable(QString::number(line)));
            previous = at;
        }
        QCOMPARE(layout.cursorAt(QPointF(0, exact * lineHeight + 1)), int(text.size()));
        QCOMPARE(layout.textBetween(0, int(text.size())), text);
    }

    // Drawing a part of a long text lays out only the pieces that show, and what shows
    // is drawn.
    void drawingLaysOutWhatShows()
    {
        const QString text = longLog(100'000);
        MessageTextLayout layout(text, style(), width, estimator());
        QImage image(width, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setPen(Qt::black);
        const double top = -1000 * lineHeight; // the thousandth line at the image's top
        layout.draw(&painter, QPointF(0, top), QRectF(image.rect()));
        painter.end();
        QVERIFY(!layout.isComplete());
        QVERIFY(image != [] {
            QImage blank(width, 200, QImage::Format_ARGB32_Premultiplied);
            blank.fill(Qt::white);
            return blank;
        }());
        const int at = layout.cursorAt(QPointF(0, 1000 * lineHeight + lineHeight / 2));
        QVERIFY2(at > 20'000, qPrintable(QString::number(at)));
    }

    // A link deep in a long text is found where it is drawn.
    void linksDeepInALongTextAreLive()
    {
        const QString text = longLog(60'000) + QStringLiteral("www.example.com/middle is here\n") + longLog(40'000);
        MessageTextLayout layout(text, style(), width, estimator());
        layOutAll(layout);
        int found = -1;
        for (int line = 0; line < layout.lineCount() && found < 0; ++line) {
            if (!layout.linkAt(QPointF(4, line * lineHeight + lineHeight / 2)).isEmpty())
                found = line;
        }
        QVERIFY(found > 0);
        QCOMPARE(layout.linkAt(QPointF(4, found * lineHeight + lineHeight / 2)),
                 QStringLiteral("https://www.example.com/middle"));
        QVERIFY(layout.linkAt(QPointF(4, (found + 1) * lineHeight + lineHeight / 2)).isEmpty());
    }

    // The estimate is exact for a text of one line and of hard lines, and close for
    // wrapped ones.
    void estimates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("slack");
        QTest::newRow("short chinese") << "你好" << 0;
        QTest::newRow("short with emoji") << QStringLiteral("好的👌 12") << 0;
        QTest::newRow("lines") << "one\ntwo\n\nfour" << 0;
        QTest::newRow("long chinese")
            << QStringLiteral("第12条消息：今天的会议记录已经整理好了，请查收附件并回复确认。").repeated(4) << 1;
        QTest::newRow("english words")
            << "The quick brown fox jumps over the lazy dog while the relay keeps every device in step. "
               "Nothing sent is ever lost, and nothing arrives twice."
            << 1;
        QTest::newRow("a long word") << QString(300, u'x') << 1;
        QTest::newRow("joined emoji") << QStringLiteral("👩\u200D💻 ok") << 0;
    }
    void estimates()
    {
        QFETCH(QString, text);
        QFETCH(int, slack);
        MessageTextLayout layout(text, style(), width, estimator());
        QVERIFY(layout.isComplete());
        const int estimated = estimator().lines(text, width);
        QVERIFY2(std::abs(estimated - layout.lineCount()) <= slack,
                 qPrintable(QStringLiteral("%1 against %2").arg(estimated).arg(layout.lineCount())));
    }
};

VELMORA_TEST(MessageTextLayoutTest)
#include "MessageTextLayoutTest.moc"
