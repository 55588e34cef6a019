#pragma once

#include "net/HttpClient.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

// A multipart POST of text fields and one file, written from the file straight into a
// connection of its own on this thread (HttpExchange), and its reply read there too.
//
// Qt's network access runs a request on its network thread and has an upload's body
// carried over to that thread 16 KiB at a time, one round trip between the threads
// each, with no more than 32 KiB waiting in the socket: a large file went up at about
// half of what the link and the server take. Here up to a few megabytes wait in the
// socket, topped up as the system takes them.
//
// The reply is read as every request of HttpClient reads one: a success's body up to
// kMaxJsonReplyBytes (beyond, TooLarge), a failure's first megabyte, errors by code. A reply that arrives while the body is still
// going up (a refusal) ends the upload and stands. Redirects 307 and 308 are followed
// (the body sent again) by HttpClient::mayFollowRedirect's rule; one the rule refuses
// ends with InsecureRedirectError; any other status is the answer.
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
