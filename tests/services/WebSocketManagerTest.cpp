/*
 * Drives a WebSocketManager through its connection life cycle against a scripted socket and a
 * clock that moves when a test advances it, so delays of minutes are checked to the millisecond in
 * no real time. A typical test connects, scripts the outcome of later handshakes, drops the
 * transport or delivers an event, advances the clock, then compares what the socket recorded with
 * what the signal spies caught. Published messages arrive through the event loop, not inside the
 * delivering call, so events have to be processed before a spy is read. The socket's records and
 * its scripted outcome are shared by the helpers and the tests, which is why lists are cleared at
 * chosen moments and failing outcomes are set after the helper that connects.
 */
#include "config/AppSettings.h"
#include "services/SocketEvents.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/ScriptedSocket.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IsoTime.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Order matters here: the tests compare this list with the recorded names as a whole, so a request
// added, dropped or moved in the sync has to be changed here too. The same five are expected after
// a first connection, after an unanswered receive test and on app resume.
const QStringList enhancedSyncEvents = {"get_recent_messages", "get_all_offline_messages", "sync_all_groups",
                                        "sync_all_private_chats", "get_message_status_updates"};
// The burst after a regained connection, in sending order. The last entry is also read by
// position, as sent().last(), to check its reason and status.
const QStringList restoredBurstEvents = {"request_group_devices_status", "get_online_devices", "sync_messages",
                                         "force_sync_group_history", "get_recent_messages", "get_offline_messages",
                                         "sync_all_group_messages", "sync_all_private_messages",
                                         "device_activity_update"};
// The nine events whose handler count must be exactly 1 at any check. A count of 2 after a
// re-binding would mean the old handler was left in place and one server event would be handled
// twice.
const QStringList reboundEvents = {"new_group_message", "new_message", "file_message_received",
                                   "group_file_message", "device_joined_group", "device_left_group",
                                   "pong", "server_ping", "connection_test_response"};

} // namespace

