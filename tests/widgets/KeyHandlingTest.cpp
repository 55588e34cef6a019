/*
 * Sends one key to one kind of control at a time and checks what came of it: a click, a closed
 * popup, an opened menu, a key passed to the parent, or nothing. KeyActivation is installed before
 * each test row and removed after it, so the rows run with the same application-wide handling and
 * leave none behind. keysPerControlKind() builds the control a row names, gives it the focus,
 * sends the key and then looks at the counters and flags that the control's signals and callbacks
 * have set. A separate test covers auto-repeat.
 */
#include "models/MessageListModel.h"
#include "support/TestRegistry.h"
#include "widgets/ConnectionStatusWidget.h"
#include "widgets/KeyActivation.h"
#include "widgets/MessageListView.h"
#include "widgets/ModalDialog.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// The file fields are what set the two lists apart: with them Enter on the message activates it,
// without them Enter does nothing.
ChatMessageRecord message(const QString &id, bool withFile)
{
    ChatMessageRecord record{{"id", id},
                             {"text", QStringLiteral("hello")},
                             {"timestamp", QStringLiteral("2024-01-01T00:00:00.000Z")},
                             {"isMe", false},
                             {"status", "sent"}};
    if (withFile) {
        record.insert(QStringLiteral("fileType"), QStringLiteral("document"));
        record.insert(QStringLiteral("fileName"), QStringLiteral("report.pdf"));
    }
    return record;
}

// A connection that is up and sends nothing anywhere.
ConnectionStatusModel::Backend quietConnection()
{
    ConnectionStatusModel::Backend backend;
    backend.connectionState = []() { return ConnectionState::Connected; };
    backend.emitEvent = [](const QString &, const QJsonObject &) {};
    // The coroutine has nothing to wait for, so it finishes with true as soon as it is called.
    backend.reconnect = []() -> QCoro::Task<bool> { co_return true; };
    backend.disconnect = []() {};
    backend.connectionInfo = []() { return QJsonObject(); };
    return backend;
}

} // namespace

