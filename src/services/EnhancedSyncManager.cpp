/*
 * Runs the catch-up of missed messages from four sources: a paged REST run at start-up, a restore
 * run after the socket connects, a timed quick-sync request, and message events arriving over the
 * socket. Whatever the source, messages go through processMessagesWithEnhancedDeduplication, which
 * accepts ids, groups messages by conversation and queues one merge per conversation. Merges of
 * one conversation run one after another while different conversations proceed side by side. The
 * id set, the pending merges and the syncing flag are shared by overlapping coroutines, so a
 * method must finish its check and its change of them before it next waits. initialize comes
 * first, because it loads the known ids before subscribing to the socket.
 */
#include "services/EnhancedSyncManager.h"

#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "services/ConversationRemovals.h"
#include "services/LocalStorageService.h"
#include "services/OfflineSyncService.h"
#include "services/RestSupport.h"
#include "services/WebSocketManager.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <qcoro/qcorofuture.h>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

const QString skipText = QStringLiteral("同步已在进行中");

constexpr qint64 closeTimeMarginSeconds = 1800;   // 30 min before the last close
constexpr qint64 fullSyncMarginSeconds = 900;     // 15 min before the last full sync
constexpr qint64 firstSyncWindowSeconds = 86400;  // a day, when nothing is stored
constexpr qint64 processedIdLifetimeMs = 7200000; // two whole hours

void debug(const QString &line)
{
    Log::debug(QStringLiteral("[SYNC] ") + line);
}

// Shortens a message for the log: the text is cut to 200 characters, so one large message cannot
// flood it.
QString describeMessage(const QJsonObject &message)
{
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)).left(200);
}

// A stored local time ("last_app_close_time", "last_full_sync_time"); none when the
// key is absent or its text does not parse. An unreadable one (such as a local time
// that a change of zone put into a daylight-saving gap) must not fail every start-up:
// the run goes on as without it, and its end stores a readable one.
std::optional<QDateTime> storedLocalTime(const QString &key)
{
    const std::optional<QString> text = Preferences::instance().getString(key);
    if (!text)
        return std::nullopt;
    const std::optional<QDateTime> time = IsoTime::parse(*text, IsoTime::ZonelessAs::Local);
    if (!time)
        Log::print(QStringLiteral("⚠️ [SYNC] 忽略无法读取的同步时间 ") + key + QStringLiteral(": ")
                   + *text);
    return time;
}

// The newest "createdAt" of a page of server messages (zone-less times are UTC, as
// the conversion reads them).
std::optional<QDateTime> newestCreatedAt(const QList<QJsonObject> &messages, std::optional<QDateTime> newest)
{
    // The caller passes in the newest time of the earlier pages, so the result covers the whole
    // fetch and never moves backwards. A message whose time cannot be read is passed over, and an
    // empty page returns the value it was given.
    for (const QJsonObject &message : messages) {
        const std::optional<QDateTime> time =
            IsoTime::parse(message.value(QLatin1String("createdAt")).toString(), IsoTime::ZonelessAs::Utc);
        if (time && (!newest || *time > *newest))
            newest = time;
    }
    return newest;
}

} // namespace

EnhancedSyncResult EnhancedSyncResult::success(QStringList phases, int fetchedCount, int processedCount)
{
    EnhancedSyncResult result;
    result.succeeded = true;
    result.fetchedCount = fetchedCount;
    result.processedCount = processedCount;
    result.phases = std::move(phases);
    return result;
}

// The counts stay 0 and the phases empty, so messages stored before the failure do not show in the
// result.
EnhancedSyncResult EnhancedSyncResult::error(QString text)
{
    EnhancedSyncResult result;
    result.errorMessage = std::move(text);
    return result;
}

// A refused run counts as succeeded. Callers that must tell it from a run that did its work have
// to look at errorMessage, which success() leaves unset.
EnhancedSyncResult EnhancedSyncResult::skip()
{
    EnhancedSyncResult result;
    result.succeeded = true;
    result.errorMessage = skipText;
    return result;
}

QString SyncUIUpdateEvent::toString() const
{
    return QStringLiteral("SyncUIUpdateEvent(type: ") + type + QStringLiteral(", conversationId: ")
           + conversationId.value_or(QStringLiteral("null")) + QStringLiteral(", messageCount: ")
           + QString::number(messageCount) + QStringLiteral(", syncType: ") + syncType + u')';
}

EnhancedSyncManager &EnhancedSyncManager::instance()
{
    return SharedInstance<EnhancedSyncManager>::get();
}

void EnhancedSyncManager::resetInstance()
{
    SharedInstance<EnhancedSyncManager>::reset();
}

// Whether to follow the process-wide manager is fixed here. The guarded pointer alone could not
// tell it later, since it is null both when no manager was given and when a given one has been
// destroyed.
EnhancedSyncManager::EnhancedSyncManager(WebSocketManager *socketManager, QObject *parent)
    : QObject(parent), m_givenSocketManager(socketManager), m_followsSharedManager(socketManager == nullptr)
{
}

