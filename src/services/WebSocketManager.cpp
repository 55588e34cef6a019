/*
 * Keeps one Socket.IO connection to the relay server for the current login and turns what arrives
 * on it into queued Qt signals. initialize checks name resolution, builds a socket and waits for
 * the connected state; a loss goes through scheduleReconnect and attemptReconnect, which build a
 * fresh socket after growing delays. Incoming events pass through dispatch to the handlers in
 * m_handlers, which note the arrival time and publish messages. While connected, two timers test
 * whether answers still arrive and request recent data. The coroutines share their state with
 * disconnect and later logins, so they recheck it after a suspension.
 */
#include "services/WebSocketManager.h"

#include "config/AppSettings.h"
#include "net/SocketIoClientInterface.h"
#include "platform/HostLookup.h"
#include "services/SocketEvents.h"
#include "services/StatusRefreshManager.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IsoTime.h"

#include <QJsonDocument>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <array>
#include <limits>

namespace {

// The back-off before each reconnection attempt; after the last one the state is failed.
constexpr std::array<int, WebSocketManager::maxReconnectAttempts> reconnectDelaysSeconds = {3,  6,   12,  25,
                                                                                            50, 120, 300, 600};

// Public names that resolve wherever name resolution works at all; looked up in this order.
const QStringList builtInProbeHosts = {QStringLiteral("dns.google"), QStringLiteral("one.one.one.one"),
                                       QStringLiteral("www.microsoft.com")};

// A missing time becomes JSON null, so the keys of getConnectionInfo and the sync payloads keep
// their place instead of vanishing.
QJsonValue timeValue(const std::optional<QDateTime> &time)
{
    return time ? QJsonValue(IsoTime::toLocalIso(*time)) : QJsonValue(QJsonValue::Null);
}

// The pending receive-test id a payload names, by integer equality.
std::optional<qint64> testIdOf(const QJsonValue &payload)
{
    if (!payload.isObject())
        return std::nullopt;
    const QJsonValue id = payload.toObject().value(QStringLiteral("test_id"));
    if (!id.isDouble())
        return std::nullopt;
    // toInteger returns its argument when the number is not whole, so the lowest qint64 serves as
    // the marker: 5 gives 5, while 5.5 gives the marker and therefore no id. An id equal to the
    // marker itself is refused too.
    constexpr qint64 notIntegral = std::numeric_limits<qint64>::min();
    const qint64 value = id.toInteger(notIntegral);
    if (value == notIntegral)
        return std::nullopt;
    return value;
}

// Strings go out without quotes, objects and arrays as compact JSON, and null or undefined as
// "null".
QString errorDataText(const QJsonValue &data)
{
    if (data.isString())
        return data.toString();
    if (data.isObject())
        return QString::fromUtf8(QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact));
    if (data.isArray())
        return QString::fromUtf8(QJsonDocument(data.toArray()).toJson(QJsonDocument::Compact));
    if (data.isBool())
        return data.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // QString::number keeps six significant digits here: 401 gives "401", 1234567 gives
    // "1.23457e+06".
    if (data.isDouble())
        return QString::number(data.toDouble());
    return QStringLiteral("null");
}

// Ends one wait with a result; the awaiting coroutine resumes on finished().
class OutcomeWaiter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void finish(int outcome)
    {
        // The first result wins. A time limit and a state change may both report, and the second
        // must neither alter the result nor emit again.
        if (m_outcome)
            return;
        // Stored before the signal, since the waiting coroutine resumes inside the emit and may
        // read outcome() there.
        m_outcome = outcome;
        Q_EMIT finished(outcome);
    }
    std::optional<int> outcome() const { return m_outcome; }

Q_SIGNALS:
    void finished(int outcome);

private:
    std::optional<int> m_outcome;
};

// Answers at once when the result is already there: finished() is emitted a single time, so a wait
// begun after it would not end.
QCoro::Task<int> awaitOutcome(OutcomeWaiter *waiter)
{
    if (waiter->outcome())
        co_return *waiter->outcome();
    auto finished = qCoro(waiter, &OutcomeWaiter::finished);
    co_return co_await finished;
}

} // namespace

// The switch has no default, so a compiler can warn when a new state lacks its text; a value
// outside the enumeration falls through to an empty string.
QString connectionStateText(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Disconnected:
        return QStringLiteral("ConnectionState.disconnected");
    case ConnectionState::Connecting:
        return QStringLiteral("ConnectionState.connecting");
    case ConnectionState::Connected:
        return QStringLiteral("ConnectionState.connected");
    case ConnectionState::Reconnecting:
        return QStringLiteral("ConnectionState.reconnecting");
    case ConnectionState::Failed:
        return QStringLiteral("ConnectionState.failed");
    }
    return {};
}

