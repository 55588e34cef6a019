/*
 * Runs clock reads and delays through one replaceable Clock, with the system clock as the
 * fallback. The convenience calls ask instance() at the moment they are called, so a timer already
 * handed out stays with the clock that made it.
 */
#include "utils/Clock.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace {

class SystemTimer : public ClockTimer
{
public:
    explicit SystemTimer(QObject *parent) : ClockTimer(parent)
    {
        // Qt's coarse timers may fire up to 5% early; these timers guard protocol
        // deadlines and back-off, so they use the precise kind.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, &ClockTimer::timeout);
    }

    void start(int intervalMs) override { m_timer.start(intervalMs); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    void setSingleShot(bool singleShot) override { m_timer.setSingleShot(singleShot); }
    bool isSingleShot() const override { return m_timer.isSingleShot(); }
    int interval() const override { return m_timer.interval(); }

private:
    QTimer m_timer;
};

class SystemClock : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    ClockTimer *createTimer(QObject *parent) override { return new SystemTimer(parent); }
};

Clock *&installedClock()
{
    static Clock *clock = nullptr;
    return clock;
}

} // namespace

Clock *Clock::instance()
{
    static SystemClock systemClock;
    return installedClock() ? installedClock() : &systemClock;
}

// Keeps only the pointer, so the caller must keep the clock alive while it is installed.
void Clock::setInstance(Clock *clock)
{
    installedClock() = clock;
}

void Clock::singleShot(int delayMs, QObject *context, std::function<void()> action)
{
    ClockTimer *timer = instance()->createTimer(context);
    timer->setSingleShot(true);
    // The deletion is queued before action runs, since action may destroy context and, under the
    // system clock, the timer as its child.
    QObject::connect(timer, &ClockTimer::timeout, timer, [timer, action = std::move(action)]() {
        timer->deleteLater();
        action();
    });
    timer->start(delayMs);
}

QCoro::Task<> Clock::sleep(int delayMs)
{
    // No parent owns this timer, so the coroutine deletes it after the wait; the guard turns null
    // if something else destroyed it first.
    ClockTimer *timer = instance()->createTimer(nullptr);
    QPointer<ClockTimer> guard(timer);
    timer->setSingleShot(true);
    timer->start(delayMs);
    auto timedOut = qCoro(timer, &ClockTimer::timeout);
    co_await timedOut;
    if (guard)
        guard->deleteLater();
}
