/*
 * Drives the update dialog in its two modes: optional, which can be left, and forced, which stays
 * open on Escape and after the download page has opened. A made-up version result selects the
 * mode, and a fake page opener counts its calls and reports success or failure. The tests click
 * buttons and read the outcome from isOpen, the button texts and ModalDialog::openDialogs, the
 * dialogs open on the window. A failed opening stacks an error dialog on top, whose Retry starts
 * the opening again.
 */
#include "support/TestRegistry.h"
#include "widgets/ForceUpdateDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// needsUpdate is true in each result, so the tests vary only the mode and the message. An empty
// message, the default, makes the dialog leave out its description section.
VersionCheckResult result(bool forced, const QString &message = {})
{
    VersionCheckResult r;
    r.needsUpdate = true;
    r.isForceUpdate = forced;
    r.currentVersion = QStringLiteral("1.1.0");
    r.latestVersion = QStringLiteral("2.0.0");
    r.updateMessage = message;
    r.downloadUrl = QStringLiteral("https://example.invalid/download");
    return r;
}

QStringList buttonTexts(const ModalDialog *dialog)
{
    QStringList texts;
    for (QPushButton *button : dialog->buttons())
        texts << button->text();
    return texts;
}

// The whole label text has to match; a label that merely contains the text does not count.
bool showsText(const QWidget *root, const QString &text)
{
    for (const QLabel *label : root->findChildren<QLabel *>()) {
        if (label->text() == text)
            return true;
    }
    return false;
}

ForceUpdateDialog::PageOpener opener(bool opens, int *calls)
{
    // A coroutine lambda reads its captures through the lambda object, so that object must outlive
    // the running body. With no co_await inside, the body does not suspend between counting the
    // call and returning.
    return [opens, calls](QString, QJsonObject) -> QCoro::Task<bool> {
        ++*calls;
        co_return bool(opens);
    };
}

} // namespace

class ForceUpdateDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void buttonsAndSections_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("title");
        // Notes add a section but leave the buttons alone; only forced mode changes them, by
        // taking Later away.
        QTest::newRow("optional") << false << QString() << QStringList{"Later", "Retry", "Update Now"}
                                  << "Update Available";
        QTest::newRow("optional with notes") << false << QStringLiteral("Faster sync") << QStringList{"Later", "Retry", "Update Now"}
                                             << "Update Available";
        QTest::newRow("forced") << true << QString() << QStringList{"Retry", "Update Now"} << "Force Update Required";
    }
    void buttonsAndSections()
    {
        QFETCH(bool, forced);
        QFETCH(QString, message);
        QFETCH(QStringList, buttons);
        QFETCH(QString, title);
        QWidget window;
        auto *dialog = new ForceUpdateDialog(&window, result(forced, message), {});
        dialog->open();
        QCOMPARE(buttonTexts(dialog), buttons);
        QCOMPARE(dialog->titleText(), title);
        QCOMPARE(showsText(dialog, QStringLiteral("Update Description")), !message.isEmpty());
        QCOMPARE(showsText(dialog, QStringLiteral("2.0.0")), true);
        QCOMPARE(showsText(dialog, QStringLiteral("Current version is no longer supported, please update immediately for the best experience")),
                 forced);
        // Holds in both modes: even an optional update is not dismissed by a click beside the
        // dialog.
        QVERIFY(!dialog->barrierDismissible());
    }

    void backAction_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional closes") << false;
        QTest::newRow("forced stays") << true;
    }
    void backAction()
    {
        QFETCH(bool, forced);
        QWidget window;
        auto *dialog = new ForceUpdateDialog(&window, result(forced), {});
        dialog->open();
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(dialog->isOpen(), forced);
        // In the optional row Escape has already closed the dialog, in the forced row it is still
        // open; both must answer false.
        QVERIFY(!dialog->tapOutside());
    }

    void retryClosesThenRuns_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional") << false;
        QTest::newRow("forced") << true;
    }
    void retryClosesThenRuns()
    {
        QFETCH(bool, forced);
        QWidget window;
        // Starts as true so that only the callback, finding the dialog closed, can turn it false.
        bool wasOpenDuringRetry = true;
        // Declared ahead of its creation because the callback captures the variable by reference
        // and reads it at click time, once it has been assigned.
        ForceUpdateDialog *dialog = nullptr;
        int retries = 0;
        dialog = new ForceUpdateDialog(&window, result(forced), [&]() {
            ++retries;
            wasOpenDuringRetry = dialog->isOpen();
        });
        dialog->open();
        dialog->button(QStringLiteral("Retry"))->click();
        QCOMPARE(retries, 1);
        QVERIFY(!wasOpenDuringRetry);
    }

    void laterCloses()
    {
        QWidget window;
        auto *dialog = new ForceUpdateDialog(&window, result(false), {});
        dialog->open();
        dialog->button(QStringLiteral("Later"))->click();
        QVERIFY(!dialog->isOpen());
    }

    void openedPage_data()
    {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional closes") << false;
        QTest::newRow("forced stays") << true;
    }
    void openedPage()
    {
        QFETCH(bool, forced);
        QWidget window;
        int calls = 0;
        auto *dialog = new ForceUpdateDialog(&window, result(forced), {}, opener(true, &calls));
        dialog->open();
        dialog->button(QStringLiteral("Update Now"))->click();
        // The opener returns a task, so its outcome may arrive after click() has returned.
        // QTRY_COMPARE keeps the event loop running until the value matches or the wait times out.
        QTRY_COMPARE(calls, 1);
        QTRY_COMPARE(ModalDialog::openDialogs(&window).size(), forced ? 1 : 0);
        QCOMPARE(dialog->isOpen(), forced);
        if (forced)
            QCOMPARE(buttonTexts(dialog), (QStringList{"Retry", "Update Now"}));
    }

    void unopenablePageShowsErrorAndRetryLeavesNoWaitingDialog()
    {
        QWidget window;
        int calls = 0;
        auto *dialog = new ForceUpdateDialog(&window, result(false), {}, opener(false, &calls));
        dialog->open();
        dialog->button(QStringLiteral("Update Now"))->click();
        // Each round expects two dialogs, the update dialog and one error; a dialog left over from
        // the round before would make three. The call count equals the round because the first
        // click made call 1 and each Retry adds one, so the Retry of round 3 makes call 4.
        for (int round = 1; round <= 3; ++round) {
            QTRY_COMPARE(ModalDialog::openDialogs(&window).size(), 2);
            ModalDialog *error = ModalDialog::topDialog(&window);
            QCOMPARE(error->titleText(), QStringLiteral("Update Failed"));
            QCOMPARE(calls, round);
            error->button(QStringLiteral("Retry"))->click();
        }
        QTRY_COMPARE(ModalDialog::openDialogs(&window).size(), 2);
        ModalDialog::topDialog(&window)->button(QStringLiteral("Cancel"))->click();
        // Cancel takes away only the error, and the original dialog is the single one left.
        QCOMPARE(ModalDialog::openDialogs(&window), (QList<ModalDialog *>{dialog}));
    }
};

VELMORA_TEST(ForceUpdateDialogTest)
#include "ForceUpdateDialogTest.moc"