// The result can be null: a given manager that has been destroyed is not replaced by the
// process-wide one. Callers test the pointer or go through socketConnected(), which does.
WebSocketManager *EnhancedSyncManager::socketManager() const
{
    return m_followsSharedManager ? &WebSocketManager::instance() : m_givenSocketManager.data();
}

void EnhancedSyncManager::listenToSocketManager()
{
    WebSocketManager *manager = socketManager();
    if (!manager)
        return;
    connect(manager, &WebSocketManager::onConnectionStateChanged, this, &EnhancedSyncManager::onConnectionStateChanged);
    connect(manager, &WebSocketManager::onMessageReceived, this, &EnhancedSyncManager::onMessageReceived);
    if (!m_followsSharedManager)
        return;
    // Tests replace the process-wide manager; the subscription moves to the new one.
    connect(manager, &QObject::destroyed, this, [this]() {
        // The destroyed signal comes while the old manager is still being torn down. Queuing the
        // call puts the new subscription off until control is back in the event loop, so that it
        // does not ask for the shared manager in the middle of that.
        QMetaObject::invokeMethod(
            this, [this]() { listenToSocketManager(); }, Qt::QueuedConnection);
    });
}

// Callers of mergeIntoConversation wait on these futures, so each one is finished with false.
// Parts that a merge pass has already taken are no longer in the map; that pass keeps them and
// reports their outcome itself.
EnhancedSyncManager::~EnhancedSyncManager()
{
    // Merges that had not started yet are not stored.
    for (const QList<PendingMerge> &parts : std::as_const(m_pendingMerges)) {
        for (const PendingMerge &part : parts) {
            part.outcome->addResult(false);
            part.outcome->finish();
        }
    }
}

void EnhancedSyncManager::setActiveGroupIdsProvider(ActiveGroupIdsProvider provider)
{
    m_activeGroupIds = std::move(provider);
}

// The ids and the device id are loaded before the subscription, so the first message from the
// socket is already checked against them and converted with the right device. m_listening keeps a
// second call from connecting the signals twice, which would handle each event twice. Nothing is
// awaited here, so the work is done when the call returns.
QCoro::Task<> EnhancedSyncManager::initialize()
{
    loadProcessedMessageIds();
    loadCachedDeviceId();
    if (socketManager() && !m_listening) {
        m_listening = true;
        listenToSocketManager();
    }
    startPeriodicSync();
    debug(QStringLiteral("初始化完成，已处理消息ID: ") + QString::number(m_processedMessageIds.size()));
    co_return;
}

// Fills the set from a stored JSON array of texts. The loaded ids get no entry in
// m_messageIdTimestamps, so cleanupMessageIdCache neither ages them out nor trims them; only ids
// accepted by this object carry a time.
void EnhancedSyncManager::loadProcessedMessageIds()
{
    const std::optional<QString> text = Preferences::instance().getString(PreferenceKeys::processedMessageIds);
    if (!text)
        return;
    try {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isArray())
            throw AppError(QStringLiteral("FormatException: ") + parseError.errorString());
        // The set is cleared only once the text has proved to be an array, so unreadable text
        // leaves the present ids alone. An entry that is not text ends the load, and the ids read
        // before it stay.
        m_processedMessageIds.clear();
        for (const QJsonValue &id : document.array()) {
            if (!id.isString())
                throw AppError(QStringLiteral("已处理消息ID不是文本"));
            m_processedMessageIds.insert(id.toString());
        }
    } catch (const std::exception &error) {
        debug(QStringLiteral("加载已处理消息ID失败: ") + errorText(error));
    }
}

void EnhancedSyncManager::loadCachedDeviceId()
{
    if (!Preferences::instance().containsKey(PreferenceKeys::serverDeviceData))
        return;
    QString error;
    const std::optional<QString> id = RestSupport::storedServerDeviceId(&error);
    // A failed read leaves the device id as it was. A read that finds none without an error clears
    // it.
    if (!error.isEmpty()) {
        debug(QStringLiteral("加载设备ID失败: ") + error);
        return;
    }
    m_cachedDeviceId = id;
}

void EnhancedSyncManager::startPeriodicSync()
{
    if (m_periodicSyncTimer) {
        // deleteLater takes effect only once control returns to the event loop, so the old timer
        // is stopped first and cannot fire beside the new one.
        m_periodicSyncTimer->stop();
        m_periodicSyncTimer->deleteLater();
    }
    m_periodicSyncTimer = Clock::instance()->createTimer(this);
    m_periodicSyncTimer->setSingleShot(false);
    connect(m_periodicSyncTimer, &ClockTimer::timeout, this, [this]() {
        // A tick during a start-up run is dropped rather than put off; the next one comes a full
        // interval later.
        if (!m_isSyncing && socketConnected())
            requestQuickSync();
    });
    m_periodicSyncTimer->start(quickSyncIntervalMs);
}

