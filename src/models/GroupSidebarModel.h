#pragma once

#include "services/GroupService.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <optional>

// The rows of the home screen's group list, one per group in the order of the loaded
// list: what each row shows (name, device count, whether it is the current group).
// A new list is taken in place: rows whose group and look are unchanged stay as they
// are, a group added or removed inserts or removes its row, and only the rows that
// changed are reported, so a presence update of one group repaints one row, not ten
// thousand.
class GroupSidebarModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        // The group's id in its text form.
        IdRole = Qt::UserRole + 1,
        // How many devices the list gives the group; none (an invalid value) when the list
        // says nothing of them.
        DeviceCountRole,
    };

    struct Row
    {
        QString id;
        QString name;
        bool selected = false;
        std::optional<int> deviceCount;
        bool operator==(const Row &) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    // The rows for a loaded list: names cut to one line ("未命名群组" for a group without
    // one), the current group's row selected, the count of the group's own device list
    // (none when the record has no such list).
    static QList<Row> rowsFor(const QList<GroupRecord> &groups, const QString &currentId);

    // Takes the new rows, reporting only what changed (see above).
    void setRows(const QList<Row> &rows);
    const QList<Row> &rows() const { return m_rows; }
    // The selected row, or -1.
    int selectedRow() const { return m_selectedRow; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

Q_SIGNALS:
    // A new list has been taken (after the row signals it caused).
    void rowsUpdated();

private:
    QList<Row> m_rows;
    int m_selectedRow = -1;
};
