#include "net/FileDownload.h"

#include "net/HttpClient.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStorageInfo>
#include <QTimer>
#include <QUuid>

namespace {

// Redirects followed before a download gives up.
constexpr int kMaxRedirects = 10;
// How far past its announced size a body may go (a record's size may be a little off)
// before it counts as endless.
constexpr qint64 kSizeMarginBytes = 1024 * 1024;
// The free space is looked at again after this many bytes, not for every piece.
constexpr qint64 kSpaceCheckBytes = 4 * 1024 * 1024;
// Progress goes out at most this often: a body in tiny pieces would otherwise cost a
// report (and the receiver's clock reading) per piece.
constexpr qint64 kProgressIntervalMs = 100;
// What Qt's network thread reads ahead of this one, and what one read here takes: the
// body goes from that buffer to the file, a piece at a time, never gathered.
constexpr qint64 kReadBufferBytes = 512 * 1024;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QString &scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

qint64 storageFreeBytes(const QString &directory)
{
    QStorageInfo storage(directory);
    return storage.isValid() && storage.isReady() ? storage.bytesAvailable() : -1;
}

} // namespace

QNetworkAccessManager *FileDownload::network()
{
    static QPointer<QNetworkAccessManager> instance;
    if (!instance)
        instance = new QNetworkAccessManager();
    return instance;
}

FileDownload::FileDownload(QUrl url, QString directory, QObject *parent)
    : QObject(parent), m_url(std::move(url)), m_directory(std::move(directory)), m_freeSpace(storageFreeBytes)
{
}

FileDownload::~FileDownload()
{
    // A running download ends here, its attempt answered (Aborted) and its partial file
    // removed before the members go.
    if (m_reply)
        fail(DownloadFailure::Aborted);
    if (m_file) {
        m_file->close();
        m_file->remove();
    }
}

void FileDownload::setNetwork(QNetworkAccessManager *network)
{
    m_network = network;
}

void FileDownload::setBearerToken(const QByteArray &token, const QUrl &tokenOrigin)
{
    m_token = token;
    m_tokenOrigin = tokenOrigin;
}

bool FileDownload::sameOrigin(const QUrl &a, const QUrl &b)
{
    const QString schemeA = a.scheme().toLower();
    const QString schemeB = b.scheme().toLower();
    return !schemeA.isEmpty() && schemeA == schemeB && !a.host().isEmpty()
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port(defaultPort(schemeA)) == b.port(defaultPort(schemeB));
}

