#include "l10n/AppLocalizations.h"
#include "screens/SettingsScreen.h"
#include "support/TestRegistry.h"

#include <QCoreApplication>
#include <QTest>

class SettingsScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deviceRows_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("id");
        QTest::newRow("local description")
            << QJsonObject{{"name", "studio"}, {"platform", "Linux"}, {"model", "PC"},
                           {"deviceId", "0123456789abcdef0123456789abcdef0123"}}
            << true << "studio" << "Linux PC" << "01234567";
        QTest::newRow("short id") << QJsonObject{{"name", "x"}, {"platform", "Linux"}, {"deviceId", "abcde"}} << true << "x"
                                  << "Linux " << "abcde";
        QTest::newRow("empty record") << QJsonObject{} << true << "Unknown Device" << "Unknown " << "Unknown";
        QTest::newRow("no information") << QJsonObject{} << false << "Unknown Device" << "Unknown " << "Unknown";
    }
    void deviceRows()
    {
        QFETCH(QJsonObject, info);
        QFETCH(bool, present);
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QString, id);
        const SettingsScreen::DeviceRows rows = SettingsScreen::deviceRows(
            present ? std::optional<QJsonObject>(info) : std::nullopt, AppLocalizations::current());
        QCOMPARE(rows.name, name);
        QCOMPARE(rows.type, type);
        QCOMPARE(rows.id, id);
    }

    void showsTheProgramsVersion()
    {
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
        QCOMPARE(SettingsScreen::versionText(), QStringLiteral(VELMORA_VERSION));
        QVERIFY(SettingsScreen::versionText() != QLatin1String("1.0.0"));
        QCoreApplication::setApplicationVersion(saved);
    }
};

VELMORA_TEST(SettingsScreenTest)
#include "SettingsScreenTest.moc"
