#pragma once

#include "models/RecordIdTable.h"
#include "services/ChatMessageRecord.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

// The delivery mark under one of this device's messages, chosen in this order: an
// upload spins, a failure shows the error mark, "read" a double tick, "sent" a single
// tick (green for a file whose upload has completed, white otherwise); anything else
// ("sending", "cancelled", none) shows nothing. Another device's message never has one.
enum class MessageStatusMark { none, uploading, failed, read, sentComplete, sent };

MessageStatusMark messageStatusMark(const ChatMessageRecord &record);

// The conversation as the message list shows it: one row per ChatMessageRecord, in the
// order the screen gives (oldest first). Rows are found by the text form of their "id"
// in constant time, so the screen's changes (a status, a new id after a send, a removal)
// reach the one row they concern without a scan, and a reset of 100,000 records costs a
// single pass. Records are shared with the caller's list, not copied.
//
// A record without an id still gets a row (keyed "msg_" + its row); it cannot be
// addressed by id. When several records share an id, the first one answers for it.
class MessageListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        RecordRole = Qt::UserRole + 1, // the whole ChatMessageRecord
        IdRole,                        // the id's text form (empty without one)
        RowKeyRole,                    // the id's text form, or "msg_" + the row
        IsMeRole,                      // only the value true counts
        TextRole,                      // the text a row shows: a very long one cut, "…" and a line saying so
        HasFileRole,                   // "fileType" is present and not null
        FileTypeRole,
        FileNameRole,
        FileSizeRole, // bytes, -1 when unknown
        TimestampRole,
        TimeTextRole, // the time under the bubble ("MM-dd HH:mm:ss", local)
        StatusRole,
        StatusMarkRole,       // a MessageStatusMark as int
        UploadProgressRole,   // -1 when absent
        DownloadProgressRole, // -1 when absent
    };

    explicit MessageListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The whole list at once (a load, a merge that re-sorted). ids, when given, is a
    // table by id of exactly that list, made by its holder: the rows' index is taken from
    // it instead of being built again where it can be.
    void setMessages(const ChatMessageList &messages, const RecordIdTable *ids = nullptr);
    // Records added after the last row, in their order.
    void appendMessages(const ChatMessageList &records);
    // Replaces the record with the same id, or inserts it where its "timestamp" keeps
    // the rows in time order (after every row that is not later). Answers its row.
    int upsert(const ChatMessageRecord &record);
    // Replaces the record known under oldId with record (whose id may differ: a send
    // gives the server's id). Another row already holding the new id is the same
    // message arriving by a second road and is removed, so no two rows share an id.
    // Answers false when oldId is unknown.
    bool replaceRecord(const QString &oldId, const ChatMessageRecord &record);
    // Sets the given keys of the record and removes removedKeys from it. A changed
    // "id" is followed like replaceRecord does.
    bool updateRecord(const QString &id, const QJsonObject &changedFields, const QStringList &removedKeys = {});
    bool removeById(const QString &id);
    void clear();

    // Look-ups.
    int rowOf(const QString &id) const; // -1 when no row has that id
    bool contains(const QString &id) const { return rowOf(id) >= 0; }
    const ChatMessageRecord &recordAt(int row) const { return m_records.at(row); }
    std::optional<ChatMessageRecord> recordById(const QString &id) const;
    const ChatMessageList &messages() const { return m_records; }
    // The row key of the list: the id's text form, or "msg_" followed by the row.
    QString rowKey(int row) const;

    // One number per row that the view keeps for its own layout (a measured height),
    // moved with the rows; 0 for a new row. A changed record keeps it: the view is told
    // by dataChanged and measures the row again.
    quint32 layoutHint(int row) const { return m_layoutHints.at(row); }
    void setLayoutHint(int row, quint32 hint) const { m_layoutHints[row] = hint; }
    void clearLayoutHints() const;

private:
    // The rows by id (the first holder of an id answers for it).
    void rebuildIndex();
    void indexRow(int row);
    // Takes id out of the index when it answers with row; another row holding the same
    // id answers for it then.
    void unindexRow(int row, const QString &id);
    void shiftRowsFrom(int row, int by);
    // After a row was inserted at row (not the last).
    void reindexFrom(int row);
    int insertionRowFor(const ChatMessageRecord &record) const;
    void replaceAt(int row, const ChatMessageRecord &record, const QString &oldId);

    ChatMessageList m_records;
    RecordIdTable m_ids{RecordIdTable::Holder::first};
    mutable QList<quint32> m_layoutHints;
    QString shownText(int row) const;
};
