#include "utils/WorkPool.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

namespace {

QThreadPool &pool()
{
    static QThreadPool threads;
    return threads;
}

void finishAtAppExit()
{
    pool().waitForDone();
}

} // namespace

namespace WorkPool {

QThreadPool *instance()
{
    // Once per application object: its destructor runs the routines it was given and
    // forgets them.
    static QMutex mutex;
    static const QCoreApplication *registeredFor = nullptr;
    if (const QCoreApplication *app = QCoreApplication::instance()) {
        const QMutexLocker lock(&mutex);
        if (registeredFor != app) {
            registeredFor = app;
            qAddPostRoutine(&finishAtAppExit);
        }
    }
    return &pool();
}

} // namespace WorkPool