QString networkStatusText(NetworkStatus status)
{
    switch (status) {
    case NetworkStatus::Unknown:
        return QStringLiteral("NetworkStatus.unknown");
    case NetworkStatus::Available:
        return QStringLiteral("NetworkStatus.available");
    case NetworkStatus::Unavailable:
        return QStringLiteral("NetworkStatus.unavailable");
    }
    return {};
}

WebSocketManager &WebSocketManager::instance()
{
    return SharedInstance<WebSocketManager>::get();
}

void WebSocketManager::resetInstance()
{
    SharedInstance<WebSocketManager>::reset();
}

WebSocketManager::WebSocketManager(QObject *parent) : QObject(parent) { }

WebSocketManager::~WebSocketManager()
{
    SharedInstance<WebSocketManager>::released(this);
    // The listeners go before the close, so that a disconnected signal from the socket does not
    // call back into an object being destroyed. The class has its own disconnect, which hides the
    // QObject one; hence the qualified call.
    if (m_socket) {
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->disconnectFromServer();
    }
}

// Maps a zero-based attempt to milliseconds, clamped to the table: 0 gives 3000, 7 gives 600000,
// and 8 or more stays at 600000. A negative attempt counts as 0.
int WebSocketManager::reconnectDelayMs(int attempt)
{
    const int index = qBound(0, attempt, int(reconnectDelaysSeconds.size()) - 1);
    return reconnectDelaysSeconds[size_t(index)] * 1000;
}

// The hosts in lookup order. Configured hosts replace the built-in ones entirely; they are not
// merged.
QStringList WebSocketManager::probeHosts()
{
    const QStringList configured = AppSettings::instance().probeHosts();
    QStringList hosts = configured.isEmpty() ? builtInProbeHosts : configured;
    // The server's own host comes first: a machine on a LAN, or without public name
    // resolution, can still reach a relay whose name (or address) it knows.
    const QString server = QUrl(AppSettings::instance().serverUrl()).host();
    // Removing before prepending keeps the server's host from being looked up twice: hosts a, b, c
    // with server b become b, a, c. A server URL without a host leaves the list as it was.
    if (!server.isEmpty()) {
        hosts.removeAll(server);
        hosts.prepend(server);
    }
    return hosts;
}

// ---- publishing ----------------------------------------------------------------

void WebSocketManager::setConnectionState(ConnectionState state)
{
    if (state == m_connectionState)
        return;
    // The member changes at once while the signal waits for the event loop. A listener therefore
    // gets the state captured here, which may already be older than m_connectionState; code in
    // this class that needs the present state reads the member.
    m_connectionState = state;
    if (m_disposed)
        return;
    // Queued, so that listeners do not run in the middle of the method that changed the state.
    // With this as the context object, a call still waiting is dropped when the manager is
    // destroyed.
    QMetaObject::invokeMethod(
        this, [this, state]() { Q_EMIT onConnectionStateChanged(state); }, Qt::QueuedConnection);
}

void WebSocketManager::setNetworkStatus(NetworkStatus status)
{
    if (status == m_networkStatus)
        return;
    m_networkStatus = status;
    if (m_disposed)
        return;
    QMetaObject::invokeMethod(
        this, [this, status]() { Q_EMIT onNetworkStatusChanged(status); }, Qt::QueuedConnection);
}

// The event is captured by value, because the emit happens after the caller has returned.
void WebSocketManager::publishMessage(const QJsonObject &event)
{
    if (m_disposed)
        return;
    QMetaObject::invokeMethod(
        this, [this, event]() { Q_EMIT onMessageReceived(event); }, Qt::QueuedConnection);
}

void WebSocketManager::publishError(const QString &text)
{
    if (m_disposed)
        return;
    QMetaObject::invokeMethod(
        this, [this, text]() { Q_EMIT onError(text); }, Qt::QueuedConnection);
}

// ---- connecting ----------------------------------------------------------------

