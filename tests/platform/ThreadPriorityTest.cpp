#include "platform/ThreadPriority.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <algorithm>
#include <thread>

class ThreadPriorityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A thread lowered for background work runs at the background nice value, a second
    // call leaves it there, and the other threads (the window's) keep theirs.
    void lowersOnlyTheCallingThread()
    {
        const int windowNice = ThreadPriority::currentNice();
        int lowered = -100;
        int again = -100;
        std::thread worker([&] {
            ThreadPriority::lowerCurrentThread();
            lowered = ThreadPriority::currentNice();
            ThreadPriority::lowerCurrentThread();
            again = ThreadPriority::currentNice();
        });
        worker.join();
#ifdef Q_OS_LINUX
        QCOMPARE(lowered, std::max(windowNice, ThreadPriority::backgroundNice));
        QCOMPARE(again, lowered);
#else
        QCOMPARE(lowered, windowNice);
#endif
        QCOMPARE(ThreadPriority::currentNice(), windowNice);
    }
};

VELMORA_TEST(ThreadPriorityTest)
#include "ThreadPriorityTest.moc"
