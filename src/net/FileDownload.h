#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// How a file download ended, by cause. The failure texts below are built from these
// (and the HTTP status) only: never from the address or the file name.
enum class DownloadFailure {
    None,
    HttpStatus,     // a status other than 200 (the text carries it)
    ConnectTimeout, // no connection within the connect limit
    SendTimeout,    // the request was not written within the send limit
    ReceiveTimeout, // no body bytes within the receive limit (since the request or the last bytes), too
                    // few within one receive window, or no whole head within the head limit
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

// The limits of one download. Unlike Qt's transfer timeout (an inactivity limit over the
// whole request), each one ends the request on its own.
struct FileDownloadLimits
{
    int connectMs = 60000;  // from the start until the request is written
    int sendMs = 300000;    // kept for callers that set all three; a GET's request is written with its connection
    int receiveMs = 900000; // after the request: without a byte of the body, and per window (below)
    // Space the download leaves free on the target disk: a body that would eat into it
    // fails as a storage failure instead of filling the disk for everything else.
    qint64 freeSpaceReserveBytes = 64LL * 1024 * 1024;
    // The bound of a body whose record gives no usable size (none, 0 or less, or past
    // maxFileBytes): ten times what the relay takes by default, forty times what this
    // client sends.
    qint64 unknownSizeBytes = 1LL * 1024 * 1024 * 1024;
    // No file of this system is larger: a record's size past it cannot be real.
    qint64 maxFileBytes = 16LL * 1024 * 1024 * 1024;
    // The reply's head must have come whole this long after the request (or within the
    // receive limit when that is shorter): Qt keeps every byte of a head that has not
    // ended, so a server that never ends its head would otherwise fill the memory.
    int headMs = 60000;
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
// it arrives, read from Qt's network access through a bounded buffer, so memory stays
// flat whatever the size. The bearer token goes only to the origin (scheme, host and
// port) it belongs to, and only http and https addresses are fetched (Qt would also read
// file:, qrc: and data: addresses). A redirect is followed by
// HttpClient::mayFollowRedirect's rule.
//
// Whatever the server sends, a download ends within its limits: the body never grows
// past its size bound or into the free-space reserve, and the receive limit counts body
// bytes only (interim replies and trailers are no progress). Within each receive window
// the body must grow by a minimum (kMinBytesPerSecond of the window), so a trickle of a
// byte now and then does not hold a download open for ever.
//
// abort() ends a running request at once (the supervision calls it whenever it gives an
// address up); run() then answers Aborted. The object may be destroyed once run() has
// answered.
class FileDownload : public QObject, public DownloadTransfer
{
    Q_OBJECT
public:
    // The least a body must grow by per second of a receive window.
    static constexpr qint64 kMinBytesPerSecond = 1024;

    FileDownload(QUrl url, QString directory, QObject *parent = nullptr);
    ~FileDownload() override;

    // The token is sent only when the address has the origin of `tokenOrigin`.
    void setBearerToken(const QByteArray &token, const QUrl &tokenOrigin);
    void setLimits(const FileDownloadLimits &limits) { m_limits = limits; }
    // The file's size as its record announced it (0 or less, or past the limits'
    // maxFileBytes: unknown, bounded by their unknownSizeBytes). The body may exceed it
    // only by a small margin, whatever the server's framing says.
    void setExpectedSize(qint64 bytes) { m_expected = bytes; }
    static qint64 sizeLimitFor(qint64 expected, const FileDownloadLimits &limits = {});
    // The free bytes of the disk holding a directory, -1 when unknown (an unknown figure
    // is no reason to refuse). QStorageInfo's figure unless a test sets its own.
    using FreeSpace = std::function<qint64(const QString &directory)>;
    void setFreeSpace(FreeSpace freeSpace) { m_freeSpace = std::move(freeSpace); }
    // Bytes received so far and the total (-1 when the server announced none).
    void setProgressHandler(std::function<void(qint64 received, qint64 total)> handler) override
    {
        m_onProgress = std::move(handler);
    }

    QCoro::Task<FileDownloadResult> run() override;
    void abort() override;
    bool isRunning() const { return m_reply != nullptr; }

    // The network access of file downloads: one of their own, apart from the REST
    // requests'. Qt reads every reply of one access on one thread, and a body of tiny
    // chunks keeps that thread busy for a long time, even after its request has ended.
    static QNetworkAccessManager *network();
    // The access this download goes through: network() unless one is given.
    void setNetwork(QNetworkAccessManager *network);

    static bool sameOrigin(const QUrl &a, const QUrl &b);
    static bool isFetchable(const QUrl &url);
    // The text of a failure; status only matters for HttpStatus.
    static QString failureText(DownloadFailure failure, int status = 0, int networkError = 0);

private:
    enum class Phase { Connect, Head, Body };

    void fail(DownloadFailure failure);
    void requestSent();
    void headArrived();
    void bodyArrived();
    void replyFinished();
    void timerExpired();
    void armTimer();
    bool takeBytes(const char *data, qint64 size);
    bool roomFor(qint64 bytes);
    void reportProgress();

    struct Finished
    {
        FileDownload *download;
        bool await_ready() const noexcept { return download->m_reply == nullptr; }
        void await_suspend(std::coroutine_handle<> waiting) { download->m_waiting = waiting; }
        void await_resume() const noexcept { }
    };

    QUrl m_url;
    QString m_directory;
    QByteArray m_token;
    QUrl m_tokenOrigin;
    FileDownloadLimits m_limits;
    FreeSpace m_freeSpace;
    QPointer<QNetworkAccessManager> m_network;
    std::function<void(qint64, qint64)> m_onProgress;
    QNetworkReply *m_reply = nullptr; // the running request; none between requests
    std::coroutine_handle<> m_waiting;
    std::unique_ptr<QFile> m_file;
    QByteArray m_buffer; // one read of the body at a time
    QTimer *m_timer = nullptr;
    Phase m_phase = Phase::Connect;
    QElapsedTimer m_phaseClock;  // since the phase began (the request, for Head)
    QElapsedTimer m_sinceBytes;  // since the last body bytes
    QElapsedTimer m_windowClock; // since the receive window began
    qint64 m_windowStart = 0;    // bytes written when it began
    DownloadFailure m_failure = DownloadFailure::None; // set by us before aborting
    bool m_started = false;
    bool m_abortRequested = false;
    int m_status = 0;
    bool m_headOnly = false; // ended after its head (a status that is no file)
    qint64 m_announced = -1;
    QByteArray m_location;
    qint64 m_written = 0;
    qint64 m_expected = 0;
    qint64 m_limit = -1;    // bytes the body may have
    qint64 m_roomUntil = 0; // written bytes up to which the free space was checked
    QElapsedTimer m_sinceProgress;
    qint64 m_reported = -1; // the bytes of the last progress report
    int m_storageError = 0;
};
