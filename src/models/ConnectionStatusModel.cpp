/*
 * Turns the WebSocket connection's state into something an indicator can show, and lets the user
 * refresh, reconnect, sync or test it. All traffic goes through a Backend, a set of functions that
 * either wrap the shared WebSocketManager or are handed in by the caller. State changes arrive
 * through a queued signal and are kept in m_currentState, while decisions about sending ask the
 * backend afresh. Each event goes out only after the backend has just reported Connected. The
 * device refreshes share a busy flag, a last-refresh time and an attempt count, and the connection
 * test runs the manual refresh and the message sync as its last step.
 */
#include "models/ConnectionStatusModel.h"

#include "config/DebugConfig.h"
#include "l10n/AppLocalizations.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QPointer>

namespace {

QString nowText()
{
    return IsoTime::toLocalIso(Clock::currentDateTime());
}

} // namespace

ConnectionStatusModel::Backend ConnectionStatusModel::managerBackend(WebSocketManager *manager)
{
    // The functions below may be called after the manager is gone. They hold a QPointer, which
    // turns null then, so they report Disconnected, false or an empty object, or do nothing.
    QPointer<WebSocketManager> guard(manager);
    Backend backend;
    backend.connectionState = [guard]() { return guard ? guard->connectionState() : ConnectionState::Disconnected; };
    backend.emitEvent = [guard](const QString &event, const QJsonObject &payload) {
        if (guard)
            guard->emitEvent(event, payload);
    };
    // In a coroutine lambda the captured guard lives in the closure, not in the coroutine's frame.
    // The Backend holding this function must therefore stay alive until the returned task has
    // finished.
    backend.reconnect = [guard]() -> QCoro::Task<bool> {
        if (!guard)
            co_return false;
        QCoro::Task<bool> reconnecting = guard->reconnect();
        co_return co_await reconnecting;
    };
    backend.disconnect = [guard]() {
        if (guard)
            guard->disconnect();
    };
    backend.connectionInfo = [guard]() { return guard ? guard->getConnectionInfo() : QJsonObject(); };
    return backend;
}

ConnectionStatusModel::ConnectionStatusModel(QObject *parent)
    : ConnectionStatusModel(managerBackend(&WebSocketManager::instance()), parent)
{
    // Queued delivery runs setCurrentState from this object's event loop, after the manager's
    // emit, so m_currentState can trail the manager for a moment. The starting state was already
    // read by the constructor delegated to.
    m_stateSubscription = connect(&WebSocketManager::instance(), &WebSocketManager::onConnectionStateChanged, this,
                                  &ConnectionStatusModel::setCurrentState, Qt::QueuedConnection);
}

ConnectionStatusModel::ConnectionStatusModel(Backend backend, QObject *parent)
    : QObject(parent), m_backend(std::move(backend))
{
    // A backend may come without this function; the state then keeps its default and isConnected()
    // answers false.
    if (m_backend.connectionState)
        m_currentState = m_backend.connectionState();
}

ConnectionStatusModel::~ConnectionStatusModel()
{
    // A model built directly on a Backend never made a subscription, and disconnecting its empty
    // handle does nothing.
    disconnect(m_stateSubscription);
}

// The new state is not compared with the old one, so listeners are also told when the same state
// arrives twice.
void ConnectionStatusModel::setCurrentState(ConnectionState state)
{
    m_currentState = state;
    Q_EMIT stateChanged(state);
}

QString ConnectionStatusModel::stateText(ConnectionState state, const AppLocalizations &l10n)
{
    switch (state) {
    case ConnectionState::Disconnected:
        return l10n.disconnected();
    case ConnectionState::Connecting:
        return l10n.connecting();
    case ConnectionState::Connected:
        return l10n.connected();
    case ConnectionState::Reconnecting:
        return l10n.reconnecting();
    case ConnectionState::Failed:
        return l10n.connectionFailed();
    }
    // The switch has no default, which lets the compiler warn about an enumerator added later. A
    // value outside the enum ends up here and reads as disconnected.
    return l10n.disconnected();
}

bool ConnectionStatusModel::isPulsing(ConnectionState state)
{
    return state == ConnectionState::Connecting || state == ConnectionState::Reconnecting;
}

double ConnectionStatusModel::restingControllerValue(ConnectionState state)
{
    return state == ConnectionState::Connected ? 1.0 : 0.8;
}

// Asks the backend instead of m_currentState, which may still wait for its queued update.
bool ConnectionStatusModel::isConnected() const
{
    return m_backend.connectionState && m_backend.connectionState() == ConnectionState::Connected;
}

