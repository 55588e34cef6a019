#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "net/HttpCancel.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

class QHttpMultiPart;

// How a request ended, classified by error code rather than by Qt's error strings,
// which carry the URL (and so, for some requests, credentials).
enum class HttpFailure {
    None,       // a reply with a status arrived (any status)
    Timeout,    // the total deadline passed
    Connection, // refused, host not found, closed, TLS failure, network down
    TooLarge,   // the body grew beyond the request's maxBodyBytes and was dropped
    Other,
};

// Replies are JSON unless a caller says otherwise. A JSON text this large is no answer
// of this server: decoding it would hold the event loop for seconds and take gigabytes.
constexpr qint64 kMaxJsonReplyBytes = 64 * 1024 * 1024;

// The body of a reply that is no success only ever feeds a failure text: an excerpt of a
// few hundred characters, or the "message" of a small JSON object. Its first megabyte
// is plenty; reading fifty would hold the event loop and the memory for nothing.
constexpr qint64 kMaxFailureBodyBytes = 1024 * 1024;

// How much of a server's body a failure text or a log line carries: enough to tell
// what went wrong, never so much that a notice or the log chokes on it.
constexpr qsizetype kBodyExcerptChars = 500;

struct HttpResponse
{
    int status = 0;
    QByteArray body;
    HttpFailure failure = HttpFailure::None;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;

    bool hasStatus() const { return failure == HttpFailure::None && status > 0; }
    // The body as a JSON object; an empty object when it is not one.
    QJsonObject jsonObject(bool *ok = nullptr) const;
    // A short text for logs and failures: never a URL, a header or a token.
    QString failureText() const;
    // The body as text for a log line: at most kBodyExcerptChars characters.
    QString bodyExcerpt() const;
    // What a failure text carries of the body: the reply's "message" when the body is
    // a JSON object that has one as a text, else bodyExcerpt().
    QString failureDetail() const;
};

struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // A real total deadline for the whole request, not Qt's inactivity limit.
    int timeoutMs = 30000;
    // A body beyond this is dropped and the request fails with TooLarge; 0 for no
    // limit (file downloads, which write to disk and have their own checks).
    qint64 maxBodyBytes = kMaxJsonReplyBytes;
    std::function<void(qint64 received, qint64 total)> onDownloadProgress;
    std::function<void(qint64 sent, qint64 total)> onUploadProgress;
    // A POST's body streamed from its parts instead of `body`; the reply takes it over.
    QHttpMultiPart *multipart = nullptr;
    // false: a redirect is not followed but answered like any other status.
    bool followRedirects = true;
    // Ends the request when it is cancelled (may be none).
    QPointer<HttpCancel> cancel;
};

struct MultipartFile
{
    QString fieldName = QStringLiteral("file");
    QString filePath;
    QString fileName; // the name the server sees; UTF-8
    QString mimeType;
};

class QNetworkAccessManager;

// The HTTP helper over the program's one QNetworkAccessManager.
class HttpClient
{
public:
    HttpClient() = delete;

    static QNetworkAccessManager *manager();

    static QCoro::Task<HttpResponse> send(HttpRequest request);

    // A JSON request: the body (when given) in compact form, and "Content-Type:
    // application/json" unless the verb is GET or the headers name a type already.
    static QCoro::Task<HttpResponse> sendJson(QByteArray verb, QUrl url, HttpHeaders headers,
                                              std::optional<QJsonObject> body, int timeoutMs = 30000);

    static QCoro::Task<HttpResponse> getJson(const QUrl &url, HttpHeaders headers, int timeoutMs = 30000)
    {
        return sendJson("GET", url, std::move(headers), std::nullopt, timeoutMs);
    }
    // Multipart POST of text fields and one file, streamed from disk. A cancel token
    // (may be none) ends the upload when it is cancelled.
    static QCoro::Task<HttpResponse> uploadFile(const QUrl &url, HttpHeaders headers,
                                                const QList<QPair<QString, QString>> &fields, const MultipartFile &file,
                                                int timeoutMs = 300000,
                                                std::function<void(qint64, qint64)> onProgress = {},
                                                QPointer<HttpCancel> cancel = {});

    // Whether a request to `from` may follow a redirect to `to`: never from https to
    // http, and with credentials ("Authorization") only within the same origin
    // (scheme, host and port). Every request of this helper, file downloads included,
    // follows redirects by this rule.
    static bool mayFollowRedirect(const QUrl &from, const QUrl &to, bool carriesCredentials);

    // How a request that ended with `error` and `status` (0: none came) failed; Timeout when
    // a deadline of ours passed. Errors that come with an HTTP status (content and protocol
    // ones) are no failure: the status stands.
    static HttpFailure failureOf(QNetworkReply::NetworkError error, int status, bool timedOut = false);
    // Whether the headers carry credentials ("Authorization").
    static bool carriesCredentials(const HttpHeaders &headers);

    // The headers as a log line, with the "Authorization" value left out.
    static QString describeHeaders(const HttpHeaders &headers);

    // Tests shorten every deadline by this factor (1.0 in the program).
    static void setTimeoutScale(double scale);
    static int scaledTimeout(int timeoutMs);
};