QCoro::Task<bool> WebSocketManager::initialize(QString deviceId, QString token)
{
    // Becomes null when the manager is destroyed during a suspension; no member may be touched
    // after a co_await before this has been checked.
    QPointer<WebSocketManager> self(this);
    // A connect asked for while one of the same login is up or under way joins it: one
    // socket and one handshake, however many start-up steps ask.
    if (!m_isManualDisconnect && m_deviceId == deviceId && m_token == token) {
        if (m_connectionState == ConnectionState::Connected && m_socket)
            co_return true;
        // The same login is already being connected, so the caller shares that result instead of
        // replacing the socket under it.
        if (m_attemptUnderWay) {
            QCoro::Task<bool> joining = joinAttempt();
            co_return co_await joining;
        }
    }
    // Numbers this call so that it can tell, once resumed, whether a later one has taken over. If
    // call 1 is suspended when call 2 starts, call 1 finds 1 against 2 and leaves the state alone.
    const quint64 call = ++m_initializeCalls;
    m_attemptUnderWay = true;
    // Asked to connect after a dispose (a root torn down while the program goes on, as
    // in tests): the manager publishes again.
    m_disposed = false;
    m_deviceId = deviceId;
    m_token = token;
    // A new login must be able to reconnect by itself, and must start its back-off
    // from the first delay, whatever an earlier session left behind.
    m_isManualDisconnect = false;
    m_reconnectAttempts = 0;
    setConnectionState(ConnectionState::Connecting);

    bool networkAvailable = false;
    // An exception from the lookup counts as having no network, so it ends in the failed state
    // below rather than leaving the manager at connecting.
    try {
        QCoro::Task<bool> checking = checkNetworkConnectivity();
        networkAvailable = co_await checking;
    } catch (...) {
        networkAvailable = false;
    }
    if (!self)
        co_return false;
    // A disconnect or a logout during the check, or a later login, is not undone here.
    if (call != m_initializeCalls || m_isManualDisconnect || m_deviceId != deviceId || m_token != token) {
        finishAttempt(call, false);
        co_return false;
    }
    if (!networkAvailable) {
        publishError(QStringLiteral("初始化失败: ") + AppError(QStringLiteral("网络连接不可用")).text());
        setConnectionState(ConnectionState::Failed);
        finishAttempt(call, false);
        co_return false;
    }
    // A throw while building the socket settles the attempt like a missing network: error text,
    // failed state, and joined callers released by finishAttempt.
    try {
        createSocketConnection();
    } catch (...) {
        publishError(QStringLiteral("初始化失败: ") + currentErrorText(std::current_exception()));
        setConnectionState(ConnectionState::Failed);
        finishAttempt(call, false);
        co_return false;
    }
    // The wait subscribes after the socket was told to connect. Nothing is lost by that, since
    // state changes are delivered from the event loop, which does not run between the two steps.
    QCoro::Task<bool> connecting = waitForConnection();
    const bool connected = co_await connecting;
    if (!self)
        co_return false;
    // A refused handshake reports only an error: without this the state would stay at
    // connecting for good. A later initialize owns the state, and while reconnecting the
    // back-off decides.
    if (!connected && call == m_initializeCalls && m_connectionState == ConnectionState::Connecting)
        setConnectionState(ConnectionState::Failed);
    finishAttempt(call, connected);
    co_return connected;
}

// Closes the attempt and wakes the callers that joined it. Each way out of initialize after the
// attempt began passes here, except when the manager is gone; otherwise later calls with the same
// login would join an attempt that no longer runs.
void WebSocketManager::finishAttempt(quint64 call, bool connected)
{
    if (call != m_initializeCalls)
        return; // a later initialize owns the attempt now
    // Cleared before the signal: joined callers resume inside the emit, and one that calls
    // initialize again must start a new attempt, not wait for a signal that has already gone out.
    m_attemptUnderWay = false;
    Q_EMIT connectAttemptFinished(connected);
}

// Waits for the result of the attempt under way. There is no time limit here: it ends with
// connectAttemptFinished or, as false, with the destruction of the manager.
QCoro::Task<bool> WebSocketManager::joinAttempt()
{
    auto *waiter = new OutcomeWaiter;
    QObject::connect(this, &WebSocketManager::connectAttemptFinished, waiter,
                     [waiter](bool connected) { waiter->finish(connected ? 1 : 0); });
    QObject::connect(this, &QObject::destroyed, waiter, [waiter]() { waiter->finish(0); });
    QCoro::Task<int> waiting = awaitOutcome(waiter);
    const int outcome = co_await waiting;
    waiter->deleteLater();
    co_return outcome == 1;
}

// True once the connected state is published, false on failed, on the time limit or on
// destruction. Reconnecting does not end the wait, so a first attempt that fails can still succeed
// through the back-off within connectionWaitMs.
QCoro::Task<bool> WebSocketManager::waitForConnection()
{
    enum Outcome { NotConnected = 0, Connected = 1 };
    auto *waiter = new OutcomeWaiter;
    // A child of the waiter, so deleting the waiter removes the timer too.
    ClockTimer *limit = Clock::instance()->createTimer(waiter);
    limit->setSingleShot(true);
    QObject::connect(limit, &ClockTimer::timeout, waiter, [waiter]() { waiter->finish(NotConnected); });
    QObject::connect(this, &WebSocketManager::onConnectionStateChanged, waiter, [waiter](ConnectionState state) {
        if (state == ConnectionState::Connected)
            waiter->finish(Connected);
        else if (state == ConnectionState::Failed)
            waiter->finish(NotConnected);
    });
    QObject::connect(this, &QObject::destroyed, waiter, [waiter]() { waiter->finish(NotConnected); });
    limit->start(connectionWaitMs);
    QCoro::Task<int> waiting = awaitOutcome(waiter);
    const int outcome = co_await waiting;
    // Resumed from inside the waiter's own signal: it goes once that has returned, and
    // with it the time limit and the subscription.
    waiter->deleteLater();
    co_return outcome == Connected;
}

