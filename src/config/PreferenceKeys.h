#pragma once

#include <QString>

// Every key the preferences store holds, spelled once. The texts are what earlier
// versions wrote to disk, so they never change; a new key is added here, not at its use.
namespace PreferenceKeys {

// Device identity and sign-in.
inline const QString deviceId = QStringLiteral("device_id");
inline const QString deviceIdTimestamp = QStringLiteral("device_id_timestamp");
inline const QString deviceIdHistory = QStringLiteral("device_id_history");
inline const QString authToken = QStringLiteral("auth_token");
// The server's record of this device, stored whole as JSON text.
inline const QString serverDeviceData = QStringLiteral("server_device_data");

// Groups and messages.
inline const QString currentGroupId = QStringLiteral("current_group_id");
inline const QString favoriteMessages = QStringLiteral("favorite_messages");
inline const QString processedMessageIds = QStringLiteral("processed_message_ids");

// Times of past events, in local ISO form.
inline const QString lastFullSyncTime = QStringLiteral("last_full_sync_time");
inline const QString lastAppCloseTime = QStringLiteral("last_app_close_time");
inline const QString lastOnlineTime = QStringLiteral("last_online_time");

inline const QString lastAppVersion = QStringLiteral("last_app_version");

// The mark a share recorded at launch leaves for the open chat screen of its group.
inline const QString lastSharedFileTime = QStringLiteral("last_shared_file_time");
inline const QString lastSharedFileGroup = QStringLiteral("last_shared_file_group");

// A conversation's copies kept beside its file: the current backup and the form older
// versions stored.
inline QString chatBackup(const QString &conversationId)
{
    return QStringLiteral("backup_chat_") + conversationId;
}

inline QString legacyChatMessages(const QString &conversationId)
{
    return QStringLiteral("chat_messages_") + conversationId;
}

// The ids of the messages the user removed from a conversation (a list of texts), so that
// no sync takes them back from the server after a restart.
inline QString removedMessageIds(const QString &conversationId)
{
    return QStringLiteral("removed_message_ids_") + conversationId;
}

} // namespace PreferenceKeys
