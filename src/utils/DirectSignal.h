#pragma once

#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>

// Waits for the next emission of one signal and resumes the waiting coroutine inside
// that emission. qCoro(sender, signal) resumes it later, from a queued call: a wait
// ended by an abort while its owner goes away (or while the program ends, when no event
// loop turns any more) would then stay suspended for good. With this one the waiting
// coroutine has run on to its next wait or its end before the emitting call returns.
//
// The sender must outlive the wait. Keep the awaiter in a variable and await that:
//     DirectSignal finished(reply, &QNetworkReply::finished);
//     co_await finished;
template <typename Sender, typename Signal>
class DirectSignal
{
public:
    DirectSignal(Sender *sender, Signal signal) : m_sender(sender), m_signal(signal) { }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        // The connection outlives this awaiter's frame only until its one emission.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(
            m_sender, m_signal, m_sender,
            [connection, waiting]() {
                QObject::disconnect(*connection);
                waiting.resume();
            },
            Qt::DirectConnection);
    }

    void await_resume() const noexcept { }

private:
    Sender *m_sender;
    Signal m_signal;
};