// Replaces the current socket with a new one for the stored login and starts connecting. It
// returns without waiting; the outcome arrives through the signals connected here.
void WebSocketManager::createSocketConnection()
{
    cleanupSocket();

    SocketIoClientInterface *socket = SocketIoClientInterface::create(this);
    m_socket = socket;
    // The signals and the event handlers are in place before connectToServer, so that nothing the
    // socket reports early is missed.
    connect(socket, &SocketIoClientInterface::connected, this, &WebSocketManager::onConnectionEstablished);
    connect(socket, &SocketIoClientInterface::disconnected, this, &WebSocketManager::onConnectionLost);
    connect(socket, &SocketIoClientInterface::connectError, this, &WebSocketManager::handleConnectionError);
    connect(socket, &SocketIoClientInterface::errorReceived, this, &WebSocketManager::handleSocketError);
    connect(socket, &SocketIoClientInterface::eventReceived, this, &WebSocketManager::dispatch);
    setupEventHandlers();

    SocketIoOptions options;
    options.url = QUrl(AppSettings::instance().serverUrl());
    options.path = QStringLiteral("/ws");
    // A missing device id or token is passed as an empty string.
    const QUrlQuery query = SocketHandshakeQuery{m_deviceId.value_or(QString()), m_token.value_or(QString())}.toQuery();
    // Items are handed over decoded: a value held as "a%2Fb" in the query goes on as "a/b".
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        options.query.append(item);
    options.transports = {QStringLiteral("websocket"), QStringLiteral("polling")};
    options.timeoutMs = connectionTimeoutMs;
    socket->connectToServer(options);
}

void WebSocketManager::cleanupSocket()
{
    if (!m_socket)
        return;
    SocketIoClientInterface *socket = m_socket;
    // Cleared before closing, so code that runs during the close finds no socket to send on.
    m_socket = nullptr;
    // Listeners first, so that closing the old socket is not reported as a loss.
    QObject::disconnect(socket, nullptr, this, nullptr);
    // bind appends, and createSocketConnection binds the whole set again. Without this clearing, a
    // message would be published twice after the first reconnection and three times after the
    // second.
    m_handlers.clear();
    socket->disconnectFromServer();
    socket->deleteLater();
}

// ---- server events -------------------------------------------------------------

void WebSocketManager::bind(const QString &event, Handler handler)
{
    m_handlers[event].append(std::move(handler));
}

// Runs the handlers bound to the event with its first argument, or with JSON null when it has
// none; further arguments are ignored. Events without a handler are dropped and do not update the
// time of the last message.
void WebSocketManager::dispatch(const QString &event, const QJsonArray &args)
{
    const auto found = m_handlers.constFind(event);
    if (found == m_handlers.constEnd())
        return;
    // A copy: a handler may add or remove handlers while the list runs.
    const QList<Handler> handlers = found.value(); // NOLINT(performance-unnecessary-copy-initialization)
    const QJsonValue payload = args.isEmpty() ? QJsonValue(QJsonValue::Null) : args.first();
    for (const Handler &handler : handlers)
        handler(payload);
}

void WebSocketManager::stamp()
{
    m_lastMessageReceived = Clock::currentDateTime();
}

WebSocketManager::Handler WebSocketManager::stampingHandler()
{
    return [this](const QJsonValue &) { stamp(); };
}

// The handler keeps its own copy of the type, the name under which listeners see the event; the
// payload is wrapped together with it.
WebSocketManager::Handler WebSocketManager::publishingHandler(const QString &type)
{
    return [this, type](const QJsonValue &payload) {
        stamp();
        publishMessage(SocketEvents::socketStreamEvent(type, payload));
    };
}

WebSocketManager::Handler WebSocketManager::serverPingHandler()
{
    return [this](const QJsonValue &) {
        stamp();
        // A reserved name: the client hands it to our own "pong" handler only.
        if (m_socket)
            m_socket->emitEvent(QString::fromLatin1(SocketEvents::Pong),
                                QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()}});
    };
}

// Takes the answered test off the pending list, which keeps performMessageReceiveTest from
// refreshing the handlers when its time is up. An answer without a usable id only updates the
// arrival time.
WebSocketManager::Handler WebSocketManager::receiveTestAnswerHandler()
{
    return [this](const QJsonValue &payload) {
        stamp();
        if (const auto id = testIdOf(payload))
            m_pendingReceiveTests.remove(*id);
    };
}

