#include "utils/HeapTrim.h"

#include "utils/Clock.h"
#include "utils/WorkPool.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <limits>

#include <malloc.h>

namespace {

// How long the store is quiet before a trim: a burst of saves or a sync's pages each
// free what the next one takes again.
constexpr int quietMs = 3000;
// A trim waits until the screen has been still this long.
constexpr qint64 stillMs = 1000;

// Blocks of a mebibyte and more (the text of a long conversation, the list of its
// records) are mapped on their own and go back to the system the moment they are freed.
// Left to itself the allocator raises that limit to the largest block freed so far, and
// the next text of that size comes from the heap of whichever pool thread encodes it:
// a sync that saves a long conversation page after page then leaves one or two copies
// of its text in the heap of every pool thread until the next trim.
constexpr int ownMappingBytes = 1024 * 1024;
[[maybe_unused]] const bool largeBlocksMapped = ::mallopt(M_MMAP_THRESHOLD, ownMappingBytes) == 1;

std::atomic<qint64> lastMovedMs{std::numeric_limits<qint64>::min() / 2};
std::atomic<int> trimCount{0};

// How long a trim due now still has to wait for the screen.
qint64 waitMs()
{
    // A clock set back must not hold trims for as long as it went back.
    return std::clamp<qint64>(lastMovedMs.load(std::memory_order_relaxed) + stillMs - Clock::currentMs(), 0, stillMs);
}

} // namespace

namespace HeapTrim {

void hold()
{
    lastMovedMs.store(Clock::currentMs(), std::memory_order_relaxed);
}

bool held()
{
    return waitMs() > 0;
}

int trims()
{
    return trimCount.load();
}

void trimWhenStill()
{
    const qint64 wait = waitMs();
    if (wait <= 0) {
        ::malloc_trim(0);
        ++trimCount;
        return;
    }
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    // Asked again then, since the screen may have moved on meanwhile.
    QMetaObject::invokeMethod(
        application,
        [wait]() {
            Clock::singleShot(int(wait), QCoreApplication::instance(),
                              []() { WorkPool::instance()->start(&HeapTrim::trimWhenStill); });
        },
        Qt::QueuedConnection);
}

void trimWhenQuiet()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        []() {
            static QPointer<QTimer> timer;
            if (!timer) {
                timer = new QTimer(QCoreApplication::instance());
                timer->setSingleShot(true);
                timer->setInterval(quietMs);
                QObject::connect(timer, &QTimer::timeout,
                                 []() { WorkPool::instance()->start(&HeapTrim::trimWhenStill); });
            }
            timer->start();
        },
        Qt::QueuedConnection);
}

} // namespace HeapTrim
