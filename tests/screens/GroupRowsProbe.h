#pragma once

#include "models/GroupSidebarModel.h"
#include "screens/HomeScreen.h"
#include "widgets/GroupListView.h"

#include <QAccessible>
#include <QStringList>
#include <QTest>

// The home screen's group rows as a screen reader finds them: the items of the group
// list's accessible interface (check boxes named after their groups), and a real click
// on a row.
namespace GroupRowsProbe {

inline int count(const HomeScreen &screen)
{
    const GroupListView *list = screen.groupListView();
    return list->isHidden() || !list->model() ? 0 : list->model()->rowCount();
}

inline QAccessibleInterface *row(const HomeScreen &screen, int index)
{
    if (index < 0 || index >= count(screen))
        return nullptr;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(screen.groupListView());
    return list ? list->child(index) : nullptr;
}

inline QList<QAccessibleInterface *> rows(const HomeScreen &screen)
{
    QList<QAccessibleInterface *> result;
    for (int i = 0; i < count(screen); ++i)
        result.append(row(screen, i));
    return result;
}

inline QList<bool> checked(const HomeScreen &screen)
{
    QList<bool> states;
    for (QAccessibleInterface *item : rows(screen))
        states.append(item && item->state().checked);
    return states;
}

// Whether a row reads out the text: its name, or its device count (the label inside it).
inline bool shows(const HomeScreen &screen, const QString &text)
{
    for (QAccessibleInterface *item : rows(screen)) {
        if (!item)
            continue;
        if (item->text(QAccessible::Name).contains(text))
            return true;
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i) && item->child(i)->text(QAccessible::Name).contains(text))
                return true;
        }
    }
    return false;
}

// A left click in the middle of the row (the screen must be shown).
inline void click(HomeScreen &screen, int index)
{
    GroupListView *list = screen.groupListView();
    const QModelIndex at = list->model()->index(index, 0);
    list->scrollTo(at);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(at).center());
}

} // namespace GroupRowsProbe
