#include "services/GroupService.h"

#include "config/AppSettings.h"
#include "services/DeviceAuthService.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The text form of an invitation field: texts unchanged, numbers in decimal.
QString fieldText(const QJsonValue &value)
{
    if (value.isString() || value.isDouble())
        return idText(value);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isNull())
        return QStringLiteral("null");
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

// The reply's "message" when the body is an object holding a text there.
std::optional<QString> replyMessage(const HttpResponse &response)
{
    bool ok = false;
    const QJsonObject body = response.jsonObject(&ok);
    const QJsonValue message = body.value(QStringLiteral("message"));
    if (!ok || !message.isString())
        return std::nullopt;
    return message.toString();
}

// Logs a failure with the operation's prefix and passes it on unchanged.
template<typename T>
QCoro::Task<T> logged(QString prefix, QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        Log::print(prefix + currentErrorText(std::current_exception()));
        throw;
    }
}

} // namespace

GroupJoinQrPayload GroupJoinQrPayload::parse(const QString &invitation)
{
    GroupJoinQrPayload payload;
    payload.joinCode = invitation;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(invitation.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        Log::print(QStringLiteral("joinCode不是JSON格式，直接使用: ") + invitation);
        return payload;
    }
    if (!document.isObject() || !document.object().contains(QStringLiteral("joinCode")))
        return payload;
    const QJsonObject object = document.object();
    payload.joinCode = fieldText(object.value(QStringLiteral("joinCode")));
    Log::print(QStringLiteral("从JSON中提取joinCode: ") + payload.joinCode);
    if (object.contains(QStringLiteral("groupId"))) {
        payload.groupId = fieldText(object.value(QStringLiteral("groupId")));
        Log::print(QStringLiteral("从JSON中提取groupId: ") + *payload.groupId);
    }
    return payload;
}

QJsonObject GroupJoinQrPayload::toJoinRequest() const
{
    QJsonObject request{{QStringLiteral("joinCode"), joinCode}};
    if (groupId)
        request.insert(QStringLiteral("groupId"), *groupId);
    return request;
}

GroupService::GroupService() : GroupService(AppSettings::instance().restBase()) { }

GroupService::GroupService(QString base, int timeout)
    : baseUrl(std::move(base)), timeoutMs(timeout), m_authService(std::make_unique<DeviceAuthService>(baseUrl))
{
}

GroupService::~GroupService() = default;

QCoro::Task<HttpHeaders> GroupService::getAuthHeaders()
{
    const auto token = RestSupport::storedToken();
    if (!token)
        throw AppError(QStringLiteral("未找到认证令牌，请重新登录"));
    const QString deviceId = co_await m_authService->getOrCreateDeviceId();
    Log::print(QStringLiteral("🔑 群组请求使用设备ID: ") + deviceId);
    co_return HttpHeaders{{"Authorization", "Bearer " + token->toUtf8()},
                          {"X-Device-Id", deviceId.toUtf8()},
                          {"Content-Type", "application/json"}};
}

QString GroupService::getDefaultErrorMessage(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("请求参数错误");
    case 401:
        return QStringLiteral("登录已过期，请重新登录");
    case 403:
        return QStringLiteral("权限不足，只有群组成员才能生成邀请码");
    case 404:
        return QStringLiteral("群组不存在或邀请码无效");
    case 409:
        return QStringLiteral("您已在该群组中");
    case 429:
        return QStringLiteral("操作过于频繁，请稍后再试");
    default:
        return QStringLiteral("服务器错误: ") + QString::number(status);
    }
}

QString GroupService::getGroupRenameErrorMessage(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("群组ID或名称无效");
    case 401:
        return QStringLiteral("登录已过期，请重新登录");
    case 403:
        return QStringLiteral("您不在此群组中，无法重命名群组");
    case 404:
        return QStringLiteral("群组不存在");
    case 500:
        return QStringLiteral("服务器内部错误，请稍后重试");
    default:
        return QStringLiteral("群组重命名失败，服务器错误: ") + QString::number(status);
    }
}

QCoro::Task<QJsonObject> GroupService::getGroups()
{
    const HttpHeaders headers = co_await getAuthHeaders();
    const HttpResponse response =
        co_await HttpClient::getJson(QUrl(baseUrl + QStringLiteral("/device-auth/groups")), headers, timeoutMs);
    RestSupport::throwOnTransportFailure(response);
    if (response.status != 200)
        throw AppError(QStringLiteral("获取群组列表失败: ") + RestSupport::bodyText(response));
    co_return RestSupport::decodeObject(response);
}

