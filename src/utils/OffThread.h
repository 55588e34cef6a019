#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <type_traits>

// Runs CPU- or disk-heavy work (encoding a large conversation, writing a received
// file) on the global thread pool; `co_await offThread(work)` resumes the awaiting
// coroutine on its own thread with the work's result, and the event loop keeps running
// meanwhile. The work must only touch what it captured by value: nothing here makes
// shared state thread-safe. A failure thrown by the work is thrown again at the co_await.
//
// Keep the future in a variable and await that:
//     const QFuture<QByteArray> encoding = offThread([list]() { return encode(list); });
//     const QByteArray json = co_await encoding;
// GCC 12 destroys a capturing lambda twice when the lambda is a temporary inside a
// co_await expression (`co_await offThread([list]() {...})`), and the same when a
// coroutine takes such a lambda by value; hence also a plain function, not a coroutine.
template <typename Work>
QFuture<std::invoke_result_t<Work>> offThread(Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                promise->addResult(work());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}
