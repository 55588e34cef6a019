#include "net/MultipartUpload.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <coroutine>
#include <utility>

namespace {

// How much of the file is read at a time, and how much may wait in the socket's own
// buffer for the system to take it.
constexpr qint64 kFileChunkBytes = 256 * 1024;
constexpr qint64 kQueuedBytes = 2 * 1024 * 1024;
// A status line and headers longer than this are no answer of this server.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// As for every request: a failure's body only feeds a failure text.
constexpr qint64 kMaxFailureBodyBytes = 1024 * 1024;
constexpr int kMaxRedirects = 5;
// Progress is reported at most this often (and once the whole body is taken): a report
// may update a list row, and the socket reports every few dozen kilobytes.
constexpr qint64 kProgressIntervalMs = 100;

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// A text inside a quoted header parameter: quotes become apostrophes, line breaks go.
QByteArray quotable(QString text)
{
    text.replace(QLatin1Char('"'), QLatin1Char('\''));
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text.toUtf8();
}

bool sameName(const QByteArray &a, const char *b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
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
        + (file.mimeType.isEmpty() ? QByteArray("application/octet-stream") : quotable(file.mimeType)) + "\r\n\r\n";
    framing.afterFile = "\r\n--" + boundary + "--\r\n";
    return framing;
}

QByteArray requestHead(const QUrl &url, const HttpHeaders &headers, const QByteArray &contentType, qint64 length)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());
    QByteArray head = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers) {
        // The framing headers are this exchange's own; a line break would start a header
        // nobody asked for.
        if (sameName(name, "Host") || sameName(name, "Content-Length") || sameName(name, "Content-Type")
            || sameName(name, "Connection") || sameName(name, "Transfer-Encoding") || sameName(name, "Expect")
            || name.contains('\r') || name.contains('\n') || value.contains('\r') || value.contains('\n'))
            continue;
        head += name + ": " + value + "\r\n";
    }
    head += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(length)
        + "\r\nConnection: close\r\n\r\n";
    return head;
}

// One request and its reply on a connection of its own.
class Exchange : public QObject
{
public:
    struct Plan
    {
        QUrl url;
        QByteArray head; // the request head and the body before the file
        qint64 headBytes = 0; // of the request head alone
        QFile *file = nullptr;
        qint64 fileBytes = 0;
        QByteArray afterFile;
        qint64 bodyBytes = 0; // of the body alone, for progress
        std::function<void(qint64, qint64)> onProgress;
        QPointer<HttpCancel> cancel;
        qint64 timeoutMs = 0;
    };

    explicit Exchange(Plan plan)
        : m_plan(std::move(plan))
    {
    }

    void start();
    bool isDone() const { return m_done; }
    void setWaiting(std::coroutine_handle<> waiting) { m_waiting = waiting; }
    // Ends the exchange where it stands (its waiter gone) and lets it go.
    void release();

    HttpResponse result;
    QByteArray location; // a redirect's target

private:
    enum class Reading { Head, Body };
    enum class BodyFraming { Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void connected();
    void written(qint64 bytes);
    void queueMore();
    void arrived();
    void socketFailed(QAbstractSocket::SocketError error);
    void closed();
    // Reads what arrived; true once the reply is whole (or the exchange ended).
    bool parse();
    bool parseHead();
    bool parseBody();
    bool takeBody(const QByteArray &piece);
    void fail(HttpFailure failure, QNetworkReply::NetworkError error);
    void finish();

    Plan m_plan;
    QAbstractSocket *m_socket = nullptr;
    QTimer m_deadline;
    std::coroutine_handle<> m_waiting;
    bool m_done = false;
    bool m_connected = false;

    bool m_headQueued = false;
    qint64 m_fileQueued = 0;
    bool m_tailQueued = false;
    qint64 m_written = 0;
    qint64 m_reported = -1;
    QElapsedTimer m_sinceReport;

