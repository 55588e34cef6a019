#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <optional>

// The wire protocol over the one Socket.IO connection: event names both ways and
// the payload records the client sends. Every client event carries exactly one
// string-keyed map as its argument and asks for no acknowledgement. Every
// "timestamp" (and "since", "last_active") the client writes is a local time
// without zone; "timestamp" is taken when the payload is built, i.e. when it is sent.

namespace SocketEvents {

// Server events the connection manager binds on every socket.
inline constexpr char Pong[] = "pong";
inline constexpr char ConnectionTestResponse[] = "connection_test_response";
inline constexpr char ServerPing[] = "server_ping";
inline constexpr char MessageReceiveTestResponse[] = "message_receive_test_response";
inline constexpr char Message[] = "message";
inline constexpr char GroupDevicesStatus[] = "group_devices_status";
inline constexpr char OnlineDevices[] = "online_devices";
inline constexpr char DeviceStatusUpdate[] = "device_status_update";
inline constexpr char NewMessage[] = "new_message";
inline constexpr char NewGroupMessage[] = "new_group_message";
inline constexpr char FileMessageReceived[] = "file_message_received";
inline constexpr char GroupFileMessage[] = "group_file_message";
inline constexpr char DeviceJoinedGroup[] = "device_joined_group";
inline constexpr char DeviceLeftGroup[] = "device_left_group";
inline constexpr char MessageSent[] = "message_sent";
inline constexpr char MessageStatusUpdated[] = "message_status_updated";
inline constexpr char RecentMessages[] = "recent_messages";
inline constexpr char OfflineMessages[] = "offline_messages";
inline constexpr char GroupMessagesSynced[] = "group_messages_synced";
inline constexpr char PrivateMessagesSynced[] = "private_messages_synced";

// Types the manager publishes under a name of their own.
inline constexpr char NewPrivateMessageType[] = "new_private_message";
inline constexpr char MessageSentConfirmationType[] = "message_sent_confirmation";
inline constexpr char ForceRefreshHistoryType[] = "force_refresh_history";

// Client events.
inline constexpr char AppResumed[] = "app_resumed";
inline constexpr char BatchDeviceStatusRequest[] = "batch_device_status_request";
inline constexpr char ConnectionTest[] = "connection_test";
inline constexpr char DeviceActivityUpdateEvent[] = "device_activity_update";
inline constexpr char ForceStatusSync[] = "force_status_sync";
inline constexpr char ForceSyncAllConversations[] = "force_sync_all_conversations";
inline constexpr char ForceSyncGroupHistory[] = "force_sync_group_history";
inline constexpr char GetAllOfflineMessages[] = "get_all_offline_messages";
inline constexpr char GetGroupDevicesStatus[] = "get_group_devices_status";
inline constexpr char GetMessageStatusUpdates[] = "get_message_status_updates";
inline constexpr char GetOfflineMessages[] = "get_offline_messages";
inline constexpr char GetOnlineDevices[] = "get_online_devices";
inline constexpr char GetRecentMessages[] = "get_recent_messages";
inline constexpr char GetUnreadCounts[] = "get_unread_counts";
inline constexpr char MessageReceiveTestEvent[] = "message_receive_test";
inline constexpr char Ping[] = "ping";
inline constexpr char QuickSync[] = "quick_sync";
inline constexpr char RefreshDeviceStatus[] = "refresh_device_status";
inline constexpr char RequestDeviceStatus[] = "request_device_status";
inline constexpr char RequestGroupDevicesStatus[] = "request_group_devices_status";
inline constexpr char SyncAllGroupMessages[] = "sync_all_group_messages";
inline constexpr char SyncAllGroups[] = "sync_all_groups";
inline constexpr char SyncAllPrivateChats[] = "sync_all_private_chats";
inline constexpr char SyncAllPrivateMessages[] = "sync_all_private_messages";
inline constexpr char SyncGlobalState[] = "sync_global_state";
inline constexpr char SyncGroupMessages[] = "sync_group_messages";
inline constexpr char SyncMessages[] = "sync_messages";
inline constexpr char SyncMessagesSince[] = "sync_messages_since";

// The server events that are published on the message stream as a
// SocketStreamEvent, in binding order, and the type each is published under.
QStringList publishedServerEvents();
// The published type of a server event ("new_message" -> "new_private_message");
// an empty text for events that are not published this way.
QString publishedType(const QString &serverEvent);

// SocketStreamEvent: {"type", "data" (the payload exactly as received), "timestamp"}.
QJsonObject socketStreamEvent(const QString &type, const QJsonValue &data);
// ForceRefreshHistoryEvent, published after the connection-restored burst.
QJsonObject forceRefreshHistoryEvent();

} // namespace SocketEvents

