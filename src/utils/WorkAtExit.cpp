#include "utils/WorkAtExit.h"

#include "utils/Log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <vector>

namespace WorkAtExit {

namespace {

// A step's result may come back as a queued call that only queues the next one: the
// pool's being idle once is not the end of a save.
constexpr int quietPassesToEnd = 5;

struct Goodbye
{
    QPointer<QObject> object; // null once the object is gone: nothing more to wait for
    QString name;
    QDeadlineTimer deadline;
};

QMutex goodbyesMutex;
std::vector<Goodbye> &goodbyes()
{
    static std::vector<Goodbye> list;
    return list;
}

} // namespace

void awaitGoodbye(QObject *goodbye)
{
    if (!goodbye)
        return;
    const QMutexLocker lock(&goodbyesMutex);
    std::erase_if(goodbyes(), [](const Goodbye &held) { return !held.object; });
    for (const Goodbye &held : goodbyes()) {
        if (held.object == goodbye)
            return;
    }
    goodbyes().push_back({goodbye, goodbye->objectName(), QDeadlineTimer(goodbyeLimitMs, Qt::PreciseTimer)});
}

void goodbyeDelivered(QObject *goodbye)
{
    const QMutexLocker lock(&goodbyesMutex);
    std::erase_if(goodbyes(), [goodbye](const Goodbye &held) { return !held.object || held.object == goodbye; });
}

int goodbyesUnderWay()
{
    const QMutexLocker lock(&goodbyesMutex);
    std::erase_if(goodbyes(), [](const Goodbye &held) {
        if (!held.object)
            return true;
        if (!held.deadline.hasExpired())
            return false;
        Log::print(QStringLiteral("⚠️ [退出] %1 未在 %2 毫秒内送达，不再等待")
                       .arg(held.name.isEmpty() ? QStringLiteral("告别") : held.name)
                       .arg(goodbyeLimitMs));
        return true;
    });
    return int(goodbyes().size());
}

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
        const bool busy = wasBusy || pool->activeThreadCount() > 0 || goodbyesUnderWay() > 0;
        quietPasses = busy ? 0 : quietPasses + 1;
    }
}

} // namespace WorkAtExit
