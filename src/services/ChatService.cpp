/*
 * Sends text and files to a group or device and fetches message history over REST, as coroutines
 * that yield the server's JSON object. The four public sends only build a path and wording, then
 * hand over to a shared text or file routine that gets the headers, makes the request and checks
 * the status. QCoro tasks start running at once, so reference arguments and the base address are
 * read before the first suspension, and nothing after it touches the object. Keep that order when
 * editing, as callers' strings may be gone by then.
 */
#include "services/ChatService.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QFileInfo>
#include <QJsonDocument>

ChatService::ChatService() : ChatService(AppSettings::instance().restBase()) { }

// The base is joined to paths as plain text, and these begin with a slash, so it must not end in
// one: "/api/" would give "/api//messages/...". It is read anew for each request, so a change
// affects later calls only.
ChatService::ChatService(QString base) : baseUrl(std::move(base)) { }

// Being static, it can be called from the captureless coroutine lambdas below, which have no
// object to go through.
HttpHeaders ChatService::getAuthHeaders(bool json)
{
    return RestSupport::storedAuthHeaders(json, QStringLiteral("未找到认证令牌"));
}

QCoro::Task<MessageSendResponse> ChatService::sendGroupMessage(const QString &groupId, const MessageText &content)
{
    QCoro::Task<MessageSendResponse> sending =
        sendText(QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId) + QStringLiteral("/text"),
                 groupId, content.text(), QStringLiteral("发送群组消息失败: "), QStringLiteral("发送群组消息失败: "));
    co_return co_await sending;
}

QCoro::Task<MessageSendResponse> ChatService::sendPrivateMessage(const QString &deviceId, const MessageText &content)
{
    // The two prefixes differ here: the first goes into the request's failure text, the second
    // only into the log line, so a log search needs the "1v1" wording.
    QCoro::Task<MessageSendResponse> sending =
        sendText(QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("/text"), deviceId,
                 content.text(), QStringLiteral("发送私聊消息失败: "), QStringLiteral("发送1v1消息失败: "));
    co_return co_await sending;
}

QCoro::Task<MessageSendResponse> ChatService::sendGroupFile(const OutgoingFile &file, const QString &groupId,
                                                            std::function<void(qint64, qint64)> onProgress)
{
    QCoro::Task<MessageSendResponse> sending = sendFile(
        QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId) + QStringLiteral("/file"), groupId, file,
        QStringLiteral("发送群组文件失败: "), QStringLiteral("发送群组文件失败: "), std::move(onProgress));
    co_return co_await sending;
}

QCoro::Task<MessageSendResponse> ChatService::sendPrivateFile(const OutgoingFile &file, const QString &deviceId,
                                                              std::function<void(qint64, qint64)> onProgress)
{
    QCoro::Task<MessageSendResponse> sending = sendFile(
        QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("/file"), deviceId, file,
        QStringLiteral("发送私聊文件失败: "), QStringLiteral("发送1v1文件失败: "), std::move(onProgress));
    co_return co_await sending;
}

// Takes its strings by value because they are moved on into a coroutine that outlives this call's
// first suspension.
QCoro::Task<MessageSendResponse> ChatService::sendText(QString path, QString targetId, QString content,
                                                       QString failurePrefix, QString logPrefix)
{
    // The headers are fetched inside this inner coroutine so that a missing token fails the task,
    // and logFailure sees it like a network error. Values come in as parameters, not captures:
    // parameters are kept in the coroutine's frame, while captures would die with the temporary
    // lambda at the end of this statement.
    QCoro::Task<QJsonObject> sending = [](QUrl url, QString target, QString text,
                                          QString failure) -> QCoro::Task<QJsonObject> {
        RestSupport::Request request{.verb = "POST", .url = std::move(url), .headers = getAuthHeaders(true)};
        Log::print(QStringLiteral("📤 发送文本消息: 目标=%1, 内容=%2").arg(target, text));
        request.body = QJsonObject{{QStringLiteral("content"), text}};
        request.responseLogPrefix = QStringLiteral("📥 发送响应");
        request.acceptedStatuses = {200, 201};
        request.failurePrefix = std::move(failure);
        QCoro::Task<QJsonObject> fetching = RestSupport::fetchObject(std::move(request));
        co_return co_await fetching;
    }(QUrl(baseUrl + path), std::move(targetId), std::move(content), std::move(failurePrefix));
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(std::move(logPrefix), std::move(sending));
    co_return co_await logged;
}

