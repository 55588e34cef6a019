#include "models/ChatConversation.h"

#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "services/ConversationRemovals.h"
#include "services/MessageKeys.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/Log.h"

#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>

#include <qcoro/qcorofuture.h>

#include <exception>

namespace {

// The removals kept with the conversation that `known` does not hold: those made since
// by a screen of it that has closed.
QSet<QString> removalsBeyond(const QString &conversationId, const QSet<QString> &known)
{
    QSet<QString> beyond = ConversationRemovals::keptSet(conversationId);
    beyond.removeIf([&known](const QString &id) { return known.contains(id); });
    return beyond;
}

} // namespace

ChatConversation::ChatConversation(QString conversationId, UpdateStored update, QObject *parent)
    : QObject(parent), m_id(std::move(conversationId)), m_update(std::move(update))
{
    static quint64 serial = 0;
    m_writerTag = ConversationWriter::chatScreen + QLatin1Char('#') + QString::number(++serial);
    m_ids.restoreRemovals(ConversationRemovals::kept(m_id));
}

// ---------------------------------------------------------------------------------------
// The list

void ChatConversation::removeAt(qsizetype index)
{
    const QString id = m_messages.at(index).idText();
    m_heldIds.remove(m_messages, int(index), m_messages.at(index).idText());
    m_messages.removeAt(index);
    m_fileAddresses.invalidate();
    Q_EMIT messageRemoved(id);
    m_heldIds.shiftFrom(int(index) + 1, -1);
}

void ChatConversation::setMessages(ChatMessageList messages, std::optional<RecordIdTable> ids)
{
    m_messages = std::move(messages);
    m_fileAddresses.invalidate();
    if (ids)
        m_heldIds = std::move(*ids);
    else
        m_heldIds.rebuild(m_messages);
    Q_EMIT messagesReset();
}

void ChatConversation::appendAndSort(const ChatMessageList &records)
{
    if (records.isEmpty())
        return;
    // The list is kept in time order. Nearly every addition is newer than everything
    // held (a live message, a send, the newest of a sync): it is appended and the view
    // told of the new rows alone, at a cost that does not grow with the conversation.
    ChatMessageList added = records;
    m_fileAddresses.invalidate();
    const qint64 now = Clock::currentMs() * 1000;
    sortChatMessagesByTimestamp(added, now);
    if (m_messages.isEmpty()
        || chatMessageTimeKey(added.constFirst(), now) >= chatMessageTimeKey(m_messages.constLast(), now)) {
        const int first = int(m_messages.size());
        m_messages.append(added);
        for (int position = first; position < m_messages.size(); ++position)
            m_heldIds.add(m_messages, position);
        Q_EMIT messagesAppended(added);
    } else {
        m_messages.append(added);
        sortChatMessagesByTimestamp(m_messages, now);
        m_heldIds.rebuild(m_messages);
        Q_EMIT messagesReset();
    }
    // A conversation that storage did not have (a group opened the first time, or after a
    // reinstall) is first filled here, by the history sync: it opens at its end as well.
    Q_EMIT recordsAdded();
}

bool ChatConversation::updateRecord(const QString &id, const std::function<void(ChatMessageRecord &)> &change)
{
    const int index = indexOf(id);
    if (index < 0)
        return false;
    ChatMessageRecord record = m_messages.at(index);
    change(record);
    const QString oldId = m_messages.at(index).idText();
    if (record.value(MessageKeys::fileUrl) != m_messages.at(index).value(MessageKeys::fileUrl)
        || !record.hasIdText(oldId))
        m_fileAddresses.invalidate();
    if (record.hasIdText(oldId)) {
        m_messages[index] = record;
    } else {
        // The old id leaves with the record still in place, so another holder can answer.
        m_heldIds.remove(m_messages, index, oldId);
        m_messages[index] = record;
        m_heldIds.add(m_messages, index);
    }
    Q_EMIT messageChanged(id, record);
    return true;
}

