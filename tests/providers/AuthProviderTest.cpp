/*
 * Tests the provider's login state, groups and presence against a relay server and the
 * process-wide refresh and socket managers it works with. Delayed refreshes run on a manual clock
 * and come due when a test advances it, while network answers need the real event loop and are
 * waited for. Results are read from the provider's state, a count of its change notifications,
 * captured log lines and spies on the managers. As those managers outlive a test, init and cleanup
 * bring them to rest in a fixed order. Apart from the deletion test, each test lets the provider
 * finish initialising before it acts.
 */
#include "net/SocketIoClient.h"
#include "platform/Preferences.h"
#include "providers/AuthProvider.h"
#include "services/DeviceAuthService.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/ManualClock.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Text that is not a JSON object gives an empty object instead of an error.
QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The device entry with this id in the first group that has it.
QJsonObject entryOf(const std::optional<QJsonArray> &groups, const QString &id)
{
    // The empty object makes a missing device read as offline, since value("isOnline").toBool() is
    // then false. Tests that expect "offline" therefore need to know the device is in the group,
    // which setUpTwoDeviceGroup checks.
    if (!groups)
        return {};
    for (const QJsonValue &group : *groups) {
        for (const QJsonValue &device : group.toObject().value("devices").toArray()) {
            if (device.toObject().value("id").toString() == id)
                return device.toObject();
        }
    }
    return {};
}

// Joins kind and reason, as in "login|用户登录", so that one string comparison covers both.
QStringList triggersOf(const QSignalSpy &spy)
{
    QStringList kinds;
    for (const auto &arguments : spy) {
        const auto trigger = arguments.at(0).value<StatusRefreshTrigger>();
        kinds << trigger.trigger + "|" + trigger.reason;
    }
    return kinds;
}

} // namespace

class AuthProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // The sink holds a pointer to this object, so cleanupTestCase has to remove it before the
        // object goes.
        Log::setCaptureSink([this](const QString &line) { m_lines << line; });
    }

    void cleanupTestCase()
    {
        Log::setCaptureSink(nullptr);
        WebSocketManager::instance().disconnect();
    }

    // Runs before each test and each table row. Wiping the saved data makes a test start without a
    // token unless it registers first.
    void init()
    {
        TestEnvironment::wipeAppData();
        StatusRefreshManager::instance().dispose();
        WebSocketManager::instance().disconnect();
        WebSocketManager::resetInstance();
        m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
        // The scope is built on the clock it is given, so the clock is created before it and
        // released after it in cleanup.
        m_clockScope = std::make_unique<ManualClock::Scope>(*m_clock);
        // Cleared last, so that lines logged while the managers were being reset are not taken for
        // the test's own.
        m_lines.clear();
    }

    void cleanup()
    {
        // The provider goes first, so that the teardown of the managers below finds no provider to
        // notify.
        m_provider.reset();
        StatusRefreshManager::instance().dispose();
        WebSocketManager::instance().disconnect();
        // Done while the manual clock is still installed: what is due within five seconds runs out
        // before the socket manager is replaced.
        m_clock->advance(5000);
        WebSocketManager::resetInstance();
        m_clockScope.reset();
        m_clock.reset();
    }

    void startsWithoutToken()
    {
        createProvider();
        waitForInitialisation();
        QVERIFY(!m_provider->isLoggedIn());
        QVERIFY(!m_provider->deviceInfo());
        QVERIFY(!m_provider->groups());
        QTRY_VERIFY(m_lines.contains(
            QString::fromUtf8("[ERROR] WebSocket初始化失败: Exception: 未登录，无法连接WebSocket")));
        // Loading on, loading off.
        QCOMPARE(m_notifications, 2);
    }

    // Registration goes through a separate service object, so the provider can know of the login
    // only from what that service saved.
    void startsWithTokenAndReachableServer()
    {
        const QString token = registerThisDevice();
        // The spy must exist before the provider does, because the app_start trigger is fired
        // during initialisation.
        QSignalSpy triggers(&StatusRefreshManager::instance(), &StatusRefreshManager::onRefreshTriggered);
        createProvider();
        waitForInitialisation();
        QVERIFY(m_provider->isLoggedIn());
        QCOMPARE(m_provider->deviceInfo().value_or(QJsonObject()).value("name").toString(), QString::fromUtf8("Linux设备"));
        QCOMPARE(m_provider->serverDevice().value_or(QJsonObject()).value("id").toString(), serverDeviceId());
        QVERIFY(m_provider->groups() && m_provider->groups()->size() >= 1);
        const QJsonObject self = entryOf(m_provider->groups(), serverDeviceId());
        QVERIFY(self.value("isCurrentDevice").toBool());
        QTRY_VERIFY(WebSocketService::instance().isConnected());
        QVERIFY(triggersOf(triggers).contains(QString::fromUtf8("app_start|应用启动")));
        QVERIFY(m_lines.contains(QString::fromUtf8("✅ 应用初始化完成，已触发状态刷新")));

        triggers.clear();
        // Pins the delay from both sides: at 2999 ms the second refresh must not have come, and
        // one more millisecond, 3000 in all, must bring it.
        m_clock->advance(2999);
        QVERIFY(!triggersOf(triggers).contains(QString::fromUtf8("manual_refresh|应用启动后设备状态初始化")));
        m_clock->advance(1);
        QVERIFY(triggersOf(triggers).contains(QString::fromUtf8("manual_refresh|应用启动后设备状态初始化")));
        // The token must not show up in any log line captured during the whole start.
        QVERIFY(!m_lines.join('\n').contains(token));
    }

    void startsWithTokenWhileServerIsDown()
    {
        registerThisDevice();
        // Stopped after registering, so a token is saved but the profile cannot be fetched. Login
        // and device info must then come from saved data, while the server's device and the groups
        // stay unset.
        m_relay.stop();
        QSignalSpy triggers(&StatusRefreshManager::instance(), &StatusRefreshManager::onRefreshTriggered);
        createProvider();
        waitForInitialisation();
        QVERIFY(m_provider->isLoggedIn());
        QVERIFY(m_provider->deviceInfo());
        QVERIFY(!m_provider->serverDevice());
        QVERIFY(!m_provider->groups());
        QVERIFY(!m_lines.filter(QString::fromUtf8("初始化失败: ")).isEmpty());
        // The same 3000 ms that bring the delayed refresh after a good start must bring nothing
        // after a failed one.
        m_clock->advance(3000);
        QVERIFY(!triggersOf(triggers).contains(QString::fromUtf8("app_start|应用启动")));
        QVERIFY(triggersOf(triggers).filter("manual_refresh").isEmpty());
        // The relay is shared, so a test that stops it has to start it again for the tests that
        // follow.
        QVERIFY(m_relay.restart());
    }

    // The constructor starts the initialisation without awaiting it; the root ends the
    // notifier at exit while the event loop still runs for the work under way. The
    // initialisation waiting for the device id to be written, or for the profile, must
    // not go on into the ended notifier (it used to, a use after free).
    void deletedWhileStarting_data()
    {
        QTest::addColumn<bool>("idWritten");
        QTest::newRow("waiting for the device id's write") << true;
        QTest::newRow("waiting for the profile") << false;
    }
    void deletedWhileStarting()
    {
        QFETCH(bool, idWritten);
        registerThisDevice();
        // Without a saved id the start has to write one, which is where the first row catches it.
        // With the id in place it gets as far as the profile request.
        if (idWritten)
            Preferences::instance().remove("device_id");
        // Finishes the writes left by the registration, so that a write still pending after
        // createProvider is the provider's own.
        QVERIFY(QCoro::waitFor(Preferences::instance().written()));
        createProvider();
        // Proves the initialisation is still under way; otherwise the deletion below would test
        // nothing.
        QVERIFY(m_provider->isLoading());
        m_provider.reset();
        // Emptied after the deletion, so the log line waited for below can only have been written
        // once the provider was gone.
        m_lines.clear();
        QVERIFY(QCoro::waitFor(Preferences::instance().written()));
        // The profile's answer is stored by the device client, then the initialisation
        // goes on from where it waited.
        if (!idWritten)
            QTRY_VERIFY(!m_lines.filter(QString::fromUtf8("已保存服务器设备信息")).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(WebSocketManager::instance().connectionState() != ConnectionState::Connecting, 15000);
    }

    // Starts without a token and registers through the provider itself. That triggers one refresh
    // at once and another 2000 ms later on the manual clock.
    void registersAndRefreshesTwice()
    {
        createProvider();
        waitForInitialisation();
        QSignalSpy triggers(&StatusRefreshManager::instance(), &StatusRefreshManager::onRefreshTriggered);
        // Drops the notifications of the start-up, so the final count of two covers the
        // registration and both refreshes.
        m_notifications = 0;
        QCoro::waitFor(m_provider->registerDevice());
        QVERIFY(m_provider->isLoggedIn());
        QVERIFY(!m_provider->isLoading());
        QCOMPARE(m_provider->groups().value_or(QJsonArray()).size(), 1);
        QVERIFY(Preferences::instance().getString("auth_token"));
        QTRY_VERIFY(WebSocketService::instance().isConnected());
        QVERIFY(triggersOf(triggers).contains(QString::fromUtf8("login|用户登录")));
        m_clock->advance(2000);
        QVERIFY(triggersOf(triggers).contains(QString::fromUtf8("manual_refresh|首次登录后延迟刷新")));
        QTRY_COMPARE(m_notifications, 2);
    }

    // Logging out closes the connection for good: neither the logout refresh nor the
    // back-off may connect again with the token the server has just revoked.
    void logoutDoesNotReconnect()
    {
        registerThisDevice();
        createProvider();
        waitForInitialisation();
        QTRY_VERIFY(WebSocketService::instance().isConnected());
        StatusRefreshManager::instance().initialize();
        QSignalSpy finished(&StatusRefreshManager::instance(), &StatusRefreshManager::refreshFinished);
        // Records each state on the way: a short reconnection that ended in Disconnected would
        // pass a check of the final state alone.
        QSignalSpy states(&WebSocketManager::instance(), &WebSocketManager::onConnectionStateChanged);
        m_clock->advance(3000); // the start-up refreshes are behind us
        m_clock->advance(15000);
        // From here the first finished refresh can only be one that ended after the start-up, and
        // it is checked below to be the logout's.
        finished.clear();
        states.clear();
        m_notifications = 0;

        QVERIFY(QCoro::waitFor(m_provider->logout()));
        QVERIFY(!m_provider->isLoggedIn());
        QVERIFY(!m_provider->deviceInfo() && !m_provider->serverDevice() && !m_provider->groups());
        QVERIFY(!Preferences::instance().getString("auth_token"));
        // A reconnection would wait 500 ms on the clock before connecting again.
        for (int i = 0; i < 100 && finished.isEmpty(); ++i) {
            // Small clock steps alternate with real waiting, because the refresh needs both timers
            // and event loop turns. At most 100 steps of 100 ms are made, 10 seconds on the manual
            // clock.
            m_clock->advance(100);
            QTest::qWait(10);
        }
        QVERIFY(!finished.isEmpty());
        QCOMPARE(finished.at(0).at(0).value<StatusRefreshTrigger>().trigger, QStringLiteral("logout"));
        for (int i = 0; i < 30; ++i)
            m_clock->advance(30000);
        // The loop above has moved the clock by 30 times 30 s, or 15 minutes, giving a back-off
        // time to fire. The real wait lets work it may have queued run before the states are read.
        QTest::qWait(100);
        QCOMPARE(WebSocketManager::instance().connectionState(), ConnectionState::Disconnected);
        for (const auto &arguments : states)
            QVERIFY(arguments.at(0).value<ConnectionState>() != ConnectionState::Connecting);
        QCOMPARE(m_notifications, 1);
    }

    void logoutWhileServerIsDownStillCleansUp()
    {
        registerThisDevice();
        createProvider();
        waitForInitialisation();
        // Stopped only now, so the login and connection are in place and the logout request is
        // what fails. The failure is logged, but the token must still be removed and the answer
        // still be true.
        m_relay.stop();
        m_notifications = 0;
        QVERIFY(QCoro::waitFor(m_provider->logout()));
        QVERIFY(!Preferences::instance().getString("auth_token"));
        QVERIFY(!m_provider->isLoggedIn());
        QTRY_COMPARE(m_notifications, 1);
        QVERIFY(!m_lines.filter(QString::fromUtf8("登出API调用失败: ")).isEmpty());
        QVERIFY(m_relay.restart());
    }

    // Presence reaches the groups from the bridge's device-status stream; each row sets
    // the other device's flag first, then applies one event.
    void mergesPresence_data()
    {
        QTest::addColumn<bool>("otherBefore");
        QTest::addColumn<QString>("event"); // %G: the group id, %A: this device, %B: the other one
        QTest::addColumn<bool>("otherAfter");
        QTest::addColumn<bool>("notifies");
        // An online list is taken as complete: a device it leaves out goes offline, though nothing
        // in it says so.
        QTest::newRow("online list without the other device")
            << true << R"({"type":"online_devices","devices":[{"id":"%A"}]})" << false << true;
        // The same event as above, but the other device is already offline, so nothing changes and
        // no notification may come.
        QTest::newRow("online list that changes nothing")
            << false << R"({"type":"online_devices","devices":[{"id":"%A"}]})" << false << false;
        QTest::newRow("online list with the other device")
            << false << R"({"type":"online_devices","devices":[{"id":"%A"},{"id":"%B"}]})" << true << true;
        QTest::newRow("group status: online")
            << false << R"({"type":"group_devices_status","groupId":"%G","devices":[{"id":"%B","is_online":true}]})"
            << true << true;
        // The logged-out flag outweighs is_online, so the device ends up offline.
        QTest::newRow("group status: online but logged out")
            << true
            << R"({"type":"group_devices_status","groupId":"%G","devices":[{"id":"%B","is_online":true,"is_logged_out":true}]})"
            << false << true;
        QTest::newRow("group status: the first item for a device decides")
            << false
            << R"({"type":"group_devices_status","groupId":"%G","devices":[{"id":"%B","is_online":true},{"id":"%B","is_online":false}]})"
            << true << true;
        // The mirror of the row before: the first item says offline, and the online item after it
        // must not undo that.
        QTest::newRow("group status: a later item for a device is passed over")
            << true
            << R"({"type":"group_devices_status","groupId":"%G","devices":[{"id":"%B","is_online":false},{"id":"%B","is_online":true}]})"
            << false << true;
        // Mixes an unknown id, a bare string and an item without an id in front of the real one.
        // None of them may stop the last item from being applied.
        QTest::newRow("group status: devices the group does not hold are passed over")
            << false
            << R"({"type":"group_devices_status","groupId":"%G","devices":[{"id":"x1","is_online":false},"x2",{"is_online":false},{"id":"%B","is_online":true}]})"
            << true << true;
        // The item has no is_online, so it would turn the device offline if it were applied; the
        // flag staying true shows that the group id was compared.
        QTest::newRow("group status of another group")
            << true << R"({"type":"group_devices_status","groupId":"no-such-group","devices":[{"id":"%B"}]})" << true
            << false;
        QTest::newRow("group status without a text group id")
            << true << R"({"type":"group_devices_status","groupId":7,"devices":[{"id":"%B"}]})" << true << false;
        // The outer "data" is the manager's whole event, which deliverPresence unwraps, and that
        // event has a "data" of its own around the list.
        QTest::newRow("status update: logged out")
            << true
            << R"({"type":"device_status_update","data":{"type":"device_status_update","data":{"device_statuses":[{"id":"%B","is_online":true,"is_logged_out":true}]}}})"
            << false << true;
        // The opposite of the group status rule: with the same id listed twice, offline then
        // online, the last item counts and the device ends up online.
        QTest::newRow("status update: later item wins")
            << false
            << R"({"type":"device_status_update","data":{"data":{"device_statuses":[{"id":"%B","is_online":false},{"id":"%B","is_online":true}]}}})"
            << true << true;
        QTest::newRow("status update with a numeric id is passed over")
            << false << R"({"type":"device_status_update","data":{"data":{"device_statuses":[{"id":12345,"is_online":true}]}}})"
            << false << false;
        QTest::newRow("unknown type") << true << R"({"type":"device_gone","devices":[]})" << true << false;
    }
    void mergesPresence()
    {
        QFETCH(bool, otherBefore);
        QFETCH(QString, event);
        QFETCH(bool, otherAfter);
        QFETCH(bool, notifies);

        const QString groupId = setUpTwoDeviceGroup();
        const QString self = serverDeviceId();
        // The placeholders can be filled only now, since the relay hands out the ids during the
        // set-up. The text is taken by value, so replacing in it leaves the row's string alone.
        const auto fill = [&](QString text) {
            return json(text.replace("%G", groupId).replace("%A", self).replace("%B", m_otherId));
        };
        // The starting flag is set by an online list that names or omits the other device, so it
        // takes the same road as the event under test.
        deliverPresence(fill(otherBefore ? R"({"type":"online_devices","devices":[{"id":"%A"},{"id":"%B"}]})"
                                         : R"({"type":"online_devices","devices":[{"id":"%A"}]})"));
        QCOMPARE(entryOf(m_provider->groups(), m_otherId).value("isOnline").toBool(), otherBefore);

        // Zeroed after the starting event, so that only the tested event's notification is
        // counted.
        m_notifications = 0;
        deliverPresence(fill(event));
        const QJsonObject other = entryOf(m_provider->groups(), m_otherId);
        QCOMPARE(other.value("isOnline").toBool(), otherAfter);
        // Both flags move together when the value changes; an unchanged one keeps what the
        // profile left in "is_online".
        if (notifies)
            QCOMPARE(other.value("is_online").toBool(), otherAfter);
        QCOMPARE(m_notifications, notifies ? 1 : 0);
        // This device never goes offline in its own eyes.
        QVERIFY(entryOf(m_provider->groups(), self).value("isOnline").toBool());
    }

    // A group too large to merge on the event loop: its presence is worked out aside, and
    // updates still apply in the order they came, each changed device shown right.
    void largeGroupPresenceAppliesInOrder()
    {
        registerThisDevice();
        const QString self = serverDeviceId();
        // This device plus d1 to d5999 makes 6000 entries, with d5999 as the very last.
        QJsonArray devices{QJsonObject{{"id", self}, {"isOnline", true}, {"isCurrentDevice", true}}};
        for (int i = 1; i < 6000; ++i)
            devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)}, {"isOnline", false}});
        // Set after the registration and before the provider is created, so that the provider's
        // profile request gets the big group.
        RelayDevices::scriptReply(
            m_relay, {{"method", "GET"},
                      {"path", "/api/device-auth/profile"},
                      {"body", QJsonObject{{"success", true},
                                           {"device", QJsonObject{{"id", self}}},
                                           {"groups", QJsonArray{QJsonObject{{"id", "big"}, {"devices", devices}}}}}}});
        createProvider();
        waitForInitialisation();
        QCOMPARE(m_provider->groups().value_or(QJsonArray()).at(0)["devices"].toArray().size(), 6000);
        // The relay's own presence, for its own groups, is in before the test's.
        QSignalSpy relayed(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange);
        // Starts at -1 so that the loop runs at least once, and ends when a 500 ms wait has
        // brought no further presence.
        for (qsizetype heard = -1; heard != relayed.count();) {
            heard = relayed.count();
            QTest::qWait(500);
        }
        m_notifications = 0;
        const auto status = [](const QJsonArray &list) {
            return QJsonObject{{"type", "group_devices_status"},
                               {"data", QJsonObject{{"groupId", "big"}, {"devices", list}}},
                               {"timestamp", "2024-01-15T10:00:00.000"}};
        };
        // Both messages are emitted without a return to the event loop in between, so the second
        // arrives before the first has had a later turn to finish. d10 goes online and then
        // offline, which shows the order. d5999 is only in the first, and would be lost if the
        // second were worked out from the old groups.
        Q_EMIT WebSocketManager::instance().onMessageReceived(status(
            {QJsonObject{{"id", "d10"}, {"is_online", true}}, QJsonObject{{"id", "d5999"}, {"is_online", true}}}));
        Q_EMIT WebSocketManager::instance().onMessageReceived(
            status({QJsonObject{{"id", "d10"}, {"is_online", false}}}));
        QTRY_COMPARE(m_notifications, 2);
        QCOMPARE(entryOf(m_provider->groups(), "d5999").value("isOnline").toBool(), true);
        QCOMPARE(entryOf(m_provider->groups(), "d5999").value("is_online").toBool(), true);
        QCOMPARE(entryOf(m_provider->groups(), "d10").value("isOnline").toBool(), false);
        // A neighbour named in neither update must stay as it was.
        QCOMPARE(entryOf(m_provider->groups(), "d11").value("isOnline").toBool(), false);
        QCOMPARE(entryOf(m_provider->groups(), self).value("isOnline").toBool(), true);
        // Gives a surplus third notification time to arrive before the count is checked again.
        QTest::qWait(100);
        QCOMPARE(m_notifications, 2);
    }

    // The other road: the relay itself pushes presence when the other device's socket
    // comes and goes.
    void followsPresencePushedByTheRelay()
    {
        setUpTwoDeviceGroup();
        QTRY_VERIFY(WebSocketService::instance().isConnected());
        // Puts the other device offline first, so that the change to online further down must come
        // from its socket.
        deliverPresence(json(QStringLiteral(R"({"type":"online_devices","devices":[{"id":"%1"}]})").arg(serverDeviceId())));
        QVERIFY(!entryOf(m_provider->groups(), m_otherId).value("isOnline").toBool());

        SocketIoClient other;
        SocketIoOptions options;
        options.url = QUrl(m_relay.baseUrl());
        // The second client logs in with the other device's id and token, so the relay takes it
        // for that device.
        options.query = {{"deviceId", m_otherId}, {"token", m_otherToken}};
        other.connectToServer(options);
        QTRY_VERIFY_WITH_TIMEOUT(other.isConnected(), 10000);
        // Being connected is not enough: the relay's push still has to travel to this device and
        // through the provider, so it is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(entryOf(m_provider->groups(), m_otherId).value("isOnline").toBool(), 10000);
        QVERIFY(entryOf(m_provider->groups(), m_otherId).value("is_online").toBool());

        other.disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(!entryOf(m_provider->groups(), m_otherId).value("isOnline").toBool(), 10000);
        QVERIFY(entryOf(m_provider->groups(), serverDeviceId()).value("isOnline").toBool());
    }

    void listsGroupDevicesAndLeavesGroup()
    {
        const QString groupId = setUpTwoDeviceGroup();
        const QJsonArray devices = QCoro::waitFor(m_provider->getGroupDevices(groupId));
        QCOMPARE(devices.size(), 2);
        int current = 0;
        for (const QJsonValue &device : devices) {
            const bool isSelf = device.toObject().value("id").toString() == serverDeviceId();
            // The mark must be on this device's entry and absent from the other's; the count below
            // makes sure this device was listed at all.
            QCOMPARE(device.toObject().value("isCurrentDevice").toBool(), isSelf);
            current += isSelf ? 1 : 0;
            QVERIFY(device.toObject().value("isOnline").isBool());
        }
        QCOMPARE(current, 1);
        // An unknown group gives an empty list, not an error.
        QCOMPARE(QCoro::waitFor(m_provider->getGroupDevices("no-such-group")), QJsonArray());

        m_notifications = 0;
        QVERIFY(QCoro::waitFor(m_provider->leaveGroup(groupId)));
        QVERIFY(!m_provider->isLoading());
        for (const QJsonValue &group : m_provider->groups().value_or(QJsonArray()))
            QVERIFY(group.toObject().value("id").toString() != groupId);
        // Loading on, the refreshed profile, loading off.
        QTRY_COMPARE(m_notifications, 3);
        // Leaving the same group again must answer false, as this device is no longer in it.
        QVERIFY(!QCoro::waitFor(m_provider->leaveGroup(groupId)));
    }

    void reactsToLifecycle_data()
    {
        QTest::addColumn<AppLifecycleState>("state");
        QTest::addColumn<bool>("reportsResume");
        QTest::newRow("resumed") << AppLifecycleState::Resumed << true;
        QTest::newRow("paused") << AppLifecycleState::Paused << false;
        QTest::newRow("inactive") << AppLifecycleState::Inactive << false;
        QTest::newRow("hidden") << AppLifecycleState::Hidden << false;
    }
    void reactsToLifecycle()
    {
        QFETCH(AppLifecycleState, state);
        QFETCH(bool, reportsResume);
        createProvider();
        waitForInitialisation();
        // Puts the start well behind on the clock before the spy is created, so that what it hears
        // comes from the lifecycle change.
        m_clock->advance(20000);
        QSignalSpy triggers(&StatusRefreshManager::instance(), &StatusRefreshManager::onRefreshTriggered);
        m_provider->didChangeAppLifecycleState(state);
        // The whole list is compared, so a resume must give exactly this one trigger and the other
        // states none.
        QCOMPARE(triggersOf(triggers), reportsResume ? QStringList{QString::fromUtf8("app_resume|从后台恢复")} : QStringList{});
    }