bool FileDownload::isFetchable(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
           && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString FileDownload::failureText(DownloadFailure failure, int status, int networkError)
{
    switch (failure) {
    case DownloadFailure::None:
        return {};
    case DownloadFailure::HttpStatus:
        return QStringLiteral("下载失败: HTTP %1").arg(status);
    case DownloadFailure::ConnectTimeout:
        return QStringLiteral("connect timeout");
    case DownloadFailure::SendTimeout:
        return QStringLiteral("send timeout");
    case DownloadFailure::ReceiveTimeout:
        return QStringLiteral("receive timeout");
    case DownloadFailure::Refused:
        return QStringLiteral("connection refused");
    case DownloadFailure::HostNotFound:
        return QStringLiteral("network error: host not found");
    case DownloadFailure::Closed:
        return QStringLiteral("connection closed before the end of the file");
    case DownloadFailure::Network:
        return QStringLiteral("network error (code %1)").arg(networkError);
    case DownloadFailure::Storage:
        return QStringLiteral("storage write failed (code %1)").arg(networkError);
    case DownloadFailure::Oversized:
        return QStringLiteral("file larger than announced");
    case DownloadFailure::Unsupported:
        return QStringLiteral("unsupported address");
    case DownloadFailure::Redirect:
        return QStringLiteral("redirect refused");
    case DownloadFailure::Aborted:
        return QStringLiteral("download cancelled");
    }
    return {};
}

void FileDownload::abort()
{
    m_abortRequested = true;
    if (m_reply)
        fail(DownloadFailure::Aborted);
}

void FileDownload::fail(DownloadFailure failure)
{
    if (m_failure == DownloadFailure::None)
        m_failure = failure;
    if (m_timer)
        m_timer->stop();
    // Qt's abort() finishes the reply at once, and so resumes run() before it returns.
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

qint64 FileDownload::sizeLimitFor(qint64 expected, const FileDownloadLimits &limits)
{
    if (expected <= 0 || expected > limits.maxFileBytes)
        return limits.unknownSizeBytes;
    return expected + qMax(kSizeMarginBytes, expected / 100);
}

bool FileDownload::roomFor(qint64 bytes)
{
    if (m_written + bytes <= m_roomUntil)
        return true;
    const qint64 ahead = qMax(bytes, kSpaceCheckBytes);
    const qint64 available = m_freeSpace ? m_freeSpace(m_directory) : -1;
    // An unknown figure (-1) is no reason to refuse.
    if (available >= 0 && available - ahead < m_limits.freeSpaceReserveBytes)
        return false;
    m_roomUntil = m_written + ahead;
    return true;
}

void FileDownload::reportProgress()
{
    m_sinceProgress.start();
    m_reported = m_written;
    if (m_onProgress)
        m_onProgress(m_written, m_announced > 0 ? m_announced : -1);
}

bool FileDownload::takeBytes(const char *data, qint64 size)
{
    if (m_written + size > m_limit) {
        fail(DownloadFailure::Oversized);
        return false;
    }
    if (!roomFor(size)) {
        m_storageError = int(QFileDevice::ResourceError);
        fail(DownloadFailure::Storage);
        return false;
    }
    if (m_file->write(data, size) != size) {
        m_storageError = int(m_file->error());
        fail(DownloadFailure::Storage);
        return false;
    }
    m_written += size;
    m_sinceBytes.start();
    // Reported from what was written: the bytes are the sign of life that counts.
    if (!m_sinceProgress.isValid() || m_sinceProgress.elapsed() >= kProgressIntervalMs)
        reportProgress();
    return true;
}

void FileDownload::armTimer()
{
    const auto left = [](int limitMs, const QElapsedTimer &since) {
        return qMax<qint64>(0, HttpClient::scaledTimeout(limitMs) - since.elapsed());
    };
    qint64 wait = 0;
    switch (m_phase) {
    case Phase::Connect:
        wait = left(m_limits.connectMs, m_phaseClock);
        break;
    case Phase::Head:
        wait = left(qMin(m_limits.headMs, m_limits.receiveMs), m_phaseClock);
        break;
    case Phase::Body:
        wait = qMin(left(m_limits.receiveMs, m_sinceBytes), left(m_limits.receiveMs, m_windowClock));
        break;
    }
    m_timer->start(int(qMin<qint64>(wait, std::numeric_limits<int>::max())));
}

void FileDownload::timerExpired()
{
    if (!m_reply)
        return;
    const qint64 receiveMs = HttpClient::scaledTimeout(m_limits.receiveMs);
    switch (m_phase) {
    case Phase::Connect:
        if (m_phaseClock.elapsed() >= HttpClient::scaledTimeout(m_limits.connectMs))
            return fail(DownloadFailure::ConnectTimeout);
        break;
    case Phase::Head:
        if (m_phaseClock.elapsed() >= HttpClient::scaledTimeout(qMin(m_limits.headMs, m_limits.receiveMs)))
            return fail(DownloadFailure::ReceiveTimeout);
        break;
    case Phase::Body:
        // Bytes now and then keep the inactivity limit away; a window that passed with
        // less than its minimum ends the download all the same.
        if (m_sinceBytes.elapsed() >= receiveMs)
            return fail(DownloadFailure::ReceiveTimeout);
        if (m_windowClock.elapsed() >= receiveMs) {
            const qint64 minimum = qMax<qint64>(1, receiveMs * kMinBytesPerSecond / 1000);
            if (m_written - m_windowStart < minimum)
                return fail(DownloadFailure::ReceiveTimeout);
            m_windowClock.start();
            m_windowStart = m_written;
        }
        break;
    }
    armTimer();
}

void FileDownload::requestSent()
{
    if (m_phase != Phase::Connect)
        return;
    m_phase = Phase::Head;
    m_phaseClock.start();
    armTimer();
}

void FileDownload::headArrived()
{
    if (m_phase == Phase::Body || !m_reply)
        return;
    m_status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Interim replies (1xx) are Qt's to skip; only a final status makes a head.
    if (m_status < 200)
        return;
    m_location = m_reply->rawHeader("Location");
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    m_announced = length.isValid() ? length.toLongLong() : -1;
    // A failure's body (and a redirect's) is no file; it is not read.
    if (m_status != 200) {
        m_headOnly = true;
        m_reply->abort();
        return;
    }
    m_phase = Phase::Body;
    m_sinceBytes.start();
    m_windowClock.start();
    m_windowStart = m_written;
    armTimer();
    // A length past the limit, or one the disk cannot take, is refused before a byte is
    // written.
    if (m_announced > m_limit) {
        fail(DownloadFailure::Oversized);
    } else if (m_announced > 0 && !roomFor(m_announced)) {
        m_storageError = int(QFileDevice::ResourceError);
        fail(DownloadFailure::Storage);
    }
}

void FileDownload::bodyArrived()
{
    if (!m_reply || m_failure != DownloadFailure::None)
        return;
    if (m_phase != Phase::Body)
        headArrived();
    // Only a successful reply's body goes into the file.
    if (!m_reply || m_phase != Phase::Body)
        return;
    // A few reads at most: Qt's network thread holds no more than the read buffer.
    while (m_reply && m_failure == DownloadFailure::None && m_reply->bytesAvailable() > 0) {
        const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
        if (read <= 0 || !takeBytes(m_buffer.constData(), read))
            break;
    }
}

void FileDownload::replyFinished()
{
    // The last bytes may come with the end.
    if (m_reply && m_failure == DownloadFailure::None && m_status == 200 && m_reply->isOpen())
        bodyArrived();
    m_timer->stop();
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    reply->disconnect(this);
    reply->deleteLater();
    if (m_waiting)
        std::exchange(m_waiting, {}).resume();
}

QCoro::Task<FileDownloadResult> FileDownload::run()
{
    FileDownloadResult result;
    if (m_started) {
        result.failure = DownloadFailure::Aborted;
        result.failureText = failureText(result.failure);
        co_return result;
    }
    m_started = true;
    const auto finishWith = [&result](DownloadFailure failure, int status = 0, int code = 0) {
        result.failure = failure;
        result.status = status;
        result.failureText = failureText(failure, status, code);
    };
    if (m_abortRequested) {
        finishWith(DownloadFailure::Aborted);
        co_return result;
    }
    if (!isFetchable(m_url)) {
        finishWith(DownloadFailure::Unsupported);
        co_return result;
    }

    const QString partPath = QDir(m_directory)
                                 .filePath(QStringLiteral(".download-") + QUuid::createUuid().toString(QUuid::Id128)
                                           + QStringLiteral(".part"));
    m_file = std::make_unique<QFile>(partPath);
    if (!QDir().mkpath(m_directory) || !m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const int code = int(m_file->error());
        m_file.reset();
        finishWith(DownloadFailure::Storage, 0, code);
        co_return result;
    }

    const bool withToken = !m_token.isEmpty() && sameOrigin(m_url, m_tokenOrigin);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &FileDownload::timerExpired);
    m_buffer.resize(kReadBufferBytes);

    m_limit = sizeLimitFor(m_expected, m_limits);
    QUrl current = m_url;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(current);
        // The limits are ours; Qt's transfer timeout is only an inactivity limit.
        request.setTransferTimeout(0);
        // Each redirect is checked here, by the origin rule, before it is followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // HTTP/1.1 as ever, and the file's bytes as the server keeps them: a body Qt
        // unpacked would no longer match its announced length and size bound.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setRawHeader("Accept-Encoding", "identity");
        if (withToken)
            request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + m_token);
        m_status = 0;
        m_announced = -1;
        m_location.clear();
        m_phase = Phase::Connect;
        m_phaseClock.start();
        m_reply = (m_network ? m_network.get() : network())->get(request);
        m_reply->setReadBufferSize(kReadBufferBytes);
        connect(m_reply, &QNetworkReply::requestSent, this, &FileDownload::requestSent);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileDownload::headArrived);
        connect(m_reply, &QNetworkReply::readyRead, this, &FileDownload::bodyArrived);
        connect(m_reply, &QNetworkReply::finished, this, &FileDownload::replyFinished);
        m_headOnly = false;
        const QNetworkReply *running = m_reply;
        armTimer();
        Finished finished{this};
        co_await finished;
        // A reply ended after its head on purpose has its status for an outcome.
        error = m_headOnly ? QNetworkReply::NoError : running->error();
        if (m_failure != DownloadFailure::None || !isRedirect(m_status) || m_location.isEmpty())
            break;
        const QUrl resolved = current.resolved(QUrl::fromEncoded(m_location));
        if (redirects >= kMaxRedirects || !isFetchable(resolved)
            || !HttpClient::mayFollowRedirect(current, resolved, withToken)) {
            m_failure = DownloadFailure::Redirect;
            break;
        }
        current = resolved;
    }

    const int status = m_status;
    if (m_failure != DownloadFailure::None) {
        finishWith(m_failure, status, m_failure == DownloadFailure::Storage ? m_storageError : int(error));
    } else if (status > 0 && (status < 200 || status >= 300)) {
        finishWith(DownloadFailure::HttpStatus, status);
    } else if (error != QNetworkReply::NoError) {
        switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            finishWith(DownloadFailure::Refused, status, int(error));
            break;
        case QNetworkReply::HostNotFoundError:
            finishWith(DownloadFailure::HostNotFound, status, int(error));
            break;
        case QNetworkReply::RemoteHostClosedError:
            finishWith(DownloadFailure::Closed, status, int(error));
            break;
        default:
            finishWith(DownloadFailure::Network, status, int(error));
            break;
        }
    } else if (status != 200) {
        finishWith(DownloadFailure::HttpStatus, status);
    } else if (m_announced > 0 && m_written != m_announced) {
        finishWith(DownloadFailure::Closed, status);
    } else if (!m_file->flush()) {
        finishWith(DownloadFailure::Storage, status, int(m_file->error()));
    }
    m_file->close();
    if (result.failure == DownloadFailure::None && m_file->error() != QFileDevice::NoError)
        finishWith(DownloadFailure::Storage, status, int(m_file->error()));
    m_buffer = QByteArray();

    if (result.ok()) {
        // The last bytes may have come within a progress interval: the end is reported.
        if (m_reported != m_written)
            reportProgress();
        result.status = status;
        result.filePath = partPath;
        result.bytes = m_written;
        m_file.reset();
    } else {
        m_file->remove();
        m_file.reset();
    }
    co_return result;
}
