/*
 * Brings an open chat screen's message list up to date from local storage and the server's group
 * history, and merges sync replies handed to it. A return to the connected state leads through a
 * delay to performReconnectMessageSync; the health timer leads to performWebSocketReconnectSync
 * after minutes without a live message. Both chains load the local messages before asking the
 * server for history. What the server returns is filtered by the conversation's id records and by
 * this device's own id, then handed to the open conversation. The coroutines hold a QPointer to
 * this object and test it before going on after a wait, since the screen can close or be destroyed
 * meanwhile.
 */
#include "models/ChatHistorySync.h"

#include "l10n/AppLocalizations.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatMessageIds.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "services/ReplyKeys.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QJsonArray>

#include <algorithm>
#include <exception>

namespace {

WebSocketService *webSocketService()
{
    return &WebSocketService::instance();
}

LocalStorageService *localStorage()
{
    return &LocalStorageService::instance();
}

} // namespace

ChatHistorySync::ChatHistorySync(ChatScreenState *state, QObject *parent) : ChatScreenPart(state, parent) { }

// The id records belong to the open conversation, so they are asked for at each use and no copy is
// kept here that could fall out of step with the list.
ChatMessageIds &ChatHistorySync::ids() const
{
    return m_state->openConversation().ids();
}

// A value that is missing or no array gives an empty list, because toArray() then returns an empty
// array. Entries that are not objects are dropped, so callers can read keys without testing the
// type again.
QList<QJsonObject> ChatHistorySync::serverMessagesOf(const QJsonValue &value)
{
    QList<QJsonObject> list;
    const QJsonArray array = value.toArray();
    list.reserve(array.size());
    for (const QJsonValue &entry : array) {
        if (entry.isObject())
            list.append(entry.toObject());
    }
    return list;
}

// Ends the subscription and the timer. deleteLater() rather than delete lets this run even from
// inside the timer's own timeout, and the null pointer makes a second call skip the timer.
// Coroutines already waiting are not cancelled here; they stop at their next isShown() test.
void ChatHistorySync::dispose()
{
    disconnect(m_connectionStateSubscription);
    if (m_connectionHealthTimer) {
        m_connectionHealthTimer->stop();
        m_connectionHealthTimer->deleteLater();
    }
    m_connectionHealthTimer = nullptr;
}