// ---------------------------------------------------------------------------------------
// Saves

QCoro::Task<> ChatConversation::save()
{
    QPointer<ChatConversation> self(this);
    // Saves do not queue up behind each other: every save writes the whole list as it
    // is when it starts, so while one is under way the calls meanwhile share the next
    // round, and each of them returns once that round has written what they changed.
    // A caller is never held for the rounds after its own.
    if (m_saveRunning) {
        if (!m_followUpSave) {
            m_followUpSave = std::make_shared<QPromise<void>>();
            m_followUpSave->start();
        }
        const QFuture<void> written = m_followUpSave->future();
        co_await written;
        co_return;
    }
    m_saveRunning = true;
    auto writing = writeMessages();
    co_await writing;
    if (!self)
        co_return;
    if (m_followUpSave)
        writeFollowUpSaves(); // runs on by itself; this caller's change is written
    else
        m_saveRunning = false;
}

QCoro::Task<> ChatConversation::writeFollowUpSaves()
{
    QPointer<ChatConversation> self(this);
    while (m_followUpSave) {
        const std::shared_ptr<QPromise<void>> round = std::move(m_followUpSave);
        m_followUpSave.reset();
        auto writing = writeMessages();
        co_await writing;
        // This round's callers are released before the next round starts.
        round->finish();
        if (!self)
            co_return;
    }
    m_saveRunning = false;
}

QCoro::Task<> ChatConversation::writeMessages()
{
    QPointer<ChatConversation> self(this);
    const QString id = m_id;
    const ChatMessageList mine = m_messages;
    const QSet<QString> removed = m_ids.removed();
    auto folded = std::make_shared<ChatMessageList>();
    try {
        // The stored list may hold what another writer merged since this screen last
        // read it: keep it, unless this screen removed it.
        auto updating = m_update(
            id,
            [id, mine, removed, folded](const ChatMessageList &stored) {
                // The list was taken when the save was asked for; a closed screen of this
                // conversation may have removed some of its records since: they stay removed.
                const QSet<QString> removedSince = removalsBeyond(id, removed);
                // The stored list is nearly always what this screen saved last, in the same
                // order: its records are the screen's own (shared) or have the same id as
                // the screen's record at that place, so one pass over both in step finds
                // them without hashing. Only a stored record found elsewhere asks the
                // index of the screen's ids, made on that first need.
                QHash<QString, qsizetype> mineAt;
                const auto indexOfMine = [&mine, &mineAt](const QString &storedId) -> qsizetype {
                    if (mineAt.isEmpty()) {
                        mineAt.reserve(mine.size());
                        for (qsizetype i = 0; i < mine.size(); ++i)
                            mineAt.insert(mine.at(i).idText(), i);
                    }
                    return mineAt.value(storedId, -1);
                };
                ChatMessageList result = mine;
                qsizetype next = 0; // the screen's record the walk expects next
                for (const ChatMessageRecord &record : stored) {
                    if (next < mine.size() && record.sharesDataWith(mine.at(next))) {
                        ++next;
                        continue;
                    }
                    const QString recordId = record.idText();
                    if (recordId.isEmpty())
                        continue;
                    if (next < mine.size() && mine.at(next).hasIdText(recordId)) {
                        ++next;
                        continue;
                    }
                    if (removed.contains(recordId) || removedSince.contains(recordId))
                        continue;
                    if (const qsizetype at = indexOfMine(recordId); at >= 0) {
                        next = at + 1;
                        continue;
                    }
                    result.append(record);
                    folded->append(record);
                }
                if (!folded->isEmpty())
                    sortChatMessagesByTimestamp(result);
                if (!removedSince.isEmpty()) {
                    result.removeIf([&removedSince](const ChatMessageRecord &record) {
                        return removedSince.contains(record.idText());
                    });
                }
                return result;
            },
            m_writerTag);
        const bool written = co_await updating;
        if (!written)
            Log::print(QStringLiteral("⚠️ 会话文件未写入，已保存到偏好设置副本: ") + id);
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 保存消息失败: ") + error);
        try {
            Preferences::instance().setString(
                PreferenceKeys::legacyChatMessages(id),
                QString::fromUtf8(QJsonDocument(chatMessagesToJson(mine)).toJson(QJsonDocument::Compact)));
        } catch (...) {
        }
    }
    if (!self || !isOpen() || folded->isEmpty())
        co_return;
    foldInSaved(id, QString(), *folded);
}