// Picks the start by what is stored: the last close less 30 minutes, else the last full sync less
// 15 minutes, else 24 hours ago. With a close at 10:00 the run asks from 09:30, whatever the
// full-sync time says. The overlap fetches some messages twice, and the id checks and the merge by
// id absorb them. As a side effect, a readable full-sync time is copied into m_lastFullSyncTime
// even when the close time decides.
QDateTime EnhancedSyncManager::startupSyncStart()
{
    const std::optional<QDateTime> lastClose = storedLocalTime(PreferenceKeys::lastAppCloseTime);
    if (const std::optional<QDateTime> lastFull = storedLocalTime(PreferenceKeys::lastFullSyncTime))
        m_lastFullSyncTime = lastFull;
    if (lastClose)
        return lastClose->addSecs(-closeTimeMarginSeconds);
    if (m_lastFullSyncTime)
        return m_lastFullSyncTime->addSecs(-fullSyncMarginSeconds);
    return Clock::currentDateTime().addSecs(-firstSyncWindowSeconds);
}

QCoro::Task<EnhancedSyncResult> EnhancedSyncManager::performAppStartupSync()
{
    if (m_isSyncing)
        co_return EnhancedSyncResult::skip();
    // Set before the first wait, so a call arriving while this one is suspended sees it and is
    // refused. Exceptions are caught below so that the flag is cleared on failure too; left set,
    // it would block later runs and the timer's requests.
    m_isSyncing = true;
    EnhancedSyncResult result;
    try {
        const QDateTime since = startupSyncStart();
        debug(QStringLiteral("启动同步，起始时间: ") + IsoTime::toLocalIso(since));
        // A mark left by an earlier run in this process would hold back the time stored after this
        // one.
        m_resumeFrom.reset();
        QCoro::Task<EnhancedSyncResult> run = performMultiPhaseSync(since);
        result = co_await run;
        // Only a run that completed moves the start of the next one forward; after a
        // failed run the next start-up asks again from the same time. A run that
        // stopped with pages left moves it only as far as what it stored: the next
        // start-up then asks from there (its margin taken off again).
        if (result.succeeded) {
            const QDateTime now = Clock::currentDateTime();
            // The 15 minutes added here are the ones startupSyncStart takes off a full-sync time.
            // With now at 10:00 and pages left from 08:00, 08:15 is stored and leads back to
            // 08:00. With pages left from 09:50 the sum would be 10:05, so the minimum keeps the
            // stored time from lying in the future.
            const QDateTime reached =
                m_resumeFrom ? std::min(now, m_resumeFrom->toLocalTime().addSecs(fullSyncMarginSeconds)) : now;
            if (!Preferences::instance().setString(PreferenceKeys::lastFullSyncTime, IsoTime::toLocalIso(reached)))
                debug(QStringLiteral("保存同步时间失败"));
            m_lastFullSyncTime = reached;
        }
    } catch (const std::exception &error) {
        result = EnhancedSyncResult::error(errorText(error));
    }
    m_isSyncing = false;
    co_return result;
}

