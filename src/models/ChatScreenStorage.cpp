// The chat screen's conversation as the store holds it: the loads (the first one and
// those of the reconnect), the saves that never queue behind each other, what other
// writers save, the records every road takes in, the download requests for them, and
// the removals.

#include "models/ChatScreenState.h"

#include "config/PreferenceKeys.h"
#include "models/ChatDownloads.h"
#include "models/ConversationRepair.h"
#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <exception>

namespace {

LocalStorageService *localStorage()
{
    return &LocalStorageService::instance();
}

// The stored list as a load of a screen that holds `held` takes it: the screen's copy of
// every record it holds, the records it holds that the store has not seen yet, and none
// of those it removed, in time order.
ChatMessageList foldIntoStored(const ChatMessageList &stored, const ChatMessageList &held, const QSet<QString> &removed,
                               qint64 nowMicros)
{
    QSet<QString> storedIds;
    if (!held.isEmpty()) {
        storedIds.reserve(stored.size());
        for (const ChatMessageRecord &record : stored)
            storedIds.insert(record.idText());
    }
    QHash<QString, qsizetype> heldAt;
    heldAt.reserve(held.size());
    for (qsizetype i = 0; i < held.size(); ++i)
        heldAt.insert(held.at(i).idText(), i);
    ChatMessageList folded;
    folded.reserve(stored.size());
    for (const ChatMessageRecord &record : stored) {
        const QString recordId = record.idText();
        if (removed.contains(recordId))
            continue;
        const auto at = heldAt.constFind(recordId);
        folded.append(at != heldAt.cend() && !recordId.isEmpty() ? held.at(*at) : record);
    }
    bool beyondStore = false;
    for (const ChatMessageRecord &record : held) {
        const QString recordId = record.idText();
        if (!storedIds.contains(recordId) && !removed.contains(recordId)) {
            folded.append(record);
            beyondStore = true;
        }
    }
    if (beyondStore)
        sortChatMessagesByTimestamp(folded, nowMicros);
    return folded;
}

// From this many records (stored and held) on, the fold is made on the pool: at 100,000
// its tables of ids hold the window for some 50 ms.
constexpr qsizetype pooledFoldRecords = 2048;
// A screen whose list keeps changing while the fold is made takes the third fold as it is.
constexpr int mostFoldAttempts = 3;

// The longest stretch of download requests between two turns of the event loop.
constexpr qint64 downloadRequestSliceMs = 8;

} // namespace

