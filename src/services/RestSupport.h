#pragma once

#include "net/HttpClient.h"

#include <QJsonObject>
#include <QString>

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

// Throws AppError with the helper's description when no status arrived.
void throwOnTransportFailure(const HttpResponse &response);

// The body as a JSON object, or throws AppError (the JSON reader's failure).
QJsonObject decodeObject(const HttpResponse &response);

QString bodyText(const HttpResponse &response);

// An id as one path segment: ids go into addresses unchanged unless they hold
// characters that would change the address ("/", "?", "#", "%", ...).
QString pathSegment(const QString &id);

// A query value percent-encoded the strict way (":" too), as the server expects.
QString encodeQueryValue(const QString &value);

} // namespace RestSupport
