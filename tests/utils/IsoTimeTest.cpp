/*
 * Checks reading ISO 8601 texts into microseconds since the epoch and writing them back. The
 * tables hold accepted spellings with their instant, refused spellings, and instants with their
 * UTC text. The last table also closes the circle, as what is written in UTC or local form must
 * parse to the same microsecond.
 */
#include "support/TestRegistry.h"
#include "utils/IsoTime.h"

#include <QTest>

#include <ctime>

namespace {

// Builds the expected value through QDateTime, independently of the parser under test; the
// milliseconds times 1000 give microseconds.
qint64 utcMicros(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toMSecsSinceEpoch() * 1000;
}

} // namespace

class IsoTimeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");
        const qint64 base = utcMicros(2024, 5, 1, 9, 30);
        QTest::newRow("utc") << QStringLiteral("2024-05-01T09:30:00Z") << base;
        QTest::newRow("lower z") << QStringLiteral("2024-05-01T09:30:00z") << base;
        QTest::newRow("micros") << QStringLiteral("2024-05-01T09:30:00.123456Z") << base + 123456;
        // Digits past the sixth are cut off, not rounded: .123456789 would otherwise end in 457.
        QTest::newRow("nanos dropped") << QStringLiteral("2024-05-01T09:30:00.123456789Z") << base + 123456;
        // The fraction is read by place, so ",5" is half a second, 500000 micros, and not 5.
        QTest::newRow("comma") << QStringLiteral("2024-05-01T09:30:00,5Z") << base + 500000;
        // The offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30, and 07:30 at -02 below
        // is 09:30 as well.
        QTest::newRow("offset") << QStringLiteral("2024-05-01T11:30:00+02:00") << base;
        QTest::newRow("offset compact") << QStringLiteral("2024-05-01T11:30:00+0200") << base;
        QTest::newRow("offset hours") << QStringLiteral("2024-05-01T07:30:00-02") << base;
        QTest::newRow("compact") << QStringLiteral("20240501T093000Z") << base;
        QTest::newRow("compact fraction") << QStringLiteral("20240501T093000,25Z") << base + 250000;
        // Separators may be present in one place and absent in another within the same text.
        QTest::newRow("mixed separators") << QStringLiteral("2024-0501T09:3000Z") << base;
        QTest::newRow("blank zone") << QStringLiteral("2024-05-01 09:30:00 Z") << base;
        QTest::newRow("blank offset") << QStringLiteral("2024-05-01 11:30:00 +02:00") << base;
        QTest::newRow("hours only") << QStringLiteral("2024-05-01T09Z") << utcMicros(2024, 5, 1, 9);
        QTest::newRow("minutes") << QStringLiteral("2024-05-01T09:30Z") << base;
        // Hour 24 is the midnight that ends the day, so 30 April 24:00 equals 1 May 00:00.
        QTest::newRow("end of day") << QStringLiteral("2024-04-30T24:00:00Z") << utcMicros(2024, 5, 1);
        QTest::newRow("leap day") << QStringLiteral("2024-02-29T00:00:00Z") << utcMicros(2024, 2, 29);
        QTest::newRow("signed year") << QStringLiteral("+2024-05-01T09:30:00Z") << base;
        // A signed year may have six digits; the leading zero makes this 20240.
        QTest::newRow("six-digit year") << QStringLiteral("+020240-05-01T00:00:00Z") << utcMicros(20240, 5, 1);
        // Half a second before the epoch is a negative count, so the fraction has to be added to
        // -1 s: -1000000 + 500000.
        QTest::newRow("before epoch") << QStringLiteral("1969-12-31T23:59:59.5Z") << qint64(-500000);
        // A text without a zone in a test run (TZ=UTC, or the zone of the class).
        QTest::newRow("date only") << QStringLiteral("2024-05-01")
                                   << QDateTime(QDate(2024, 5, 1), QTime(0, 0)).toMSecsSinceEpoch() * 1000;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        // A refused text becomes -1, which no row expects, so it fails the comparison.
        QCOMPARE(IsoTime::parseMicros(text).value_or(-1), micros);
    }

    void rejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("words") << QStringLiteral("yesterday");
        QTest::newRow("empty") << QString();
        QTest::newRow("month 13") << QStringLiteral("2024-13-01T00:00:00Z");
        // 2023 is not a leap year, so 29 February must be refused instead of rolling over to 1
        // March.
        QTest::newRow("february 30") << QStringLiteral("2023-02-29T00:00:00Z");
        QTest::newRow("minute 60") << QStringLiteral("2024-05-01T09:60:00Z");
        // A zone needs a time before it.
        QTest::newRow("zone after date") << QStringLiteral("2024-05-01Z");
        QTest::newRow("fraction without seconds") << QStringLiteral("2024-05-01T09:30.5Z");
        QTest::newRow("fraction without digits") << QStringLiteral("2024-05-01T09:30:00.Z");
        // One blank before the zone is accepted in the table above; two, or a tab, are not.
        QTest::newRow("two blanks before zone") << QStringLiteral("2024-05-01T09:30:00  Z");
        QTest::newRow("tab before zone") << QStringLiteral("2024-05-01T09:30:00\tZ");
        QTest::newRow("leading blank") << QStringLiteral(" 2024-05-01T09:30:00Z");
        QTest::newRow("trailing text") << QStringLiteral("2024-05-01T09:30:00Zx");
        QTest::newRow("three-digit year") << QStringLiteral("202-05-01T09:30:00Z");
        QTest::newRow("one-digit month") << QStringLiteral("2024-5-01T09:30:00Z");
        QTest::newRow("offset hours 24") << QStringLiteral("2024-05-01T09:30:00+24:00");
        // Hour 24 is valid only as the exact end of the day.
        QTest::newRow("hour 24 with minutes") << QStringLiteral("2024-05-01T24:30:00Z");
    }
    void rejects()
    {
        QFETCH(QString, text);
        QVERIFY(!IsoTime::parseMicros(text));
    }

    // With ZonelessAs::Utc a text without a zone no longer depends on the zone of the process.
    // inspect also tells which parts the text had, so a caller can tell a bare date from a
    // midnight.
    void zonelessReading()
    {
        const QString text = QStringLiteral("2024-05-01T09:30:00");
        QCOMPARE(IsoTime::parseMicros(text, IsoTime::ZonelessAs::Utc).value_or(-1), utcMicros(2024, 5, 1, 9, 30));
        const auto parsed = IsoTime::inspect(text, IsoTime::ZonelessAs::Utc);
        QVERIFY(parsed && parsed->hasTime && !parsed->hasZone);
        QVERIFY(IsoTime::inspect(QStringLiteral("2024-05-01T09:30:00z"))->hasZone);
        QVERIFY(!IsoTime::inspect(QStringLiteral("2024-05-01"))->hasTime);
    }

    void formats_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("utc");
        const qint64 base = utcMicros(2024, 5, 1, 9, 30);
        // Whole milliseconds print three digits of fraction; six appear only when the micros need
        // them.
        QTest::newRow("whole") << base << QStringLiteral("2024-05-01T09:30:00.000Z");
        QTest::newRow("millis") << base + 123000 << QStringLiteral("2024-05-01T09:30:00.123Z");
        QTest::newRow("micros") << base + 123456 << QStringLiteral("2024-05-01T09:30:00.123456Z");
        // One microsecond before the epoch must borrow from the second, which needs division
        // rounding down and not toward zero.
        QTest::newRow("before epoch") << qint64(-1) << QStringLiteral("1969-12-31T23:59:59.999999Z");
    }
    void formats()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, utc);
        QCOMPARE(IsoTime::toUtcIso(micros), utc);
        // The fallback is -2 here because -1 is the real value of a row, and a failed parse would
        // pass for it.
        QCOMPARE(IsoTime::parseMicros(IsoTime::toUtcIso(micros)).value_or(-2), micros);
        QCOMPARE(IsoTime::parseMicros(IsoTime::toLocalIso(micros)).value_or(-2), micros);
        // A Z would mark the local time as UTC; the local form must not end in it even where the
        // process runs in UTC.
        QVERIFY(!IsoTime::toLocalIso(micros).endsWith(u'Z'));
    }
};

VELMORA_TEST(IsoTimeTest)
#include "IsoTimeTest.moc"
