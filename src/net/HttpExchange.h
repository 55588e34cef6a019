#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include <coroutine>
#include <functional>
#include <memory>

class QAbstractSocket;
class QIODevice;

// One HTTP/1.1 request and its reply on a connection of its own (TCP, or TLS with the
// system's trust store), run on this thread: the request's head, then a body read from
// a device as the socket takes it, then a tail; the reply's head, then its body handed
// over piece by piece as it arrives (by Content-Length, chunked, or until the server
// closes). The transfers use it where Qt's network access would carry every byte over
// to its network thread and back in small pieces (net/MultipartUpload, FileDownload).
//
// The owner learns of progress through the callbacks, ends the exchange with stop()
// whenever it decides to (a limit, a cancel, a status it does not want), and awaits
// ended(). The waiter resumes inside the call that ended the exchange, so a stop()
// has run the waiter on before it returns. A callback may call stop(). Hold it in an
// HttpExchange::Owned: the exchange then goes with its owner, also in the middle of a
// socket's signal.
class HttpExchange : public QObject
{
public:
    struct ReplyHead
    {
        int status = 0;
        QList<QNetworkReply::RawHeaderPair> headers;
        qint64 length = -1; // Content-Length; -1 when none was announced
        QByteArray location;
    };

    // The request: `head` (request line, headers, blank line, and any body bytes that
    // come before the device's), then `sourceBytes` of `source` (may be none), then `tail`.
    HttpExchange(QUrl url, QByteArray head, QIODevice *source = nullptr, qint64 sourceBytes = 0, QByteArray tail = {});
    ~HttpExchange() override;

    // The socket carries the request (TCP connected, or TLS encrypted).
    std::function<void()> onConnected;
    // Bytes of the whole request the system has taken so far, and the request's length.
    std::function<void(qint64 written, qint64 total)> onWritten;
    // Any bytes of the reply arrived (a sign of life).
    std::function<void()> onBytes;
    // The reply's head (interim "1xx" answers are skipped).
    std::function<void(const ReplyHead &head)> onHead;
    // A piece of the reply's body; its bytes may be the exchange's own buffer, valid only
    // during the call (copy what is kept).
    std::function<void(const QByteArray &piece)> onBody;

    void start();
    // Ends the exchange at once; outcome() then tells `error`.
    void stop(QNetworkReply::NetworkError error = QNetworkReply::OperationCanceledError);

    bool isEnded() const { return m_ended; }
    // NoError once the reply has come whole; else why the exchange ended: a socket
    // failure as Qt's network access names it, RemoteHostClosedError for a reply cut
    // short, ProtocolFailure for one that is no HTTP, or what stop() was given.
    QNetworkReply::NetworkError outcome() const { return m_outcome; }
    const ReplyHead &head() const { return m_replyHead; }

    struct Ended
    {
        HttpExchange *exchange;
        bool await_ready() const noexcept { return exchange->m_ended; }
        void await_suspend(std::coroutine_handle<> waiting) { exchange->m_waiting = waiting; }
        void await_resume() const noexcept { }
    };
    // Keep the awaiter in a variable and await that.
    Ended ended() { return Ended{this}; }

    // Ends the exchange without resuming anybody and deletes it later.
    struct Release
    {
        void operator()(HttpExchange *exchange) const;
    };
    using Owned = std::unique_ptr<HttpExchange, Release>;

    // A request head: "METHOD target HTTP/1.1", Host, the given headers (the framing ones
    // and any with a line break in it left out), `framing` lines (e.g. Content-Length),
    // "Connection: close", and the blank line.
    static QByteArray requestHead(const QByteArray &method, const QUrl &url,
                                  const QList<QPair<QByteArray, QByteArray>> &headers,
                                  const QList<QPair<QByteArray, QByteArray>> &framing);
    // The head's first two lines, "METHOD target HTTP/1.1" and Host, for every request
    // this client writes by hand. Host names the port unless it is `defaultPort` (-1:
    // whenever the URL names one).
    static QByteArray requestStart(const QByteArray &method, const QUrl &url, int defaultPort);
    // Header names, and the tokens of some values, are compared regardless of case.
    static bool sameName(QByteArrayView a, QByteArrayView b);

private:
    enum class Reading { Head, Body, Done };
    enum class BodyFraming { Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void connected();
    void written(qint64 bytes);
    void queueMore();
    void arrived();
    void socketFailed(int error);
    void closed();
    void parse();
    bool parseHead();
    void parseBody();
    void deliver(const QByteArray &piece);
    void end(QNetworkReply::NetworkError outcome);

    QUrl m_url;
    QByteArray m_requestHead;
    QIODevice *m_source = nullptr;
    qint64 m_sourceBytes = 0;
    QByteArray m_tail;
    qint64 m_total = 0;

    QAbstractSocket *m_socket = nullptr;
    std::coroutine_handle<> m_waiting;
    bool m_ended = false;
    bool m_connected = false;
    QNetworkReply::NetworkError m_outcome = QNetworkReply::NoError;

    bool m_headQueued = false;
    qint64 m_sourceQueued = 0;
    bool m_tailQueued = false;
    qint64 m_written = 0;

    QByteArray m_in;
    QByteArray m_pieceBuffer;
    QByteArray m_gathered; // a chunked body's data of one read, delivered as one piece
    Reading m_reading = Reading::Head;
    ReplyHead m_replyHead;
    BodyFraming m_framing = BodyFraming::UntilClose;
    Chunk m_chunk = Chunk::Size;
    qint64 m_remaining = 0;
};