    QByteArray m_in;
    Reading m_reading = Reading::Head;
    BodyFraming m_framing = BodyFraming::UntilClose;
    Chunk m_chunk = Chunk::Size;
    qint64 m_remaining = 0;
    bool m_failing = false;
};

void Exchange::start()
{
    const bool tls = m_plan.url.scheme() == QLatin1String("https");
    if (tls) {
        auto *ssl = new QSslSocket(this);
        connect(ssl, &QSslSocket::encrypted, this, &Exchange::connected);
        m_socket = ssl;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::connected, this, &Exchange::connected);
    }
    connect(m_socket, &QAbstractSocket::bytesWritten, this, &Exchange::written);
    connect(m_socket, &QAbstractSocket::readyRead, this, &Exchange::arrived);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Exchange::socketFailed);
    connect(m_socket, &QAbstractSocket::disconnected, this, &Exchange::closed);
    if (m_plan.cancel)
        connect(m_plan.cancel, &HttpCancel::cancelled, this,
                [this]() { fail(HttpFailure::Other, QNetworkReply::OperationCanceledError); });
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this,
            [this]() { fail(HttpFailure::Timeout, QNetworkReply::OperationCanceledError); });
    m_deadline.start(std::chrono::milliseconds(qMax<qint64>(1, m_plan.timeoutMs)));
    m_sinceReport.start();

    const int port = m_plan.url.port(tls ? 443 : 80);
    if (tls)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_plan.url.host(), quint16(port));
    else
        m_socket->connectToHost(m_plan.url.host(), quint16(port));
}

void Exchange::release()
{
    if (!m_done) {
        m_done = true;
        m_waiting = {};
        m_deadline.stop();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
        }
    }
    deleteLater();
}

void Exchange::connected()
{
    m_connected = true;
    queueMore();
}

void Exchange::written(qint64 bytes)
{
    if (m_done)
        return;
    m_written += bytes;
    const qint64 sent = qBound<qint64>(0, m_written - m_plan.headBytes, m_plan.bodyBytes);
    if (m_plan.onProgress && sent > m_reported
        && (sent == m_plan.bodyBytes || m_sinceReport.elapsed() >= kProgressIntervalMs)) {
        m_reported = sent;
        m_sinceReport.restart();
        m_plan.onProgress(sent, m_plan.bodyBytes);
        if (m_done)
            return;
    }
    queueMore();
}

void Exchange::queueMore()
{
    while (!m_done && m_connected && m_socket->bytesToWrite() < kQueuedBytes) {
        if (!m_headQueued) {
            m_socket->write(m_plan.head);
            m_headQueued = true;
        } else if (m_fileQueued < m_plan.fileBytes) {
            const QByteArray piece = m_plan.file->read(qMin(kFileChunkBytes, m_plan.fileBytes - m_fileQueued));
            if (piece.isEmpty()) {
                // The file could not be read, or it shrank since the upload began: the
                // announced length can no longer be kept.
                fail(HttpFailure::Other, QNetworkReply::UnknownContentError);
                return;
            }
            m_socket->write(piece);
            m_fileQueued += piece.size();
        } else if (!m_tailQueued) {
            m_socket->write(m_plan.afterFile);
            m_tailQueued = true;
        } else {
            return;
        }
    }
}

void Exchange::arrived()
{
    if (m_done)
        return;
    m_in += m_socket->readAll();
    if (parse())
        finish();
}

void Exchange::socketFailed(QAbstractSocket::SocketError error)
{
    if (m_done)
        return;
    // A server that answers and closes while the body is still going up (a refusal)
    // breaks the upload; the answer it gave stands.
    m_in += m_socket->readAll();
    if (parse()) {
        finish();
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        closed();
        return;
    }
    const QNetworkReply::NetworkError code = networkErrorOf(error);
    fail(code == QNetworkReply::TimeoutError ? HttpFailure::Timeout : HttpFailure::Connection, code);
}

