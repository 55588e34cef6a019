/*
 * Fetches what a device missed while it was offline: its own messages and a group's history, each
 * from a given time on, and reads the stored last-online time. Each sync runs an inner coroutine
 * that builds headers and URL, awaits RestSupport::fetchObject and reads the reply, and hands that
 * task to RestSupport::logFailure. Reading is lenient field by field: a value that is present but
 * unreadable is logged and replaced by a default. The device sync still throws when the device id,
 * the success flag or the data object is missing.
 */
#include "services/OfflineSyncService.h"

#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

constexpr int groupHistoryTimeoutMs = 30000;

// Marked noreturn so that a caller can go on after its check as if the type were right, without a
// return of its own.
[[noreturn]] void typeFailure(const QString &key, const char *expected)
{
    throw AppError(QStringLiteral("TypeError: \"%1\" 不是%2").arg(key, QString::fromUtf8(expected)));
}

// A field of a reply that is there but unreadable costs only that field: the server
// keeps such a record, so failing the whole call would fail every later start too.
void skipField(const QString &key, const QJsonValue &value)
{
    // QJsonDocument holds only an object or an array at its top, so other values are wrapped in an
    // array and the brackets cut off again: 12 becomes "[12]", then "12]", then "12".
    const QString shown =
        value.isString()
            ? value.toString()
            : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    Log::debug(QStringLiteral("⚠️ [离线同步] 忽略无法读取的字段 ") + key + QStringLiteral(": ")
               + shown.left(200));
}

bool absent(const QJsonValue &value)
{
    return value.isUndefined() || value.isNull();
}

qint64 readInteger(const QJsonObject &json, const QString &key, qint64 fallback)
{
    const QJsonValue value = json.value(key);
    if (absent(value))
        return fallback;
    const double number = value.toDouble();
    if (!value.isDouble() || number != double(qint64(number))) {
        skipField(key, value);
        return fallback;
    }
    return qint64(number);
}

// Yields the current time both for an absent key and for an unreadable value, but logs only the
// second case. Callers therefore cannot tell a substituted time from one that was sent.
QDateTime readTime(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (absent(value))
        return Clock::currentDateTime();
    const auto time = value.isString() ? IsoTime::parse(value.toString()) : std::nullopt;
    if (!time) {
        skipField(key, value);
        return Clock::currentDateTime();
    }
    return *time;
}

QList<QJsonObject> readMessages(const QJsonObject &json)
{
    const QJsonValue value = json.value(QStringLiteral("messages"));
    QList<QJsonObject> messages;
    if (absent(value))
        return messages;
    if (!value.isArray()) {
        skipField(QStringLiteral("messages"), value);
        return messages;
    }
    const QJsonArray array = value.toArray();
    messages.reserve(array.size());
    // An element that is not an object is dropped alone and the rest keep their order, so the list
    // can be shorter than the array in the reply.
    for (const QJsonValue &element : array) {
        if (element.isObject())
            messages.append(element.toObject());
        else
            skipField(QStringLiteral("messages[]"), element);
    }
    return messages;
}

// An optional object field: an absent or unreadable one reads as empty.
QJsonObject readObject(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (!absent(value) && !value.isObject())
        skipField(key, value);
    // toObject gives an empty object for any other type, which covers the absent and the skipped
    // case alike.
    return value.toObject();
}

// Both history reads: a GET whose failure names the status.
RestSupport::Request historyRequest(const QUrl &url, const HttpHeaders &headers, int timeoutMs)
{
    return {.url = url,
            .headers = headers,
            .timeoutMs = timeoutMs,
            .failurePrefix = QStringLiteral("HTTP请求失败: "),
            .failureNamesStatus = true};
}

// Only the value is encoded; the name goes in as it is and must be plain query text, as the
// literals used below are.
QString queryPair(const QString &name, const QString &value)
{
    return name + QLatin1Char('=') + RestSupport::encodeQueryValue(value);
}

} // namespace

// Also takes the empty object that a missing syncInfo turns into: both counts are then 0 and both
// times are the current time.
OfflineSyncInfo OfflineSyncInfo::fromJson(const QJsonObject &json)
{
    OfflineSyncInfo info;
    info.total = readInteger(json, QStringLiteral("total"), 0);
    info.returned = readInteger(json, QStringLiteral("returned"), 0);
    info.fromTime = readTime(json, QStringLiteral("fromTime"));
    info.syncedAt = readTime(json, QStringLiteral("syncedAt"));
    return info;
}

