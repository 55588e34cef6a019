#pragma once

#include "models/ChatMessageIds.h"
#include "models/FileAddressIndex.h"
#include "models/RecordIdTable.h"
#include "services/ChatMessageRecord.h"

#include <QObject>
#include <QPromise>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// One open conversation: its list (oldest first, with its tables by id and by file
// address), the ids it has seen and removed (ChatMessageIds, with the removals kept by
// ConversationRemovals), its saves, and the one way each path that brings records adds
// them (takeIn) or folds in what another writer stored (foldInSaved). The chat screen's
// state and its parts (the live events, the history sync, the composer) work on the
// conversation through this interface only; the rules every path shares (a held id is
// not taken twice, a removed one not again, a list at its end follows new records, what
// another writer stored is kept by a save) live here once.
//
// Several writers store the conversation (this screen, the synchronisation manager, the
// share service). A save keeps what others stored meanwhile, and a message removed here
// stays removed.
class ChatConversation : public QObject
{
    Q_OBJECT
public:
    // The store's load, change and write as one step (answers whether the file was
    // written); writer names the save in the store's announcement.
    using UpdateStored = std::function<QCoro::Task<bool>(
        QString conversationId, std::function<ChatMessageList(const ChatMessageList &stored)> change, QString writer)>;

    ChatConversation(QString conversationId, UpdateStored update, QObject *parent = nullptr);

    const QString &id() const { return m_id; }
    // Names this conversation's saves, so that it does not fold its own back in.
    const QString &writerTag() const { return m_writerTag; }
    // Whether the screen is open: a closed one takes in, shows and saves nothing more.
    void setOpenCheck(std::function<bool()> isOpen) { m_isOpen = std::move(isOpen); }
    bool isOpen() const { return m_isOpen && m_isOpen(); }
    // Whether the list stands within 100 px of its end (asked before records are added).
    void setAtEndCheck(std::function<bool()> atEnd) { m_atEnd = std::move(atEnd); }

    // The list.
    const ChatMessageList &messages() const { return m_messages; }
    // Where the list holds each id text (the last record holding it answers).
    const RecordIdTable &idTable() const { return m_heldIds; }
    int indexOf(const QString &id) const { return m_heldIds.find(m_messages, id); }
    bool holds(const QString &id) const { return m_heldIds.contains(m_messages, id); }
    // The ids of the records whose file has that (complete) address.
    QStringList recordIdsWithAddress(const QString &address) const { return m_fileAddresses.idsFor(m_messages, address); }
    // Replaces the list; ids, when given, is its table by id, built already.
    void setMessages(ChatMessageList messages, std::optional<RecordIdTable> ids = std::nullopt);
    // Appends and sorts; tells the view the cheapest way.
    void appendAndSort(const ChatMessageList &records);
    // Changes the record with that id (found again by id) and tells the view.
    bool updateRecord(const QString &id, const std::function<void(ChatMessageRecord &)> &change);
    void removeAt(qsizetype index);
    // Every record with the id: a duplicate left behind would show the message again.
    void removeEveryRecordWithId(const QString &id);

    // The ids seen and removed.
    ChatMessageIds &ids() { return m_ids; }
    const ChatMessageIds &ids() const { return m_ids; }

    // What an addition does with a list that stands at its end: a live batch, the
    // latest-messages sync and a share stored by the share service bring what the reader is
    // waiting for, so a list within 100 px of its end follows them there; a sync reply of
    // the socket (and the sync manager's merge of one) leaves the view alone.
    enum class AtEnd { follow, stay };
    // New records that a path let through its own filters: shown, their files asked for,
    // the conversation saved. Whatever the paths ask, a record joins the list once.
    QCoro::Task<> takeIn(ChatMessageList collected, AtEnd atEnd);
    // What another writer stored: the records this conversation may take join it.
    void foldInSaved(const QString &conversationId, const QString &writer, const ChatMessageList &stored);

    // Removes a message for good (kept with the conversation: a later load or another
    // writer's save does not bring it back).
    QCoro::Task<> removeMessageLocally(QString messageId);
    // Drops the records whose removal a screen of this conversation that has closed kept since.
    void takeInRemovalsMadeElsewhere();

    // Saves the list as it is. Saves do not queue up behind each other: the calls made
    // while one is under way share the next round.
    QCoro::Task<> save();

Q_SIGNALS:
    // The list changed as a whole (load, merge, sort).
    void messagesReset();
    // Records appended at the end, in order, with nothing else changed.
    void messagesAppended(const ChatMessageList &records);
    // One record changed; id is the one it had before (a send may give it the server's).
    void messageChanged(const QString &id, const ChatMessageRecord &record);
    void messageRemoved(const QString &id);
    // Records were added to the list (by any path).
    void recordsAdded();
    // Records another path brought joined the list: their files are to be asked for.
    void recordsJoined(const ChatMessageList &records);
    // The list stood at its end when records came that it follows there.
    void followToEndRequested();

private:
    void followToEnd();
    // One save of the list as it is now (save() coalesces the calls into these).
    QCoro::Task<> writeMessages();
    // The rounds of saves asked for while one was under way, one after the other, each
    // releasing its own callers once written; ends the running save.
    QCoro::Task<> writeFollowUpSaves();

    QString m_id;
    UpdateStored m_update;
    QString m_writerTag;
    std::function<bool()> m_isOpen;
    std::function<bool()> m_atEnd;
    ChatMessageList m_messages;
    RecordIdTable m_heldIds{RecordIdTable::Holder::last};
    FileAddressIndex m_fileAddresses;
    ChatMessageIds m_ids{[this](const QString &id) { return holds(id); }};
    bool m_saveRunning = false;
    std::shared_ptr<QPromise<void>> m_followUpSave; // the next round, which the calls meanwhile wait for
};
