#pragma once

#include "net/HttpClient.h"
#include "services/RestSupport.h"

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class DeviceAuthService;

// A device group as the server returns it: "id" (text), "name", "description"
// (optional), "devices" (GroupDeviceEntry list, optional), "deviceCount",
// "createdAt" (ISO-8601). Compare and store its id through idText().
using GroupRecord = QJsonObject;

// One device inside a GroupRecord's "devices": "id" (server device id), "name",
// "type", "platform", "model", "lastActivity", "is_online", "isOnline",
// "isCurrentDevice", "is_logged_out". The client rewrites the presence flags.
using GroupDeviceEntry = QJsonObject;

// One item of the group-members reply's "devices": "deviceId" ("id" when missing),
// "id", "name", "platform", "model", "type", "joinedAt", "isMe", "status" ("online").
using GroupMemberEntry = QJsonObject;

// The reply to a join: "success", "group" (GroupRecord, optional), "message".
using GroupJoinResponse = QJsonObject;

// The text of a group invitation: a JSON object with "joinCode" (text, or a number
// taken in decimal) and an optional "groupId" (other keys ignored), or any other text,
// which is itself the code.
struct GroupJoinQrPayload
{
    QString joinCode;
    std::optional<QString> groupId;

    static GroupJoinQrPayload parse(const QString &invitation);
    // The join request body: "joinCode", and "groupId" only when the invitation held one.
    QJsonObject toJoinRequest() const;
};

// The client of the server's device-group operations. Every request carries exactly
// "Authorization", "X-Device-Id" (the LOCAL device id, unlike the message clients) and
// "Content-Type", and is abandoned after the time-out. Operations answer the reply
// object or throw AppError with the message text; nothing is kept between calls.
class GroupService
{
public:
    GroupService();
    // baseUrl: the REST base; timeoutMs: every request's limit.
    explicit GroupService(QString baseUrl, int timeoutMs = 30000);
    ~GroupService();

    QString baseUrl;
    int timeoutMs = 30000;

    QCoro::Task<QJsonObject> getGroups();
    QCoro::Task<QJsonObject> getGroupDetails(QString groupId);
    QCoro::Task<QJsonObject> getGroupMembers(QString groupId);
    // Only 201 counts; the description is sent only when it is not empty.
    QCoro::Task<QJsonObject> createGroup(QString groupName, QString description = {});
    // joinCode: a typed code or the text of an invitation (GroupJoinQrPayload).
    QCoro::Task<GroupJoinResponse> joinGroup(QString joinCode);
    QCoro::Task<QJsonObject> renameGroup(QString groupId, QString newName);
    // Renames the device that sends the request.
    QCoro::Task<QJsonObject> renameDevice(QString newName);
    QCoro::Task<QJsonObject> removeDevice(QString groupId, QString targetDeviceId);

    // Throws "未找到认证令牌，请重新登录" without a token; nothing is sent then.
    QCoro::Task<HttpHeaders> getAuthHeaders();

    static QString getDefaultErrorMessage(int status);
    static QString getGroupRenameErrorMessage(int status);

private:
    QUrl endpoint(const QString &path) const;
    // The request with this client's headers and time limit.
    QCoro::Task<RestSupport::Request> authorized(RestSupport::Request request);
    // authorized(), then sent and its reply decoded.
    QCoro::Task<QJsonObject> fetch(RestSupport::Request request);

    std::unique_ptr<DeviceAuthService> m_authService;
};
