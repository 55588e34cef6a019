#pragma once

#include "platform/HostLookup.h"
#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;
class SocketIoClientInterface;

// The socket connection's state, in index order.
enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting, Failed };
// The manager's own view of the network, in index order.
enum class NetworkStatus { Unknown, Available, Unavailable };

// "ConnectionState.connected", "NetworkStatus.unknown", ...
QString connectionStateText(ConnectionState state);
QString networkStatusText(NetworkStatus status);

// The outcome of one host-name look-up.
// The application's one Socket.IO connection to the server. It connects with the
// server device id and the bearer token, publishes its state and its view of the
// network, reconnects by its own back-off (3, 6, 12, 25, 50, 120, 300, 600 s, then
// failed; an attempt whose handshake is refused or unanswered moves on to the next),
// checks every 120 s that server events still arrive (3 s to answer), asks
// every 300 s for recent messages and presence, and after every connection asks for
// what was missed. Every server event is published on onMessageReceived; other parts
// of the program send their events through emitEvent().
//
// Streams are signals published after the publishing call has returned, in
// publication order, so a listener never runs inside the manager; subscribing with
// Qt::QueuedConnection is fine too. connectionState() changes at once, before the
// stream's listeners hear of it. The manager writes no log lines: its failures are
// texts on onError. Timers and delays run on the clock seam.
//
// Process-wide single instance (instance()); tests may construct their own.
class WebSocketManager : public QObject
{
    Q_OBJECT
    friend class SharedInstance<WebSocketManager>;

public:
    static WebSocketManager &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    explicit WebSocketManager(QObject *parent = nullptr);
    ~WebSocketManager() override;

    static constexpr int maxReconnectAttempts = 8;
    static constexpr int connectionTimeoutMs = 8000;
    static constexpr int connectionWaitMs = 13000;
    static constexpr int receiveTestIntervalMs = 120000;
    static constexpr int receiveTestAnswerMs = 3000;
    static constexpr int activeSyncIntervalMs = 300000;
    static constexpr int networkLookupLimitMs = 3000;
    static constexpr int serverLookupLimitMs = 5000;
    // The back-off before attempt n (0-based).
    static int reconnectDelayMs(int attempt);

    // Connects with the server device id and the bearer token; answers whether the
    // connection was up within 13 s. Clears a manual disconnect and the attempt count,
    // so that a fresh login reconnects by itself again. When the wait ends without a
    // connection and nothing else took charge (still connecting), the state becomes failed.
    QCoro::Task<bool> initialize(QString deviceId, QString token);
    // Sends one event with its payload while the socket is connected; otherwise drops
    // it. Nothing is queued, nothing is raised. Reserved names ("ping", "pong", ...)
    // reach only this client's own listeners.
    void emitEvent(const QString &event, const QJsonObject &payload);
    // A manual reconnection with the stored credentials: disconnect, 500 ms, reset the
    // attempt count, initialize. Answers false at once without stored credentials.
    QCoro::Task<bool> reconnect();
    // A manual disconnection: timers stopped, socket closed, state disconnected; nothing
    // reconnects by itself until reconnect() or initialize().
    void disconnect();
    // Forgets the device id and the token (logout): reconnect() and the start-up resume
    // then have nothing to connect with, and a scheduled attempt does nothing.
    void clearCredentials();
    // disconnect(), then the streams publish nothing more.
    void dispose();

    // SocketConnectionInfo: "connectionState", "networkStatus", "isConnected",
    // "reconnectAttempts", "maxReconnectAttempts", "lastSuccessfulConnection",
    // "lastMessageReceived", "socketId", "deviceId".
    QJsonObject getConnectionInfo() const;
    // "get_unread_counts" while connected.
    void requestUnreadCounts();
    // Start-up: while connected, the enhanced sync and "app_resumed"; otherwise
    // initialize with the stored credentials 1 s later and, when that connects, the
    // enhanced sync 2 s after it.
    void performAppResumeSync();

