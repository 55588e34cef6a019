/*
 * The tests run WebSocketManager and the real socket client against a relay process and check both
 * ends of the link. RelayFixture steers the relay through control(): it refuses or holds
 * handshakes, drops transports, pushes events and reports which sockets it has and what they
 * received. The manager's side is read from its connection state and from two spies on errors and
 * messages. Tests that would have to sit out long delays install a ManualClock for the manager,
 * while network answers still take real time and are polled for. Log lines are gathered over the
 * whole run and searched for the token at the end.
 */
#include "net/SocketIoClientInterface.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QString DeviceId = QStringLiteral("relay-device-1");
// The characters + / and = have a meaning of their own in a URL query, so the relay only
// recognises the device if the token arrives properly encoded.
const QString Token = QStringLiteral("relay-token-Zq8+/=");

// The order matters: the restart test compares these nine names with the beginning of what the
// relay received.
const QStringList restoredBurstEvents = {"request_group_devices_status", "get_online_devices", "sync_messages",
                                         "force_sync_group_history", "get_recent_messages", "get_offline_messages",
                                         "sync_all_group_messages", "sync_all_private_messages",
                                         "device_activity_update"};

// Kept as a function-local static so the list exists from first use and outlives the test object,
// whichever handler appends to it.
QStringList &capturedLines()
{
    static QStringList lines;
    return lines;
}

// Returned by reference so that initTestCase() can store the handler it replaced and
// captureQtMessage() can find it.
QtMessageHandler &previousMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Qt's own warnings count as log lines too: a socket warning could quote its URL.
void captureQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedLines().append(message);
    // Passing the message on keeps the normal output. The stored handler is still null between the
    // installation and the assignment of its result, hence the check.
    if (previousMessageHandler())
        previousMessageHandler()(type, context, message);
}

} // namespace

