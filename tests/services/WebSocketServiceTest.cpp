/*
 * Checks how the WebSocket service routes incoming events, limits and orders its outgoing
 * requests, and refuses to connect without stored credentials. Incoming events are emitted
 * straight from the manager's signal and read back through spies on the service's streams.
 * Outgoing ones pass through a connected manager and are read from the scripted socket's record of
 * names and payloads. Time comes from a clock that the tests advance themselves, so a one-minute
 * throttle or a one-second delay is checked without waiting for it. The service and the manager
 * are process-wide instances, so the setup before a test has to undo what the previous one left
 * behind.
 */
#include "platform/Preferences.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/ManualClock.h"
#include "support/ScriptedSocket.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Text that is not a JSON object gives an empty object, not an error. Mind this in the expected
// column below, where an empty object means that the event itself is expected.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// waitFor never returns from a task that throws; this answers the failure's text instead.
QCoro::Task<QString> failureOf(QCoro::Task<> task)
{
    // The task is a by-value parameter, so it lives in this coroutine's frame until it has
    // finished. Only exceptions derived from std::exception become text; others still propagate.
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return errorText(error);
    }
    // Empty text stands for success, which connectUsesStoredCredentials relies on.
    co_return QString();
}

// Gives the same answer whatever the arguments, so connecting in these tests does not depend on
// the machine's name resolution.
QCoro::Task<HostLookupResult> resolveEverything(QString, int)
{
    co_return HostLookupResult::Resolved;
}

} // namespace

