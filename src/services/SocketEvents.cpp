/*
 * Maps the server's socket event names to the types published inside the application and builds
 * the JSON payloads the client sends. Sync requests share one payload struct: the named factories
 * fill in only the fields their situation calls for, and toJson() writes just those beside a fresh
 * timestamp. The smaller payload structs below have a fixed set of keys. Times are taken when the
 * JSON is built, not when the struct is created, so toJson() belongs right before sending.
 */
#include "services/SocketEvents.h"

#include "utils/IsoTime.h"

#include <QJsonArray>

#include <utility>

namespace SocketEvents {

namespace {

// Pairs the server's event name with the type published for it. Several events may share one type:
// a new message and a received file message both become NewPrivateMessageType, and the two group
// counterparts both become NewGroupMessage. The list is built on the first call and shared
// afterwards, so the names and the type lookup cannot drift apart.
const QList<std::pair<QString, QString>> &publishedTable()
{
    static const QList<std::pair<QString, QString>> table = {
        {QString::fromLatin1(GroupDevicesStatus), QString::fromLatin1(GroupDevicesStatus)},
        {QString::fromLatin1(OnlineDevices), QString::fromLatin1(OnlineDevices)},
        {QString::fromLatin1(DeviceStatusUpdate), QString::fromLatin1(DeviceStatusUpdate)},
        {QString::fromLatin1(NewMessage), QString::fromLatin1(NewPrivateMessageType)},
        {QString::fromLatin1(NewGroupMessage), QString::fromLatin1(NewGroupMessage)},
        {QString::fromLatin1(FileMessageReceived), QString::fromLatin1(NewPrivateMessageType)},
        {QString::fromLatin1(GroupFileMessage), QString::fromLatin1(NewGroupMessage)},
        {QString::fromLatin1(DeviceJoinedGroup), QString::fromLatin1(DeviceJoinedGroup)},
        {QString::fromLatin1(DeviceLeftGroup), QString::fromLatin1(DeviceLeftGroup)},
        {QString::fromLatin1(MessageSent), QString::fromLatin1(MessageSentConfirmationType)},
        {QString::fromLatin1(MessageStatusUpdated), QString::fromLatin1(MessageStatusUpdated)},
        {QString::fromLatin1(RecentMessages), QString::fromLatin1(RecentMessages)},
        {QString::fromLatin1(OfflineMessages), QString::fromLatin1(OfflineMessages)},
        {QString::fromLatin1(GroupMessagesSynced), QString::fromLatin1(GroupMessagesSynced)},
        {QString::fromLatin1(PrivateMessagesSynced), QString::fromLatin1(PrivateMessagesSynced)},
    };
    return table;
}

} // namespace

QStringList publishedServerEvents()
{
    QStringList names;
    for (const auto &[event, type] : publishedTable())
        names.append(event);
    return names;
}

// An exact, case-sensitive match; an event that is not in the table gives an empty string, which
// callers must treat as "not published".
QString publishedType(const QString &serverEvent)
{
    for (const auto &[event, type] : publishedTable()) {
        if (event == serverEvent)
            return type;
    }
    return {};
}

QJsonObject socketStreamEvent(const QString &type, const QJsonValue &data)
{
    return QJsonObject{
        {QStringLiteral("type"), type},
        {QStringLiteral("data"), data},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
    };
}

// Has the same type, data and timestamp keys as socketStreamEvent(), plus a "reason" at the top
// level. The data is fixed: refresh both group and private messages, with a sync limit of 50.
QJsonObject forceRefreshHistoryEvent()
{
    return QJsonObject{
        {QStringLiteral("type"), QString::fromLatin1(ForceRefreshHistoryType)},
        {QStringLiteral("reason"), QStringLiteral("connection_restored")},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("data"),
         QJsonObject{
             {QStringLiteral("refresh_group_messages"), true},
             {QStringLiteral("refresh_private_messages"), true},
             {QStringLiteral("sync_limit"), 50},
         }},
    };
}

} // namespace SocketEvents

QUrlQuery SocketHandshakeQuery::toQuery() const
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("deviceId"), deviceId);
    query.addQueryItem(QStringLiteral("token"), token);
    return query;
}