// What Enter, Space and Escape do on each kind of control the window has, with the
// application's key handling installed as the program installs it.
class KeyHandlingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each data row, not just around each function, so
    // every row gets a fresh handler.
    void init() { m_activation.reset(KeyActivation::install()); }
    void cleanup() { m_activation.reset(); }

    void keysPerControlKind_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // One of "activated", "closed", "menu", "passed on" and "nothing". An unknown word would
        // be checked as "nothing", because that is the last branch of the comparison.
        QTest::addColumn<QString>("effect");
        const int none = Qt::NoModifier;
        QTest::newRow("push button, Enter") << "push button" << int(Qt::Key_Return) << none << "activated";
        // The keypad's Enter is a key of its own and arrives with the keypad modifier, which must
        // not count as a modifier that blocks activation as Control does two rows below.
        QTest::newRow("push button, keypad Enter") << "push button" << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                                   << "activated";
        QTest::newRow("push button, Space") << "push button" << int(Qt::Key_Space) << none << "activated";
        QTest::newRow("push button, Escape") << "push button" << int(Qt::Key_Escape) << none << "nothing";
        QTest::newRow("push button, Control+Enter") << "push button" << int(Qt::Key_Return)
                                                    << int(Qt::ControlModifier) << "nothing";
        QTest::newRow("tool button, Enter") << "tool button" << int(Qt::Key_Return) << none << "activated";
        QTest::newRow("tool button, Space") << "tool button" << int(Qt::Key_Space) << none << "activated";
        QTest::newRow("own button (indicator), Enter") << "indicator" << int(Qt::Key_Return) << none << "activated";
        QTest::newRow("own button (indicator), Space") << "indicator" << int(Qt::Key_Space) << none << "activated";
        QTest::newRow("dialog button, Enter") << "dialog" << int(Qt::Key_Return) << none << "activated";
        QTest::newRow("dialog, Escape") << "dialog" << int(Qt::Key_Escape) << none << "closed";
        QTest::newRow("sheet, Escape") << "sheet" << int(Qt::Key_Escape) << none << "closed";
        QTest::newRow("menu, Escape") << "menu" << int(Qt::Key_Escape) << none << "closed";
        QTest::newRow("message list, Shift+F10") << "list" << int(Qt::Key_F10) << int(Qt::ShiftModifier) << "menu";
        QTest::newRow("message list, menu key") << "list" << int(Qt::Key_Menu) << none << "menu";
        // The same key on the same widget gives two results: the message with a file is activated,
        // the plain text in the next row is not.
        QTest::newRow("message list, Enter on a file") << "file list" << int(Qt::Key_Return) << none << "activated";
        QTest::newRow("message list, Enter on a text") << "list" << int(Qt::Key_Return) << none << "nothing";
        QTest::newRow("message list, Escape") << "list" << int(Qt::Key_Escape) << none << "passed on";
    }
    void keysPerControlKind()
    {
        QFETCH(QString, kind);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, effect);

        QWidget window;
        window.resize(600, 500);
        auto *layout = new QVBoxLayout(&window);
        QWidget *target = nullptr;
        int activations = 0;
        // Both functions stay empty unless the chosen kind fills them in, and calling an empty
        // std::function throws. A row that expects "closed" must therefore name a dialog, a sheet
        // or a menu, and one that expects "menu" must name a list.
        std::function<bool()> closed;
        std::function<bool()> menuOpened;
        MessageListModel model;
        bool passedOn = false;
        bool opened = false;

        if (kind == QLatin1String("push button") || kind == QLatin1String("tool button")
            || kind == QLatin1String("indicator")) {
            QAbstractButton *button = nullptr;
            if (kind == QLatin1String("push button"))
                button = new QPushButton(QStringLiteral("Go"), &window);
            else if (kind == QLatin1String("tool button"))
                button = new QToolButton(&window);
            else
                button = new ConnectionStatusWidget(new ConnectionStatusModel(quietConnection()), &window);
            // Button classes differ in their default focus policy, so the three kinds are given
            // the same one here.
            button->setFocusPolicy(Qt::StrongFocus);
            layout->addWidget(button);
            connect(button, &QAbstractButton::clicked, this, [&activations]() { ++activations; });
            target = button;
        } else if (kind == QLatin1String("list") || kind == QLatin1String("file list")) {
            auto *list = new MessageListView(&window);
            list->setMessageModel(&model);
            // The list holds this one message, so keys that act on a message have only m1 to act
            // on.
            model.setMessages({message(QStringLiteral("m1"), kind == QLatin1String("file list"))});
            layout->addWidget(list);
            connect(list, &MessageListView::fileActivated, this, [&activations]() { ++activations; });
            connect(list, &MessageListView::actionMenuRequested, this, [&opened](const QString &id) {
                // The flag is set just for the id of the message in the list, so a menu asked for
                // with another id would fail the row.
                opened = id == QLatin1String("m1");
            });
            menuOpened = [&opened]() { return opened; };
            // What the list declines goes to its parent, as the screen's own keys do.
            struct ParentKeys : QObject
            {
                // The filter sits on the window while the key is sent to the list, so a key press
                // seen here has been ignored by the list and has travelled up to its parent. It
                // returns false, so it watches the event without stopping it.
                bool *seen;
                explicit ParentKeys(bool *flag) : seen(flag) { }
                bool eventFilter(QObject *, QEvent *event) override
                {
                    if (event->type() == QEvent::KeyPress)
                        *seen = true;
                    return false;
                }
            };
            auto *parentKeys = new ParentKeys(&passedOn);
            parentKeys->setParent(&window);
            window.installEventFilter(parentKeys);
            target = list;
        }

        // A widget has the keyboard focus only in the active window, so the window must be shown
        // and active before the focus is set and checked below.
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        ModalDialog *dialog = nullptr;
        QPointer<QMenu> menu;
        if (kind == QLatin1String("dialog") || kind == QLatin1String("sheet")) {
            dialog = kind == QLatin1String("dialog") ? new ModalDialog(&window)
                                                     : new BottomSheet(&window);
            dialog->setTitle(QStringLiteral("Title"));
            QPushButton *button = dialog->addButton(QStringLiteral("OK"), QStringLiteral("text"), [&activations]() {
                ++activations;
            });
            dialog->open();
            // The dialog may delete itself on closing. The guarded pointer then turns null, and
            // closed() counts a deleted dialog and one that is merely no longer open alike.
            QPointer<ModalDialog> guard(dialog);
            closed = [guard]() { return !guard || !guard->isOpen(); };
            // The dialog's own focus for Escape; a focused button for Enter.
            target = key == Qt::Key_Escape ? static_cast<QWidget *>(dialog) : button;
        } else if (kind == QLatin1String("menu")) {
            menu = new QMenu(&window);
            menu->addAction(QStringLiteral("One"));
            // popup() returns at once, where exec() would block in its own event loop and the key
            // below would not be sent.
            menu->popup(window.mapToGlobal(QPoint(20, 20)));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            closed = [menu]() { return !menu || !menu->isVisible(); };
            target = menu;
        }
        QVERIFY(target);
        // A menu that is popped up takes the keyboard without being given the focus, so it skips
        // this step.
        if (kind != QLatin1String("menu")) {
            target->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(target->hasFocus());
        }

        if (key == Qt::Key_Menu) {
            // The platform turns the context menu key into a keyboard context menu event.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(target, &event);
        } else {
            QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        }

        if (effect == QLatin1String("activated")) {
            QTRY_COMPARE(activations, 1);
        } else if (effect == QLatin1String("closed")) {
            QTRY_VERIFY(closed());
            // Escape must close the dialog without running the OK button's callback on the way.
            QCOMPARE(activations, 0);
        } else if (effect == QLatin1String("menu")) {
            QTRY_VERIFY(menuOpened());
        } else if (effect == QLatin1String("passed on")) {
            QVERIFY(passedOn);
        } else {
            // Nothing is expected, so there is no change to wait for: the short pause lets queued
            // events arrive before the counters are read.
            QTest::qWait(20);
            QCOMPARE(activations, 0);
            // Only the two list kinds set menuOpened, so for other controls there is no menu to
            // check.
            if (menuOpened)
                QVERIFY(!menuOpened());
        }
        // The pointer is null when no menu was made or when it is already gone, and deleting null
        // does nothing.
        delete menu.data();
    }

    // Holding Enter down activates once: a repeat is not a second press.
    void heldEnterActivatesOnce()
    {
        QWidget window;
        auto *button = new QPushButton(QStringLiteral("Go"), &window);
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&clicks]() { ++clicks; });
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        button->setFocus(Qt::TabFocusReason);
        QKeyEvent first(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // The last argument marks the press as an auto-repeat. QTest::keyClick() cannot say so,
        // hence the events built by hand and sent straight to the button.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button, &first);
        QApplication::sendEvent(button, &repeat);
        QApplication::sendEvent(button, &repeat);
        QCOMPARE(clicks, 1);
    }

private:
    // Owns the installed handler, so resetting it in cleanup() deletes the handler.
    std::unique_ptr<KeyActivation> m_activation;
};

VELMORA_TEST(KeyHandlingTest)
#include "KeyHandlingTest.moc"