// Qt Test calls init and cleanup around each data row, not just around each function, so every row
// starts with wiped app data, a fresh manager and an empty log.
class WebSocketServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The scope takes a reference to the clock, so the clock has to exist first and outlive
        // it.
        m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
        m_clockScope = std::make_unique<ManualClock::Scope>(*m_clock);
        Log::setCaptureSink([this](const QString &line) { m_lines << line; });
    }

    void cleanupTestCase()
    {
        // The sink writes to m_lines through this, so it is removed before the test object goes
        // away.
        Log::setCaptureSink(nullptr);
        WebSocketManager::resetInstance();
        m_clockScope.reset();
    }

    // The manager is reset here but the service is not, so its throttle times carry over from test
    // to test. Moving the clock ten minutes on puts them well outside the one-minute window.
    void init()
    {
        TestEnvironment::wipeAppData();
        StatusRefreshManager::instance().dispose();
        WebSocketManager::resetInstance();
        HostLookup::setResolver(resolveEverything);
        m_sockets = std::make_unique<ScriptedSocket::Scope>();
        // The throttle windows of earlier tests are long over.
        m_clock->advance(10 * 60 * 1000);
        // Cleared last, so that lines logged by the steps above do not count; routesManagerEvents
        // compares the whole list with a single expected line.
        m_lines.clear();
    }

    void cleanup()
    {
        // The manager disconnects while the scripted sockets are still in place.
        WebSocketManager::instance().disconnect();
        m_sockets.reset();
    }

    void routesManagerEvents_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<QJsonObject>("expected"); // empty: the event itself
        QTest::addColumn<QString>("errorLine");

        // For chat events the message object is lifted to the top level while data stays as it
        // was, so groupId is still found under data.
        const QJsonObject groupMessage = json(R"({"type":"new_group_message","data":{"groupId":"g1",
            "message":{"id":"m1","content":"你好 😀"}},"timestamp":"2024-01-15T10:00:00.000"})");
        QTest::newRow("group message") << groupMessage << "chat"
                                       << json(R"({"type":"new_group_message","message":{"id":"m1","content":"你好 😀"},
            "data":{"groupId":"g1","message":{"id":"m1","content":"你好 😀"}},"timestamp":"2024-01-15T10:00:00.000"})")
                                       << QString();
        // With an empty stream none of the three spies may fire, and the expected object is not
        // looked at. Missing data and a missing message object have different error lines, hence
        // this row and the next.
        QTest::newRow("private message without data")
            << json(R"({"type":"new_private_message","timestamp":"t"})") << "" << QJsonObject()
            << QString::fromUtf8("[ERROR] 消息数据为空，无法转发");
        QTest::newRow("private message without message object")
            << json(R"({"type":"new_private_message","data":{"x":1},"timestamp":"t"})") << "" << QJsonObject()
            << QString::fromUtf8("[ERROR] 消息对象为空，无法转发");
        // The type is rewritten too: listeners see new_private_message and cannot tell from the
        // type that a file came in.
        QTest::newRow("file message as private message")
            << json(R"({"type":"file_message_received","data":{"message":{"id":7}},"timestamp":"t"})") << "chat"
            << json(R"({"type":"new_private_message","message":{"id":7},"data":{"message":{"id":7}},"timestamp":"t"})")
            << QString();
        QTest::newRow("group file message without message is dropped silently")
            << json(R"({"type":"group_file_message","data":{},"timestamp":"t"})") << "" << QJsonObject() << QString();
        // Here the fields move out of data and data itself is gone, unlike in the chat events.
        QTest::newRow("group devices status")
            << json(R"({"type":"group_devices_status","data":{"groupId":"g1","devices":[{"id":"2"}]},"timestamp":"t"})")
            << "device" << json(R"({"type":"group_devices_status","groupId":"g1","devices":[{"id":"2"}],"timestamp":"t"})")
            << QString();
        QTest::newRow("online devices")
            << json(R"({"type":"online_devices","data":{"devices":[{"id":"3"}]},"timestamp":"t"})") << "device"
            << json(R"({"type":"online_devices","devices":[{"id":"3"}],"timestamp":"t"})") << QString();
        // The original event becomes the new data, so the statuses end up two levels down, at
        // data.data.device_statuses.
        QTest::newRow("device status update carries the whole event")
            << json(R"({"type":"device_status_update","data":{"device_statuses":[]},"timestamp":"t"})") << "device"
            << json(R"({"type":"device_status_update","data":{"type":"device_status_update",
                "data":{"device_statuses":[]},"timestamp":"t"},"timestamp":"t"})")
            << QString();
        QTest::newRow("message sync unchanged")
            << json(R"({"type":"recent_messages","data":{"messages":[]},"timestamp":"t"})") << "chat" << QJsonObject()
            << QString();
        QTest::newRow("history refresh unchanged")
            << json(R"({"type":"force_refresh_history","reason":"connection_restored","data":{},"timestamp":"t"})")
            << "chat" << QJsonObject() << QString();
        // Despite its name this event must not reach onGroupChange, whose spy is expected to stay
        // at zero.
        QTest::newRow("device joined group is general")
            << json(R"({"type":"device_joined_group","data":{"groupId":"g1"},"timestamp":"t"})") << "general"
            << QJsonObject() << QString();
        QTest::newRow("no type is general") << json(R"({"text":"hi"})") << "general" << QJsonObject() << QString();
    }
    void routesManagerEvents()
    {
        QFETCH(QJsonObject, event);
        QFETCH(QString, stream);
        QFETCH(QJsonObject, expected);
        QFETCH(QString, errorLine);

        // The spies are attached before the event is emitted, because a spy records only what
        // comes after its creation.
        WebSocketService *service = &WebSocketService::instance();
        QSignalSpy chat(service, &WebSocketService::onChatMessage);
        QSignalSpy device(service, &WebSocketService::onDeviceStatusChange);
        QSignalSpy general(service, &WebSocketService::onMessage);
        QSignalSpy groupChange(service, &WebSocketService::onGroupChange);
        QSignalSpy logout(service, &WebSocketService::onLogoutEvent);

        Q_EMIT WebSocketManager::instance().onMessageReceived(event);
        // Nothing reaches a listener inside the routing call.
        QCOMPARE(chat.count() + device.count() + general.count(), 0);
        // Runs the event loop so that queued deliveries arrive. The wait is a fixed one because
        // some rows expect no signal at all.
        QTest::qWait(20);

        QCOMPARE(chat.count(), stream == "chat" ? 1 : 0);
        QCOMPARE(device.count(), stream == "device" ? 1 : 0);
        QCOMPARE(general.count(), stream == "general" ? 1 : 0);
        QCOMPARE(groupChange.count() + logout.count(), 0);
        if (!stream.isEmpty()) {
            QSignalSpy &spy = stream == "chat" ? chat : stream == "device" ? device : general;
            QCOMPARE(spy.at(0).at(0).toJsonObject(), expected.isEmpty() ? event : expected);
        }
        // Rows without an error line still allow other log lines; a row with one requires it to be
        // the only line logged.
        if (errorLine.isEmpty())
            QVERIFY2(m_lines.filter("[ERROR]").isEmpty(), qPrintable(m_lines.join('\n')));
        else
            QCOMPARE(m_lines, QStringList{errorLine});
    }

    void missingTimestampIsNow()
    {
        QSignalSpy device(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange);
        Q_EMIT WebSocketManager::instance().onMessageReceived(json(R"({"type":"online_devices","data":{"devices":[]}})"));
        QVERIFY(device.wait(1000));
        // An exact comparison works because the clock does not move between the emit and this
        // check.
        QCOMPARE(device.at(0).at(0).toJsonObject().value("timestamp").toString(), IsoTime::toLocalIso(m_clock->now()));
    }

    void refreshDeviceStatusAtMostOncePerMinute_data()
    {
        QTest::addColumn<QList<int>>("callsAtMs");
        QTest::addColumn<int>("sent");
        // The call at 30 s is refused and must not restart the window: counted from there, 61 s
        // would be only 31 s later and would be refused as well.
        QTest::newRow("30 s apart, then 61 s after the first") << QList<int>{0, 30000, 61000} << 2;
        QTest::newRow("60 s exactly is allowed") << QList<int>{0, 60000} << 2;
        QTest::newRow("within the busy window") << QList<int>{0, 1000, 2999} << 1;
        QTest::newRow("just under a minute") << QList<int>{0, 59999} << 1;
    }
    void refreshDeviceStatusAtMostOncePerMinute()
    {
        QFETCH(QList<int>, callsAtMs);
        QFETCH(int, sent);
        connectManager();
        WebSocketService *service = &WebSocketService::instance();
        int elapsed = 0;
        for (int at : callsAtMs) {
            // The offsets count from the first call while advance takes a step, so 0, 30000, 61000
            // become steps of 0, 30000 and 31000.
            m_clock->advance(at - elapsed);
            elapsed = at;
            service->refreshDeviceStatus();
        }
        // The record is not cleared after connecting, so this also requires that connecting sends
        // no such request of its own.
        QCOMPARE(ScriptedSocket::sentNames().count("refresh_device_status"), sent);
        const QJsonObject payload = sentPayload("refresh_device_status");
        QCOMPARE(payload.value("reason").toString(), QStringLiteral("throttled_refresh"));
        QVERIFY(payload.value("timestamp").isString());
    }

    void refreshWhileDisconnectedDoesNotStartTheWindow()
    {
        WebSocketService *service = &WebSocketService::instance();
        service->refreshDeviceStatus();
        QVERIFY(!service->isRefreshingDeviceStatus());
        connectManager();
        // The clock has not moved since the refused call, so this request goes out only if that
        // call left the throttle window unopened.
        service->refreshDeviceStatus();
        QCOMPARE(ScriptedSocket::sentNames().count("refresh_device_status"), 1);
        QVERIFY(service->isRefreshingDeviceStatus());
        // The busy state ends at 3 s, long before the one-minute window allows another request.
        m_clock->advance(3000);
        QVERIFY(!service->isRefreshingDeviceStatus());
    }

    void forcedStatusSyncSendsFourRequestsInOrder()
    {
        WebSocketService *service = &WebSocketService::instance();
        service->forceSyncDeviceStatus();
        QVERIFY(ScriptedSocket::sent().isEmpty());
        connectManager();
        // Drops whatever connecting itself sent, so the full list of names can be compared.
        ScriptedSocket::clearSent();
        service->forceSyncDeviceStatus();
        QCOMPARE(ScriptedSocket::sentNames(), (QStringList{"force_status_sync", "request_device_status",
                                                            "request_group_devices_status", "get_online_devices"}));
        const QString now = IsoTime::toLocalIso(m_clock->now());
        QCOMPARE(ScriptedSocket::sent().at(0).second, (QJsonObject{{"timestamp", now}, {"sync_reason", "manual_refresh"}}));
        // Only the first of the four requests carries a reason; the others hold just the
        // timestamp.
        for (int i = 1; i < 4; ++i)
            QCOMPARE(ScriptedSocket::sent().at(i).second, (QJsonObject{{"timestamp", now}}));
    }

    void activityReportIsFollowedByStatusSync_data()
    {
        QTest::addColumn<bool>("staysConnected");
        QTest::newRow("still connected after 1 s") << true;
        QTest::newRow("disconnected within 1 s") << false;
    }
    void activityReportIsFollowedByStatusSync()
    {
        QFETCH(bool, staysConnected);
        connectManager();
        ScriptedSocket::clearSent();
        WebSocketService *service = &WebSocketService::instance();
        service->notifyDeviceActivityChange();
        const QString now = IsoTime::toLocalIso(m_clock->now());
        QCOMPARE(ScriptedSocket::sentNames(), QStringList{"device_activity_update"});
        QCOMPARE(ScriptedSocket::sent().at(0).second,
                 (QJsonObject{{"status", "active"}, {"timestamp", now}, {"last_active", now}}));
        // The connection is lost after the sync was scheduled, so the state has to be checked
        // again when the delay ends, not only when the report is made.
        if (!staysConnected)
            service->disconnect();
        // No event loop runs between this and the checks, so the delayed sync has to happen inside
        // advance, and exactly 1000 ms has to be enough.
        m_clock->advance(1000);
        QCOMPARE(ScriptedSocket::sentNames().count("force_status_sync"), staysConnected ? 1 : 0);
        QCOMPARE(ScriptedSocket::sentNames().count("get_online_devices"), staysConnected ? 1 : 0);
    }

    void activityReportsWithinASecondShareOneStatusSync()
    {
        // A presence flood reports activity with every change; the status sync that
        // follows is asked for once, not once per report.
        connectManager();
        ScriptedSocket::clearSent();
        WebSocketService *service = &WebSocketService::instance();
        // 100 reports 5 ms apart span 500 ms, so the last one is still within a second of the
        // first.
        for (int i = 0; i < 100; ++i) {
            service->notifyDeviceActivityChange();
            m_clock->advance(5);
        }
        m_clock->advance(1000);
        QCOMPARE(ScriptedSocket::sentNames().count("device_activity_update"), 100);
        QCOMPARE(ScriptedSocket::sentNames().count("force_status_sync"), 1);
        // Once it has run, the next report schedules its own.
        service->notifyDeviceActivityChange();
        m_clock->advance(1000);
        QCOMPARE(ScriptedSocket::sentNames().count("force_status_sync"), 2);
    }

    void acknowledgesReceivedMessagesOnlyWhileConnected()
    {
        WebSocketService *service = &WebSocketService::instance();
        service->sendMessageReceived("m-1");
        service->emitEvent("get_unread_counts", {});
        // Both calls made while disconnected are dropped, not queued.
        QVERIFY(ScriptedSocket::sent().isEmpty());
        connectManager();
        ScriptedSocket::clearSent();
        service->sendMessageReceived("m-2");
        // The event goes out under the name "message"; what kind it is stands in the payload's
        // type field.
        QCOMPARE(ScriptedSocket::sentNames(), QStringList{"message"});
        QCOMPARE(ScriptedSocket::sent().at(0).second, (QJsonObject{{"type", "message_received"}, {"messageId", "m-2"}}));
    }

    void connectNeedsStoredCredentials_data()
    {
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("device");
        QTest::newRow("nothing stored") << false << false;
        QTest::newRow("token without device record") << true << false;
        QTest::newRow("device record without token") << false << true;
    }
    void connectNeedsStoredCredentials()
    {
        QFETCH(bool, token);
        QFETCH(bool, device);
        if (token)
            Preferences::instance().setString("auth_token", "secret-token-value");
        if (device)
            Preferences::instance().setString("server_device_data", R"({"id":"5"})");
        // Goes through failureOf because connect reports missing credentials by throwing.
        const QString failure = QCoro::waitFor(failureOf(WebSocketService::instance().connect()));
        QCOMPARE(failure, QString::fromUtf8("Exception: 未登录，无法连接WebSocket"));
        QVERIFY(m_lines.contains(QString::fromUtf8("[ERROR] WebSocketService连接失败: Exception: 未登录，无法连接WebSocket")));
        // The refusal comes before any socket is tried, so the manager stays disconnected.
        QCOMPARE(ScriptedSocket::connectAttempts(), 0);
        QCOMPARE(WebSocketManager::instance().connectionState(), ConnectionState::Disconnected);
        QVERIFY(!m_lines.join('\n').contains("secret-token-value"));
    }

    void connectUsesStoredCredentials()
    {
        Preferences::instance().setString("auth_token", "secret-token-value");
        Preferences::instance().setString("server_device_data", R"({"id":"5","name":"x"})");
        QCOMPARE(QCoro::waitFor(failureOf(WebSocketService::instance().connect())), QString());
        QVERIFY(WebSocketService::instance().isConnected());
        // The device id is taken from the stored record's id field. If it were missing, value_or
        // would give empty text and the comparison would fail cleanly.
        QCOMPARE(WebSocketManager::instance().deviceId().value_or(QString()), QStringLiteral("5"));
        QVERIFY(!m_lines.join('\n').contains("secret-token-value"));
    }

private:
    // Connects through the manager directly, past the service's credential check, so tests using
    // it need nothing in Preferences.
    void connectManager()
    {
        QVERIFY(QCoro::waitFor(WebSocketManager::instance().initialize("5", "secret-token-value")));
        QVERIFY(WebSocketService::instance().isConnected());
    }

    // Gives the first payload sent under the name, or an empty object if there is none, in which
    // case the callers' field checks fail.
    static QJsonObject sentPayload(const QString &name)
    {
        for (const auto &event : ScriptedSocket::sent()) {
            if (event.first == name)
                return event.second;
        }
        return {};
    }

    // Declared before its scope so that it is destroyed after it, members being destroyed in
    // reverse order.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_clockScope;
    std::unique_ptr<ScriptedSocket::Scope> m_sockets;
    // Log lines captured since init, including those the connect tests search for the token.
    QStringList m_lines;
};

VELMORA_TEST(WebSocketServiceTest)
#include "WebSocketServiceTest.moc"
