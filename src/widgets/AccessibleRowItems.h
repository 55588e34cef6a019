#pragma once

#include <QAccessible>
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QAbstractItemModel;
class QAbstractItemView;
class QModelIndex;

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
