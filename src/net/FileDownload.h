#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class HttpExchange;
class QFile;
class QTimer;

// How a file download ended, by cause. The failure texts below are built from these
// (and the HTTP status) only: never from the address or the file name.
enum class DownloadFailure {
    None,
    HttpStatus,     // a status other than 200 (the text carries it)
    ConnectTimeout, // no connection within the connect limit
    SendTimeout,    // the request was not written within the send limit
    ReceiveTimeout, // no bytes within the receive limit (since the request or the last bytes)
    Refused,        // connection refused
    HostNotFound,
    Closed,      // the connection ended before the whole body
    Network,     // any other network failure
    Storage,     // the local file could not be written, or the disk is nearly full
    Oversized,   // the body outgrew the size announced for the file
    Unsupported, // not an http or https address
    Redirect,    // a redirect that may not be followed
    Aborted,     // abort() was called
};

// The three limits of one download. Unlike Qt's transfer timeout (an inactivity limit
// over the whole request), each one is a timer of its own that aborts the request.
struct FileDownloadLimits
{
    int connectMs = 60000;  // from the start until the connection carries the request
    int sendMs = 300000;    // for writing the request
    int receiveMs = 900000; // without a byte: after the request, and between bytes
    // Space the download leaves free on the target disk: a body that would eat into it
    // fails as a storage failure instead of filling the disk for everything else.
    qint64 freeSpaceReserveBytes = 64LL * 1024 * 1024;
};

struct FileDownloadResult
{
    DownloadFailure failure = DownloadFailure::None;
    int status = 0;
    // Empty on success; else the text the download supervision decides on: it contains
    // "HTTP <status>", "timeout", "connection", "network" or "storage" by cause.
    QString failureText;
    // The finished file (a temporary file in the directory the download was given;
    // the caller moves it where it belongs). Empty on failure: nothing is left behind.
    QString filePath;
    qint64 bytes = 0;

    bool ok() const { return failure == DownloadFailure::None; }
};

// A running transfer as its supervisor sees it: started once, abortable at any time,
// reporting progress. FileDownload is the network one; tests script their own.
class DownloadTransfer
{
public:
    virtual ~DownloadTransfer() = default;
    virtual QCoro::Task<FileDownloadResult> run() = 0;
    // Ends the transfer; run() then answers Aborted (unless it has answered already),
    // before abort() returns: whoever aborts (an owner going away, the program ending)
    // needs no event loop turn for the waiting attempt to end.
    virtual void abort() = 0;
    virtual void setProgressHandler(std::function<void(qint64 received, qint64 total)> handler) = 0;
};

// One download of one address straight to disk: the body goes into a temporary file as
// it arrives, so memory stays flat whatever the size. It runs on a connection of its own
// on this thread (HttpExchange), so the bytes go from the socket to the file without a
// trip through Qt's network thread. The bearer token goes only to the
// origin (scheme, host and port) it belongs to, and only http and https addresses are
// fetched (Qt would also read file:, qrc: and data: addresses). A redirect is followed
// by HttpClient::mayFollowRedirect's rule.
//
// abort() ends a running request at once (the supervision calls it whenever it gives an
// address up); run() then answers Aborted. The object may be destroyed once run() has
// answered.
class FileDownload : public QObject, public DownloadTransfer
{
    Q_OBJECT
public:
    FileDownload(QUrl url, QString directory, QObject *parent = nullptr);
    ~FileDownload() override;

    // The token is sent only when the address has the origin of `tokenOrigin`.
    void setBearerToken(const QByteArray &token, const QUrl &tokenOrigin);
    void setLimits(const FileDownloadLimits &limits) { m_limits = limits; }
    // The file's size as its record announced it (0 or less: unknown). The body may
    // exceed it only by a small margin, whatever the server's framing says.
    void setExpectedSize(qint64 bytes) { m_expected = bytes; }
    static qint64 sizeLimitFor(qint64 expected);
    // Bytes received so far and the total (-1 when the server announced none).
    void setProgressHandler(std::function<void(qint64 received, qint64 total)> handler) override
    {
        m_onProgress = std::move(handler);
    }

    QCoro::Task<FileDownloadResult> run() override;
    void abort() override;
    bool isRunning() const { return m_exchange != nullptr; }

    static bool sameOrigin(const QUrl &a, const QUrl &b);
    static bool isFetchable(const QUrl &url);
    // The text of a failure; status only matters for HttpStatus.
    static QString failureText(DownloadFailure failure, int status = 0, int networkError = 0);

private:
    void fail(DownloadFailure failure);
    void armTimer(int ms, DownloadFailure onExpiry);
    void timerExpired();
    void takeBytes(const QByteArray &piece, qint64 announced);
    bool roomFor(qint64 bytes);
    void reportProgress(qint64 announced);

    QUrl m_url;
    QString m_directory;
    QByteArray m_token;
    QUrl m_tokenOrigin;
    FileDownloadLimits m_limits;
    std::function<void(qint64, qint64)> m_onProgress;
    HttpExchange *m_exchange = nullptr;
    std::unique_ptr<QFile> m_file;
    QTimer *m_timer = nullptr;
    DownloadFailure m_timerFailure = DownloadFailure::None;
    DownloadFailure m_failure = DownloadFailure::None; // set by us before aborting
    bool m_requestSent = false;
    QElapsedTimer m_sinceBytes; // since the last bytes of the reply
    bool m_started = false;
    bool m_abortRequested = false;
    qint64 m_written = 0;
    qint64 m_expected = 0;
    qint64 m_limit = -1;    // bytes the body may have; -1 without a limit
    qint64 m_roomUntil = 0; // written bytes up to which the free space was checked
    QElapsedTimer m_sinceProgress;
    qint64 m_reported = -1; // the bytes of the last progress report
    int m_storageError = 0;
};
