#include "l10n/AppLocalizations.h"
#include "support/TestRegistry.h"
#include "utils/TimeUtils.h"

#include <QTest>

#include <ctime>

// Display times are local; the class runs in a zone of UTC+8 without daylight saving.
class TimeUtilsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_savedZone = qgetenv("TZ");
        m_hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Asia/Shanghai");
        tzset();
        QCOMPARE(QDateTime(QDate(2024, 1, 5), QTime(0, 0)).offsetFromUtc(), 8 * 3600);
    }
    void cleanupTestCase()
    {
        if (m_hadZone)
            qputenv("TZ", m_savedZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    void formats_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("chat");
        QTest::addColumn<QString>("dateTime");
        const QString unknown = QStringLiteral("Unknown");
        QTest::newRow("utc") << QJsonValue(QStringLiteral("2024-01-05T03:04:05Z")) << QStringLiteral("01-05 11:04:05")
                             << QStringLiteral("2024-01-05 11:04");
        QTest::newRow("no zone is utc") << QJsonValue(QStringLiteral("2024-01-05T03:04:05"))
                                        << QStringLiteral("01-05 11:04:05") << QStringLiteral("2024-01-05 11:04");
        QTest::newRow("lower z") << QJsonValue(QStringLiteral("2024-01-05T03:04:05z")) << QStringLiteral("01-05 11:04:05")
                                 << QStringLiteral("2024-01-05 11:04");
        QTest::newRow("offset honoured") << QJsonValue(QStringLiteral("2024-01-05T03:04:05.123+08:00"))
                                         << QStringLiteral("01-05 03:04:05") << QStringLiteral("2024-01-05 03:04");
        QTest::newRow("hyphen zone after blank")
            << QJsonValue(QStringLiteral("2024-01-05 03:04:05-02:00")) << QStringLiteral("01-05 13:04:05")
            << QStringLiteral("2024-01-05 13:04");
        QTest::newRow("local date shown") << QJsonValue(QStringLiteral("2024-01-05T23:30:00Z"))
                                          << QStringLiteral("01-06 07:30:00") << QStringLiteral("2024-01-06 07:30");
        QTest::newRow("compact") << QJsonValue(QStringLiteral("20240105T030405Z")) << QStringLiteral("01-05 11:04:05")
                                 << QStringLiteral("2024-01-05 11:04");
        QTest::newRow("signed year without zone")
            << QJsonValue(QStringLiteral("+2024-01-05T03:04:05")) << QStringLiteral("01-05 11:04:05")
            << QStringLiteral("2024-01-05 11:04");
        QTest::newRow("date alone") << QJsonValue(QStringLiteral("2024-01-05")) << QString() << unknown;
        QTest::newRow("no date") << QJsonValue(QStringLiteral("soon")) << QString() << unknown;
        QTest::newRow("empty") << QJsonValue(QString()) << QString() << unknown;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString() << unknown;
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << QString() << unknown;
        QTest::newRow("number") << QJsonValue(1704423845) << QString() << unknown;
    }
    void formats()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, chat);
        QFETCH(QString, dateTime);
        QCOMPARE(TimeUtils::formatChatDateTime(value), chat);
        QCOMPARE(TimeUtils::formatDateTime(value, AppLocalizations::of(this).unknown()), dateTime); // English catalogue
    }

    void parsesToLocalZone()
    {
        const auto local = TimeUtils::parseToLocal(QStringLiteral("2024-01-05T03:04:05.250Z"));
        QVERIFY(local);
        QCOMPARE(local->timeSpec(), Qt::LocalTime);
        QCOMPARE(local->toMSecsSinceEpoch(),
                 QDateTime(QDate(2024, 1, 5), QTime(3, 4, 5, 250), Qt::UTC).toMSecsSinceEpoch());
        QVERIFY(!TimeUtils::parseToLocal(QString()));
    }

private:
    QByteArray m_savedZone;
    bool m_hadZone = false;
};

VELMORA_TEST(TimeUtilsTest)
#include "TimeUtilsTest.moc"
