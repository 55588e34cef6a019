/*
 * Talks to the server's group and device endpoints on behalf of the signed-in device. Most calls
 * describe a request and pass it to fetch(), which has authorized() add the timeout and headers
 * and RestSupport send it and decode the reply. joinGroup() and renameGroup() send their requests
 * themselves, because they also demand a true "success" field and choose their own error texts.
 * Failures travel as exceptions out of the awaited task, in most calls through
 * RestSupport::logFailure(). The service may be destroyed while a request is under way, so its
 * members are read only before the first wait.
 */
#include "services/GroupService.h"

#include "config/AppSettings.h"
#include "services/DeviceAuthService.h"
#include "services/ReplyNames.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/Redact.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <initializer_list>
#include <utility>

namespace {

// The text form of an invitation field: texts unchanged, numbers in decimal.
QString fieldText(const QJsonValue &value)
{
    if (value.isString() || value.isDouble())
        return idText(value);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isNull())
        return QStringLiteral("null");
    // A JSON document needs an array or object at its top, so the value is wrapped in an array and
    // the brackets are cut off again: {"a":1} is written as [{"a":1}] and comes back as {"a":1}.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

// The reply's "message" when the body is an object holding a text there.
std::optional<QString> replyMessage(const HttpResponse &response)
{
    bool ok = false;
    const QJsonObject body = response.jsonObject(&ok);
    const QJsonValue message = body.value(QStringLiteral("message"));
    // None makes the callers fall back on their status table. An empty text still counts as a
    // message and is returned.
    if (!ok || !message.isString())
        return std::nullopt;
    return message.toString();
}

// A failed status's text from a table of the known ones; any other status is named
// after the fallback's words.
QString statusText(int status, std::initializer_list<std::pair<int, QString>> known, const QString &fallback)
{
    for (const auto &[code, text] : known) {
        if (code == status)
            return text;
    }
    // With the fallback "服务器错误: " and an unlisted status 418 the result is "服务器错误: 418".
    return fallback + QString::number(status);
}

} // namespace

GroupJoinQrPayload GroupJoinQrPayload::parse(const QString &invitation)
{
    GroupJoinQrPayload payload;
    // The whole text is the code until a JSON object with a "joinCode" proves otherwise, so no
    // input is rejected here.
    payload.joinCode = invitation;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(invitation.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        Log::print(QStringLiteral("joinCode不是JSON格式，直接使用: ") + Redact::secret(invitation));
        return payload;
    }
    // Valid JSON of another shape, such as an array or an object without the key, is also used
    // whole as the code.
    if (!document.isObject() || !document.object().contains(QStringLiteral("joinCode")))
        return payload;
    const QJsonObject object = document.object();
    // Numbers are accepted as well as texts: {"joinCode":123456,"groupId":"g1"} gives the code
    // "123456" and the group "g1".
    payload.joinCode = fieldText(object.value(QStringLiteral("joinCode")));
    Log::print(QStringLiteral("从JSON中提取joinCode: ") + Redact::secret(payload.joinCode));
    // The group stays unset when the key is missing, which differs from a key holding null: that
    // one becomes the text "null".
    if (object.contains(QStringLiteral("groupId"))) {
        payload.groupId = fieldText(object.value(QStringLiteral("groupId")));
        Log::print(QStringLiteral("从JSON中提取groupId: ") + *payload.groupId);
    }
    return payload;
}

QJsonObject GroupJoinQrPayload::toJoinRequest() const
{
    QJsonObject request{{QStringLiteral("joinCode"), joinCode}};
    // Left out altogether when unset, so the server gets no empty group id.
    if (groupId)
        request.insert(QStringLiteral("groupId"), *groupId);
    return request;
}

// The base address is taken once, at construction; a service that already exists does not follow a
// later change of the setting.
GroupService::GroupService() : GroupService(AppSettings::instance().restBase()) { }

// The auth service is built from the member baseUrl, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so baseUrl has to stay declared
// before m_authService.
GroupService::GroupService(QString base, int timeout)
    : baseUrl(std::move(base)), timeoutMs(timeout), m_authService(std::make_unique<DeviceAuthService>(baseUrl))
{
}

// Defined here, where DeviceAuthService is a complete type, which the unique_ptr needs in order to
// delete it.
GroupService::~GroupService() = default;