OfflineMessagesResult OfflineMessagesResult::fromJson(const QJsonObject &json)
{
    OfflineMessagesResult result;
    const QJsonValue deviceId = json.value(QStringLiteral("deviceId"));
    if (!absent(deviceId)) {
        result.deviceId = idText(deviceId);
        // An empty string from the server is accepted as the id without a log line; only a value
        // of another type that yields no text is reported as unreadable.
        if (result.deviceId.isEmpty() && !deviceId.isString())
            skipField(QStringLiteral("deviceId"), deviceId);
    }
    result.messages = readMessages(json);
    result.syncInfo = OfflineSyncInfo::fromJson(readObject(json, QStringLiteral("syncInfo")));
    return result;
}

OfflineSyncService &OfflineSyncService::instance()
{
    return SharedInstance<OfflineSyncService>::get();
}

void OfflineSyncService::resetInstance()
{
    SharedInstance<OfflineSyncService>::reset();
}

// The REST base is read once, when the instance is made, so a later change of the setting is not
// picked up here.
OfflineSyncService::OfflineSyncService() : baseUrl(AppSettings::instance().restBase()) { }

HttpHeaders OfflineSyncService::getAuthHeaders()
{
    return RestSupport::storedAuthHeaders(true, QStringLiteral("未找到认证令牌，请先进行设备注册"));
}

std::optional<QString> OfflineSyncService::getServerDeviceId()
{
    QString error;
    const auto deviceId = RestSupport::storedServerDeviceId(&error);
    // An empty error text means there is nothing to log. The id is passed on either way, and what
    // to do without one is left to the caller.
    if (!error.isEmpty())
        Log::print(QStringLiteral("解析服务器设备ID失败: ") + error);
    return deviceId;
}

QUrl OfflineSyncService::offlineSyncUrl(const QString &serverDeviceId, const QDateTime &since) const
{
    QUrl url(baseUrl + QStringLiteral("/messages/sync/offline/") + RestSupport::pathSegment(serverDeviceId));
    // The pairs arrive already encoded, and StrictMode takes the string as such instead of
    // repairing it. For the device d1 the path ends in /messages/sync/offline/d1, and the query
    // asks for at most 200 messages from the start time on.
    url.setQuery(queryPair(QStringLiteral("fromTime"), IsoTime::toLocalIso(since)) + QLatin1Char('&')
                     + queryPair(QStringLiteral("limit"), QStringLiteral("200")),
                 QUrl::StrictMode);
    return url;
}

QUrl OfflineSyncService::groupHistoryUrl(const QString &groupId, const QDateTime &since) const
{
    QUrl url(baseUrl + QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId));
    // Built like the offline URL, but asks for at most 50 messages.
    url.setQuery(queryPair(QStringLiteral("limit"), QStringLiteral("50")) + QLatin1Char('&')
                     + queryPair(QStringLiteral("fromTime"), IsoTime::toLocalIso(since)),
                 QUrl::StrictMode);
    return url;
}

QCoro::Task<OfflineMessagesResult> OfflineSyncService::syncOfflineMessages(QDateTime startTime)
{
    // The lambda captures nothing and gets all it needs as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would live in the lambda object, which is gone after
    // this statement while the coroutine may still be suspended. The self pointer is not owning,
    // so the service must outlive the call.
    QCoro::Task<OfflineMessagesResult> syncing = [](const OfflineSyncService *self,
                                                    QDateTime since) -> QCoro::Task<OfflineMessagesResult> {
        // Checked inside the inner coroutine, so that a missing id is stored in the task as an
        // exception and passes through logFailure like a network failure.
        const auto deviceId = getServerDeviceId();
        if (!deviceId)
            throw AppError(QStringLiteral("无法获取设备ID，请先进行设备注册"));
        const HttpHeaders headers = getAuthHeaders();
        const QUrl url = self->offlineSyncUrl(*deviceId, since);
        Log::debug(
            QStringLiteral("🔄 [离线同步] 请求离线消息: 设备=%1, 起始=%2").arg(*deviceId, IsoTime::toLocalIso(since)));
        QCoro::Task<QJsonObject> fetching =
            RestSupport::fetchObject(historyRequest(url, headers, RestSupport::noOwnTimeoutMs));
        const QJsonObject body = co_await fetching;
        // Only a JSON true counts as success; a missing flag, the text "true" or the number 1 is
        // treated as an error reply.
        if (body.value(QStringLiteral("success")) != QJsonValue(true)) {
            const QJsonValue message = body.value(QStringLiteral("message"));
            throw AppError(QStringLiteral("服务器返回错误: ")
                           + (message.isString() ? message.toString() : QStringLiteral("未知错误")));
        }
        const QJsonValue data = body.value(QStringLiteral("data"));
        // Unlike the fields inside it, the data object is required: replacing it with an empty one
        // would make a malformed reply look like a sync without messages.
        if (!data.isObject())
            typeFailure(QStringLiteral("data"), "对象");
        OfflineMessagesResult result = OfflineMessagesResult::fromJson(data.toObject());
        Log::debug(QStringLiteral("✅ [离线同步] 获取到 %1 条离线消息").arg(result.messages.size()));
        co_return result;
    }(this, std::move(startTime));
    // The task is moved into the wrapper, so from here on only the wrapped one may be awaited.
    QCoro::Task<OfflineMessagesResult> logged =
        RestSupport::logFailure(QStringLiteral("❌ [离线同步] 同步离线消息失败: "), std::move(syncing), Log::debug);
    co_return co_await logged;
}

