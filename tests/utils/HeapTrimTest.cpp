#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/HeapTrim.h"

#include <QTest>

class HeapTrimTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A trim of the heap due while the screen moves waits until it has been still for a
    // second, and asks again then, so a move meanwhile holds it on; on a still screen it
    // trims at once.
    void waitsForAStillScreen()
    {
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        const int before = HeapTrim::trims();
        HeapTrim::hold();
        QVERIFY(HeapTrim::held());
        HeapTrim::trimWhenStill();
        QTRY_COMPARE(clock.activeTimerCount(), 1);
        clock.advance(600);
        HeapTrim::hold();
        clock.advance(400);
        // Asked again on the pool, it waits for the rest of the second after the move.
        QTRY_COMPARE(clock.activeTimerCount(), 1);
        QCOMPARE(HeapTrim::trims(), before);
        clock.advance(600);
        QTRY_COMPARE(HeapTrim::trims(), before + 1);
        QVERIFY(!HeapTrim::held());
        HeapTrim::trimWhenStill();
        QCOMPARE(HeapTrim::trims(), before + 2);
    }
};

VELMORA_TEST(HeapTrimTest)
#include "HeapTrimTest.moc"
