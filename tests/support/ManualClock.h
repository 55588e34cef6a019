#pragma once

#include "utils/Clock.h"

#include <QList>
#include <QPointer>

#include <functional>

// A clock that stands still until the test advances it. Its timers fire, in deadline
// order, when advance() passes their deadline; the event loop runs between firings so
// that queued signals and resumed coroutines see each step. Install it with
// ManualClock::Scope so it is removed again when the test ends.
class ManualClock : public Clock
{
public:
    explicit ManualClock(const QDateTime &start = QDateTime(QDate(2024, 1, 15), QTime(10, 0)));
    ~ManualClock() override;

    QDateTime now() const override { return m_now; }
    ClockTimer *createTimer(QObject *parent) override;

    void advance(qint64 ms);
    void setNow(const QDateTime &time);
    // A start one day after the latest time any manual clock of this process showed:
    // single instances that keep times (throttles, latest refresh) then never see time
    // run backwards from one test to the next.
    static QDateTime freshStart();
    // Active timers and their remaining time, for assertions.
    int activeTimerCount() const;
    qint64 nextDeadlineInMs() const; // -1 when no timer is active
    // Active timers that no object owns: the waits of Clock::sleep. A task waiting on one
    // when the program's loop ends is never resumed, and its frames are never freed.
    int unownedTimerCount() const;
    // Ends every Clock::sleep still waiting on this clock (also done when it goes).
    void finishPendingSleeps();

    class Scope
    {
    public:
        explicit Scope(ManualClock &clock) { Clock::setInstance(&clock); }
        ~Scope() { Clock::setInstance(nullptr); }
    };

private:
    friend class ManualTimer;
    class ManualTimer;
    // Fires the active timer with the earliest deadline among those `eligible` accepts,
    // moving the time to its deadline and running the event loop; false when none.
    bool fireEarliest(const std::function<bool(const ManualTimer &)> &eligible);
    QList<QPointer<ManualTimer>> m_timers;
    QDateTime m_now;
};