QCoro::Task<GroupHistoryResult> OfflineSyncService::syncGroupHistory(QDateTime startTime, QString group)
{
    QCoro::Task<GroupHistoryResult> syncing = [](const OfflineSyncService *self, QDateTime since,
                                                 QString groupId) -> QCoro::Task<GroupHistoryResult> {
        // No success flag or data object is checked in this reply; the messages, the group name
        // and the pagination are read directly from its top level.
        const HttpHeaders headers = getAuthHeaders();
        const QUrl url = self->groupHistoryUrl(groupId, since);
        Log::debug(
            QStringLiteral("🔄 [离线同步] 请求群组历史: 群组=%1, 起始=%2").arg(groupId, IsoTime::toLocalIso(since)));
        QCoro::Task<QJsonObject> fetching =
            RestSupport::fetchObject(historyRequest(url, headers, groupHistoryTimeoutMs));
        const QJsonObject body = co_await fetching;
        GroupHistoryResult result;
        result.messages = readMessages(body);
        const QJsonValue groupName = body.value(QStringLiteral("groupName"));
        if (groupName.isString())
            result.groupName = groupName.toString();
        else if (!absent(groupName))
            skipField(QStringLiteral("groupName"), groupName);
        const QJsonObject page = readObject(body, QStringLiteral("pagination"));
        // Without a total from the server, the number of messages actually read stands in, which
        // leaves out skipped elements.
        result.pagination.total = readInteger(page, QStringLiteral("total"), result.messages.size());
        const QJsonValue hasMore = page.value(QStringLiteral("hasMore"));
        if (!absent(hasMore) && !hasMore.isBool())
            skipField(QStringLiteral("hasMore"), hasMore);
        // Anything but a boolean reads as false, so an unreadable flag means that no further page
        // is announced.
        result.pagination.hasMore = hasMore.toBool(false);
        const QJsonValue cursor = page.value(QStringLiteral("nextCursor"));
        if (!absent(cursor)) {
            const QString text = idText(cursor);
            // An unreadable cursor is logged and nextCursor keeps its initial value. An empty
            // string is taken over as sent.
            if (text.isEmpty() && !cursor.isString())
                skipField(QStringLiteral("nextCursor"), cursor);
            else
                result.pagination.nextCursor = text;
        }
        // This time comes from the local clock, whereas the offline sync takes syncedAt from the
        // reply when it is readable there.
        result.syncInfo.syncedAt = Clock::currentDateTime();
        Log::debug(QStringLiteral("✅ [离线同步] 群组 %1 获取到 %2 条消息").arg(groupId).arg(result.messages.size()));
        co_return result;
    }(this, std::move(startTime), std::move(group));
    QCoro::Task<GroupHistoryResult> logged =
        RestSupport::logFailure(QStringLiteral("❌ [离线同步] 同步群组历史失败: "), std::move(syncing), Log::debug);
    co_return co_await logged;
}

QCoro::Task<std::optional<QDateTime>> OfflineSyncService::getLastOnlineTime()
{
    const auto stored = Preferences::instance().getString(PreferenceKeys::lastOnlineTime);
    if (!stored)
        co_return std::nullopt;
    const auto time = IsoTime::parse(*stored);
    // A time that was never stored gives nullopt, while a stored text that does not parse throws,
    // so the caller can tell the two apart.
    if (!time)
        throw AppError(QStringLiteral("FormatException: 无效的时间: ") + *stored);
    co_return *time;
}