// Fetching and merging overlap: each page's merge is started and put in a queue while the next
// page is requested. After each wait the guarded pointer is tested before any member is touched,
// because the manager may have been destroyed meanwhile; the counts gathered so far are then
// returned.
QCoro::Task<EnhancedSyncManager::PagedFetch> EnhancedSyncManager::fetchAllPages(QDateTime since, QString groupId)
{
    // While the reply says more remain, ask again from the newest time received. The
    // server answers what lies strictly after the time asked for, so asking from a
    // millisecond before it lets no message of that same time slip between two pages;
    // the boundary messages come twice and the de-duplication by id drops the copies.
    PagedFetch fetch;
    // The repeats of a page come from the page before it alone (the one before that
    // ended earlier than this one starts), so only its ids are kept, not every id of a
    // catch-up of tens of thousands.
    QSet<QString> lastPage;
    QDateTime from = since;
    const bool offline = groupId.isEmpty();
    QPointer<EnhancedSyncManager> self(this);
    // The merges not yet collected, oldest first: a merge's task keeps its messages until
    // it is collected.
    std::deque<QCoro::Task<int>> merges;
    for (int page = 1;; ++page) {
        // Merges done are collected. While a merge is being written the pages that arrive
        // wait for the next; when many wait, the next page is asked for only once that
        // merge has begun, so that pages coming faster than they are written do not pile
        // up (a whole catch-up held as parsed replies at once).
        while (!merges.empty() && (merges.front().isReady() || waitingMergeMessages() >= maxWaitingMergeMessages)) {
            const int processed = co_await merges.front();
            if (!self)
                co_return fetch;
            fetch.processed += processed;
            merges.pop_front();
        }
        QList<QJsonObject> messages;
        bool more = false;
        try {
            if (offline) {
                QCoro::Task<OfflineMessagesResult> request = OfflineSyncService::instance().syncOfflineMessages(from);
                OfflineMessagesResult reply = co_await request;
                messages = std::move(reply.messages);
                // The offline reply has no flag for further pages, so they are inferred: a total
                // of 450 with 200 returned means more remain, 200 of 200 means the end.
                more = reply.syncInfo.total > reply.syncInfo.returned;
            } else {
                QCoro::Task<GroupHistoryResult> request =
                    OfflineSyncService::instance().syncGroupHistory(from, groupId);
                GroupHistoryResult reply = co_await request;
                messages = std::move(reply.messages);
                more = reply.pagination.hasMore;
            }
        } catch (const std::exception &error) {
            // The first page's failure is the phase's; a later one keeps what came.
            if (page == 1)
                throw;
            debug(QStringLiteral("分页同步中断: ") + errorText(error));
            fetch.complete = false;
            break;
        }
        if (!self)
            co_return fetch;
        // The boundary repeats stay here: the processed ids may have let go of them by
        // the time the merges of earlier pages are done.
        QList<QJsonObject> fresh;
        QSet<QString> thisPage;
        thisPage.reserve(messages.size());
        for (const QJsonObject &message : std::as_const(messages)) {
            const QString id = idText(message.value(QLatin1String("id")));
            // Messages without a usable id cannot be compared, so they pass as fresh and count as
            // fetched; the de-duplication skips them later. Testing thisPage as well drops an id
            // repeated within one page.
            if (id.isEmpty() || (!thisPage.contains(id) && !lastPage.contains(id)))
                fresh.append(message);
            if (!id.isEmpty())
                thisPage.insert(id);
        }
        lastPage = std::move(thisPage);
        // The next page is asked for while this one is merged; pages that arrive while a
        // merge is being written go out together in the next.
        if (!fresh.isEmpty()) {
            // The task runs at once up to its first wait, so the ids of this page are accepted
            // before the next page is requested. The task is kept so that its count, and any
            // exception, is collected later.
            merges.push_back(processMessagesWithEnhancedDeduplication(fresh));
            fetch.fetched += int(fresh.size());
        }
        fetch.newest = newestCreatedAt(messages, fetch.newest);
        if (!more)
            break;
        // Without a new message or a readable time the next request would bring the same page
        // again, so the loop ends here instead of spinning until the page limit.
        if (fresh.isEmpty() || !fetch.newest) {
            debug(QStringLiteral("分页同步没有进展，下次启动继续"));
            fetch.complete = false;
            break;
        }
        if (page >= maxSyncPages) {
            debug(QStringLiteral("分页同步达到上限，下次启动继续"));
            fetch.complete = false;
            break;
        }
        // For example, a newest time of 12:00:00.500 makes the next request ask from 12:00:00.499.
        from = fetch.newest->addMSecs(-1);
    }
    // The run is done when every page is stored.
    for (QCoro::Task<int> &merge : merges) {
        const int processed = co_await merge;
        if (!self)
            co_return fetch;
        fetch.processed += processed;
    }
    co_return fetch;
}

// Keeps the earliest point over all sources, since the next start-up has one start time for all of
// them. If the offline sync stopped at 12:00 and a group at 09:00, 09:00 is kept; taking the later
// one would skip the group's messages in between. A source that stopped without any readable time
// counts as not having moved past since.
void EnhancedSyncManager::noteIncomplete(const PagedFetch &fetch, const QDateTime &since)
{
    if (fetch.complete)
        return;
    const QDateTime reached = fetch.newest.value_or(since);
    if (!m_resumeFrom || reached < *m_resumeFrom)
        m_resumeFrom = reached;
}

// Runs the sources in order, all from the same start time. If the first offline page fails, the
// run ends with an error and no group is asked. A group's failure is only logged, and the groups
// after it still get their turn.
QCoro::Task<EnhancedSyncResult> EnhancedSyncManager::performMultiPhaseSync(QDateTime since)
{
    int fetched = 0;
    int processed = 0;
    try {
        QCoro::Task<PagedFetch> offline = fetchAllPages(since, QString());
        const PagedFetch offlineFetch = co_await offline;
        fetched += offlineFetch.fetched;
        processed += offlineFetch.processed;
        noteIncomplete(offlineFetch, since);
        debug(QStringLiteral("阶段1完成: ") + QString::number(offlineFetch.fetched) + QStringLiteral("条离线消息"));

        const QStringList groupIds = getActiveGroupIds();
        for (const QString &groupId : groupIds) {
            try {
                QCoro::Task<PagedFetch> history = fetchAllPages(since, groupId);
                const PagedFetch historyFetch = co_await history;
                fetched += historyFetch.fetched;
                processed += historyFetch.processed;
                noteIncomplete(historyFetch, since);
            } catch (const std::exception &error) {
                debug(QStringLiteral("群组历史同步失败 ") + groupId + QStringLiteral(": ") + errorText(error));
            }
        }

        requestWebSocketSync(since);
        co_return EnhancedSyncResult::success(
            {QStringLiteral("offline_sync"), QStringLiteral("group_history"), QStringLiteral("websocket_request")},
            fetched, processed);
    } catch (const std::exception &error) {
        debug(QStringLiteral("多阶段同步失败: ") + errorText(error));
        co_return EnhancedSyncResult::error(errorText(error));
    }
}

