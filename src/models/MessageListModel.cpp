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
    m_rowById.clear();
    m_rowById.reserve(messages.size());
    for (int row = 0; row < m_records.size(); ++row)
        indexRow(row);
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
    m_records.removeAt(row);
    m_layoutHints.removeAt(row);
    m_rowById.remove(id);
    reindexFrom(row);
    endRemoveRows();
    return true;
}

void MessageListModel::clear()
{
    setMessages({});
}

int MessageListModel::rowOf(const QString &id) const
{
    if (id.isEmpty())
        return -1;
    return m_rowById.value(id, -1);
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

void MessageListModel::indexRow(int row)
{
    const QString id = idOf(m_records.at(row));
    if (!id.isEmpty() && !m_rowById.contains(id))
        m_rowById.insert(id, row);
}

void MessageListModel::reindexFrom(int row)
{
    // The rows from here on moved. Their entries are dropped and made again in row
    // order, so the first holder of an id keeps answering for it, also one before row.
    for (int i = row; i < m_records.size(); ++i) {
        const auto it = m_rowById.find(idOf(m_records.at(i)));
        if (it != m_rowById.end() && it.value() >= row)
            m_rowById.erase(it);
    }
    for (int i = row; i < m_records.size(); ++i)
        indexRow(i);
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
            m_records.removeAt(other);
            m_layoutHints.removeAt(other);
            m_rowById.remove(newId);
            if (other < row)
                --row;
            reindexFrom(other);
            endRemoveRows();
        }
        m_rowById.remove(oldId);
        if (!newId.isEmpty())
            m_rowById.insert(newId, row);
    }
    m_records[row] = record;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
}
