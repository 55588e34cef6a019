/*
 * Carries out what a user can do with a chat message: delete, revoke or batch-delete it on the
 * server, copy its text, keep it in a local favourites list, or turn it into forwarding text. A
 * single delete and a revoke both run through performAction, which sends the request and maps the
 * reply to an ActionResult; the batch delete sends its own request but shares the header and body
 * helpers. Favourites live in one preference string list that is read whole, changed in memory and
 * written back whole through storeFavorites. The object itself keeps just the server base, so its
 * methods need no particular call order.
 */
#include "services/MessageActionsService.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "config/PreferenceKeys.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "services/MessageKeys.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrlQuery>

namespace {

// Connect and receive limits of 30 s each; the helper has one total deadline.
constexpr int requestTimeoutMs = 60000;

// Stores the list of favourites; false, with the failure's log line, when it could not
// be written.
QCoro::Task<bool> storeFavorites(QStringList list, QString failureLine)
{
    Preferences::instance().setStringList(PreferenceKeys::favoriteMessages, list);
    // The outcome is read from written(), not from the setter, so it has to be requested after the
    // new list is set.
    QCoro::Task<bool> storing = Preferences::instance().written();
    const bool stored = co_await storing;
    if (!stored) {
        Log::print(failureLine);
        co_return false;
    }
    co_return true;
}

// Asks for the stored token on each call, so a request carries the token stored at that moment and
// not one remembered from an earlier action.
HttpHeaders actionHeaders()
{
    HttpHeaders headers{{"Content-Type", "application/json"}};
    if (const auto token = RestSupport::storedToken())
        headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token->toUtf8()));
    return headers;
}

// The reply body as the client decodes it: a JSON value when it parses, else its text.
QJsonValue decodedBody(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Only an object or an array is returned as JSON. A body that fails to parse falls through to
    // the text form, and an empty body therefore becomes an empty string value.
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject())
            return document.object();
        if (document.isArray())
            return document.array();
    }
    return QString::fromUtf8(body);
}

// Reads the id out of one stored favourite. An item that is not a JSON object gives nullopt, which
// callers treat as no match, so one damaged entry does not disturb the others.
std::optional<QString> favoriteId(const QString &item)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(item.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return idText(document.object().value(MessageKeys::id));
}

} // namespace