QStringList EnhancedSyncManager::getActiveGroupIds() const
{
    // A provider, once set, replaces the stored current group altogether: if it answers an empty
    // list, no group is synced.
    if (m_activeGroupIds)
        return m_activeGroupIds();
    const std::optional<QString> current = Preferences::instance().getString(PreferenceKeys::currentGroupId);
    if (current && !current->isEmpty())
        return {*current};
    return {};
}

std::optional<QString> EnhancedSyncManager::conversationIdOf(const QJsonObject &message)
{
    const QJsonValue groupId = message.value(QLatin1String("groupId"));
    const bool hasGroupId = !groupId.isUndefined() && !groupId.isNull();
    // Either sign makes it a group message: a type of "group", or a groupId that is neither
    // missing nor null, whatever the type says. A message of type "group" without a usable groupId
    // gets no conversation, even if it names a sender and a recipient.
    if (message.value(QLatin1String("type")).toString() == QLatin1String("group") || hasGroupId) {
        const QString group = idText(groupId);
        if (group.isEmpty())
            return std::nullopt;
        return ConversationIds::group(group);
    }
    const QString sender = idText(message.value(QLatin1String("senderId")));
    const QString recipient = idText(message.value(QLatin1String("recipientId")));
    if (sender.isEmpty() || recipient.isEmpty())
        return std::nullopt;
    return ConversationIds::privateBetween(sender, recipient);
}

// Ids enter the processed set before their messages are stored and are taken out again if the
// merge fails. Until then an overlapping call drops a copy of the same message instead of merging
// it a second time. The answer counts only messages whose conversation was saved.
QCoro::Task<int> EnhancedSyncManager::processMessagesWithEnhancedDeduplication(QList<QJsonObject> messages)
{
    struct Batch
    {
        QString conversationId;
        QStringList ids;
        QList<QJsonObject> messages;
    };
    // The id test runs for the whole list before the first wait, so each id is
    // accepted by one call only, however calls overlap.
    QList<Batch> batches;
    QHash<QString, qsizetype> batchOf;
    const qint64 nowMs = Clock::currentMs();
    for (const QJsonObject &message : std::as_const(messages)) {
        const QString id = idText(message.value(QLatin1String("id")));
        if (id.isEmpty()) {
            // An id that is explicitly null is skipped without a log line. A missing id reads as
            // undefined, not null, and is logged like other unusable ones.
            if (!message.value(QLatin1String("id")).isNull())
                debug(QStringLiteral("跳过无效ID的消息: ") + describeMessage(message));
            continue;
        }
        if (m_processedMessageIds.contains(id))
            continue;
        // The conversation is determined before the id is recorded, so a message that cannot be
        // placed does not block a later, complete copy with the same id.
        const std::optional<QString> conversationId = conversationIdOf(message);
        if (!conversationId) {
            debug(QStringLiteral("跳过无法归属会话的消息: ") + describeMessage(message));
            continue;
        }
        m_processedMessageIds.insert(id);
        // All messages of one call share the same millisecond, so the running number is what tells
        // their order when the cache is trimmed.
        m_messageIdTimestamps.insert(id, Accepted{nowMs, ++m_acceptedCount});
        // Batches keep the order in which conversations first appear: messages for A, B, A give
        // batch 0 for A with two messages and batch 1 for B with one.
        qsizetype index = batchOf.value(*conversationId, -1);
        if (index < 0) {
            index = batches.size();
            batchOf.insert(*conversationId, index);
            batches.append(Batch{*conversationId, {}, {}});
        }
        batches[index].ids.append(id);
        batches[index].messages.append(message);
    }

    QPointer<EnhancedSyncManager> self(this);
    int processedCount = 0;
    // The conversations are merged side by side.
    std::vector<QCoro::Task<bool>> savings;
    savings.reserve(size_t(batches.size()));
    // Each call starts its merge before the loop below waits for any of them. The results are then
    // read in the same order, so savings[i] belongs to batches[i].
    for (const Batch &batch : std::as_const(batches))
        savings.push_back(mergeIntoConversation(batch.conversationId, batch.messages));
    for (qsizetype index = 0; index < batches.size(); ++index) {
        const bool saved = co_await savings[size_t(index)];
        if (!self)
            co_return processedCount;
        const Batch &batch = batches.at(index);
        if (saved) {
            processedCount += int(batch.ids.size());
        } else {
            // Not stored: the ids must be able to arrive again.
            debug(QStringLiteral("会话合并失败: ") + batch.conversationId);
            for (const QString &id : batch.ids) {
                m_processedMessageIds.remove(id);
                m_messageIdTimestamps.remove(id);
            }
        }
    }

    cleanupMessageIdCache();
    if (processedCount > 0)
        notifyUIUpdate(
            {QStringLiteral("sync_completed"), std::nullopt, processedCount, QStringLiteral("id_based_deduplication")});
    co_return processedCount;
}