void Exchange::closed()
{
    if (m_done)
        return;
    m_in += m_socket->readAll();
    if (parse()) {
        finish();
        return;
    }
    if (m_reading == Reading::Body && m_framing == BodyFraming::UntilClose && !m_done) {
        finish();
        return;
    }
    fail(HttpFailure::Connection, QNetworkReply::RemoteHostClosedError);
}

bool Exchange::parse()
{
    while (!m_done) {
        if (m_reading == Reading::Head) {
            if (!parseHead())
                return m_done;
            continue;
        }
        return parseBody() || m_done;
    }
    return true;
}

bool Exchange::parseHead()
{
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0 || end > kMaxHeadBytes) {
        if (m_in.size() > kMaxHeadBytes)
            fail(HttpFailure::Other, QNetworkReply::ProtocolFailure);
        return false;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    m_in.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    bool numeric = false;
    const int status = statusLine.mid(9, 3).toInt(&numeric);
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || !numeric || status < 100 || status > 999) {
        fail(HttpFailure::Other, QNetworkReply::ProtocolFailure);
        return false;
    }
    if (status < 200)
        return true; // an interim answer ("100 Continue"); the real one follows
    result.status = status;
    result.headers.clear();
    qint64 length = -1;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        result.headers.append({name, value});
        if (sameName(name, "Content-Length")) {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0) {
                fail(HttpFailure::Other, QNetworkReply::ProtocolFailure);
                return false;
            }
        } else if (sameName(name, "Transfer-Encoding")) {
            chunked = value.toLower().contains("chunked");
        } else if (sameName(name, "Location")) {
            location = value;
        }
    }
    m_failing = status >= 300;
    m_framing = chunked ? BodyFraming::Chunked : length >= 0 ? BodyFraming::Length : BodyFraming::UntilClose;
    m_remaining = length;
    if (!m_failing && m_framing == BodyFraming::Length && length > kMaxJsonReplyBytes) {
        // A length announced beyond the limit ends the request before its body comes.
        fail(HttpFailure::TooLarge, QNetworkReply::OperationCanceledError);
        return false;
    }
    m_reading = Reading::Body;
    return true;
}

bool Exchange::parseBody()
{
    switch (m_framing) {
    case BodyFraming::UntilClose: {
        const QByteArray piece = std::exchange(m_in, {});
        return takeBody(piece);
    }
    case BodyFraming::Length: {
        const qsizetype taken = qsizetype(qMin<qint64>(m_remaining, m_in.size()));
        const QByteArray piece = m_in.left(taken);
        m_in.remove(0, taken);
        m_remaining -= taken;
        return takeBody(piece) || m_remaining == 0;
    }
    case BodyFraming::Chunked:
        while (!m_done) {
            if (m_chunk == Chunk::Size) {
                const qsizetype lineEnd = m_in.indexOf("\r\n");
                if (lineEnd < 0) {
                    if (m_in.size() > kMaxHeadBytes)
                        fail(HttpFailure::Other, QNetworkReply::ProtocolFailure);
                    return false;
                }
                QByteArray line = m_in.left(lineEnd);
                m_in.remove(0, lineEnd + 2);
                const qsizetype extension = line.indexOf(';');
                if (extension >= 0)
                    line.truncate(extension);
                bool ok = false;
                m_remaining = line.trimmed().toLongLong(&ok, 16);
                if (!ok || m_remaining < 0) {
                    fail(HttpFailure::Other, QNetworkReply::ProtocolFailure);
                    return false;
                }
                m_chunk = m_remaining == 0 ? Chunk::Trailer : Chunk::Data;
            } else if (m_chunk == Chunk::Data) {
                if (m_in.isEmpty())
                    return false;
                const qsizetype taken = qsizetype(qMin<qint64>(m_remaining, m_in.size()));
                const QByteArray piece = m_in.left(taken);
                m_in.remove(0, taken);
                m_remaining -= taken;
                if (takeBody(piece))
                    return true;
                if (m_remaining == 0)
                    m_chunk = Chunk::DataEnd;
            } else if (m_chunk == Chunk::DataEnd) {
                if (m_in.size() < 2)
                    return false;
                m_in.remove(0, 2);
                m_chunk = Chunk::Size;
            } else {
                // Trailers end with an empty line.
                if (m_in.startsWith("\r\n"))
                    return true;
                const qsizetype trailerEnd = m_in.indexOf("\r\n\r\n");
                return trailerEnd >= 0;
            }
        }
        return true;
    }
    return false;
}

