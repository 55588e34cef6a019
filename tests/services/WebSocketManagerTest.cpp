#include "net/SocketIoClientInterface.h"
#include "services/SocketEvents.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IsoTime.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// A scripted socket: each connection attempt ends as the test set it up, on the next
// turn of the event loop; it records what the manager sends and lets the test deliver
// server events or drop the transport.
class FakeManagerSocket : public SocketIoClientInterface
{
    Q_OBJECT
public:
    enum class Outcome { Connect, ConnectError, Refuse, Silent };

    using SocketIoClientInterface::SocketIoClientInterface;

    void connectToServer(const SocketIoOptions &options) override
    {
        m_options = options;
        attemptTimes().append(Clock::currentMs());
        const Outcome result = nextOutcome();
        QPointer<FakeManagerSocket> self(this);
        QMetaObject::invokeMethod(
            this, [self, result]() {
                if (!self)
                    return;
                switch (result) {
                case Outcome::Connect:
                    self->m_connected = true;
                    Q_EMIT self->connected();
                    break;
                case Outcome::ConnectError:
                    Q_EMIT self->connectError(QStringLiteral("xhr poll error"));
                    break;
                case Outcome::Refuse:
                    Q_EMIT self->errorReceived(QJsonObject{{QStringLiteral("message"), QStringLiteral("refused")}});
                    break;
                case Outcome::Silent:
                    break;
                }
            },
            Qt::QueuedConnection);
    }
    void disconnectFromServer() override
    {
        if (!m_connected)
            return;
        m_connected = false;
        Q_EMIT disconnected(QStringLiteral("io client disconnect"));
    }
    bool emitEvent(const QString &event, const QJsonValue &data) override
    {
        if (isReservedEventName(event)) {
            Q_EMIT eventReceived(event, QJsonArray{data});
            return false;
        }
        if (!m_connected)
            return false;
        sent().append({event, data.toObject()});
        return true;
    }
    bool isConnected() const override { return m_connected; }
    QString id() const override { return m_connected ? QStringLiteral("fake-sid") : QString(); }

    void deliver(const QString &event, const QJsonValue &payload) { Q_EMIT eventReceived(event, QJsonArray{payload}); }
    void drop(const QString &reason)
    {
        m_connected = false;
        Q_EMIT disconnected(reason);
    }
    SocketIoOptions options() const { return m_options; }

    static Outcome &nextOutcome()
    {
        static Outcome outcome = Outcome::Connect;
        return outcome;
    }
    static QList<qint64> &attemptTimes()
    {
        static QList<qint64> times;
        return times;
    }
    static QList<QPair<QString, QJsonObject>> &sent()
    {
        static QList<QPair<QString, QJsonObject>> events;
        return events;
    }
    static QStringList sentNames()
    {
        QStringList names;
        for (const auto &event : sent())
            names.append(event.first);
        return names;
    }
    static QPointer<FakeManagerSocket> &latest()
    {
        static QPointer<FakeManagerSocket> socket;
        return socket;
    }

private:
    SocketIoOptions m_options;
    bool m_connected = false;
};

const QStringList enhancedSyncEvents = {"get_recent_messages", "get_all_offline_messages", "sync_all_groups",
                                        "sync_all_private_chats", "get_message_status_updates"};
const QStringList restoredBurstEvents = {"request_group_devices_status", "get_online_devices", "sync_messages",
                                         "force_sync_group_history", "get_recent_messages", "get_offline_messages",
                                         "sync_all_group_messages", "sync_all_private_messages",
                                         "device_activity_update"};
const QStringList reboundEvents = {"new_group_message", "new_message", "file_message_received",
                                   "group_file_message", "device_joined_group", "device_left_group",
                                   "pong", "server_ping", "connection_test_response"};

} // namespace

class WebSocketManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        TestEnvironment::wipeAppData();
        m_clock = std::make_unique<ManualClock>();
        m_scope = std::make_unique<ManualClock::Scope>(*m_clock);
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::Connect;
        FakeManagerSocket::attemptTimes().clear();
        FakeManagerSocket::sent().clear();
        SocketIoClientInterface::setFactory([](QObject *parent) -> SocketIoClientInterface * {
            auto *socket = new FakeManagerSocket(parent);
            FakeManagerSocket::latest() = socket;
            return socket;
        });
        m_networkUp = true;
        m_manager = std::make_unique<WebSocketManager>();
        bool *networkUp = &m_networkUp;
        m_manager->setHostResolver([networkUp](QString, int) -> QCoro::Task<HostLookupResult> {
            co_return *networkUp ? HostLookupResult::Resolved : HostLookupResult::Failed;
        });
        m_states = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onConnectionStateChanged);
        m_errors = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onError);
        m_messages = std::make_unique<QSignalSpy>(m_manager.get(), &WebSocketManager::onMessageReceived);
    }

    void cleanup()
    {
        m_states.reset();
        m_errors.reset();
        m_messages.reset();
        m_manager.reset();
        QCoreApplication::processEvents();
        SocketIoClientInterface::setFactory({});
        m_scope.reset();
        m_clock.reset();
    }

    void connectsWithTheHandshakeQuery()
    {
        QVERIFY(connectManager());
        const SocketIoOptions options = FakeManagerSocket::latest()->options();
        QCOMPARE(options.path, QStringLiteral("/ws"));
        QCOMPARE(options.timeoutMs, 8000);
        QCOMPARE(options.transports, QStringList({"websocket", "polling"}));
        const QList<QPair<QString, QString>> query{{"deviceId", "device-7"}, {"token", "secret-token"}};
        QCOMPARE(options.query, query);
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Connected}));
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("connectionState").toString(), QStringLiteral("ConnectionState.connected"));
        QCOMPARE(info.value("networkStatus").toString(), QStringLiteral("NetworkStatus.available"));
        QCOMPARE(info.value("socketId").toString(), QStringLiteral("fake-sid"));
        QCOMPARE(info.value("deviceId").toString(), QStringLiteral("device-7"));
    }

    void infoBeforeAnyConnection()
    {
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("connectionState").toString(), QStringLiteral("ConnectionState.disconnected"));
        QCOMPARE(info.value("networkStatus").toString(), QStringLiteral("NetworkStatus.unknown"));
        QCOMPARE(info.value("isConnected").toBool(true), false);
        QCOMPARE(info.value("maxReconnectAttempts").toInt(), 8);
        QVERIFY(info.value("lastSuccessfulConnection").isNull());
        QVERIFY(info.value("lastMessageReceived").isNull());
        QVERIFY(info.value("socketId").isNull());
        QVERIFY(info.value("deviceId").isNull());
    }

    // Eight attempts 3, 6, 12, 25, 50, 120, 300 and 600 s after the respective
    // failures; the ninth scheduling ends in failed.
    void backOff_data()
    {
        QTest::addColumn<bool>("connectFirst");
        QTest::newRow("never connects") << false;
        QTest::newRow("connection lost") << true;
    }
    void backOff()
    {
        QFETCH(bool, connectFirst);
        if (connectFirst) {
            QVERIFY(connectManager());
            FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::ConnectError;
            FakeManagerSocket::attemptTimes().clear();
            FakeManagerSocket::attemptTimes().append(Clock::currentMs());
            FakeManagerSocket::latest()->drop(QStringLiteral("transport close"));
        } else {
            FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::ConnectError;
            startInitialize();
        }
        m_clock->advance(2000 * 1000);

        const QList<qint64> times = FakeManagerSocket::attemptTimes();
        QList<qint64> gaps;
        for (int i = 1; i < times.size(); ++i)
            gaps.append((times.at(i) - times.at(i - 1)) / 1000);
        QCOMPARE(gaps, QList<qint64>({3, 6, 12, 25, 50, 120, 300, 600}));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
        QCOMPARE(publishedStates().last(), ConnectionState::Failed);
        QVERIFY(errorTexts().contains(QString::fromUtf8("连接失败，已达到最大重连次数")));
        const QJsonObject info = m_manager->getConnectionInfo();
        QCOMPARE(info.value("reconnectAttempts").toInt(), 8);
        QCOMPARE(m_clock->activeTimerCount(), 0);
    }

    void serverDisconnectDoesNotReconnect_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<ConnectionState>("expected");
        QTest::addColumn<int>("nextAttemptMs");
        QTest::newRow("server closed the socket") << "io server disconnect" << ConnectionState::Disconnected << -1;
        QTest::newRow("logged out elsewhere") << "logged_out" << ConnectionState::Disconnected << -1;
        QTest::newRow("transport closed") << "transport close" << ConnectionState::Reconnecting << 3000;
        QTest::newRow("ping timeout") << "ping timeout" << ConnectionState::Reconnecting << 3000;
    }
    void serverDisconnectDoesNotReconnect()
    {
        QFETCH(QString, reason);
        QFETCH(ConnectionState, expected);
        QFETCH(int, nextAttemptMs);
        QVERIFY(connectManager());
        m_clock->advance(5000); // past the enhanced sync's one-shot
        FakeManagerSocket::attemptTimes().clear();
        const qint64 lostAt = Clock::currentMs();
        FakeManagerSocket::latest()->drop(reason);
        QCoreApplication::processEvents();
        QCOMPARE(m_manager->connectionState(), expected);
        m_clock->advance(10000);
        if (nextAttemptMs < 0) {
            QVERIFY(FakeManagerSocket::attemptTimes().isEmpty());
            QVERIFY(errorTexts().contains(QString::fromUtf8("您已从其他设备登出，连接已断开")));
        } else {
            QVERIFY(!FakeManagerSocket::attemptTimes().isEmpty());
            QCOMPARE(FakeManagerSocket::attemptTimes().first() - lostAt, qint64(nextAttemptMs));
            QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        }
    }

    // A first connection asks for what was missed 2 s later; a connection after a loss
    // sends the connection-restored burst 1 s later and tells the readers to refresh.
    void requestsAfterConnecting()
    {
        QVERIFY(connectManager());
        m_clock->advance(1999);
        QVERIFY(FakeManagerSocket::sent().isEmpty());
        m_clock->advance(1);
        QCOMPARE(FakeManagerSocket::sentNames(), enhancedSyncEvents);
        const QString connectedAt = IsoTime::toLocalIso(*m_manager->lastConnectedAt());
        QCOMPARE(FakeManagerSocket::sent().at(1).second.value("since").toString(), connectedAt);

        FakeManagerSocket::sent().clear();
        FakeManagerSocket::latest()->drop(QStringLiteral("transport close"));
        m_clock->advance(3000);
        QCOMPARE(m_manager->connectionState(), ConnectionState::Connected);
        m_messages->clear();
        m_clock->advance(999);
        QVERIFY(FakeManagerSocket::sent().isEmpty());
        m_clock->advance(1);
        QCOMPARE(FakeManagerSocket::sentNames(), restoredBurstEvents);
        const QJsonObject activity = FakeManagerSocket::sent().last().second;
        QCOMPARE(activity.value("reason").toString(), QStringLiteral("connection_restored"));
        QCOMPARE(activity.value("status").toString(), QStringLiteral("active"));
        QCoreApplication::processEvents();
        QCOMPARE(m_messages->size(), 1);
        const QJsonObject refresh = m_messages->first().first().toJsonObject();
        QCOMPARE(refresh.value("type").toString(), QStringLiteral("force_refresh_history"));
        QCOMPARE(refresh.value("data").toObject().value("sync_limit").toInt(), 50);
    }

    void activeSyncEveryFiveMinutes()
    {
        QVERIFY(connectManager());
        m_clock->advance(299999);
        FakeManagerSocket::sent().clear();
        m_clock->advance(1);
        QCOMPARE(FakeManagerSocket::sentNames(), QStringList({"get_recent_messages", "request_group_devices_status", "get_online_devices"}));
        QCOMPARE(FakeManagerSocket::sent().last().second.value("reason").toString(), QStringLiteral("active_sync"));
    }

    // The receive test: sent every 120 s; an answer within 3 s changes nothing, no
    // answer re-binds nine handlers and asks for what was missed.
    void receiveTest_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("rebinds");
        QTest::newRow("answered") << "message_receive_test_response" << false;
        QTest::newRow("unanswered") << QString() << true;
        QTest::newRow("connection test answer before a re-binding") << "connection_test_response" << true;
    }
    void receiveTest()
    {
        QFETCH(QString, answer);
        QFETCH(bool, rebinds);
        QVERIFY(connectManager());
        m_clock->advance(5000);
        FakeManagerSocket::sent().clear();
        m_clock->advance(115000);
        QCOMPARE(FakeManagerSocket::sentNames(), QStringList({"message_receive_test"}));
        const QJsonValue testId = FakeManagerSocket::sent().first().second.value("test_id");
        QCOMPARE(testId.toInteger(), Clock::currentMs());
        QCOMPARE(m_manager->pendingReceiveTests().size(), 1);
        FakeManagerSocket::sent().clear();
        if (!answer.isEmpty())
            FakeManagerSocket::latest()->deliver(answer, QJsonObject{{"test_id", testId}});
        m_clock->advance(3000);
        QVERIFY(m_manager->pendingReceiveTests().isEmpty());
        QCOMPARE(FakeManagerSocket::sentNames(), rebinds ? enhancedSyncEvents : QStringList());
        for (const QString &event : reboundEvents)
            QCOMPARE(m_manager->handlerCount(event), 1);
    }

    void reboundHandlersStaySingleAndAnswerConnectionTests()
    {
        QVERIFY(connectManager());
        m_clock->advance(120000 + 3000); // first test unanswered: re-bound
        m_clock->advance(120000 + 3000); // second one too
        for (const QString &event : reboundEvents)
            QCOMPARE(m_manager->handlerCount(event), 1);
        m_clock->advance(120000 - 3000 - 3000);
        QCOMPARE(FakeManagerSocket::sentNames().last(), QStringLiteral("message_receive_test"));
        const QJsonValue testId = FakeManagerSocket::sent().last().second.value("test_id");
        FakeManagerSocket::latest()->deliver(QStringLiteral("connection_test_response"), QJsonObject{{"test_id", testId}});
        QVERIFY(m_manager->pendingReceiveTests().isEmpty());
    }

    void noReceiveTestWhileDisconnected()
    {
        QVERIFY(connectManager());
        m_manager->disconnect();
        FakeManagerSocket::sent().clear();
        m_clock->advance(600000);
        QVERIFY(FakeManagerSocket::sent().isEmpty());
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
        QTest::newRow("unknown event") << "get_unread_counts_response" << QString();
    }
    void publishesServerEvents()
    {
        QFETCH(QString, event);
        QFETCH(QString, type);
        QVERIFY(connectManager());
        m_messages->clear();
        const QJsonObject payload{{"message", QJsonObject{{"content", QString::fromUtf8("你好 😀")}}}};
        FakeManagerSocket::latest()->deliver(event, payload);
        QCOMPARE(m_messages->size(), 0); // never inside the delivering call
        QCoreApplication::processEvents();
        if (type.isEmpty()) {
            QCOMPARE(m_messages->size(), 0);
            QVERIFY(m_manager->getConnectionInfo().value("lastMessageReceived").isNull());
            return;
        }
        QCOMPARE(m_messages->size(), 1);
        const QJsonObject published = m_messages->first().first().toJsonObject();
        QCOMPARE(published.value("type").toString(), type);
        QCOMPARE(published.value("data").toObject(), payload);
        QCOMPARE(published.value("timestamp").toString(), IsoTime::nowLocalIso());
        QCOMPARE(m_manager->getConnectionInfo().value("lastMessageReceived").toString(), IsoTime::nowLocalIso());
    }

    void serverMessageMapPassesUnchanged()
    {
        QVERIFY(connectManager());
        m_messages->clear();
        const QJsonObject payload{{"type", "group_message_sent_confirmation"}, {"messageId", "m-1"}};
        FakeManagerSocket::latest()->deliver(QStringLiteral("message"), payload);
        FakeManagerSocket::latest()->deliver(QStringLiteral("message"), QJsonValue(QStringLiteral("not a map")));
        QCoreApplication::processEvents();
        QCOMPARE(m_messages->size(), 1);
        QCOMPARE(m_messages->first().first().toJsonObject(), payload);
    }

    void serverPingIsAnsweredLocally()
    {
        QVERIFY(connectManager());
        m_clock->advance(5000);
        FakeManagerSocket::sent().clear();
        FakeManagerSocket::latest()->deliver(QStringLiteral("server_ping"), QJsonObject{});
        QVERIFY(FakeManagerSocket::sent().isEmpty());
        QCOMPARE(m_manager->getConnectionInfo().value("lastMessageReceived").toString(), IsoTime::nowLocalIso());
    }

    void emitOnlyWhileConnected()
    {
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        QVERIFY(connectManager());
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        m_manager->emitEvent(QStringLiteral("ping"), AppPingPayload{}.toJson());
        QCOMPARE(FakeManagerSocket::sentNames(), QStringList({"sync_messages"}));
        m_manager->disconnect();
        m_manager->emitEvent(QStringLiteral("sync_messages"), SyncRequestPayload::withReason("manual_sync").toJson());
        QCOMPARE(FakeManagerSocket::sentNames(), QStringList({"sync_messages"}));
    }

    // After a manual disconnect (a logout) and after failed, initialize starts afresh:
    // the new connection reconnects by itself and its back-off begins at 3 s.
    void initializeStartsAfresh_data()
    {
        QTest::addColumn<bool>("afterFailed");
        QTest::newRow("after a manual disconnect") << false;
        QTest::newRow("after failed") << true;
    }
    void initializeStartsAfresh()
    {
        QFETCH(bool, afterFailed);
        if (afterFailed) {
            FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::ConnectError;
            startInitialize();
            m_clock->advance(2000 * 1000);
            QCOMPARE(m_manager->connectionState(), ConnectionState::Failed);
            FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::Connect;
        } else {
            QVERIFY(connectManager());
            m_manager->disconnect();
        }
        QVERIFY(connectManager());
        QVERIFY(!m_manager->isManualDisconnect());
        QCOMPARE(m_manager->reconnectAttempts(), 0);
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::ConnectError;
        FakeManagerSocket::attemptTimes().clear();
        const qint64 lostAt = Clock::currentMs();
        FakeManagerSocket::latest()->drop(QStringLiteral("transport close"));
        QCoreApplication::processEvents();
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
        m_clock->advance(3000);
        QCOMPARE(FakeManagerSocket::attemptTimes(), QList<qint64>({lostAt + 3000}));
        QCOMPARE(m_manager->connectionState(), ConnectionState::Reconnecting);
    }

    void refusedHandshakeEndsInFailed()
    {
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::Refuse;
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

    void initializeWithoutNetworkFails()
    {
        m_networkUp = false;
        QSignalSpy network(m_manager.get(), &WebSocketManager::onNetworkStatusChanged);
        auto outcome = startInitialize();
        QCoreApplication::processEvents();
        QCOMPARE(*outcome, std::optional<bool>(false));
        QCOMPARE(publishedStates(), QList<ConnectionState>({ConnectionState::Connecting, ConnectionState::Failed}));
        QCOMPARE(errorTexts(), QStringList({QString::fromUtf8("初始化失败: Exception: 网络连接不可用")}));
        QCOMPARE(network.size(), 1);
        QCOMPARE(network.first().first().value<NetworkStatus>(), NetworkStatus::Unavailable);
        QVERIFY(FakeManagerSocket::attemptTimes().isEmpty());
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
        FakeManagerSocket::attemptTimes().clear();
        QCOMPARE(QCoro::waitFor(m_manager->reconnect()), false);
        QCoreApplication::processEvents();
        QCOMPARE(errorTexts().last(), QString::fromUtf8("缺少认证信息，无法重连"));
        QVERIFY(FakeManagerSocket::attemptTimes().isEmpty());
    }

    void reconnectResetsTheAttempts()
    {
        QVERIFY(connectManager());
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::ConnectError;
        FakeManagerSocket::latest()->drop(QStringLiteral("transport close"));
        m_clock->advance(3000 + 6000);
        QCOMPARE(m_manager->reconnectAttempts(), 3);
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::Connect;
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->reconnect(), m_manager.get(), [outcome](bool connected) { *outcome = connected; });
        QCOMPARE(m_manager->connectionState(), ConnectionState::Disconnected);
        m_clock->advance(500);
        QTRY_COMPARE(*outcome, std::optional<bool>(true));
        QCOMPARE(m_manager->reconnectAttempts(), 0);
    }

    void pendingAttemptAfterLogoutDoesNothing()
    {
        QVERIFY(connectManager());
        FakeManagerSocket::latest()->drop(QStringLiteral("transport close"));
        QCoreApplication::processEvents();
        m_manager->clearCredentials();
        FakeManagerSocket::attemptTimes().clear();
        m_clock->advance(10000);
        QVERIFY(FakeManagerSocket::attemptTimes().isEmpty());
    }

    void sameStateIsNotPublishedTwice()
    {
        QVERIFY(connectManager());
        FakeManagerSocket::latest()->deliver(QStringLiteral("pong"), QJsonObject{});
        QCoreApplication::processEvents();
        QCOMPARE(m_states->size(), 2);
    }

    void appResumeSync()
    {
        QVERIFY(connectManager());
        m_clock->advance(5000);
        FakeManagerSocket::sent().clear();
        m_manager->performAppResumeSync();
        QCOMPARE(FakeManagerSocket::sentNames(), enhancedSyncEvents + QStringList{"app_resumed"});
        const QJsonObject resumed = FakeManagerSocket::sent().last().second;
        QCOMPARE(resumed.value("reason").toString(), QStringLiteral("app_foreground"));
        QCOMPARE(resumed.value("last_active").toString(), IsoTime::toLocalIso(*m_manager->lastConnectedAt()));
    }

