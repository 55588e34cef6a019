#include "support/TestRegistry.h"
#include "utils/IsoTime.h"

#include <QTest>

class IsoTimeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");
        const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch() * 1000;
        QTest::newRow("utc") << QStringLiteral("2024-05-01T09:30:00Z") << base;
        QTest::newRow("lower z") << QStringLiteral("2024-05-01T09:30:00z") << base;
        QTest::newRow("micros") << QStringLiteral("2024-05-01T09:30:00.123456Z") << base + 123456;
        QTest::newRow("comma") << QStringLiteral("2024-05-01T09:30:00,5Z") << base + 500000;
        QTest::newRow("offset") << QStringLiteral("2024-05-01T11:30:00+02:00") << base;
        QTest::newRow("compact") << QStringLiteral("20240501T093000Z") << base;
        QTest::newRow("blank zone") << QStringLiteral("2024-05-01 09:30:00 Z") << base;
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        QCOMPARE(IsoTime::parseMicros(text).value_or(-1), micros);
    }

    void rejectsGarbage()
    {
        QVERIFY(!IsoTime::parseMicros(QStringLiteral("yesterday")));
        QVERIFY(!IsoTime::parseMicros(QStringLiteral("2024-13-01T00:00:00Z")));
    }

    void formatsRoundTrip()
    {
        const qint64 micros = QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch() * 1000 + 123456;
        QCOMPARE(IsoTime::toUtcIso(micros), QStringLiteral("2024-05-01T09:30:00.123456Z"));
        QCOMPARE(IsoTime::parseMicros(IsoTime::toLocalIso(micros)).value_or(-1), micros);
    }
};

VELMORA_TEST(IsoTimeTest)
#include "IsoTimeTest.moc"