bool Exchange::takeBody(const QByteArray &piece)
{
    if (m_failing) {
        const qint64 room = kMaxFailureBodyBytes - result.body.size();
        result.body += piece.left(qsizetype(qMax<qint64>(0, room)));
        // Cut short on purpose: the status stands, with the head of the body.
        return result.body.size() >= kMaxFailureBodyBytes;
    }
    if (result.body.size() + piece.size() > kMaxJsonReplyBytes) {
        result.body.clear();
        fail(HttpFailure::TooLarge, QNetworkReply::OperationCanceledError);
        return true;
    }
    result.body += piece;
    return false;
}

void Exchange::fail(HttpFailure failure, QNetworkReply::NetworkError error)
{
    if (m_done)
        return;
    result.failure = failure;
    result.networkError = error;
    if (failure != HttpFailure::TooLarge)
        result.body.clear();
    finish();
}

void Exchange::finish()
{
    if (m_done)
        return;
    m_done = true;
    m_deadline.stop();
    m_socket->disconnect(this);
    if (m_plan.cancel)
        m_plan.cancel->disconnect(this);
    m_socket->abort();
    if (m_waiting)
        std::exchange(m_waiting, {}).resume();
}

// Waits until the exchange has ended.
struct Ended
{
    Exchange *exchange;
    bool await_ready() const noexcept { return exchange->isDone(); }
    void await_suspend(std::coroutine_handle<> waiting) { exchange->setWaiting(waiting); }
    void await_resume() const noexcept {}
};

// Lets the exchange go with the frame that started it, also when that frame is
// destroyed while it waits.
struct ExchangeOwner
{
    Exchange *exchange;
    ~ExchangeOwner() { exchange->release(); }
};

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
    bool credentials = false;
    for (const auto &header : request.headers)
        credentials = credentials || sameName(header.first, "Authorization");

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

        Exchange::Plan plan;
        plan.url = current;
        plan.head = requestHead(current, request.headers, framing.contentType, bodyBytes);
        plan.headBytes = plan.head.size();
        plan.head += framing.beforeFile;
        plan.file = &file;
        plan.fileBytes = fileBytes;
        plan.afterFile = framing.afterFile;
        plan.bodyBytes = bodyBytes;
        plan.onProgress = request.onProgress;
        plan.cancel = request.cancel;
        plan.timeoutMs = leftMs;
        ExchangeOwner owner{new Exchange(std::move(plan))};
        owner.exchange->start();
        Ended ended{owner.exchange};
        co_await ended;

        HttpResponse answer = std::move(owner.exchange->result);
        const bool redirect = answer.failure == HttpFailure::None && (answer.status == 307 || answer.status == 308)
            && !owner.exchange->location.isEmpty();
        if (!redirect)
            co_return answer;
        const QUrl target = current.resolved(QUrl::fromEncoded(owner.exchange->location));
        if (!HttpClient::mayFollowRedirect(current, target, credentials))
            co_return failed(HttpFailure::Other, QNetworkReply::InsecureRedirectError);
        if (redirects >= kMaxRedirects)
            co_return failed(HttpFailure::Other, QNetworkReply::TooManyRedirectsError);
        current = target;
    }
}