// Queues the messages and waits for their outcome. The device id is copied with them, so a later
// change of it does not affect parts already queued. No member is used after the wait, so the call
// can still finish once the manager is gone.
QCoro::Task<bool> EnhancedSyncManager::mergeIntoConversation(QString conversationId, QList<QJsonObject> messages)
{
    auto outcome = std::make_shared<QPromise<bool>>();
    outcome->start();
    const QFuture<bool> stored = outcome->future();
    m_pendingMerges[conversationId].append(PendingMerge{std::move(messages), m_cachedDeviceId, outcome});
    // If a merge of this conversation is under way, its loop will find the part just queued;
    // starting a second loop would let two updates of one conversation run at once.
    if (!m_mergesUnderWay.contains(conversationId))
        runMerges(conversationId);
    co_return co_await stored;
}

// One pass after the other while parts wait; each runs as a task of its own (a loop body
// that awaits keeps few locals).
QCoro::Task<> EnhancedSyncManager::runMerges(QString conversationId)
{
    // Marked before the first wait, so a call that arrives during the pass sees the loop and only
    // queues its part.
    m_mergesUnderWay.insert(conversationId);
    QPointer<EnhancedSyncManager> self(this);
    bool more = true;
    while (more) {
        // take() removes the entry with its parts, so the key is there after the pass only if
        // something new arrived meanwhile. Three parts that came during one pass therefore go out
        // together in the next. Nothing is awaited between finding the queue empty and removing
        // the mark, so no part can be queued in between and left behind.
        QCoro::Task<> pass = mergePass(conversationId, m_pendingMerges.take(conversationId));
        co_await pass;
        more = self && m_pendingMerges.contains(conversationId);
    }
    if (self)
        m_mergesUnderWay.remove(conversationId);
}

qsizetype EnhancedSyncManager::waitingMergeMessages() const
{
    // Parts handed to a pass have already left the map, so messages being written at the moment
    // are not counted. With 300 messages queued for one conversation and 150 and 50 for another,
    // the answer is 500.
    qsizetype count = 0;
    for (const QList<PendingMerge> &parts : m_pendingMerges) {
        for (const PendingMerge &part : parts)
            count += part.messages.size();
    }
    return count;
}

// Everything that waited for the conversation, merged in one update. Conversion,
// de-duplication and sort run with the merge on the thread pool, with the time of now
// taken here.
QCoro::Task<> EnhancedSyncManager::mergePass(QString conversationId, QList<PendingMerge> parts)
{
    const qint64 nowMicros = Clock::currentMs() * 1000;
    QList<std::pair<QList<QJsonObject>, std::optional<QString>>> incoming;
    incoming.reserve(parts.size());
    for (const PendingMerge &part : std::as_const(parts))
        incoming.append({part.messages, part.ownDeviceId});
    // The server still has the messages the user removed here (a local delete does not
    // tell it, and its history may answer before a delete has reached it): they stay
    // out of the stored conversation.
    const QSet<QString> removed = ConversationRemovals::keptSet(conversationId);
    // The change runs on another thread, so it captures copies and not this. Each part is
    // converted with the device id it was queued with.
    const LocalStorageService::ConversationChange merge = [incoming, removed, nowMicros](const ChatMessageList &stored) {
        ChatMessageList records;
        for (const auto &[serverMessages, ownDeviceId] : incoming) {
            for (const QJsonObject &message : serverMessages)
                records.append(chatMessageFromServer(message, ownDeviceId, nowMicros));
        }
        return mergeMessagesByIdOnly(stored, ConversationRemovals::without(std::move(records), removed), nowMicros);
    };
    QCoro::Task<bool> saving = LocalStorageService::instance().updateChatMessagesInBackground(
        conversationId, merge, ConversationWriter::syncManager);
    const bool saved = co_await saving;
    // The parts were stored in one update, so they share its result: a failed save is reported to
    // each caller, which then releases its own ids. No member is touched here, so this also works
    // after the manager was destroyed.
    for (const PendingMerge &part : std::as_const(parts)) {
        part.outcome->addResult(saved);
        part.outcome->finish();
    }
}