QCoro::Task<HttpHeaders> GroupService::getAuthHeaders()
{
    const auto token = RestSupport::storedToken();
    // Checked before the device id is asked for, so a signed-out user gets this error without any
    // further work. It is thrown inside the coroutine and so reaches whoever awaits the task.
    if (!token)
        throw AppError(QStringLiteral("未找到认证令牌，请重新登录"));
    QCoro::Task<QString> identifying = m_authService->getOrCreateDeviceId();
    const QString deviceId = co_await identifying;
    Log::print(QStringLiteral("🔑 群组请求使用设备ID: ") + deviceId);
    co_return HttpHeaders{{"Authorization", "Bearer " + token->toUtf8()},
                          {"X-Device-Id", deviceId.toUtf8()},
                          {"Content-Type", "application/json"}};
}

QString GroupService::getDefaultErrorMessage(int status)
{
    // The texts for joinGroup(), used when the reply carries no message of its own.
    return statusText(status,
                      {{400, QStringLiteral("请求参数错误")},
                       {401, QStringLiteral("登录已过期，请重新登录")},
                       {403, QStringLiteral("权限不足，只有群组成员才能生成邀请码")},
                       {404, QStringLiteral("群组不存在或邀请码无效")},
                       {409, QStringLiteral("您已在该群组中")},
                       {429, QStringLiteral("操作过于频繁，请稍后再试")}},
                      QStringLiteral("服务器错误: "));
}

QString GroupService::getGroupRenameErrorMessage(int status)
{
    // The texts for renameGroup(). They differ from the join texts for the same status, 403 and
    // 404 for instance, and 500 has an entry of its own.
    return statusText(status,
                      {{400, QStringLiteral("群组ID或名称无效")},
                       {401, QStringLiteral("登录已过期，请重新登录")},
                       {403, QStringLiteral("您不在此群组中，无法重命名群组")},
                       {404, QStringLiteral("群组不存在")},
                       {500, QStringLiteral("服务器内部错误，请稍后重试")}},
                      QStringLiteral("群组重命名失败，服务器错误: "));
}

QUrl GroupService::endpoint(const QString &path) const
{
    // Plain concatenation: the path has to bring its leading slash, and any id in it must already
    // be escaped.
    return QUrl(baseUrl + path);
}

// Nothing of the service is read once the headers are awaited: its owner may have ended
// it while a preference write held the device id (the coroutine still resumes then).
QCoro::Task<RestSupport::Request> GroupService::authorized(RestSupport::Request request)
{
    // Set before the wait, while the service is sure to exist; the request itself lives in the
    // coroutine's frame.
    request.timeoutMs = timeoutMs;
    QCoro::Task<HttpHeaders> authorizing = getAuthHeaders();
    request.headers = co_await authorizing;
    co_return request;
}

QCoro::Task<QJsonObject> GroupService::fetch(RestSupport::Request request)
{
    // A missing token ends the call here with getAuthHeaders()'s exception, before anything is
    // sent.
    QCoro::Task<RestSupport::Request> authorizing = authorized(std::move(request));
    RestSupport::Request call = co_await authorizing;
    // A call that needs nothing of this object, which may be gone once the headers have arrived.
    QCoro::Task<QJsonObject> fetching = RestSupport::fetchObject(std::move(call));
    co_return co_await fetching;
}

QCoro::Task<QJsonObject> GroupService::getGroups()
{
    // Has no logFailure() around it, unlike the other calls: an error goes straight to the caller.
    QCoro::Task<QJsonObject> fetching = fetch({.url = endpoint(QStringLiteral("/device-auth/groups")),
                                               .failurePrefix = QStringLiteral("获取群组列表失败: "),
                                               .tidy = ReplyNames::boundNames});
    co_return co_await fetching;
}

QCoro::Task<QJsonObject> GroupService::getGroupDetails(QString groupId)
{
    // The id goes through pathSegment() because it becomes part of the URL's path; ids sent in a
    // JSON body don't need that.
    QCoro::Task<QJsonObject> fetching =
        fetch({.url = endpoint(QStringLiteral("/device-auth/groups/") + RestSupport::pathSegment(groupId)),
               .responseLogPrefix = QStringLiteral("📥 群组详情响应"),
               .failurePrefix = QStringLiteral("获取群组详情失败: ")});
    // The fetch has already started when it is handed over. An exception in it, a missing token
    // included, is kept in the task and comes out where logFailure() awaits it.
    QCoro::Task<QJsonObject> logged =
        RestSupport::logFailure(QStringLiteral("获取群组详情失败: "), std::move(fetching));
    co_return co_await logged;
}

