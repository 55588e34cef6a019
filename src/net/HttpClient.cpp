#include "net/HttpClient.h"

#include "net/HeaderText.h"
#include "net/JsonReply.h"
#include "net/MultipartUpload.h"

#include <QHttpMultiPart>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <memory>

namespace {

constexpr const char *refusedRedirectProperty = "velmoraRefusedRedirect";

double &timeoutScale()
{
    static double scale = 1.0;
    return scale;
}

} // namespace

HttpFailure HttpClient::failureOf(QNetworkReply::NetworkError error, int status, bool timedOut)
{
    if (timedOut)
        return HttpFailure::Timeout;
    if (error == QNetworkReply::NoError)
        return HttpFailure::None;
    // Errors in the 200s (content) and 300s (protocol) still carry an HTTP status; one that
    // came without any is a failure all the same.
    if (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownServerError)
        return status > 0 ? HttpFailure::None : HttpFailure::Other;
    switch (error) {
    case QNetworkReply::TimeoutError:
        return HttpFailure::Timeout;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return HttpFailure::Connection;
    default:
        return HttpFailure::Other;
    }
}

namespace {

void applyHeaders(QNetworkRequest &request, const HttpHeaders &headers)
{
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
}

// Qt's network thread reads ahead without bound and hands each piece to this thread as
// an event; tens of megabytes arriving at once became one long run of events that held
// the event loop. With a bounded buffer that thread waits until this one has taken what
// it read.
constexpr qint64 kReadBufferBytes = 256 * 1024;

QCoro::Task<HttpResponse> finish(QNetworkReply *rawReply, int timeoutMs, qint64 maxBodyBytes)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(rawReply,
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    rawReply->setReadBufferSize(kReadBufferBytes);
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, rawReply, [&timedOut, rawReply]() {
        timedOut = true;
        rawReply->abort();
    });
    deadline.start(HttpClient::scaledTimeout(timeoutMs));

    // The body is taken as it arrives, within its limits: a success's up to maxBodyBytes
    // (beyond, the reply is dropped), a failure's up to its first megabyte (then the
    // rest is not read; the status stands).
    QByteArray body;
    bool tooLarge = false;
    bool cutShort = false;
    const auto take = [&]() {
        if (tooLarge || cutShort) {
            rawReply->readAll();
            return;
        }
        // Each piece is read straight onto the body's end: a piece read on its own and
        // then appended is copied twice, and each time the body outgrows its block the
        // append copies the whole body into a larger one, tens of megabytes in one go on
        // the event loop for a large reply. resize() grows the block in place.
        const qint64 available = rawReply->bytesAvailable();
        if (available <= 0)
            return;
        const qsizetype held = body.size();
        body.resize(held + available);
        const qint64 read = rawReply->read(body.data() + held, available);
        body.resize(held + qMax<qint64>(0, read));
        const int status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool failing = status > 0 && (status < 200 || status >= 300);
        if (failing && body.size() > kMaxFailureBodyBytes) {
            body.truncate(kMaxFailureBodyBytes);
            cutShort = true;
            rawReply->abort();
        } else if (!failing && maxBodyBytes > 0 && body.size() > maxBodyBytes) {
            body.clear();
            tooLarge = true;
            rawReply->abort();
        }
    };
    const QMetaObject::Connection reading = QObject::connect(rawReply, &QNetworkReply::readyRead, rawReply, take);
    // A length announced beyond the limit ends the request before its body comes.
    const QMetaObject::Connection announced =
        QObject::connect(rawReply, &QNetworkReply::metaDataChanged, rawReply, [&]() {
            const int status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const qint64 length = rawReply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (maxBodyBytes > 0 && status >= 200 && status < 300 && length > maxBodyBytes && !tooLarge) {
                tooLarge = true;
                rawReply->abort();
            }
        });

    if (!rawReply->isFinished()) {
        auto awaitable = qCoro(rawReply);
        auto finished = awaitable.waitForFinished(std::chrono::milliseconds(-1));
        co_await finished;
    }
    deadline.stop();
    // An aborted reply (the deadline) is closed; it has nothing left to read.
    if (rawReply->isOpen())
        take();
    QObject::disconnect(reading);
    QObject::disconnect(announced);

    HttpResponse response;
    response.status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.networkError = rawReply->error();
    response.failure = HttpClient::failureOf(rawReply->error(), response.status, timedOut);
    if (cutShort && !timedOut) {
        // Cut short on purpose: the status stands, with the head of the body.
        response.failure = HttpFailure::None;
        response.networkError = QNetworkReply::NoError;
    }
    if (tooLarge)
        response.failure = HttpFailure::TooLarge;
    if (rawReply->property(refusedRedirectProperty).toBool()) {
        response.failure = HttpFailure::Other;
        response.networkError = QNetworkReply::InsecureRedirectError;
    }
    response.body = std::move(body);
    response.headers = rawReply->rawHeaderPairs();
    co_return response;
}

