#include "models/MessageListModel.h"

#include "utils/Clock.h"
#include "utils/TimeUtils.h"


namespace {

QString idOf(const ChatMessageRecord &record)
{
    return record.idText(); // shared with the record: the index by id costs no copy of it
}

bool hasFile(const ChatMessageRecord &record)
{
    const QJsonValue type = record.value(QLatin1String("fileType"));
    return !type.isUndefined() && !type.isNull();
}

double fractionOr(const ChatMessageRecord &record, QLatin1String key, double fallback)
{
    const QJsonValue value = record.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

} // namespace

MessageStatusMark messageStatusMark(const ChatMessageRecord &record)
{
    if (record.value(QLatin1String("isMe")) != QJsonValue(true))
        return MessageStatusMark::none;
    const QString status = record.value(QLatin1String("status")).toString();
    if (status == QLatin1String("uploading"))
        return MessageStatusMark::uploading;
    if (status == QLatin1String("failed"))
        return MessageStatusMark::failed;
    if (status == QLatin1String("read"))
        return MessageStatusMark::read;
    if (status == QLatin1String("sent")) {
        const bool complete = hasFile(record) && fractionOr(record, QLatin1String("uploadProgress"), 1.0) >= 1.0;
        return complete ? MessageStatusMark::sentComplete : MessageStatusMark::sent;
    }
    return MessageStatusMark::none;
}

MessageListModel::MessageListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int MessageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_records.size())
        return {};
    const ChatMessageRecord &record = m_records.at(index.row());
    switch (role) {
    case RecordRole:
        return QVariant::fromValue(record);
    case IdRole:
        return idOf(record);
    case RowKeyRole:
        return rowKey(index.row());
    case IsMeRole:
        return record.value(QLatin1String("isMe")) == QJsonValue(true);
    case Qt::DisplayRole:
    case TextRole:
        return record.value(QLatin1String("text")).toString();
    case HasFileRole:
        return hasFile(record);
    case FileTypeRole:
        return record.value(QLatin1String("fileType")).toString();
    case FileNameRole:
        return record.value(QLatin1String("fileName")).toString();
    case FileSizeRole: {
        const QJsonValue size = record.value(QLatin1String("fileSize"));
        return size.isDouble() ? qint64(size.toDouble()) : qint64(-1);
    }
    case TimestampRole:
        return record.value(QLatin1String("timestamp")).toString();
    case TimeTextRole:
        return TimeUtils::formatChatDateTime(record.value(QLatin1String("timestamp")));
    case StatusRole:
        return record.value(QLatin1String("status")).toString();
    case StatusMarkRole:
        return int(messageStatusMark(record));
    case UploadProgressRole:
        return fractionOr(record, QLatin1String("uploadProgress"), -1);
    case DownloadProgressRole:
        return fractionOr(record, QLatin1String("downloadProgress"), -1);
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {
        {RecordRole, "record"},
        {IdRole, "id"},
        {RowKeyRole, "rowKey"},
        {IsMeRole, "isMe"},
        {TextRole, "text"},
        {HasFileRole, "hasFile"},
        {FileTypeRole, "fileType"},
        {FileNameRole, "fileName"},
        {FileSizeRole, "fileSize"},
        {TimestampRole, "timestamp"},
        {TimeTextRole, "timeText"},
        {StatusRole, "status"},
        {StatusMarkRole, "statusMark"},
        {UploadProgressRole, "uploadProgress"},
        {DownloadProgressRole, "downloadProgress"},
    };
}

void MessageListModel::setMessages(const ChatMessageList &messages)
{
    beginResetModel();
    m_records = messages;
    m_layoutHints = QList<quint32>(messages.size(), 0);
    rebuildIndex();
    endResetModel();
}

void MessageListModel::appendMessages(const ChatMessageList &records)
{
    if (records.isEmpty())
        return;
    const int first = int(m_records.size());
    beginInsertRows({}, first, first + int(records.size()) - 1);
    m_records.append(records);
    m_layoutHints.resize(m_records.size(), 0);
    for (int row = first; row < m_records.size(); ++row)
        indexRow(row);
    endInsertRows();
}

int MessageListModel::upsert(const ChatMessageRecord &record)
{
    const QString id = idOf(record);
    if (!id.isEmpty()) {
        const int row = rowOf(id);
        if (row >= 0) {
            replaceAt(row, record, id);
            return row;
        }
    }
    const int row = insertionRowFor(record);
    beginInsertRows({}, row, row);
    m_records.insert(row, record);
    m_layoutHints.insert(row, 0);
    if (row == m_records.size() - 1)
        indexRow(row);
    else
        reindexFrom(row);
    endInsertRows();
    return row;
}

bool MessageListModel::replaceRecord(const QString &oldId, const ChatMessageRecord &record)
{
    const int row = rowOf(oldId);
    if (row < 0)
        return false;
    replaceAt(row, record, oldId);
    return true;
}

