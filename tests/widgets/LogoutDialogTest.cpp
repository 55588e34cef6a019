/*
 * Walks the log-out flow from the confirmation dialog to each of its ends: cancelled, logged out,
 * refused by the server, failed with an error, or left without its page. The flow runs as a
 * coroutine task that the tests drive by clicking the buttons of the topmost dialog, while a
 * Recorder stands behind its two actions and counts the calls. Delays are stepped with a
 * ManualClock, so each timed change is checked one millisecond before it is due and again when it
 * is due. QTRY checks let the event loop carry the coroutine on.
 */
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "widgets/FloatingNotice.h"
#include "widgets/LogoutDialog.h"
#include "widgets/ModalDialog.h"

#include <QPushButton>
#include <QTest>

namespace {

// The three ways logout can end: it returns true, returns false, or throws. The flow treats the
// last two differently, as only a refusal offers Retry and Force Logout.
enum class Road { success, refused, failure };

struct Recorder
{
    Road road = Road::success;
    int logoutCalls = 0;
    int loginMoves = 0;

    // Both callbacks keep a pointer to this recorder, so it must outlive the flow. The tests
    // declare it before the task, which makes it go last.
    LogoutDialog::Actions actions()
    {
        LogoutDialog::Actions actions;
        actions.logout = [this]() -> QCoro::Task<bool> {
            ++logoutCalls;
            // The road is read when logout is called, not when the actions are made, so a test can
            // change the answer between two attempts.
            if (road == Road::failure)
                throw AppError(QStringLiteral("服务器错误"));
            co_return road == Road::success;
        };
        actions.goToLogin = [this]() { ++loginMoves; };
        return actions;
    }
};

// Gives null when no dialog is open, which is how the tests check that the flow has closed its
// own.
ModalDialog *top(QWidget *window)
{
    return ModalDialog::topDialog(window);
}

} // namespace

class LogoutDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cancelEndsTheFlow()
    {
        QWidget window;
        Recorder recorder;
        auto task = LogoutDialog::showLogoutConfirmDialog(&window, recorder.actions());
        ModalDialog *confirm = top(&window);
        QCOMPARE(confirm->titleText(), QStringLiteral("Logout"));
        QVERIFY(!confirm->tapOutside());
        confirm->button(QStringLiteral("Cancel"))->click();
        QTRY_VERIFY(task.isReady());
        QCOMPARE(recorder.logoutCalls, 0);
        QVERIFY(!top(&window));
    }

    void successShowsGreenNoticeThenLogin()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        Recorder recorder;
        auto task = LogoutDialog::showLogoutConfirmDialog(&window, recorder.actions());
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_COMPARE(recorder.logoutCalls, 1);
        QTRY_VERIFY(FloatingNotice::current(&window));
        FloatingNotice *notice = FloatingNotice::current(&window);
        QCOMPARE(notice->text(), QStringLiteral("Logged out successfully"));
        QCOMPARE(notice->background(), QColor(0xFF10B981));
        QCOMPARE(notice->durationMs(), 2000);
        QVERIFY(!top(&window)); // the waiting dialog has closed
        // The move to the login page is due 500 ms after the success: 499 ms leave the count at 0
        // and one more makes it 1. The notice, set for 2000 ms, has not run out by then.
        clock.advance(499);
        QCOMPARE(recorder.loginMoves, 0);
        clock.advance(1);
        QCOMPARE(recorder.loginMoves, 1);
    }

    void refusedShowsNoticeThenFailureDialog()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        Recorder recorder;
        recorder.road = Road::refused;
        auto task = LogoutDialog::showLogoutConfirmDialog(&window, recorder.actions());
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_VERIFY(FloatingNotice::current(&window));
        FloatingNotice *notice = FloatingNotice::current(&window);
        QCOMPARE(notice->text(), QStringLiteral("Error logging out"));
        QCOMPARE(notice->background(), QColor(0xFFEC445A));
        QCOMPARE(notice->durationMs(), 3000);
        QVERIFY(!top(&window));
        // The failure dialog comes 2000 ms after the refusal, while the notice is set for 3000 ms,
        // so the two overlap.
        clock.advance(1999);
        QVERIFY(!top(&window));
        clock.advance(1);
        ModalDialog *failure = top(&window);
        QVERIFY(failure);
        QCOMPARE(failure->titleText(), QStringLiteral("Logout failed"));
        QVERIFY(!failure->tapOutside());

        // Retry leads back to the confirmation, whose Confirm logs out once more.
        failure->button(QStringLiteral("Retry"))->click();
        // The title is compared as well, because the failure dialog may still be the topmost one
        // just after the click.
        QTRY_VERIFY(top(&window) && top(&window)->titleText() == QStringLiteral("Logout"));
        recorder.road = Road::success;
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_COMPARE(recorder.logoutCalls, 2);
        // The second attempt succeeds and goes through the same 500 ms wait before the login page.
        clock.advance(500);
        QCOMPARE(recorder.loginMoves, 1);
    }

    void forceLogoutGoesToLoginWithoutAnotherCall()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        Recorder recorder;
        recorder.road = Road::refused;
        auto task = LogoutDialog::showLogoutConfirmDialog(&window, recorder.actions());
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_COMPARE(recorder.logoutCalls, 1);
        QTRY_VERIFY(FloatingNotice::current(&window));
        // Steps over the wait for the failure dialog, whose Force Logout button is clicked next.
        clock.advance(2000);
        top(&window)->button(QStringLiteral("Force Logout"))->click();
        // There is no further wait on this road: the move has happened by the time click()
        // returns.
        QCOMPARE(recorder.loginMoves, 1);
        QCOMPARE(recorder.logoutCalls, 1);
        QVERIFY(!top(&window));
    }

    void failureShowsErrorNoticeOnly()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        Recorder recorder;
        recorder.road = Road::failure;
        auto task = LogoutDialog::showLogoutConfirmDialog(&window, recorder.actions());
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_VERIFY(FloatingNotice::current(&window));
        QCOMPARE(FloatingNotice::current(&window)->text(), QStringLiteral("Logout failed: Exception: 服务器错误"));
        QCOMPARE(FloatingNotice::current(&window)->background(), QColor(0xFFEC445A));
        QVERIFY(!top(&window));
        // Well past the 2000 ms after which a refusal would open its dialog, so a thrown error
        // leads to no dialog and no login page.
        clock.advance(5000);
        QVERIFY(!top(&window));
        QCOMPARE(recorder.loginMoves, 0);
    }

    void goneCallerShowsNothingMore()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        // The page is the flow's parent and is deleted below, so it is made with new. The window
        // outlives it and remains the place to look for dialogs and notices.
        auto *page = new QWidget(&window);
        Recorder recorder;
        LogoutDialog::Actions actions = recorder.actions();
        // The redirect removes the page while the log-out runs.
        actions.logout = [&recorder, page]() -> QCoro::Task<bool> {
            ++recorder.logoutCalls;
            delete page;
            co_return true;
        };
        auto task = LogoutDialog::showLogoutConfirmDialog(page, actions);
        top(&window)->button(QStringLiteral("Confirm"))->click();
        QTRY_COMPARE(recorder.logoutCalls, 1);
        QTRY_VERIFY(task.isReady());
        QVERIFY(!FloatingNotice::current(&window));
        QVERIFY(!top(&window)); // the waiting dialog closed itself all the same
        // Twice the 500 ms of the successful road: although the log-out returned true, the flow
        // does not move to the login page once its page is gone.
        clock.advance(1000);
        QCOMPARE(recorder.loginMoves, 0);
    }
};

VELMORA_TEST(LogoutDialogTest)
#include "LogoutDialogTest.moc"
