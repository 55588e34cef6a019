#include "utils/WorkAtExit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>

namespace WorkAtExit {

namespace {

// A step's result may come back as a queued call that only queues the next one: the
// pool's being idle once is not the end of a save.
constexpr int quietPassesToEnd = 5;

} // namespace

void finishWorkUnderWay(int limitMs)
{
    if (!QCoreApplication::instance())
        return;
    QThreadPool *pool = QThreadPool::globalInstance();
    QElapsedTimer elapsed;
    elapsed.start();
    int quietPasses = 0;
    while (quietPasses < quietPassesToEnd && elapsed.elapsed() < limitMs) {
        const bool wasBusy = pool->activeThreadCount() > 0;
        if (wasBusy)
            pool->waitForDone(10);
        else
            QThread::msleep(1);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        quietPasses = wasBusy || pool->activeThreadCount() > 0 ? 0 : quietPasses + 1;
    }
}

} // namespace WorkAtExit
