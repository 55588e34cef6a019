#pragma once

#include "net/HttpClient.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Small pieces the REST clients of messages, sync and groups share.
namespace RestSupport {

// The clients whose requests have no deadline of their own still go through the
// HTTP helper, which needs one; a day stands for "none".
constexpr int noOwnTimeoutMs = 24 * 60 * 60 * 1000;

// The stored "auth_token", or none.
std::optional<QString> storedToken();

// The "id" of the stored "server_device_data" in its one text form. none when the key
// is absent or its id is null; on a record that cannot be read, *error holds why.
std::optional<QString> storedServerDeviceId(QString *error);

// "Authorization" with the stored token, "Content-Type" when json is true, then
// "X-Device-Id" with the server device id when one is stored (a stored record that
// cannot be read is logged and leaves it out). Throws missingTokenText without a token.
HttpHeaders storedAuthHeaders(bool json, const QString &missingTokenText);

struct Request;

// How fetchObject() judges a reply that needs checks of its own: the object it answers,
// or a throw. The default is acceptedObject().
using AcceptReply = std::function<QJsonObject(const HttpResponse &response, const Request &request)>;

// One REST call: what a client method states; sending, logging, the transport check
// and decoding live in send() and fetchObject(). Every member has a default, so a method
// names only what differs (designated initializers).
struct Request
{
    QByteArray verb = "GET";
    QUrl url{};
    HttpHeaders headers{};
    // Sent as compact JSON; without one nothing is sent.
    std::optional<QJsonObject> body{};
    // Sent as it is in place of body: JSON text whose keys keep an order of their own.
    // The headers go as they are: they name the "Content-Type".
    std::optional<QByteArray> bodyText{};
    int timeoutMs = noOwnTimeoutMs;
    // Logged before sending, followed by the body as sent; nothing when empty.
    QString requestLogPrefix{};
    // Logged in place of the body when set: the body with its credentials masked.
    std::optional<QJsonObject> loggedBody{};
    // Logged when a reply with a status arrived, as "<prefix>: 状态码=<status>, 内容=<body>";
    // nothing when empty.
    QString responseLogPrefix{};
    // fetchObject(): the statuses that count as success; any other throws
    // "<failurePrefix><detail>", or "<failurePrefix><status>, <detail>" with
    // failureNamesStatus, the detail being the reply's "message" or an excerpt of its
    // body (HttpResponse::failureDetail).
    QList<int> acceptedStatuses{200};
    QString failurePrefix{};
    bool failureNamesStatus = false;
    // The failure text of an accepted reply whose body is no JSON object; empty: the
    // JSON reader's own ("FormatException: ...").
    QString malformedText{};
    // fetchObject(): judges the reply in place of acceptedObject(), for replies that need
    // more checks (failures told apart by their kind, keys the reply must carry).
    AcceptReply accept{};
    // fetchObject(): changes the decoded reply where it was decoded (on the thread pool
    // for a large body, so it may use only what it holds itself) and answers log lines,
    // which are written on the event loop.
    std::function<QStringList(QJsonObject &reply)> tidy{};
};

// Sends and logs; the reply whatever its status, or none (failureText() says why).
QCoro::Task<HttpResponse> exchange(Request request);
// exchange(), and throws AppError with the helper's description when no status arrived.
QCoro::Task<HttpResponse> send(Request request);
// exchange(), then the reply checked as acceptedObject() does; a large body is decoded
// on the thread pool (decodeObjectAside()).
QCoro::Task<QJsonObject> fetchObject(Request request);

// The reply checked as the request says (transport failure, then status) and its body
// decoded as an object; throws AppError otherwise. Logs nothing.
QJsonObject acceptedObject(const HttpResponse &response, const Request &request);
// The checks of acceptedObject() without the decoding.
void checkAccepted(const HttpResponse &response, const Request &request);
// Whether a status arrived and is one of the request's acceptedStatuses: for callers
// that answer instead of failing.
bool isAccepted(const HttpResponse &response, const Request &request);
// The reply line exchange() writes, for replies that arrived another way (uploads).
void logResponse(const HttpResponse &response, const QString &prefix);

using LogLine = void (*)(const QString &line);

// The task's result; a failure is logged as prefix + its text and passed on unchanged.
template <typename T>
QCoro::Task<T> logFailure(QString prefix, QCoro::Task<T> task, LogLine log = Log::print)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        log(prefix + currentErrorText(std::current_exception()));
        throw;
    }
}

// Throws AppError with the helper's description when no status arrived.
void throwOnTransportFailure(const HttpResponse &response);

// The body as a JSON object, or throws AppError (the JSON reader's failure).
QJsonObject decodeObject(const HttpResponse &response);
// decodeObject(), failing with the request's malformedText when it names one.
QJsonObject decodeObject(const HttpResponse &response, const Request &request);

// From this size on a body is decoded away from the event loop: a few megabytes of
// JSON (a group list with a huge name) take tens of milliseconds to read.
constexpr qsizetype kDecodeAsideBytes = 256 * 1024;
// decodeObject(), on the thread pool when the body has kDecodeAsideBytes or more, so
// the window keeps drawing meanwhile; a malformed body fails with malformedText when
// it is not empty.
QCoro::Task<QJsonObject> decodeObjectAside(HttpResponse response, QString malformedText = {},
                                           std::function<QStringList(QJsonObject &reply)> tidy = {});

// The body for a log line, cut to a bounded length (see HttpResponse::bodyExcerpt).
QString bodyText(const HttpResponse &response);

// An id as one path segment: ids go into addresses unchanged unless they hold
// characters that would change the address ("/", "?", "#", "%", ...).
QString pathSegment(const QString &id);

// A query value percent-encoded the strict way (":" too), as the server expects.
QString encodeQueryValue(const QString &value);

} // namespace RestSupport