QCoro::Task<> ChatScreenState::loadLocalMessages()
{
    QPointer<ChatScreenState> self(this);
    const QString id = conversationId();
    bool storageHadRecords = false;
    std::exception_ptr failure;
    try {
        // The read that began before initState, when there is one, is this first load's.
        StoredRead read = m_earlyRead ? std::move(*m_earlyRead) : readStoredConversation();
        m_earlyRead.reset();
        ChatMessageList stored = co_await read.records;
        if (!self || !isShown())
            co_return;
        storageHadRecords = !stored.isEmpty();

        // A load that overlaps a merge or a send must not take back what the screen has
        // since: records the screen holds keep their copy, records added here that the
        // store never saw stay, and records removed here stay removed (foldIntoStored).
        // On the first load the screen holds nothing and has removed nothing: the stored
        // list is taken as it is, repaired already on the thread that read it unless the
        // repair needed what that thread did not have.
        // The fold and the repair of a long list run on the pool, and the screen's list
        // may change meanwhile (a live message, a send, a removal): what they made is
        // taken only while the screen still holds the list they were made from, else
        // they are made again from the list as it is then.
        // The stored ids are known through the index of the held records; the set keeps
        // only what the syncs take in besides.
        m_chat->ids().forgetKnown();
        // A long conversation's tail may be on screen already (showStoredTail): while the
        // screen holds just that, the whole list repaired beside the read takes its place.
        std::optional<ConversationRepair::Result> repair;
        ChatMessageList held = m_chat->messages();
        const bool onlyTheTail = !m_shownTail.isEmpty() && held.isSharedWith(m_shownTail);
        m_shownTail = ChatMessageList();
        if ((held.isEmpty() || onlyTheTail) && m_chat->ids().removed().isEmpty() && read.repair)
            repair = read.repair->take(stored);
        for (int attempt = 1;; ++attempt) {
            if (!repair) {
                held = m_chat->messages();
                const QSet<QString> removed = m_chat->ids().removed();
                ChatMessageList folded;
                if (held.isEmpty() && removed.isEmpty()) {
                    folded = stored;
                } else if (stored.size() + held.size() < pooledFoldRecords) {
                    folded = foldIntoStored(stored, held, removed, Clock::currentMs() * 1000);
                } else {
                    const QCoro::Task<ChatMessageList> folding =
                        offThread([stored, held, removed, now = Clock::currentMs() * 1000]() {
                            return foldIntoStored(stored, held, removed, now);
                        });
                    folded = co_await folding;
                    if (!self || !isShown())
                        co_return;
                }
                // The file paths are repaired (and a long list's table by id made) off
                // the window's thread. The repair looked at the files already: the
                // copies of files sent from here go into the address cache, and received
                // files that have no local copy yet (the screen closed before their
                // download ended) are fetched now; a failed one waits for the user's
                // retry.
                auto repairing = ConversationRepair::run(std::move(folded), true, ChatDownloads::filePathCacheLimit,
                                                         QPointer<const QObject>(this));
                repair = co_await repairing;
                if (!repair || !self || !isShown())
                    co_return;
            }
            if (m_chat->messages().isSharedWith(held) || attempt == mostFoldAttempts)
                break;
            repair.reset();
        }
        ChatMessageList merged = std::move(repair->records);
        const int repaired = repair->repaired;
        for (const auto &[address, path] : std::as_const(repair->localCopies))
            m_downloads->addToCache(address, path);
        // A reload that finds just what the screen holds (the reconnect's, as a rule)
        // leaves the list alone: replacing it would lay every row out anew and drop the
        // reader's current row and text selection, for no change at all.
        const auto replaceHeld = [this](const ChatMessageList &records) {
            return m_chat->messages().isEmpty() || records != m_chat->messages();
        };
        if (replaceHeld(merged))
            m_chat->setMessages(merged, std::move(repair->ids));
        ChatMessageList missing = std::move(repair->withoutLocalCopy);
        finishFirstLoad();
        // The list's frame comes before the look-ups of the files without a local copy:
        // thousands of them take longer than the frame itself, and what they change
        // shows in later frames.
        auto requesting = [self, missing = std::move(missing)]() {
            if (self && self->isShown())
                self->requestDownloadsFor(missing, DownloadRequest::missingOnOpen);
        };
        if (m_afterNextFrame)
            m_afterNextFrame(std::move(requesting));
        else
            requesting();
        if (repaired > 0) {
            auto saving = saveMessages();
            co_await saving;
            if (!self)
                co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) {
        m_shownTail = ChatMessageList();
        Log::print(QStringLiteral("❌ 加载本地消息失败: ") + currentErrorText(failure));
        // The copy kept under the earlier key stands in only for a conversation that
        // storage does not have: a failed load says nothing about what is stored, so the
        // store decides within one step, and a stored conversation is never replaced by
        // an empty or older list.
        ChatMessageList legacy;
        if (!storageHadRecords && isShown()) {
            try {
                const QString key = PreferenceKeys::legacyChatMessages(id);
                const QString text = Preferences::instance().getString(key).value_or(QStringLiteral("[]"));
                legacy = chatMessagesFromJson(QJsonDocument::fromJson(text.toUtf8()).array());
            } catch (...) {
            }
        }
        if (!legacy.isEmpty()) {
            auto found = std::make_shared<ChatMessageList>();
            auto filling = localStorage()->updateChatMessages(
                id,
                [legacy, found](const ChatMessageList &stored) {
                    *found = stored;
                    return stored.isEmpty() ? legacy : stored;
                },
                m_chat->writerTag());
            co_await filling;
            if (self && isShown() && m_chat->messages().isEmpty())
                m_chat->setMessages(found->isEmpty() ? legacy : *found);
        }
    }
    if (!self || !isShown())
        co_return;
    finishFirstLoad();
    scheduleInitialScroll();
}

void ChatScreenState::finishFirstLoad()
{
    if (m_firstLoadDone)
        return;
    m_firstLoadDone = true;
    Q_EMIT firstLoadFinished();
}

void ChatScreenState::scheduleInitialScroll()
{
    if (m_chat->messages().isEmpty() || m_initialScrollDone)
        return;
    Clock::singleShot(100, this, [this]() {
        if (!isShown() || m_initialScrollDone)
            return;
        m_initialScrollDone = true;
        scrollToBottomWithRetry();
    });
}

QCoro::Task<> ChatScreenState::saveMessages()
{
    return m_chat->save();
}

QCoro::Task<> ChatScreenState::removeMessageLocally(QString messageId)
{
    return m_chat->removeMessageLocally(std::move(messageId));
}

void ChatScreenState::requestDownloadsFor(const ChatMessageList &records, DownloadRequest kind)
{
    if (!records.isEmpty())
        requestDownloadsFrom(std::make_shared<const ChatMessageList>(records), 0, kind);
}

void ChatScreenState::requestDownloadsFrom(std::shared_ptr<const ChatMessageList> records, qsizetype first,
                                           DownloadRequest kind)
{
    // Each request looks its file up in the caches and queues its download. Thousands of
    // them (a long conversation whose received files were never fetched) would hold the
    // window for as long: they go a slice at a time, in their order, the event loop
    // turning in between.
    QElapsedTimer slice;
    slice.start();
    for (qsizetype i = first; i < records->size(); ++i) {
        const ChatMessageRecord &record = records->at(i);
        if (hasValue(record, MessageKeys::fileUrl) && record.value(MessageKeys::isMe) != QJsonValue(true)) {
            if (kind == DownloadRequest::missingOnOpen)
                m_downloads->refetchMissingFile(record);
            else
                m_downloads->autoDownloadFile(record);
        }
        if (i + 1 < records->size() && slice.elapsed() >= downloadRequestSliceMs) {
            QTimer::singleShot(0, this, [this, records, next = i + 1, kind]() {
                if (isShown())
                    requestDownloadsFrom(records, next, kind);
            });
            return;
        }
    }
}
