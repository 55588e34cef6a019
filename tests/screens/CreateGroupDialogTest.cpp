/*
 * Opens the real dialog on a plain window and feeds it text as an input method would, then checks
 * what was sent and which notice the window shows. A case builds a Calls, passes its actions() to
 * the dialog, opens it, fills the fields and clicks a button. The actions write into the Calls
 * through a plain pointer, so it has to be alive whenever one runs. Some results are checked
 * straight after the click; the QTRY checks run the event loop until the reply has come through.
 */
#include "screens/CreateGroupDialog.h"
#include "support/TestRegistry.h"
#include "widgets/FloatingNotice.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace {

// Typing through the input method, as a Chinese input method commits its text.
void commitText(QWidget *field, const QString &text)
{
    field->setFocus();
    QInputMethodEvent event;
    event.setCommitString(text);
    // sendEvent() delivers before it returns and leaves the event with the caller, so a stack
    // object will do; postEvent() would take ownership and delete it.
    QCoreApplication::sendEvent(field, &event);
}

struct Calls
{
    QList<QPair<QString, QString>> created;
    bool answer = true;
    std::optional<QString> error;

    CreateGroupDialog::Actions actions()
    {
        CreateGroupDialog::Actions actions;
        // The texts are taken by value, so they live in the coroutine's own frame. The body waits
        // for nothing, which means the call is recorded before createGroup returns.
        actions.createGroup = [this](QString name, QString description) -> QCoro::Task<bool> {
            created.append({name, description});
            co_return bool(answer);
        };
        actions.errorMessage = [this]() { return error; };
        return actions;
    }
};

} // namespace

class CreateGroupDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void blankNameIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
        // U+3000 is the full-width blank of Chinese typing; a check for ASCII spaces alone would
        // accept it as a name.
        QTest::newRow("ideographic space") << QStringLiteral("\u3000");
    }
    void blankNameIsRefused()
    {
        QFETCH(QString, name);
        QWidget window;
        Calls calls;
        auto *dialog = new CreateGroupDialog(&window, calls.actions());
        dialog->open();
        commitText(dialog->nameField(), name);
        dialog->button(QStringLiteral("Create Group"))->click();
        QVERIFY(dialog->isOpen());
        QVERIFY(calls.created.isEmpty());
        // Ends the test when there is no notice, before the next lines dereference it.
        QVERIFY(FloatingNotice::current(&window));
        QCOMPARE(FloatingNotice::current(&window)->text(), QStringLiteral("Please enter group name"));
        QCOMPARE(FloatingNotice::current(&window)->tone(), NoticeTone::plain);
    }

    void createsWithTrimmedTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("sentName");
        QTest::addColumn<QString>("sentDescription");
        QTest::newRow("chinese") << QStringLiteral(" 家庭设备 ") << QStringLiteral("客厅和书房") << QStringLiteral("家庭设备")
                                 << QStringLiteral("客厅和书房");
        // Three blanks are trimmed to nothing. QCOMPARE treats a null and an empty QString as
        // equal, so either may be sent.
        QTest::newRow("blank description") << QStringLiteral("Work") << QStringLiteral("   ") << QStringLiteral("Work")
                                           << QString();
    }
    void createsWithTrimmedTexts()
    {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, sentName);
        QFETCH(QString, sentDescription);
        QWidget window;
        Calls calls;
        auto *dialog = new CreateGroupDialog(&window, calls.actions());
        dialog->open();
        commitText(dialog->nameField(), name);
        commitText(dialog->descriptionField(), description);
        // Trimming belongs to sending, not typing: the field still holds " 家庭设备 " with both
        // blanks, while createGroup gets "家庭设备".
        QCOMPARE(dialog->nameField()->text(), name);
        dialog->button(QStringLiteral("Create Group"))->click();
        QVERIFY(!dialog->isOpen());
        QTRY_COMPARE(calls.created.size(), 1);
        QCOMPARE(calls.created.first().first, sentName);
        QCOMPARE(calls.created.first().second, sentDescription);
        QTRY_VERIFY(FloatingNotice::current(&window));
        QCOMPARE(FloatingNotice::current(&window)->text(),
                 QStringLiteral("Group '%1' created successfully").arg(sentName));
    }

    void failureTellsTheReason_data()
    {
        QTest::addColumn<QString>("error"); // "-" for none
        QTest::addColumn<QString>("notice");
        QTest::newRow("server message") << QStringLiteral("群组名称已存在") << QStringLiteral("群组名称已存在");
        QTest::newRow("no message") << QStringLiteral("-") << QStringLiteral("Create group failed");
    }
    void failureTellsTheReason()
    {
        QFETCH(QString, error);
        QFETCH(QString, notice);
        QWidget window;
        Calls calls;
        calls.answer = false;
        // The marker leaves error unset, which is different from an error that is set but empty;
        // the dialog then has to fall back to "Create group failed".
        if (error != QLatin1String("-"))
            calls.error = error;
        auto *dialog = new CreateGroupDialog(&window, calls.actions());
        dialog->open();
        commitText(dialog->nameField(), QStringLiteral("A"));
        dialog->button(QStringLiteral("Create Group"))->click();
        QTRY_VERIFY(FloatingNotice::current(&window));
        QCOMPARE(FloatingNotice::current(&window)->text(), notice);
    }

    void cancelAndTapOutsideClose()
    {
        QWidget window;
        Calls calls;
        auto *dialog = new CreateGroupDialog(&window, calls.actions());
        dialog->open();
        QVERIFY(dialog->tapOutside());
        auto *second = new CreateGroupDialog(&window, calls.actions());
        second->open();
        second->button(QStringLiteral("Cancel"))->click();
        QVERIFY(!second->isOpen());
        // Both dialogs share this Calls, so one check covers the tap outside and the Cancel
        // button.
        QVERIFY(calls.created.isEmpty());
    }
};

// The class is defined in a .cpp file, so moc's output for it has to be included here, after the
// definition.
VELMORA_TEST(CreateGroupDialogTest)
#include "CreateGroupDialogTest.moc"