// Fetches the newest 50 group messages, drops this device's own unless this looks like a
// reinstall, converts the rest on the pool and hands the new ones to the conversation. Without a
// group or a getGroupMessages backend nothing is fetched and it ends at the empty test. Failures
// are logged and not passed on, so a caller's next step still runs.
QCoro::Task<> ChatHistorySync::syncLatestMessages()
{
    QPointer<ChatHistorySync> self(this);
    try {
        const std::optional<QString> ownId = ChatScreenState::ownServerDeviceId();
        // Read before the fetch: messages arriving during the wait could fill the list and make a
        // first sync look like a later one.
        const bool firstSync = ids().isFirstSync(state().messages().isEmpty());
        QList<QJsonObject> fetched;
        const QString group = state().groupId();
        if (!group.isEmpty() && state().backend().getGroupMessages) {
            auto fetching = state().backend().getGroupMessages(group, 50);
            const QJsonObject reply = co_await fetching;
            if (!self || !isShown())
                co_return;
            fetched = serverMessagesOf(reply.value(ReplyKeys::messages));
        }
        // With no known device id, a message without a source counts as this device's own. With
        // one, the source must be present and equal: for own id 12, sources 12 and "12" would
        // match if idText gives both the same text, while null never does.
        const auto isOwn = [&ownId](const QJsonObject &message) {
            const QJsonValue source = message.value(MessageKeys::sourceDeviceId);
            if (!ownId)
                return source.isUndefined() || source.isNull();
            return idText(source) == *ownId && !source.isNull();
        };
        // On a first sync, own messages in the server's history mean this device sent them before
        // its local list was emptied, so they are kept. Example: own id 12 and a reply with
        // sources 12 and 30 gives both messages on such a first sync, but only the one from 30 on
        // a later sync.
        const bool reinstall = firstSync && ownId.has_value() && std::any_of(fetched.cbegin(), fetched.cend(), isOwn);
        Log::print(QStringLiteral("🔄 同步最新消息: ") + state().conversationId() + QStringLiteral(" 首次同步=")
                   + (firstSync ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" 重装=")
                   + (reinstall ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" 本地消息数=")
                   + QString::number(state().messages().size()));
        QList<QJsonObject> taken;
        for (const QJsonObject &message : std::as_const(fetched)) {
            if (isOwn(message)) {
                Log::print((reinstall ? QStringLiteral("✅ 保留本机消息: ") : QStringLiteral("🚫 过滤本机消息: "))
                           + idText(message.value(MessageKeys::id)));
                if (!reinstall)
                    continue;
            }
            taken.append(message);
        }
        // Releases the reply's messages that were filtered out before the conversion starts; those
        // still wanted are held by taken, which then moves into the pool's task.
        fetched.clear();
        if (taken.isEmpty())
            co_return;
        // Packing the records (texts of megabytes among them) is a history's largest cost
        // after its parse, which is done on the pool as well: so is this.
        const QCoro::Task<ChatMessageList> converting =
            offThread([taken = std::move(taken), nowMicros = Clock::currentMs() * 1000]() {
                ChatMessageList records;
                records.reserve(taken.size());
                for (const QJsonObject &message : taken)
                    records.append(ChatScreenState::recordFromHistory(message, false, nowMicros));
                // Sorting here keeps that cost off the event loop as well. The same nowMicros
                // serves the conversion and the sort, so the whole batch is measured against one
                // moment.
                sortChatMessagesByTimestamp(records, nowMicros);
                return records;
            });
        const ChatMessageList converted = co_await converting;
        if (!self || !isShown())
            co_return;
        const QDateTime now = Clock::currentDateTime();
        ChatMessageList collected;
        // The ids are asked only now, back on the event loop and after both waits, so the answer
        // takes account of messages that joined by another road while the fetch and the conversion
        // ran. Each record taken is noted at once, before the next one is asked about.
        for (const ChatMessageRecord &record : std::as_const(converted)) {
            const QString id = record.idText();
            if (!ids().historySyncTakes(id))
                continue;
            collected.append(record);
            ids().noteTakenFromHistory(id, now);
        }
        if (collected.isEmpty() || !isShown())
            co_return;
        auto takingIn = state().openConversation().takeIn(std::move(collected), ChatConversation::AtEnd::follow);
        co_await takingIn;
    } catch (...) {
        Log::print(QStringLiteral("❌ 同步最新消息失败: ") + currentErrorText(std::current_exception()));
    }
}

void ChatHistorySync::setupWebSocketConnectionStateListener()
{
    WebSocketManager *manager = &WebSocketManager::instance();
    // The state at opening counts as seen: a screen opened while connected notes the
    // first disconnection like any later one.
    m_wasConnected = manager && manager->isConnected();
    if (manager)
        m_connectionStateSubscription = connect(manager, &WebSocketManager::onConnectionStateChanged, this,
                                                &ChatHistorySync::onConnectionStateChanged);
}

// Acts on changes only: a repeated state does nothing, and every state other than Connected counts
// as disconnected. Going from Connected through two other states therefore records one
// disconnection time, that of the first. While the screen is not shown, m_wasConnected keeps the
// last state it saw.
void ChatHistorySync::onConnectionStateChanged(ConnectionState connection)
{
    if (!isShown())
        return;
    const bool connected = connection == ConnectionState::Connected;
    // The coroutine runs only as far as its opening delay and then returns here, so
    // connectionChanged goes out below before any resync work begins. Its task is not awaited; it
    // goes on by itself from the event loop.
    if (connected && !m_wasConnected)
        handleWebSocketReconnected();
    else if (!connected && m_wasConnected)
        m_disconnectedAt = Clock::currentDateTime();
    if (connected != m_wasConnected) {
        m_wasConnected = connected;
        Q_EMIT state().connectionChanged(connected);
    }
}