// The query of the Socket.IO handshake.
struct SocketHandshakeQuery
{
    QString deviceId;
    QString token;

    QUrlQuery toQuery() const;
};

// The payload of the sync and status requests. Only the keys that are set are sent;
// "timestamp" is always sent. The named constructors are the variants in use.
struct SyncRequestPayload
{
    std::optional<QString> reason;
    std::optional<int> limit;
    std::optional<int> syncLimit;
    std::optional<QJsonValue> since; // a time text or null
    std::optional<QString> conversationId;
    std::optional<QString> groupId;
    std::optional<QJsonValue> deviceId; // a text or null
    std::optional<bool> includeAllConversations;
    std::optional<bool> includeAllGroups;
    std::optional<bool> includeFiles;
    std::optional<bool> includeStatusUpdates;
    std::optional<bool> includeOffline;
    std::optional<bool> includeDeleted;
    std::optional<bool> syncOffline;

    QJsonObject toJson() const;

    // {"timestamp"} only.
    static SyncRequestPayload bare();
    // {"timestamp", "reason"}.
    static SyncRequestPayload withReason(const QString &reason);

    // "get_recent_messages"
    static SyncRequestPayload activeSyncRecentMessages();         // "active_sync", limit 20
    static SyncRequestPayload enhancedSyncRecentMessages();       // "enhanced_sync", limit 100, all conversations
    static SyncRequestPayload connectionRestoredRecentMessages(); // "connection_restored", limit 50
    static SyncRequestPayload checkMissedMessages(const QString &conversationId); // limit 50
    // "get_all_offline_messages"
    static SyncRequestPayload enhancedSyncAllOfflineMessages(const QJsonValue &since);
    // "get_message_status_updates"
    static SyncRequestPayload enhancedSyncStatusUpdates(const QJsonValue &since);
    // "sync_all_groups" and "sync_all_private_chats"
    static SyncRequestPayload enhancedSyncAll();
    // "sync_all_group_messages" and "sync_all_private_messages"
    static SyncRequestPayload connectionRestoredAllMessages();
    // "force_sync_group_history"
    static SyncRequestPayload connectionRestoredGroupHistory();
    // "get_offline_messages"
    static SyncRequestPayload deviceOnlineOfflineMessages(const QJsonValue &since);
    static SyncRequestPayload reconnectSyncOfflineMessages(const QJsonValue &since);
    static SyncRequestPayload loginSyncOfflineMessages();
    // "force_sync_all_conversations"
    static SyncRequestPayload reconnectCheckMissedAllConversations(); // sync_limit 50
    static SyncRequestPayload loginSyncAllConversations();            // sync_limit 100
    // "sync_group_messages"
    static SyncRequestPayload reconnectSyncGroupMessages(const QString &groupId,
                                                         const std::optional<QJsonValue> &since);
    static SyncRequestPayload loginSyncGroupMessages(const QString &groupId);
    // "quick_sync" and "sync_global_state": the stored server device id or null.
    static SyncRequestPayload withDeviceId(const QJsonValue &deviceId);
    // "sync_messages_since"
    static SyncRequestPayload messagesSince(const QJsonValue &since, const QJsonValue &deviceId);
};

// "device_activity_update"; the reason is sent only in the connection-restored burst.
struct DeviceActivityUpdate
{
    std::optional<QString> reason;
    QJsonObject toJson() const;
};

// "force_status_sync"
struct ForceStatusSyncRequest
{
    QJsonObject toJson() const;
};

// "message_receive_test"; the id is the epoch milliseconds of the test.
struct MessageReceiveTest
{
    qint64 testId = 0;
    QJsonObject toJson() const;
};

// "message" with the acknowledgement of a received message.
struct MessageReceivedAck
{
    QString messageId;
    QJsonObject toJson() const;
};

// "app_resumed"; lastActive is the start of the current connection or null.
struct AppResumedPayload
{
    QJsonValue lastActive;
    QJsonObject toJson() const;
};

// "get_unread_counts"
struct UnreadCountsRequest
{
    QJsonObject toJson() const;
};

// "batch_device_status_request"
struct DeviceStatusBatchRequest
{
    QJsonObject toJson() const;
};

// "connection_test"
struct ConnectionTestPayload
{
    qint64 testId = 0;
    QJsonObject toJson() const;
};

// "ping": a reserved name, delivered to local listeners only.
struct AppPingPayload
{
    QJsonObject toJson() const;
};
