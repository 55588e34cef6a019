/*
 * Passes method calls to the handler the host has set and brings its answer, or its exception,
 * back to the awaiting caller. The call with a time limit runs the plain call in a detached
 * coroutine and waits on a PendingCall object, which the answer and the timer both try to settle;
 * the first one ends the wait.
 */
#include "platform/ShareMethodChannel.h"

#include "utils/AppError.h"
#include "utils/Clock.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include <memory>

ShareMethodChannel &ShareMethodChannel::instance()
{
    static ShareMethodChannel channel;
    return channel;
}

void ShareMethodChannel::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

QCoro::Task<QVariant> ShareMethodChannel::invokeMethod(QString method, QVariant arguments)
{
    if (!m_handler)
        throw AppError(QStringLiteral("MissingPluginException(No implementation found for method ") + method
                       + QStringLiteral(" on channel ") + channelName() + QLatin1Char(')'));
    // A copy: the host may replace its handler while a call is under way.
    const Handler handler = m_handler;
    QCoro::Task<QVariant> handling = handler(std::move(method), std::move(arguments));
    co_return co_await handling;
}

namespace {

// The host's answer to one call, or the time limit, whichever comes first.
class PendingCall : public QObject
{
    Q_OBJECT
public:
    bool settled = false;
    bool timedOut = false;
    QVariant answer;
    std::exception_ptr error;

    void settle()
    {
        if (settled)
            return;
        settled = true;
        Q_EMIT finished();
    }

Q_SIGNALS:
    void finished();
};

// Holds the call through a QPointer because this coroutine can outlive its caller: after a timeout
// the PendingCall is destroyed, the pointer turns null, and a late answer or error is dropped
// here.
QCoro::Task<> forwardAnswer(QPointer<PendingCall> call, QString method)
{
    QVariant answer;
    std::exception_ptr error;
    try {
        QCoro::Task<QVariant> invoking = ShareMethodChannel::instance().invokeMethod(method);
        answer = co_await invoking;
    } catch (...) {
        error = std::current_exception();
    }
    if (!call || call->settled)
        co_return;
    call->answer = answer;
    call->error = error;
    call->settle();
}

} // namespace

QCoro::Task<std::optional<QVariant>> ShareMethodChannel::invokeMethodWithin(QString method, int limitMs)
{
    auto call = std::make_unique<PendingCall>();
    ClockTimer *limit = Clock::instance()->createTimer(call.get());
    limit->setSingleShot(true);
    QObject::connect(limit, &ClockTimer::timeout, call.get(), [raw = call.get()]() {
        raw->timedOut = true;
        raw->settle();
    });
    limit->start(limitMs);
    forwardAnswer(QPointer<PendingCall>(call.get()), method);
    // A handler that answers without suspending settles the call inside forwardAnswer(), before
    // anyone listens; awaiting finished() then would wait for a signal that has already passed.
    if (!call->settled) {
        auto finished = qCoro(call.get(), &PendingCall::finished);
        co_await finished;
    }
    if (call->timedOut)
        co_return std::nullopt;
    if (call->error)
        std::rethrow_exception(call->error);
    const QVariant answer = call->answer;
    co_return answer;
}

#include "ShareMethodChannel.moc"
