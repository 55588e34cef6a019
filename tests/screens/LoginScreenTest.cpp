/*
 * Checks the login screen while a registration is running, after it succeeds and after it fails.
 * Each case hands the screen's state a coroutine in place of real registration, clicks the button
 * and then watches the state, the button and the floating notice.
 */
#include "screens/LoginScreen.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "widgets/FloatingNotice.h"

#include <QPushButton>

#include <qcoro/qcorotimer.h>
#include <QTest>

namespace {

// Lets a test hold a registration open and count how often one was started. The coroutine refers
// to it by reference, so it has to outlive the screen.
struct Gate
{
    bool open = false;
    int calls = 0;
};

} // namespace

class LoginScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void busyWhileRegistering()
    {
        Gate gate;
        auto *state = new LoginScreenState([&gate]() -> QCoro::Task<LoginScreenState::Outcome> {
            ++gate.calls;
            // Sleeping between looks at the flag returns control to the event loop, so the test
            // can go on while the registration is pending.
            while (!gate.open)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            co_return LoginScreenState::Outcome{true, {}};
        });
        LoginScreen screen(state);
        QPushButton *button = screen.registerButton();
        QCOMPARE(button->accessibleName(), QStringLiteral("Register Device"));
        button->click();
        // Checked without waiting: the click itself must already have put the state into its busy
        // phase.
        QVERIFY(state->isRegistering());
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->accessibleName(), QStringLiteral("Registering..."));
        state->registerDevice(); // a second start while busy does nothing
        QCOMPARE(gate.calls, 1);
        gate.open = true;
        QTRY_VERIFY(!state->isRegistering());
        QVERIFY(button->isEnabled());
        QVERIFY(!FloatingNotice::current(&screen));
    }

    void failureShowsNotice_data()
    {
        QTest::addColumn<bool>("raises");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("notice");
        // Failure arrives in two ways, as an outcome whose error already begins with "Exception: "
        // or as a thrown AppError without it. The notice must carry that prefix exactly once in
        // both.
        QTest::newRow("still logged out") << false << QStringLiteral("Exception: 网络连接失败")
                                          << QStringLiteral("Device registration failed: Exception: 网络连接失败");
        QTest::newRow("raised") << true << QStringLiteral("服务器不可达")
                                << QStringLiteral("Device registration failed: Exception: 服务器不可达");
    }
    void failureShowsNotice()
    {
        QFETCH(bool, raises);
        QFETCH(QString, error);
        QFETCH(QString, notice);
        auto *state = new LoginScreenState([raises, error]() -> QCoro::Task<LoginScreenState::Outcome> {
            if (raises)
                throw AppError(error);
            co_return LoginScreenState::Outcome{false, error};
        });
        LoginScreen screen(state);
        screen.registerButton()->click();
        QTRY_VERIFY(FloatingNotice::current(&screen));
        QCOMPARE(FloatingNotice::current(&screen)->text(), notice);
        QCOMPARE(FloatingNotice::current(&screen)->tone(), NoticeTone::error);
        // After a failure the button must be usable again, so that the person can retry.
        QVERIFY(screen.registerButton()->isEnabled());
    }
};

VELMORA_TEST(LoginScreenTest)
#include "LoginScreenTest.moc"
