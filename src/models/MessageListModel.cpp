/*
 * Holds a conversation's records as rows for Qt views, and turns each record into role values when
 * a view asks. Three members move together: the records, the table that finds a row by id, and one
 * layout number per row. A row added or removed must change all three between the begin and end
 * calls Qt expects, or look-ups and heights would belong to other rows. Changes to a known record
 * come through upsert, replaceRecord or updateRecord, find their row by id, and end in replaceAt,
 * which also handles a changed id.
 */
#include "models/MessageListModel.h"

#include "l10n/AppLocalizations.h"
#include "services/MessageKeys.h"
#include "utils/Clock.h"
#include "utils/DisplayText.h"
#include "utils/TimeUtils.h"

namespace {

// What a row shows of a text: all of a pasted log or note (twice the hundred thousand
// characters of a long one). Beyond that a text of some megabytes (any group member
// may send one) would hold the window while it is read, measured and laid out, so its
// first part shows, "…" and a line saying so after it; the record keeps it whole, for
// copying.
constexpr qsizetype kShownTextChars = 200'000;

QString idOf(const ChatMessageRecord &record)
{
    return record.idText(); // shared with the record: the index by id costs no copy of it
}

// A "fileType" of JSON null counts as no file, just as a missing key does; an empty string still
// counts as a file.
bool hasFile(const ChatMessageRecord &record)
{
    const QJsonValue type = record.value(MessageKeys::fileType);
    return !type.isUndefined() && !type.isNull();
}

// The fallback also stands in for a value of another type, such as the text "0.5", so callers get
// a number in each case.
double fractionOr(const ChatMessageRecord &record, QLatin1String key, double fallback)
{
    const QJsonValue value = record.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

} // namespace

MessageStatusMark messageStatusMark(const ChatMessageRecord &record)
{
    // Compared with the JSON value true itself, so 1 or "true" in the record gives no mark.
    if (record.value(MessageKeys::isMe) != QJsonValue(true))
        return MessageStatusMark::none;
    const QString status = record.value(MessageKeys::status).toString();
    if (status == QLatin1String("uploading"))
        return MessageStatusMark::uploading;
    if (status == QLatin1String("failed"))
        return MessageStatusMark::failed;
    if (status == QLatin1String("read"))
        return MessageStatusMark::read;
    if (status == QLatin1String("sent")) {
        // A missing uploadProgress counts as 1.0. A file at 0.4 gives sent, a file at 1.0 or
        // without the key gives sentComplete, and a message without a file gives sent.
        const bool complete = hasFile(record) && fractionOr(record, MessageKeys::uploadProgress, 1.0) >= 1.0;
        return complete ? MessageStatusMark::sentComplete : MessageStatusMark::sent;
    }
    return MessageStatusMark::none;
}

MessageListModel::MessageListModel(QObject *parent) : QAbstractListModel(parent) { }

QString MessageListModel::shownText(int row) const
{
    // Only the shown head is decoded: a row asked for again and again (every measure and
    // paint) costs what it shows, however long its text, and nothing is kept per row.
    const QString head = m_records.at(row).textHead(MessageKeys::text, kShownTextChars + 1);
    // One character more than the limit was asked for, so the length alone tells whether text is
    // left over: 200,000 characters show whole, while 200,001 are cut and get the added line.
    if (head.size() <= kShownTextChars)
        return head;
    return DisplayText::cut(head, kShownTextChars) + u'\n' + AppLocalizations::current().textShownInPart();
}

int MessageListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : int(m_records.size());
}

// Values are worked out from the record at each call, so a changed record needs no more than
// dataChanged to show. An unknown role or a row past the end gives an empty QVariant.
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
        return record.value(MessageKeys::isMe) == QJsonValue(true);
    case Qt::DisplayRole:
    case TextRole:
        return shownText(index.row());
    case HasFileRole:
        return hasFile(record);
    case FileTypeRole:
        return record.value(MessageKeys::fileType).toString();
    case FileNameRole:
        return record.value(MessageKeys::fileName).toString();
    case FileSizeRole: {
        const QJsonValue size = record.value(MessageKeys::fileSize);
        // A size that is missing or not a number becomes -1, which keeps it apart from a real size
        // of 0.
        return size.isDouble() ? qint64(size.toDouble()) : qint64(-1);
    }
    case TimestampRole:
        return record.value(MessageKeys::timestamp).toString();
    case TimeTextRole:
        return TimeUtils::formatChatDateTime(record.value(MessageKeys::timestamp));
    case StatusRole:
        return record.value(MessageKeys::status).toString();
    case StatusMarkRole:
        return int(messageStatusMark(record));
    case UploadProgressRole:
        return fractionOr(record, MessageKeys::uploadProgress, -1);
    case DownloadProgressRole:
        return fractionOr(record, MessageKeys::downloadProgress, -1);
    default:
        return {};
    }
}