QJsonObject ActionResult::toJson() const
{
    if (success)
        return {{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
    return {{QStringLiteral("success"), false}, {QStringLiteral("error"), error}};
}

// The address is read from the settings once, at construction; a later change there does not reach
// this object.
MessageActionsService::MessageActionsService() : MessageActionsService(AppSettings::instance().serverUrl()) { }

MessageActionsService::MessageActionsService(QString serverBase) : m_serverBase(std::move(serverBase)) { }

// Supplies the DELETE route and the texts that differ from a revoke: the answer to a 403, the
// answer to an exception and the name used in log lines.
QCoro::Task<ActionResult> MessageActionsService::deleteMessage(const QString &messageId)
{
    QCoro::Task<ActionResult> action =
        performAction("DELETE", QStringLiteral("/api/messages/") + RestSupport::pathSegment(messageId), messageId,
                      QStringLiteral("无权限删除此消息"), QStringLiteral("删除失败"), QStringLiteral("删除消息"));
    co_return co_await action;
}

// Same flow as deleteMessage, but for the id 42 it posts to /api/messages/42/revoke. The verb
// alone decides in performAction that an empty JSON body is sent instead of a query.
QCoro::Task<ActionResult> MessageActionsService::revokeMessage(const QString &messageId)
{
    QCoro::Task<ActionResult> action = performAction(
        "POST", QStringLiteral("/api/messages/") + RestSupport::pathSegment(messageId) + QStringLiteral("/revoke"),
        messageId, QStringLiteral("无权限撤回此消息"), QStringLiteral("撤回失败"), QStringLiteral("撤回消息"));
    co_return co_await action;
}

// Every parameter is taken by value because the coroutine suspends during the exchange and still
// needs the texts afterwards; its frame must own them.
QCoro::Task<ActionResult> MessageActionsService::performAction(QByteArray method, QString path, QString messageId,
                                                               QString forbiddenText, QString fallbackText,
                                                               QString logName)
{
    // Without an id the path would end at "/api/messages/" and name no message, so the call fails
    // here before any request is sent.
    if (messageId.isEmpty())
        co_return ActionResult::failure(QStringLiteral("消息ID为空"));
    try {
        QUrl url(m_serverBase + path);
        RestSupport::Request request{.verb = method,
                                     .headers = actionHeaders(),
                                     .timeoutMs = requestTimeoutMs,
                                     .responseLogPrefix = QStringLiteral("📥 %1响应").arg(logName)};
        QString detail;
        // A DELETE carries its option as the query force=false and gets no body set here. Any
        // other verb gets an empty JSON object as its body.
        if (method == "DELETE") {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("force"), QStringLiteral("false"));
            url.setQuery(query);
            detail = QStringLiteral("查询参数: {force: false}");
        } else {
            request.body = QJsonObject{};
            detail = QStringLiteral("请求体: {}");
        }
        // Assigned only now because the DELETE branch adds the query to the local url; a copy
        // taken earlier would lack it.
        request.url = url;
        // Logged before the exchange because the request is moved away there and its headers are
        // still needed here. The address is shown without its query, which the detail text gives
        // instead.
        Log::print(
            QStringLiteral("🗑️ %1: ID=%2, 地址=%3, %4, 请求头=%5")
                .arg(logName, messageId, m_serverBase + path, detail, HttpClient::describeHeaders(request.headers)));
        QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(std::move(request));
        const HttpResponse response = co_await exchanging;
        // No status means there is no HTTP answer to judge. The generic network text stands in for
        // an empty reason, so the caller does not get a blank error from this branch.
        if (!response.hasStatus()) {
            const QString reason = response.failureText();
            Log::print(QStringLiteral("❌ %1失败: %2").arg(logName, reason));
            co_return ActionResult::failure(reason.isEmpty() ? QStringLiteral("网络错误") : reason);
        }
        // Any 2xx is a success, so a 204 without a body gives ok with an empty string. 404, 401
        // and 403 have fixed texts; another status, such as 500, uses failureDetail when there is
        // a body and failureText when there is none.
        if (response.status >= 200 && response.status < 300)
            co_return ActionResult::ok(decodedBody(response.body));
        if (response.status == 404)
            co_return ActionResult::failure(QStringLiteral("消息不存在或已被删除"));
        if (response.status == 401)
            co_return ActionResult::failure(QStringLiteral("未授权，请重新登录"));
        if (response.status == 403)
            co_return ActionResult::failure(forbiddenText);
        if (response.body.isEmpty())
            co_return ActionResult::failure(response.failureText());
        co_return ActionResult::failure(response.failureDetail());
    } catch (...) {
        // The real cause goes to the log only, while the caller gets the fixed text of the action.
        // Catching everything is what lets callers rely on a result instead of an exception.
        Log::print(QStringLiteral("❌ %1失败: %2").arg(logName, currentErrorText(std::current_exception())));
        co_return ActionResult::failure(fallbackText);
    }
}

QCoro::Task<ActionResult> MessageActionsService::batchDeleteMessages(const QStringList &messageIds,
                                                                     const QString &reason)
{
    // 100 ids pass and 101 are refused before a request is built.
    if (messageIds.size() > 100)
        co_return ActionResult::failure(QStringLiteral("一次最多只能删除100条消息"));
    try {
        QJsonArray ids;
        for (const QString &id : messageIds)
            ids.append(id);
        QJsonObject body;
        body.insert(QStringLiteral("messageIds"), ids);
        body.insert(QStringLiteral("reason"), reason);
        QCoro::Task<HttpResponse> exchanging =
            RestSupport::exchange({.verb = "POST",
                                   .url = QUrl(m_serverBase + QStringLiteral("/api/messages/batch/delete")),
                                   .headers = actionHeaders(),
                                   .body = body,
                                   .timeoutMs = requestTimeoutMs});
        const HttpResponse response = co_await exchanging;
        // Thrown inside the try on purpose of sharing one exit: a missing status, a status outside
        // 2xx and any other exception are all logged and turned into a failure below. Unlike
        // performAction, the caller receives the error's own text.
        if (!response.hasStatus() || response.status < 200 || response.status >= 300)
            throw AppError(response.failureText());
        co_return ActionResult::ok(decodedBody(response.body));
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("批量删除消息失败: ") + error);
        co_return ActionResult::failure(error);
    }
}