QCoro::Task<QJsonObject> GroupService::getGroupMembers(QString groupId)
{
    // The same path as the group's details with "/devices" after the id, so only the id itself is
    // escaped.
    QCoro::Task<QJsonObject> fetching =
        fetch({.url = endpoint(QStringLiteral("/device-auth/groups/") + RestSupport::pathSegment(groupId)
                               + QStringLiteral("/devices")),
               .responseLogPrefix = QStringLiteral("📥 群组成员响应"),
               .failurePrefix = QStringLiteral("获取群组成员失败: ")});
    QCoro::Task<QJsonObject> logged =
        RestSupport::logFailure(QStringLiteral("获取群组成员失败: "), std::move(fetching));
    co_return co_await logged;
}

QCoro::Task<QJsonObject> GroupService::createGroup(QString groupName, QString description)
{
    QJsonObject body{{QStringLiteral("groupName"), groupName}};
    // An empty description is left out of the body, not sent as an empty text.
    if (!description.isEmpty())
        body.insert(QStringLiteral("description"), description);
    // Only 201 is accepted here, so even a reply with status 200 is treated as a failure.
    QCoro::Task<QJsonObject> fetching = fetch({.verb = "POST",
                                               .url = endpoint(QStringLiteral("/device-auth/create-group")),
                                               .body = body,
                                               .requestLogPrefix = QStringLiteral("📤 创建群组请求: "),
                                               .responseLogPrefix = QStringLiteral("📥 创建群组响应"),
                                               .acceptedStatuses = {201},
                                               .failurePrefix = QStringLiteral("创建群组失败: ")});
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(QStringLiteral("创建群组失败: "), std::move(fetching));
    co_return co_await logged;
}

QCoro::Task<GroupJoinResponse> GroupService::joinGroup(QString joinCode)
{
    // The lambda captures nothing and takes what it needs as parameters. Parameters are kept in
    // the coroutine's frame, while captures would live in the lambda object, which is destroyed at
    // the end of this statement, before the request is done.
    QCoro::Task<QJsonObject> joining = [](GroupService *self, QString invitation) -> QCoro::Task<QJsonObject> {
        QCoro::Task<RestSupport::Request> authorizing =
            self->authorized({.verb = "POST",
                              .url = self->endpoint(QStringLiteral("/device-auth/join-group")),
                              .requestLogPrefix = QStringLiteral("📤 加入群组请求: "),
                              .responseLogPrefix = QStringLiteral("📥 加入群组响应")});
        // From here on self is not used: parse() and the error table are called without an object,
        // so the rest still works when the service is gone.
        RestSupport::Request call = co_await authorizing;
        // Read after the headers, so its log lines follow the device id's.
        call.body = GroupJoinQrPayload::parse(invitation).toJoinRequest();
        // The code lets anyone in: the log shows it masked.
        QJsonObject shown = *call.body;
        // Only the copy is masked; the body that is sent keeps the real code.
        shown.insert(QStringLiteral("joinCode"), Redact::secret(shown.value(QStringLiteral("joinCode")).toString()));
        call.loggedBody = shown;
        QCoro::Task<HttpResponse> sending = RestSupport::send(std::move(call));
        const HttpResponse response = co_await sending;
        if (response.status == 200) {
            const QJsonObject reply = RestSupport::decodeObject(response);
            // Strict: the field must be the JSON value true. A 1, the text "true" or a missing
            // field counts as a refusal even with status 200.
            if (reply.value(QStringLiteral("success")) == QJsonValue(true))
                co_return reply;
            const QJsonValue message = reply.value(QStringLiteral("message"));
            throw AppError(message.isString() ? message.toString() : QStringLiteral("加入群组失败"));
        }
        // The server's own message wins over the table. Any status but 200 ends here, other 2xx
        // ones included.
        throw AppError(replyMessage(response).value_or(getDefaultErrorMessage(response.status)));
    }(this, std::move(joinCode));
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(QStringLiteral("加入群组失败: "), std::move(joining));
    // The JSON reply is converted to a GroupJoinResponse on return.
    co_return co_await logged;
}

