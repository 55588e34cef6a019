/*
 * Carries one REST call from a filled-in Request to a decoded JSON object. exchange() sends and
 * logs, send() adds the transport check, and fetchObject() goes on to judge the status and decode
 * the body, on the thread pool when it is large. A failure at any of these checks surfaces as an
 * AppError whose text the Request partly supplies. The stored token and device id are read from
 * the preferences on each call, so nothing here caches them.
 */
#include "services/RestSupport.h"

#include "config/PreferenceKeys.h"
#include "net/HeaderText.h"
#include "net/JsonReply.h"
#include "platform/Preferences.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "utils/Redact.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

namespace RestSupport {

// A token with a line break or another control character would add lines to every
// request's header: it is refused here, where it is read.
std::optional<QString> storedToken()
{
    std::optional<QString> token = Preferences::instance().getString(PreferenceKeys::authToken);
    if (token && !HeaderText::isHeaderText(token->toUtf8())) {
        // It would add lines of its own to every request's header.
        Log::print(QStringLiteral("❌ 存储的认证令牌含有换行或控制字符，已忽略"));
        return std::nullopt;
    }
    return token;
}

// Tells "nothing stored" from "stored but unreadable": both answer none, but only the second
// writes *error. The text is never cleared here, so a caller that tests it must pass in an empty
// string, as storedAuthHeaders() does.
std::optional<QString> storedServerDeviceId(QString *error)
{
    const auto stored = Preferences::instance().getString(PreferenceKeys::serverDeviceData);
    if (!stored)
        return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("FormatException: ") + parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("FormatException: 设备记录不是JSON对象");
        return std::nullopt;
    }
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    if (id.isNull() || id.isUndefined())
        return std::nullopt;
    const QString text = idText(id);
    // Only an id of another type that gave no text is an error; an empty string id gets past this
    // check.
    if (text.isEmpty() && !id.isString()) {
        if (error)
            *error = QStringLiteral("TypeError: 设备ID不是文本或整数");
        return std::nullopt;
    }
    if (!HeaderText::isHeaderText(text.toUtf8())) {
        if (error)
            *error = QStringLiteral("FormatException: 设备ID含有换行或控制字符");
        return std::nullopt;
    }
    return text;
}

HttpHeaders storedAuthHeaders(bool json, const QString &missingTokenText)
{
    const auto token = storedToken();
    if (!token)
        throw AppError(missingTokenText);
    HttpHeaders headers{{"Authorization", "Bearer " + token->toUtf8()}};
    if (json)
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    QString error;
    // An unreadable device record costs only the X-Device-Id header, while a missing token has
    // already thrown above.
    const auto deviceId = storedServerDeviceId(&error);
    if (!error.isEmpty())
        Log::print(QStringLiteral("解析设备ID失败: ") + error);
    if (deviceId)
        headers.append(qMakePair(QByteArray("X-Device-Id"), deviceId->toUtf8()));
    return headers;
}

void logResponse(const HttpResponse &response, const QString &prefix)
{
    // A reply without a status writes no line here; its failure text reaches the caller through
    // the transport check instead.
    if (response.hasStatus() && !prefix.isEmpty())
        Log::print(
            prefix
            + QStringLiteral(": 状态码=%1, 内容=%2").arg(response.status).arg(Redact::joinCodes(bodyText(response))));
}

void checkAccepted(const HttpResponse &response, const Request &request)
{
    // Must come first: without a status the comparison below would report a transport failure as a
    // refused status.
    throwOnTransportFailure(response);
    if (!request.acceptedStatuses.contains(response.status)) {
        const QString status =
            request.failureNamesStatus ? QString::number(response.status) + QStringLiteral(", ") : QString();
        throw AppError(request.failurePrefix + status + response.failureDetail());
    }
}

bool isAccepted(const HttpResponse &response, const Request &request)
{
    return response.hasStatus() && request.acceptedStatuses.contains(response.status);
}

QJsonObject acceptedObject(const HttpResponse &response, const Request &request)
{
    checkAccepted(response, request);
    return decodeObject(response, request);
}

namespace {

// A plain function that hands back the task without awaiting it. The references stay valid because
// exchange() keeps both the request and the body in its coroutine frame until the reply is there.
// The body argument is used only when bodyText is set; otherwise the JSON object itself goes to
// sendJson().
QCoro::Task<HttpResponse> sendBody(const Request &request, const QByteArray &body)
{
    if (!request.bodyText)
        return HttpClient::sendJson(request.verb, request.url, request.headers, request.body, request.timeoutMs);
    HttpRequest http;
    http.method = request.verb;
    http.url = request.url;
    http.headers = request.headers;
    http.body = body;
    http.timeoutMs = request.timeoutMs;
    return HttpClient::send(std::move(http));
}

} // namespace

