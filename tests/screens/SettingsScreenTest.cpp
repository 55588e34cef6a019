/*
 * Checks the settings screen at two levels. The static deviceRows() is fed records directly to pin
 * its fallbacks and shortening, without a screen. Then a live screen is built over an
 * AuthProvider, and its labels are read before and after the device registers with the relay.
 * Labels are found through their headings, the same link that accessibility uses.
 */
#include "l10n/AppLocalizations.h"
#include "providers/AuthProvider.h"
#include "screens/SettingsScreen.h"
#include "services/DeviceAuthService.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QTest>

namespace {

// The value a row of the card shows below its heading, as a screen reader finds it:
// the label that the heading labels.
QLabel *valueUnder(const QWidget &screen, const QString &heading)
{
    // The first label with this text and a buddy wins; one with the same text but no buddy is
    // passed over. The result is null when no heading matches or when the buddy is not a QLabel,
    // so callers check it before use.
    for (QLabel *label : screen.findChildren<QLabel *>()) {
        if (label->text() == heading && label->buddy())
            return qobject_cast<QLabel *>(label->buddy());
    }
    return nullptr;
}

} // namespace

class SettingsScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void deviceRows_data()
    {
        QTest::addColumn<QJsonObject>("info");
        // Separates an empty record from no record at all: false turns into std::nullopt in the
        // test, and both must give the same fallback texts.
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("id");
        // The id is cut to its first 8 characters, and the type is platform, a space and model.
        QTest::newRow("local description")
            << QJsonObject{{"name", "studio"}, {"platform", "Linux"}, {"model", "PC"},
                           {"deviceId", "0123456789abcdef0123456789abcdef0123"}}
            << true << "studio" << "Linux PC" << "01234567";
        // An id under 8 characters stays whole. With no model the separating space remains, hence
        // "Linux " with a trailing blank.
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

    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
    }

    // Repeats the shutdown at the end of the card test, because a failed check returns early and
    // would leave the shared managers running.
    void cleanupTestCase()
    {
        StatusRefreshManager::instance().dispose();
        WebSocketManager::instance().disconnect();
    }

    // The cards show this build's version and the device the provider describes, and
    // follow the provider in place when it notifies; every value is read out as its
    // own text, with its heading as description.
    void cardsShowTheDeviceAndVersion()
    {
        // Wiped before the provider is built, so that it finds no registered device and the cards
        // start on their fallbacks.
        TestEnvironment::wipeAppData();
        AuthProvider auth;
        SettingsScreen screen(&auth);
        // The provider's initial load has to end first; otherwise the fallback texts could be
        // compared while it is still under way.
        QTRY_VERIFY(!auth.isLoading());
        // These pointers are reused after registration, so the screen must update the same labels
        // rather than replace them.
        QLabel *name = valueUnder(screen, QStringLiteral("Device Name"));
        QLabel *id = valueUnder(screen, QStringLiteral("Device ID"));
        QLabel *version = valueUnder(screen, QStringLiteral("Version"));
        QVERIFY(name && id && version);
        QCOMPARE(version->text(), QStringLiteral(VELMORA_VERSION));
        QCOMPARE(name->text(), QStringLiteral("Unknown Device"));
        QCOMPARE(id->text(), QStringLiteral("Unknown"));

        QCoro::waitFor(auth.registerDevice());
        QVERIFY(auth.isLoggedIn());
        // Retried, as the label may follow the provider's notification a little after registration
        // returns.
        QTRY_COMPARE(name->text(), QStringLiteral("Linux设备"));
        DeviceAuthService service;
        // Asks a separate service object for the id, so the card is compared with the stored
        // identity and not with the provider's own copy.
        const QString deviceId = QCoro::waitFor(service.getOrCreateDeviceId());
        QCOMPARE(id->text(), deviceId.left(8));
        // The accessible name must equal the value itself; the heading is expected in the
        // description instead.
        for (QLabel *value : {name, id, version}) {
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(value);
            QVERIFY(accessible);
            QCOMPARE(accessible->text(QAccessible::Name), value->text());
        }
        QCOMPARE(QAccessible::queryAccessibleInterface(id)->text(QAccessible::Description), QStringLiteral("Device ID"));
        StatusRefreshManager::instance().dispose();
        WebSocketManager::instance().disconnect();
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
};

VELMORA_TEST(SettingsScreenTest)
#include "SettingsScreenTest.moc"
