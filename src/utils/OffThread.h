#pragma once

#include "utils/WorkPool.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

// Runs CPU- or disk-heavy work (encoding a large conversation, writing a received
// file) on the global thread pool; `co_await` on what offThread answers resumes the
// awaiting coroutine on its own thread, through its event loop, with the work's result,
// and the event loop keeps running meanwhile. The work must only touch what it captured
// by value: nothing here makes shared state thread-safe. A failure thrown by the work is
// thrown again at the co_await.
//
// The result is moved to the awaiting coroutine, never copied: nothing else keeps a
// share of it, so a large result (a decoded conversation) is released by its last real
// user, not later by some leftover handle while the pool allocates the next one.
//
// Keep the work in a variable and await that (CONTRIBUTING.md, coroutine rules, says why;
// the same rule makes offThread a plain function, not a coroutine):
//     const OffThread<QByteArray> encoding = offThread([list]() { return encode(list); });
//     const QByteArray json = co_await encoding;
// Each OffThread is awaited once; a copy shares the one result. (A suspended task's frame
// lives until it has run to its end, so the resumption always finds its coroutine.)
template <typename Result>
class OffThread
{
    // void work answers an empty value internally.
    using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;

public:
    struct State
    {
        QMutex mutex;
        std::optional<Stored> value;
        std::exception_ptr error;
        bool done = false;
        std::coroutine_handle<> waiter; // set while a coroutine waits
        QObject *resumeContext = nullptr;
    };

    explicit OffThread(std::shared_ptr<State> state) : m_state(std::move(state)) { }

    bool await_ready() const noexcept
    {
        const QMutexLocker lock(&m_state->mutex);
        return m_state->done;
    }

    bool await_suspend(std::coroutine_handle<> waiter) const
    {
        const QMutexLocker lock(&m_state->mutex);
        if (m_state->done)
            return false;
        m_state->waiter = waiter;
        m_state->resumeContext = contextOfThisThread();
        return true;
    }

    Result await_resume() const
    {
        const QMutexLocker lock(&m_state->mutex);
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*m_state->value);
    }

    // Called on the pool thread once the work has its value or its failure.
    static void finish(const std::shared_ptr<State> &state)
    {
        const QMutexLocker lock(&state->mutex);
        state->done = true;
        if (!state->waiter)
            return;
        QMetaObject::invokeMethod(
            state->resumeContext,
            [state]() {
                std::coroutine_handle<> waiter;
                {
                    const QMutexLocker resumeLock(&state->mutex);
                    waiter = std::exchange(state->waiter, {});
                }
                if (waiter)
                    waiter.resume();
            },
            Qt::QueuedConnection);
    }

private:
    // One object per awaiting thread carries the resumption into that thread's event loop;
    // it lives as long as the thread.
    static QObject *contextOfThisThread()
    {
        thread_local QObject *context = new QObject;
        return context;
    }

    std::shared_ptr<State> m_state;
};

template <typename Work>
OffThread<std::invoke_result_t<Work>> offThread(Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto state = std::make_shared<typename OffThread<Result>::State>();
    WorkPool::instance()->start([state, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                const QMutexLocker lock(&state->mutex);
                state->value.emplace(true);
            } else {
                auto value = work();
                const QMutexLocker lock(&state->mutex);
                state->value.emplace(std::move(value));
            }
        } catch (...) {
            const QMutexLocker lock(&state->mutex);
            state->error = std::current_exception();
        }
        OffThread<Result>::finish(state);
    });
    return OffThread<Result>(std::move(state));
}