// While connected this sends only a ping and leaves the connection as it is; in any other state it
// reconnects. Errors end in the log and do not reach the awaiting caller.
QCoro::Task<> ConnectionStatusModel::refreshConnection()
{
    Log::print(QStringLiteral("🔄 手动刷新连接状态..."));
    try {
        if (isConnected()) {
            m_backend.emitEvent(QStringLiteral("ping"),
                                QJsonObject{{QStringLiteral("test"), true}, {QStringLiteral("timestamp"), nowText()}});
        } else {
            QCoro::Task<bool> reconnecting = m_backend.reconnect();
            co_await reconnecting;
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ 刷新连接状态失败: ") + currentErrorText(std::current_exception()));
    }
}

QCoro::Task<> ConnectionStatusModel::forceReconnect()
{
    Log::print(QStringLiteral("🔄 强制重连WebSocket..."));
    Backend backend = m_backend; // the indicator may go away during the waits
    try {
        backend.disconnect();
        QCoro::Task<> pausing = Clock::sleep(1000);
        co_await pausing;
        QCoro::Task<bool> reconnecting = backend.reconnect();
        co_await reconnecting;
        Log::print(QStringLiteral("✅ 强制重连完成"));
    } catch (...) {
        Log::print(QStringLiteral("❌ 强制重连失败: ") + currentErrorText(std::current_exception()));
    }
}

// Returns true only if the batch request was handed to the backend. The busy flag and the spacing
// are tested before the count goes up, so calls refused by them use up no attempt.
bool ConnectionStatusModel::forceRefreshDeviceStatus()
{
    const QDateTime now = Clock::currentDateTime();
    if (m_isRefreshing)
        return false;
    if (m_lastRefreshTime && m_lastRefreshTime->msecsTo(now) < refreshSpacingMs)
        return false;
    ++m_refreshCount;
    if (m_refreshCount > maxRefreshAttempts)
        return false;
    if (!isConnected())
        return false;
    m_isRefreshing = true;
    m_lastRefreshTime = now;
    bool sent = false;
    try {
        m_backend.emitEvent(
            QStringLiteral("batch_device_status_request"),
            QJsonObject{{QStringLiteral("requests"),
                         QJsonArray{QStringLiteral("group_devices_status"), QStringLiteral("online_devices"),
                                    QStringLiteral("device_status"), QStringLiteral("activity_update")}},
                        {QStringLiteral("timestamp"), IsoTime::toLocalIso(now)},
                        {QStringLiteral("reason"), QStringLiteral("optimized_refresh")},
                        {QStringLiteral("throttled"), true}});
        // Set only once emitEvent has returned, so an exception from it leaves the result false.
        sent = true;
        Backend backend = m_backend;
        Clock::singleShot(fallbackDelayMs, this, [backend]() {
            // The connection may have dropped during the delay, so the state is asked again. The
            // fallback does not depend on whether the first request was answered.
            if (backend.connectionState() != ConnectionState::Connected)
                return;
            backend.emitEvent(QStringLiteral("request_group_devices_status"),
                              QJsonObject{{QStringLiteral("timestamp"), nowText()},
                                          {QStringLiteral("reason"), QStringLiteral("fallback_refresh")}});
        });
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("设备状态刷新失败: ") + currentErrorText(std::current_exception()));
    }
    // Stands outside the try block so that a failed send also frees the busy flag after
    // refreshBusyMs; otherwise every later refresh would be refused.
    Clock::singleShot(refreshBusyMs, this, [this]() { m_isRefreshing = false; });
    return sent;
}

// True means that the request was handed to the backend, not that messages have arrived. An
// exception from emitEvent passes to the caller; runConnectionTest catches it.
bool ConnectionStatusModel::forceSyncMessages()
{
    Log::print(QStringLiteral("🔄 强制同步消息..."));
    if (!isConnected()) {
        Log::print(QStringLiteral("❌ WebSocket未连接，无法同步消息"));
        return false;
    }
    m_backend.emitEvent(QStringLiteral("sync_messages"),
                        QJsonObject{{QStringLiteral("timestamp"), nowText()},
                                    {QStringLiteral("reason"), QStringLiteral("manual_sync")}});
    Log::print(QStringLiteral("✅ 消息同步请求已发送"));
    return true;
}

bool ConnectionStatusModel::manualRefreshDeviceStatus()
{
    const QDateTime now = Clock::currentDateTime();
    if (m_lastRefreshTime && m_lastRefreshTime->msecsTo(now) < refreshSpacingMs)
        return false;
    const std::optional<QDateTime> remembered = m_lastRefreshTime;
    m_lastRefreshTime.reset();
    const bool sent = forceRefreshDeviceStatus();
    // The earlier time goes back in, so a manual refresh starts no new spacing period. The busy
    // flag, set in forceRefreshDeviceStatus, still holds back the next one for refreshBusyMs.
    m_lastRefreshTime = remembered;
    return sent;
}