// Fills the empty table for a new socket. It must run once per socket and after cleanupSocket,
// because binding appends.
void WebSocketManager::setupEventHandlers()
{
    using namespace SocketEvents;
    bind(QString::fromLatin1(Pong), stampingHandler());
    bind(QString::fromLatin1(ConnectionTestResponse), stampingHandler());
    bind(QString::fromLatin1(ServerPing), serverPingHandler());
    bind(QString::fromLatin1(MessageReceiveTestResponse), receiveTestAnswerHandler());
    bind(QString::fromLatin1(Message), [this](const QJsonValue &payload) {
        stamp();
        // Anything but an object still counts as a sign of life through the stamp, but is not
        // published.
        if (payload.isObject())
            publishMessage(payload.toObject());
    });
    for (const QString &event : publishedServerEvents())
        bind(event, publishingHandler(publishedType(event)));
}

// Run when a receive test went unanswered: puts the listed handlers back and asks for the data
// that may have been missed. Events not listed keep the handlers they have.
void WebSocketManager::refreshEventHandlers()
{
    if (!socketConnected())
        return;
    using namespace SocketEvents;
    // Assigns a list of one instead of appending, so repeated refreshes do not multiply what is
    // published.
    const auto rebind = [this](const char *event, Handler handler) {
        m_handlers[QString::fromLatin1(event)] = QList<Handler>{std::move(handler)};
    };
    rebind(NewGroupMessage, publishingHandler(publishedType(QString::fromLatin1(NewGroupMessage))));
    rebind(NewMessage, publishingHandler(publishedType(QString::fromLatin1(NewMessage))));
    rebind(FileMessageReceived, publishingHandler(publishedType(QString::fromLatin1(FileMessageReceived))));
    rebind(GroupFileMessage, publishingHandler(publishedType(QString::fromLatin1(GroupFileMessage))));
    rebind(DeviceJoinedGroup, publishingHandler(publishedType(QString::fromLatin1(DeviceJoinedGroup))));
    rebind(DeviceLeftGroup, publishingHandler(publishedType(QString::fromLatin1(DeviceLeftGroup))));
    rebind(Pong, stampingHandler());
    rebind(ServerPing, serverPingHandler());
    rebind(ConnectionTestResponse, receiveTestAnswerHandler());
    performEnhancedSync();
}

// ---- checks --------------------------------------------------------------------

QCoro::Task<bool> WebSocketManager::checkNetworkConnectivity()
{
    QPointer<WebSocketManager> self(this);
    for (const QString &host : probeHosts()) {
        QCoro::Task<HostLookupResult> lookingUp = HostLookup::lookUp(host, networkLookupLimitMs);
        const HostLookupResult result = co_await lookingUp;
        if (!self)
            co_return false;
        if (result == HostLookupResult::Resolved) {
            setNetworkStatus(NetworkStatus::Available);
            co_return true;
        }
    }
    setNetworkStatus(NetworkStatus::Unavailable);
    co_return false;
}

// Whether the server's name resolves; no connection to it is opened.
QCoro::Task<bool> WebSocketManager::checkServerConnectivity()
{
    QPointer<WebSocketManager> self(this);
    const QString host = QUrl(AppSettings::instance().serverUrl()).host();
    QCoro::Task<HostLookupResult> lookingUp = HostLookup::lookUp(host, serverLookupLimitMs);
    const HostLookupResult result = co_await lookingUp;
    if (!self)
        co_return false;
    switch (result) {
    case HostLookupResult::Resolved:
        co_return true;
    case HostLookupResult::Empty:
        co_return false;
    case HostLookupResult::Failed:
        break;
    }
    // A failed lookup, unlike an empty answer, is not taken as proof against the server: the last
    // known network state decides. attemptReconnect calls this after a successful network check,
    // so there a failure normally still lets the connection be tried.
    co_return m_networkStatus == NetworkStatus::Available;
}

// ---- socket lifecycle ----------------------------------------------------------

void WebSocketManager::onConnectionEstablished()
{
    const QDateTime now = Clock::currentDateTime();
    m_lastSuccessfulConnection = now;
    // A success restores the whole back-off, so the next loss starts again at 3 seconds.
    m_reconnectAttempts = 0;
    m_isReconnecting = false;
    if (m_reconnectTimer) {
        m_reconnectTimer->stop();
        m_reconnectTimer->deleteLater();
        m_reconnectTimer = nullptr;
    }

    // Read before the flag is cleared below, since it chooses the kind of sync at the end.
    const bool wasOffline = m_wasOffline;
    m_lastConnectedAt = now;
    m_wasOffline = false;

    setConnectionState(ConnectionState::Connected);

    // Timers from an earlier connection go first; overwriting the pointers alone would leave the
    // old timers firing alongside the new ones.
    stopConnectedTimers();
    m_messageReceiveTestTimer = Clock::instance()->createTimer(this);
    connect(m_messageReceiveTestTimer, &ClockTimer::timeout, this, &WebSocketManager::performMessageReceiveTest);
    m_messageReceiveTestTimer->start(receiveTestIntervalMs);
    m_activeSyncTimer = Clock::instance()->createTimer(this);
    connect(m_activeSyncTimer, &ClockTimer::timeout, this, &WebSocketManager::performActiveSync);
    m_activeSyncTimer->start(activeSyncIntervalMs);

    StatusRefreshManager::instance().onWebSocketConnected();

    // A connection that comes back after a loss gets the broader restored sync after 1 second,
    // another one the enhanced sync after 2. Both check the socket when they run, so a loss within
    // the delay makes them do nothing.
    if (wasOffline)
        Clock::singleShot(1000, this, [this]() { performConnectionRestoredSync(); });
    else
        Clock::singleShot(2000, this, [this]() { performEnhancedSync(); });
}