QNetworkRequest makeRequest(const QUrl &url, const HttpHeaders &headers)
{
    QNetworkRequest request(url);
    // The deadline is ours; Qt's transfer timeout is only an inactivity limit.
    request.setTransferTimeout(0);
    // Every redirect is checked by guardRedirects().
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    applyHeaders(request, headers);
    return request;
}

// Qt copies every header of the request into the redirected one, the bearer token
// included. So a request with credentials follows a redirect only within its own
// origin; whoever answers a redirect elsewhere would otherwise receive a working token.
// No request follows one from https to http.
void guardRedirects(QNetworkReply *reply, const HttpHeaders &headers)
{
    const bool credentials = HttpClient::carriesCredentials(headers);
    const QUrl origin = reply->request().url();
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, credentials, origin](const QUrl &target) {
        if (HttpClient::mayFollowRedirect(origin, target, credentials)) {
            Q_EMIT reply->redirectAllowed();
            return;
        }
        reply->setProperty(refusedRedirectProperty, true);
        reply->abort();
    });
}

HttpHeaders withJsonContentType(HttpHeaders headers)
{
    for (const auto &header : headers) {
        if (header.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            return headers;
    }
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return headers;
}

} // namespace

QJsonObject HttpResponse::jsonObject(bool *ok) const
{
    QJsonParseError error{};
    const QJsonDocument document = JsonReply::parse(body, &error);
    const bool valid = error.error == QJsonParseError::NoError && document.isObject();
    if (ok)
        *ok = valid;
    return valid ? document.object() : QJsonObject{};
}

QString HttpResponse::failureText() const
{
    switch (failure) {
    case HttpFailure::Timeout:
        return QStringLiteral("请求超时");
    case HttpFailure::Connection:
        return QStringLiteral("网络连接失败 (code %1)").arg(int(networkError));
    case HttpFailure::TooLarge:
        return QStringLiteral("服务器响应过大 (超过 %1 MB)，已拒绝").arg(kMaxJsonReplyBytes / (1024 * 1024));
    case HttpFailure::Other:
        if (networkError == QNetworkReply::InsecureRedirectError)
            return QStringLiteral("服务器将请求重定向到其他地址，已拒绝 (code %1)").arg(int(networkError));
        if (networkError == QNetworkReply::ProtocolInvalidOperationError)
            return QStringLiteral("请求头含有换行或控制字符，未发送 (code %1)").arg(int(networkError));
        if (networkError == QNetworkReply::ContentOperationNotPermittedError)
            return QStringLiteral("请求地址含有 \".\" 或 \"..\" 路径段，未发送 (code %1)").arg(int(networkError));
        return QStringLiteral("请求失败 (code %1)").arg(int(networkError));
    case HttpFailure::None:
        break;
    }
    return QStringLiteral("HTTP %1").arg(status);
}

QString HttpResponse::bodyExcerpt() const
{
    // Decode only the head of a long body: a character takes at most four bytes.
    const QString head = QString::fromUtf8(body.left(kBodyExcerptChars * 4));
    if (head.size() <= kBodyExcerptChars && body.size() <= kBodyExcerptChars * 4)
        return head;
    return head.left(kBodyExcerptChars) + QStringLiteral("…(共 %1 字节)").arg(body.size());
}

QString HttpResponse::failureDetail() const
{
    // A body well above any error reply is not decoded: it would hold the event loop.
    constexpr qsizetype decodeLimit = 1024 * 1024;
    if (body.size() <= decodeLimit) {
        bool valid = false;
        const QJsonValue message = jsonObject(&valid).value(QStringLiteral("message"));
        if (valid && message.isString()) {
            const QString text = message.toString();
            return text.size() > kBodyExcerptChars ? text.left(kBodyExcerptChars) + QStringLiteral("…") : text;
        }
    }
    return bodyExcerpt();
}

QNetworkAccessManager *HttpClient::manager()
{
    static QPointer<QNetworkAccessManager> instance;
    if (!instance)
        instance = new QNetworkAccessManager();
    return instance;
}

void HttpClient::setTimeoutScale(double scale)
{
    timeoutScale() = scale > 0 ? scale : 1.0;
}

int HttpClient::scaledTimeout(int timeoutMs)
{
    return qMax(1, int(timeoutMs * timeoutScale()));
}

