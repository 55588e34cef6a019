#include "widgets/MessageListAccessible.h"

#include "widgets/AccessibleRowItems.h"
#include "widgets/MessageListView.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

namespace {

class MessageItem : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    MessageItem(MessageListView *view, const QModelIndex &index) : m_view(view), m_index(index) { }

    bool isValid() const override { return m_view && m_index.isValid() && m_index.model() == m_view->model(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override
    {
        return isValid() && kind == QAccessible::Name ? m_view->rowDescription(m_index) : QString();
    }
    void setText(QAccessible::Text, const QString &) override { }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect row = m_view->visualRect(m_index);
        return QRect(m_view->viewport()->mapToGlobal(row.topLeft()), row.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        // Scrolled out of view: not showing, as the items of Qt's own lists.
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

    QStringList actionNames() const override { return {showMenuAction(), setFocusAction()}; }
    void doAction(const QString &name) override
    {
        if (!isValid())
            return;
        if (name == showMenuAction()) {
            m_view->openMessageMenu(m_index);
        } else if (name == setFocusAction()) {
            m_view->setFocus(Qt::OtherFocusReason);
            m_view->selectionModel()->setCurrentIndex(m_index, QItemSelectionModel::NoUpdate);
            m_view->scrollTo(m_index);
        }
    }
    QStringList keyBindingsForAction(const QString &name) const override
    {
        return name == showMenuAction() ? QStringList{QStringLiteral("Shift+F10")} : QStringList();
    }

    int row() const { return isValid() ? m_index.row() : -1; }

private:
    QPointer<MessageListView> m_view;
    QPersistentModelIndex m_index;
};

class MessageListInterface : public QAccessibleWidget
{
public:
    explicit MessageListInterface(MessageListView *view)
        : QAccessibleWidget(view, QAccessible::List),
          m_rows(view, [view](const QModelIndex &index) { return new MessageItem(view, index); })
    {
    }

    int childCount() const override { return rowCount() + int(otherChildren().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const int rows = rowCount();
        if (index < 0)
            return nullptr;
        if (index < rows)
            return item(index);
        const QList<QWidget *> others = otherChildren();
        return index - rows < others.size() ? QAccessible::queryAccessibleInterface(others.at(index - rows)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (auto *message = dynamic_cast<const MessageItem *>(child))
            return message->row();
        const int at = otherChildren().indexOf(qobject_cast<QWidget *>(child->object()));
        return at < 0 ? -1 : rowCount() + at;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        MessageListView *list = view();
        // The widgets over the rows (the filter button) first, as they are drawn.
        const QList<QWidget *> others = otherChildren();
        for (qsizetype i = others.size() - 1; i >= 0; --i) {
            QWidget *other = others.at(i);
            if (other->isVisible() && other->rect().contains(other->mapFromGlobal(QPoint(x, y))))
                return QAccessible::queryAccessibleInterface(other);
        }
        const QModelIndex index = list->indexAt(list->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? item(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        MessageListView *list = view();
        const QModelIndex current = list->currentIndex();
        return list->hasFocus() && current.isValid() ? item(current.row()) : nullptr;
    }

private:
    MessageListView *view() const { return static_cast<MessageListView *>(widget()); }

    int rowCount() const { return m_rows.rowCount(); }

    QList<QWidget *> otherChildren() const
    {
        MessageListView *list = view();
        QList<QWidget *> result;
        for (QObject *object : list->children()) {
            auto *child = qobject_cast<QWidget *>(object);
            if (!child || child->isWindow() || child == list->viewport()
                || child->objectName().startsWith(QLatin1String("qt_scrollarea_")))
                continue;
            result.append(child);
        }
        return result;
    }

    QAccessibleInterface *item(int row) const { return m_rows.item(row); }

    AccessibleRowItems m_rows;
};

QAccessibleInterface *listFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("MessageListView"))
        if (auto *view = qobject_cast<MessageListView *>(object))
            return new MessageListInterface(view);
    return nullptr;
}

} // namespace

namespace MessageListAccessible {

void ensureInstalled()
{
    static const bool installed = []() {
        QAccessible::installFactory(listFactory);
        return true;
    }();
    (void)installed;
}

} // namespace MessageListAccessible
