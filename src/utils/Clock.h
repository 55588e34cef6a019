#pragma once

#include <QDateTime>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>

// A timer the clock hands out. The system clock backs it with a precise QTimer;
// tests install a manual clock whose timers fire when the test advances time, so the
// long delays (120 s, 300 s, 600 s, 15 min) run fast and exactly.
class ClockTimer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start(int intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual void setSingleShot(bool singleShot) = 0;
    virtual bool isSingleShot() const = 0;
    virtual int interval() const = 0;

Q_SIGNALS:
    void timeout();
};

class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;
    virtual ClockTimer *createTimer(QObject *parent) = 0;

    qint64 nowMs() const { return now().toMSecsSinceEpoch(); }

    // The clock in force: the system clock unless a test installed another one.
    static Clock *instance();
    static void setInstance(Clock *clock); // nullptr restores the system clock

    // Conveniences over the clock in force.
    static QDateTime currentDateTime() { return instance()->now(); }
    static qint64 currentMs() { return instance()->nowMs(); }
    // A one-shot call after delayMs, dropped when context is destroyed first.
    static void singleShot(int delayMs, QObject *context, std::function<void()> action);
    // Awaitable delay on the clock in force.
    static QCoro::Task<> sleep(int delayMs);
};
