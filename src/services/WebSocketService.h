#pragma once

#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class DeviceAuthService;
class WebSocketManager;

// A new message, or a message-sync or confirmation event, on the chat stream. For the
// two new-message types: "type" ("new_private_message" or "new_group_message"),
// "message" (the ServerMessage), "data" (the socket event's payload as received),
// "timestamp" (the socket event's, else now as local ISO-8601). The sync and
// confirmation types travel as the manager published them.
using ChatStreamEvent = QJsonObject;

// A presence event on the device-status stream, by "type":
//  "group_devices_status": "groupId", "devices", "timestamp";
//  "online_devices": "devices", "timestamp";
//  "device_status_update": "data" (the whole socket event, so the server's payload is
//  under "data" of "data"), "timestamp".
using DeviceStatusEvent = QJsonObject;

// The facade over the socket connection manager that the rest of the program uses.
// Every event the manager publishes is sorted into the chat stream, the device-status
// stream or the general stream, whether or not connect() was called. It also offers
// the guarded emit, the message-received acknowledgement, the activity report, the
// forced status sync and the throttled status refresh.
//
// Streams are signals published after the routing call has returned, in subscription
// order, so a listener never runs inside the routing call (subscribing with
// Qt::QueuedConnection is fine too). Process-wide single instance; it writes nothing but
// its error lines.
class WebSocketService : public QObject
{
    Q_OBJECT
    friend class SharedInstance<WebSocketService>;

public:
    static WebSocketService &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();
    ~WebSocketService() override;

    // Connects the manager with the stored token and server device id. Throws AppError
    // "未登录，无法连接WebSocket" without them and "WebSocketManager连接失败" when the
    // connection does not come up; either is logged as an error line first.
    QCoro::Task<> connect();
    bool isConnected() const;
    // Sends only while connected; otherwise the event is dropped. Nothing is queued.
    void emitEvent(const QString &event, const QJsonObject &payload);
    QCoro::Task<bool> reconnect();
    // A manual disconnect: nothing reconnects by itself afterwards.
    void disconnect();
    // The acknowledgement "message" {"type": "message_received", "messageId"}.
    void sendMessageReceived(const QString &messageId);
    // "device_activity_update", then the forced status sync 1 s later (if still connected).
    void notifyDeviceActivityChange();
    // "force_status_sync", "request_device_status", "request_group_devices_status",
    // "get_online_devices", in this order, while connected.
    void forceSyncDeviceStatus();
    // "refresh_device_status", at most once in 60 s across all callers.
    void refreshDeviceStatus();
    // Ends the manager and closes the streams; nothing is published afterwards.
    void dispose();

    bool isRefreshingDeviceStatus() const { return m_isRefreshingDeviceStatus; }
    std::optional<QDateTime> lastDeviceStatusRefresh() const { return m_lastDeviceStatusRefresh; }

    static constexpr qint64 deviceStatusRefreshIntervalMs = 60000;
    static constexpr int deviceStatusRefreshBusyMs = 3000;

Q_SIGNALS:
    void onChatMessage(const QJsonObject &event);
    void onDeviceStatusChange(const QJsonObject &event);
    // Every other event; nothing in the program listens to it.
    void onMessage(const QJsonObject &event);
    // Exist for listeners; nothing publishes on them.
    void onGroupChange(const QJsonObject &event);
    void onLogoutEvent(const QJsonObject &event);

private:
    WebSocketService();

    // The manager's single instance, subscribed to; tests may replace the instance.
    WebSocketManager *manager() const;
    void setupWebSocketManagerBridge();
    void handleWebSocketManagerMessage(const QJsonObject &event);
    void publish(void (WebSocketService::*stream)(const QJsonObject &), const QJsonObject &event);

    mutable QPointer<WebSocketManager> m_manager;
    mutable QMetaObject::Connection m_bridgeSubscription;
    std::unique_ptr<DeviceAuthService> m_authService;
    std::optional<QDateTime> m_lastDeviceStatusRefresh;
    bool m_isRefreshingDeviceStatus = false;
    // A forced status sync is already due: later activity notices join it rather than
    // each scheduling its own (a presence flood would otherwise queue thousands).
    bool m_forceSyncPending = false;
    bool m_closed = false;
};
