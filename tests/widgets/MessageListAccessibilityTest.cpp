/*
 * Checks what a screen reader gets from the message list through Qt's accessibility interfaces:
 * the items and their names, focus, actions and spoken arrivals. Small builders make message
 * records, and a fixture puts a model and a list view into a window. The tests change the model or
 * send keys, then read the result back from the list's accessible interface or from signal spies.
 * Expected names take their time text from the model by row, so they must be built after the model
 * holds the rows concerned.
 */
#include "models/MessageListModel.h"
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/ChatFormat.h"
#include "widgets/LiveAnnouncer.h"
#include "widgets/MessageListView.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// The second doubles as the sort key of a message, since it is the part of the timestamp that
// varies. It has to stay within 0 to 59, as QTime is invalid beyond that. A message that is not
// ours comes from "d1", the one id the fixture gives a name.
ChatMessageRecord message(const QString &id, const QString &text, bool isMe, int second)
{
    return {{"id", id},
            {"text", text},
            {"timestamp", QDateTime(QDate(2024, 1, 1), QTime(0, 0, second), Qt::UTC).toString(Qt::ISODateWithMs)},
            {"isMe", isMe},
            {"status", "sent"},
            {"sourceDeviceId", isMe ? QStringLiteral("me") : QStringLiteral("d1")}};
}

// The record is built as this device's own, so it cannot stand for a received file. The text
// "third" stays in it as the caption, which is read after the file's name and size.
ChatMessageRecord fileMessage(const QString &id, int second)
{
    ChatMessageRecord record = message(id, QStringLiteral("third"), true, second);
    record.insert(QStringLiteral("fileType"), QStringLiteral("document"));
    record.insert(QStringLiteral("fileName"), QStringLiteral("report.pdf"));
    record.insert(QStringLiteral("fileSize"), 2048);
    return record;
}

// Members are destroyed in reverse order: the model goes first, then the window, which deletes the
// list as its child. The list therefore briefly outlives its model, and the raw pointer must not
// be deleted here.
struct Conversation
{
    QWidget window;
    MessageListModel model;
    MessageListView *list = nullptr;

    // The window is not shown here. The tests fill the model first and show the window themselves,
    // so the list comes up with its rows already in place.
    Conversation()
    {
        window.resize(600, 500);
        auto *layout = new QVBoxLayout(&window);
        list = new MessageListView(&window);
        list->setMessageModel(&model);
        // An empty string means that the group has no name for the id. "d9" takes this path and is
        // read as "Unknown Device".
        list->setSenderNames([](const QString &id) { return id == QLatin1String("d1") ? QStringLiteral("Phone") : QString(); });
        layout->addWidget(list);
    }

    // Qt's accessibility cache owns the interface, so callers must not delete it. It may be kept
    // across model changes for as long as the list lives.
    QAccessibleInterface *reader() const { return QAccessible::queryAccessibleInterface(list); }

    // The list's items as a reader reads them: the names of its list items, in order.
    QStringList items() const
    {
        QAccessibleInterface *iface = reader();
        QStringList names;
        for (int i = 0; i < iface->childCount(); ++i) {
            QAccessibleInterface *child = iface->child(i);
            // A null child or one of another role is left out, which shortens the result.
            // Comparing the whole list, or its size, therefore also catches a row that lost its
            // item.
            if (child && child->role() == QAccessible::ListItem)
                names << child->text(QAccessible::Name);
        }
        return names;
    }

    // Asking the model for the text keeps the expected names independent of how a time is
    // formatted. The argument is the present row, not the number in an id: after an insertion the
    // same message may need another row.
    QString time(int row) const { return model.index(row).data(MessageListModel::TimeTextRole).toString(); }
};

} // namespace

