/*
 * Turns app, login, group and socket events into refresh runs that bring the socket up if allowed
 * and then exchange device status. The event methods go through triggerRefresh, which either drops
 * the trigger or emits it as a signal. Once initialize() has connected the worker, the event loop
 * delivers each emitted trigger to performStatusRefresh, which reconnects, sends the requests and
 * emits refreshFinished. The throttle and the worker share m_lastRefreshTime: the worker writes it
 * when a run starts, and triggerRefresh reads it through isRefreshTooFrequent. Without a
 * subscribed worker, triggers are still emitted but start no refresh here.
 */
#include "services/StatusRefreshManager.h"

#include "config/DebugConfig.h"
#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "services/SocketEvents.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"

#include <QJsonArray>

namespace {

// Declared ahead because objectText and valueText call each other for nested values.
QString valueText(const QJsonValue &value);

// Produces log text, not JSON: keys and strings are unquoted, so {"groupId":"7"} becomes {groupId:
// 7}. An empty object gives {}.
QString objectText(const QJsonObject &object)
{
    QStringList parts;
    for (auto it = object.begin(); it != object.end(); ++it)
        parts << it.key() + QStringLiteral(": ") + valueText(it.value());
    return QStringLiteral("{") + parts.join(QStringLiteral(", ")) + QStringLiteral("}");
}

QString valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (number == double(qint64(number)))
            return QString::number(qint64(number));
        // 17 significant digits keep any two different doubles apart in the text, at the price of
        // 0.1 showing as 0.10000000000000001.
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue &item : value.toArray())
            parts << valueText(item);
        return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
    }
    case QJsonValue::Object:
        return objectText(value.toObject());
    }
    return QString();
}

} // namespace

// Absent data prints as null, while data holding a null group id prints as {groupId: null}, so the
// two cases stay distinguishable.
QString StatusRefreshTrigger::toString() const
{
    return QStringLiteral("StatusRefreshTrigger(trigger: ") + trigger + QStringLiteral(", reason: ") + reason
           + QStringLiteral(", data: ") + (data ? objectText(*data) : QStringLiteral("null"))
           + QStringLiteral(", timestamp: ") + timestamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
           + QStringLiteral(")");
}

StatusRefreshManager &StatusRefreshManager::instance()
{
    return SharedInstance<StatusRefreshManager>::get();
}

void StatusRefreshManager::resetInstance()
{
    SharedInstance<StatusRefreshManager>::reset();
}

StatusRefreshManager::StatusRefreshManager() = default;

// The bound is exclusive: 9999 ms after the latest start is too soon, 10000 ms is not. Before the
// first run nothing is held back.
bool StatusRefreshManager::isRefreshTooFrequent() const
{
    if (!m_lastRefreshTime)
        return false;
    return m_lastRefreshTime->msecsTo(Clock::currentDateTime()) < minRefreshIntervalMs;
}

// Only the exact kind "manual_refresh" bypasses the interval. Emitting does not record a time;
// that happens when the worker starts.
void StatusRefreshManager::triggerRefresh(const QString &trigger, const QString &reason,
                                          const std::optional<QJsonObject> &data)
{
    if (trigger != QLatin1String("manual_refresh") && isRefreshTooFrequent())
        return;
    Q_EMIT onRefreshTriggered(StatusRefreshTrigger{trigger, reason, data, Clock::currentDateTime()});
}

void StatusRefreshManager::initialize()
{
    // The home screen subscribes each time it opens; a second subscription would run
    // every refresh twice and double what goes to the server.
    if (m_workerSubscription)
        return;
    // Queued, so the caller of triggerRefresh returns before any work begins. The returned task is
    // not awaited: the lambda ends at the first suspension, and a further trigger can start
    // another run while this one still waits on the socket.
    m_workerSubscription = connect(
        this, &StatusRefreshManager::onRefreshTriggered, this,
        [this](const StatusRefreshTrigger &trigger) { performStatusRefresh(trigger); }, Qt::QueuedConnection);
}

// Clearing the handle lets a later initialize() subscribe again. A run already suspended in a
// reconnect is not cancelled.
void StatusRefreshManager::dispose()
{
    if (m_workerSubscription)
        disconnect(m_workerSubscription);
    m_workerSubscription = {};
}

void StatusRefreshManager::onAppStart()
{
    triggerRefresh(QStringLiteral("app_start"), QStringLiteral("应用启动"));
}