namespace {

// A request that is never sent: one of its headers would split into lines of its own.
HttpResponse unsafeHeaders()
{
    HttpResponse response;
    response.failure = HttpFailure::Other;
    response.networkError = QNetworkReply::ProtocolInvalidOperationError;
    return response;
}

// A path segment "." or ".." (an id such as a group's, put into the path) is folded
// away with the segment before it on the way out, so the request would reach another
// route: "/messages/group/../text" is sent as "/messages/text". QUrl decodes "%2E" to
// "." at once, so no encoding keeps such a segment: the address is never sent.
bool hasDotSegment(const QUrl &url)
{
    const QStringList segments = url.path(QUrl::FullyDecoded).split(u'/');
    return std::any_of(segments.begin(), segments.end(), [](const QString &segment) {
        return segment == QLatin1String(".") || segment == QLatin1String("..");
    });
}

HttpResponse dotSegment()
{
    HttpResponse response;
    response.failure = HttpFailure::Other;
    response.networkError = QNetworkReply::ContentOperationNotPermittedError;
    return response;
}

} // namespace

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    if (!HeaderText::areSafe(request.headers))
        co_return unsafeHeaders();
    if (hasDotSegment(request.url))
        co_return dotSegment();
    QNetworkRequest networkRequest = makeRequest(request.url, request.headers);
    if (!request.followRedirects)
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (request.multipart) {
        reply = manager()->post(networkRequest, request.multipart);
        request.multipart->setParent(reply);
    } else if (request.method == "GET")
        reply = manager()->get(networkRequest);
    else if (request.method == "POST")
        reply = manager()->post(networkRequest, request.body);
    else if (request.method == "PUT")
        reply = manager()->put(networkRequest, request.body);
    else if (request.method == "DELETE" && request.body.isEmpty())
        reply = manager()->deleteResource(networkRequest);
    else
        reply = manager()->sendCustomRequest(networkRequest, request.method, request.body);
    guardRedirects(reply, request.headers);
    if (request.onDownloadProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, request.onDownloadProgress);
    if (request.onUploadProgress)
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, request.onUploadProgress);
    if (request.cancel)
        QObject::connect(request.cancel, &HttpCancel::cancelled, reply, &QNetworkReply::abort);
    QCoro::Task<HttpResponse> finishing = finish(reply, request.timeoutMs, request.maxBodyBytes);
    co_return co_await finishing;
}

QCoro::Task<HttpResponse> HttpClient::sendJson(QByteArray verb, QUrl url, HttpHeaders headers,
                                               std::optional<QJsonObject> body, int timeoutMs)
{
    HttpRequest request;
    request.headers = verb == "GET" ? std::move(headers) : withJsonContentType(std::move(headers));
    request.method = std::move(verb);
    request.url = std::move(url);
    if (body)
        request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    request.timeoutMs = timeoutMs;
    QCoro::Task<HttpResponse> sending = send(std::move(request));
    co_return co_await sending;
}

QCoro::Task<HttpResponse> HttpClient::uploadFile(const QUrl &url, HttpHeaders headers,
                                                 const QList<QPair<QString, QString>> &fields,
                                                 const MultipartFile &file, int timeoutMs,
                                                 std::function<void(qint64, qint64)> onProgress,
                                                 QPointer<HttpCancel> cancel)
{
    if (!HeaderText::areSafe(headers))
        co_return unsafeHeaders();
    if (hasDotSegment(url))
        co_return dotSegment();
    MultipartUpload::Request request;
    request.url = url;
    request.headers = std::move(headers);
    request.fields = fields;
    request.file = file;
    request.timeoutMs = timeoutMs;
    request.onProgress = std::move(onProgress);
    request.cancel = std::move(cancel);
    QCoro::Task<HttpResponse> posting = MultipartUpload::post(std::move(request));
    co_return co_await posting;
}

bool HttpClient::mayFollowRedirect(const QUrl &from, const QUrl &to, bool carriesCredentials)
{
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    if (fromScheme == QLatin1String("https") && toScheme != QLatin1String("https"))
        return false;
    if (!carriesCredentials)
        return true;
    const auto defaultPort = [](const QString &scheme) { return scheme == QLatin1String("https") ? 443 : 80; };
    return fromScheme == toScheme && from.host().compare(to.host(), Qt::CaseInsensitive) == 0
           && from.port(defaultPort(fromScheme)) == to.port(defaultPort(toScheme));
}

bool HttpClient::carriesCredentials(const HttpHeaders &headers)
{
    for (const auto &header : headers) {
        if (header.first.compare("Authorization", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString HttpClient::describeHeaders(const HttpHeaders &headers)
{
    QStringList parts;
    for (const auto &[name, value] : headers) {
        if (name.compare("Authorization", Qt::CaseInsensitive) == 0)
            continue;
        parts.append(QString::fromUtf8(name) + QStringLiteral(": ") + QString::fromUtf8(value));
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}