// Waits before resyncing. The other steps of the sync catch their own errors, so the notice here
// tells of a failure in loading the local messages.
QCoro::Task<> ChatHistorySync::handleWebSocketReconnected()
{
    QPointer<ChatHistorySync> self(this);
    auto waiting = Clock::sleep(ChatScreenState::reconnectDelayMs);
    co_await waiting;
    if (!self || !isShown())
        co_return;
    try {
        auto syncing = performReconnectMessageSync();
        co_await syncing;
    } catch (...) {
        // The text is taken from the exception without touching this object, which may be gone by
        // now; the notice needs self.
        const QString error = currentErrorText(std::current_exception());
        if (self)
            showNotice({AppLocalizations::current().messageSyncFailed(error), ScreenNotice::Tone::error});
    }
}

// The steps run strictly one after another: the local list first, so that the history is compared
// with what is stored, then the latest 50, then the socket requests and a wider fetch of 100. The
// socket requests only send; their answers are not awaited here.
QCoro::Task<> ChatHistorySync::performReconnectMessageSync()
{
    QPointer<ChatHistorySync> self(this);
    auto loading = state().loadLocalMessages();
    co_await loading;
    if (!self || !isShown())
        co_return;
    auto syncing = syncLatestMessages();
    co_await syncing;
    if (!self || !isShown())
        co_return;
    requestOfflineMessageSync();
    auto refreshing = forceRefreshCurrentConversation();
    co_await refreshing;
    if (!self || !isShown())
        co_return;
    requestMissedMessages();
}

// The start of the gap to ask the server for: the last noted disconnection, or one hour back when
// none was noted. With no disconnection noted and a local time of 15:00, the result is 14:00.
QString ChatHistorySync::sinceText() const
{
    const QDateTime since = m_disconnectedAt.value_or(Clock::currentDateTime().addSecs(-3600));
    return IsoTime::toLocalIso(since);
}

// Sends nothing while disconnected. Both requests carry the same since, so they cover the same
// gap. The group request is added only when the screen has a group, and an exception is swallowed
// so that the remaining reconnect steps still run.
void ChatHistorySync::requestOfflineMessageSync()
{
    try {
        if (!state().isConnected())
            return;
        const QString since = sinceText();
        webSocketService()->emitEvent(QStringLiteral("get_offline_messages"),
                                      QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("reconnect_sync")},
                                                  {QStringLiteral("since"), since},
                                                  {QStringLiteral("include_files"), true},
                                                  {QStringLiteral("include_deleted"), false},
                                                  {QStringLiteral("limit"), 200}});
        const QString group = state().groupId();
        if (!group.isEmpty()) {
            webSocketService()->emitEvent(QStringLiteral("sync_group_messages"),
                                          QJsonObject{{QStringLiteral("groupId"), group},
                                                      {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                      {QStringLiteral("reason"), QStringLiteral("reconnect_sync")},
                                                      {QStringLiteral("since"), since},
                                                      {QStringLiteral("limit"), 100},
                                                      {QStringLiteral("include_offline"), true}});
        }
    } catch (...) {
    }
}

// A second, wider pass over the group's history, 100 messages against the 50 of
// syncLatestMessages. It merges through processServerMessages, which has filters of its own; an
// empty reply ends it before any saving.
QCoro::Task<> ChatHistorySync::forceRefreshCurrentConversation()
{
    QPointer<ChatHistorySync> self(this);
    try {
        const QString group = state().groupId();
        if (group.isEmpty() || !state().backend().getGroupMessages)
            co_return;
        auto fetching = state().backend().getGroupMessages(group, 100);
        const QJsonObject reply = co_await fetching;
        if (!self || !isShown())
            co_return;
        const QList<QJsonObject> messages = serverMessagesOf(reply.value(ReplyKeys::messages));
        if (messages.isEmpty())
            co_return;
        auto merging = processServerMessages(messages);
        co_await merging;
    } catch (...) {
        Log::print(QStringLiteral("❌ 强制刷新会话失败: ") + currentErrorText(std::current_exception()));
    }
}

