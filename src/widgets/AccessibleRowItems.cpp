/*
 * Keeps one slot per model row holding the registered id of that row's accessible item, with 0 for
 * an item not made yet. A lookup first brings the slots into step with the view's current model,
 * then makes the item if its slot is 0. Between lookups the model's signals edit the slots in
 * place or empty them. An emptied list no longer matches the row count, so the next lookup refills
 * it with zeros.
 */
#include "widgets/AccessibleRowItems.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>

#include <utility>

namespace {

// Single rows added are announced; a larger batch (a whole list loaded, a sync's merge)
// is left for readers to find by reading the list again.
constexpr int maxAnnouncedInsertions = 32;

} // namespace

AccessibleRowItems::AccessibleRowItems(QAbstractItemView *view, MakeItem makeItem)
    : m_view(view), m_makeItem(std::move(makeItem))
{
}

AccessibleRowItems::~AccessibleRowItems()
{
    dropItems();
}

int AccessibleRowItems::rowCount() const
{
    const QAbstractItemModel *model = m_view ? m_view->model() : nullptr;
    return model ? model->rowCount() : 0;
}

QAccessibleInterface *AccessibleRowItems::item(int row) const
{
    // Must come before the range check and the index call: it replaces ids left from another model
    // or row count.
    follow();
    if (row < 0 || row >= int(m_ids.size()))
        return nullptr;
    QAccessible::Id &id = m_ids[std::size_t(row)];
    if (id == 0)
        id = QAccessible::registerAccessibleInterface(m_makeItem(m_view->model()->index(row, 0)));
    return QAccessible::accessibleInterface(id);
}

void AccessibleRowItems::follow() const
{
    QAbstractItemModel *model = m_view ? m_view->model() : nullptr;
    if (model == m_model && int(m_ids.size()) == rowCount())
        return;
    if (m_model != model) {
        // The weak pointer is null once the old model is destroyed, so only a living model is
        // disconnected.
        if (m_model)
            QObject::disconnect(m_model, nullptr, &m_tracker, nullptr);
        m_model = model;
        if (model)
            connectTo(model);
    }
    dropItems();
    m_ids.assign(std::size_t(rowCount()), 0);
}

void AccessibleRowItems::connectTo(QAbstractItemModel *model) const
{
    auto *self = const_cast<AccessibleRowItems *>(this);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &m_tracker,
                     [self](const QModelIndex &, int first, int last) { self->rowsInserted(first, last); });
    // Heard before the rows go, while their items can still be announced.
    QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, &m_tracker,
                     [self](const QModelIndex &, int first, int last) { self->rowsRemoved(first, last); });
    const auto drop = [self]() { self->dropItems(); };
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, &m_tracker, drop);
    QObject::connect(model, &QAbstractItemModel::layoutAboutToBeChanged, &m_tracker, drop);
    QObject::connect(model, &QAbstractItemModel::rowsAboutToBeMoved, &m_tracker, drop);
    QObject::connect(model, &QObject::destroyed, &m_tracker, drop);
}

void AccessibleRowItems::rowsInserted(int first, int last)
{
    const int inserted = last - first + 1;
    // The slots must have matched the model before the insertion: 5 slots and rows 2 to 3 added
    // need a count of 7. Otherwise the positions can't be trusted and everything is dropped.
    if (first < 0 || first > int(m_ids.size()) || int(m_ids.size()) + inserted != rowCount()) {
        dropItems();
        return;
    }
    // Slots are added before item() runs below, since follow() would otherwise see a wrong size
    // and drop every item.
    m_ids.insert(m_ids.begin() + first, std::size_t(inserted), 0);
    // Announcing makes each new row's item, so without a listener the slots stay 0.
    if (!QAccessible::isActive() || inserted > maxAnnouncedInsertions)
        return;
    for (int row = first; row <= last; ++row) {
        QAccessibleEvent created(item(row), QAccessible::ObjectCreated);
        QAccessible::updateAccessibility(&created);
    }
}

void AccessibleRowItems::rowsRemoved(int first, int last)
{
    if (first < 0 || last >= int(m_ids.size())) {
        dropItems();
        return;
    }
    for (int row = first; row <= last; ++row) {
        if (const QAccessible::Id id = m_ids[std::size_t(row)]) {
            if (QAccessible::isActive()) {
                // The event needs the interface, so it is sent before the id is deleted.
                QAccessibleEvent destroyed(QAccessible::accessibleInterface(id), QAccessible::ObjectDestroyed);
                QAccessible::updateAccessibility(&destroyed);
            }
            QAccessible::deleteAccessibleInterface(id);
        }
    }
    // The end is exclusive: removing rows 1 to 2 of 5 erases slots 1 and 2 and leaves 3.
    m_ids.erase(m_ids.begin() + first, m_ids.begin() + last + 1);
}

void AccessibleRowItems::dropItems() const
{
    for (const QAccessible::Id id : m_ids) {
        if (id)
            QAccessible::deleteAccessibleInterface(id);
    }
    m_ids.clear();
}