// The manager over the real client against the relay on loopback, on the real clock
// (the back-off's first 3 s and the 1 s burst delay are waited out).
class WebSocketManagerRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // Capturing starts before the device is registered, so lines logged while the token is
        // first used are searched as well.
        Log::setCaptureSink([](const QString &line) { capturedLines().append(line); });
        previousMessageHandler() = qInstallMessageHandler(captureQtMessage);
        QVERIFY(m_relay.control("socket-register-device", {{"deviceId", DeviceId}, {"token", Token}})
                    .value("success")
                    .toBool());
    }

    void init()
    {
        // With an empty factory no substitute socket is supplied, which these tests need because
        // they run the real client.
        SocketIoClientInterface::setFactory({});
        m_relay.control("socket-handshakes", {{"mode", "accept"}});
        // A separate instance for each test instead of the shared one, so the attempt counter and
        // the state start fresh. The spies are attached before anything connects, so no early
        // error is missed.
        m_manager = std::make_unique<WebSocketManager>();
        m_errors = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onError);
        m_messages = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onMessageReceived);
    }

    void cleanup()
    {
        m_errors.reset();
        m_messages.reset();
        m_manager.reset();
        // Runs the event loop briefly after the manager is gone, so the closing of its socket can
        // be dealt with before the next test uses the same device.
        QTest::qWait(50);
        // A failed check leaves its test at once, possibly with the relay still refusing or
        // holding handshakes; the mode is therefore put back here and not in the tests.
        m_relay.control("socket-handshakes", {{"mode", "accept"}});
    }

    void cleanupTestCase()
    {
        // Both capture paths are removed before the search, so nothing is appended to the list
        // while it is being walked. The failure text names the problem without quoting the line,
        // which would print the token.
        qInstallMessageHandler(previousMessageHandler());
        Log::setCaptureSink(nullptr);
        for (const QString &line : capturedLines())
            QVERIFY2(!line.contains(Token), "a log line carries the token");
    }

    void connectsWithTheQueryAndTalksBothWays()
    {
        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        // The relay's own record of the connection: it must know the socket under this device, and
        // its id must be the one the manager reports.
        const QJsonObject socket = serverSocket();
        QCOMPARE(socket.value("deviceId").toString(), DeviceId);
        QCOMPARE(m_manager->getConnectionInfo().value("socketId").toString(), socket.value("id").toString());

        // The enhanced sync 2 s after the first connection, answered by the relay.
        QTRY_VERIFY_WITH_TIMEOUT(publishedTypes().contains("recent_messages"), 5000);
        QVERIFY(serverReceived().contains("get_all_offline_messages"));

        // Chinese text and an emoji, which takes four bytes in UTF-8, check that the payload
        // survives encoding on the way to the manager.
        m_relay.control("socket-emit", {{"deviceId", DeviceId},
                                        {"event", "new_group_message"},
                                        {"payload", QJsonObject{{"message", QJsonObject{{"content", "你好，世界 😀"}}}}}});
        QTRY_VERIFY_WITH_TIMEOUT(publishedTypes().contains("new_group_message"), 5000);
        // The wait above guarantees at least one matching message, so this loop cannot pass by
        // finding none.
        for (const auto &arguments : *m_messages) {
            const QJsonObject event = arguments.first().toJsonObject();
            if (event.value("type") == QStringLiteral("new_group_message"))
                QCOMPARE(event.value("data").toObject().value("message").toObject().value("content").toString(),
                         QString::fromUtf8("你好，世界 😀"));
        }
    }

    void serverDisconnectStaysDisconnected()
    {
        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        m_relay.control("socket-disconnect", {{"deviceId", DeviceId}});
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Disconnected, 5000);
        QTRY_VERIFY(errorTexts().contains(QString::fromUtf8("您已从其他设备登出，连接已断开")));
        // 4 s of real time is longer than the 3 s before a first back-off attempt, so a
        // reconnection scheduled by mistake would have happened by now.
        QTest::qWait(4000);
        QCOMPARE(m_manager->connectionState(), ConnectionState::Disconnected);
        // Asks the relay as well, since the manager's state alone would not show a socket left
        // open.
        QVERIFY(m_relay.control("socket-status").value("online").toArray().isEmpty());
    }

    void droppedTransportReconnectsAfterThreeSeconds()
    {
        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        QElapsedTimer sinceDrop;
        m_relay.control("socket-drop-transport", {{"deviceId", DeviceId}});
        // Started after the control call has returned, so the measured time can be a little
        // shorter than the real delay; the lower bound is 2900 ms and not 3000 for that.
        sinceDrop.start();
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Reconnecting, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Connected, 8000);
        QVERIFY2(sinceDrop.elapsed() >= 2900, qPrintable(QString::number(sinceDrop.elapsed())));
        QVERIFY2(sinceDrop.elapsed() < 5000, qPrintable(QString::number(sinceDrop.elapsed())));
        // A successful reconnection sets the counter back, so the next loss begins again with the
        // shortest delay.
        QCOMPARE(m_manager->reconnectAttempts(), 0);
    }

    // The relay refuses the connection it had (CONNECT_ERROR on a live link): a connect
    // error, so the manager connects again after 3 s, and the refusal's text is told.
    void refusalOnALiveLinkReconnects()
    {
        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        // The leading 4 is the Socket.IO packet type for CONNECT_ERROR; the JSON after it appears
        // unparsed in the expected error text.
        m_relay.control("socket-raw", {{"deviceId", DeviceId}, {"packet", "4{\"message\":\"会话已失效\"}"}});
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Reconnecting, 2000);
        QTRY_VERIFY(errorTexts().contains(QString::fromUtf8("Socket错误: {\"message\":\"会话已失效\"}")));
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Connected, 8000);
        // A refusal must not be mistaken for a disconnect by the server, which carries this text
        // and stays disconnected.
        QVERIFY(!errorTexts().contains(QString::fromUtf8("您已从其他设备登出，连接已断开")));
        QCOMPARE(serverSocket().value("deviceId").toString(), DeviceId);
    }

    // The relay refuses the Socket.IO connection: an error text, and failed once the
    // 13 s wait is over (the wait runs on a manual clock).
    void refusedHandshakeEndsInFailed()
    {
        ManualClock clock(QDateTime::currentDateTime());
        // Declared after the clock and so destroyed before it, which means the manual clock is
        // never in use once it is gone.
        ManualClock::Scope scope(clock);
        m_relay.control("socket-handshakes", {{"mode", "refuse"}});
        // Empty until initialize() has ended, then true or false. It is shared with the callback
        // because a failed check can end the test while the coroutine is still waiting.
        auto outcome = std::make_shared<std::optional<bool>>();
        // Not waited for here: the wait ends only when the clock is advanced, and that has to
        // happen further down in this same function.
        QCoro::connect(m_manager->initialize(DeviceId, Token), m_manager.get(),
                       [outcome](bool connected) { *outcome = connected; });
        QTRY_VERIFY_WITH_TIMEOUT(!errorTexts().isEmpty(), 10000);
        QVERIFY(errorTexts().first().startsWith(QString::fromUtf8("Socket错误: ")));
        // The refusal alone does not settle the outcome; the manager stays in Connecting until the
        // whole connection wait has passed.
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connecting);
        clock.advance(WebSocketManager::connectionWaitMs);
        QTRY_COMPARE(*outcome, std::optional<bool>(false));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
        m_manager->disconnect();
    }

    // After a dropped connection the relay refuses or holds the handshakes: every failed
    // attempt schedules the next at its delay; handshakes accepted again bring the
    // connection back, refusals to the end leave failed. The back-off runs on a manual clock.
    void failedReconnectionAttemptsMoveOn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("failedAttempts");
        QTest::newRow("refused, then accepted") << "refuse" << 2;
        // One attempt is enough here, because a held handshake runs into the client's own time-out
        // in real time.
        QTest::newRow("unanswered, then accepted") << "hold" << 1;
        QTest::newRow("refused to the end") << "refuse" << WebSocketManager::maxReconnectAttempts;
    }
    void failedReconnectionAttemptsMoveOn()
    {
        QFETCH(QString, mode);
        QFETCH(int, failedAttempts);
        ManualClock clock(QDateTime::currentDateTime());
        ManualClock::Scope scope(clock);
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->initialize(DeviceId, Token), m_manager.get(),
                       [outcome](bool connected) { *outcome = connected; });
        QTRY_COMPARE_WITH_TIMEOUT(*outcome, std::optional<bool>(true), 10000);
        // Set before the drop, so the very first reconnection attempt already meets the new mode.
        m_relay.control("socket-handshakes", {{"mode", mode}});
        m_relay.control("socket-drop-transport", {{"deviceId", DeviceId}});
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Reconnecting, 5000);

        // An unanswered handshake ends with the client's own 8 s connection time-out.
        const int answerLimitMs = WebSocketManager::connectionTimeoutMs + 4000;
        // The counter includes the attempt that is scheduled but not yet made. With two failures
        // it reads 1, the first delay passes and the refusal brings it to 2, then the second
        // brings it to 3, and that third attempt is the one accepted below.
        for (int attempt = 0; attempt < failedAttempts; ++attempt) {
            QCOMPARE(m_manager->reconnectAttempts(), attempt + 1);
            clock.advance(WebSocketManager::reconnectDelayMs(attempt));
            // After the last permitted attempt no further one is scheduled, so there is no higher
            // count to wait for.
            if (attempt + 1 < WebSocketManager::maxReconnectAttempts)
                QTRY_COMPARE_WITH_TIMEOUT(m_manager->reconnectAttempts(), attempt + 2, answerLimitMs);
            QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
        }
        if (failedAttempts == WebSocketManager::maxReconnectAttempts) {
            QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Failed, answerLimitMs);
            QTRY_VERIFY(errorTexts().contains(QString::fromUtf8("连接失败，已达到最大重连次数")));
            // The final error must be reported once, not again for each attempt that failed.
            QCOMPARE(errorTexts().count(QString::fromUtf8("连接失败，已达到最大重连次数")), 1);
            return;
        }
        m_relay.control("socket-handshakes", {{"mode", "accept"}});
        // Delays are indexed from zero, so after two failures the pending third attempt waits for
        // reconnectDelayMs(2).
        clock.advance(WebSocketManager::reconnectDelayMs(failedAttempts));
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Connected, 10000);
        QCOMPARE(m_manager->reconnectAttempts(), 0);
    }

    void relayRestartReconnectsWithTheRestoredBurst()
    {
        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        QVERIFY2(m_relay.restart(), qPrintable(m_relay.lastError()));
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->connectionState(), ConnectionState::Connected, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(publishedTypes().contains("force_refresh_history"), 5000);
        // Waits until at least nine names have arrived before comparing; anything received after
        // the burst is cut off by mid() and does not matter.
        QTRY_VERIFY_WITH_TIMEOUT(serverReceived().size() >= restoredBurstEvents.size(), 5000);
        QCOMPARE(serverReceived().mid(0, restoredBurstEvents.size()), restoredBurstEvents);
    }

    // The relay answers the receive test, so nothing is re-bound and no sync follows.
    void receiveTestAnsweredByTheRelay()
    {
        ManualClock clock(QDateTime::currentDateTime());
        ManualClock::Scope scope(clock);
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->initialize(DeviceId, Token), m_manager.get(),
                       [outcome](bool connected) { *outcome = connected; });
        QTRY_COMPARE_WITH_TIMEOUT(*outcome, std::optional<bool>(true), 10000);
        // Moves straight to the first receive test; the relay's answer still travels over the real
        // connection, which is why the next two checks poll.
        clock.advance(WebSocketManager::receiveTestIntervalMs);
        QTRY_VERIFY_WITH_TIMEOUT(serverReceived().contains("message_receive_test"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_manager->pendingReceiveTests().isEmpty(), 5000);
        // Passes the time allowed for an answer after the answer has come. Were the test still
        // taken as unanswered, a sync would follow, and the 200 ms below give its request time to
        // reach the relay.
        clock.advance(WebSocketManager::receiveTestAnswerMs);
        QTest::qWait(200);
        QCOMPARE(serverReceived().count("get_all_offline_messages"), 1); // the first connection's only
    }

    // A group member's arrival and departure reach the other members at once.
    void presenceIsPushed()
    {
        const QString otherId = QStringLiteral("relay-device-2");
        const QString otherToken = QStringLiteral("relay-token-other");
        QVERIFY(m_relay.control("socket-register-device", {{"deviceId", otherId}, {"token", otherToken}})
                    .value("success")
                    .toBool());
        // The first device creates the group and the second joins with its code, since presence is
        // told to members of the same group.
        const QJsonObject created = m_relay.request("POST", "/api/device-auth/create-group",
                                                    {{"groupName", "Presence"}}, Token);
        const QString groupId = created.value("group").toObject().value("id").toString();
        const QString joinCode = created.value("group").toObject().value("joinCode").toString();
        QVERIFY(!joinCode.isEmpty());
        QVERIFY(m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", joinCode}}, otherToken)
                    .value("success")
                    .toBool());

        QVERIFY(QCoro::waitFor(m_manager->initialize(DeviceId, Token)));
        m_messages->clear();
        WebSocketManager other;
        QVERIFY(QCoro::waitFor(other.initialize(otherId, otherToken)));
        // Comparing with an optional keeps "no status yet" apart from "offline": an empty result
        // equals neither true nor false, so the check goes on polling.
        QTRY_VERIFY_WITH_TIMEOUT(onlineInGroupStatus(groupId, otherId) == std::optional<bool>(true), 5000);

        // Removes the statuses that came with the arrival, so the offline state below can only
        // come from a message pushed after the departure.
        m_messages->clear();
        other.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(onlineInGroupStatus(groupId, otherId) == std::optional<bool>(false), 5000);
    }