void WebSocketManager::onConnectionLost(const QString &reason)
{
    // Set only here, for a loss the socket reports. disconnect() removes the listeners before
    // closing, so a deliberate reconnect does not by itself count as having been offline.
    m_wasOffline = true;
    stopConnectedTimers();
    if (m_isManualDisconnect) {
        setConnectionState(ConnectionState::Disconnected);
        return;
    }
    // These reasons mean that the server ended the session, so no reconnection is scheduled. "io
    // server disconnect" matches, for example, while "transport close" goes on to the back-off.
    if (reason.contains(QLatin1String("server disconnect")) || reason.contains(QLatin1String("logged_out"))) {
        setConnectionState(ConnectionState::Disconnected);
        publishError(QStringLiteral("您已从其他设备登出，连接已断开"));
        return;
    }
    setConnectionState(ConnectionState::Reconnecting);
    scheduleReconnect();
}

// Also reached during the first connection of initialize: the state then moves from connecting to
// reconnecting, and the back-off takes over while initialize is still waiting.
void WebSocketManager::handleConnectionError(const QString &)
{
    if (m_isManualDisconnect)
        return;
    setConnectionState(ConnectionState::Reconnecting);
    scheduleReconnect();
}

void WebSocketManager::handleSocketError(const QJsonValue &data)
{
    publishError(QStringLiteral("Socket错误: ") + errorDataText(data));
    // A refused handshake ends the socket's attempt without a connect error. While
    // reconnecting, that attempt has failed like any other: without the next one the
    // manager would sit at reconnecting for good. A refused initialize is settled by
    // its own wait.
    if (m_connectionState == ConnectionState::Reconnecting && mayReconnectAutomatically())
        scheduleReconnect();
}

// Arms the timer for one further attempt, or gives up after the last delay. The waits add up to
// 3+6+12+25+50+120+300+600 = 1116 seconds, not counting the attempts themselves.
void WebSocketManager::scheduleReconnect()
{
    // One failed attempt can report several errors; while a retry is pending or being checked, the
    // others must not use up further delays.
    if (m_isReconnecting)
        return;
    if (m_reconnectAttempts >= maxReconnectAttempts) {
        setConnectionState(ConnectionState::Failed);
        publishError(QStringLiteral("连接失败，已达到最大重连次数"));
        return;
    }
    // The delay is taken before the counter goes up: with two attempts behind it, the next waits
    // 12 seconds and the counter becomes 3.
    const int delay = reconnectDelayMs(m_reconnectAttempts);
    ++m_reconnectAttempts;
    m_isReconnecting = true;
    if (m_reconnectTimer) {
        m_reconnectTimer->stop();
        m_reconnectTimer->deleteLater();
    }
    m_reconnectTimer = Clock::instance()->createTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &ClockTimer::timeout, this, [this]() { attemptReconnect(); });
    m_reconnectTimer->start(delay);
}

// Runs when the back-off timer fires: checks the network, then the server's name, then builds a
// new socket. A failed check or a throw schedules the next attempt; once a socket exists, its
// signals decide.
QCoro::Task<> WebSocketManager::attemptReconnect()
{
    QPointer<WebSocketManager> self(this);
    // After a manual disconnect or a logout there is nothing to reconnect; that also
    // holds when either happens while the checks below are under way.
    const auto abandoned = [this]() { return m_isManualDisconnect || !hasCredentials(); };
    if (abandoned()) {
        m_isReconnecting = false;
        co_return;
    }
    QCoro::Task<bool> checkingNetwork = checkNetworkConnectivity();
    bool ready = co_await checkingNetwork;
    if (!self)
        co_return;
    if (ready && !abandoned()) {
        QCoro::Task<bool> checkingServer = checkServerConnectivity();
        ready = co_await checkingServer;
        if (!self)
            co_return;
    }
    if (abandoned()) {
        m_isReconnecting = false;
        co_return;
    }
    if (ready) {
        try {
            createSocketConnection();
        } catch (...) {
            ready = false;
        }
    }
    // Must come before scheduleReconnect, which returns at once while the flag is set and would
    // end the series of retries.
    m_isReconnecting = false;
    if (!ready)
        scheduleReconnect();
}

