#include "net/MultipartUpload.h"

#include "net/HttpExchange.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUuid>

namespace {

constexpr int kMaxRedirects = 5;
// Progress is reported at most this often (and once the whole body is taken): a report
// may update a list row, and the socket reports every few dozen kilobytes.
constexpr qint64 kProgressIntervalMs = 100;

// A text inside a quoted header parameter: quotes become apostrophes, line breaks go.
QByteArray quotable(QString text)
{
    text.replace(QLatin1Char('"'), QLatin1Char('\''));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text.toUtf8();
}

struct Framing
{
    QByteArray contentType;
    QByteArray beforeFile;
    QByteArray afterFile;
};

Framing frame(const QList<QPair<QString, QString>> &fields, const MultipartFile &file)
{
    const QByteArray boundary = "velmora-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    Framing framing;
    framing.contentType = "multipart/form-data; boundary=" + boundary;
    for (const auto &[name, value] : fields) {
        framing.beforeFile += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quotable(name)
                              + "\"\r\n\r\n" + value.toUtf8() + "\r\n";
    }
    const QString name = file.fileName.isEmpty() ? QFileInfo(file.filePath).fileName() : file.fileName;
    // The raw UTF-8 name in filename= is what servers (busboy/multer included) read.
    framing.beforeFile += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quotable(file.fieldName)
                          + "\"; filename=\"" + quotable(name) + "\"\r\nContent-Type: "
                          + (file.mimeType.isEmpty() ? QByteArray("application/octet-stream") : quotable(file.mimeType))
                          + "\r\n\r\n";
    framing.afterFile = "\r\n--" + boundary + "--\r\n";
    return framing;
}

HttpResponse failed(HttpFailure failure, QNetworkReply::NetworkError error)
{
    HttpResponse response;
    response.failure = failure;
    response.networkError = error;
    return response;
}

} // namespace

QCoro::Task<HttpResponse> MultipartUpload::post(Request request)
{
    if (request.cancel && request.cancel->isCancelled())
        co_return failed(HttpFailure::Other, QNetworkReply::OperationCanceledError);
    QFile file(request.file.filePath);
    if (!file.open(QIODevice::ReadOnly))
        co_return failed(HttpFailure::Other, QNetworkReply::ContentNotFoundError);
    const qint64 fileBytes = file.size();
    const Framing framing = frame(request.fields, request.file);
    const qint64 bodyBytes = framing.beforeFile.size() + fileBytes + framing.afterFile.size();
    const bool credentials = HttpClient::carriesCredentials(request.headers);

    QElapsedTimer clock;
    clock.start();
    const qint64 limitMs = HttpClient::scaledTimeout(request.timeoutMs);
    QUrl current = request.url;
    for (int redirects = 0;; ++redirects) {
        const QString scheme = current.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            co_return failed(HttpFailure::Other, QNetworkReply::ProtocolUnknownError);
        if (!file.seek(0))
            co_return failed(HttpFailure::Other, QNetworkReply::UnknownContentError);
        const qint64 leftMs = limitMs - clock.elapsed();
        if (leftMs <= 0)
            co_return failed(HttpFailure::Timeout, QNetworkReply::OperationCanceledError);

        const QByteArray head = HttpExchange::requestHead(
            "POST", current, request.headers,
            {{"Content-Type", framing.contentType}, {"Content-Length", QByteArray::number(bodyBytes)}});
        HttpExchange::Owned exchange(
            new HttpExchange(current, head + framing.beforeFile, &file, fileBytes, framing.afterFile));
        HttpExchange *running = exchange.get();

        HttpFailure failure = HttpFailure::None;
        QByteArray body;
        bool failing = false;
        // A success's body up to the JSON limit, a failure's first megabyte (then the
        // reply is cut short on purpose: its status stands).
        running->onHead = [&](const HttpExchange::ReplyHead &reply) {
            failing = reply.status >= 300;
            if (!failing && reply.length > kMaxJsonReplyBytes) {
                failure = HttpFailure::TooLarge;
                running->stop();
            }
        };
        running->onBody = [&](const QByteArray &piece) {
            if (failing) {
                body.append(piece.constData(),
                            qMin<qsizetype>(piece.size(), qMax<qsizetype>(0, kMaxFailureBodyBytes - body.size())));
                if (body.size() >= kMaxFailureBodyBytes)
                    running->stop(QNetworkReply::NoError);
            } else if (body.size() + piece.size() > kMaxJsonReplyBytes) {
                body.clear();
                failure = HttpFailure::TooLarge;
                running->stop();
            } else {
                body.append(piece.constData(), piece.size());
            }
        };
        QElapsedTimer sinceReport;
        sinceReport.start();
        qint64 reported = -1;
        const qint64 headBytes = head.size();
        running->onWritten = [&](qint64 written, qint64) {
            const qint64 sent = qBound<qint64>(0, written - headBytes, bodyBytes);
            if (request.onProgress && sent > reported
                && (sent == bodyBytes || sinceReport.elapsed() >= kProgressIntervalMs)) {
                reported = sent;
                sinceReport.restart();
                request.onProgress(sent, bodyBytes);
            }
        };
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, running, [&]() {
            failure = HttpFailure::Timeout;
            running->stop();
        });
        deadline.start(std::chrono::milliseconds(leftMs));
        QMetaObject::Connection cancelling;
        if (request.cancel)
            cancelling =
                QObject::connect(request.cancel, &HttpCancel::cancelled, running, [running]() { running->stop(); });

        running->start();
        HttpExchange::Ended ended = running->ended();
        co_await ended;
        deadline.stop();
        QObject::disconnect(cancelling);

        const QNetworkReply::NetworkError outcome = running->outcome();
        HttpResponse answer;
        answer.status = running->head().status;
        answer.headers = running->head().headers;
        answer.networkError = outcome;
        answer.failure = failure != HttpFailure::None ? failure : HttpClient::failureOf(outcome, answer.status);
        if (answer.failure == HttpFailure::None)
            answer.body = std::move(body);
        const bool redirect = answer.failure == HttpFailure::None && (answer.status == 307 || answer.status == 308)
                              && !running->head().location.isEmpty();
        if (!redirect)
            co_return answer;
        const QUrl target = current.resolved(QUrl::fromEncoded(running->head().location));
        if (!HttpClient::mayFollowRedirect(current, target, credentials))
            co_return failed(HttpFailure::Other, QNetworkReply::InsecureRedirectError);
        if (redirects >= kMaxRedirects)
            co_return failed(HttpFailure::Other, QNetworkReply::TooManyRedirectsError);
        current = target;
    }
}