void ChatConversation::foldInSaved(const QString &conversationId, const QString &writer,
                                   const ChatMessageList &stored)
{
    if (!isOpen() || conversationId != m_id || writer == m_writerTag)
        return;
    takeInRemovalsMadeElsewhere();
    QSet<QString> taking;
    ChatMessageList added;
    for (const ChatMessageRecord &record : stored) {
        const QString recordId = record.idText();
        if (recordId.isEmpty() || !m_ids.mayJoin(recordId) || taking.contains(recordId))
            continue;
        taking.insert(recordId);
        added.append(record);
        m_ids.noteKnown(recordId);
    }
    if (added.isEmpty())
        return;
    // What the share service stored (a share of this device, sent while the screen is open)
    // or another screen of the conversation saved joins the list as a live message does;
    // the sync manager's merges are sync replies, which leave the view alone.
    const AtEnd atEnd = writer == ConversationWriter::syncManager ? AtEnd::stay : AtEnd::follow;
    const bool follow = atEnd == AtEnd::follow && m_atEnd && m_atEnd();
    appendAndSort(added);
    Q_EMIT recordsJoined(added);
    if (follow)
        followToEnd();
}

QCoro::Task<> ChatConversation::takeIn(ChatMessageList collected, AtEnd atEnd)
{
    // Each path that brings new records filters them its own way; what they then do with
    // them is the same, so a later change to it reaches all of them.
    // A path that chose its records before an await (a sync reply packs them on the
    // pool) may find some held by now, or removed: another path brought the same message
    // meanwhile. Whatever the paths ask, a record joins the list once.
    QSet<QString> taking;
    collected.removeIf([this, &taking](const ChatMessageRecord &record) {
        const QString id = record.idText();
        if (id.isEmpty())
            return false;
        if (!m_ids.mayJoin(id) || taking.contains(id))
            return true;
        taking.insert(id);
        return false;
    });
    if (collected.isEmpty())
        co_return;
    // Where the list stands is noted before the rows arrive: they move its end away.
    const bool follow = atEnd == AtEnd::follow && m_atEnd && m_atEnd();
    appendAndSort(collected);
    Q_EMIT recordsJoined(collected);
    if (follow)
        followToEnd();
    auto saving = save();
    co_await saving;
}

void ChatConversation::followToEnd()
{
    // The jump waits for the turn in which the view has laid the new rows out.
    Clock::singleShot(0, this, [this]() {
        if (isOpen())
            Q_EMIT followToEndRequested();
    });
}

void ChatConversation::takeInRemovalsMadeElsewhere()
{
    // A delete whose server answer came after its screen had closed removed the message
    // from the store and kept the removal: this screen, opened since, holds it still.
    for (const QString &id : removalsBeyond(m_id, m_ids.removed())) {
        m_ids.noteRemoved(id);
        removeEveryRecordWithId(id);
    }
}

// Every record with the id: a duplicate left behind would show the message again.
void ChatConversation::removeEveryRecordWithId(const QString &id)
{
    for (int index = indexOf(id); index >= 0; index = indexOf(id)) {
        removeAt(index);
    }
}

QCoro::Task<> ChatConversation::removeMessageLocally(QString messageId)
{
    if (indexOf(messageId) < 0)
        co_return;
    m_ids.noteRemoved(messageId);
    ConversationRemovals::add(m_id, messageId);
    removeEveryRecordWithId(messageId);
    auto saving = save();
    co_await saving;
}
