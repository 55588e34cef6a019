#pragma once

#include "models/RecordIdTable.h"
#include "services/ChatMessageRecord.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// What the open does with a loaded conversation before the screen shows it: the repair
// of its file paths (FilePathRepair) with the inputs it needs from storage and the
// settings, the mapping entries whose copies are gone dropped from the cache, and, for a
// long list, its table by id made on the pool at the same time (the repair changes no
// record's id or place).
//
// A few dozen file records are looked at on the spot; more go to the pool, so the
// window keeps drawing while thousands of files are looked at.
class ConversationRepair
{
public:
    // Up to this many file records the path repair runs at once, on the calling thread.
    static constexpr qsizetype inlineRepairRecords = 64;
    // From this many records on, the table by id is made on the pool.
    static constexpr qsizetype pooledIndexRecords = 4096;

    struct Result
    {
        // The records with their paths repaired or settled, in the order given.
        ChatMessageList records;
        // The table by id of records (the last holder answering), when asked for and the
        // list is long enough to make it on the pool; otherwise the caller builds it.
        std::optional<RecordIdTable> ids;
        // Records repaired or settled: the conversation is to be saved when there are any.
        int repaired = 0;
        // The copies of files sent from here that exist (complete address and path, in
        // list order), trimmed to the last ones an address cache of cacheLimit entries
        // would keep.
        QList<std::pair<QString, QString>> localCopies;
        // Received files with an address, not failed for good, without a local copy, in
        // list order: their downloads start again.
        ChatMessageList withoutLocalCopy;
    };

    // Repairs records; with withIds, also makes the table by id of a long list. When owner
    // is gone after a wait, nothing more is done and the answer is none.
    static QCoro::Task<std::optional<Result>> run(ChatMessageList records, bool withIds, int cacheLimit,
                                                  QPointer<const QObject> owner);

    // The repair of a first load (nothing held yet, so the table by id is made too) done
    // on the pool thread that read the conversation, right after the read: no turn of the
    // event loop between the read and the repair, and the repair runs while the window
    // draws. Made on the window's thread, where it takes the settings and, when the store
    // has read it already, the cache mapping; a record that needs the mapping when the
    // store had not read it leaves the repair to run().
    class BesideRead
    {
    public:
        explicit BesideRead(int cacheLimit);

        // The work for the store's load (LocalStorageService::loadChatMessages).
        std::function<void(const ChatMessageList &)> work() const;
        // The same repair of a conversation's last records, read before the rest, on the
        // reading thread: the records as the whole list's repair will have them, or none
        // when that repair needs what the thread does not have.
        std::function<std::optional<ChatMessageList>(const ChatMessageList &)> tailWork() const;
        // Once the load has answered: the repair of exactly these records, as run() with
        // withIds answers it, when the work made one from them; none otherwise, and the
        // caller runs run(). Takes the repair: a second call answers none.
        std::optional<Result> take(const ChatMessageList &records);

    private:
        struct Shared;
        std::shared_ptr<Shared> m_shared;
    };
};