// Leaves out each field that was not set, so the server can tell "not given" from a given value.
// bare() therefore yields an object with the timestamp alone.
QJsonObject SyncRequestPayload::toJson() const
{
    QJsonObject payload{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()}};
    auto put = [&payload](const char *key, const auto &value) {
        // Tests whether the optional holds something, not what it holds: includeDeleted set to
        // false is still sent as false, and a since holding JSON null is sent as null.
        if (value)
            payload.insert(QLatin1String(key), QJsonValue(*value));
    };
    put("reason", reason);
    put("limit", limit);
    put("sync_limit", syncLimit);
    put("since", since);
    put("conversationId", conversationId);
    put("groupId", groupId);
    put("device_id", deviceId);
    put("include_all_conversations", includeAllConversations);
    put("include_all_groups", includeAllGroups);
    put("include_files", includeFiles);
    put("include_status_updates", includeStatusUpdates);
    put("include_offline", includeOffline);
    put("include_deleted", includeDeleted);
    put("sync_offline", syncOffline);
    return payload;
}

SyncRequestPayload SyncRequestPayload::bare()
{
    return {};
}

// The starting point of the factories that state a reason; they add their own fields to the
// payload it returns.
SyncRequestPayload SyncRequestPayload::withReason(const QString &reason)
{
    SyncRequestPayload payload;
    payload.reason = reason;
    return payload;
}

SyncRequestPayload SyncRequestPayload::activeSyncRecentMessages()
{
    auto payload = withReason(QStringLiteral("active_sync"));
    payload.limit = 20;
    return payload;
}

// Wider than the active sync: up to 100 messages instead of 20, and across all conversations.
SyncRequestPayload SyncRequestPayload::enhancedSyncRecentMessages()
{
    auto payload = withReason(QStringLiteral("enhanced_sync"));
    payload.limit = 100;
    payload.includeAllConversations = true;
    return payload;
}

SyncRequestPayload SyncRequestPayload::connectionRestoredRecentMessages()
{
    auto payload = withReason(QStringLiteral("connection_restored"));
    payload.limit = 50;
    return payload;
}

// The one factory that sets conversationId, which narrows the check to a single conversation.
SyncRequestPayload SyncRequestPayload::checkMissedMessages(const QString &conversationId)
{
    auto payload = withReason(QStringLiteral("check_missed_messages"));
    payload.conversationId = conversationId;
    payload.limit = 50;
    return payload;
}

// since is passed on as the JSON value it came as; nothing here checks that it is a readable time.
SyncRequestPayload SyncRequestPayload::enhancedSyncAllOfflineMessages(const QJsonValue &since)
{
    auto payload = withReason(QStringLiteral("enhanced_sync"));
    payload.since = since;
    payload.includeFiles = true;
    payload.includeStatusUpdates = true;
    return payload;
}

SyncRequestPayload SyncRequestPayload::enhancedSyncStatusUpdates(const QJsonValue &since)
{
    auto payload = withReason(QStringLiteral("enhanced_sync"));
    payload.since = since;
    return payload;
}

// Bounds the reply with "sync_limit", not "limit". The two are separate keys, so swapping them
// changes what is sent.
SyncRequestPayload SyncRequestPayload::enhancedSyncAll()
{
    auto payload = withReason(QStringLiteral("enhanced_sync"));
    payload.includeOffline = true;
    payload.syncLimit = 50;
    return payload;
}

SyncRequestPayload SyncRequestPayload::connectionRestoredAllMessages()
{
    auto payload = withReason(QStringLiteral("connection_restored"));
    payload.syncOffline = true;
    return payload;
}

// Combines the limit of 50 with two flags, all groups and offline messages;
// connectionRestoredAllMessages() sends the offline flag alone.
SyncRequestPayload SyncRequestPayload::connectionRestoredGroupHistory()
{
    auto payload = withReason(QStringLiteral("connection_restored"));
    payload.limit = 50;
    payload.includeAllGroups = true;
    payload.syncOffline = true;
    return payload;
}

SyncRequestPayload SyncRequestPayload::deviceOnlineOfflineMessages(const QJsonValue &since)
{
    auto payload = withReason(QStringLiteral("device_online"));
    payload.since = since;
    return payload;
}

// "include_deleted" is set to false on purpose to be sent: left unset, the key would be missing
// from the payload altogether.
SyncRequestPayload SyncRequestPayload::reconnectSyncOfflineMessages(const QJsonValue &since)
{
    auto payload = withReason(QStringLiteral("reconnect_sync"));
    payload.since = since;
    payload.includeFiles = true;
    payload.includeDeleted = false;
    payload.limit = 200;
    return payload;
}

// Matches the reconnect request in its flags and its limit of 200, but has another reason and no
// since, so no start time is sent.
SyncRequestPayload SyncRequestPayload::loginSyncOfflineMessages()
{
    auto payload = withReason(QStringLiteral("login_sync_reconnect"));
    payload.includeFiles = true;
    payload.includeDeleted = false;
    payload.limit = 200;
    return payload;
}