QCoro::Task<bool> MessageActionsService::copyMessageText(const QString &text)
{
    // The clipboard belongs to QGuiApplication. With a plain QCoreApplication, or no application
    // object, the cast gives null and the clipboard is not touched.
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    QClipboard *clipboard = application ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard) {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文本失败: 没有可用的剪贴板"));
        co_return false;
    }
    clipboard->setText(text);
    // setText returns nothing, so reading the text back is how a refused write is noticed.
    if (clipboard->text() != text) {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文本失败: 剪贴板未接受文本"));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> MessageActionsService::favoriteMessage(const QJsonObject &message)
{
    // An absent key reads as Undefined, and a QJsonObject does not store such a value. Turning it
    // into Null keeps the same set of keys in each entry.
    auto copied = [&message](QLatin1StringView key) {
        const QJsonValue value = message.value(key);
        return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    };
    FavoriteEntry entry{
        {MessageKeys::id, copied(MessageKeys::id)},
        {MessageKeys::text, copied(MessageKeys::text)},
        {MessageKeys::fileType, copied(MessageKeys::fileType)},
        {MessageKeys::fileName, copied(MessageKeys::fileName)},
        {MessageKeys::fileUrl, copied(MessageKeys::fileUrl)},
        {MessageKeys::timestamp, copied(MessageKeys::timestamp)},
        {MessageKeys::sourceDeviceId, copied(MessageKeys::sourceDeviceId)},
        {QStringLiteral("favoriteTime"), IsoTime::nowLocalIso()},
    };
    // A list that was never stored counts as empty. The new entry is appended without a look for
    // the same id, so marking a message twice leaves two entries; unfavoriteMessage removes both.
    QStringList list = Preferences::instance().getStringList(PreferenceKeys::favoriteMessages).value_or(QStringList{});
    list.append(QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact)));
    QCoro::Task<bool> storing = storeFavorites(list, QStringLiteral("收藏消息失败: 无法写入偏好设置"));
    co_return co_await storing;
}

QCoro::Task<bool> MessageActionsService::unfavoriteMessage(const QString &messageId)
{
    QStringList list = Preferences::instance().getStringList(PreferenceKeys::favoriteMessages).value_or(QStringList{});
    // Removes all entries with this id, not just the first. Entries whose id cannot be read stay
    // in the list, and the list is written back even when nothing matched.
    list.removeIf([&messageId](const QString &item) {
        const auto id = favoriteId(item);
        return id && *id == messageId;
    });
    QCoro::Task<bool> storing = storeFavorites(list, QStringLiteral("取消收藏失败: 无法写入偏好设置"));
    co_return co_await storing;
}

QCoro::Task<bool> MessageActionsService::isMessageFavorited(const QString &messageId)
{
    const QStringList list =
        Preferences::instance().getStringList(PreferenceKeys::favoriteMessages).value_or(QStringList{});
    // Uses the same id comparison as unfavoriteMessage, so an entry counts as a favourite here
    // exactly when that method would remove it.
    for (const QString &item : list) {
        const auto id = favoriteId(item);
        if (id && *id == messageId)
            co_return true;
    }
    co_return false;
}

// Joins an optional file line, the optional text and a footer that depends on the timestamp. With
// the file a.pdf and the text hi, the result starts with the file line, then hi on the next line,
// then a blank line before the footer. A name or text that is not a string reads as empty and is
// left out.
QString MessageActionsService::formatMessageForForward(const QJsonObject &message)
{
    const QString text = message.value(MessageKeys::text).toString();
    const QString fileName = message.value(MessageKeys::fileName).toString();
    QString result;
    if (!fileName.isEmpty())
        result = QStringLiteral("📎 文件: ") + fileName + QLatin1Char('\n');
    if (!text.isEmpty())
        result += text;
    const QJsonValue timestamp = message.value(MessageKeys::timestamp);
    // Three cases follow: no timestamp gives no footer, one that is present but unreadable gives a
    // footer without a time, and a readable one gives the local time.
    if (timestamp.isUndefined() || timestamp.isNull())
        return result;
    const auto time = IsoTime::parse(timestamp.toString());
    if (!time || !timestamp.isString()) {
        result += QStringLiteral("\n\n--- 转发消息 ---");
        return result;
    }
    result += QStringLiteral("\n\n--- 转发于 ") + time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
              + QStringLiteral(" ---");
    return result;
}
