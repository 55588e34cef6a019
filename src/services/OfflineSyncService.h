#pragma once

#include "net/HttpClient.h"
#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The "syncInfo" of an offline-sync reply.
struct OfflineSyncInfo
{
    qint64 total = 0;
    qint64 returned = 0;
    QDateTime fromTime;
    QDateTime syncedAt;

    // Absent keys take 0 and the current local time; so does a key that is there but
    // unreadable (logged).
    static OfflineSyncInfo fromJson(const QJsonObject &json);
};

// The "data" of an offline-sync reply: the messages the server holds for this device.
struct OfflineMessagesResult
{
    QString deviceId;
    QList<QJsonObject> messages; // ServerMessage objects
    OfflineSyncInfo syncInfo;

    static OfflineMessagesResult fromJson(const QJsonObject &json);
};

struct PaginationInfo
{
    qint64 total = 0;
    bool hasMore = false;
    std::optional<QString> nextCursor;
};

// When the client read a group-history reply.
struct SyncInfo
{
    QDateTime syncedAt;
};

struct GroupHistoryResult
{
    QList<QJsonObject> messages;
    QString groupName = QStringLiteral("Unknown Group");
    PaginationInfo pagination;
    SyncInfo syncInfo;
};

// The REST client with which the sync manager catches up: the messages held for this
// device since a time, a group's history since a time, and the stored last online
// time. One process-wide instance. Reads "auth_token" and "server_device_data" afresh
// for every request; logs through the debug channel. Failures throw AppError.
class OfflineSyncService
{
    friend class SharedInstance<OfflineSyncService>;

public:
    static OfflineSyncService &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // The REST base: the server base address followed by "/api".
    QString baseUrl;

    QCoro::Task<OfflineMessagesResult> syncOfflineMessages(QDateTime since);
    QCoro::Task<GroupHistoryResult> syncGroupHistory(QDateTime since, QString groupId);
    // "last_online_time" parsed, or none when it is not stored; a text that does not
    // parse throws.
    QCoro::Task<std::optional<QDateTime>> getLastOnlineTime();

    // Throws "未找到认证令牌，请先进行设备注册" without a token.
    static HttpHeaders getAuthHeaders();
    static std::optional<QString> getServerDeviceId();

    // The request addresses, built here so tests can check their exact encoding.
    QUrl offlineSyncUrl(const QString &serverDeviceId, const QDateTime &since) const;
    QUrl groupHistoryUrl(const QString &groupId, const QDateTime &since) const;

private:
    OfflineSyncService();
};
