#include "net/MultipartUpload.h"

#include "net/HttpHead.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QTimer>
#include <QUuid>

#include <limits>
#include <memory>

namespace {

constexpr int kMaxRedirects = 5;
// Progress is reported at most this often (and once the whole body is taken): a report
// may update a list row, and Qt reports every few dozen kilobytes.
constexpr qint64 kProgressIntervalMs = 100;

// A text inside a quoted header parameter: quotes become apostrophes, line breaks go.
QByteArray quotable(QString text)
{
    text.replace(QLatin1Char('"'), QLatin1Char('\''));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text.toUtf8();
}

// The caller's headers without the framing ones (the upload's own) and without any
// whose name or value holds a line break, which would add a header line of its own.
HttpHeaders callerHeaders(const HttpHeaders &headers)
{
    HttpHeaders kept;
    const auto breaks = [](const QByteArray &text) { return text.contains('\r') || text.contains('\n'); };
    for (const auto &[name, value] : headers) {
        const bool framing = HttpHead::sameName(name, "Host") || HttpHead::sameName(name, "Content-Length")
                             || HttpHead::sameName(name, "Content-Type") || HttpHead::sameName(name, "Connection")
                             || HttpHead::sameName(name, "Transfer-Encoding") || HttpHead::sameName(name, "Expect");
        if (!framing && !breaks(name) && !breaks(value))
            kept.append({name, value});
    }
    return kept;
}

QHttpPart textPart(const QString &name, const QString &value)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"" + quotable(name) + '"');
    part.setBody(value.toUtf8());
    return part;
}

HttpResponse failed(HttpFailure failure, QNetworkReply::NetworkError error)
{
    HttpResponse response;
    response.failure = failure;
    response.networkError = error;
    return response;
}

// The parts as this client has always framed them: each text field, then the file with
// its UTF-8 name in filename= (what servers, busboy and multer included, read). None when
// the file cannot be read.
QHttpMultiPart *framed(const MultipartUpload::Request &request, const QByteArray &boundary)
{
    auto file = std::make_unique<QFile>(request.file.filePath);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    auto *multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multipart->setBoundary(boundary);
    for (const auto &[name, value] : request.fields)
        multipart->append(textPart(name, value));
    const QString name =
        request.file.fileName.isEmpty() ? QFileInfo(request.file.filePath).fileName() : request.file.fileName;
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"" + quotable(request.file.fieldName)
                                                     + "\"; filename=\"" + quotable(name) + '"');
    filePart.setRawHeader("Content-Type", request.file.mimeType.isEmpty() ? QByteArray("application/octet-stream")
                                                                          : quotable(request.file.mimeType));
    filePart.setBodyDevice(file.get());
    file.release()->setParent(multipart);
    multipart->append(filePart);
    return multipart;
}

} // namespace

QCoro::Task<HttpResponse> MultipartUpload::post(Request request)
{
    if (request.cancel && request.cancel->isCancelled())
        co_return failed(HttpFailure::Other, QNetworkReply::OperationCanceledError);
    const QByteArray boundary = "velmora-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    const HttpHeaders headers = callerHeaders(request.headers);
    const bool credentials = HttpClient::carriesCredentials(headers);

    // Rising reports only (a redirect sends the body again from its start), at most one
    // per interval, and always the whole body's.
    QElapsedTimer sinceReport;
    sinceReport.start();
    qint64 reported = -1;
    const auto progress = [&](qint64 sent, qint64 total) {
        if (total <= 0 || sent <= reported || (sent < total && sinceReport.elapsed() < kProgressIntervalMs))
            return;
        reported = sent;
        sinceReport.restart();
        request.onProgress(sent, total);
    };

    QElapsedTimer clock;
    clock.start();
    const qint64 limitMs = HttpClient::scaledTimeout(request.timeoutMs);
    QUrl current = request.url;
    for (int redirects = 0;; ++redirects) {
        const QString scheme = current.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            co_return failed(HttpFailure::Other, QNetworkReply::ProtocolUnknownError);
        const qint64 leftMs = limitMs - clock.elapsed();
        if (leftMs <= 0)
            co_return failed(HttpFailure::Timeout, QNetworkReply::OperationCanceledError);
        QHttpMultiPart *multipart = framed(request, boundary);
        if (!multipart)
            co_return failed(HttpFailure::Other, QNetworkReply::ContentNotFoundError);

        // One deadline for the whole upload, redirects included, and the caller's cancel:
        // both end the request through one cancel of its own.
        HttpCancel ending;
        bool timedOut = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &ending, [&]() {
            timedOut = true;
            ending.cancel();
        });
        deadline.start(std::chrono::milliseconds(leftMs));
        QMetaObject::Connection cancelling;
        if (request.cancel)
            cancelling = QObject::connect(request.cancel, &HttpCancel::cancelled, &ending, &HttpCancel::cancel);

        HttpRequest http;
        http.method = "POST";
        http.url = current;
        http.headers = headers;
        http.headers.append({QByteArray("Content-Type"), "multipart/form-data; boundary=" + boundary});
        http.multipart = multipart;
        http.timeoutMs = 24 * 60 * 60 * 1000; // the deadline above ends it first
        http.followRedirects = false;
        http.cancel = &ending;
        if (request.onProgress)
            http.onUploadProgress = progress;
        QCoro::Task<HttpResponse> sending = HttpClient::send(std::move(http));
        HttpResponse answer = co_await sending;
        deadline.stop();
        QObject::disconnect(cancelling);
        if (timedOut)
            co_return failed(HttpFailure::Timeout, QNetworkReply::OperationCanceledError);
        // A reply with a status is an answer, whatever the status: no network error.
        if (answer.hasStatus())
            answer.networkError = QNetworkReply::NoError;
        QByteArray location;
        for (const auto &[name, value] : answer.headers) {
            if (name.compare("Location", Qt::CaseInsensitive) == 0)
                location = value;
        }
        const bool redirect = answer.failure == HttpFailure::None && (answer.status == 307 || answer.status == 308)
                              && !location.isEmpty();
        if (!redirect)
            co_return answer;
        const QUrl target = current.resolved(QUrl::fromEncoded(location));
        if (!HttpClient::mayFollowRedirect(current, target, credentials))
            co_return failed(HttpFailure::Other, QNetworkReply::InsecureRedirectError);
        if (redirects >= kMaxRedirects)
            co_return failed(HttpFailure::Other, QNetworkReply::TooManyRedirectsError);
        current = target;
    }
}