    ConnectionState connectionState() const { return m_connectionState; }
    NetworkStatus networkStatus() const { return m_networkStatus; }
    bool isConnected() const { return m_connectionState == ConnectionState::Connected; }
    // When the current connection was established (sent as "since"/"last_active").
    std::optional<QDateTime> lastConnectedAt() const { return m_lastConnectedAt; }
    std::optional<QDateTime> lastSuccessfulConnection() const { return m_lastSuccessfulConnection; }
    std::optional<QDateTime> lastMessageReceived() const { return m_lastMessageReceived; }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    bool isManualDisconnect() const { return m_isManualDisconnect; }
    bool hasCredentials() const { return m_deviceId && m_token; }
    // Whether something other than the user may bring the connection back: credentials
    // are stored and the connection was not closed by hand.
    bool mayReconnectAutomatically() const { return hasCredentials() && !m_isManualDisconnect; }
    std::optional<QString> deviceId() const { return m_deviceId; }
    // Receive tests sent and not yet answered.
    QList<qint64> pendingReceiveTests() const { return m_pendingReceiveTests.keys(); }
    // Handlers bound on the current socket for one server event.
    int handlerCount(const QString &event) const { return int(m_handlers.value(event).size()); }

    // The names the network check looks up, in order: the server's own host, then the
    // public names (or those VELMORA_PROBE_HOSTS gives).
    static QStringList probeHosts();

Q_SIGNALS:
    void onConnectionStateChanged(ConnectionState state);
    // The end of an initialize's attempt, for the calls that joined it.
    void connectAttemptFinished(bool connected);
    void onNetworkStatusChanged(NetworkStatus status);
    // SocketStreamEvent maps, server "message" maps and ForceRefreshHistoryEvent.
    void onMessageReceived(const QJsonObject &event);
    void onError(const QString &text);

private:
    using Handler = std::function<void(const QJsonValue &payload)>;

    void setConnectionState(ConnectionState state);
    void setNetworkStatus(NetworkStatus status);
    void publishMessage(const QJsonObject &event);
    void publishError(const QString &text);

    QCoro::Task<bool> waitForConnection();
    void finishAttempt(quint64 call, bool connected);
    QCoro::Task<bool> joinAttempt();
    void createSocketConnection();
    void cleanupSocket();
    void setupEventHandlers();
    void refreshEventHandlers();
    void bind(const QString &event, Handler handler);
    void dispatch(const QString &event, const QJsonArray &args);
    Handler stampingHandler();
    Handler publishingHandler(const QString &type);
    Handler serverPingHandler();
    Handler receiveTestAnswerHandler();
    void stamp();

    QCoro::Task<bool> checkNetworkConnectivity();
    QCoro::Task<bool> checkServerConnectivity();

    void onConnectionEstablished();
    void onConnectionLost(const QString &reason);
    void handleConnectionError(const QString &message);
    void handleSocketError(const QJsonValue &data);
    void scheduleReconnect();
    QCoro::Task<> attemptReconnect();
    void stopAllTimers();
    void stopConnectedTimers();

    void performMessageReceiveTest();
    void performActiveSync();
    void performEnhancedSync();
    void performConnectionRestoredSync();
    bool socketConnected() const;
    void sendToSocket(const QString &event, const QJsonObject &payload);
    QJsonValue lastConnectedAtValue() const;

    SocketIoClientInterface *m_socket = nullptr;
    ConnectionState m_connectionState = ConnectionState::Disconnected;
    NetworkStatus m_networkStatus = NetworkStatus::Unknown;
    int m_reconnectAttempts = 0;
    ClockTimer *m_reconnectTimer = nullptr;
    ClockTimer *m_messageReceiveTestTimer = nullptr;
    ClockTimer *m_activeSyncTimer = nullptr;
    bool m_isManualDisconnect = false;
    bool m_isReconnecting = false;
    std::optional<QDateTime> m_lastSuccessfulConnection;
    std::optional<QDateTime> m_lastMessageReceived;
    std::optional<QDateTime> m_lastConnectedAt;
    bool m_wasOffline = false;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_token;
    QMap<qint64, QDateTime> m_pendingReceiveTests;
    QHash<QString, QList<Handler>> m_handlers;
    quint64 m_initializeCalls = 0;
    // An initialize is between its start and its outcome.
    bool m_attemptUnderWay = false;
    bool m_disposed = false;
};
