/*
 * Routes what WebSocketManager publishes onto this service's own signals and forwards commands the
 * other way. Incoming events enter through one subscription, are sorted by their "type" and leave
 * through publish(), which delivers them in a later event-loop turn. Outgoing calls reach the
 * manager through manager(), which rebinds when the previous manager has been destroyed, and sends
 * are skipped unless its state is Connected. Two flags and a time stamp limit how often status
 * syncs and refreshes go out. After dispose(), m_closed stays set and blocks both new
 * subscriptions and deliveries still queued.
 */
#include "services/WebSocketService.h"

#include "config/DebugConfig.h"
#include "services/DeviceAuthService.h"
#include "services/SocketEvents.h"
#include "services/WebSocketManager.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IsoTime.h"

namespace {

const QString typeKey = QStringLiteral("type");
const QString dataKey = QStringLiteral("data");
const QString timestampKey = QStringLiteral("timestamp");
const QString messageKey = QStringLiteral("message");

// The socket event's own time of receipt, else now.
QJsonValue eventTimestamp(const QJsonObject &event)
{
    // A JSON null counts as missing. Any other value is passed on unchanged, whatever its JSON
    // type.
    const QJsonValue timestamp = event.value(timestampKey);
    if (timestamp.isUndefined() || timestamp.isNull())
        return IsoTime::nowLocalIso();
    return timestamp;
}

// Absent and null are the only cases rejected: an empty object, an empty string, 0 and false all
// count as present.
bool isPresent(const QJsonValue &value)
{
    return !value.isUndefined() && !value.isNull();
}

// Message syncs and send confirmations travel on the chat stream as published.
bool isChatSyncType(const QString &type)
{
    // A type listed here skips the payload checks and is forwarded without being rebuilt, so
    // listeners must cope with whatever fields the event carries.
    static const QStringList types{
        QStringLiteral("recent_messages"),           QStringLiteral("offline_messages"),
        QStringLiteral("group_messages_synced"),     QStringLiteral("private_messages_synced"),
        QStringLiteral("message_sent_confirmation"), QStringLiteral("group_message_sent_confirmation"),
        QStringLiteral("message_status_updated"),    QStringLiteral("force_refresh_history"),
    };
    return types.contains(type);
}

} // namespace

WebSocketService &WebSocketService::instance()
{
    return SharedInstance<WebSocketService>::get();
}

void WebSocketService::resetInstance()
{
    SharedInstance<WebSocketService>::reset();
}

WebSocketService::WebSocketService() : m_authService(std::make_unique<DeviceAuthService>())
{
    setupWebSocketManagerBridge();
}

// Defined here because the header only forward-declares DeviceAuthService, and unique_ptr needs
// the complete type to delete it.
WebSocketService::~WebSocketService() = default;

WebSocketManager *WebSocketService::manager() const
{
    // m_manager is a QPointer, so it turns null when the manager is destroyed. A call arriving
    // before the queued rebind below then binds to the new instance itself.
    if (!m_manager)
        const_cast<WebSocketService *>(this)->setupWebSocketManagerBridge();
    return m_manager;
}

void WebSocketService::setupWebSocketManagerBridge()
{
    // Set before the m_closed check, so that manager() still returns a manager after dispose(),
    // only without a subscription.
    m_manager = &WebSocketManager::instance();
    if (m_closed)
        return;
    // The manager already delivers after its publishing call has returned, so the bridge
    // routes at once; its own streams then deliver one step later.
    m_bridgeSubscription = QObject::connect(m_manager, &WebSocketManager::onMessageReceived, this,
                                            &WebSocketService::handleWebSocketManagerMessage);
    // The program's manager lives for the whole run; tests replace it, and the bridge
    // follows the new one.
    QObject::connect(m_manager, &QObject::destroyed, this, [this]() {
        // Queued so that the replacement is not fetched in the middle of the old manager's
        // destruction.
        QMetaObject::invokeMethod(
            this,
            [this]() {
                // manager() may already have rebound in the meantime; binding again would
                // subscribe twice and deliver each event twice.
                if (!m_manager)
                    setupWebSocketManagerBridge();
            },
            Qt::QueuedConnection);
    });
}