// Drops accepted ids that are two hours old or more and, when more than 1000 ids are held, the
// oldest until 800 remain. An id can qualify by both rules; the set of marked ids counts it once.
// With 1100 timed ids, 100 of them expired, the 300 oldest are marked, the expired ones among
// them, and 800 stay.
void EnhancedSyncManager::cleanupMessageIdCache()
{
    const qint64 nowMs = Clock::currentMs();
    QSet<QString> marked;
    for (auto entry = m_messageIdTimestamps.constBegin(); entry != m_messageIdTimestamps.constEnd(); ++entry) {
        if (nowMs - entry->atMs >= processedIdLifetimeMs)
            marked.insert(entry.key());
    }
    if (m_processedMessageIds.size() > maxCacheSize) {
        QList<std::pair<Accepted, QString>> byAge;
        byAge.reserve(m_messageIdTimestamps.size());
        for (auto entry = m_messageIdTimestamps.constBegin(); entry != m_messageIdTimestamps.constEnd(); ++entry)
            byAge.append({entry.value(), entry.key()});
        std::sort(byAge.begin(), byAge.end(), [](const auto &left, const auto &right) {
            return left.first.atMs != right.first.atMs ? left.first.atMs < right.first.atMs
                                                       : left.first.order < right.first.order;
        });
        // Ids loaded from storage are in the processed set but have no time, so there may be fewer
        // candidates than the excess. With 950 loaded and 60 accepted ids the excess is 210, but
        // only 60 can be marked; without the minimum the loop would read past the end of byAge.
        const qsizetype excess = std::min<qsizetype>(m_processedMessageIds.size() - trimmedCacheSize, byAge.size());
        for (qsizetype i = 0; i < excess; ++i)
            marked.insert(byAge[i].second);
    }
    for (const QString &id : std::as_const(marked)) {
        m_processedMessageIds.remove(id);
        m_messageIdTimestamps.remove(id);
    }
}

void EnhancedSyncManager::notifyUIUpdate(const SyncUIUpdateEvent &event)
{
    Q_EMIT uiUpdate(event);
    // A new event is built and captured by value, because the reference passed in may no longer be
    // valid when the timer fires.
    const SyncUIUpdateEvent later{QStringLiteral("force_refresh_all"), std::nullopt, event.messageCount,
                                  QStringLiteral("delayed_force_refresh")};
    Clock::singleShot(forceRefreshDelayMs, this, [this, later]() { Q_EMIT uiUpdate(later); });
}

void EnhancedSyncManager::onMessageReceived(const QJsonObject &event)
{
    const QString type = event.value(QLatin1String("type")).toString();
    // The list events carry their messages under "data", whereas for a single "message" the event
    // object is itself the message. Neither call is awaited, so the slot returns at the first wait
    // and merging goes on in the background.
    if (type == QLatin1String("offline_messages") || type == QLatin1String("group_messages_synced")
        || type == QLatin1String("private_messages_synced")) {
        handleMessageList(event.value(QLatin1String("data")));
    } else if (type == QLatin1String("message")) {
        processMessagesWithEnhancedDeduplication({event});
    }
}

QCoro::Task<> EnhancedSyncManager::handleMessageList(QJsonValue data)
{
    // Reading a key from a value that is not an object gives undefined here, so malformed data
    // ends the call without an exception. Entries that are not objects are dropped one by one and
    // the rest are still processed.
    const QJsonValue list = data.toObject().value(QLatin1String("messages"));
    if (!data.isObject() || !list.isArray())
        co_return;
    QList<QJsonObject> messages;
    for (const QJsonValue &message : list.toArray()) {
        if (message.isObject())
            messages.append(message.toObject());
        else
            debug(QStringLiteral("跳过不是对象的消息"));
    }
    QCoro::Task<int> merging = processMessagesWithEnhancedDeduplication(messages);
    const int processed = co_await merging;
    debug(QStringLiteral("同步消息已处理: ") + QString::number(processed));
}

void EnhancedSyncManager::onConnectionStateChanged(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Connected:
        // Started without waiting for it, so the signal handler returns at once. Each change to
        // Connected starts a run of its own; runs that overlap meet at the shared id set, where
        // each id is accepted once.
        performConnectionRestoreSync();
        break;
    case ConnectionState::Disconnected:
    case ConnectionState::Failed:
        debug(QStringLiteral("连接状态: ") + connectionStateText(state));
        break;
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
        break;
    }
}

