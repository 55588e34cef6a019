#pragma once

#include "net/HttpClient.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

// A multipart POST of text fields and one file, the file read from disk as Qt's network
// access sends it (QHttpMultiPart), never held in memory whole.
//
// The reply is read as every request of HttpClient reads one: a success's body up to
// kMaxJsonReplyBytes (beyond, TooLarge), a failure's first megabyte, errors by code. Redirects 307 and 308 are followed
// (the body sent again) by HttpClient::mayFollowRedirect's rule; one the rule refuses
// ends with InsecureRedirectError; any other status is the answer. A header whose value
// holds a line break is left out.
namespace MultipartUpload {

struct Request
{
    QUrl url;
    HttpHeaders headers;
    QList<QPair<QString, QString>> fields;
    MultipartFile file;
    // A real total deadline for the whole upload, redirects included.
    int timeoutMs = 300000;
    // Bytes of the body (all parts) the system has taken, and the body's length.
    std::function<void(qint64 sent, qint64 total)> onProgress;
    QPointer<HttpCancel> cancel;
};

QCoro::Task<HttpResponse> post(Request request);

} // namespace MultipartUpload
