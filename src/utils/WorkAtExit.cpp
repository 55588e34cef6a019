/*
 * Keeps the program running at exit until background work and disconnect packets are done or a
 * time limit passes. Transports are entered in a mutex-guarded list when their packet is awaited
 * and leave it on delivery, destruction or timeout. finishWorkUnderWay() polls that list together
 * with the work pool while it processes events, so queued results can still arrive.
 */
#include "utils/WorkAtExit.h"

#include "utils/Log.h"
#include "utils/WorkPool.h"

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

struct PendingDisconnect
{
    QPointer<QObject> object; // null once the object is gone: nothing more to wait for
    QString name;
    QDeadlineTimer deadline;
};

// Held by each function that touches the list, for as long as it uses the reference.
QMutex pendingDisconnectsMutex;
std::vector<PendingDisconnect> &pendingDisconnects()
{
    static std::vector<PendingDisconnect> list;
    return list;
}

} // namespace

void awaitDisconnectPacket(QObject *transport)
{
    if (!transport)
        return;
    const QMutexLocker lock(&pendingDisconnectsMutex);
    std::erase_if(pendingDisconnects(), [](const PendingDisconnect &held) { return !held.object; });
    for (const PendingDisconnect &held : pendingDisconnects()) {
        // A repeated call keeps the first deadline, so it cannot prolong the wait.
        if (held.object == transport)
            return;
    }
    pendingDisconnects().push_back(
        {transport, transport->objectName(), QDeadlineTimer(disconnectPacketLimitMs, Qt::PreciseTimer)});
}

void disconnectPacketDelivered(QObject *transport)
{
    const QMutexLocker lock(&pendingDisconnectsMutex);
    std::erase_if(pendingDisconnects(),
                  [transport](const PendingDisconnect &held) { return !held.object || held.object == transport; });
}

// More than a count: it also removes entries that are gone or overdue. A destroyed object is
// tested first and leaves without the warning, and an overdue one is reported once because it is
// removed with it.
int disconnectPacketsUnderWay()
{
    const QMutexLocker lock(&pendingDisconnectsMutex);
    std::erase_if(pendingDisconnects(), [](const PendingDisconnect &held) {
        if (!held.object)
            return true;
        if (!held.deadline.hasExpired())
            return false;
        Log::print(QStringLiteral("⚠️ [退出] %1 未在 %2 毫秒内送达，不再等待")
                       .arg(held.name.isEmpty() ? QStringLiteral("告别") : held.name)
                       .arg(disconnectPacketLimitMs));
        return true;
    });
    return int(pendingDisconnects().size());
}

void finishWorkUnderWay(int limitMs)
{
    if (!QCoreApplication::instance())
        return;
    QThreadPool *pool = WorkPool::instance();
    QElapsedTimer elapsed;
    elapsed.start();
    int quietPasses = 0;
    // The limit is checked only between passes, so a slow event handler can overrun it.
    while (quietPasses < quietPassesToEnd && elapsed.elapsed() < limitMs) {
        // Noted before the wait: work that ends during it may have just queued a result, so the
        // pass still counts as busy.
        const bool wasBusy = pool->activeThreadCount() > 0;
        // The short wait lets events run while long work goes on; the sleep keeps an idle pass
        // from spinning.
        if (wasBusy)
            pool->waitForDone(10);
        else
            QThread::msleep(1);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const bool busy = wasBusy || pool->activeThreadCount() > 0 || disconnectPacketsUnderWay() > 0;
        quietPasses = busy ? 0 : quietPasses + 1;
    }
}

} // namespace WorkAtExit