bool MessageListModel::updateRecord(const QString &id, const QJsonObject &changedFields, const QStringList &removedKeys)
{
    const int row = rowOf(id);
    if (row < 0)
        return false;
    ChatMessageRecord record = m_records.at(row);
    for (auto it = changedFields.begin(); it != changedFields.end(); ++it)
        record.insert(it.key(), it.value());
    for (const QString &key : removedKeys)
        record.remove(key);
    replaceAt(row, record, id);
    return true;
}

bool MessageListModel::removeById(const QString &id)
{
    const int row = rowOf(id);
    if (row < 0)
        return false;
    beginRemoveRows({}, row, row);
    unindexRow(row, id);
    m_records.removeAt(row);
    m_layoutHints.removeAt(row);
    shiftRowsFrom(row + 1, -1);
    endRemoveRows();
    return true;
}

void MessageListModel::clear()
{
    setMessages({});
}

int MessageListModel::rowOf(const QString &id) const
{
    if (id.isEmpty() || m_slots.empty())
        return -1;
    return m_slots[slotOf(id)];
}

std::optional<ChatMessageRecord> MessageListModel::recordById(const QString &id) const
{
    const int row = rowOf(id);
    if (row < 0)
        return std::nullopt;
    return m_records.at(row);
}

QString MessageListModel::rowKey(int row) const
{
    const QString id = idOf(m_records.at(row));
    return id.isEmpty() ? QStringLiteral("msg_") + QString::number(row) : id;
}

void MessageListModel::clearLayoutHints() const
{
    m_layoutHints.fill(0);
}

std::size_t MessageListModel::slotOf(QStringView id) const
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = qHash(id) & mask;; slot = (slot + 1) & mask) {
        const qint32 row = m_slots[slot];
        if (row == emptySlot || m_records.at(row).hasIdText(id))
            return slot;
    }
}

void MessageListModel::rebuildIndex()
{
    std::size_t size = 16;
    while (size < std::size_t(m_records.size()) * 2 + 2)
        size *= 2;
    m_slots.assign(size, emptySlot);
    m_indexed = 0;
    for (int row = 0; row < m_records.size(); ++row)
        indexRow(row);
}

void MessageListModel::indexRow(int row)
{
    const QString id = idOf(m_records.at(row));
    if (id.isEmpty())
        return;
    if (std::size_t(m_indexed + 1) * 2 > m_slots.size()) {
        // Made again at twice the size, with every row up to this one (this one included).
        rebuildIndex();
        return;
    }
    const std::size_t slot = slotOf(id);
    if (m_slots[slot] == emptySlot) {
        m_slots[slot] = row;
        ++m_indexed;
    } else if (m_slots[slot] > row) {
        m_slots[slot] = row; // the first holder answers
    }
}

void MessageListModel::eraseSlot(std::size_t slot)
{
    // Linear probing's deletion: the entries after the hole that could not sit at their
    // own slot move up into it, so every look-up still finds its entry.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; m_slots[next] != emptySlot; next = (next + 1) & mask) {
        const std::size_t home = qHash(idOf(m_records.at(m_slots[next]))) & mask;
        // Moves when its home is not within (hole, next], cyclically.
        const bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = emptySlot;
    --m_indexed;
}

void MessageListModel::unindexRow(int row, const QString &id)
{
    if (id.isEmpty() || m_slots.empty())
        return;
    const std::size_t slot = slotOf(id);
    if (m_slots[slot] != row)
        return;
    // Another holder of the id, after this first one, answers for it from now on.
    for (int other = row + 1; other < m_records.size(); ++other) {
        if (m_records.at(other).hasIdText(id)) {
            m_slots[slot] = other;
            return;
        }
    }
    eraseSlot(slot);
}

void MessageListModel::shiftRowsFrom(int row, int by)
{
    for (qint32 &slot : m_slots) {
        if (slot >= row)
            slot += by;
    }
}

void MessageListModel::reindexFrom(int row)
{
    // A row was inserted at row: the rows from there on moved one down, and the new one
    // is indexed (answering for its id when no earlier row holds it).
    shiftRowsFrom(row, 1);
    indexRow(row);
}

int MessageListModel::insertionRowFor(const ChatMessageRecord &record) const
{
    // New messages nearly always belong at the end; walk back from there.
    const qint64 now = Clock::currentMs() * 1000;
    const qint64 key = chatMessageTimeKey(record, now);
    int row = int(m_records.size());
    while (row > 0 && chatMessageTimeKey(m_records.at(row - 1), now) > key)
        --row;
    return row;
}

void MessageListModel::replaceAt(int row, const ChatMessageRecord &record, const QString &oldId)
{
    const QString newId = idOf(record);
    if (newId != oldId) {
        const int other = rowOf(newId);
        if (other >= 0 && other != row) {
            beginRemoveRows({}, other, other);
            unindexRow(other, newId);
            m_records.removeAt(other);
            m_layoutHints.removeAt(other);
            shiftRowsFrom(other + 1, -1);
            if (other < row)
                --row;
            endRemoveRows();
        }
        unindexRow(row, oldId);
        m_records[row] = record;
        if (!newId.isEmpty())
            indexRow(row);
    } else {
        m_records[row] = record;
    }
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
}