QCoro::Task<QStringList> ConnectionStatusModel::runConnectionTest()
{
    QPointer<ConnectionStatusModel> self(this);
    QStringList lines;
    try {
        const bool connected = isConnected();
        lines << QStringLiteral("🔌 WebSocket状态: ")
                     + (connected ? QStringLiteral("已连接") : QStringLiteral("未连接"));
        if (connected) {
            lines << QStringLiteral("📤 发送测试消息...");
            m_backend.emitEvent(
                QStringLiteral("connection_test"),
                QJsonObject{{QStringLiteral("timestamp"), nowText()}, {QStringLiteral("test_id"), Clock::currentMs()}});
            QCoro::Task<> pausing = Clock::sleep(connectionTestWaitMs);
            co_await pausing;
            // The model may have been destroyed during the wait. The lines live in the coroutine's
            // frame and can still be returned, but no member may be touched.
            if (!self)
                co_return lines;
            lines << QStringLiteral("✅ 测试消息已发送");
        } else {
            lines << QStringLiteral("❌ 无法发送测试消息：连接断开");
        }

        const QJsonValue last = m_backend.connectionInfo().value(QStringLiteral("lastMessageReceived"));
        if (last.isNull() || last.isUndefined()) {
            lines << QStringLiteral("❌ 未收到任何消息");
        } else {
            // Text without a time zone is read as local time. A value that is not a string leaves
            // this empty and gets the parse error line.
            const std::optional<QDateTime> received =
                last.isString() ? IsoTime::parse(last.toString(), IsoTime::ZonelessAs::Local) : std::nullopt;
            if (!received) {
                lines << QStringLiteral("❌ 解析时间失败: ")
                             + AppError(QStringLiteral("无法解析时间: ") + last.toVariant().toString()).text();
            } else {
                // Whole minutes, rounded down: 359,999 ms gives 5 and still counts as normal,
                // while 360,000 ms gives 6 and brings the warning.
                const qint64 minutes = received->msecsTo(Clock::currentDateTime()) / 60000;
                lines << QStringLiteral("📬 最后收到消息: %1分钟前").arg(minutes);
                lines << (minutes > 5 ? QStringLiteral("⚠️ 警告：超过5分钟未收到消息")
                                      : QStringLiteral("✅ 消息接收正常"));
            }
        }

        lines << QStringLiteral("🔄 触发状态同步...");
        // Both requests are made before either is reported, because one can go out without the
        // other: the spacing, the busy flag or the attempt limit may refuse the device request
        // while the sync is sent.
        const bool statusSent = manualRefreshDeviceStatus();
        const bool syncSent = forceSyncMessages();
        // Say what really went out: when the connection is down, nothing was sent.
        if (statusSent && syncSent) {
            lines << QStringLiteral("✅ 状态同步请求已发送");
        } else if (syncSent) {
            lines << QStringLiteral("✅ 消息同步请求已发送");
            lines << QStringLiteral("⚠️ 设备状态请求未发送");
        } else if (statusSent) {
            lines << QStringLiteral("✅ 设备状态请求已发送");
            lines << QStringLiteral("⚠️ 消息同步请求未发送");
        } else {
            lines << QStringLiteral("❌ 状态同步请求未发送：连接断开");
        }
    } catch (...) {
        // The lines gathered before the exception stay, and the error follows them as the last
        // line.
        lines << QStringLiteral("❌ 测试失败: ") + currentErrorText(std::current_exception());
    }
    co_return lines;
}

QStringList ConnectionStatusModel::connectionSummaryLines() const
{
    const QJsonObject info = m_backend.connectionInfo ? m_backend.connectionInfo() : QJsonObject();
    // Missing and null values show as a dash. An array or object would give an empty text, since
    // toString() converts only strings.
    auto text = [&info](const char *key) {
        const QJsonValue value = info.value(QLatin1String(key));
        if (value.isNull() || value.isUndefined())
            return QStringLiteral("-");
        if (value.isBool())
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        // Fifteen significant digits keep large whole numbers readable: 1700000000000 prints in
        // full, where the default precision of six would give 1.7e+12.
        if (value.isDouble())
            return QString::number(value.toDouble(), 'g', 15);
        return value.toString();
    };
    return {
        QStringLiteral("🔌 connectionState: ") + text("connectionState"),
        QStringLiteral("🌐 networkStatus: ") + text("networkStatus"),
        QStringLiteral("✅ isConnected: ") + text("isConnected"),
        QStringLiteral("🔄 reconnectAttempts: %1 / %2").arg(text("reconnectAttempts"), text("maxReconnectAttempts")),
        QStringLiteral("🕒 lastSuccessfulConnection: ") + text("lastSuccessfulConnection"),
        QStringLiteral("📬 lastMessageReceived: ") + text("lastMessageReceived"),
        QStringLiteral("🆔 socketId: ") + text("socketId"),
        QStringLiteral("📱 deviceId: ") + text("deviceId"),
    };
}
