/*
 * Keeps time as a plain value and a list of timers that fire only when the clock picks them.
 * advance() and finishPendingSleeps() both go through fireEarliest(), which moves the time to one
 * deadline, fires that timer and runs the event loop before the next is chosen. Each time shown is
 * also noted in a value shared by the whole process, from which freshStart() derives the next
 * start.
 */
#include "support/ManualClock.h"

#include <QCoreApplication>

#include <limits>

// Holds only a deadline in its clock's time and does nothing by itself. Calling start() again
// replaces the deadline; stop() leaves the entry in the clock's list, where it is passed over.
class ManualClock::ManualTimer : public ClockTimer
{
public:
    ManualTimer(ManualClock *clock, QObject *parent) : ClockTimer(parent), m_clock(clock) { }

    void start(int intervalMs) override
    {
        m_interval = intervalMs;
        m_deadline = m_clock->m_now.toMSecsSinceEpoch() + intervalMs;
        m_active = true;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    void setSingleShot(bool singleShot) override { m_singleShot = singleShot; }
    bool isSingleShot() const override { return m_singleShot; }
    int interval() const override { return m_interval; }

    void fire()
    {
        // The state changes before the signal, so a slot can stop or restart the timer without
        // having that undone. A repeating timer counts on from its old deadline and does not
        // drift. The step is at least 1 ms, because with an interval of 0 the deadline would stand
        // still and advance() would never end.
        if (m_singleShot)
            m_active = false;
        else
            m_deadline += qMax(1, m_interval);
        Q_EMIT timeout();
    }

    ManualClock *m_clock;
    qint64 m_deadline = 0;
    int m_interval = 0;
    bool m_active = false;
    bool m_singleShot = false;
};

namespace {

qint64 &latestShownMs()
{
    static qint64 latest = 0;
    return latest;
}

void noteShown(const QDateTime &time)
{
    latestShownMs() = qMax(latestShownMs(), time.toMSecsSinceEpoch());
}

} // namespace

ManualClock::ManualClock(const QDateTime &start) : m_now(start)
{
    noteShown(m_now);
}

void ManualClock::setNow(const QDateTime &time)
{
    m_now = time;
    noteShown(m_now);
}

QDateTime ManualClock::freshStart()
{
    // The first start is 16 January 2024, 10:00, a day after the base. If a test then moves its
    // clock to 12:00 that day, the next one starts on 17 January at 12:00.
    const qint64 base = qMax(latestShownMs(), QDateTime(QDate(2024, 1, 15), QTime(10, 0)).toMSecsSinceEpoch());
    return QDateTime::fromMSecsSinceEpoch(base).addDays(1);
}

ManualClock::~ManualClock()
{
    finishPendingSleeps();
    // The instance is cleared only if it is still this clock, so another clock installed meanwhile
    // stays in force.
    if (Clock::instance() == this)
        Clock::setInstance(nullptr);
}

void ManualClock::finishPendingSleeps()
{
    // A task waiting in Clock::sleep on a clock that goes away would never resume, and
    // its frames would outlive the test (the sanitised run reports them as leaks).
    // Sleeps are the clock's parentless one-shot timers: they fire now, in deadline
    // order, with this clock in force, so sleeps their tasks start next end too.
    Clock *previous = Clock::instance();
    Clock::setInstance(this);
    // The limit ends the loop even when a task starts a new sleep each time it wakes.
    for (int fired = 0; fired < 1000; ++fired) {
        const bool more = fireEarliest([](const ManualTimer &timer) { return timer.m_singleShot && !timer.parent(); });
        if (!more)
            break;
    }
    Clock::setInstance(previous);
}

bool ManualClock::fireEarliest(const std::function<bool(const ManualTimer &)> &eligible)
{
    // Timers deleted by their owners are dropped first, which lets the loop below use each entry
    // without a null check.
    m_timers.removeIf([](const QPointer<ManualTimer> &timer) { return timer.isNull(); });
    ManualTimer *next = nullptr;
    for (const auto &timer : std::as_const(m_timers)) {
        // The comparison is strict, so of two timers with the same deadline the one created first
        // fires first.
        if (timer->m_active && eligible(*timer) && (!next || timer->m_deadline < next->m_deadline))
            next = timer;
    }
    if (!next)
        return false;
    // After setNow() has jumped ahead, a deadline may lie in the past; taking the later value
    // keeps the time from running backwards.
    m_now = QDateTime::fromMSecsSinceEpoch(qMax(next->m_deadline, m_now.toMSecsSinceEpoch()));
    noteShown(m_now);
    next->fire();
    // Handling one event can queue another, as when a resumed coroutine emits a queued signal, so
    // the loop gets several rounds.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return true;
}

ClockTimer *ManualClock::createTimer(QObject *parent)
{
    auto *timer = new ManualTimer(this, parent);
    // The list only watches the timer and does not own it: a timer without a parent has to be
    // deleted by whoever asked for it.
    m_timers.append(timer);
    return timer;
}

void ManualClock::advance(qint64 ms)
{
    // The target is fixed before anything runs. With a repeating 300 ms timer just started,
    // advance(1000) fires it at 300, 600 and 900, then moves the time on to 1000. Timers started
    // on the way also fire if they fall due by the target.
    const qint64 target = m_now.toMSecsSinceEpoch() + ms;
    QCoreApplication::processEvents();
    while (fireEarliest([target](const ManualTimer &timer) { return timer.m_deadline <= target; })) {
    }
    m_now = QDateTime::fromMSecsSinceEpoch(target);
    noteShown(m_now);
    QCoreApplication::processEvents();
}

int ManualClock::activeTimerCount() const
{
    int count = 0;
    for (const auto &timer : m_timers) {
        if (timer && timer->m_active)
            ++count;
    }
    return count;
}

int ManualClock::unownedTimerCount() const
{
    int count = 0;
    for (const auto &timer : m_timers) {
        if (timer && timer->m_active && !timer->parent())
            ++count;
    }
    return count;
}

qint64 ManualClock::nextDeadlineInMs() const
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (const auto &timer : m_timers) {
        if (timer && timer->m_active)
            best = qMin(best, timer->m_deadline);
    }
    return best == std::numeric_limits<qint64>::max() ? -1 : best - m_now.toMSecsSinceEpoch();
}