QCoro::Task<QJsonObject> GroupService::getGroupDetails(QString groupId)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString id) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const HttpResponse response = co_await HttpClient::getJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/groups/") + RestSupport::pathSegment(id)), headers,
            self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 群组详情响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status != 200)
            throw AppError(QStringLiteral("获取群组详情失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    }(this, std::move(groupId));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("获取群组详情失败: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<QJsonObject> GroupService::getGroupMembers(QString groupId)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString id) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const HttpResponse response = co_await HttpClient::getJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/groups/") + RestSupport::pathSegment(id)
                 + QStringLiteral("/devices")),
            headers, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 群组成员响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status != 200)
            throw AppError(QStringLiteral("获取群组成员失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    }(this, std::move(groupId));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("获取群组成员失败: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<QJsonObject> GroupService::createGroup(QString groupName, QString description)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString name, QString text) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        QJsonObject body{{QStringLiteral("groupName"), name}};
        if (!text.isEmpty())
            body.insert(QStringLiteral("description"), text);
        Log::print(QStringLiteral("📤 创建群组请求: ") + compact(body));
        const HttpResponse response = co_await HttpClient::postJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/create-group")), headers, body, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 创建群组响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status != 201)
            throw AppError(QStringLiteral("创建群组失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    }(this, std::move(groupName), std::move(description));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("创建群组失败: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<GroupJoinResponse> GroupService::joinGroup(QString joinCode)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString invitation) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const QJsonObject body = GroupJoinQrPayload::parse(invitation).toJoinRequest();
        Log::print(QStringLiteral("📤 加入群组请求: ") + compact(body));
        const HttpResponse response = co_await HttpClient::postJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/join-group")), headers, body, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 加入群组响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status == 200) {
            const QJsonObject reply = RestSupport::decodeObject(response);
            if (reply.value(QStringLiteral("success")) == QJsonValue(true))
                co_return reply;
            const QJsonValue message = reply.value(QStringLiteral("message"));
            throw AppError(message.isString() ? message.toString() : QStringLiteral("加入群组失败"));
        }
        throw AppError(replyMessage(response).value_or(getDefaultErrorMessage(response.status)));
    }(this, std::move(joinCode));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("加入群组失败: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<QJsonObject> GroupService::renameGroup(QString groupId, QString newName)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString id, QString name) -> QCoro::Task<QJsonObject> {
        if (id.isEmpty())
            throw AppError(QStringLiteral("群组ID不能为空"));
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty())
            throw AppError(QStringLiteral("群组名称不能为空"));
        if (trimmed.size() > 100)
            throw AppError(QStringLiteral("群组名称不能超过100个字符"));
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const QJsonObject body{{QStringLiteral("groupId"), id}, {QStringLiteral("newName"), trimmed}};
        Log::print(QStringLiteral("📤 群组重命名请求: ") + compact(body));
        const HttpResponse response = co_await HttpClient::putJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/rename-group")), headers, body, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 群组重命名响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status == 200) {
            const QJsonObject reply = RestSupport::decodeObject(response);
            if (reply.value(QStringLiteral("success")) == QJsonValue(true)) {
                Log::print(QStringLiteral("✅ 群组重命名成功: %1 -> %2")
                               .arg(reply.value(QStringLiteral("oldName")).toString(),
                                    reply.value(QStringLiteral("group")).toObject().value(QStringLiteral("name")).toString()));
                co_return reply;
            }
            const QJsonValue message = reply.value(QStringLiteral("message"));
            throw AppError(message.isString() ? message.toString() : QStringLiteral("群组重命名失败"));
        }
        const QString reason = replyMessage(response).value_or(getGroupRenameErrorMessage(response.status));
        Log::print(QStringLiteral("❌ 群组重命名失败: %1 (状态码: %2)").arg(reason).arg(response.status));
        throw AppError(reason);
    }(this, std::move(groupId), std::move(newName));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("❌ 群组重命名异常: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<QJsonObject> GroupService::renameDevice(QString newName)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString name) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const QJsonObject body{{QStringLiteral("newName"), name}};
        Log::print(QStringLiteral("📤 设备重命名请求: ") + compact(body));
        const HttpResponse response = co_await HttpClient::putJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/rename-device")), headers, body, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 设备重命名响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status != 200)
            throw AppError(QStringLiteral("设备重命名失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    }(this, std::move(newName));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("设备重命名失败: "), std::move(request));
    co_return co_await loggedRequest;
}

QCoro::Task<QJsonObject> GroupService::removeDevice(QString groupId, QString targetDeviceId)
{
    QCoro::Task<QJsonObject> request = [](GroupService *self, QString group, QString target) -> QCoro::Task<QJsonObject> {
        const HttpHeaders headers = co_await self->getAuthHeaders();
        const QJsonObject body{{QStringLiteral("groupId"), group}, {QStringLiteral("targetDeviceId"), target}};
        Log::print(QStringLiteral("📤 移除设备请求: ") + compact(body));
        const HttpResponse response = co_await HttpClient::deleteJson(
            QUrl(self->baseUrl + QStringLiteral("/device-auth/remove-device")), headers, body, self->timeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 移除设备响应: 状态码=%1, 内容=%2").arg(response.status).arg(RestSupport::bodyText(response)));
        if (response.status != 200)
            throw AppError(QStringLiteral("移除设备失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    }(this, std::move(groupId), std::move(targetDeviceId));
    QCoro::Task<QJsonObject> loggedRequest = logged(QStringLiteral("移除设备失败: "), std::move(request));
    co_return co_await loggedRequest;
}
