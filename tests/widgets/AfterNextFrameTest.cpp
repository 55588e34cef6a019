#include "support/TestRegistry.h"
#include "widgets/AfterNextFrame.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTimer>

namespace {

// Counts its frames; a step asks how many it had drawn when it ran. Like the message
// list, each paint leaves a follow-up for the loop's next turn (followUps counts those
// that ran).
class CountingWidget : public QWidget
{
public:
    int frames = 0;
    int followUps = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Qt::white);
        ++frames;
        QTimer::singleShot(0, this, [this]() { ++followUps; });
    }
};

} // namespace

class AfterNextFrameTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A shown widget: the step waits for the paint that follows the call, and runs in a
    // later turn than that paint, never within it; once.
    void stepRunsAfterTheNextPaint()
    {
        CountingWidget widget;
        widget.resize(200, 100);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTRY_VERIFY(widget.frames > 0);
        const int before = widget.frames;
        int runs = 0;
        int framesAtRun = -1;
        runAfterNextFrame(&widget, [&]() {
            ++runs;
            framesAtRun = widget.frames;
        });
        QCOMPARE(runs, 0);
        widget.update();
        QTRY_COMPARE(runs, 1);
        QCOMPARE(framesAtRun, before + 1);
        widget.update();
        QTRY_COMPARE(widget.frames, before + 2);
        QTest::qWait(20);
        QCOMPARE(runs, 1);
    }

    // A long step does not hold up what the frame itself left for the next turns of the
    // loop: the widget's follow-up of that paint has run when the step starts.
    void stepLeavesTheFramesFollowUpFirst()
    {
        CountingWidget widget;
        widget.resize(200, 100);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTRY_VERIFY(widget.frames > 0);
        QTest::qWait(20);
        const int before = widget.frames;
        int followUpsAtRun = -1;
        runAfterNextFrame(&widget, [&]() { followUpsAtRun = widget.followUps; });
        widget.update();
        QTRY_VERIFY(followUpsAtRun >= 0);
        QCOMPARE(widget.frames, before + 1);
        QCOMPARE(followUpsAtRun, before + 1);
    }

    // Without a frame to wait for, the step still runs: a hidden widget in the next turn,
    // a shown one that draws nothing once the limit has passed.
    void stepRunsWithoutAFrame_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("hidden widget") << false;
        QTest::newRow("no paint within the limit") << true;
    }

    void stepRunsWithoutAFrame()
    {
        QFETCH(bool, shown);
        CountingWidget widget;
        widget.resize(200, 100);
        if (shown) {
            widget.show();
            QVERIFY(QTest::qWaitForWindowExposed(&widget));
            QTRY_VERIFY(widget.frames > 0);
            QTest::qWait(20);
        }
        bool ran = false;
        QElapsedTimer waited;
        waited.start();
        runAfterNextFrame(
            &widget, [&]() { ran = true; }, 150);
        QVERIFY(!ran);
        QTRY_VERIFY(ran);
        if (shown)
            QVERIFY(waited.elapsed() >= 100);
    }

    // The step after the next paint of a widget not shown yet waits for its first paint,
    // and for no longer than the limit when the widget is never shown.
    void paintStepWaitsForAHiddenWidgetsFirstPaint_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown later") << true;
        QTest::newRow("never shown") << false;
    }

    void paintStepWaitsForAHiddenWidgetsFirstPaint()
    {
        QFETCH(bool, shown);
        CountingWidget widget;
        widget.resize(200, 100);
        int framesAtRun = -1;
        QElapsedTimer waited;
        waited.start();
        runAfterNextPaint(
            &widget, [&]() { framesAtRun = widget.frames; }, 150);
        QTest::qWait(30);
        QCOMPARE(framesAtRun, -1);
        if (shown) {
            widget.show();
            QTRY_COMPARE(framesAtRun, 1);
        } else {
            QTRY_COMPARE(framesAtRun, 0);
            QVERIFY(waited.elapsed() >= 100);
        }
    }

    // A step whose widget goes first never runs.
    void stepGoesWithItsWidget()
    {
        auto *widget = new CountingWidget;
        widget->resize(200, 100);
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget));
        bool ran = false;
        runAfterNextFrame(
            widget, [&]() { ran = true; }, 50);
        delete widget;
        QTest::qWait(100);
        QVERIFY(!ran);
    }
};

VELMORA_TEST(AfterNextFrameTest)
#include "AfterNextFrameTest.moc"