// Qt Test runs the private slots of one object in turn and calls init and cleanup around each data
// row, so no state may be left in the members between rows. A slot named with the suffix _data
// fills the table for the slot of the same name. Because the class is declared in a source file,
// the moc output has to be included at the end.
class WebSocketManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The order of construction counts: the clock scope and the socket scope are in place before
    // the manager is built, so nothing the manager starts can escape them. The spies come last
    // because they need a live manager to attach to.
    void init()
    {
        TestEnvironment::wipeAppData();
        m_clock = std::make_unique<ManualClock>();
        m_scope = std::make_unique<ManualClock::Scope>(*m_clock);
        m_sockets = std::make_unique<ScriptedSocket::Scope>();
        m_networkUp = true;
        m_manager = std::make_unique<WebSocketManager>();
        // The resolver gets the flag's address and not its value, so a test that sets m_networkUp
        // to false after init changes the answer of the next lookup. The flag is a member and
        // outlives every manager the tests create.
        bool *networkUp = &m_networkUp;
        HostLookup::setResolver([networkUp](QString, int) -> QCoro::Task<HostLookupResult> {
            co_return *networkUp ? HostLookupResult::Resolved : HostLookupResult::Failed;
        });
        m_states = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onConnectionStateChanged);
        m_errors = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onError);
        m_messages = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onMessageReceived);
    }

    // Tears down in the reverse direction: spies before the manager they watch, and the manager
    // before the socket and clock scopes it works with. Events still queued by the manager's
    // destruction are run while those scopes exist.
    void cleanup()
    {
        m_states.reset();
        m_errors.reset();
        m_messages.reset();
        m_manager.reset();
        QCoreApplication::processEvents();
        m_sockets.reset();
        m_scope.reset();
        m_clock.reset();
    }

    void connectsWithTheHandshakeQuery()
    {
        QVERIFY(connectManager());
        const SocketIoOptions options = ScriptedSocket::latest()->options();
        QCOMPARE(options.path, QStringLiteral("/ws"));
        QCOMPARE(options.timeoutMs, 8000);
        QCOMPARE(options.transports, QStringList({"websocket", "polling"}));
        // The query is a list of pairs, so the comparison also fixes the order: deviceId first,
        // then token.
        const QList<QPair<QString, QString>> query{{"deviceId", "device-7"}, {"token", "secret-token"}};
        QCOMPARE(options.query, query);
        // Compares the whole history since init and not just the last state, so an extra or
        // repeated publication during a plain connect would fail here.
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Connected}));
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("connectionState").toString(), QStringLiteral("ConnectionState.connected"));
        QCOMPARE(info.value("networkStatus").toString(), QStringLiteral("NetworkStatus.available"));
        QCOMPARE(info.value("socketId").toString(), QStringLiteral("scripted-socket"));
        QCOMPARE(info.value("deviceId").toString(), QStringLiteral("device-7"));
    }

    void infoBeforeAnyConnection()
    {
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("connectionState").toString(), QStringLiteral("ConnectionState.disconnected"));
        QCOMPARE(info.value("networkStatus").toString(), QStringLiteral("NetworkStatus.unknown"));
        // The default of true makes an absent key fail the comparison; with the usual default of
        // false a missing isConnected would pass unnoticed.
        QCOMPARE(info.value("isConnected").toBool(true), false);
        QCOMPARE(info.value("maxReconnectAttempts").toInt(), 8);
        // QJsonObject::value gives Undefined for an absent key, and isNull is false for that.
        // These four checks therefore demand that the keys are present and hold JSON null.
        QVERIFY(info.value("lastSuccessfulConnection").isNull());
        QVERIFY(info.value("lastMessageReceived").isNull());
        QVERIFY(info.value("socketId").isNull());
        QVERIFY(info.value("deviceId").isNull());
    }

    // Eight attempts 3, 6, 12, 25, 50, 120, 300 and 600 s after the respective
    // failures; the ninth scheduling ends in failed.
    // A refused handshake is a failed attempt like a connect error.
    void backOff_data()
    {
        QTest::addColumn<bool>("connectFirst");
        QTest::addColumn<bool>("refused");
        QTest::newRow("never connects") << false << false;
        QTest::newRow("connection lost") << true << false;
        QTest::newRow("connection lost, handshakes refused") << true << true;
    }
    // Turns the recorded attempt times into gaps in whole seconds. Nine times give eight gaps: in
    // the row that never connects, the first time is the initial attempt; in the other rows it is
    // the moment of the loss, entered by hand.
    void backOff()
    {
        QFETCH(bool, connectFirst);
        QFETCH(bool, refused);
        if (connectFirst) {
            QVERIFY(connectManager());
            // This has to follow connectManager, which sets the outcome back to Connect.
            ScriptedSocket::setOutcome(refused ? ScriptedSocket::Outcome::Refuse
                                               : ScriptedSocket::Outcome::ConnectError);
            ScriptedSocket::attemptTimes().clear();
            // Enters the loss as time zero, since a drop is not itself an attempt. Without it the
            // 3 s wait before the first retry would not show up as a gap and seven gaps would
            // remain.
            ScriptedSocket::attemptTimes().append(Clock::currentMs());
            ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        } else {
            ScriptedSocket::setOutcome(ScriptedSocket::Outcome::ConnectError);
            startInitialize();
        }
        // The delays add up to 3 + 6 + 12 + 25 + 50 + 120 + 300 + 600 = 1116 s, so 2000 s covers
        // the whole series and leaves 884 s in which an unwanted ninth retry would show.
        m_clock->advance(2000 * 1000);

        const QList<qint64> times = ScriptedSocket::attemptTimes();
        QList<qint64> gaps;
        for (int i = 1; i < times.size(); ++i)
            gaps.append((times.at(i) - times.at(i - 1)) / 1000);
        QCOMPARE(gaps, QList<qint64>({3, 6, 12, 25, 50, 120, 300, 600}));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
        QCOMPARE(publishedStates().last(), ConnectionState::Failed);
        QVERIFY(errorTexts().contains(QString::fromUtf8("连接失败，已达到最大重连次数")));
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("reconnectAttempts").toInt(), 8);
        // Failed is an end state: no retry, sync or test timer may be left running after it.
        QCOMPARE(m_clock->activeTimerCount(), 0);
    }

    void serverDisconnectDoesNotReconnect_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<ConnectionState>("expected");
        // A value of -1 stands for no attempt at all; other values are milliseconds from the loss
        // to the first attempt.
        QTest::addColumn<int>("nextAttemptMs");
        QTest::newRow("server closed the socket") << "io server disconnect" << ConnectionState::Disconnected << -1;
        QTest::newRow("logged out elsewhere") << "logged_out" << ConnectionState::Disconnected << -1;
        QTest::newRow("transport closed") << "transport close" << ConnectionState::Reconnecting << 3000;
        QTest::newRow("ping timeout") << "ping timeout" << ConnectionState::Reconnecting << 3000;
    }
    // The reason text alone decides between the two paths. The state is read right after the loss,
    // before the clock moves, and then again after 10 s, by which time a retry due at 3 s has run.
    void serverDisconnectDoesNotReconnect()
    {
        QFETCH(QString, reason);
        QFETCH(ConnectionState, expected);
        QFETCH(int, nextAttemptMs);
        QVERIFY(connectManager());
        m_clock->advance(5000); // past the enhanced sync's one-shot
        ScriptedSocket::attemptTimes().clear();
        const qint64 lostAt = Clock::currentMs();
        ScriptedSocket::latest()->dropTransport(reason);
        QCoreApplication::processEvents();
        QCOMPARE(m_manager->connectionState(), expected);
        m_clock->advance(10000);
        if (nextAttemptMs < 0) {
            QVERIFY(ScriptedSocket::attemptTimes().isEmpty());
            QVERIFY(errorTexts().contains(QString::fromUtf8("您已从其他设备登出，连接已断开")));
        } else {
            QVERIFY(!ScriptedSocket::attemptTimes().isEmpty());
            QCOMPARE(ScriptedSocket::attemptTimes().first() - lostAt, qint64(nextAttemptMs));
            // The outcome is still Connect from connectManager, so the first retry succeeds and
            // the manager is up again well within the 10 s.
            QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        }
    }

    // A first connection asks for what was missed 2 s later; a connection after a loss
    // sends the connection-restored burst 1 s later and tells the readers to refresh.
    void requestsAfterConnecting()
    {
        QVERIFY(connectManager());
        // Stops one millisecond short of the 2 s delay and then takes the last one, which pins the
        // moment from both sides: a request sent early or late fails.
        m_clock->advance(1999);
        QVERIFY(ScriptedSocket::sent().isEmpty());
        m_clock->advance(1);
        QCOMPARE(ScriptedSocket::sentNames(), enhancedSyncEvents);
        const QString connectedAt = IsoTime::toLocalIso(*m_manager->lastConnectedAt());
        // Entry 1 is get_all_offline_messages; its since value must be the time of the current
        // connection, in local ISO form.
        QCOMPARE(ScriptedSocket::sent().at(1).second.value("since").toString(), connectedAt);

        ScriptedSocket::sent().clear();
        ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        // Exactly the first back-off delay, so the new connection comes up at the end of this step
        // and the following 999 + 1 ms count from it.
        m_clock->advance(3000);
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        // Drops what was published up to the reconnection, so that the one message counted below
        // can only come from the burst.
        m_messages->clear();
        m_clock->advance(999);
        QVERIFY(ScriptedSocket::sent().isEmpty());
        m_clock->advance(1);
        QCOMPARE(ScriptedSocket::sentNames(), restoredBurstEvents);
        const QJsonObject activity = ScriptedSocket::sent().last().second;
        QCOMPARE(activity.value("reason").toString(), QStringLiteral("connection_restored"));
        QCOMPARE(activity.value("status").toString(), QStringLiteral("active"));
        QCoreApplication::processEvents();
        QCOMPARE(m_messages->size(), 1);
        // The outer first() picks the emission and the inner one its first argument.
        const QJsonObject refresh = m_messages->first().first().toJsonObject();
        QCOMPARE(refresh.value("type").toString(), QStringLiteral("force_refresh_history"));
        QCOMPARE(refresh.value("data").toObject().value("sync_limit").toInt(), 50);
    }

    void activeSyncEveryFiveMinutes()
    {
        QVERIFY(connectManager());
        // Receive tests at 120 s and 240 s go unanswered here and add their own requests to the
        // record. Clearing one millisecond before 300 s leaves just what the five-minute sync
        // sends.
        m_clock->advance(299999);
        ScriptedSocket::sent().clear();
        m_clock->advance(1);
        QCOMPARE(ScriptedSocket::sentNames(), QStringList({"get_recent_messages", "request_group_devices_status", "get_online_devices"}));
        QCOMPARE(ScriptedSocket::sent().last().second.value("reason").toString(), QStringLiteral("active_sync"));
    }

    // The receive test: sent every 120 s; an answer within 3 s changes nothing, no
    // answer re-binds nine handlers and asks for what was missed.
    void receiveTest_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("rebinds");
        QTest::newRow("answered") << "message_receive_test_response" << false;
        QTest::newRow("unanswered") << QString() << true;
        // Before any re-binding the handler for this event does not settle a pending test, so the
        // answer counts for nothing and the handlers are bound anew. The opposite case, after a
        // re-binding, is covered by reboundHandlersStaySingleAndAnswerConnectionTests.
        QTest::newRow("connection test answer before a re-binding") << "connection_test_response" << true;
    }
    // The first 5 s let the one-shot sync pass so that it can be cleared; 5000 + 115000 ms then
    // lands on the 120 s mark. The id of the test is the clock's time when it was sent, and the
    // answer must carry it back.
    void receiveTest()
    {
        QFETCH(QString, answer);
        QFETCH(bool, rebinds);
        QVERIFY(connectManager());
        m_clock->advance(5000);
        ScriptedSocket::sent().clear();
        m_clock->advance(115000);
        QCOMPARE(ScriptedSocket::sentNames(), QStringList({"message_receive_test"}));
        const QJsonValue testId = ScriptedSocket::sent().first().second.value("test_id");
        QCOMPARE(testId.toInteger(), Clock::currentMs());
        QCOMPARE(m_manager->pendingReceiveTests().size(), 1);
        // Removes the test message itself, so the later comparison sees only what the deadline
        // causes: the five sync requests, or nothing.
        ScriptedSocket::sent().clear();
        if (!answer.isEmpty())
            ScriptedSocket::latest()->deliver(answer, QJsonObject{{"test_id", testId}});
        // Runs to the 3 s deadline. The pending list must be empty in all rows, whether the test
        // was answered or given up.
        m_clock->advance(3000);
        QVERIFY(m_manager->pendingReceiveTests().isEmpty());
        QCOMPARE(ScriptedSocket::sentNames(), rebinds ? enhancedSyncEvents : QStringList());
        // The count is checked in the answered row as well, where nothing was re-bound, so 1 is
        // both the starting value and the value after a re-binding.
        for (const QString &event : reboundEvents)
            QCOMPARE(m_manager->handlerCount(event), 1);
    }

    // Re-binds twice, since a handler left behind by one round would show as 2 and then 3. After
    // that, connection_test_response is accepted as the answer to a receive test.
    void reboundHandlersStaySingleAndAnswerConnectionTests()
    {
        QVERIFY(connectManager());
        m_clock->advance(120000 + 3000); // first test unanswered: re-bound
        m_clock->advance(120000 + 3000); // second one too
        for (const QString &event : reboundEvents)
            QCOMPARE(m_manager->handlerCount(event), 1);
        // The two steps above end at 246 s, so 114 s more reaches 360 s, the time of the third
        // test. The active sync at 300 s also sends in this span, which is why the last name is
        // read and not the whole list.
        m_clock->advance(120000 - 3000 - 3000);
        QCOMPARE(ScriptedSocket::sentNames().last(), QStringLiteral("message_receive_test"));
        const QJsonValue testId = ScriptedSocket::sent().last().second.value("test_id");
        ScriptedSocket::latest()->deliver(QStringLiteral("connection_test_response"), QJsonObject{{"test_id", testId}});
        // Checked without moving the clock: the test was settled by the answer and not by its 3 s
        // deadline.
        QVERIFY(m_manager->pendingReceiveTests().isEmpty());
    }

    void noReceiveTestWhileDisconnected()
    {
        QVERIFY(connectManager());
        m_manager->disconnect();
        ScriptedSocket::sent().clear();
        // Ten minutes hold five periods of the receive test and two of the active sync, so a timer
        // that survived the disconnect would have sent something.
        m_clock->advance(600000);
        QVERIFY(ScriptedSocket::sent().isEmpty());
        QCOMPARE(m_clock->activeTimerCount(), 0);
    }

    void publishesServerEvents_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("type");
        QTest::newRow("new_message") << "new_message" << "new_private_message";
        QTest::newRow("file_message_received") << "file_message_received" << "new_private_message";
        QTest::newRow("group_file_message") << "group_file_message" << "new_group_message";
        QTest::newRow("message_sent") << "message_sent" << "message_sent_confirmation";
        QTest::newRow("new_group_message") << "new_group_message" << "new_group_message";
        QTest::newRow("online_devices") << "online_devices" << "online_devices";
        QTest::newRow("private_messages_synced") << "private_messages_synced" << "private_messages_synced";
        // An empty type marks an event that must not be published.
        QTest::newRow("unknown event") << "get_unread_counts_response" << QString();
    }
    void publishesServerEvents()
    {
        QFETCH(QString, event);
        QFETCH(QString, type);
        QVERIFY(connectManager());
        m_messages->clear();
        // The text has characters outside ASCII, one of them a surrogate pair in UTF-16, and the
        // payload must come out equal to what went in.
        const QJsonObject payload{{"message", QJsonObject{{"content", QString::fromUtf8("你好 😀")}}}};
        ScriptedSocket::latest()->deliver(event, payload);
        QCOMPARE(m_messages->size(), 0); // never inside the delivering call
        QCoreApplication::processEvents();
        if (type.isEmpty()) {
            QCOMPARE(m_messages->size(), 0);
            // An unhandled event leaves the time of the last message untouched. As it is still
            // null, this also shows that connecting alone does not set it.
            QVERIFY(m_manager->getConnectionInfo().value("lastMessageReceived").isNull());
            return;
        }
        QCOMPARE(m_messages->size(), 1);
        const QJsonObject published = m_messages->first().first().toJsonObject();
        QCOMPARE(published.value("type").toString(), type);
        QCOMPARE(published.value("data").toObject(), payload);
        // Exact equality is possible because the test does not advance the clock between delivery
        // and comparison.
        QCOMPARE(published.value("timestamp").toString(), IsoTime::nowLocalIso());
        QCOMPARE(m_manager->getConnectionInfo().value("lastMessageReceived").toString(), IsoTime::nowLocalIso());
    }

    // A map sent under the event name message is published as it is, without the type, data and
    // timestamp wrapper that other events get. The second delivery carries a plain string and must
    // publish nothing, so the count stays at 1.
    void serverMessageMapPassesUnchanged()
    {
        QVERIFY(connectManager());
        m_messages->clear();
        const QJsonObject payload{{"type", "group_message_sent_confirmation"}, {"messageId", "m-1"}};
        ScriptedSocket::latest()->deliver(QStringLiteral("message"), payload);
        ScriptedSocket::latest()->deliver(QStringLiteral("message"), QJsonValue(QStringLiteral("not a map")));
        QCoreApplication::processEvents();
        QCOMPARE(m_messages->size(), 1);
        QCOMPARE(m_messages->first().first().toJsonObject(), payload);
    }

    void serverPingIsAnsweredLocally()
    {
        QVERIFY(connectManager());
        m_clock->advance(5000);
        ScriptedSocket::sent().clear();
        ScriptedSocket::latest()->deliver(QStringLiteral("server_ping"), QJsonObject{});
        // A ping from the server causes no message back over the socket; its visible effect is a
        // new time for the last message received.
        QVERIFY(ScriptedSocket::sent().isEmpty());
        QCOMPARE(m_manager->getConnectionInfo().value("lastMessageReceived").toString(), IsoTime::nowLocalIso());
    }

    void emitOnlyWhileConnected()
    {
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        QVERIFY(connectManager());
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        // Although the manager is connected, ping does not reach the socket, so the record holds
        // sync_messages alone. The clock stands still throughout, which keeps the sync due after 2
        // s out of the list.
        m_manager->emitEvent(QStringLiteral("ping"), AppPingPayload{}.toJson());
        QCOMPARE(ScriptedSocket::sentNames(), QStringList({"sync_messages"}));
        m_manager->disconnect();
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        QCOMPARE(ScriptedSocket::sentNames(), QStringList({"sync_messages"}));
    }

    // After a manual disconnect (a logout) and after failed, initialize starts afresh:
    // the new connection reconnects by itself and its back-off begins at 3 s.
    void initializeStartsAfresh_data()
    {
        QTest::addColumn<bool>("afterFailed");
        QTest::newRow("after a manual disconnect") << false;
        QTest::newRow("after failed") << true;
    }
    // Brings the manager into one of the two end states, connects again and then loses that
    // connection. An attempt exactly 3 s after the loss shows that neither the manual stop nor the
    // used-up attempts carried over.
    void initializeStartsAfresh()
    {
        QFETCH(bool, afterFailed);
        if (afterFailed) {
            ScriptedSocket::setOutcome(ScriptedSocket::Outcome::ConnectError);
            startInitialize();
            m_clock->advance(2000 * 1000);
            QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
            ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Connect);
        } else {
            QVERIFY(connectManager());
            m_manager->disconnect();
        }
        QVERIFY(connectManager());
        QVERIFY(!m_manager->isManualDisconnect());
        QCOMPARE(m_manager->reconnectAttempts(), 0);
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::ConnectError);
        ScriptedSocket::attemptTimes().clear();
        const qint64 lostAt = Clock::currentMs();
        ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        QCoreApplication::processEvents();
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
        m_clock->advance(3000);
        QCOMPARE(ScriptedSocket::attemptTimes(), QList<qint64>({lostAt + 3000}));
        // The attempt just made failed with a connect error, so the manager is waiting for the
        // next one and has not given up.
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
    }

    // A refused first handshake is reported as an error early on, but initialize gives its result
    // after 13 s. Up to 12999 ms the state stays Connecting and the outcome is empty; one
    // millisecond later it is false and Failed. No Reconnecting is published in between.
    void refusedHandshakeEndsInFailed()
    {
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Refuse);
        auto outcome = startInitialize();
        m_clock->advance(12999);
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connecting);
        QVERIFY(!outcome->has_value());
        QVERIFY(errorTexts().contains(QStringLiteral("Socket错误: {\"message\":\"refused\"}")));
        m_clock->advance(1);
        QCOMPARE(*outcome, std::optional<bool>(false));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Failed}));
    }

    // After a refused reconnection attempt the next one follows at its delay, and only
    // one: once handshakes are accepted again the connection is back; after a manual
    // disconnect nothing follows.
    void refusedReconnectionAttempt_data()
    {
        QTest::addColumn<bool>("disconnectByHand");
        QTest::newRow("accepted again") << false;
        QTest::newRow("disconnected by hand after the refusals") << true;
    }
    void refusedReconnectionAttempt()
    {
        QFETCH(bool, disconnectByHand);
        QVERIFY(connectManager());
        m_clock->advance(5000); // past the enhanced sync's one-shot
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Refuse);
        ScriptedSocket::attemptTimes().clear();
        const qint64 lostAt = Clock::currentMs();
        ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        m_clock->advance(3000 + 6000);
        // Refusals follow the same series as other failures: 3 s after the loss, then 6 s after
        // that, which makes 9 s.
        QCOMPARE(ScriptedSocket::attemptTimes(), QList<qint64>({lostAt + 3000, lostAt + 9000}));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
        // The counter includes the attempt that is scheduled but not yet made: two have run and
        // the third is waiting.
        QCOMPARE(m_manager->reconnectAttempts(), 3);
        // The single timer is the one for the next retry. A second would mean that one refusal had
        // been scheduled twice.
        QCOMPARE(m_clock->activeTimerCount(), 1);
        QCOMPARE(errorTexts().count(QStringLiteral("Socket错误: {\"message\":\"refused\"}")), 2);

        if (disconnectByHand) {
            m_manager->disconnect();
            m_clock->advance(2000 * 1000);
            QCOMPARE(ScriptedSocket::attemptTimes().size(), 2);
            QCOMPARE(m_manager->connectionState(), ConnectionState::Disconnected);
            QCOMPARE(m_clock->activeTimerCount(), 0);
            return;
        }
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Connect);
        // The third delay is 12 s, so the attempt falls at 9 + 12 = 21 s after the loss. Success
        // then sets the counter back to 0.
        m_clock->advance(12000);
        QCOMPARE(ScriptedSocket::attemptTimes().size(), 3);
        QCOMPARE(ScriptedSocket::attemptTimes().last(), lostAt + 21000);
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        QCOMPARE(m_manager->reconnectAttempts(), 0);
    }

    // A connect asked for while one is under way or up reuses it: one socket, one
    // handshake, and every caller hears the outcome.
    void secondInitializeJoinsTheFirst_data()
    {
        QTest::addColumn<bool>("firstConnected");
        QTest::newRow("while under way") << false;
        QTest::newRow("while connected") << true;
    }
    void secondInitializeJoinsTheFirst()
    {
        QFETCH(bool, firstConnected);
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Connect);
        auto first = startInitialize();
        if (firstConnected) {
            // Processing is limited to 20 rounds so that an outcome that never comes ends in a
            // failed comparison and not in a hang. In the other row nothing is processed here, so
            // the second call meets the first one still unfinished.
            for (int i = 0; i < 20 && !first->has_value(); ++i)
                QCoreApplication::processEvents();
        }
        auto second = startInitialize();
        for (int i = 0; i < 20 && !(first->has_value() && second->has_value()); ++i)
            QCoreApplication::processEvents();
        QCOMPARE(*first, std::optional<bool>(true));
        QCOMPARE(*second, std::optional<bool>(true));
        QCOMPARE(ScriptedSocket::connectAttempts(), 1);
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Connected}));
    }

    // A disconnect or a logout while the network check runs is not undone by the
    // initialize that started before it.
    void stopDuringTheNetworkCheckIsKept_data()
    {
        QTest::addColumn<bool>("logout");
        QTest::newRow("manual disconnect") << false;
        QTest::newRow("logout") << true;
    }
    void stopDuringTheNetworkCheckIsKept()
    {
        QFETCH(bool, logout);
        // The lookup sleeps for 1 s on the manual clock, which holds initialize in its network
        // check until the test advances time. The lambda captures nothing, so the suspended
        // coroutine does not depend on the lambda object staying alive. init puts the usual
        // resolver back before the next test.
        HostLookup::setResolver([](QString, int) -> QCoro::Task<HostLookupResult> {
            co_await Clock::sleep(1000);
            co_return HostLookupResult::Resolved;
        });
        auto outcome = startInitialize();
        // Lets initialize get as far as the lookup before it is stopped.
        QCoreApplication::processEvents();
        if (logout)
            m_manager->clearCredentials();
        else
            m_manager->disconnect();
        m_clock->advance(1000);
        for (int i = 0; i < 20 && !outcome->has_value(); ++i)
            QCoreApplication::processEvents();
        QCOMPARE(*outcome, std::optional<bool>(false));
        QCOMPARE(ScriptedSocket::connectAttempts(), 0);
        // Rules out Connected without naming the final state, since the two rows stop the manager
        // by different calls.
        QVERIFY(m_manager->connectionState() != ConnectionState::Connected);
    }

    void initializeWithoutNetworkFails()
    {
        m_networkUp = false;
        QSignalSpy network(m_manager.get(), &WebSocketManager::onNetworkStatusChanged);
        auto outcome = startInitialize();
        // One round is enough because the resolver from init answers without suspending.
        QCoreApplication::processEvents();
        QCOMPARE(*outcome, std::optional<bool>(false));
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Failed}));
        QCOMPARE(errorTexts(), QStringList({QString::fromUtf8("初始化失败: Exception: 网络连接不可用")}));
        QCOMPARE(network.size(), 1);
        QCOMPARE(network.first().first().value<NetworkStatus>(), NetworkStatus::Unavailable);
        // The lookup failed before a socket was needed, so not a single handshake was tried.
        QVERIFY(ScriptedSocket::attemptTimes().isEmpty());
    }

    // A machine without public name resolution (a LAN, offline) still reaches a relay
    // whose own host answers: that host is asked first, the public names after it.
    void theServersOwnHostCountsAsNetwork()
    {
        // The environment variable and the server address are shared by the whole process, so both
        // are saved here and put back below. The variable is unset to let the built-in list of
        // public names show in probeHosts.
        const QByteArray probes = qgetenv("VELMORA_PROBE_HOSTS");
        const QString server = AppSettings::instance().serverUrl();
        qunsetenv("VELMORA_PROBE_HOSTS");
        AppSettings::instance().load({});
        AppSettings::instance().setServerUrl(QStringLiteral("http://relay.lan:8787"));
        QStringList asked;
        HostLookup::setResolver([&asked](QString host, int) -> QCoro::Task<HostLookupResult> {
            asked.append(host);
            co_return host == QLatin1String("relay.lan") ? HostLookupResult::Resolved : HostLookupResult::Failed;
        });
        const QStringList hosts = WebSocketManager::probeHosts();
        // The results are kept in locals and compared after the settings are restored. A failing
        // QCOMPARE or QVERIFY returns from the function at once, and a restore placed after it
        // would be skipped, leaving later tests with the changed address.
        const bool connected = connectManager();
        qputenv("VELMORA_PROBE_HOSTS", probes);
        AppSettings::instance().load({});
        AppSettings::instance().setServerUrl(server);
        // The host is taken from the address without scheme or port, and it stands ahead of the
        // three public names.
        QCOMPARE(hosts, QStringList({"relay.lan", "dns.google", "one.one.one.one", "www.microsoft.com"}));
        QVERIFY(connected);
        QCOMPARE(asked.first(), QStringLiteral("relay.lan"));
        QCOMPARE(m_manager->networkStatus(), NetworkStatus::Available);
    }

    // Logout: the manager forgets its credentials, so a later refresh cannot bring the
    // revoked token back.
    void reconnectNeedsCredentials_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("never initialized") << false;
        QTest::newRow("after logout") << true;
    }
    void reconnectNeedsCredentials()
    {
        QFETCH(bool, loggedIn);
        if (loggedIn) {
            QVERIFY(connectManager());
            m_manager->disconnect();
            m_manager->clearCredentials();
            QVERIFY(!m_manager->mayReconnectAutomatically());
        }
        // Connecting in the logged-in row recorded an attempt of its own, which must not be taken
        // for one made by reconnect.
        ScriptedSocket::attemptTimes().clear();
        // Waiting in place works because the refusal comes without the clock moving. A reconnect
        // with credentials needs the clock advanced while it runs, as in
        // reconnectResetsTheAttempts, so it is not awaited this way.
        QCOMPARE(QCoro::waitFor(m_manager->reconnect()), false);
        QCoreApplication::processEvents();
        QCOMPARE(errorTexts().last(), QString::fromUtf8("缺少认证信息，无法重连"));
        QVERIFY(ScriptedSocket::attemptTimes().isEmpty());
    }

    void reconnectResetsTheAttempts()
    {
        QVERIFY(connectManager());
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::ConnectError);
        ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        m_clock->advance(3000 + 6000);
        QCOMPARE(m_manager->reconnectAttempts(), 3);
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Connect);
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->reconnect(), m_manager.get(), [outcome](bool connected) { *outcome = connected; });
        // Read straight after the call, with no events processed: reconnect takes the old
        // connection down before it first suspends.
        QCOMPARE(m_manager->connectionState(), ConnectionState::Disconnected);
        // The new connection follows after a pause, and nothing but the test moves the clock.
        // QTRY_COMPARE then processes events until the outcome is there.
        m_clock->advance(500);
        QTRY_COMPARE(*outcome, std::optional<bool>(true));
        QCOMPARE(m_manager->reconnectAttempts(), 0);
    }

    void pendingAttemptAfterLogoutDoesNothing()
    {
        QVERIFY(connectManager());
        ScriptedSocket::latest()->dropTransport(QStringLiteral("transport close"));
        QCoreApplication::processEvents();
        // The retry is already scheduled for 3 s after the loss. Without credentials it must come
        // to nothing when its time arrives, which the 10 s below cover.
        m_manager->clearCredentials();
        ScriptedSocket::attemptTimes().clear();
        m_clock->advance(10000);
        QVERIFY(ScriptedSocket::attemptTimes().isEmpty());
    }

    void sameStateIsNotPublishedTwice()
    {
        QVERIFY(connectManager());
        QCoreApplication::processEvents();
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(publishedStates(), (QList<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
        // A second connect while connected, and a connect error while already
        // reconnecting, each set the state the manager is in.
        Q_EMIT ScriptedSocket::latest()->connected();
        QCoreApplication::processEvents();
        ScriptedSocket::latest()->dropTransport();
        QCoreApplication::processEvents();
        Q_EMIT ScriptedSocket::latest()->connectError(QStringLiteral("xhr poll error"));
        QCoreApplication::processEvents();
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
        QCOMPARE(publishedStates(), (QList<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected,
                                                             ConnectionState::Reconnecting}));
    }

    void appResumeSync()
    {
        QVERIFY(connectManager());
        m_clock->advance(5000);
        ScriptedSocket::sent().clear();
        // Sends within the call itself, as neither the clock nor the event loop runs before the
        // names are compared: the five sync requests first, then app_resumed.
        m_manager->performAppResumeSync();
        QCOMPARE(ScriptedSocket::sentNames(), enhancedSyncEvents + QStringList{"app_resumed"});
        const QJsonObject resumed = ScriptedSocket::sent().last().second;
        QCOMPARE(resumed.value("reason").toString(), QStringLiteral("app_foreground"));
        QCOMPARE(resumed.value("last_active").toString(), IsoTime::toLocalIso(*m_manager->lastConnectedAt()));
    }

private:
    // Starts initialize without waiting, so a test can act while it is under way. The optional is
    // empty until the call finishes and then holds its result. The callback shares ownership of
    // it, so it remains valid even if the test has returned; with the manager as context, the
    // callback is not run once the manager is gone.
    std::shared_ptr<std::optional<bool>> startInitialize()
    {
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->initialize(QStringLiteral("device-7"), QStringLiteral("secret-token")),
                       m_manager.get(), [outcome](bool connected) { *outcome = connected; });
        return outcome;
    }

    // Connects without moving the clock, so the sync due after 2 s is still pending when this
    // returns; tests that want it out of the way advance by 5 s. It overwrites the scripted
    // outcome and empties the sent list, but leaves the attempt times as they are.
    bool connectManager()
    {
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Connect);
        auto outcome = startInitialize();
        for (int i = 0; i < 20 && !outcome->has_value(); ++i)
            QCoreApplication::processEvents();
        ScriptedSocket::sent().clear();
        return outcome->value_or(false) && m_manager->connectionState() == ConnectionState::Connected;
    }

    // Reads what the spy has caught so far and processes no events itself, so a caller that has
    // just caused a change has to do that first.
    QList<ConnectionState> publishedStates() const
    {
        QList<ConnectionState> states;
        for (const auto &arguments : *m_states)
            states.append(arguments.first().value<ConnectionState>());
        return states;
    }

    // Unlike publishedStates, this runs the event loop before reading, so errors still queued are
    // included. That can also deliver other pending signals, which matters to a test that counts
    // messages.
    QStringList errorTexts()
    {
        QCoreApplication::processEvents();
        QStringList texts;
        for (const auto &arguments : *m_errors)
            texts.append(arguments.first().toString());
        return texts;
    }

    // The clock is declared first and so destroyed last, after its scope and the objects above it.
    // In normal runs cleanup has already reset these pointers in its own order.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_scope;
    std::unique_ptr<ScriptedSocket::Scope> m_sockets;
    std::unique_ptr<WebSocketManager> m_manager;
    std::unique_ptr<QSignalSpy> m_states;
    std::unique_ptr<QSignalSpy> m_errors;
    std::unique_ptr<QSignalSpy> m_messages;
    // Read by the resolver through a pointer at each lookup, and set back to true by init, so a
    // test that clears it does not affect the next.
    bool m_networkUp = true;
};

VELMORA_TEST(WebSocketManagerTest)
#include "WebSocketManagerTest.moc"