// Pauses two seconds, then asks over the socket for everything since the last online time, fetches
// recent messages of up to three active groups by REST, and asks for the global state last. It
// neither reads nor sets m_isSyncing, so it can run beside the start-up sync. If the connection
// has dropped again during the pause, the socket requests do nothing, but the REST fetches are
// still tried.
QCoro::Task<> EnhancedSyncManager::performConnectionRestoreSync()
{
    QPointer<EnhancedSyncManager> self(this);
    QCoro::Task<> pausing = Clock::sleep(restoreDelayMs);
    co_await pausing;
    if (!self)
        co_return;
    try {
        QCoro::Task<std::optional<QDateTime>> reading = OfflineSyncService::instance().getLastOnlineTime();
        const std::optional<QDateTime> lastOnline = co_await reading;
        if (!self)
            co_return;
        if (lastOnline)
            requestWebSocketSync(*lastOnline);

        const QStringList groupIds = getActiveGroupIds().mid(0, restoreGroupLimit);
        for (const QString &groupId : groupIds) {
            try {
                QCoro::Task<QList<QJsonObject>> fetching = fetchGroupMessagesWithNewAPI(groupId);
                const QList<QJsonObject> messages = co_await fetching;
                if (!self)
                    co_return;
                if (!messages.isEmpty()) {
                    QCoro::Task<int> merging = processMessagesWithEnhancedDeduplication(messages);
                    co_await merging;
                    if (!self)
                        co_return;
                }
            } catch (const std::exception &error) {
                debug(QStringLiteral("恢复同步群组失败 ") + groupId + QStringLiteral(": ") + errorText(error));
            }
        }
        requestGlobalStateSync();
    } catch (const std::exception &error) {
        debug(QStringLiteral("连接恢复同步失败: ") + errorText(error));
    }
}

// Answers an empty list when no token is stored, when the reply is not accepted or when anything
// throws, so the caller cannot tell a failure from a group without messages. No member is used
// after the wait, so no check for a destroyed manager is needed here; the caller makes it.
QCoro::Task<QList<QJsonObject>> EnhancedSyncManager::fetchGroupMessagesWithNewAPI(QString groupId)
{
    QList<QJsonObject> messages;
    try {
        const std::optional<QString> token = RestSupport::storedToken();
        if (!token)
            co_return messages;
        QUrl url(AppSettings::instance().serverUrl() + QStringLiteral("/api/messages/group/")
                 + RestSupport::pathSegment(groupId));
        url.setQuery(QStringLiteral("limit=20"));
        const RestSupport::Request request{
            .url = url,
            .headers = {{"Authorization", "Bearer " + token->toUtf8()}, {"Content-Type", "application/json"}}};
        QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(request);
        const HttpResponse response = co_await exchanging;
        if (RestSupport::isAccepted(response, request)) {
            const QJsonValue list = RestSupport::decodeObject(response).value(QLatin1String("messages"));
            for (const QJsonValue &message : list.toArray()) {
                if (message.isObject())
                    messages.append(message.toObject());
            }
        } else {
            debug(QStringLiteral("获取群组消息失败: ") + groupId + QStringLiteral(" ") + response.failureText());
        }
    } catch (const std::exception &error) {
        debug(QStringLiteral("获取群组消息失败: ") + errorText(error));
        // Messages collected before the exception are thrown away, so a reply is used whole or not
        // at all.
        messages.clear();
    }
    co_return messages;
}

bool EnhancedSyncManager::socketConnected() const
{
    const WebSocketManager *manager = socketManager();
    return manager && manager->connectionState() == ConnectionState::Connected;
}

// Without a device id the payload still carries the "device_id" key, with null; an undefined value
// would leave the key out of the object.
QJsonValue EnhancedSyncManager::deviceIdValue() const
{
    return m_cachedDeviceId ? QJsonValue(*m_cachedDeviceId) : QJsonValue(QJsonValue::Null);
}

// Returns quietly when there is no connection, before any payload is built; nothing is queued for
// later. The messages the server sends in answer come back through onMessageReceived.
void EnhancedSyncManager::requestWebSocketSync(const QDateTime &since)
{
    if (!socketConnected())
        return;
    sendWebSocketMessage(QStringLiteral("sync_messages_since"), {{QStringLiteral("since"), IsoTime::toLocalIso(since)},
                                                                 {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                                 {QStringLiteral("device_id"), deviceIdValue()}});
}

void EnhancedSyncManager::requestQuickSync()
{
    if (!socketConnected())
        return;
    sendWebSocketMessage(QStringLiteral("quick_sync"), {{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                        {QStringLiteral("device_id"), deviceIdValue()}});
}

void EnhancedSyncManager::requestGlobalStateSync()
{
    if (!socketConnected())
        return;
    sendWebSocketMessage(QStringLiteral("sync_global_state"), {{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                               {QStringLiteral("device_id"), deviceIdValue()}});
}

void EnhancedSyncManager::sendWebSocketMessage(const QString &event, const QJsonObject &payload)
{
    // This test also covers a missing manager, for which socketConnected() answers false, so the
    // pointer used below is not null.
    if (!socketConnected()) {
        debug(QStringLiteral("未连接，丢弃事件: ") + event);
        return;
    }
    socketManager()->emitEvent(event, payload);
}
