#include "router/Navigator.h"
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "screens/HomeScreen.h"
#include "services/StatusRefreshManager.h"
#include "support/TestRegistry.h"

#include "utils/IdText.h"
#include "widgets/KeyActivation.h"

#include <QAbstractButton>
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

class FakeGroups : public GroupListModel
{
public:
    std::optional<QList<GroupRecord>> list;
    QString current;
    QStringList selections;

    std::optional<QList<GroupRecord>> groups() const override { return list; }
    QString currentGroupId() const override { return current; }
    void setCurrentGroup(const GroupRecord &group) override
    {
        current = idText(group.value(QStringLiteral("id")));
        selections << current;
        Q_EMIT changed();
    }
    void refreshCurrentGroup() override {}
    QCoro::Task<bool> createGroup(QString, QString) override { co_return true; }
    std::optional<QString> errorMessage() const override { return std::nullopt; }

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

QList<QAbstractButton *> rows(const HomeScreen &screen)
{
    QList<QAbstractButton *> result;
    for (QAbstractButton *button : screen.groupList()->findChildren<QAbstractButton *>()) {
        if (!qobject_cast<QToolButton *>(button))
            result.append(button);
    }
    return result;
}

bool listShows(const HomeScreen &screen, const QString &text)
{
    for (QLabel *label : screen.groupList()->findChildren<QLabel *>()) {
        if (label->text() == text || label->accessibleName() == text)
            return true;
    }
    return false;
}

} // namespace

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
        QVERIFY(rows(screen).isEmpty());
    }

    void rowsShowNamesAndCounts()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("家庭"), 3), FakeGroups::group(2, {}, 0)};
        GroupRecord noDevices{{QStringLiteral("id"), 3}, {QStringLiteral("name"), QStringLiteral("bare")}};
        groups.list->append(noDevices);
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        QCOMPARE(rows(screen).size(), 3);
        QVERIFY(listShows(screen, QStringLiteral("家庭")));
        QVERIFY(listShows(screen, QStringLiteral("3 devices")));
        QVERIFY(listShows(screen, QStringLiteral("未命名群组")));
        QVERIFY(listShows(screen, QStringLiteral("0 devices")));
        // Only the selected row carries the management button.
        QCOMPARE(screen.groupList()->findChildren<QToolButton *>().size(), 1);
    }

    void tappingSelectsOtherGroupsOnly()
    {
        FakeGroups groups;
        groups.list = QList<GroupRecord>{FakeGroups::group(1, QStringLiteral("a"), 1), FakeGroups::group(2, QStringLiteral("b"), 1)};
        groups.current = QStringLiteral("1");
        HomeScreen screen(nullptr, nullptr, &groups);
        rows(screen).at(0)->click();
        QVERIFY(groups.selections.isEmpty());
        rows(screen).at(1)->click();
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
        screen.state()->start();
        auto checked = [&screen]() {
            QList<bool> states;
            for (QAbstractButton *row : rows(screen))
                states.append(QAccessible::queryAccessibleInterface(row)->state().checked);
            return states;
        };
        QCOMPARE(checked(), (QList<bool>{false, true}));
        rows(screen).at(1)->click();
        QCOMPARE(checked(), (QList<bool>{false, true}));
        // A screen reader's toggle on the current row changes nothing; on another row it
        // selects that group, as a click does.
        auto toggle = [&screen](int index) {
            QAccessibleActionInterface *actions =
                QAccessible::queryAccessibleInterface(rows(screen).at(index))->actionInterface();
            QVERIFY(actions && actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            actions->doAction(QAccessibleActionInterface::toggleAction());
        };
        toggle(1);
        QCOMPARE(checked(), (QList<bool>{false, true}));
        QVERIFY(groups.selections.isEmpty());
        toggle(0);
        QCOMPARE(groups.selections, QStringList{QStringLiteral("1")});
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
        groups.list->append(FakeGroups::group(2, QStringLiteral("b"), 1));
        Q_EMIT groups.changed();
        screen.state()->start();
        Q_EMIT groups.changed();
        QTRY_COMPARE(rows(screen).size(), 2);
        QStringList order;
        QWidget *widget = &screen;
        do {
            widget = widget->nextInFocusChain();
            if ((widget->focusPolicy() & Qt::TabFocus) && screen.isAncestorOf(widget) && !widget->isHidden()) {
                auto *button = qobject_cast<QAbstractButton *>(widget);
                order.append(!widget->accessibleName().isEmpty() ? widget->accessibleName()
                             : button                           ? button->text()
                                                                : QString());
            }
        } while (widget != &screen);
        const qsizetype create = order.indexOf(QStringLiteral("Create Group"));
        const qsizetype first = order.indexOf(QStringLiteral("a"));
        const qsizetype second = order.indexOf(QStringLiteral("b"));
        const qsizetype settings = order.indexOf(QStringLiteral("Settings"));
        QVERIFY2(create >= 0 && create < first && first < second && second < settings, qPrintable(order.join(", ")));
    }

    // A group chosen from the keyboard keeps the focus on its row, which the list
    // replaces with a selected one: the next key acts on that row, not on a footer
    // button the focus slipped to (Settings, then the logout dialog).
    void choosingARowFromTheKeyboardKeepsItsFocus_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }
    void choosingARowFromTheKeyboardKeepsItsFocus()
    {
        QFETCH(int, key);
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
        QAbstractButton *row = rows(screen).at(1);
        row->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row, Qt::Key(key));
        QCOMPARE(groups.selections, QStringList{QStringLiteral("2")});
        QTRY_VERIFY(rows(screen).at(1)->isChecked() && rows(screen).at(1) != row);
        QWidget *focused = QApplication::focusWidget();
        QVERIFY2(focused == rows(screen).at(1),
                 qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->accessibleName()
                                    : QStringLiteral("nothing")));
        // The next Tab goes to the row's own management button.
        QTest::keyClick(focused, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->accessibleName(), QStringLiteral("Group Management"));
    }

    void longListScrolls()
    {
        FakeGroups groups;
        QList<GroupRecord> many;
        for (int i = 1; i <= 40; ++i)
            many.append(FakeGroups::group(i, QStringLiteral("group %1").arg(i), i % 4));
        groups.list = many;
        groups.current = QStringLiteral("1");
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 600);
        root.show();
        QTRY_VERIFY(screen->groupScrollArea()->isVisible());
        QScrollArea *scroll = screen->groupScrollArea();
        QVERIFY(scroll->height() < screen->groupList()->height());
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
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
        const int oneRow = screen->groupScrollArea()->height();
        groups.list->append(FakeGroups::group(2, QStringLiteral("b"), 1));
        groups.list->append(FakeGroups::group(3, QStringLiteral("c"), 1));
        Q_EMIT groups.changed();
        screen->state()->start();
        Q_EMIT groups.changed();
        QTRY_VERIFY(screen->groupScrollArea()->height() > 2 * oneRow);
        QCOMPARE(screen->groupScrollArea()->verticalScrollBar()->maximum(), 0);
        // The first row sits at the top of the panel, not floating in it.
        QTest::qWait(50);
        QCOMPARE(rows(*screen).first()->mapTo(screen->groupScrollArea(), QPoint(0, 0)).y(), 6);
    }

    void hugeNamesAreCutBeforeMeasuring()
    {
        // A server may name a group with megabytes; the row keeps what can ever show.
        FakeGroups groups;
        const QString huge(200 * 1024, QChar(0x540D));
        groups.list = QList<GroupRecord>{FakeGroups::group(1, huge, 2), FakeGroups::group(2, huge + "x", 1)};
        groups.current = QStringLiteral("1");
        Navigator root;
        auto *screen = new HomeScreen(nullptr, nullptr, &groups);
        root.setBasePage(screen);
        root.resize(1000, 600);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        QCOMPARE(rows(*screen).size(), 2);
        for (QWidget *widget : screen->groupList()->findChildren<QWidget *>()) {
            QVERIFY(widget->accessibleName().size() <= 300);
            QVERIFY(widget->toolTip().size() <= 300);
            if (auto *label = qobject_cast<QLabel *>(widget))
                QVERIFY(label->text().size() <= 300);
        }
        for (QAbstractButton *row : rows(*screen))
            QVERIFY(row->text().size() <= 300);
    }

    void closingEndsOnlyItsOwnRefreshWorker()
    {
        FakeGroups groups;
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
        newer.start();
        QVERIFY(manager->isWorkerSubscribed());
        delete older;
        QVERIFY(manager->isWorkerSubscribed());
    }
};

VELMORA_TEST(HomeScreenTest)
#include "HomeScreenTest.moc"
