/*
 * Runs the home screen's group list against an in-memory group model that the cases fill and read
 * back directly. A case typically sets the list and the current group, builds the screen on that
 * model, and then looks at the rows through GroupRowsProbe, the list view or the accessibility
 * interfaces. To test an update it changes the model, emits changed() itself and waits with a QTRY
 * macro for the view to follow. The model is a local passed by pointer, so it is declared before
 * the screen and outlives it. The final case leaves widgets out and checks how home screen states
 * share the refresh worker of one process-wide manager.
 */
#include "widgets/Navigator.h"
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "screens/HomeScreen.h"
#include "screens/GroupRowsProbe.h"
#include "services/StatusRefreshManager.h"
#include "support/TestRegistry.h"

#include "utils/IdText.h"
#include "widgets/GroupListView.h"
#include "widgets/KeyActivation.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QAccessible>
#include <QJsonArray>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QApplication>
#include <memory>
#include <QToolButton>

namespace {

// Holds the groups in public fields. Writing to list or current notifies nobody, so a case that
// does so after building the screen must emit changed() itself; setCurrentGroup() emits it on its
// own.
class FakeGroups : public GroupListModel
{
public:
    // A case that never assigns this, such as emptyStateWithoutGroups, gives the screen
    // std::nullopt rather than an empty list.
    std::optional<QList<GroupRecord>> list;
    QString current;
    // One entry for each setCurrentGroup() call, repeats included, so an empty list proves that no
    // selection reached the model.
    QStringList selections;

    std::optional<QList<GroupRecord>> groups() const override { return list; }
    QString currentGroupId() const override { return current; }
    void setCurrentGroup(const GroupRecord &group) override
    {
        // Records carry the id as a JSON number while current is text; a group with id 2 ends up
        // here as "2", the form the cases compare with.
        current = idText(group.value(QStringLiteral("id")));
        selections << current;
        // Emitted last, so that a slot reading the model back already finds the new current group.
        Q_EMIT changed();
    }
    void refreshCurrentGroup() override {}
    QCoro::Task<bool> createGroup(QString, QString) override { co_return true; }
    std::optional<QString> errorMessage() const override { return std::nullopt; }

    // Makes a record with the given number of device entries. An empty name leaves the key out
    // altogether: group(2, {}, 0) has an id and an empty device array, but no "name".
    static GroupRecord group(int id, const QString &name, int devices)
    {
        QJsonArray list;
        for (int i = 0; i < devices; ++i)
            list.append(QJsonObject{{QStringLiteral("id"), QString::number(i)}});
        GroupRecord record{{QStringLiteral("id"), id}, {QStringLiteral("devices"), list}};
        if (!name.isEmpty())
            record.insert(QStringLiteral("name"), name);
        return record;
    }
};

// Searches the labels at any depth under groupList() for one whose text or accessible name equals
// the given text exactly. It does not ask whether the label is visible, so it also works on a
// screen that was never shown.
bool listShows(const HomeScreen &screen, const QString &text)
{
    for (QLabel *label : screen.groupList()->findChildren<QLabel *>()) {
        if (label->text() == text || label->accessibleName() == text)
            return true;
    }
    return false;
}

} // namespace

