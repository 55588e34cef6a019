#include "net/HttpClient.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {

double &timeoutScale()
{
    static double scale = 1.0;
    return scale;
}

HttpFailure classify(QNetworkReply::NetworkError error, bool timedOut)
{
    if (timedOut)
        return HttpFailure::Timeout;
    if (error == QNetworkReply::NoError)
        return HttpFailure::None;
    // Errors in the 200s (content) and 300s (protocol) still carry an HTTP status.
    if (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownServerError)
        return HttpFailure::None;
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

void applyHeaders(QNetworkRequest &request, const HttpHeaders &headers)
{
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
}

QCoro::Task<HttpResponse> finish(QNetworkReply *rawReply, int timeoutMs)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(rawReply, [](QNetworkReply *r) {
        r->deleteLater();
    });
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, rawReply, [&timedOut, rawReply]() {
        timedOut = true;
        rawReply->abort();
    });
    deadline.start(HttpClient::scaledTimeout(timeoutMs));

    if (!rawReply->isFinished()) {
        auto awaitable = qCoro(rawReply);
        auto finished = awaitable.waitForFinished(std::chrono::milliseconds(-1));
        co_await finished;
    }
    deadline.stop();

    HttpResponse response;
    response.status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.networkError = rawReply->error();
    response.failure = classify(rawReply->error(), timedOut);
    if (response.failure == HttpFailure::None && response.status == 0 && rawReply->error() != QNetworkReply::NoError)
        response.failure = HttpFailure::Other;
    // An aborted reply (the deadline) is closed; it has nothing left to read.
    if (rawReply->isOpen())
        response.body = rawReply->readAll();
    response.headers = rawReply->rawHeaderPairs();
    co_return response;
}

QNetworkRequest makeRequest(const QUrl &url, const HttpHeaders &headers)
{
    QNetworkRequest request(url);
    // The deadline is ours; Qt's transfer timeout is only an inactivity limit.
    request.setTransferTimeout(0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    applyHeaders(request, headers);
    return request;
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
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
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
    case HttpFailure::Other:
        return QStringLiteral("请求失败 (code %1)").arg(int(networkError));
    case HttpFailure::None:
        break;
    }
    return QStringLiteral("HTTP %1").arg(status);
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

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    QNetworkRequest networkRequest = makeRequest(request.url, request.headers);
    QNetworkReply *reply = nullptr;
    if (request.method == "GET")
        reply = manager()->get(networkRequest);
    else if (request.method == "POST")
        reply = manager()->post(networkRequest, request.body);
    else if (request.method == "PUT")
        reply = manager()->put(networkRequest, request.body);
    else if (request.method == "DELETE" && request.body.isEmpty())
        reply = manager()->deleteResource(networkRequest);
    else
        reply = manager()->sendCustomRequest(networkRequest, request.method, request.body);
    if (request.onDownloadProgress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, request.onDownloadProgress);
    if (request.onUploadProgress)
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, request.onUploadProgress);
    co_return co_await finish(reply, request.timeoutMs);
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
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> HttpClient::uploadFile(const QUrl &url, HttpHeaders headers,
                                                 const QList<QPair<QString, QString>> &fields,
                                                 const MultipartFile &file, int timeoutMs,
                                                 std::function<void(qint64, qint64)> onProgress)
{
    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto &[name, value] : fields) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"%1\"").arg(name));
        part.setBody(value.toUtf8());
        multiPart->append(part);
    }

    auto *device = new QFile(file.filePath, multiPart);
    if (!device->open(QIODevice::ReadOnly)) {
        delete multiPart;
        HttpResponse response;
        response.failure = HttpFailure::Other;
        response.networkError = QNetworkReply::ContentNotFoundError;
        co_return response;
    }
    QString name = file.fileName.isEmpty() ? QFileInfo(file.filePath).fileName() : file.fileName;
    name.replace(QLatin1Char('"'), QLatin1Char('\''));
    name.remove(QLatin1Char('\r'));
    name.remove(QLatin1Char('\n'));
    QHttpPart filePart;
    // The raw UTF-8 name in filename= is what servers (busboy/multer included) read.
    filePart.setRawHeader("Content-Disposition",
                          "form-data; name=\"" + file.fieldName.toUtf8() + "\"; filename=\"" + name.toUtf8() + "\"");
    filePart.setHeader(QNetworkRequest::ContentTypeHeader,
                       file.mimeType.isEmpty() ? QStringLiteral("application/octet-stream") : file.mimeType);
    filePart.setBodyDevice(device);
    multiPart->append(filePart);

    QNetworkRequest networkRequest = makeRequest(url, headers);
    QNetworkReply *reply = manager()->post(networkRequest, multiPart);
    multiPart->setParent(reply);
    if (onProgress)
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, onProgress);
    co_return co_await finish(reply, timeoutMs);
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