void WebSocketService::publish(void (WebSocketService::*stream)(const QJsonObject &), const QJsonObject &event)
{
    if (m_closed)
        return;
    // Listeners never run inside the routing call, however they subscribed.
    QMetaObject::invokeMethod(
        this,
        [this, stream, event]() {
            // Checked again at delivery, because dispose() may have run after the event was
            // queued.
            if (!m_closed)
                Q_EMIT(this->*stream)(event);
        },
        Qt::QueuedConnection);
}

void WebSocketService::handleWebSocketManagerMessage(const QJsonObject &event)
{
    const QString type = event.value(typeKey).toString();
    const QJsonValue data = event.value(dataKey);

    // Builds the chat event shared by the four new-message types. It needs a "message" inside
    // "data"; if "data" is not an object, toObject() yields an empty one and the event is dropped
    // at the second check. reportMissing only decides whether a drop is logged.
    const auto chatEvent = [&](const QString &chatType, bool reportMissing) {
        if (!isPresent(data)) {
            if (reportMissing)
                DebugConfig::errorPrint(QStringLiteral("消息数据为空，无法转发"));
            return;
        }
        const QJsonValue message = data.toObject().value(messageKey);
        if (!isPresent(message)) {
            if (reportMissing)
                DebugConfig::errorPrint(QStringLiteral("消息对象为空，无法转发"));
            return;
        }
        publish(&WebSocketService::onChatMessage, QJsonObject{
                                                      {typeKey, chatType},
                                                      {messageKey, message},
                                                      {dataKey, data},
                                                      {timestampKey, eventTimestamp(event)},
                                                  });
    };

    if (type == QLatin1String("new_private_message") || type == QLatin1String("new_group_message")) {
        chatEvent(type, true);
    } else if (type == QLatin1String("file_message_received")) {
        // File messages take the type of an ordinary message, so chat listeners need no separate
        // case: "file_message_received" arrives as "new_private_message", with the original
        // payload still under "data".
        chatEvent(QStringLiteral("new_private_message"), false);
    } else if (type == QLatin1String("group_file_message")) {
        chatEvent(QStringLiteral("new_group_message"), false);
    } else if (type == QLatin1String("group_devices_status")) {
        // Fields are lifted out of the payload to the top level. One the server left out is
        // undefined, and QJsonObject then leaves out the key instead of storing null.
        const QJsonObject payload = data.toObject();
        publish(&WebSocketService::onDeviceStatusChange,
                QJsonObject{
                    {typeKey, type},
                    {QStringLiteral("groupId"), payload.value(QStringLiteral("groupId"))},
                    {QStringLiteral("devices"), payload.value(QStringLiteral("devices"))},
                    {timestampKey, eventTimestamp(event)},
                });
    } else if (type == QLatin1String("online_devices")) {
        publish(&WebSocketService::onDeviceStatusChange,
                QJsonObject{
                    {typeKey, type},
                    {QStringLiteral("devices"), data.toObject().value(QStringLiteral("devices"))},
                    {timestampKey, eventTimestamp(event)},
                });
    } else if (type == QLatin1String("device_status_update")) {
        publish(&WebSocketService::onDeviceStatusChange, QJsonObject{
                                                             {typeKey, type},
                                                             {dataKey, event},
                                                             {timestampKey, eventTimestamp(event)},
                                                         });
    } else if (isChatSyncType(type)) {
        publish(&WebSocketService::onChatMessage, event);
    } else {
        // Also takes events whose "type" is missing or not a string, since toString() gives an
        // empty string for them.
        publish(&WebSocketService::onMessage, event);
    }
}

QCoro::Task<> WebSocketService::connect()
{
    try {
        QCoro::Task<std::optional<QString>> readingToken = m_authService->getAuthToken();
        const std::optional<QString> token = co_await readingToken;
        QCoro::Task<std::optional<QString>> readingDeviceId = m_authService->getServerDeviceId();
        const std::optional<QString> deviceId = co_await readingDeviceId;
        if (!token || !deviceId)
            throw AppError(QStringLiteral("未登录，无法连接WebSocket"));
        // manager() is asked only after both reads have finished, so a manager replaced during
        // those waits is not used.
        QCoro::Task<bool> initializing = manager()->initialize(*deviceId, *token);
        const bool connected = co_await initializing;
        if (!connected)
            throw AppError(QStringLiteral("WebSocketManager连接失败"));
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("WebSocketService连接失败: ")
                                + currentErrorText(std::current_exception()));
        // Rethrows the same exception, so the awaiting caller still sees the failure after it has
        // been logged.
        throw;
    }
}