// Merges fetched history on the event loop, without the pool. Unlike syncLatestMessages it has no
// reinstall case: own messages are always dropped. Messages without an id are skipped, since they
// could not be checked for duplicates. The list is saved only when something was added.
QCoro::Task<> ChatHistorySync::processServerMessages(QList<QJsonObject> messages)
{
    QPointer<ChatHistorySync> self(this);
    try {
        const std::optional<QString> ownId = ChatScreenState::ownServerDeviceId();
        // The ids taken from this reply; those the list holds are asked of its index.
        QSet<QString> taking;
        ChatMessageList converted;
        for (const QJsonObject &message : std::as_const(messages)) {
            if (!hasValue(message, MessageKeys::id))
                continue;
            const QString id = idText(message.value(MessageKeys::id));
            if (!ids().mayJoin(id) || taking.contains(id))
                continue;
            const QJsonValue source = message.value(MessageKeys::sourceDeviceId);
            // The same rule as in syncLatestMessages: without a known device id, a missing or null
            // source stands for this device.
            const bool own =
                ownId ? (!source.isNull() && idText(source) == *ownId) : (source.isUndefined() || source.isNull());
            if (own)
                continue;
            taking.insert(id);
            converted.append(ChatScreenState::recordFromHistory(message, true));
        }
        if (converted.isEmpty() || !isShown())
            co_return;
        // Appending and sorting happen with no wait after the id checks, so nothing can join the
        // list between the check and the change.
        state().openConversation().appendAndSort(converted);
        auto saving = state().saveMessages();
        co_await saving;
    } catch (...) {
        Log::print(QStringLiteral("❌ 合并服务器消息失败: ") + currentErrorText(std::current_exception()));
    }
}

// Two requests that only send: recent messages of this conversation, then a sync of all
// conversations. Nothing is sent while disconnected, and an exception ends the method quietly.
void ChatHistorySync::requestMissedMessages()
{
    try {
        if (!state().isConnected())
            return;
        webSocketService()->emitEvent(QStringLiteral("get_recent_messages"),
                                      QJsonObject{{QStringLiteral("conversationId"), state().conversationId()},
                                                  {QStringLiteral("limit"), 50},
                                                  {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("check_missed_messages")}});
        webSocketService()->emitEvent(QStringLiteral("force_sync_all_conversations"),
                                      QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("reconnect_check_missed")},
                                                  {QStringLiteral("sync_limit"), 50}});
    } catch (...) {
    }
}

// A running timer is stopped before the new one takes its place, so calling this again does not
// leave two sets of checks running. The timer's parent is this object, which bounds its life if
// dispose() is never called.
void ChatHistorySync::startConnectionHealthCheck()
{
    if (m_connectionHealthTimer)
        m_connectionHealthTimer->stop();
    m_connectionHealthTimer = Clock::instance()->createTimer(this);
    connect(m_connectionHealthTimer, &ClockTimer::timeout, this, &ChatHistorySync::checkWebSocketHealth);
    m_connectionHealthTimer->start(ChatScreenState::healthCheckIntervalMs);
}

