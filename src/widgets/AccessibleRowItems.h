#pragma once

#include <QAbstractItemView>
#include <QAccessible>
#include <QLatin1StringView>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>

#include <functional>
#include <vector>

class QAbstractItemModel;

// The accessible items of a list view's rows, for the list's interface to give out as
// its children. An item is made when a reader first asks for its row and is registered
// with QAccessible, whose cache owns it; this keeps only its id. The ids follow the
// view's model: they move with inserted rows, an item goes with its row, and every item
// goes on a reset, a move, a new layout or another model (the next question makes them
// again for the rows as they are then) and with this object. Rows added and items
// removed are announced to readers while an assistive technology listens.
class AccessibleRowItems
{
public:
    // Makes the item of one row of the view's model.
    using MakeItem = std::function<QAccessibleInterface *(const QModelIndex &index)>;

    AccessibleRowItems(QAbstractItemView *view, MakeItem makeItem);
    ~AccessibleRowItems();
    AccessibleRowItems(const AccessibleRowItems &) = delete;
    AccessibleRowItems &operator=(const AccessibleRowItems &) = delete;

    // The rows of the view's model; 0 without a model.
    int rowCount() const;
    // The item of a row, made on the first question; null for a row the model lacks.
    QAccessibleInterface *item(int row) const;

private:
    void follow() const;
    void connectTo(QAbstractItemModel *model) const;
    void rowsInserted(int first, int last);
    void rowsRemoved(int first, int last);
    void dropItems() const;

    QPointer<QAbstractItemView> m_view;
    MakeItem m_makeItem;
    // The context of the model's connections: they end with this object.
    mutable QObject m_tracker;
    mutable QPointer<QAbstractItemModel> m_model;
    mutable std::vector<QAccessible::Id> m_ids;
};

// What the item of any row of a View has in common: it holds the view weakly and its row
// as a persistent index, so it turns invalid when either goes; its parent is the view's
// interface; it has its state from the row (focusable, focused while it is the current
// row of the focused view, off screen while scrolled out of the viewport, as the items of
// Qt's own lists) and an action interface whose "SetFocus" focusRow does. A subclass
// gives the role, the texts, the rectangle, the children and the other actions.
template <typename View>
class AccessibleRowItem : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    AccessibleRowItem(View *view, const QModelIndex &index) : m_view(view), m_index(index) { }

    bool isValid() const override { return m_view && m_index.isValid() && m_index.model() == m_view->model(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    void setText(QAccessible::Text, const QString &) override { }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        if (!m_view->isVisible() || !m_view->visualRect(m_index).intersects(m_view->viewport()->rect())) {
            state.invisible = true;
            state.offscreen = true;
        }
        if (m_view->currentIndex() == m_index && m_view->hasFocus())
            state.focused = true;
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    // The row in the model; -1 once the item is invalid.
    int row() const { return isValid() ? m_index.row() : -1; }

protected:
    // A rectangle of the view's viewport on the screen; empty for an invalid item.
    QRect screenRect(const QRect &inViewport) const
    {
        if (!isValid())
            return {};
        return QRect(m_view->viewport()->mapToGlobal(inViewport.topLeft()), inViewport.size());
    }
    // The row becomes the view's current one, scrolled to, with the focus in the view.
    void focusRow()
    {
        m_view->setFocus(Qt::OtherFocusReason);
        m_view->selectionModel()->setCurrentIndex(m_index, QItemSelectionModel::NoUpdate);
        m_view->scrollTo(m_index);
    }

    QPointer<View> m_view;
    QPersistentModelIndex m_index;
};

// Installs, once for each pair, the factory that gives a View (a list view of exactly that
// class) its accessible interface, an Interface made from the view.
template <typename View, typename Interface>
void installListInterface()
{
    static const bool installed = []() {
        QAccessible::installFactory([](const QString &className, QObject *object) -> QAccessibleInterface * {
            if (className == QLatin1StringView(View::staticMetaObject.className()))
                if (auto *view = qobject_cast<View *>(object))
                    return new Interface(view);
            return nullptr;
        });
        return true;
    }();
    (void)installed;
}
