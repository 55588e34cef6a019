#include "net/FileDownload.h"

#include "net/HttpClient.h"
#include "utils/DirectSignal.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>


namespace {

// Qt's network thread reads ahead into this buffer and then waits for this thread to
// take it, so a fast server never fills the memory. Large enough that loopback and LAN
// transfers are not held back by the hand-over.
constexpr qint64 kReadBufferBytes = 1024 * 1024;
constexpr qint64 kWriteChunkBytes = 256 * 1024;

int defaultPort(const QString &scheme)
{
    return scheme == QLatin1String("https") ? 443 : 80;
}

} // namespace

FileDownload::FileDownload(QUrl url, QString directory, QObject *parent)
    : QObject(parent)
    , m_url(std::move(url))
    , m_directory(std::move(directory))
{
}

FileDownload::~FileDownload()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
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
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

void FileDownload::armTimer(int ms, DownloadFailure onExpiry)
{
    m_timerFailure = onExpiry;
    m_timer->start(HttpClient::scaledTimeout(ms));
}

void FileDownload::takeBytes()
{
    if (!m_reply || m_failure != DownloadFailure::None)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        // A failure's body is no file; it is dropped unread.
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }
    const qint64 reported = m_written;
    while (m_reply->bytesAvailable() > 0) {
        const QByteArray piece = m_reply->read(kWriteChunkBytes);
        if (piece.isEmpty())
            break;
        if (m_file->write(piece) != piece.size()) {
            m_storageError = int(m_file->error());
            fail(DownloadFailure::Storage);
            return;
        }
        m_written += piece.size();
    }
    // Reported from what was written, not from Qt's downloadProgress: that signal is
    // held back within 100 ms of the previous one, so the head of a transfer that then
    // stalls would never be reported, and the bytes are the sign of life that counts.
    if (m_written > reported && m_onProgress) {
        const qint64 total = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        m_onProgress(m_written, total > 0 ? total : -1);
    }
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

    const QString partPath = QDir(m_directory).filePath(
        QStringLiteral(".download-") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".part"));
    m_file = std::make_unique<QFile>(partPath);
    if (!QDir().mkpath(m_directory) || !m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const int code = int(m_file->error());
        m_file.reset();
        finishWith(DownloadFailure::Storage, 0, code);
        co_return result;
    }

    QNetworkRequest request(m_url);
    // Our own timers are the limits; Qt's transfer timeout would only measure inactivity.
    request.setTransferTimeout(0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    const bool withToken = !m_token.isEmpty() && sameOrigin(m_url, m_tokenOrigin);
    if (withToken)
        request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + m_token);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this]() { fail(m_timerFailure); });

    QNetworkReply *reply = HttpClient::manager()->get(request);
    m_reply = reply;
    reply->setReadBufferSize(kReadBufferBytes);
    armTimer(m_limits.connectMs, DownloadFailure::ConnectTimeout);

    QUrl current = m_url;
    connect(reply, &QNetworkReply::redirected, this, [this, reply, withToken, &current](const QUrl &target) {
        const QUrl resolved = current.resolved(target);
        if (isFetchable(resolved) && HttpClient::mayFollowRedirect(current, resolved, withToken)) {
            current = resolved;
            Q_EMIT reply->redirectAllowed();
            return;
        }
        fail(DownloadFailure::Redirect);
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (!m_requestSent && sent > 0 && m_timerFailure == DownloadFailure::ConnectTimeout)
            armTimer(m_limits.sendMs, DownloadFailure::SendTimeout);
    });
    connect(reply, &QNetworkReply::requestSent, this, [this]() {
        m_requestSent = true;
        armTimer(m_limits.receiveMs, DownloadFailure::ReceiveTimeout);
    });
    const auto received = [this]() {
        if (m_failure != DownloadFailure::None)
            return;
        // Bytes arrived: the receive limit counts again from now, so a slow transfer
        // that keeps moving is never cut off.
        m_requestSent = true;
        armTimer(m_limits.receiveMs, DownloadFailure::ReceiveTimeout);
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, received);
    connect(reply, &QNetworkReply::readyRead, this, [this, received]() {
        received();
        takeBytes();
    });

    if (!reply->isFinished()) {
        // Resumed inside the reply's own finished signal: an abort ends this download
        // (its partial file removed, its result answered) before abort() returns.
        DirectSignal finished(reply, &QNetworkReply::finished);
        co_await finished;
    }
    m_timer->stop();
    if (reply->isOpen())
        takeBytes();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();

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