// Judges the connection by the age of the last live message rather than by the socket's state
// alone. If no live message has been received yet, the age test is skipped and the stale flag
// keeps its value.
void ChatHistorySync::checkWebSocketHealth()
{
    if (!isShown())
        return;
    if (const std::optional<QDateTime> lastMessage = state().liveEvents().lastMessageReceivedAt()) {
        // Whole minutes since the last live message.
        const qint64 minutes = lastMessage->msecsTo(Clock::currentDateTime()) / 60000;
        // The division drops the remainder: 299999 ms gives 4 and counts as fresh, 300000 ms gives
        // 5 and counts as stale. A chat that stays quiet is stale again at every later check, so
        // the recovery repeats until a live message arrives.
        if (minutes < 5) {
            m_connectionStale = false;
        } else {
            m_connectionStale = true;
            attemptWebSocketRecovery();
        }
    }
    // The recovery has already started the resync it owed; a stale check runs it once.
    if (state().isConnected() && m_connectionStale) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

// Renews the live subscriptions even when disconnected, but resyncs only when connected. Clearing
// the flag before the resync is what keeps checkWebSocketHealth from starting a second one in the
// same check; while disconnected the flag stays set.
void ChatHistorySync::attemptWebSocketRecovery()
{
    state().liveEvents().resubscribe();
    if (state().isConnected()) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

// The resync after a silence, started without being awaited. It pauses 500 ms after the local load
// and 1000 ms after the history sync, and each wait is followed by a new test that the screen is
// still there. Errors are swallowed, so unlike the reconnect road it shows no notice.
QCoro::Task<> ChatHistorySync::performWebSocketReconnectSync()
{
    QPointer<ChatHistorySync> self(this);
    try {
        auto loading = state().loadLocalMessages();
        co_await loading;
        if (!self || !isShown())
            co_return;
        auto pause = Clock::sleep(500);
        co_await pause;
        if (!self || !isShown())
            co_return;
        auto syncing = syncLatestMessages();
        co_await syncing;
        if (!self || !isShown())
            co_return;
        auto wait = Clock::sleep(1000);
        co_await wait;
        if (!self || !isShown())
            co_return;
        requestWebSocketCompleteSync();
        webSocketService()->refreshDeviceStatus();
        auto refreshing = forceRefreshChatMessages();
        co_await refreshing;
    } catch (...) {
    }
}

// Sends up to three requests: the group's messages if there is a group, the offline messages, and
// a sync of all conversations. They carry no since, unlike those of requestOfflineMessageSync, so
// only the limits bound what is asked for.
void ChatHistorySync::requestWebSocketCompleteSync()
{
    try {
        if (!state().isConnected())
            return;
        const QString group = state().groupId();
        if (!group.isEmpty()) {
            webSocketService()->emitEvent(
                QStringLiteral("sync_group_messages"),
                QJsonObject{{QStringLiteral("groupId"), group},
                            {QStringLiteral("limit"), 100},
                            {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                            {QStringLiteral("reason"), QStringLiteral("login_sync_reconnect")},
                            {QStringLiteral("include_offline"), true}});
        }
        webSocketService()->emitEvent(QStringLiteral("get_offline_messages"),
                                      QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("login_sync_reconnect")},
                                                  {QStringLiteral("include_files"), true},
                                                  {QStringLiteral("include_deleted"), false},
                                                  {QStringLiteral("limit"), 200}});
        webSocketService()->emitEvent(QStringLiteral("force_sync_all_conversations"),
                                      QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("login_sync_reconnect")},
                                                  {QStringLiteral("sync_limit"), 100}});
    } catch (...) {
    }
}

// refreshMessagesFromStorage catches its own errors, so messagesReset is sent even when storage
// was empty or could not be read. Only a closed or destroyed screen prevents it.
QCoro::Task<> ChatHistorySync::forceRefreshChatMessages()
{
    QPointer<ChatHistorySync> self(this);
    auto refreshing = refreshMessagesFromStorage();
    co_await refreshing;
    if (self && isShown())
        Q_EMIT state().messagesReset();
}

// An empty result ends it early, which leaves both the list and the file states as they were.
QCoro::Task<> ChatHistorySync::refreshMessagesFromStorage()
{
    QPointer<ChatHistorySync> self(this);
    try {
        auto loading = localStorage()->loadChatMessages(state().conversationId());
        const ChatMessageList stored = co_await loading;
        if (!self || !isShown() || stored.isEmpty())
            co_return;
        // What storage holds that the screen lacks joins it, as another writer's save
        // would; records the screen holds keep their newer copy.
        state().openConversation().foldInSaved(state().conversationId(), QString(), stored);
        // Files another road has put in the cache meanwhile show as present.
        state().downloadSupervision().forceRefreshFileStates();
    } catch (...) {
    }
}

