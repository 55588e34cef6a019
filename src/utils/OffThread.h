#pragma once

#include "utils/WorkPool.h"

#include <QException>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <type_traits>
#include <utility>

// Runs CPU- or disk-heavy work (encoding a large conversation, writing a received file)
// on WorkPool with QtConcurrent::run; `co_await` on the task offThread returns resumes
// the awaiting coroutine on its own thread, through its event loop (QCoro's QFuture
// awaiter), with the work's result, and the event loop keeps running meanwhile. The work
// must only touch what it captured by value: nothing here makes shared state thread-safe.
//
// Two things on top of awaiting the QFuture directly, both relied on by the callers:
// - the result is moved out of the future (QFuture::takeResult), never copied, so a
//   large result (a decoded conversation) is released by its last real user, not later
//   by the future left in the caller's frame, and a move-only result works;
// - a failure thrown by the work is thrown again at the co_await as it was thrown (an
//   AppError stays an AppError), not wrapped in QUnhandledException.
//
// Keep the work in a variable and await that (CONTRIBUTING.md, coroutine rules, says why;
// the same rule makes offThread a plain function: the coroutine takes only the future):
//     const QCoro::Task<QByteArray> encoding = offThread([list]() { return encode(list); });
//     const QByteArray json = co_await encoding;
namespace OffThreadDetail {

template <typename Result>
QCoro::Task<Result> resultOf(QFuture<Result> future)
{
    const QFuture<void> finished(future);
    try {
        co_await finished;
    } catch (const QUnhandledException &failure) {
        if (failure.exception())
            std::rethrow_exception(failure.exception());
        throw;
    }
    if constexpr (!std::is_void_v<Result>)
        co_return future.takeResult();
}

} // namespace OffThreadDetail

template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> offThread(Work work)
{
    return OffThreadDetail::resultOf(QtConcurrent::run(WorkPool::instance(), std::move(work)));
}