QCoro::Task<MessageSendResponse> ChatService::sendFile(QString path, QString targetId, OutgoingFile file,
                                                       QString failurePrefix, QString logPrefix,
                                                       std::function<void(qint64, qint64)> onProgress)
{
    QCoro::Task<QJsonObject> sending = [](QUrl url, QString target, OutgoingFile outgoing, QString failure,
                                          std::function<void(qint64, qint64)> progress) -> QCoro::Task<QJsonObject> {
        // No JSON content type here: a multipart body needs its own type, which names the boundary
        // between the parts.
        const HttpHeaders headers = getAuthHeaders(false);
        Log::print(QStringLiteral("📤 发送文件: 目标=%1, 文件名=%2").arg(target, outgoing.fileName));
        MultipartFile part;
        part.fieldName = QStringLiteral("file");
        part.filePath = outgoing.path;
        // For path "/tmp/a1.bin" and fileName "report.pdf", the part is named "a1.bin" and the
        // "fileName" field carries "report.pdf".
        part.fileName = QFileInfo(outgoing.path).fileName();
        part.mimeType = QStringLiteral("application/octet-stream");
        QList<QPair<QString, QString>> fields;
        fields.append(qMakePair(QStringLiteral("fileName"), outgoing.fileName));
        fields.append(qMakePair(QStringLiteral("fileType"), outgoing.fileType));
        // The url, headers, fields and part live in this coroutine's frame, so they stay valid
        // until the upload ends.
        QCoro::Task<HttpResponse> uploading = HttpClient::uploadFile(
            url, headers, fields, part, RestSupport::noOwnTimeoutMs, std::move(progress), outgoing.cancel);
        const HttpResponse response = co_await uploading;
        // Logged before the status check, so a refused upload leaves its reply in the log too.
        RestSupport::logResponse(response, QStringLiteral("📥 文件发送响应"));
        co_return RestSupport::acceptedObject(response, {.acceptedStatuses = {200, 201}, .failurePrefix = failure});
    }(QUrl(baseUrl + path), std::move(targetId), std::move(file), std::move(failurePrefix), std::move(onProgress));
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(std::move(logPrefix), std::move(sending));
    co_return co_await logged;
}

QCoro::Task<MessageHistoryResponse> ChatService::getGroupMessages(const QString &groupId, int limit)
{
    // Runs before the log line and the request, so without a token neither happens. Unlike the
    // private history, errors here go straight to the caller without passing through logFailure.
    const HttpHeaders headers = getAuthHeaders(true);
    Log::print(QStringLiteral("📜 获取群组消息历史: 群组=") + groupId);
    // The limit goes into the query as given: 50 ends the address in "?limit=50".
    QCoro::Task<QJsonObject> fetching = RestSupport::fetchObject(
        {.url = QUrl(baseUrl + QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId)
                     + QStringLiteral("?limit=") + QString::number(limit)),
         .headers = headers,
         .failurePrefix = QStringLiteral("获取群组消息历史失败: ")});
    co_return co_await fetching;
}

QCoro::Task<MessageHistoryResponse> ChatService::getPrivateMessages(const QString &deviceId, int limit)
{
    QCoro::Task<QJsonObject> fetching = [](QUrl url) -> QCoro::Task<QJsonObject> {
        QCoro::Task<QJsonObject> request =
            RestSupport::fetchObject({.url = std::move(url),
                                      .headers = getAuthHeaders(true),
                                      .failurePrefix = QStringLiteral("获取私聊消息历史失败: ")});
        co_return co_await request;
    }(QUrl(baseUrl + QStringLiteral("/messages/") + RestSupport::pathSegment(deviceId) + QStringLiteral("?limit=")
                                                     + QString::number(limit)));
    // Passes DebugConfig::errorPrint as the log function, where the sends rely on logFailure's
    // default.
    QCoro::Task<QJsonObject> logged =
        RestSupport::logFailure(QStringLiteral("获取1v1消息历史失败: "), std::move(fetching), DebugConfig::errorPrint);
    co_return co_await logged;
}
