/*
 * Presents MessageListView to screen readers as a list whose child number is the row number. The
 * list interface answers for counts, positions and focus, and gets its row items from
 * AccessibleRowItems; an item reads its name and place from the view whenever it is asked, so it
 * keeps no copy that could go stale. The empty-list placeholder takes child number 0, and only
 * while there are no rows.
 */
#include "widgets/MessageListAccessible.h"

#include "widgets/AccessibleRowItems.h"
#include "widgets/MessageListView.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

namespace {

// A leaf of the tree, without children. A reader may still hold an item after its row has gone, so
// text(), rect() and doAction() check isValid() before they use the index.
class MessageItem : public AccessibleRowItem<MessageListView>
{
public:
    using AccessibleRowItem::AccessibleRowItem;

    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        return isValid() && kind == QAccessible::Name ? m_view->rowDescription(m_index) : QString();
    }
    QRect rect() const override { return isValid() ? screenRect(m_view->visualRect(m_index)) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QStringList actionNames() const override { return {showMenuAction(), setFocusAction()}; }
    void doAction(const QString &name) override
    {
        if (!isValid())
            return;
        // openMessageMenu() scrolls the row into view first, so this works for a message that is
        // off screen too.
        if (name == showMenuAction())
            m_view->openMessageMenu(m_index);
        else if (name == setFocusAction())
            focusRow();
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        // The view's Shift+F10 acts on the current message, so the key reaches this item's menu
        // once the item is current.
        return name == showMenuAction() ? QStringList{QStringLiteral("Shift+F10")} : QStringList();
    }
};

class MessageListInterface : public QAccessibleWidget
{
public:
    explicit MessageListInterface(MessageListView *view)
        : QAccessibleWidget(view, QAccessible::List)
        , m_rows(view, [view](const QModelIndex &index) { return new MessageItem(view, index); })
    {
    }

    // The rows, and nothing else: the widgets that stand over the list (the filter
    // switch, the announcer) are the screen's. Only while there are no rows does the
    // placeholder that stands for them count as the list's one child.
    int childCount() const override { return rowCount() + (placeholder() ? 1 : 0); }

    // With three rows, 0 to 2 are messages and 3 is null; with none and the placeholder showing, 0
    // is the placeholder and 1 is null. The view's focus events name their child by row, so the
    // messages have to come first.
    QAccessibleInterface *child(int index) const override
    {
        const int rows = rowCount();
        if (index < 0)
            return nullptr;
        if (index < rows)
            return item(index);
        QWidget *shown = placeholder();
        return index == rows && shown ? QAccessible::queryAccessibleInterface(shown) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (auto *message = dynamic_cast<const MessageItem *>(child))
            return message->row();
        QWidget *shown = placeholder();
        return shown && child->object() == shown ? rowCount() : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        MessageListView *list = view();
        // The placeholder is raised over the whole list, so it is tried before the rows. Rows are
        // looked up in viewport coordinates, which the viewport margins shift from the list's own.
        if (QWidget *shown = placeholder(); shown && shown->rect().contains(shown->mapFromGlobal(QPoint(x, y))))
            return QAccessible::queryAccessibleInterface(shown);
        const QModelIndex index = list->indexAt(list->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? item(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        MessageListView *list = view();
        const QModelIndex current = list->currentIndex();
        // The current message outlives the loss of focus, so the list's own focus is checked as
        // well.
        return list->hasFocus() && current.isValid() ? item(current.row()) : nullptr;
    }

private:
    MessageListView *view() const { return static_cast<MessageListView *>(widget()); }

    int rowCount() const { return m_rows.rowCount(); }

    QWidget *placeholder() const
    {
        // emptyState() would build the placeholder on first use; a reader's question should not
        // create widgets, and null here means there is none.
        QWidget *shown = view()->builtEmptyState();
        // The row count is checked besides visibility so that child 0 cannot stand for both a
        // message and the placeholder.
        return shown && shown->isVisible() && rowCount() == 0 ? shown : nullptr;
    }

    QAccessibleInterface *item(int row) const { return m_rows.item(row); }

    AccessibleRowItems m_rows;
};

} // namespace

namespace MessageListAccessible {

void ensureInstalled()
{
    // Qt keeps the interface it first made for an object, so this has to run before a list's
    // interface is asked for; the view's constructor calls it first.
    installListInterface<MessageListView, MessageListInterface>();
}

} // namespace MessageListAccessible
