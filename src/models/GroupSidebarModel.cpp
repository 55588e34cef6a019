#include "models/GroupSidebarModel.h"

#include "utils/DisplayText.h"
#include "utils/IdText.h"

#include <QHash>
#include <QJsonArray>

QList<GroupSidebarModel::Row> GroupSidebarModel::rowsFor(const QList<GroupRecord> &groups, const QString &currentId)
{
    // A row's count is that of the first group with its id, as the list is looked up by
    // id everywhere else; one pass, not one look-up per row.
    QList<QString> ids;
    ids.reserve(groups.size());
    QHash<QString, int> counts;
    counts.reserve(groups.size());
    for (const GroupRecord &group : groups) {
        const QString id = idText(group.value(QStringLiteral("id")));
        ids.append(id);
        if (!id.isEmpty() && !counts.contains(id))
            counts.insert(id, int(group.value(QStringLiteral("devices")).toArray().size()));
    }
    QList<Row> rows;
    rows.reserve(groups.size());
    for (qsizetype i = 0; i < groups.size(); ++i) {
        Row row;
        row.id = ids.at(i);
        const QString name = groups.at(i).value(QStringLiteral("name")).toString();
        row.name = name.isEmpty() ? QStringLiteral("未命名群组") : DisplayText::oneLine(name);
        row.selected = !row.id.isEmpty() && row.id == currentId;
        if (!row.id.isEmpty())
            row.deviceCount = counts.value(row.id);
        rows.append(row);
    }
    return rows;
}

void GroupSidebarModel::setRows(const QList<Row> &rows)
{
    const qsizetype oldSize = m_rows.size();
    const qsizetype newSize = rows.size();
    // The rows of the same groups at the start and at the end stay; what lies between is
    // replaced (a group added, removed or moved), unless it has as many rows as before:
    // those change their looks in place.
    qsizetype head = 0;
    while (head < oldSize && head < newSize && m_rows.at(head).id == rows.at(head).id)
        ++head;
    qsizetype tail = 0;
    while (tail < oldSize - head && tail < newSize - head
           && m_rows.at(oldSize - 1 - tail).id == rows.at(newSize - 1 - tail).id)
        ++tail;
    const qsizetype oldMiddle = oldSize - head - tail;
    const qsizetype newMiddle = newSize - head - tail;
    if (oldMiddle != newMiddle) {
        if (oldMiddle > 0) {
            beginRemoveRows({}, int(head), int(head + oldMiddle - 1));
            m_rows.remove(head, oldMiddle);
            endRemoveRows();
        }
        if (newMiddle > 0) {
            beginInsertRows({}, int(head), int(head + newMiddle - 1));
            m_rows.insert(head, newMiddle, Row());
            for (qsizetype i = head; i < head + newMiddle; ++i)
                m_rows[i] = rows.at(i);
            endInsertRows();
        }
    }
    m_selectedRow = -1;
    for (qsizetype i = 0; i < newSize; ++i) {
        if (rows.at(i).selected) {
            m_selectedRow = int(i);
            break;
        }
    }
    // Both lists have the same length now: the rows whose look changed, in runs.
    qsizetype runStart = -1;
    for (qsizetype i = 0; i <= newSize; ++i) {
        const bool changed = i < newSize && !(m_rows.at(i) == rows.at(i));
        if (changed) {
            m_rows[i] = rows.at(i);
            if (runStart < 0)
                runStart = i;
        } else if (runStart >= 0) {
            Q_EMIT dataChanged(index(int(runStart)), index(int(i - 1)));
            runStart = -1;
        }
    }
    Q_EMIT rowsUpdated();
}

int GroupSidebarModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant GroupSidebarModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return row.name;
    case Qt::CheckStateRole:
        return row.selected ? Qt::Checked : Qt::Unchecked;
    case IdRole:
        return row.id;
    case DeviceCountRole:
        return row.deviceCount ? QVariant(*row.deviceCount) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags GroupSidebarModel::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}
