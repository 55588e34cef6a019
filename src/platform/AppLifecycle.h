#pragma once

#include "utils/SharedInstance.h"

#include <QObject>
#include <QPointer>

class QWindow;

// The application lifecycle states the services react to.
enum class AppLifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// The application lifecycle on the desktop. A focus change is not a pause here: the
// application counts as paused while none of its windows is shown un-minimised, or while
// the session sleeps (logind's PrepareForSleep, when the system bus offers it), and as
// resumed when that ends. Focus changes alone publish nothing.
//
// Signals are published once per change; listeners in services connect queued.
class AppLifecycle : public QObject
{
    Q_OBJECT
    friend class SharedInstance<AppLifecycle>;

public:
    static AppLifecycle &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    AppLifecycleState state() const { return m_paused ? AppLifecycleState::Paused : AppLifecycleState::Resumed; }
    bool isPaused() const { return m_paused; }

public Q_SLOTS:
    // The session is about to sleep (true) or has woken (false).
    void handlePrepareForSleep(bool sleeping);

Q_SIGNALS:
    void stateChanged(AppLifecycleState state);
    void resumed();
    void paused();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppLifecycle();

    void scheduleEvaluation();
    void evaluate();
    // True while some ordinary window of the application is visible and not minimised.
    bool hasShownWindow() const;

    bool m_paused = false;
    bool m_sleeping = false;
    bool m_evaluationPending = false;
    // Whether a window was ever shown: before the first one appears the application is
    // starting, not in the background.
    bool m_windowSeen = false;
};