bool WebSocketService::isConnected() const
{
    return manager()->connectionState() == ConnectionState::Connected;
}

void WebSocketService::emitEvent(const QString &event, const QJsonObject &payload)
{
    if (!isConnected())
        return;
    manager()->emitEvent(event, payload);
}

QCoro::Task<bool> WebSocketService::reconnect()
{
    QCoro::Task<bool> reconnecting = manager()->reconnect();
    co_return co_await reconnecting;
}

void WebSocketService::disconnect()
{
    manager()->disconnect();
}

void WebSocketService::sendMessageReceived(const QString &messageId)
{
    if (!isConnected())
        return;
    manager()->emitEvent(QString::fromLatin1(SocketEvents::Message), MessageReceivedAck{messageId}.toJson());
}

void WebSocketService::notifyDeviceActivityChange()
{
    if (!isConnected())
        return;
    manager()->emitEvent(QString::fromLatin1(SocketEvents::DeviceActivityUpdateEvent), DeviceActivityUpdate{}.toJson());
    // The activity update goes out on every call, but the sync is shared. Calls at 0, 400 and 900
    // ms send three updates and one sync at 1000 ms, because the delay runs from the first call
    // and is not extended.
    if (m_forceSyncPending)
        return;
    m_forceSyncPending = true;
    Clock::singleShot(1000, this, [this]() {
        // Cleared before the connection check; otherwise a sync skipped while offline would leave
        // the flag set and block all later ones.
        m_forceSyncPending = false;
        if (isConnected())
            forceSyncDeviceStatus();
    });
}

void WebSocketService::forceSyncDeviceStatus()
{
    if (!isConnected())
        return;
    using namespace SocketEvents;
    manager()->emitEvent(QString::fromLatin1(ForceStatusSync), ForceStatusSyncRequest{}.toJson());
    manager()->emitEvent(QString::fromLatin1(RequestDeviceStatus), SyncRequestPayload::bare().toJson());
    manager()->emitEvent(QString::fromLatin1(RequestGroupDevicesStatus), SyncRequestPayload::bare().toJson());
    manager()->emitEvent(QString::fromLatin1(GetOnlineDevices), SyncRequestPayload::bare().toJson());
}

void WebSocketService::refreshDeviceStatus()
{
    const QDateTime now = Clock::currentDateTime();
    if (m_isRefreshingDeviceStatus)
        return;
    // With a refresh at 0 ms, a call at 59999 ms is refused and one at 60000 ms passes. Refused
    // calls leave the stamp alone, so they do not lengthen the wait.
    if (m_lastDeviceStatusRefresh && m_lastDeviceStatusRefresh->msecsTo(now) < deviceStatusRefreshIntervalMs)
        return;
    // Tested before the stamp is taken, so a call made while offline does not use up the interval.
    if (!isConnected())
        return;
    m_isRefreshingDeviceStatus = true;
    // Taken before sending, so an attempt that throws still counts towards the interval.
    m_lastDeviceStatusRefresh = now;
    try {
        emitEvent(QString::fromLatin1(SocketEvents::RefreshDeviceStatus),
                  SyncRequestPayload::withReason(QStringLiteral("throttled_refresh")).toJson());
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("WebSocket设备状态刷新失败: ")
                                + currentErrorText(std::current_exception()));
    }
    // Reached after a failed send too, since the catch does not rethrow; the busy flag is
    // therefore released either way.
    Clock::singleShot(deviceStatusRefreshBusyMs, this, [this]() { m_isRefreshingDeviceStatus = false; });
}

void WebSocketService::dispose()
{
    manager()->dispose();
    // Nothing sets this back to false, so the streams stay closed for the rest of this object's
    // life.
    m_closed = true;
    // Qualified because the class's own disconnect() hides QObject's and would close the socket
    // connection instead of removing a subscription.
    if (m_bridgeSubscription)
        QObject::disconnect(m_bridgeSubscription);
    m_bridgeSubscription = {};
}
