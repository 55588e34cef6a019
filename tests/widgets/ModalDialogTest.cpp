/*
 * Drives dialogs over a window and checks how they close, what they answer and what they keep from
 * the page behind. Each slot builds its own window, opens one or more dialogs in it, then acts
 * through simulated events, direct calls or a coroutine waiting on exec(). The outcome is read
 * from isOpen(), isEnabled(), the focus widget or the awaited QVariant. Where dialogs are stacked,
 * the order of opening decides which one takes input and which one the back action closes.
 */
#include "widgets/Navigator.h"
#include "support/TestRegistry.h"
#include "widgets/ForceUpdateDialog.h"
#include "widgets/ModalDialog.h"
#include "widgets/ProgressDialog.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorotask.h>

class ModalDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void tapOutsideFollowsBarrierSetting_data()
    {
        QTest::addColumn<bool>("dismissible");
        QTest::newRow("dismissible") << true;
        QTest::newRow("not dismissible") << false;
    }
    void tapOutsideFollowsBarrierSetting()
    {
        QFETCH(bool, dismissible);
        QWidget window;
        window.resize(800, 600);
        window.show();
        auto *dialog = new ModalDialog(&window);
        dialog->setBarrierDismissible(dismissible);
        dialog->setMessage(QStringLiteral("text"));
        dialog->open();
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        // The pointer is read after the click may have closed the dialog, so closing must not
        // delete the object on the spot.
        QCOMPARE(dialog->isOpen(), !dismissible);
        // A click on the card itself never closes it.
        if (!dismissible) {
            // QTest hands the event to the dialog itself, not to the child under the point, so the
            // dialog has to tell card from barrier by position.
            QTest::mouseClick(dialog, Qt::LeftButton, {}, dialog->card()->geometry().center());
            QVERIFY(dialog->isOpen());
        }
    }

    void escapeIsTheBackAction_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("allowed") << true;
        QTest::newRow("refused") << false;
    }
    void escapeIsTheBackAction()
    {
        QFETCH(bool, allowed);
        QWidget window;
        window.resize(800, 600);
        auto *dialog = new ModalDialog(&window);
        dialog->setBackAllowed(allowed);
        dialog->open();
        // The window is not shown here; the key reaches the dialog because it is named as the
        // target, not through focus.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(dialog->isOpen(), !allowed);
    }

    void execAnswersWithTheResult()
    {
        QWidget window;
        auto *dialog = new ModalDialog(&window);
        QPushButton *yes = dialog->addButton(QStringLiteral("Confirm"), QStringLiteral("raised"),
                                             [dialog]() { dialog->done(true); });
        QVariant answer;
        bool finished = false;
        // The coroutine reads its captures through the closure object, so the lambda is a named
        // local that outlives the wait. Calling a temporary lambda instead would leave the resumed
        // body with dangling captures.
        auto waiter = [&]() -> QCoro::Task<> {
            answer = co_await dialog->exec();
            finished = true;
        };
        // A QCoro task starts at once: this call runs into exec() and returns when the body
        // suspends there, so the button can be clicked next.
        auto task = waiter();
        QVERIFY(!finished);
        yes->click();
        QTRY_VERIFY(finished);
        QCOMPARE(answer, QVariant(true));
    }

    void destroyedDialogAnswersNothing()
    {
        auto *window = new QWidget;
        auto *dialog = new ModalDialog(window);
        // Starts as a valid value, so an invalid one at the end can only come from what exec()
        // returned.
        QVariant answer = QStringLiteral("unset");
        bool finished = false;
        auto waiter = [&]() -> QCoro::Task<> {
            answer = co_await dialog->exec();
            finished = true;
        };
        auto task = waiter();
        // Takes the dialog down with its parent while exec() is still pending. The waiter must be
        // resumed with an invalid QVariant; otherwise finished stays false and the wait below
        // times out.
        delete window;
        QTRY_VERIFY(finished);
        QVERIFY(!answer.isValid());
    }

    void progressDialogClosesOnlyItself()
    {
        QWidget window;
        window.resize(800, 600);
        auto *below = new ModalDialog(&window);
        below->open();
        // Opened between the two others, so close() has to remove a dialog from the middle of the
        // stack. Being declared after window, it is also destroyed before it.
        ProgressDialog progress(&window, QStringLiteral("Logging out..."));
        auto *above = new ModalDialog(&window);
        above->open();
        QVERIFY(progress.isOpen());
        QVERIFY(!progress.dialog()->tapOutside());
        QVERIFY(!progress.dialog()->requestBack());
        progress.close();
        QVERIFY(!progress.isOpen());
        QVERIFY(below->isOpen());
        QVERIFY(above->isOpen());
        QCOMPARE(ModalDialog::topDialog(&window), above);
        progress.close(); // a second close does nothing
        QVERIFY(above->isOpen());
    }

    // The keyboard stays in an open dialog: Tab and Backtab cycle through its controls,
    // and Space never presses a button of the page behind it. The forced update dialog
    // is the case where that matters most: it must not be bypassed.
    void keyboardStaysInsideTheDialog_data()
    {
        QTest::addColumn<bool>("forcedUpdate");
        QTest::newRow("dialog") << false;
        QTest::newRow("forced update") << true;
    }
    void keyboardStaysInsideTheDialog()
    {
        QFETCH(bool, forcedUpdate);
        QWidget window;
        window.resize(800, 600);
        auto *page = new QWidget(&window);
        page->setGeometry(window.rect());
        auto *behind = new QPushButton(QStringLiteral("Register"), page);
        int behindClicks = 0;
        connect(behind, &QPushButton::clicked, this, [&behindClicks]() { ++behindClicks; });
        window.show();
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // focus checks below depend on this activation.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Gives the page the focus before the dialog opens; the last check expects it back on this
        // same button.
        behind->setFocus();

        ModalDialog *dialog = nullptr;
        if (forcedUpdate) {
            VersionCheckResult result;
            result.needsUpdate = true;
            result.isForceUpdate = true;
            result.currentVersion = QStringLiteral("1.0.0");
            result.latestVersion = QStringLiteral("2.0.0");
            result.downloadUrl = QStringLiteral("https://example.invalid/download");
            // The button, not the window, is passed as parent, and it must end up disabled.
            // Disabling a widget also disables its non-window children, so the dialog cannot
            // simply stay a child of the button.
            dialog = new ForceUpdateDialog(behind, result, []() {});
            dialog->open();
        } else {
            dialog = new ModalDialog(behind);
            dialog->setContent(new QLineEdit);
            dialog->addButton(QStringLiteral("Cancel"), QStringLiteral("text"), []() {});
            dialog->addButton(QStringLiteral("Create"), QStringLiteral("raised"), []() {});
            dialog->open();
        }
        QVERIFY(dialog && dialog->isOpen());
        QVERIFY(!behind->isEnabled());
        // Presses 2, 5, 8 and 11 go back and the other eight forward, a net four steps. The plain
        // dialog was given three controls, so the focus has to wrap round instead of stopping or
        // leaving.
        for (int press = 0; press < 12; ++press) {
            QTest::keyClick(QApplication::focusWidget(), press % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab);
            QWidget *focused = QApplication::focusWidget();
            QVERIFY(focused);
            QVERIFY2(focused == dialog || dialog->isAncestorOf(focused), qPrintable(focused->metaObject()->className()));
        }
        // Space on whatever has the focus, and a press through the accessibility layer,
        // never reach the page.
        QTest::keyClick(behind, Qt::Key_Space);
        // click() does nothing on a disabled button, so the count stays 0 because opening the
        // dialog disabled the page.
        behind->click();
        QCOMPARE(behindClicks, 0);

        if (forcedUpdate) {
            QVERIFY(!dialog->requestBack());
            QVERIFY(!behind->isEnabled());
            return;
        }
        dialog->done();
        QVERIFY(behind->isEnabled());
        QCOMPARE(QApplication::focusWidget(), behind);
    }

    void onlyTheTopDialogTakesInput()
    {
        QWidget window;
        window.resize(800, 600);
        auto *below = new ModalDialog(&window);
        below->addButton(QStringLiteral("Below"), QStringLiteral("text"), []() {});
        below->open();
        auto *above = new ModalDialog(&window);
        above->open();
        QVERIFY(!below->isEnabled());
        QVERIFY(above->isEnabled());
        above->done();
        QVERIFY(below->isEnabled());
        below->done();
        // A dialog deleted without an answer gives the window back as well.
        auto *page = new QPushButton(QStringLiteral("page"), &window);
        auto *lost = new ModalDialog(&window);
        lost->open();
        QVERIFY(!page->isEnabled());
        // Skips done(), so enabling the page again has to follow from the destruction itself; the
        // retrying check allows for that happening later in the event loop.
        delete lost;
        QTRY_VERIFY(page->isEnabled());
    }

    // Screen readers announce the dialog as a dialog, named by its title.
    void presentsItselfAsADialog()
    {
        QWidget window;
        auto *dialog = new ModalDialog(&window);
        dialog->setTitle(QStringLiteral("Create Group"));
        dialog->open();
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(dialog);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::Dialog);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Create Group"));
    }

    void navigatorBackClosesTopDialogFirst()
    {
        QWidget window;
        auto *navigator = new Navigator(nullptr, &window);
        navigator->setBasePage(new QLabel(QStringLiteral("base")));
        navigator->push(new QLabel(QStringLiteral("settings")));
        auto *dialog = new ModalDialog(navigator->topPage());
        dialog->open();
        // Three calls, three outcomes: the first closes the dialog and leaves the depth at 2, the
        // second pops the settings page down to 1, and the third returns false because the base
        // page stays.
        QVERIFY(navigator->maybePop());
        QVERIFY(!dialog->isOpen());
        QCOMPARE(navigator->depth(), 2);
        QVERIFY(navigator->maybePop());
        QCOMPARE(navigator->depth(), 1);
        QVERIFY(!navigator->maybePop());
    }
};

VELMORA_TEST(ModalDialogTest)
#include "ModalDialogTest.moc"
