/*
 * Drives two real windows and the sleep notification through short scripts of actions, and checks
 * which signals the process-wide lifecycle emits in answer. init() and cleanup() run around each
 * data row, so every row begins with both windows shown and the lifecycle not paused. The
 * lifecycle follows window events rather than the calls that cause them, which is why the tests
 * wait in settle() after a step before they look at or change anything else.
 */
#include "platform/AppLifecycle.h"
#include "support/TestRegistry.h"

#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>

Q_DECLARE_METATYPE(AppLifecycleState)

namespace {

enum class Action { Minimise, Hide, Restore, Show, FocusOther, Sleep, Wake };

void settle()
{
    // The lifecycle looks at the windows once their events have been handled.
    for (int i = 0; i < 5; ++i)
        QTest::qWait(10);
}

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template; addColumn
// needs the list of actions as a metatype.
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(QList<Action>)

class AppLifecycleTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        AppLifecycle::instance();
        m_main = std::make_unique<QWindow>();
        m_main->resize(200, 150);
        m_main->show();
        m_other = std::make_unique<QWindow>();
        m_other->resize(100, 100);
        m_other->show();
        settle();
        QVERIFY(!AppLifecycle::instance().isPaused());
    }

    void cleanup()
    {
        // Wakes first, so a row that stopped between Sleep and Wake cannot leave the shared
        // lifecycle asleep for the next init().
        AppLifecycle::instance().handlePrepareForSleep(false);
        m_main.reset();
        m_other.reset();
        settle();
    }

    void mapsWindowStates_data()
    {
        QTest::addColumn<QList<Action>>("actions");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("minimised, then restored")
            << QList<Action>{Action::Minimise, Action::Restore} << QStringList{"paused", "resumed"};
        QTest::newRow("hidden, then shown")
            << QList<Action>{Action::Hide, Action::Show} << QStringList{"paused", "resumed"};
        QTest::newRow("focus moves between windows") << QList<Action>{Action::FocusOther} << QStringList{};
        QTest::newRow("session sleeps and wakes")
            << QList<Action>{Action::Sleep, Action::Wake} << QStringList{"paused", "resumed"};
        // Minimise gives "paused", Sleep and Wake add nothing because both windows are still
        // minimised, and Restore gives "resumed": two signals from four actions.
        QTest::newRow("waking while minimised stays paused")
            << QList<Action>{Action::Minimise, Action::Sleep, Action::Wake, Action::Restore}
            << QStringList{"paused", "resumed"};
    }
    void mapsWindowStates()
    {
        QFETCH(QList<Action>, actions);
        QFETCH(QStringList, expected);

        AppLifecycle *lifecycle = &AppLifecycle::instance();
        QStringList seen;
        const auto pausedConnection = connect(lifecycle, &AppLifecycle::paused, this, [&] { seen << "paused"; });
        const auto resumedConnection = connect(lifecycle, &AppLifecycle::resumed, this, [&] { seen << "resumed"; });
        QSignalSpy states(lifecycle, &AppLifecycle::stateChanged);

        // Both windows go away together: the application is in the background only when
        // none of its windows is in front of the user.
        for (Action action : actions) {
            switch (action) {
            case Action::Minimise:
                m_main->showMinimized();
                m_other->showMinimized();
                break;
            case Action::Hide:
                m_main->hide();
                m_other->hide();
                break;
            case Action::Restore:
                // One window back is enough to resume; m_other stays minimised.
                m_main->showNormal();
                break;
            case Action::Show:
                m_other->show();
                break;
            case Action::FocusOther:
                // The wait lets the first activation be handled before focus is asked back;
                // otherwise the two requests could merge and no move would be tested.
                m_other->requestActivate();
                settle();
                m_main->requestActivate();
                break;
            case Action::Sleep:
                lifecycle->handlePrepareForSleep(true);
                break;
            case Action::Wake:
                lifecycle->handlePrepareForSleep(false);
                break;
            }
            settle();
        }
        // The lambdas write to the local list, but their context object outlives the row. They go
        // before the comparisons, which return on failure, so cleanup() cannot signal into a dead
        // list.
        disconnect(pausedConnection);
        disconnect(resumedConnection);
        QCOMPARE(seen, expected);
        // One state change for each expected signal, so a passing intermediate state would show up
        // here.
        QCOMPARE(states.count(), expected.size());
    }

    // m_main stays visible throughout, so neither minimising nor hiding the other window may
    // change the state.
    void oneWindowAwayIsNoPause()
    {
        QSignalSpy states(&AppLifecycle::instance(), &AppLifecycle::stateChanged);
        m_other->showMinimized();
        settle();
        m_other->hide();
        settle();
        QCOMPARE(states.count(), 0);
        QCOMPARE(AppLifecycle::instance().state(), AppLifecycleState::Resumed);
    }

private:
    std::unique_ptr<QWindow> m_main;
    std::unique_ptr<QWindow> m_other;
};

VELMORA_TEST(AppLifecycleTest)
#include "AppLifecycleTest.moc"
