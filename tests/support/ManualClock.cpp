#include "support/ManualClock.h"

#include <QCoreApplication>

#include <limits>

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
    const qint64 base = qMax(latestShownMs(), QDateTime(QDate(2024, 1, 15), QTime(10, 0)).toMSecsSinceEpoch());
    return QDateTime::fromMSecsSinceEpoch(base).addDays(1);
}

ManualClock::~ManualClock()
{
    if (Clock::instance() == this)
        Clock::setInstance(nullptr);
}

ClockTimer *ManualClock::createTimer(QObject *parent)
{
    auto *timer = new ManualTimer(this, parent);
    m_timers.append(timer);
    return timer;
}

void ManualClock::advance(qint64 ms)
{
    const qint64 target = m_now.toMSecsSinceEpoch() + ms;
    QCoreApplication::processEvents();
    for (;;) {
        m_timers.removeIf([](const QPointer<ManualTimer> &timer) { return timer.isNull(); });
        ManualTimer *next = nullptr;
        for (const auto &timer : m_timers) {
            if (timer->m_active && timer->m_deadline <= target && (!next || timer->m_deadline < next->m_deadline))
                next = timer;
        }
        if (!next)
            break;
        m_now = QDateTime::fromMSecsSinceEpoch(qMax(next->m_deadline, m_now.toMSecsSinceEpoch()));
        noteShown(m_now);
        next->fire();
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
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

qint64 ManualClock::nextDeadlineInMs() const
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (const auto &timer : m_timers) {
        if (timer && timer->m_active)
            best = qMin(best, timer->m_deadline);
    }
    return best == std::numeric_limits<qint64>::max() ? -1 : best - m_now.toMSecsSinceEpoch();
}