SyncRequestPayload SyncRequestPayload::reconnectCheckMissedAllConversations()
{
    auto payload = withReason(QStringLiteral("reconnect_check_missed"));
    payload.syncLimit = 50;
    return payload;
}

// The login counterpart of reconnectCheckMissedAllConversations(), with a sync limit of 100
// instead of 50.
SyncRequestPayload SyncRequestPayload::loginSyncAllConversations()
{
    auto payload = withReason(QStringLiteral("login_sync_reconnect"));
    payload.syncLimit = 100;
    return payload;
}

// since is optional here: without a value the key is left out, while a value holding JSON null
// would still be sent. The other factories that take a since set it every time.
SyncRequestPayload SyncRequestPayload::reconnectSyncGroupMessages(const QString &groupId,
                                                                  const std::optional<QJsonValue> &since)
{
    auto payload = withReason(QStringLiteral("reconnect_sync"));
    payload.groupId = groupId;
    payload.since = since;
    payload.limit = 100;
    payload.includeOffline = true;
    return payload;
}

// Differs from the reconnect form in its reason and in never sending a since; the limit of 100 and
// the offline flag are the same.
SyncRequestPayload SyncRequestPayload::loginSyncGroupMessages(const QString &groupId)
{
    auto payload = withReason(QStringLiteral("login_sync_reconnect"));
    payload.groupId = groupId;
    payload.limit = 100;
    payload.includeOffline = true;
    return payload;
}

SyncRequestPayload SyncRequestPayload::withDeviceId(const QJsonValue &deviceId)
{
    SyncRequestPayload payload;
    payload.deviceId = deviceId;
    return payload;
}

// Carries no reason, unlike most of the factories above; only since, device_id and the timestamp
// go out.
SyncRequestPayload SyncRequestPayload::messagesSince(const QJsonValue &since, const QJsonValue &deviceId)
{
    SyncRequestPayload payload;
    payload.since = since;
    payload.deviceId = deviceId;
    return payload;
}

QJsonObject DeviceActivityUpdate::toJson() const
{
    // Read once so that "timestamp" and "last_active" are equal; two separate reads could differ.
    const QString now = IsoTime::nowLocalIso();
    QJsonObject payload{
        {QStringLiteral("status"), QStringLiteral("active")},
        {QStringLiteral("timestamp"), now},
        {QStringLiteral("last_active"), now},
    };
    if (reason)
        payload.insert(QStringLiteral("reason"), *reason);
    return payload;
}

// The reason goes under "sync_reason" here, not under the "reason" key the sync requests use.
QJsonObject ForceStatusSyncRequest::toJson() const
{
    return QJsonObject{
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("sync_reason"), QStringLiteral("manual_refresh")},
    };
}

QJsonObject MessageReceiveTest::toJson() const
{
    return QJsonObject{
        {QStringLiteral("test_id"), testId},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
    };
}

// Has no timestamp; the message id alone ties the confirmation to its message.
QJsonObject MessageReceivedAck::toJson() const
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("message_received")},
        {QStringLiteral("messageId"), messageId},
    };
}

// "last_active" comes from the struct's own field and may lie before "timestamp", whereas
// DeviceActivityUpdate sends the current time for both.
QJsonObject AppResumedPayload::toJson() const
{
    return QJsonObject{
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("reason"), QStringLiteral("app_foreground")},
        {QStringLiteral("last_active"), lastActive},
    };
}

QJsonObject UnreadCountsRequest::toJson() const
{
    return QJsonObject{
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("include_all_conversations"), true},
    };
}

// Asks for four kinds of status in one request. The list, the reason and the throttled flag are
// constants, so two such payloads differ only in their timestamp.
QJsonObject DeviceStatusBatchRequest::toJson() const
{
    return QJsonObject{
        {QStringLiteral("requests"),
         QJsonArray{QStringLiteral("group_devices_status"), QStringLiteral("online_devices"),
                    QStringLiteral("device_status"), QStringLiteral("activity_update")}},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("reason"), QStringLiteral("optimized_refresh")},
        {QStringLiteral("throttled"), true},
    };
}

// Builds the same two keys as MessageReceiveTest, so the payload alone does not tell the two tests
// apart.
QJsonObject ConnectionTestPayload::toJson() const
{
    return QJsonObject{
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("test_id"), testId},
    };
}

QJsonObject AppPingPayload::toJson() const
{
    return QJsonObject{
        {QStringLiteral("test"), true},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
    };
}