QCoro::Task<HttpResponse> exchange(Request request)
{
    // bodyText wins over body, and with neither the bytes are empty. The log line below uses the
    // same bytes unless loggedBody replaces them.
    const QByteArray body = request.bodyText.value_or(
        request.body ? QJsonDocument(*request.body).toJson(QJsonDocument::Compact) : QByteArray());
    if (!request.requestLogPrefix.isEmpty()) {
        // Without a body the line still shows an empty object.
        const QByteArray logged = request.loggedBody ? QJsonDocument(*request.loggedBody).toJson(QJsonDocument::Compact)
                                  : body.isEmpty()   ? QByteArrayLiteral("{}")
                                                     : body;
        Log::print(request.requestLogPrefix + QString::fromUtf8(logged));
    }
    QCoro::Task<HttpResponse> sending = sendBody(request, body);
    HttpResponse response = co_await sending;
    // Logged before any check can throw, so a refused reply is on record too.
    logResponse(response, request.responseLogPrefix);
    co_return response;
}

QCoro::Task<HttpResponse> send(Request request)
{
    QCoro::Task<HttpResponse> exchanging = exchange(std::move(request));
    HttpResponse response = co_await exchanging;
    throwOnTransportFailure(response);
    co_return response;
}

QCoro::Task<QJsonObject> fetchObject(Request request)
{
    // The request is copied, not moved: its accept function, statuses, failure texts and tidy are
    // still needed once the reply has arrived.
    QCoro::Task<HttpResponse> exchanging = exchange(request);
    HttpResponse response = co_await exchanging;
    // An accept function takes over completely: the status check, malformedText and tidy below are
    // then not applied, unless it sees to them itself.
    if (request.accept)
        co_return request.accept(response, request);
    checkAccepted(response, request);
    // The response is moved away here, so the status check, which reads the body for its failure
    // detail, has to come before.
    QCoro::Task<QJsonObject> decoding = decodeObjectAside(std::move(response), request.malformedText, request.tidy);
    co_return co_await decoding;
}

void throwOnTransportFailure(const HttpResponse &response)
{
    if (!response.hasStatus())
        throw AppError(response.failureText());
}

namespace {

// Two failures are told apart: text that does not parse, and valid JSON of another kind, such as
// [1]. A non-empty malformedText replaces both messages.
QJsonObject decodeBody(const QByteArray &body, const QString &malformedText)
{
    QJsonParseError parseError{};
    const QJsonDocument document = JsonReply::parse(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject())
        return document.object();
    if (!malformedText.isEmpty())
        throw AppError(malformedText);
    if (parseError.error != QJsonParseError::NoError)
        throw AppError(QStringLiteral("FormatException: ") + parseError.errorString());
    throw AppError(QStringLiteral("FormatException: 响应不是JSON对象"));
}

} // namespace

QJsonObject decodeObject(const HttpResponse &response)
{
    return decodeBody(response.body, QString());
}

QJsonObject decodeObject(const HttpResponse &response, const Request &request)
{
    return decodeBody(response.body, request.malformedText);
}

// Takes its arguments by value so that the coroutine owns them across the suspension. A decoding
// failure on the pool is rethrown at the co_await, so callers see the same AppError for small and
// large bodies.
QCoro::Task<QJsonObject> decodeObjectAside(HttpResponse response, QString malformedText,
                                           std::function<QStringList(QJsonObject &reply)> tidy)
{
    struct Decoded
    {
        QJsonObject reply;
        QStringList lines;
    };
    // Captures nothing, so it can be copied into the pool's work without tying it to this frame.
    const auto decode = [](const QByteArray &body, const QString &text,
                           const std::function<QStringList(QJsonObject &)> &change) {
        Decoded decoded{decodeBody(body, text), {}};
        if (change)
            decoded.lines = change(decoded.reply);
        return decoded;
    };
    Decoded decoded;
    // A body of 262143 bytes is decoded right here; one of 262144 goes to the pool.
    if (response.body.size() < kDecodeAsideBytes) {
        decoded = decode(response.body, malformedText, tidy);
    } else {
        // The work holds the only reference to the body: the text is released on the pool
        // as soon as it is decoded, and the decoded object is moved, never copied.
        const QCoro::Task<Decoded> decoding =
            offThread([body = std::move(response.body), text = std::move(malformedText), change = std::move(tidy),
                       decode]() { return decode(body, text, change); });
        decoded = co_await decoding;
    }
    // Runs after the await, back with the caller, so tidy itself need not log. A failed decode has
    // thrown by now and leaves no lines.
    for (const QString &line : std::as_const(decoded.lines))
        Log::print(line);
    co_return std::move(decoded.reply);
}

QString bodyText(const HttpResponse &response)
{
    return response.bodyExcerpt();
}

// "a/b?c" becomes "a%2Fb%3Fc" and so stays a single segment.
QString pathSegment(const QString &id)
{
    // An id "." or ".." would address another route once folded away; no encoding
    // survives the URL parser, so the HTTP helper refuses to send such an address.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// A "+" becomes "%2B" as well, so the offset in a time such as "10:00+02:00" cannot be read as a
// space.
QString encodeQueryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace RestSupport