// Takes in a sync reply that may cover many conversations. Filtering and noting ids stay on the
// event loop, the packing of records goes to the pool, and the result joins the conversation with
// AtEnd::stay, where the history sync uses follow. When the device id is unknown no message counts
// as own here, so a missing source does not exclude one.
QCoro::Task<> ChatHistorySync::processSyncedMessages(QList<QJsonObject> messages, QString syncType)
{
    QPointer<ChatHistorySync> self(this);
    try {
        const std::optional<QString> ownId = ChatScreenState::ownServerDeviceId();
        const bool firstSync = ids().isFirstSync(state().messages().isEmpty());
        const bool reinstall = firstSync && ownId.has_value()
                               && std::any_of(messages.cbegin(), messages.cend(), [&ownId](const QJsonObject &message) {
                                      return idText(message.value(MessageKeys::sourceDeviceId)) == *ownId;
                                  });
        Log::print(QStringLiteral("🔄 处理同步消息: ") + syncType + QStringLiteral(" ") + state().conversationId()
                   + QStringLiteral(" 首次同步=") + (firstSync ? QStringLiteral("true") : QStringLiteral("false"))
                   + QStringLiteral(" 重装=") + (reinstall ? QStringLiteral("true") : QStringLiteral("false"))
                   + QStringLiteral(" 本地消息数=") + QString::number(state().messages().size()));
        QSet<QString> taking;
        const QString group = state().groupId();
        QList<QJsonObject> kept;
        QStringList keptIds;
        for (const QJsonObject &message : std::as_const(messages)) {
            if (!hasValue(message, MessageKeys::id))
                continue;
            const QString id = idText(message.value(MessageKeys::id));
            // Sync replies cover every conversation of the device: only this group's join it.
            const QJsonValue messageGroup = message.value(MessageKeys::groupId);
            // A message with no group, or a null one, passes this test and is left to the type
            // test below. For a screen of group 7, a message of group 9 is dropped and one without
            // a group goes on.
            if (!messageGroup.isUndefined() && !messageGroup.isNull() && idText(messageGroup) != group)
                continue;
            if (message.value(QStringLiteral("type")).toString() == QLatin1String("private"))
                continue;
            if (ownId && idText(message.value(MessageKeys::sourceDeviceId)) == *ownId) {
                if (!reinstall) {
                    Log::print(QStringLiteral("🚫 常规同步过滤本机发送的消息: ") + id);
                    continue;
                }
                Log::print(QStringLiteral("✅ 重装APP后首次同步包含本机发送的消息: ") + id);
            }
            if (!ids().syncReplyTakes(id) || taking.contains(id))
                continue;
            // kept and keptIds grow together, so index i in the packing below always pairs a
            // message with its own id. The id is noted as known before the wait for the pool, so
            // the id records already include it while the packing runs.
            kept.append(message);
            keptIds.append(id);
            ids().noteKnown(id);
            taking.insert(id);
        }
        // Lets go of the messages that were filtered out, so they do not stay in memory while the
        // kept ones are packed.
        messages.clear();
        if (kept.isEmpty() || !isShown())
            co_return;
        // The records are packed on the pool: a reply of 50 MB of texts held the event loop
        // for as long as its parse did before that moved there.
        const QCoro::Task<ChatMessageList> converting =
            offThread([kept = std::move(kept), keptIds = std::move(keptIds), nowMicros = Clock::currentMs() * 1000]() {
                ChatMessageList records;
                records.reserve(kept.size());
                for (qsizetype i = 0; i < kept.size(); ++i) {
                    ChatMessageRecord record = chatMessageFromServer(kept.at(i), std::nullopt, nowMicros);
                    // Stores the id in the text form used for the checks above, so the record and
                    // the id records agree whether the server sent a number or a string.
                    record.insert(MessageKeys::id, keptIds.at(i));
                    record.insert(MessageKeys::isMe, false);
                    records.append(std::move(record));
                }
                return records;
            });
        ChatMessageList collected = co_await converting;
        if (!self || !isShown())
            co_return;
        auto takingIn = state().openConversation().takeIn(std::move(collected), ChatConversation::AtEnd::stay);
        co_await takingIn;
    } catch (...) {
        Log::print(QStringLiteral("❌ 处理同步消息失败: ") + currentErrorText(std::current_exception()));
    }
}
