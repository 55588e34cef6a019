#include "router/Navigator.h"
#include "support/TestRegistry.h"
#include "widgets/ModalDialog.h"
#include "widgets/ProgressDialog.h"

#include <QLabel>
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
        QCOMPARE(dialog->isOpen(), !dismissible);
        // A click on the card itself never closes it.
        if (!dismissible) {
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
        auto waiter = [&]() -> QCoro::Task<> {
            answer = co_await dialog->exec();
            finished = true;
        };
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
        QVariant answer = QStringLiteral("unset");
        bool finished = false;
        auto waiter = [&]() -> QCoro::Task<> {
            answer = co_await dialog->exec();
            finished = true;
        };
        auto task = waiter();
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

    void navigatorBackClosesTopDialogFirst()
    {
        QWidget window;
        auto *navigator = new Navigator(nullptr, &window);
        navigator->setBasePage(new QLabel(QStringLiteral("base")));
        navigator->push(new QLabel(QStringLiteral("settings")));
        auto *dialog = new ModalDialog(navigator->topPage());
        dialog->open();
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