void WebSocketManager::stopConnectedTimers()
{
    // Walks over the addresses of the members, so that the members themselves become null and not
    // just copies of them.
    for (ClockTimer **timer : {&m_messageReceiveTestTimer, &m_activeSyncTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
            *timer = nullptr;
        }
    }
}

// Covers the timers held in members. The one-shot delays of syncs and receive tests keep running
// and check the connection or the credentials when they fire.
void WebSocketManager::stopAllTimers()
{
    if (m_reconnectTimer) {
        m_reconnectTimer->stop();
        m_reconnectTimer->deleteLater();
        m_reconnectTimer = nullptr;
    }
    stopConnectedTimers();
}

// ---- operations ----------------------------------------------------------------

void WebSocketManager::emitEvent(const QString &event, const QJsonObject &payload)
{
    sendToSocket(event, payload);
}

// A deliberate fresh start with the stored login: close, pause for half a second, then initialize
// with the back-off reset. False when there is no login, before or after the pause.
QCoro::Task<bool> WebSocketManager::reconnect()
{
    if (!hasCredentials()) {
        publishError(QStringLiteral("缺少认证信息，无法重连"));
        co_return false;
    }
    QPointer<WebSocketManager> self(this);
    disconnect();
    QCoro::Task<> pausing = Clock::sleep(500);
    co_await pausing;
    if (!self)
        co_return false;
    m_isManualDisconnect = false;
    m_isReconnecting = false;
    m_reconnectAttempts = 0;
    if (!hasCredentials()) // logged out meanwhile
        co_return false;
    QCoro::Task<bool> initializing = initialize(*m_deviceId, *m_token);
    co_return co_await initializing;
}

// Closes the connection and stops automatic retries until initialize or reconnect clears the flag.
// The credentials stay, because reconnect needs them; a logout also has to call clearCredentials.
void WebSocketManager::disconnect()
{
    // Set first, so that a reconnection attempt suspended in its checks finds it on resuming and
    // gives up.
    m_isManualDisconnect = true;
    m_isReconnecting = false;
    stopAllTimers();
    cleanupSocket();
    setConnectionState(ConnectionState::Disconnected);
}

// Leaves an open socket alone. Without credentials, though, a pending retry is abandoned, and an
// initialize still checking the network sees that its login has changed and stops.
void WebSocketManager::clearCredentials()
{
    m_deviceId.reset();
    m_token.reset();
}

void WebSocketManager::dispose()
{
    // Disconnects before muting, so that a change to disconnected is still queued for the
    // listeners; later changes are recorded but not published.
    disconnect();
    m_disposed = true;
}

QJsonObject WebSocketManager::getConnectionInfo() const
{
    // An id is reported only for a live socket that has one. isConnected below comes from the
    // manager's state instead, so the two can differ for a moment.
    const bool socketUp = m_socket && m_socket->isConnected() && !m_socket->id().isEmpty();
    return QJsonObject{
        {QStringLiteral("connectionState"), connectionStateText(m_connectionState)},
        {QStringLiteral("networkStatus"), networkStatusText(m_networkStatus)},
        {QStringLiteral("isConnected"), m_connectionState == ConnectionState::Connected},
        {QStringLiteral("reconnectAttempts"), m_reconnectAttempts},
        {QStringLiteral("maxReconnectAttempts"), maxReconnectAttempts},
        {QStringLiteral("lastSuccessfulConnection"), timeValue(m_lastSuccessfulConnection)},
        {QStringLiteral("lastMessageReceived"), timeValue(m_lastMessageReceived)},
        {QStringLiteral("socketId"), socketUp ? QJsonValue(m_socket->id()) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("deviceId"), m_deviceId ? QJsonValue(*m_deviceId) : QJsonValue(QJsonValue::Null)},
    };
}

void WebSocketManager::requestUnreadCounts()
{
    if (!socketConnected())
        return;
    sendToSocket(QString::fromLatin1(SocketEvents::GetUnreadCounts), UnreadCountsRequest{}.toJson());
}

// On an open connection, syncs at once and tells the server about the resume. Otherwise it waits a
// second and connects with the stored login, joining an attempt already under way for it.
void WebSocketManager::performAppResumeSync()
{
    if (socketConnected()) {
        performEnhancedSync();
        sendToSocket(QString::fromLatin1(SocketEvents::AppResumed), AppResumedPayload{lastConnectedAtValue()}.toJson());
        return;
    }
    Clock::singleShot(1000, this, [this]() {
        // Checked after the delay, since a logout may have come in between and the optionals are
        // dereferenced next.
        if (!hasCredentials())
            return;
        QCoro::connect(initialize(*m_deviceId, *m_token), this, [this](bool connected) {
            if (connected)
                Clock::singleShot(2000, this, [this]() { performEnhancedSync(); });
        });
    });
}

// ---- tests and bursts ----------------------------------------------------------

