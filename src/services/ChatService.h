#pragma once

#include "net/HttpClient.h"

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// A message as the server returns it in history lists and pushes it inside socket
// events: "id", "content", "type" ("group"), "groupId", "sourceDeviceId",
// "targetDeviceId", "senderId", "recipientId", "fileName", "fileUrl" (may begin with
// "/api/"), "fileSize", "createdAt" (ISO-8601), "status" ("sent" when absent).
// Ids may be numbers or texts: read them with idText().
using ServerMessage = QJsonObject;

// The reply of the four sends: "messageId" (the new message's id), "id", and for file
// sends "fileUrl", "fileName", "fileSize".
using MessageSendResponse = QJsonObject;

// The reply of the two history requests: "messages", a list of ServerMessage.
using MessageHistoryResponse = QJsonObject;

// The text of a message. A type of its own, so that the text and the target id of a
// send cannot be swapped without the compiler noticing.
class MessageText
{
public:
    explicit MessageText(QString text) : m_text(std::move(text)) { }
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

// A file to send: its path on this device, and the "fileName" and "fileType" fields
// the server records for it. The multipart part itself is named after the path's
// last segment. A cancel token, when given, ends the upload once it is cancelled.
struct OutgoingFile
{
    QString path;
    QString fileName;
    QString fileType;
    QPointer<HttpCancel> cancel{};
};

// The message REST client. Each user makes its own; they share state only through
// the preferences store ("auth_token", "server_device_data"). Every operation throws
// AppError on failure (the missing token, an unexpected status with the reply body,
// a transport failure, a reply that is not a JSON object); nothing is retried.
class ChatService
{
public:
    // baseUrl is the REST base: the server base address followed by "/api".
    ChatService();
    explicit ChatService(QString baseUrl);

    QString baseUrl;

    QCoro::Task<MessageSendResponse> sendGroupMessage(const QString &groupId, const MessageText &content);
    QCoro::Task<MessageSendResponse> sendPrivateMessage(const QString &deviceId, const MessageText &content);
    // onProgress (bytes sent, total) is optional.
    QCoro::Task<MessageSendResponse> sendGroupFile(const OutgoingFile &file, const QString &groupId,
                                                   std::function<void(qint64, qint64)> onProgress = {});
    QCoro::Task<MessageSendResponse> sendPrivateFile(const OutgoingFile &file, const QString &deviceId,
                                                     std::function<void(qint64, qint64)> onProgress = {});

    QCoro::Task<MessageHistoryResponse> getGroupMessages(const QString &groupId, int limit);
    QCoro::Task<MessageHistoryResponse> getPrivateMessages(const QString &deviceId, int limit);

    // "Authorization", then "Content-Type" when json is true, then "X-Device-Id" (the
    // server device id) when one is stored. Throws "未找到认证令牌" without a token.
    static HttpHeaders getAuthHeaders(bool json = true);

private:
    QCoro::Task<MessageSendResponse> sendText(QString path, QString targetId, QString content, QString failurePrefix,
                                              QString logPrefix);
    QCoro::Task<MessageSendResponse> sendFile(QString path, QString targetId, OutgoingFile file, QString failurePrefix,
                                              QString logPrefix, std::function<void(qint64, qint64)> onProgress);
};
