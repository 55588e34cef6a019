#include "platform/AppLifecycle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

#ifdef VELMORA_HAVE_DBUS
#include <QDBusConnection>
#endif

AppLifecycle &AppLifecycle::instance()
{
    return SharedInstance<AppLifecycle>::get();
}

void AppLifecycle::resetInstance()
{
    SharedInstance<AppLifecycle>::reset();
}

AppLifecycle::AppLifecycle()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QCoreApplication::instance()->installEventFilter(this);
        m_windowSeen = hasShownWindow();
    }
#ifdef VELMORA_HAVE_DBUS
    // Without a system bus (containers, CI) the connection simply fails; the windows
    // still drive the state.
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                         QStringLiteral("/org/freedesktop/login1"),
                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                         QStringLiteral("PrepareForSleep"), this, SLOT(handlePrepareForSleep(bool)));
#endif
}

bool AppLifecycle::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        if (watched->isWindowType())
            scheduleEvaluation();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void AppLifecycle::handlePrepareForSleep(bool sleeping)
{
    m_sleeping = sleeping;
    evaluate();
}

void AppLifecycle::scheduleEvaluation()
{
    // A show or hide event arrives before the window's own state is final; look once the
    // event has been handled, and only once for a burst of events.
    if (m_evaluationPending)
        return;
    m_evaluationPending = true;
    QMetaObject::invokeMethod(this, &AppLifecycle::evaluate, Qt::QueuedConnection);
}

bool AppLifecycle::hasShownWindow() const
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (const QWindow *window : windows) {
        // Pop-ups, tool tips and the like come and go with the pointer; only ordinary
        // windows and dialogs say whether the application is in front of the user.
        const Qt::WindowType type = window->type();
        if (type != Qt::Window && type != Qt::Dialog)
            continue;
        if (window->isVisible() && !(window->windowStates() & Qt::WindowMinimized))
            return true;
    }
    return false;
}

void AppLifecycle::evaluate()
{
    m_evaluationPending = false;
    bool shown = true;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        shown = hasShownWindow();
        if (shown)
            m_windowSeen = true;
        else if (!m_windowSeen)
            shown = true;
    }
    const bool nowPaused = m_sleeping || !shown;
    if (nowPaused == m_paused)
        return;
    m_paused = nowPaused;
    Q_EMIT stateChanged(state());
    if (nowPaused)
        Q_EMIT paused();
    else
        Q_EMIT resumed();
}