bool WebSocketManager::socketConnected() const
{
    return m_socket && m_socket->isConnected();
}

void WebSocketManager::sendToSocket(const QString &event, const QJsonObject &payload)
{
    if (!socketConnected())
        return;
    m_socket->emitEvent(event, payload);
}

QJsonValue WebSocketManager::lastConnectedAtValue() const
{
    return timeValue(m_lastConnectedAt);
}

// Sends a numbered test and expects an answer naming the same number within receiveTestAnswerMs;
// this notices a socket that counts as connected but no longer delivers.
void WebSocketManager::performMessageReceiveTest()
{
    if (!socketConnected())
        return;
    const qint64 testId = Clock::currentMs();
    m_pendingReceiveTests.insert(testId, Clock::currentDateTime());
    sendToSocket(QString::fromLatin1(SocketEvents::MessageReceiveTestEvent), MessageReceiveTest{testId}.toJson());
    Clock::singleShot(receiveTestAnswerMs, this, [this, testId]() {
        // remove returns how many entries went: 0 when the answer already took the id off, 1 when
        // the test is still open, and only then are the handlers refreshed.
        if (m_pendingReceiveTests.remove(testId) > 0)
            refreshEventHandlers();
    });
}

// The light periodic sync, run every activeSyncIntervalMs while connected: recent messages and the
// status of devices.
void WebSocketManager::performActiveSync()
{
    if (!socketConnected())
        return;
    using namespace SocketEvents;
    sendToSocket(QString::fromLatin1(GetRecentMessages), SyncRequestPayload::activeSyncRecentMessages().toJson());
    sendToSocket(QString::fromLatin1(RequestGroupDevicesStatus),
                 SyncRequestPayload::withReason(QStringLiteral("active_sync")).toJson());
    sendToSocket(QString::fromLatin1(GetOnlineDevices),
                 SyncRequestPayload::withReason(QStringLiteral("active_sync")).toJson());
}

// The fuller sync, used after a connect, on resume and after an unanswered receive test. Both
// requests that take a time get the same one, read once at the start.
void WebSocketManager::performEnhancedSync()
{
    if (!socketConnected())
        return;
    using namespace SocketEvents;
    const QJsonValue since = lastConnectedAtValue();
    sendToSocket(QString::fromLatin1(GetRecentMessages), SyncRequestPayload::enhancedSyncRecentMessages().toJson());
    sendToSocket(QString::fromLatin1(GetAllOfflineMessages),
                 SyncRequestPayload::enhancedSyncAllOfflineMessages(since).toJson());
    sendToSocket(QString::fromLatin1(SyncAllGroups), SyncRequestPayload::enhancedSyncAll().toJson());
    sendToSocket(QString::fromLatin1(SyncAllPrivateChats), SyncRequestPayload::enhancedSyncAll().toJson());
    sendToSocket(QString::fromLatin1(GetMessageStatusUpdates),
                 SyncRequestPayload::enhancedSyncStatusUpdates(since).toJson());
}

// The broadest sync, for a connection that returned after a loss. Each send checks the socket
// again, so a loss halfway drops the remaining requests.
void WebSocketManager::performConnectionRestoredSync()
{
    if (!socketConnected())
        return;
    using namespace SocketEvents;
    const QString restored = QStringLiteral("connection_restored");
    sendToSocket(QString::fromLatin1(RequestGroupDevicesStatus), SyncRequestPayload::withReason(restored).toJson());
    sendToSocket(QString::fromLatin1(GetOnlineDevices), SyncRequestPayload::withReason(restored).toJson());
    sendToSocket(QString::fromLatin1(SyncMessages), SyncRequestPayload::withReason(restored).toJson());
    sendToSocket(QString::fromLatin1(ForceSyncGroupHistory),
                 SyncRequestPayload::connectionRestoredGroupHistory().toJson());
    sendToSocket(QString::fromLatin1(GetRecentMessages),
                 SyncRequestPayload::connectionRestoredRecentMessages().toJson());
    sendToSocket(QString::fromLatin1(GetOfflineMessages),
                 SyncRequestPayload::deviceOnlineOfflineMessages(lastConnectedAtValue()).toJson());
    sendToSocket(QString::fromLatin1(SyncAllGroupMessages),
                 SyncRequestPayload::connectionRestoredAllMessages().toJson());
    sendToSocket(QString::fromLatin1(SyncAllPrivateMessages),
                 SyncRequestPayload::connectionRestoredAllMessages().toJson());
    sendToSocket(QString::fromLatin1(DeviceActivityUpdateEvent), DeviceActivityUpdate{restored}.toJson());
    // Made locally, not received from the server: it goes to the listeners of onMessageReceived
    // like a server message, even if the socket was lost during the sends above.
    publishMessage(forceRefreshHistoryEvent());
}

#include "WebSocketManager.moc"
