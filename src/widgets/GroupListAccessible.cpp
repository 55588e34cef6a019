/*
 * Presents GroupListView to assistive tools as a tree: the list, a check box for each group, two
 * text labels inside it, and the management button after the rows. AccessibleRowItems gets a
 * factory for rows from the list interface, and a row makes its labels when they are first asked
 * for. Names, counts, states and rectangles are read from the model and the view at each call, so
 * there is no copy to refresh. The toggle action goes through the view's chooseRow, as a click
 * does.
 */
#include "widgets/GroupListAccessible.h"

#include "widgets/AccessibleRowItems.h"
#include "widgets/GroupListView.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QToolButton>

#include <array>

namespace {

// A row that is partly visible counts as on screen.
bool rowOnScreen(const GroupListView *view, const QModelIndex &index)
{
    return view->isVisible() && view->visualRect(index).intersects(view->viewport()->rect());
}

// A text inside a row: its name, or its device count.
class RowLabel : public QAccessibleInterface
{
public:
    enum class Part { name, count };

    // row is a plain pointer: the row deletes its labels in its destructor, so a label must not be
    // kept beyond it.
    RowLabel(GroupListView *view, const QModelIndex &index, QAccessibleInterface *row, Part part)
        : m_view(view), m_index(index), m_row(row), m_part(part)
    {
    }

    // False once the view is gone, the row has been removed or the view shows another model; text
    // and state check this before using the index.
    bool isValid() const override { return m_view && m_index.isValid() && m_index.model() == m_view->model(); }
    // With no QObject behind it, a label cannot be looked up by object, so GroupRowItem::child
    // registers it and finds it by id.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return m_row; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        if (!isValid() || kind != QAccessible::Name)
            return {};
        return m_part == Part::name ? m_index.data(Qt::DisplayRole).toString() : m_view->countText(m_index);
    }
    void setText(QAccessible::Text, const QString &) override { }
    // A label answers with the rectangle of its whole row.
    QRect rect() const override { return m_row ? m_row->rect() : QRect(); }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.readOnly = true;
        if (!isValid()) {
            state.invalid = true;
        } else if (!rowOnScreen(m_view, m_index)) {
            state.invisible = true;
            state.offscreen = true;
        }
        return state;
    }

private:
    QPointer<GroupListView> m_view;
    QPersistentModelIndex m_index;
    QAccessibleInterface *m_row;
    Part m_part;
};

class GroupRowItem : public AccessibleRowItem<GroupListView>
{
public:
    using AccessibleRowItem::AccessibleRowItem;
    // Registered interfaces stay in Qt's cache until they are deleted by id, and these labels
    // point back to this row, so they have to go with it. An id of 0 marks a label nobody asked
    // for.
    ~GroupRowItem() override
    {
        for (const QAccessible::Id id : m_labels) {
            if (id)
                QAccessible::deleteAccessibleInterface(id);
        }
    }

    int childCount() const override { return isValid() ? int(m_labels.size()) : 0; }
    QAccessibleInterface *child(int index) const override
    {
        if (!isValid() || index < 0 || index >= int(m_labels.size()))
            return nullptr;
        // Taken by reference, so the new id is stored in the array and the next call returns the
        // same label.
        QAccessible::Id &id = m_labels[std::size_t(index)];
        if (id == 0) {
            const auto part = index == 0 ? RowLabel::Part::name : RowLabel::Part::count;
            id = QAccessible::registerAccessibleInterface(
                new RowLabel(m_view, m_index, const_cast<GroupRowItem *>(this), part));
        }
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (std::size_t i = 0; i < m_labels.size(); ++i) {
            if (m_labels[i] && QAccessible::accessibleInterface(m_labels[i]) == child)
                return int(i);
        }
        return -1;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        if (!isValid())
            return {};
        if (kind == QAccessible::Name)
            return m_index.data(Qt::DisplayRole).toString();
        if (kind == QAccessible::Description)
            return m_view->countText(m_index);
        return {};
    }
    // rowRect leaves out the gaps between rows, so the reported area is the painted one.
    QRect rect() const override { return isValid() ? screenRect(m_view->rowRect(m_index)) : QRect(); }
    QAccessible::Role role() const override { return QAccessible::CheckBox; }
    QAccessible::State state() const override
    {
        QAccessible::State state = AccessibleRowItem::state();
        if (isValid()) {
            state.checkable = true;
            state.checked = selected();
        }
        return state;
    }

    QStringList actionNames() const override { return {toggleAction(), setFocusAction()}; }
    void doAction(const QString &name) override
    {
        if (!isValid())
            return;
        if (name == toggleAction()) {
            // Checking another group chooses it; the current group stays checked.
            if (!selected())
                m_view->chooseRow(m_index.row());
        } else if (name == setFocusAction()) {
            focusRow();
        }
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == toggleAction() ? QStringList{QStringLiteral("Space")} : QStringList();
    }

private:
    // The delegate reads the same role, so the spoken and the drawn state agree.
    bool selected() const { return m_index.data(Qt::CheckStateRole).toInt() == Qt::Checked; }

    mutable std::array<QAccessible::Id, 2> m_labels{};
};

// Children are numbered by row, with the button last: for three groups 0 to 2 are rows, 3 is the
// button and childCount is 4. The view's accessibility events name rows by the same numbers, so
// the order must not change on one side alone.
class GroupListInterface : public QAccessibleWidget
{
public:
    explicit GroupListInterface(GroupListView *view)
        : QAccessibleWidget(view, QAccessible::List)
        , m_rows(view, [view](const QModelIndex &index) { return new GroupRowItem(view, index); })
    {
    }

    // The button is counted even while it is hidden because no group is selected.
    int childCount() const override { return rowCount() + 1; }

    QAccessibleInterface *child(int index) const override
    {
        const int rows = rowCount();
        if (index < 0 || index > rows)
            return nullptr;
        if (index < rows)
            return item(index);
        return QAccessible::queryAccessibleInterface(view()->settingsButton());
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (auto *row = dynamic_cast<const GroupRowItem *>(child))
            return row->row();
        // The button's interface is not one of the row items, so it is recognised by the widget
        // behind it.
        return child->object() == view()->settingsButton() ? rowCount() : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        GroupListView *list = view();
        QToolButton *settings = list->settingsButton();
        // Tested before the rows because the button lies on top of the current group's row.
        if (settings->isVisible() && settings->rect().contains(settings->mapFromGlobal(QPoint(x, y))))
            return QAccessible::queryAccessibleInterface(settings);
        const QPoint point = list->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = list->indexAt(point);
        // indexAt also finds a row from the gap around it, which belongs to the item but not to
        // rowRect; such a point has no child.
        return index.isValid() && list->rowRect(index).contains(point) ? item(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        GroupListView *list = view();
        // The button can hold the focus itself, and then the list does not; otherwise the focus is
        // reported on the current row.
        if (list->settingsButton()->hasFocus())
            return QAccessible::queryAccessibleInterface(list->settingsButton());
        const QModelIndex current = list->currentIndex();
        return list->hasFocus() && current.isValid() ? item(current.row()) : nullptr;
    }

private:
    GroupListView *view() const { return static_cast<GroupListView *>(widget()); }

    int rowCount() const { return m_rows.rowCount(); }

    QAccessibleInterface *item(int row) const { return m_rows.item(row); }

    AccessibleRowItems m_rows;
};

} // namespace

namespace GroupListAccessible {

void ensureInstalled()
{
    installListInterface<GroupListView, GroupListInterface>();
}

} // namespace GroupListAccessible