void StatusRefreshManager::onAppResume()
{
    triggerRefresh(QStringLiteral("app_resume"), QStringLiteral("从后台恢复"));
}

void StatusRefreshManager::onLogin()
{
    triggerRefresh(QStringLiteral("login"), QStringLiteral("用户登录"));
    // The follow-up is sent as a manual refresh because 3000 ms lies inside the 10000 ms interval:
    // under the kind "login" it would be dropped once the first run had started.
    Clock::singleShot(3000, this, [this]() {
        triggerRefresh(QStringLiteral("manual_refresh"), QStringLiteral("登录后延迟状态确认"));
    });
}

void StatusRefreshManager::onLogout()
{
    triggerRefresh(QStringLiteral("logout"), QStringLiteral("用户登出"));
}

void StatusRefreshManager::onWebSocketConnected()
{
    triggerRefresh(QStringLiteral("websocket_connected"), QStringLiteral("WebSocket连接建立"));
}

// A null id is sent as JSON null, an empty one as an empty string. The worker does not read the
// data, so the id matters only to listeners of the signals.
void StatusRefreshManager::onGroupChanged(const QString &groupId)
{
    triggerRefresh(QStringLiteral("group_changed"), QStringLiteral("群组切换"),
                   QJsonObject{{QStringLiteral("groupId"), groupId.isNull() ? QJsonValue() : QJsonValue(groupId)}});
}

void StatusRefreshManager::manualRefresh(const QString &reason)
{
    triggerRefresh(QStringLiteral("manual_refresh"), reason);
}

// The trigger is taken by value so that it lives in the coroutine's frame; a reference could
// dangle after the first suspension, yet it is needed for the final signal.
QCoro::Task<> StatusRefreshManager::performStatusRefresh(StatusRefreshTrigger trigger)
{
    try {
        // Taken before the reconnect, so the interval runs from the start: a run from 12:00:00 to
        // 12:00:04 lets other triggers through again at 12:00:10.
        m_lastRefreshTime = Clock::currentDateTime();
        QCoro::Task<> refreshing = refreshWebSocketStatus();
        co_await refreshing;
        // Reached even when the reconnect failed, since refreshWebSocketStatus handles its own
        // exceptions; the connection checks inside then skip the sends.
        refreshDeviceStatus();
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("状态刷新失败: ") + trigger.trigger + QStringLiteral(" - ")
                                + currentErrorText(std::current_exception()));
    }
    // Outside the try block, so listeners hear the end of a failed run too.
    Q_EMIT refreshFinished(trigger);
}

QCoro::Task<> StatusRefreshManager::refreshWebSocketStatus()
{
    try {
        WebSocketManager *manager = &WebSocketManager::instance();
        if (manager->connectionState() == ConnectionState::Connected)
            co_return;
        // A refresh follows logout and manual disconnects too ("logout" is a trigger);
        // reconnecting then would log back in with a revoked token or undo the user's
        // choice. Only a connection that is meant to be up is brought back. The token is
        // read straight from the store: the device client would log the look-up.
        const bool tokenStored = Preferences::instance().getString(PreferenceKeys::authToken).has_value();
        if (!tokenStored || !manager->mayReconnectAutomatically())
            co_return;
        QCoro::Task<bool> reconnecting = manager->reconnect();
        co_await reconnecting;
        // The result of reconnect() is ignored; the manager's state decides whether the service's
        // own reconnect is tried as a second way.
        if (manager->connectionState() != ConnectionState::Connected) {
            QCoro::Task<bool> bridging = WebSocketService::instance().reconnect();
            co_await bridging;
        }
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("WebSocket状态刷新失败: ") + currentErrorText(std::current_exception()));
    }
}

// The connection is checked anew before each step, so a drop noticed midway skips what remains. An
// exception also ends the sequence, leaving one error line.
void StatusRefreshManager::refreshDeviceStatus()
{
    try {
        WebSocketManager *manager = &WebSocketManager::instance();
        WebSocketService *service = &WebSocketService::instance();
        if (manager->isConnected())
            manager->emitEvent(QString::fromLatin1(SocketEvents::GetGroupDevicesStatus),
                               SyncRequestPayload::withReason(QStringLiteral("status_refresh_manager")).toJson());
        if (manager->isConnected()) {
            service->refreshDeviceStatus();
            service->forceSyncDeviceStatus();
        }
        if (manager->isConnected())
            service->notifyDeviceActivityChange();
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("设备状态刷新失败: ") + currentErrorText(std::current_exception()));
    }
}
