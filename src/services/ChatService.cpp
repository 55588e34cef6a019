#include "services/ChatService.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QFileInfo>
#include <QJsonDocument>

namespace {

bool isSendAccepted(int status)
{
    return status == 200 || status == 201;
}

} // namespace

ChatService::ChatService() : ChatService(AppSettings::instance().restBase()) { }

ChatService::ChatService(QString base) : baseUrl(std::move(base)) { }

HttpHeaders ChatService::getAuthHeaders(bool json)
{
    const auto token = RestSupport::storedToken();
    if (!token)
        throw AppError(QStringLiteral("未找到认证令牌"));
    HttpHeaders headers;
    headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token->toUtf8()));
    if (json)
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    QString error;
    const auto deviceId = RestSupport::storedServerDeviceId(&error);
    if (!error.isEmpty())
        Log::print(QStringLiteral("解析设备ID失败: ") + error);
    if (deviceId)
        headers.append(qMakePair(QByteArray("X-Device-Id"), deviceId->toUtf8()));
    return headers;
}

QCoro::Task<MessageSendResponse> ChatService::sendGroupMessage(const QString &groupId, const MessageText &content)
{
    co_return co_await sendText(QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId) + QStringLiteral("/text"), groupId,
                                content.text(), QStringLiteral("发送群组消息失败: "),
                                QStringLiteral("发送群组消息失败: "));
}

QCoro::Task<MessageSendResponse> ChatService::sendPrivateMessage(const QString &deviceId, const MessageText &content)
{
    co_return co_await sendText(QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("/text"), deviceId,
                                content.text(), QStringLiteral("发送私聊消息失败: "), QStringLiteral("发送1v1消息失败: "));
}

QCoro::Task<MessageSendResponse> ChatService::sendGroupFile(const OutgoingFile &file, const QString &groupId,
                                                            std::function<void(qint64, qint64)> onProgress)
{
    co_return co_await sendFile(QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId) + QStringLiteral("/file"), groupId, file,
                                QStringLiteral("发送群组文件失败: "), QStringLiteral("发送群组文件失败: "),
                                std::move(onProgress));
}

QCoro::Task<MessageSendResponse> ChatService::sendPrivateFile(const OutgoingFile &file, const QString &deviceId,
                                                              std::function<void(qint64, qint64)> onProgress)
{
    co_return co_await sendFile(QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("/file"), deviceId, file,
                                QStringLiteral("发送私聊文件失败: "), QStringLiteral("发送1v1文件失败: "),
                                std::move(onProgress));
}

QCoro::Task<MessageSendResponse> ChatService::sendText(QString path, QString targetId, QString content,
                                                       QString failurePrefix, QString logPrefix)
{
    try {
        const HttpHeaders headers = getAuthHeaders(true);
        Log::print(QStringLiteral("📤 发送文本消息: 目标=%1, 内容=%2").arg(targetId, content));
        QJsonObject body;
        body.insert(QStringLiteral("content"), content);
        const HttpResponse response =
            co_await HttpClient::postJson(QUrl(baseUrl + path), headers, body, RestSupport::noOwnTimeoutMs);
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 发送响应: 状态码=%1, 内容=%2")
                       .arg(response.status)
                       .arg(RestSupport::bodyText(response)));
        if (!isSendAccepted(response.status))
            throw AppError(failurePrefix + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    } catch (...) {
        Log::print(logPrefix + currentErrorText(std::current_exception()));
        throw;
    }
}

QCoro::Task<MessageSendResponse> ChatService::sendFile(QString path, QString targetId, OutgoingFile file,
                                                       QString failurePrefix, QString logPrefix,
                                                       std::function<void(qint64, qint64)> onProgress)
{
    try {
        const HttpHeaders headers = getAuthHeaders(false);
        Log::print(QStringLiteral("📤 发送文件: 目标=%1, 文件名=%2").arg(targetId, file.fileName));
        MultipartFile part;
        part.fieldName = QStringLiteral("file");
        part.filePath = file.path;
        part.fileName = QFileInfo(file.path).fileName();
        part.mimeType = QStringLiteral("application/octet-stream");
        QList<QPair<QString, QString>> fields;
        fields.append(qMakePair(QStringLiteral("fileName"), file.fileName));
        fields.append(qMakePair(QStringLiteral("fileType"), file.fileType));
        const HttpResponse response = co_await HttpClient::uploadFile(QUrl(baseUrl + path), headers, fields, part,
                                                                      RestSupport::noOwnTimeoutMs,
                                                                      std::move(onProgress));
        RestSupport::throwOnTransportFailure(response);
        Log::print(QStringLiteral("📥 文件发送响应: 状态码=%1, 内容=%2")
                       .arg(response.status)
                       .arg(RestSupport::bodyText(response)));
        if (!isSendAccepted(response.status))
            throw AppError(failurePrefix + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    } catch (...) {
        Log::print(logPrefix + currentErrorText(std::current_exception()));
        throw;
    }
}

QCoro::Task<MessageHistoryResponse> ChatService::getGroupMessages(const QString &groupId, int limit)
{
    const HttpHeaders headers = getAuthHeaders(true);
    Log::print(QStringLiteral("📜 获取群组消息历史: 群组=") + groupId);
    const HttpResponse response = co_await HttpClient::getJson(
        QUrl(baseUrl + QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId) + QStringLiteral("?limit=") + QString::number(limit)),
        headers, RestSupport::noOwnTimeoutMs);
    RestSupport::throwOnTransportFailure(response);
    if (response.status != 200)
        throw AppError(QStringLiteral("获取群组消息历史失败: ") + RestSupport::bodyText(response));
    co_return RestSupport::decodeObject(response);
}

QCoro::Task<MessageHistoryResponse> ChatService::getPrivateMessages(const QString &deviceId, int limit)
{
    try {
        const HttpHeaders headers = getAuthHeaders(true);
        const HttpResponse response = co_await HttpClient::getJson(
            QUrl(baseUrl + QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("?limit=") + QString::number(limit)),
            headers, RestSupport::noOwnTimeoutMs);
        RestSupport::throwOnTransportFailure(response);
        if (response.status != 200)
            throw AppError(QStringLiteral("获取私聊消息历史失败: ") + RestSupport::bodyText(response));
        co_return RestSupport::decodeObject(response);
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("获取1v1消息历史失败: ") + currentErrorText(std::current_exception()));
        throw;
    }
}