// This set replaces the base class's names. Qt::DisplayRole has no name here, though data answers
// it with the same text as TextRole; a new role needs its entry here to be reachable by name.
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

// Resets the model, so views drop what they held about the rows and all layout hints start at 0. A
// given table must describe exactly these messages, since its row numbers are taken over without a
// check here.
void MessageListModel::setMessages(const ChatMessageList &messages, const RecordIdTable *ids)
{
    beginResetModel();
    m_records = messages;
    m_layoutHints = QList<quint32>(messages.size(), 0);
    // The table handed in may answer with another holder of a shared id, while this model needs
    // the first. When withHolder gives nothing, the index is built from the records instead.
    std::optional<RecordIdTable> given = ids ? ids->withHolder(RecordIdTable::Holder::first) : std::nullopt;
    if (given)
        m_ids = std::move(*given);
    else
        rebuildIndex();
    endResetModel();
}

void MessageListModel::appendMessages(const ChatMessageList &records)
{
    // An empty list must stop here: the last row would come out before the first, which
    // beginInsertRows does not accept. With 3 rows present and 2 added, the range is 3 to 4.
    if (records.isEmpty())
        return;
    const int first = int(m_records.size());
    beginInsertRows({}, first, first + int(records.size()) - 1);
    m_records.append(records);
    m_layoutHints.resize(m_records.size(), 0);
    // The records are in place before this loop because indexRow reads them from m_records. Ids
    // are not looked up first, so a record whose id is already present still gets its own row.
    for (int row = first; row < m_records.size(); ++row)
        indexRow(row);
    endInsertRows();
}

// A record without an id is always inserted, so passing the same one twice gives two rows. On a
// match the id is unchanged, so replaceAt removes no other row and the row answered stays right.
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
    // After an insert at the end no row has moved, so indexing the new one is enough. Anywhere
    // else the later rows must be shifted in the table as well.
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
    // Works on a copy, so m_records still holds the old record, with its old id, when replaceAt
    // updates the index.
    ChatMessageRecord record = m_records.at(row);
    for (auto it = changedFields.begin(); it != changedFields.end(); ++it)
        record.insert(it.key(), it.value());
    // Removal comes after the insertions, so a key named in both ends up absent.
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
    // The table is given the records while the row still stands in them, so this comes before
    // removeAt. Removing row 2 of 5 then turns rows 3 and 4 into 2 and 3.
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
    return m_ids.find(m_records, id);
}

// Returns a record of the caller's own, which stays usable after the rows change, unlike the
// reference from recordAt.
std::optional<ChatMessageRecord> MessageListModel::recordById(const QString &id) const
{
    const int row = rowOf(id);
    if (row < 0)
        return std::nullopt;
    return m_records.at(row);
}

// The fallback key follows the position: a record without an id at row 4 is "msg_4", and becomes
// "msg_5" when a row is inserted above it.
QString MessageListModel::rowKey(int row) const
{
    const QString id = idOf(m_records.at(row));
    return id.isEmpty() ? QStringLiteral("msg_") + QString::number(row) : id;
}

void MessageListModel::clearLayoutHints() const
{
    m_layoutHints.fill(0);
}

void MessageListModel::rebuildIndex()
{
    m_ids.rebuild(m_records);
}

void MessageListModel::indexRow(int row)
{
    m_ids.add(m_records, row);
}

void MessageListModel::unindexRow(int row, const QString &id)
{
    m_ids.remove(m_records, row, id);
}

void MessageListModel::shiftRowsFrom(int row, int by)
{
    m_ids.shiftFrom(row, by);
}

void MessageListModel::reindexFrom(int row)
{
    // A row was inserted at row: the rows from there on moved one down, and the new one
    // is indexed (answering for its id when no earlier row holds it).
    shiftRowsFrom(row, 1);
    indexRow(row);
}

// Equal times keep their order of arrival. With keys 10, 20, 30 and a new 20, the walk passes 30,
// stops at the old 20 and answers row 2. The current time is read once, so the whole walk compares
// against the same value.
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

// Puts record at row, which must be the row that oldId answers with. The row's layout hint is
// kept. When the id changes, another row already holding the new id is removed first as a complete
// removal of its own, so views see consistent rows before the replacement is announced.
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
            // Removing an earlier row moves the target up by one: with the target at 7 and the
            // other at 3, the record goes into row 6.
            if (other < row)
                --row;
            endRemoveRows();
        }
        // The old id leaves the index while the old record is still in place; the new id is added
        // once the new record is there to be read.
        unindexRow(row, oldId);
        m_records[row] = record;
        if (!newId.isEmpty())
            indexRow(row);
    } else {
        m_records[row] = record;
    }
    const QModelIndex changed = index(row);
    // No roles are listed, which tells views that any of them may have changed.
    Q_EMIT dataChanged(changed, changed);
}