private:
    // The other device's presence in the latest "group_devices_status" of the group.
    std::optional<bool> onlineInGroupStatus(const QString &groupId, const QString &deviceId) const
    {
        // Stays empty if no status of this group lists the device; otherwise each later match
        // overwrites the earlier one, which leaves the latest.
        std::optional<bool> online;
        for (const auto &arguments : *m_messages) {
            const QJsonObject event = arguments.first().toJsonObject();
            const QJsonObject data = event.value("data").toObject();
            // The group id has to be a JSON string to match; a number with the same digits would
            // be skipped.
            if (event.value("type") != QStringLiteral("group_devices_status") || data.value("groupId") != groupId)
                continue;
            for (const QJsonValue &device : data.value("devices").toArray()) {
                if (device.toObject().value("id").toString() == deviceId)
                    online = device.toObject().value("isOnline").toBool();
            }
        }
        return online;
    }

    // Asks the relay anew on each call, so it can be polled. Without a socket for this device the
    // result is an empty object, whose fields read as empty strings and arrays instead of failing.
    QJsonObject serverSocket()
    {
        const QJsonArray sockets = m_relay.control("socket-status").value("sockets").toArray();
        for (const QJsonValue &socket : sockets) {
            if (socket.toObject().value("deviceId").toString() == DeviceId)
                return socket.toObject();
        }
        return {};
    }

    // Names come in the order the relay lists them and repeats are kept, which the burst
    // comparison and the count of sync requests both rely on. The list is empty while the device
    // is not connected.
    QStringList serverReceived()
    {
        QStringList names;
        for (const QJsonValue &name : serverSocket().value("received").toArray())
            names.append(name.toString());
        return names;
    }

    QStringList publishedTypes() const
    {
        QStringList types;
        for (const auto &arguments : *m_messages)
            types.append(arguments.first().toJsonObject().value("type").toString());
        return types;
    }

    // Repeats are kept here too, so a test can check that an error was reported exactly once.
    QStringList errorTexts() const
    {
        QStringList texts;
        for (const auto &arguments : *m_errors)
            texts.append(arguments.first().toString());
        return texts;
    }

    // One relay shared by all tests here, so its mode and registered devices carry over from one
    // test to the next unless they are put back.
    RelayFixture &m_relay = RelayFixture::shared();
    // Declared before the spies that watch it, so they are destroyed first, in the same order that
    // cleanup() uses.
    std::unique_ptr<WebSocketManager> m_manager;
    std::unique_ptr<QSignalSpy> m_errors;
    std::unique_ptr<QSignalSpy> m_messages;
};

VELMORA_TEST(WebSocketManagerRelayTest)
#include "WebSocketManagerRelayTest.moc"