// Qt Test runs the private slots one by one, and a slot with a "_data" partner once for each row
// of its table. Every test builds its own Conversation, so no messages or focus carry over between
// them.
class MessageListAccessibilityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A reader finds a list of the messages in their order, each named by what the
    // bubble shows: the sender (this device, or the device by its name in the group),
    // the file with its state, the text and the time.
    void readsTheConversationInOrder()
    {
        Conversation chat;
        chat.model.setMessages({message(QStringLiteral("m1"), QStringLiteral("first"), true, 1),
                                message(QStringLiteral("m2"), QStringLiteral("second"), false, 2),
                                fileMessage(QStringLiteral("m3"), 3)});
        chat.window.show();
        QAccessibleInterface *iface = chat.reader();
        QCOMPARE(iface->role(), QAccessible::List);
        QCOMPARE(chat.items(),
                 (QStringList{QStringLiteral("Myself: first, ") + chat.time(0),
                              QStringLiteral("Phone: second, ") + chat.time(1),
                              QStringLiteral("Myself: report.pdf, ") + ChatFormat::formatBytes(2048)
                                  + QStringLiteral(", third, ") + chat.time(2)}));
        for (int i = 0; i < 3; ++i) {
            QAccessibleInterface *child = iface->child(i);
            // Index and child must be inverses of each other, and the parent must lead back to the
            // list, because a reader walks the tree in both directions.
            QCOMPARE(iface->indexOfChild(child), i);
            QCOMPARE(child->parent(), iface);
            QVERIFY(child->rect().isValid());
        }
        // A device the group does not name.
        chat.model.upsert(message(QStringLiteral("m4"), QStringLiteral("fourth"), false, 4));
        // Starts out as a message from "d1"; the insert below replaces that id with one the name
        // lookup does not know.
        ChatMessageRecord stranger = message(QStringLiteral("m5"), QStringLiteral("fifth"), false, 5);
        stranger.insert(QStringLiteral("sourceDeviceId"), QStringLiteral("d9"));
        chat.model.upsert(stranger);
        // Seconds 4 and 5 sort after the first three messages, so the unnamed device's message is
        // at row 4.
        QCOMPARE(chat.items().at(4), QStringLiteral("Unknown Device: fifth, ") + chat.time(4));
    }

    // A failed or waiting send reads apart from a sent one, a text as a file; others'
    // messages and a sent or read one read plainly.
    void readsTheDeliveryState_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("isMe");
        QTest::addColumn<bool>("withFile");
        // The words expected in the name, which can differ from the status: "cancelled" is read as
        // "Upload cancelled". Empty means that the name has no state part, not even its comma.
        QTest::addColumn<QString>("state");
        QTest::newRow("failed text") << "failed" << true << false << "failed";
        QTest::newRow("sending text") << "sending" << true << false << "sending";
        QTest::newRow("failed file") << "failed" << true << true << "failed";
        QTest::newRow("uploading file") << "uploading" << true << true << "uploading";
        QTest::newRow("cancelled upload") << "cancelled" << true << true << "Upload cancelled";
        QTest::newRow("sent text") << "sent" << true << false << "";
        QTest::newRow("read text") << "read" << true << false << "";
        QTest::newRow("another device's, failed") << "failed" << false << false << "";
    }
    void readsTheDeliveryState()
    {
        QFETCH(QString, status);
        QFETCH(bool, isMe);
        QFETCH(bool, withFile);
        QFETCH(QString, state);
        Conversation chat;
        // fileMessage() ignores isMe, so a table row with a file must have isMe true. Otherwise
        // the name expected below would begin with "Phone: " for a record of our own.
        ChatMessageRecord record = withFile ? fileMessage(QStringLiteral("m1"), 1)
                                            : message(QStringLiteral("m1"), QStringLiteral("will fail"), isMe, 1);
        // Replaces the "sent" that message() put into the record.
        record.insert(QStringLiteral("status"), status);
        chat.model.setMessages({record});
        chat.window.show();
        const QString text = withFile ? QStringLiteral("third") : QStringLiteral("will fail");
        const QString sender = isMe ? QStringLiteral("Myself: ") : QStringLiteral("Phone: ");
        const QString file = withFile ? QStringLiteral("report.pdf, ") + ChatFormat::formatBytes(2048) + QStringLiteral(", ")
                                      : QString();
        // The state comes between the text and the time. "failed text" gives "Myself: will fail,
        // failed, " and the time; "sent text" gives "Myself: will fail, " and the time.
        const QString expected =
            sender + file + text + QStringLiteral(", ") + (state.isEmpty() ? QString() : state + QStringLiteral(", ")) + chat.time(0);
        QCOMPARE(chat.items(), QStringList{expected});
    }

    // The list's children are its rows and nothing else (the announcer of arrivals is
    // beside it, whether it has spoken or not); an empty list holds its placeholder.
    void childrenAreTheRows()
    {
        Conversation chat;
        chat.model.setMessages({message(QStringLiteral("m1"), QStringLiteral("first"), true, 1),
                                message(QStringLiteral("m2"), QStringLiteral("second"), false, 2)});
        chat.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chat.window));
        // Appending makes the announcer speak. The visibility check below proves it is up while
        // the children are counted, so the count of 3 does not merely come from a hidden widget.
        chat.model.appendMessages({message(QStringLiteral("m3"), QStringLiteral("hello"), false, 3)});
        QVERIFY(chat.list->announcer()->isVisible());
        QAccessibleInterface *iface = chat.reader();
        QCOMPARE(iface->childCount(), 3);
        for (int i = 0; i < iface->childCount(); ++i)
            QCOMPARE(iface->child(i)->role(), QAccessible::ListItem);
        // One past the last row yields null rather than a stray child.
        QVERIFY(!iface->child(3));
        // The announcer is still heard: it is the window's, beside the list.
        QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(chat.list->announcer());
        QCOMPARE(alert->parent()->object(), &chat.window);
        QVERIFY(alert->parent()->indexOfChild(alert) >= 0);

        chat.model.setMessages({});
        // The placeholder may take a turn of the event loop to appear, so this waits for it before
        // counting. The interface fetched earlier is used again and must report the new child.
        QTRY_VERIFY(chat.list->emptyState()->isVisible());
        QCOMPARE(iface->childCount(), 1);
        QCOMPARE(iface->child(0)->object(), chat.list->emptyState());
        QCOMPARE(iface->indexOfChild(iface->child(0)), 0);
    }

    // Items follow their rows: a row inserted before others, a removal, a new list.
    void itemsFollowTheRows()
    {
        Conversation chat;
        // The gaps between seconds 10, 20 and 30 leave room for a message at 5 to sort ahead of
        // them.
        chat.model.setMessages({message(QStringLiteral("m1"), QStringLiteral("first"), true, 10),
                                message(QStringLiteral("m2"), QStringLiteral("second"), false, 20),
                                message(QStringLiteral("m3"), QStringLiteral("third"), true, 30)});
        chat.window.show();
        QCOMPARE(chat.items().size(), 3);
        // A late message with an earlier time goes first.
        chat.model.upsert(message(QStringLiteral("m0"), QStringLiteral("zero"), false, 5));
        QStringList names = chat.items();
        QCOMPARE(names.size(), 4);
        QVERIFY(names.at(0).startsWith(QStringLiteral("Phone: zero")));
        QVERIFY(names.at(3).startsWith(QStringLiteral("Myself: third")));
        // Leaves m0, m1 and m3, so "first" is now at row 1 and "third" moves up from row 3 to row
        // 2.
        chat.model.removeById(QStringLiteral("m2"));
        names = chat.items();
        QCOMPARE(names.size(), 3);
        QVERIFY(names.at(1).startsWith(QStringLiteral("Myself: first")));
        QVERIFY(names.at(2).startsWith(QStringLiteral("Myself: third")));
        chat.model.setMessages({message(QStringLiteral("n1"), QStringLiteral("new"), false, 40)});
        QCOMPARE(chat.items(), QStringList{QStringLiteral("Phone: new, ") + chat.time(0)});
    }

    // The arrow keys move the current message, which is the focused item; its
    // "ShowMenu" action asks for its action menu.
    void keyboardMovesTheFocusedItem()
    {
        Conversation chat;
        chat.model.setMessages({message(QStringLiteral("m1"), QStringLiteral("first"), true, 1),
                                message(QStringLiteral("m2"), QStringLiteral("second"), false, 2),
                                message(QStringLiteral("m3"), QStringLiteral("third"), true, 3)});
        chat.window.show();
        chat.window.activateWindow();
        // A widget has keyboard focus only while its window is active, so without this wait no
        // item could report itself focused.
        QVERIFY(QTest::qWaitForWindowActive(&chat.window));
        chat.list->settleVisibleRows();
        QAccessibleInterface *iface = chat.reader();
        // Collects every focused row instead of stopping at the first. Comparing with a list of
        // one thus also proves that no second item claims the focus.
        auto focused = [&]() {
            QList<int> rows;
            for (int i = 0; i < 3; ++i) {
                if (iface->child(i)->state().focused)
                    rows << i;
            }
            return rows;
        };
        // The window gave the list its focus as it came up.
        chat.list->clearFocus();
        QCOMPARE(focused(), QList<int>());
        chat.list->setFocus(Qt::TabFocusReason);
        // With no current message chosen yet, focus starts on the newest one, row 2 of 0 to 2.
        QCOMPARE(focused(), QList<int>{2});
        QCOMPARE(iface->focusChild(), iface->child(2));
        QTest::keyClick(chat.list, Qt::Key_Up);
        QCOMPARE(focused(), QList<int>{1});
        QTest::keyClick(chat.list, Qt::Key_Home);
        QCOMPARE(focused(), QList<int>{0});
        // Up on the first row stays there and does not wrap round to the last.
        QTest::keyClick(chat.list, Qt::Key_Up);
        QCOMPARE(focused(), QList<int>{0});
        QTest::keyClick(chat.list, Qt::Key_End);
        QCOMPARE(focused(), QList<int>{2});

        QSignalSpy menus(chat.list, &MessageListView::actionMenuRequested);
        // The current message is row 2 after End, but the action is asked of row 1. The signal
        // must carry "m2", the item acted on, not the current one.
        QAccessibleActionInterface *actions = iface->child(1)->actionInterface();
        QVERIFY(actions && actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus.at(0).at(0).toString(), QStringLiteral("m2"));
    }

    // A message that another device sent is announced as it arrives, at most once a
    // second: of a burst, the latest. This device's own messages are not announced.
    void arrivalsAreAnnouncedOnceASecond()
    {
        ManualClock clock;
        // Stands before the conversation so that the list and its announcer are created under the
        // manual clock. Being declared later, they are also destroyed before the scope ends.
        ManualClock::Scope scope(clock);
        Conversation chat;
        chat.model.setMessages({message(QStringLiteral("m1"), QStringLiteral("old"), false, 1)});
        chat.window.show();
        LiveAnnouncer *announcer = chat.list->announcer();
        QSignalSpy heard(announcer, &LiveAnnouncer::announced);
        // Loading a conversation announces nothing.
        QCOMPARE(heard.size(), 0);

        chat.model.appendMessages({message(QStringLiteral("m2"), QStringLiteral("hello"), false, 2)});
        QCOMPARE(heard.size(), 1);
        QCOMPARE(heard.at(0).at(0).toString(), QStringLiteral("Phone: hello, ") + chat.time(1));
        QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(announcer);
        QCOMPARE(alert->role(), QAccessible::AlertMessage);
        QCOMPARE(alert->text(QAccessible::Name), heard.at(0).at(0).toString());
        QVERIFY(announcer->isVisible());

        // Counting from the announcement of m2 at 0 ms: our own m3 comes at 0, m4 at 200, m5 and
        // m6 at 400. Nothing more is heard at 999 ms, and at 1000 ms "three" is. It replaced "two"
        // while waiting, and our own m6 after it did not displace it.
        chat.model.appendMessages({message(QStringLiteral("m3"), QStringLiteral("mine"), true, 3)});
        clock.advance(200);
        chat.model.appendMessages({message(QStringLiteral("m4"), QStringLiteral("two"), false, 4)});
        clock.advance(200);
        chat.model.appendMessages({message(QStringLiteral("m5"), QStringLiteral("three"), false, 5),
                                   message(QStringLiteral("m6"), QStringLiteral("mine again"), true, 6)});
        QCOMPARE(heard.size(), 1);
        clock.advance(599);
        QCOMPARE(heard.size(), 1);
        clock.advance(1);
        QCOMPARE(heard.size(), 2);
        // m5 is the fifth message in the model, hence row 4.
        QCOMPARE(heard.at(1).at(0).toString(), QStringLiteral("Phone: three, ") + chat.time(4));
        clock.advance(5000);
        QCOMPARE(heard.size(), 2);
        // The alert goes down again once read.
        QVERIFY(!announcer->isVisible());
        // Alone after a quiet second: at once.
        chat.model.appendMessages({message(QStringLiteral("m7"), QStringLiteral("later"), false, 7)});
        // The last announcement was 5000 ms ago, well over the one second, so this one is heard
        // without advancing the clock.
        QCOMPARE(heard.size(), 3);
    }
};

VELMORA_TEST(MessageListAccessibilityTest)
#include "MessageListAccessibilityTest.moc"