QCoro::Task<QJsonObject> GroupService::renameGroup(QString groupId, QString newName)
{
    // The checks run inside the lambda and not before it, so a rejected name reaches logFailure()
    // like a failed request does. As in joinGroup(), the arguments are passed as parameters to
    // outlive this statement.
    QCoro::Task<QJsonObject> renaming = [](GroupService *self, QString id, QString name) -> QCoro::Task<QJsonObject> {
        if (id.isEmpty())
            throw AppError(QStringLiteral("群组ID不能为空"));
        // Trimmed before both checks: a name of spaces counts as empty, and spaces around a name
        // don't count towards its length. The trimmed form is also the one sent.
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty())
            throw AppError(QStringLiteral("群组名称不能为空"));
        // size() counts UTF-16 units, so 100 plain letters pass and 101 fail, while an emoji
        // outside the basic plane takes two.
        if (trimmed.size() > 100)
            throw AppError(QStringLiteral("群组名称不能超过100个字符"));
        QCoro::Task<RestSupport::Request> authorizing = self->authorized(
            {.verb = "PUT",
             .url = self->endpoint(QStringLiteral("/device-auth/rename-group")),
             .body = QJsonObject{{QStringLiteral("groupId"), id}, {QStringLiteral("newName"), trimmed}},
             .requestLogPrefix = QStringLiteral("📤 群组重命名请求: "),
             .responseLogPrefix = QStringLiteral("📥 群组重命名响应")});
        RestSupport::Request call = co_await authorizing;
        QCoro::Task<HttpResponse> sending = RestSupport::send(std::move(call));
        const HttpResponse response = co_await sending;
        if (response.status == 200) {
            const QJsonObject reply = RestSupport::decodeObject(response);
            if (reply.value(QStringLiteral("success")) == QJsonValue(true)) {
                // Both names come from the reply, not from the arguments; a missing field is
                // logged as empty text and does not fail the rename.
                Log::print(
                    QStringLiteral("✅ 群组重命名成功: %1 -> %2")
                        .arg(reply.value(QStringLiteral("oldName")).toString(),
                             reply.value(QStringLiteral("group")).toObject().value(QStringLiteral("name")).toString()));
                co_return reply;
            }
            const QJsonValue message = reply.value(QStringLiteral("message"));
            throw AppError(message.isString() ? message.toString() : QStringLiteral("群组重命名失败"));
        }
        const QString reason = replyMessage(response).value_or(getGroupRenameErrorMessage(response.status));
        // Logged here because the status is known only at this point: the exception carries the
        // reason alone, and a message from the server need not name the status.
        Log::print(QStringLiteral("❌ 群组重命名失败: %1 (状态码: %2)").arg(reason).arg(response.status));
        throw AppError(reason);
    }(this, std::move(groupId), std::move(newName));
    QCoro::Task<QJsonObject> logged =
        RestSupport::logFailure(QStringLiteral("❌ 群组重命名异常: "), std::move(renaming));
    co_return co_await logged;
}

QCoro::Task<QJsonObject> GroupService::renameDevice(QString newName)
{
    // The name is sent as given, with no trimming or length check on this side, so a refusal comes
    // from the server. The body names no device; the headers carry this one's id.
    QCoro::Task<QJsonObject> fetching = fetch({.verb = "PUT",
                                               .url = endpoint(QStringLiteral("/device-auth/rename-device")),
                                               .body = QJsonObject{{QStringLiteral("newName"), newName}},
                                               .requestLogPrefix = QStringLiteral("📤 设备重命名请求: "),
                                               .responseLogPrefix = QStringLiteral("📥 设备重命名响应"),
                                               .failurePrefix = QStringLiteral("设备重命名失败: ")});
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(QStringLiteral("设备重命名失败: "), std::move(fetching));
    co_return co_await logged;
}

QCoro::Task<QJsonObject> GroupService::removeDevice(QString groupId, QString targetDeviceId)
{
    // Both ids travel in the body of the DELETE request, so unlike in getGroupMembers() nothing is
    // escaped into the path. The target is separate from the X-Device-Id header, which names the
    // device that asks.
    QCoro::Task<QJsonObject> fetching = fetch(
        {.verb = "DELETE",
         .url = endpoint(QStringLiteral("/device-auth/remove-device")),
         .body = QJsonObject{{QStringLiteral("groupId"), groupId}, {QStringLiteral("targetDeviceId"), targetDeviceId}},
         .requestLogPrefix = QStringLiteral("📤 移除设备请求: "),
         .responseLogPrefix = QStringLiteral("📥 移除设备响应"),
         .failurePrefix = QStringLiteral("移除设备失败: ")});
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(QStringLiteral("移除设备失败: "), std::move(fetching));
    co_return co_await logged;
}