private:
    void createProvider()
    {
        m_notifications = 0;
        m_provider = std::make_unique<AuthProvider>();
        // Connected only after the constructor has begun loading. The "loading on" that
        // startsWithoutToken counts still gets here because notifications are delivered on a later
        // turn of the event loop.
        connect(m_provider.get(), &AuthProvider::changed, this, [this] { ++m_notifications; });
    }

    void waitForInitialisation()
    {
        // Loading is already on when the constructor returns, so this cannot pass before the
        // initialisation has begun.
        QTRY_VERIFY_WITH_TIMEOUT(!m_provider->isLoading(), 15000);
        // Let the construction's own connection attempt settle too.
        QTRY_VERIFY_WITH_TIMEOUT(WebSocketManager::instance().connectionState() != ConnectionState::Connecting, 15000);
        // Lets notifications still in the queue arrive, so that a test that zeroes the counter
        // next does not count them.
        QTest::qWait(50);
    }

    QString registerThisDevice()
    {
        DeviceAuthService auth;
        const RegisterResponse reply = QCoro::waitFor(auth.registerDevice());
        // QVERIFY returns without a value on failure, which a function returning a string does not
        // allow, hence the lambda. A failure is recorded, but the function goes on.
        [&] { QVERIFY(reply.value("success").toBool()); }();
        return reply.value("token").toString();
    }

    QString serverDeviceId()
    {
        // Gives an empty string when no server id is known. It waits on a coroutine, so events may
        // be processed during the call.
        return QCoro::waitFor(DeviceAuthService().getServerDeviceId()).value_or(QString());
    }

    // This device and one other in this device's first group; answers the group's id.
    QString setUpTwoDeviceGroup()
    {
        // Registered before the provider is created, so that it starts logged in and already has
        // its first group.
        registerThisDevice();
        createProvider();
        waitForInitialisation();
        const QJsonObject group = m_provider->groups().value_or(QJsonArray()).at(0).toObject();
        int status = 0;
        // The other device exists only as requests to the relay; it has no provider or socket
        // here.
        const QJsonObject other = m_relay.request("POST", "/api/device-auth/register",
                                                  {{"deviceId", "other-device-for-presence"}, {"name", "Phone"}}, {},
                                                  &status);
        m_otherId = other.value("device").toObject().value("id").toString();
        m_otherToken = other.value("token").toString();
        // Joins with the other device's own token and this group's join code, so the relay adds
        // that device to the group.
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", group.value("joinCode")}},
                        other.value("token").toString(), &status);
        // The join was made behind the provider's back, so the profile is fetched again to bring
        // the other device into its groups.
        QCoro::waitFor(m_provider->refreshProfile());
        [&] { QVERIFY(!entryOf(m_provider->groups(), m_otherId).isEmpty()); }();
        // The relay tells of presence itself once this device's socket is up (and answers what
        // the client asks on connecting). A test's own events come after that: on a busy
        // machine a late answer would otherwise overwrite what the test set up.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(WebSocketService::instance().isConnected(), 15000); }();
        QSignalSpy relayed(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange);
        for (qsizetype heard = -1; heard != relayed.count();) {
            heard = relayed.count();
            QTest::qWait(500);
        }
        // The id comes from the copy taken before the join, which does not change it.
        return group.value("id").toString();
    }

    // The road every presence event takes: the manager's stream, the bridge, the provider.
    void deliverPresence(const QJsonObject &deviceStatusEvent)
    {
        QSignalSpy bridged(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange);
        // A type the device-status stream does not carry goes on as a plain message.
        QSignalSpy passedOn(&WebSocketService::instance(), &WebSocketService::onMessage);
        QJsonObject managerEvent;
        const QString type = deviceStatusEvent.value("type").toString();
        // This type arrives with the manager's event already inside "data", so it is unwrapped.
        // The type is put in again because a row may leave it out there.
        if (type == "device_status_update") {
            managerEvent = deviceStatusEvent.value("data").toObject();
            managerEvent.insert("type", type);
        } else {
            // The other types are written flat in the rows: the type stays on top and the
            // remaining fields move under "data". {"type":"online_devices","devices":[...]}
            // becomes {"type":"online_devices","data":{"devices":[...]},...}.
            QJsonObject payload = deviceStatusEvent;
            payload.remove("type");
            managerEvent = {{"type", type}, {"data", payload}, {"timestamp", "2024-01-15T10:00:00.000"}};
        }
        // Emitted straight from the manager, as if the socket had received it, so no network is
        // involved.
        Q_EMIT WebSocketManager::instance().onMessageReceived(managerEvent);
        // The bridge publishes it on a later turn of the event loop; the provider takes it
        // on the turn after, and its notification comes on the one after that. Each queued
        // step is done once a call queued behind it has run.
        QTRY_VERIFY(!bridged.isEmpty() || !passedOn.isEmpty());
        // Two rounds, one for the provider taking the event and one for its notification. This
        // lets callers compare the counter at once, even when they expect it to stay at zero.
        for (int step = 0; step < 2; ++step) {
            bool reached = false;
            QMetaObject::invokeMethod(this, [&reached]() { reached = true; }, Qt::QueuedConnection);
            QTRY_VERIFY(reached);
        }
    }

    RelayFixture &m_relay = RelayFixture::shared();
    // Declared before the scope and the provider, so that it is destroyed after both, as members
    // go in reverse order.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_clockScope;
    std::unique_ptr<AuthProvider> m_provider;
    QStringList m_lines;
    // Set with the token below by setUpTwoDeviceGroup, and valid only in tests that have called
    // it.
    QString m_otherId;
    QString m_otherToken;
    // Set to zero by createProvider, and again by tests that count from a later point.
    int m_notifications = 0;
};

VELMORA_TEST(AuthProviderTest)
#include "AuthProviderTest.moc"