private:
    std::shared_ptr<std::optional<bool>> startInitialize()
    {
        auto outcome = std::make_shared<std::optional<bool>>();
        QCoro::connect(m_manager->initialize(QStringLiteral("device-7"), QStringLiteral("secret-token")),
                       m_manager.get(), [outcome](bool connected) { *outcome = connected; });
        return outcome;
    }

    bool connectManager()
    {
        FakeManagerSocket::nextOutcome() = FakeManagerSocket::Outcome::Connect;
        auto outcome = startInitialize();
        for (int i = 0; i < 20 && !outcome->has_value(); ++i)
            QCoreApplication::processEvents();
        FakeManagerSocket::sent().clear();
        return outcome->value_or(false) && m_manager->connectionState() == ConnectionState::Connected;
    }

    QList<ConnectionState> publishedStates() const
    {
        QList<ConnectionState> states;
        for (const auto &arguments : *m_states)
            states.append(arguments.first().value<ConnectionState>());
        return states;
    }

    QStringList errorTexts()
    {
        QCoreApplication::processEvents();
        QStringList texts;
        for (const auto &arguments : *m_errors)
            texts.append(arguments.first().toString());
        return texts;
    }

    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_scope;
    std::unique_ptr<WebSocketManager> m_manager;
    std::unique_ptr<QSignalSpy> m_states;
    std::unique_ptr<QSignalSpy> m_errors;
    std::unique_ptr<QSignalSpy> m_messages;
    bool m_networkUp = true;
};

VELMORA_TEST(WebSocketManagerTest)
#include "WebSocketManagerTest.moc"