// Qt Test runs the private slots as cases, and a slot ending in _data supplies the rows for the
// one it is named after. Each case has its own FakeGroups, so no selection carries over to the
// next; only the refresh manager is shared.
class HomeScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptyStateWithoutGroups()
    {
        FakeGroups groups;
        HomeScreen screen(nullptr, nullptr, &groups);
        QVERIFY(listShows(screen, QStringLiteral("No groups yet")));
        QVERIFY(listShows(screen, QStringLiteral("Click the button above to create or join a group")));
        // The empty-state texts must not be counted as a row.
        QCOMPARE(GroupRowsProbe::count(screen), 0);
    }

    void rowsShowNamesAndCounts()
    {
        FakeGroups groups;
        // Together with the record appended below, this covers a complete group, a group with no
        // name and an empty device array, and a group with no "devices" key at all.
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("家庭"), 3), FakeGroups::group(2, {}, 0)};
        GroupRecord noDevices{{QStringLiteral("id"), 3}, {QStringLiteral("name"), QStringLiteral("bare")}};
        groups.list->append(noDevices);
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        screen.resize(800, 600);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(GroupRowsProbe::count(screen), 3);
        QVERIFY(GroupRowsProbe::shows(screen, QStringLiteral("家庭")));
        QVERIFY(GroupRowsProbe::shows(screen, QStringLiteral("3 devices")));
        QVERIFY(GroupRowsProbe::shows(screen, QStringLiteral("未命名群组")));
        QVERIFY(GroupRowsProbe::shows(screen, QStringLiteral("0 devices")));
        QCOMPARE(GroupRowsProbe::row(screen, 0)->text(QAccessible::Description), QStringLiteral("3 devices"));
        // Screen readers find the rows as check boxes.
        QCOMPARE(GroupRowsProbe::row(screen, 0)->role(), QAccessible::CheckBox);
        // Only the selected row carries the management button, on that row.
        const QList<QToolButton *> buttons = screen.groupListView()->findChildren<QToolButton *>();
        QCOMPARE(buttons.size(), 1);
        QTRY_VERIFY(buttons.first()->isVisible());
        const QRect selected = screen.groupListView()->rowRect(screen.groupListView()->model()->index(0, 0));
        // The button must lie wholly inside row 0, the row of current group "1"; overlapping it is
        // not enough.
        QVERIFY(selected.contains(buttons.first()->geometry()));
    }

    void tappingSelectsOtherGroupsOnly()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1), FakeGroups::group(2, QStringLiteral("b"), 1)};
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        screen.resize(800, 600);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Row 0 is already the current group, so this click must not reach setCurrentGroup(). The
        // click on row 1 must then reach it exactly once, with id "2".
        GroupRowsProbe::click(screen, 0);
        QVERIFY(groups.selections.isEmpty());
        GroupRowsProbe::click(screen, 1);
        QCOMPARE(groups.selections, QStringList{QStringLiteral("2")});
    }

    // A screen reader hears which row is the current group; clicking the current row
    // keeps it so.
    void currentRowIsChecked()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1), FakeGroups::group(2, QStringLiteral("b"), 1)};
        groups.current = QStringLiteral("2");
        HomeScreen screen(nullptr, nullptr, &groups);
        screen.resize(800, 600);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        screen.state()->start();
        // Gives one flag per row in row order, so with "2" as the current group the result is
        // {false, true}.
        auto checked = [&screen]() { return GroupRowsProbe::checked(screen); };
        QCOMPARE(checked(), (QList<bool>{false, true}));
        // The keyboard enters the list on the current group's row, which a reader hears.
        screen.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&screen));
        // A widget receives keyboard focus only in the active window, hence the wait above. The
        // Tab reason makes this look like entering the list from the keyboard rather than by a
        // click.
        screen.groupListView()->setFocus(Qt::TabFocusReason);
        QCOMPARE(screen.groupListView()->currentIndex().row(), 1);
        GroupRowsProbe::click(screen, 1);
        QCOMPARE(checked(), (QList<bool>{false, true}));
        // A screen reader's toggle on the current row changes nothing; on another row it
        // selects that group, as a click does.
        auto toggle = [&screen](int index) {
            // The lambda returns void because QVERIFY leaves a function with a plain return on
            // failure.
            QAccessibleActionInterface *actions = GroupRowsProbe::row(screen, index)->actionInterface();
            QVERIFY(actions && actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            actions->doAction(QAccessibleActionInterface::toggleAction());
        };
        toggle(1);
        QCOMPARE(checked(), (QList<bool>{false, true}));
        // Still empty after both the click and the toggle on row 1, so neither of them selected
        // the current group a second time.
        QVERIFY(groups.selections.isEmpty());
        toggle(0);
        QCOMPARE(groups.selections, QStringList{QStringLiteral("1")});
        // The selection comes back to the view through the model's changed() signal, so the check
        // waits for it instead of reading the flags once.
        QTRY_COMPARE(checked(), (QList<bool>{true, false}));
    }

    // Tab walks the sidebar from top to bottom, also after the list was rebuilt: the
    // heading's buttons, the rows, then the footer.
    void tabOrderFollowsTheSidebar()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1)};
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        // The second group arrives after the screen was built, so the focus order tested is the
        // one left by an update and not just the one set up at construction.
        groups.list->append(FakeGroups::group(2, QStringLiteral("b"), 1));
        Q_EMIT groups.changed();
        screen.state()->start();
        Q_EMIT groups.changed();
        QTRY_COMPARE(GroupRowsProbe::count(screen), 2);
        QStringList order;
        QWidget *widget = &screen;
        // The focus chain is a ring. Starting from the screen, the walk ends when it comes back to
        // it, and the do-while keeps it from stopping before the first step.
        do {
            widget = widget->nextInFocusChain();
            // isHidden() is asked rather than isVisible(), because this screen is never shown and
            // isVisible() is false for children of an unshown window. isAncestorOf() leaves out
            // the screen itself.
            if ((widget->focusPolicy() & Qt::TabFocus) && screen.isAncestorOf(widget) && !widget->isHidden()) {
                auto *button = qobject_cast<QAbstractButton *>(widget);
                // A stop without an accessible name falls back to its button text, and then to an
                // empty string, so it still takes its place in the order.
                order.append(!widget->accessibleName().isEmpty() ? widget->accessibleName()
                             : button                           ? button->text()
                                                                : QString());
            }
        } while (widget != &screen);
        // The rows are one stop, the list (the arrow keys go from row to row), followed by
        // the current group's management button.
        const qsizetype create = order.indexOf(QStringLiteral("Create Group"));
        const qsizetype list = order.indexOf(QStringLiteral("群组"));
        const qsizetype management = order.indexOf(QStringLiteral("Group Management"));
        const qsizetype settings = order.indexOf(QStringLiteral("Settings"));
        // indexOf() gives -1 for a missing name. Only create needs its own check against 0: if the
        // list were missing, create < -1 would fail, and the later comparisons work the same way.
        // A failure prints the whole order.
        QVERIFY2(create >= 0 && create < list && list < management && management < settings,
                 qPrintable(order.join(", ")));
    }

    // A group chosen from the keyboard keeps the focus on its row, which then shows as
    // the selected one: the next key acts on that row, not on a footer button the focus
    // slipped to (Settings, then the logout dialog).
    void choosingARowFromTheKeyboardKeepsItsFocus_data()
    {
        // The key travels through the table as an int and is cast back to Qt::Key when pressed.
        // The row called Enter sends Key_Return, the key of the main block, not the keypad's
        // Key_Enter.
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void choosingARowFromTheKeyboardKeepsItsFocus()
    {
        QFETCH(int, key);
        // Owned by the case, so the activation object lives for one data row only. It is declared
        // before the screen and is therefore destroyed after it.
        std::unique_ptr<KeyActivation> activation(KeyActivation::install());
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1), FakeGroups::group(2, QStringLiteral("b"), 1)};
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        screen.resize(800, 600);
        screen.show();
        screen.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&screen));
        screen.state()->start();
        GroupListView *list = screen.groupListView();
        list->setFocus(Qt::TabFocusReason);
        // The keyboard starts on the current group's row; the next row is "b".
        QCOMPARE(list->currentIndex().row(), 0);
        QTest::keyClick(list, Qt::Key_Down);
        // Moving down changes the current index but must not select. The check after the key press
        // proves this too, as it expects "2" to be the only selection recorded.
        QCOMPARE(list->currentIndex().row(), 1);
        QTest::keyClick(list, Qt::Key(key));
        QCOMPARE(groups.selections, QStringList{QStringLiteral("2")});
        QTRY_COMPARE(GroupRowsProbe::checked(screen), (QList<bool>{false, true}));
        QWidget *focused = QApplication::focusWidget();
        // If the focus went elsewhere, the message names the class and accessible name of the
        // widget that has it, or says "nothing" when no widget does.
        QVERIFY2(focused == list,
                 qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->accessibleName()
                                    : QStringLiteral("nothing")));
        QCOMPARE(list->currentIndex().row(), 1);
        // Asks the list's accessibility interface where the focus is. It must answer with the row
        // itself, and that row must be focused and checked at once, so a reader announces both
        // facts together.
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(list)->focusChild();
        QVERIFY(reader && reader->text(QAccessible::Name) == QStringLiteral("b") && reader->state().focused
                && reader->state().checked);
        // The next Tab goes to the row's own management button.
        QTest::keyClick(focused, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Group Management"));
    }

    void longListScrolls()
    {
        FakeGroups groups;
        QList<GroupRecord> many;
        // Forty rows are more than a window 600 pixels high shows, so the view has to stay shorter
        // than its content and offer a scroll range.
        for (int i = 1; i <= 40; ++i)
            many.append(FakeGroups::group(i, QStringLiteral("group %1").arg(i), i % 4));
        groups.list = many;
        groups.current = QStringLiteral("1");
        // Declared after groups, so it is destroyed first, while the model its page points to
        // still exists.
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 600);
        root.show();
        QTRY_VERIFY(screen->groupListView()->isVisible());
        GroupListView *scroll = screen->groupListView();
        QVERIFY(scroll->height() < scroll->contentHeight());
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        // The page must fit the window rather than be stretched by the rows.
        QVERIFY(screen->height() <= 600);
    }

    void listGrowsWithNewGroups()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1)};
        groups.current = QStringLiteral("1");
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 700);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // This height takes in whatever surrounds the row, so three rows need not give exactly
        // three times as much; the check below asks for more than twice.
        const int oneRow = screen->groupListView()->height();
        groups.list->append(FakeGroups::group(2, QStringLiteral("b"), 1));
        groups.list->append(FakeGroups::group(3, QStringLiteral("c"), 1));
        Q_EMIT groups.changed();
        screen->state()->start();
        Q_EMIT groups.changed();
        QTRY_VERIFY(screen->groupListView()->height() > 2 * oneRow);
        QCOMPARE(screen->groupListView()->verticalScrollBar()->maximum(), 0);
        // The first row sits at the top of the panel, not floating in it.
        QTest::qWait(50);
        GroupListView *list = screen->groupListView();
        const QRect first = list->rowRect(list->model()->index(0, 0));
        // rowRect() is relative to the viewport, so its corner is mapped into the list before the
        // 6 pixel gap at the top is checked.
        QCOMPARE(list->viewport()->mapTo(list, first.topLeft()).y(), 6);
        QCOMPARE(list->height(), list->contentHeight());
    }

    void hugeNamesAreCutBeforeMeasuring()
    {
        // A server may name a group with megabytes; the row keeps what can ever show.
        FakeGroups groups;
        // This makes 204800 characters. The second name differs only by an "x" at its very end,
        // far beyond the 300 characters allowed below, so both rows can end up with the same
        // shortened name.
        const QString huge(200 * 1024, QChar(0x540D));
        groups.list = QList<GroupRecord>{FakeGroups::group(1, huge, 2), FakeGroups::group(2, huge + "x", 1)};
        groups.current = QStringLiteral("1");
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 600);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        QCOMPARE(GroupRowsProbe::count(*screen), 2);
        for (QWidget *widget : screen->groupListView()->findChildren<QWidget *>()) {
            QVERIFY(widget->accessibleName().size() <= 300);
            QVERIFY(widget->toolTip().size() <= 300);
        }
        // Rows have no widget of their own, so the widget loop above cannot see their names. The
        // limit is checked again on what a screen reader gets, for each row and each of its
        // children.
        for (QAccessibleInterface *row : GroupRowsProbe::rows(*screen)) {
            QVERIFY(row->text(QAccessible::Name).size() <= 300);
            for (int i = 0; i < row->childCount(); ++i)
                QVERIFY(row->child(i)->text(QAccessible::Name).size() <= 300);
        }
    }

    // Ten thousand groups cost the sidebar no more widgets than two; every row stays
    // reachable, by a screen reader and by scrolling; a change of one group's look
    // repaints that row only, and a group added inserts its row, not a new list.
    void manyGroupsCostNoWidgetPerGroup()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1), FakeGroups::group(2, QStringLiteral("b"), 1)};
        groups.current = QStringLiteral("1");
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 700);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        screen->state()->start();
        QTRY_COMPARE(GroupRowsProbe::count(*screen), 2);
        QCoreApplication::processEvents();
        // Events are processed before both counts, so that pending layout and show work is done
        // and the two numbers can be compared.
        const qsizetype widgetsForTwo = root.findChildren<QWidget *>().size();

        constexpr int many = 10000;
        QList<GroupRecord> list;
        for (int i = 1; i <= many; ++i)
            list.append(FakeGroups::group(i, QStringLiteral("group %1").arg(i), i % 3));
        groups.list = list;
        Q_EMIT groups.changed();
        QTRY_COMPARE(GroupRowsProbe::count(*screen), many);
        QCoreApplication::processEvents();
        QCOMPARE(root.findChildren<QWidget *>().size(), widgetsForTwo);

        GroupListView *view = screen->groupListView();
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(view);
        QCOMPARE(reader->childCount(), many + 1); // the rows and the management button
        // The children come in row order with the button after them, so index 9999 is the last
        // group.
        QAccessibleInterface *last = reader->child(many - 1);
        QCOMPARE(last->text(QAccessible::Name), QStringLiteral("group 10000"));
        // 10000 % 3 is 1, so the last group has one device; the text keeps the plural form.
        QCOMPARE(last->text(QAccessible::Description), QStringLiteral("1 devices"));
        // The same interface object is asked again after scrolling, so it must report the row's
        // present state and not the state from when it was fetched.
        QVERIFY(last->state().invisible);
        view->scrollToBottom();
        QTRY_VERIFY(!last->state().invisible);
        QVERIFY(view->verticalScrollBar()->maximum() > 0);

        // The spies are created only after the long list has arrived, so they count nothing but
        // the two small changes that follow.
        QSignalSpy changed(view->model(), &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(view->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(view->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(view->model(), &QAbstractItemModel::modelReset);
        (*groups.list)[4999] = FakeGroups::group(5000, QStringLiteral("group 5000"), 7);
        Q_EMIT groups.changed();
        // Group 5000 sits at index 4999 and goes from 5000 % 3 = 2 devices to 7. The first and
        // last index of the signal must both be that row, which rules out a repaint of a wider
        // range.
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 4999);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), 4999);
        QCOMPARE(GroupRowsProbe::row(*screen, 4999)->text(QAccessible::Description), QStringLiteral("7 devices"));

        groups.list->insert(10, FakeGroups::group(many + 1, QStringLiteral("new"), 1));
        Q_EMIT groups.changed();
        QTRY_COMPARE(inserted.size(), 1);
        // Arguments 1 and 2 of rowsInserted are the first and last new row; both being 10 means a
        // single row was inserted.
        QCOMPARE(inserted.first().at(1).toInt(), 10);
        QCOMPARE(inserted.first().at(2).toInt(), 10);
        QCOMPARE(GroupRowsProbe::row(*screen, 10)->text(QAccessible::Name), QStringLiteral("new"));
        QVERIFY(removed.isEmpty());
        QVERIFY(reset.isEmpty());
        // The count stays at one from the earlier edit: rows pushed down by the insertion must not
        // be reported as changed.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(root.findChildren<QWidget *>().size(), widgetsForTwo);
    }

    void closingEndsOnlyItsOwnRefreshWorker()
    {
        FakeGroups groups;
        // The manager is a singleton, so its subscription outlives any single state object and
        // shows whether a state has cleaned up after itself.
        StatusRefreshManager *manager = &StatusRefreshManager::instance();
        {
            HomeScreenState first(&groups);
            first.start();
            QVERIFY(manager->isWorkerSubscribed());
        }
        QVERIFY(!manager->isWorkerSubscribed());
        // A new home screen starts before the old one goes (a new router builds its page
        // first): the old one's end leaves the new one's worker running.
        auto *older = new HomeScreenState(&groups);
        older->start();
        HomeScreenState newer(&groups);
        newer.start();
        // Starting twice must be harmless: the worker has to be subscribed after this and also
        // after the older state is gone.
        newer.start();
        QVERIFY(manager->isWorkerSubscribed());
        // The older state is on the heap so that it can end before the newer one; two locals would
        // be destroyed in the opposite order.
        delete older;
        QVERIFY(manager->isWorkerSubscribed());
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
VELMORA_TEST(HomeScreenTest)
#include "HomeScreenTest.moc"
