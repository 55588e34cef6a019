#include "net/FileDownload.h"

#include "net/HttpClient.h"
#include "net/HttpExchange.h"

#include <QDir>
#include <QFile>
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

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int defaultPort(const QString &scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

} // namespace

FileDownload::FileDownload(QUrl url, QString directory, QObject *parent)
    : QObject(parent), m_url(std::move(url)), m_directory(std::move(directory))
{
}

FileDownload::~FileDownload()
{
    // A running download ends here, its attempt answered (Aborted) and its partial file
    // removed before the members go.
    if (m_exchange)
        fail(DownloadFailure::Aborted);
    if (m_file) {
        m_file->close();
        m_file->remove();
    }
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
    if (m_exchange)
        fail(DownloadFailure::Aborted);
}

void FileDownload::fail(DownloadFailure failure)
{
    if (m_failure == DownloadFailure::None)
        m_failure = failure;
    if (m_timer)
        m_timer->stop();
    // Resumes run() before it returns.
    if (m_exchange && !m_exchange->isEnded())
        m_exchange->stop();
}

void FileDownload::armTimer(int ms, DownloadFailure onExpiry)
{
    m_timerFailure = onExpiry;
    m_timer->start(HttpClient::scaledTimeout(ms));
}

void FileDownload::timerExpired()
{
    if (m_timerFailure == DownloadFailure::ReceiveTimeout) {
        // The limit counts from the last bytes: a transfer that keeps moving goes on.
        const qint64 left = HttpClient::scaledTimeout(m_limits.receiveMs) - m_sinceBytes.elapsed();
        if (m_sinceBytes.isValid() && left > 0) {
            m_timer->start(int(left));
            return;
        }
    }
    fail(m_timerFailure);
}

qint64 FileDownload::sizeLimitFor(qint64 expected)
{
    return expected > 0 ? expected + qMax(kSizeMarginBytes, expected / 100) : -1;
}

bool FileDownload::roomFor(qint64 bytes)
{
    if (m_written + bytes <= m_roomUntil)
        return true;
    const qint64 ahead = qMax(bytes, kSpaceCheckBytes);
    const qint64 available = QStorageInfo(m_directory).bytesAvailable();
    // An unknown figure (-1) is no reason to refuse.
    if (available >= 0 && available - ahead < m_limits.freeSpaceReserveBytes)
        return false;
    m_roomUntil = m_written + ahead;
    return true;
}

void FileDownload::reportProgress(qint64 announced)
{
    m_sinceProgress.start();
    m_reported = m_written;
    if (m_onProgress)
        m_onProgress(m_written, announced > 0 ? announced : -1);
}

void FileDownload::takeBytes(const QByteArray &piece, qint64 announced)
{
    if (m_failure != DownloadFailure::None)
        return;
    if (m_limit >= 0 && m_written + piece.size() > m_limit) {
        fail(DownloadFailure::Oversized);
        return;
    }
    if (!roomFor(piece.size())) {
        m_storageError = int(QFileDevice::ResourceError);
        fail(DownloadFailure::Storage);
        return;
    }
    // The piece may be the exchange's own buffer: written from its bytes, never kept.
    if (m_file->write(piece.constData(), piece.size()) != piece.size()) {
        m_storageError = int(m_file->error());
        fail(DownloadFailure::Storage);
        return;
    }
    m_written += piece.size();
    // Reported from what was written: the bytes are the sign of life that counts.
    if (!m_sinceProgress.isValid() || m_sinceProgress.elapsed() >= kProgressIntervalMs)
        reportProgress(announced);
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
    HttpHeaders headers;
    if (withToken)
        headers.append({QByteArray("Authorization"), QByteArrayLiteral("Bearer ") + m_token});

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &FileDownload::timerExpired);

    m_limit = sizeLimitFor(m_expected);
    QUrl current = m_url;
    int status = 0;
    qint64 announced = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    for (int redirects = 0;; ++redirects) {
        HttpExchange::Owned exchange(new HttpExchange(current, HttpExchange::requestHead("GET", current, headers, {})));
        HttpExchange *running = exchange.get();
        m_exchange = running;
        m_requestSent = false;
        armTimer(m_limits.connectMs, DownloadFailure::ConnectTimeout);
        running->onConnected = [this]() {
            if (m_timerFailure == DownloadFailure::ConnectTimeout)
                armTimer(m_limits.sendMs, DownloadFailure::SendTimeout);
        };
        running->onWritten = [this](qint64 written, qint64 total) {
            if (written >= total && !m_requestSent) {
                m_requestSent = true;
                m_sinceBytes.invalidate();
                armTimer(m_limits.receiveMs, DownloadFailure::ReceiveTimeout);
            }
        };
        running->onBytes = [this]() {
            m_sinceBytes.start();
            if (m_timerFailure != DownloadFailure::ReceiveTimeout || !m_timer->isActive()) {
                m_requestSent = true;
                armTimer(m_limits.receiveMs, DownloadFailure::ReceiveTimeout);
            }
        };
        running->onHead = [this, running, &status, &announced](const HttpExchange::ReplyHead &head) {
            status = head.status;
            announced = head.length;
            // A failure's body (and a redirect's) is no file; it is not read.
            if (status != 200) {
                running->stop(QNetworkReply::NoError);
                return;
            }
            // A length past the limit, or one the disk cannot take, is refused before a
            // byte is written.
            if (announced > 0 && m_limit >= 0 && announced > m_limit) {
                fail(DownloadFailure::Oversized);
            } else if (announced > 0 && !roomFor(announced)) {
                m_storageError = int(QFileDevice::ResourceError);
                fail(DownloadFailure::Storage);
            }
        };
        running->onBody = [this, &announced](const QByteArray &piece) { takeBytes(piece, announced); };
        running->start();
        HttpExchange::Ended ended = running->ended();
        co_await ended;
        m_timer->stop();
        m_exchange = nullptr;
        error = running->outcome();
        const QByteArray location = running->head().location;
        if (m_failure != DownloadFailure::None || !isRedirect(status) || location.isEmpty())
            break;
        const QUrl resolved = current.resolved(QUrl::fromEncoded(location));
        if (redirects >= kMaxRedirects || !isFetchable(resolved)
            || !HttpClient::mayFollowRedirect(current, resolved, withToken)) {
            m_failure = DownloadFailure::Redirect;
            break;
        }
        current = resolved;
        status = 0;
        announced = -1;
    }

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
    } else if (announced > 0 && m_written != announced) {
        finishWith(DownloadFailure::Closed, status);
    } else if (!m_file->flush()) {
        finishWith(DownloadFailure::Storage, status, int(m_file->error()));
    }
    m_file->close();
    if (result.failure == DownloadFailure::None && m_file->error() != QFileDevice::NoError)
        finishWith(DownloadFailure::Storage, status, int(m_file->error()));

    if (result.ok()) {
        // The last bytes may have come within a progress interval: the end is reported.
        if (m_reported != m_written)
            reportProgress(announced);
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
