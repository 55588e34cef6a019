/*
 * Keeps one open group conversation alive behind its screen and joins the parts that do the work.
 * The constructor builds the conversation object, the downloads and the helper parts, and routes
 * their signals and callbacks through this state. Start-up then reads the stored list, shows its
 * last records early when a reading thread hands them over, and after a delay starts the live
 * events and the history sync. Timers and posted calls ask whether the screen is still shown
 * before they act, so initialisation has to come first and disposal stops the rest. The remaining
 * code converts server messages into records, follows the list to its end, gathers diagnostics and
 * passes input on to the composer.
 */
#include "models/ChatScreenState.h"

#include "models/ChatComposer.h"
#include "models/ChatHistorySync.h"
#include "models/ChatLiveEvents.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "config/PreferenceKeys.h"
#include "l10n/AppLocalizations.h"
#include "models/ConversationRepair.h"
#include "platform/ClipboardFiles.h"
#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "services/ReplyKeys.h"
#include "services/RestSupport.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/FileKind.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QMutex>
#include <QSemaphore>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>
#include <iterator>

namespace {

// The socket service and the store are asked for on each use, so a replaced one is followed.
WebSocketService *webSocketService()
{
    return &WebSocketService::instance();
}

LocalStorageService *localStorage()
{
    return &LocalStorageService::instance();
}

// An absent key comes back as an explicit null. The difference matters when a record is built from
// the result: QJsonObject drops a key that is given an undefined value, but keeps one that is
// given null.
QJsonValue valueOrNull(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

// The arguments are taken by value and the service is a local of the coroutine, so both live in
// its frame until the awaited reply arrives. The REST base is read on each call, so a changed
// setting counts from the next request on.
QCoro::Task<QJsonObject> liveGetGroupMessages(QString groupId, int limit)
{
    ChatService service(AppSettings::instance().restBase());
    auto fetching = service.getGroupMessages(groupId, limit);
    co_return co_await fetching;
}

QCoro::Task<QJsonObject> liveSendGroupMessage(QString groupId, QString text)
{
    ChatService service(AppSettings::instance().restBase());
    const MessageText content(text);
    auto sending = service.sendGroupMessage(groupId, content);
    co_return co_await sending;
}

QCoro::Task<QJsonObject> liveSendGroupFile(OutgoingFile file, QString groupId,
                                           std::function<void(qint64, qint64)> onProgress)
{
    ChatService service(AppSettings::instance().restBase());
    auto uploading = service.sendGroupFile(file, groupId, std::move(onProgress));
    co_return co_await uploading;
}

} // namespace

// Fills in the server, clipboard and download calls. The load and the update of the stored
// conversation stay empty here, and the constructor points them at the local storage.
ChatScreenState::Backend ChatScreenState::Backend::live()
{
    Backend backend;
    backend.getGroupMessages = [](QString groupId, int limit) { return liveGetGroupMessages(groupId, limit); };
    backend.sendGroupMessage = [](QString groupId, QString text) { return liveSendGroupMessage(groupId, text); };
    backend.sendGroupFile = [](OutgoingFile file, QString groupId, std::function<void(qint64, qint64)> progress) {
        return liveSendGroupFile(file, groupId, std::move(progress));
    };
    backend.clipboardFiles = []() { return ClipboardFiles::read(); };
    // No clipboard gives nullopt, while a clipboard without text gives an empty string, so callers
    // can tell the two apart.
    backend.clipboardText = []() -> std::optional<QString> {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return std::nullopt;
        return clipboard->text();
    };
    backend.clipboardFormats = []() -> std::optional<QStringList> {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return std::nullopt;
        const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
        // A clipboard that holds no data offers an empty list of formats, which is not the same as
        // the nullopt for a missing clipboard.
        return data ? data->formats() : QStringList();
    };
    backend.downloads = ChatDownloads::Backend::live();
    return backend;
}

ChatScreenState::ChatScreenState(ConversationRecord conversation, QObject *parent)
    : ChatScreenState(std::move(conversation), Backend::live(), parent)
{
}

ChatScreenState::ChatScreenState(ConversationRecord conversation, Backend backend, QObject *parent)
    : QObject(parent), m_conversation(std::move(conversation)), m_backend(std::move(backend))
{
    // The two storage calls get their defaults before the conversation object is created, because
    // that object is handed updateConversation on construction and would otherwise receive an
    // empty function.
    if (!m_backend.loadConversation) {
        m_backend.loadConversation = [](QString id, ConversationFile::ReadWork besideRead) {
            return localStorage()->loadChatMessages(std::move(id), std::move(besideRead));
        };
    }
    if (!m_backend.updateConversation) {
        m_backend.updateConversation = [](QString id, LocalStorageService::ConversationChange change, QString writer) {
            return localStorage()->updateChatMessages(std::move(id), std::move(change), std::move(writer));
        };
    }
    m_chat = new ChatConversation(conversationId(), m_backend.updateConversation, this);
    m_chat->setOpenCheck([this]() { return isShown(); });
    // Tells the conversation whether the list stands near its end, with a tolerance of 100. With a
    // largest offset of 2000, an offset of 1900 counts as at the end and 1899 does not. Without a
    // scroll position the answer is no.
    m_chat->setAtEndCheck([this]() {
        const std::optional<ChatScrollMetrics> metrics = m_scrollMetrics ? m_scrollMetrics() : std::nullopt;
        return metrics && metrics->offset >= metrics->maxExtent - 100;
    });
    connect(m_chat, &ChatConversation::messagesReset, this, &ChatScreenState::messagesReset);
    connect(m_chat, &ChatConversation::messagesAppended, this, &ChatScreenState::messagesAppended);
    connect(m_chat, &ChatConversation::messageChanged, this, &ChatScreenState::messageChanged);
    connect(m_chat, &ChatConversation::messageRemoved, this, &ChatScreenState::messageRemoved);
    connect(m_chat, &ChatConversation::recordsAdded, this, &ChatScreenState::scheduleInitialScroll);
    connect(m_chat, &ChatConversation::recordsJoined, this,
            [this](const ChatMessageList &records) { requestDownloadsFor(records); });
    connect(m_chat, &ChatConversation::followToEndRequested, this, &ChatScreenState::scrollToEndRequested);
    // The host is the set of callbacks through which the downloads reach the list, the saves and
    // the notices. It is passed to the downloads first and moved into the supervision afterwards;
    // the other order would hand the downloads an emptied host.
    ChatDownloads::Host host;
    host.isShown = [this]() { return isShown(); };
    host.messages = [this]() -> const ChatMessageList & { return m_chat->messages(); };
    host.recordIdsWithAddress = [this](const QString &address) { return m_chat->recordIdsWithAddress(address); };
    host.updateRecord = [this](const QString &id, const std::function<void(ChatMessageRecord &)> &change) {
        return m_chat->updateRecord(id, change);
    };
    host.saveMessages = [this]() { return saveMessages(); };
    host.showNotice = [this](ChatNotice notice) { showNotice(std::move(notice)); };
    // The download reset: whatever the previews knew of files is read again.
    host.rebuild = [this]() { m_fileStates.clear(); };
    m_downloads = new ChatDownloads(host, m_backend.downloads, this);
    m_downloadSupervision = new ChatDownloadSupervision(*m_downloads, std::move(host), this);
    m_sync = new ChatHistorySync(this, this);
    m_composer = new ChatComposer(this, this);
    m_live = new ChatLiveEvents(this, this);
    // The casts give the braced list a single element type; two different pointer types would not
    // compile there.
    for (ChatScreenPart *part : {static_cast<ChatScreenPart *>(m_sync), static_cast<ChatScreenPart *>(m_composer)})
        connect(part, &ChatScreenPart::notice, this, &ChatScreenState::notice);
    connect(m_composer, &ChatComposer::pendingFilesChanged, this, &ChatScreenState::pendingFilesChanged);
    connect(m_composer, &ChatComposer::hasTextChanged, this, &ChatScreenState::hasTextChanged);
    connect(m_composer, &ChatComposer::messageTextChanged, this, &ChatScreenState::messageTextChanged);
    followConversationInFilteredView();
    watchFileStates();
}

// A state destroyed without an explicit close is released here; after a close the call returns at
// once.
ChatScreenState::~ChatScreenState()
{
    dispose();
}

QString ChatScreenState::conversationId() const
{
    return idText(m_conversation.value(QLatin1String("id")));
}

QString ChatScreenState::groupId() const
{
    return idText(m_conversation.value(QStringLiteral("groupData")).toObject().value(QLatin1String("id")));
}

// Only the description is exchanged. The conversation object keeps the id it was built with, so
// the new record has to belong to the same group. No signal is emitted.
void ChatScreenState::setConversation(ConversationRecord conversation)
{
    m_conversation = std::move(conversation);
}

// Shared by the reading thread and the window's thread, and held through a shared pointer so that
// it outlives whichever side finishes first. The mutex guards the tail; both semaphores start at
// zero, so a wait on them lasts until the other side releases or the time limit passes.
struct ChatScreenState::StoredTail
{
    QMutex mutex;
    std::optional<ChatMessageList> tail;
    QSemaphore answered; // once the reading thread knows whether there is a tail
    QSemaphore drawn;    // once the tail's frame is drawn, or it will not be shown
};

// ---------------------------------------------------------------------------------------
// Start-up and release

void ChatScreenState::startReadingConversation()
{
    if (m_started || m_earlyRead)
        return;
    try {
        // A QCoro coroutine starts running when it is called, so keeping its task here without
        // awaiting it lets the read go on while the screen builds its widgets.
        m_earlyRead.emplace(readStoredConversation());
    } catch (...) {
        // The load of initState asks again and meets the failure where it is handled.
    }
}

// Starts the read in one of two ways. A screen that already holds or has removed records gets a
// plain load, without a repair object or an early tail. An empty one adds the path repair and the
// tail handoff, which run beside the read.
ChatScreenState::StoredRead ChatScreenState::readStoredConversation()
{
    const QString id = conversationId();
    // A first load (nothing held, nothing removed) is repaired on the pool thread that
    // reads it, as soon as it is read.
    if (!m_chat->messages().isEmpty() || !m_chat->ids().removed().isEmpty())
        return StoredRead{m_backend.loadConversation(id, {}), std::nullopt};
    // Both of its callbacks, work() and tailWork(), are taken before the object itself is moved
    // into the returned StoredRead, so the holder of the read also holds the repair that ran
    // beside it.
    ConversationRepair::BesideRead repair(ChatDownloads::filePathCacheLimit);
    ConversationFile::ReadWork work(repair.work());
    // The tail comes from the reading thread, repaired there as the whole list will be;
    // the window's thread shows it (QPointer is only read there), in initState when it
    // comes soon enough for the first frame, else as soon as it can. The reading thread
    // decodes the rest once that frame is drawn: on a machine that gives both threads one
    // core, the frame would otherwise wait for the whole decode.
    work.tailCount = shownTailRecords;
    auto handoff = std::make_shared<StoredTail>();
    m_storedTail = handoff;
    work.withTail = [repairTail = repair.tailWork(), handoff,
                     self = std::make_shared<QPointer<ChatScreenState>>(this)](const ChatMessageList &tail) {
        // When there is no tail to show, the waiting side is told so at once and the callback
        // returns: nothing is posted, and the reading thread does not wait for a frame.
        std::optional<ChatMessageList> shown = tail.isEmpty() ? std::nullopt : repairTail(tail);
        if (!shown) {
            handoff->answered.release();
            return;
        }
        {
            const QMutexLocker lock(&handoff->mutex);
            handoff->tail = std::move(*shown);
        }
        // Released only after the tail is stored, so whoever acquires it finds the tail in place.
        // The call posted next covers the case that initState stopped waiting earlier; its target
        // is the application object, so it still runs when this state is gone.
        handoff->answered.release();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, handoff]() {
                if (*self)
                    (*self)->takeStoredTail(handoff);
                else
                    handoff->drawn.release();
            },
            Qt::QueuedConnection);
        // The wait has a limit, so a slow paint or a closed screen delays the rest of the decode
        // by at most 25 ms.
        handoff->drawn.tryAcquire(1, tailFrameWaitMs);
    };
    return StoredRead{m_backend.loadConversation(id, std::move(work)), std::move(repair)};
}

// Called by initState when the tail comes in time, and by the posted call in either case. The
// exchange leaves nullopt behind, so the second caller finds nothing and does not show the tail
// twice. The lock covers only the exchange, and the list is changed without it.
void ChatScreenState::takeStoredTail(const std::shared_ptr<StoredTail> &handoff)
{
    std::optional<ChatMessageList> tail;
    {
        const QMutexLocker lock(&handoff->mutex);
        tail = std::exchange(handoff->tail, std::nullopt);
    }
    // Taken once: by initState, or by the call the reading thread posted.
    if (tail)
        showStoredTail(*tail, [handoff]() { handoff->drawn.release(); });
}

void ChatScreenState::showStoredTail(const ChatMessageList &tail, const std::function<void()> &drawn)
{
    // Only while the first load has not answered and the screen holds nothing.
    if (m_closed || m_firstLoadDone || tail.isEmpty() || !m_chat->messages().isEmpty() || !m_chat->ids().removed().isEmpty()) {
        // The callback runs on this path too; otherwise the reading thread would sit out its whole
        // time limit for a frame that never comes.
        drawn();
        return;
    }
    m_shownTail = tail;
    m_chat->setMessages(tail);
    if (m_afterNextPaint)
        m_afterNextPaint(drawn);
    else
        drawn();
}

// The order matters. The state is marked as started, the storage signal is connected, and only
// then does the load begin, so a save made during the load is still heard. The window's thread
// then waits up to 5 ms for the tail; if that runs out, the call posted by the reading thread
// shows it later.
void ChatScreenState::initState()
{
    if (m_started)
        return;
    // Set before anything else, because isShown() depends on it and the callbacks set up below do
    // nothing while it is false.
    m_started = true;

    m_sync->setupWebSocketConnectionStateListener();
    // Saves of other writers (the sync manager, the launch-share road) join the open list.
    m_storageSubscription = connect(localStorage(), &LocalStorageService::conversationSaved, m_chat,
                                    &ChatConversation::foldInSaved);
    // The task is not awaited: a QCoro coroutine runs on after its task object is dropped, so
    // start-up continues while the file is read.
    loadLocalMessages();
    listenForSharedFiles();
    // Only a read still under way hands a tail on.
    if (const std::shared_ptr<StoredTail> handoff = std::exchange(m_storedTail, nullptr);
        handoff && !m_firstLoadDone && handoff->answered.tryAcquire(1, tailBeforeFirstFrameMs))
        takeStoredTail(handoff);

    // The screen may be closed within these 500 ms, hence the check. The live events are
    // subscribed to before the sync starts, so a message pushed while the sync runs can already
    // reach the live part.
    Clock::singleShot(startupDelayMs, this, [this]() {
        if (!isShown())
            return;
        m_live->subscribeToChatMessages();
        m_sync->syncLatestMessages();
        m_sync->startConnectionHealthCheck();
    });

    m_downloadCheckTimer = Clock::instance()->createTimer(this);
    connect(m_downloadCheckTimer, &ClockTimer::timeout, this, [this]() {
        if (!isShown()) {
            // The pointer is tested because dispose() clears it, and a tick may find the state
            // already closed.
            if (m_downloadCheckTimer)
                m_downloadCheckTimer->stop();
            return;
        }
        m_downloadSupervision->runDownloadChecks();
    });
    // The first tick comes only after a full interval of 30 seconds, so the early pass is queued
    // separately below.
    m_downloadCheckTimer->start(downloadCheckIntervalMs);
    // Once after the first frame, for what an earlier screen of this group left marked.
    Clock::singleShot(0, this, [this]() {
        if (isShown())
            m_downloadSupervision->detectAndFixDeadlockDownloads();
    });
}

void ChatScreenState::dispose()
{
    if (m_closed)
        return;
    // Set before the parts are released, so that isShown() is already false for whatever they
    // trigger on the way. It also makes a second call harmless, such as the one from the
    // destructor.
    m_closed = true;
    m_live->dispose();
    disconnect(m_storageSubscription);
    // The loop goes over the addresses of the members, so that the members themselves are cleared
    // and not copies of them. deleteLater() allows dispose() to run from inside a timer's own
    // timeout.
    for (QPointer<ClockTimer> *timer : {&m_sharePollTimer, &m_downloadCheckTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
        }
        *timer = nullptr;
    }
    m_sync->dispose();
    m_downloads->dispose();
}

// ---------------------------------------------------------------------------------------
// The list

int ChatScreenState::indexOfMessage(const QString &id) const
{
    return m_chat->indexOf(id);
}

// An empty source is allowed: the scroll code and the at-end check test it before the call and
// treat it as no known position.
void ChatScreenState::setScrollMetricsSource(std::function<std::optional<ChatScrollMetrics>()> source)
{
    m_scrollMetrics = std::move(source);
}

void ChatScreenState::setAfterNextFrame(std::function<void(std::function<void()>)> hook)
{
    m_afterNextFrame = std::move(hook);
}

void ChatScreenState::setAfterNextPaint(std::function<void(std::function<void()>)> hook)
{
    m_afterNextPaint = std::move(hook);
}

void ChatScreenState::showNotice(ChatNotice notice)
{
    // The signal is reached through this->, because the parameter of the same name hides it.
    if (isShown())
        Q_EMIT this->notice(notice);
}

bool ChatScreenState::isConnected() const
{
    return webSocketService()->isConnected();
}

std::optional<QString> ChatScreenState::ownServerDeviceId()
{
    // The error text is dropped; a caller learns only that there is no id.
    QString error;
    return RestSupport::storedServerDeviceId(&error);
}

// ---------------------------------------------------------------------------------------
// The launch-share marks and the scroll to the end

void ChatScreenState::listenForSharedFiles()
{
    // The poll runs every 2 seconds, while a mark counts as fresh for 5, so a mark set while the
    // screen is open normally meets at least two ticks before it expires.
    m_sharePollTimer = Clock::instance()->createTimer(this);
    connect(m_sharePollTimer, &ClockTimer::timeout, this, [this]() {
        if (!isShown()) {
            if (m_sharePollTimer)
                m_sharePollTimer->stop();
            return;
        }
        checkForNewSharedFiles();
    });
    m_sharePollTimer->start(sharePollIntervalMs);
}

// Reloads the conversation when a fresh mark names this group. A mark for another group is left
// untouched for that group's screen. Any exception ends this check silently, and the next tick
// tries again while the mark is still there and fresh.
QCoro::Task<> ChatScreenState::checkForNewSharedFiles()
{
    // Guards the code after the await, since the state may be destroyed while the load is under
    // way.
    QPointer<ChatScreenState> self(this);
    try {
        const QString &timeKey = PreferenceKeys::lastSharedFileTime;
        const QString &groupKey = PreferenceKeys::lastSharedFileGroup;
        const auto time = Preferences::instance().getString(timeKey);
        const auto group = Preferences::instance().getString(groupKey);
        if (!time || !group)
            co_return;
        if (m_conversation.value(QStringLiteral("type")).toString() != QLatin1String("group") || groupId() != *group)
            co_return;
        const auto marked = IsoTime::parse(*time, IsoTime::ZonelessAs::Local);
        if (!marked)
            co_return;
        // Whole seconds, truncated: a mark a little ahead of the clock counts as fresh.
        const qint64 seconds = marked->msecsTo(Clock::currentDateTime()) / 1000;
        // The division drops the fraction: a mark 4999 ms old gives 4 and is taken, one 5000 ms
        // old gives 5 and is ignored.
        if (seconds >= 5)
            co_return;
        auto loading = loadLocalMessages();
        co_await loading;
        if (!self)
            co_return;
        // The marks go only after the load has completed, so a load that throws leaves them for a
        // later tick.
        Preferences::instance().remove(timeKey);
        Preferences::instance().remove(groupKey);
        if (isShown())
            Q_EMIT messagesReset();
    } catch (...) {
    }
}

void ChatScreenState::scrollToBottomWithRetry()
{
    scrollToBottomAttempt(0);
}

// Each wait is a timer of the state rather than a coroutine's sleep: a sleep nothing owns
// outlives a state closed meanwhile, and once the program's loop has ended it never fires,
// so the frames waiting on it were never freed. A timer of the state goes with it.
void ChatScreenState::scrollToBottomAttempt(int attempt)
{
    // The waits grow and add up to 3000 ms. Each attempt that jumps adds another 116 ms before its
    // check, so the whole chain ends after about 3.7 seconds at the latest, timer delays aside.
    static constexpr int waits[] = {50, 150, 300, 500, 800, 1200};
    if (attempt >= int(std::size(waits)))
        return;
    Clock::singleShot(waits[attempt], this, [this, attempt]() {
        if (!isShown())
            return;
        const auto metrics = m_scrollMetrics ? m_scrollMetrics() : std::optional<ChatScrollMetrics>();
        // Either the view has no position yet or the list has nothing to scroll. Both count as not
        // ready and use up an attempt without a jump, so a conversation that fits the view runs
        // through all six waits and never jumps.
        if (!metrics || metrics->maxExtent <= 0) {
            scrollToBottomAttempt(attempt + 1);
            return;
        }
        Q_EMIT scrollToEndRequested();
        // A frame for the jump, then a while for rows that are still growing (pictures
        // being decoded) to push the end further down.
        Clock::singleShot(16 + 100, this, [this, attempt]() {
            if (!isShown())
                return;
            const auto after = m_scrollMetrics ? m_scrollMetrics() : std::optional<ChatScrollMetrics>();
            // Within 10 of the end counts as arrived: with a largest offset of 1200, an offset of
            // 1190 stops the chain and 1189 starts the next attempt. A position that has gone
            // missing also leads to another attempt.
            if (after && after->offset >= after->maxExtent - 10)
                return;
            scrollToBottomAttempt(attempt + 1);
        });
    });
}

// ---------------------------------------------------------------------------------------
// Conversion helpers

QString ChatScreenState::normalizeTimestamp(const QString &text)
{
    return normalizedTimestamp(QJsonValue(text));
}

QString ChatScreenState::getFileType(const QString &fileName)
{
    return fileKindOfName(fileName);
}

// The first match wins, so a text with both "network" and "timeout" gives the timeout notice. The
// comparisons are case-sensitive. Other errors are quoted: 50 characters are shown whole, while 51
// are cut to 50 and followed by "...".
QString ChatScreenState::uploadFailureNotice(const QString &errorText)
{
    if (errorText.contains(QLatin1String("timeout")))
        return QStringLiteral("文件上传超时，请检查网络连接");
    if (errorText.contains(QLatin1String("413")))
        return QStringLiteral("文件太大，服务器拒绝处理\n请选择小于25MB的文件");
    if (errorText.contains(QLatin1String("network")))
        return QStringLiteral("网络连接错误，请检查网络设置");
    if (errorText.size() <= 50)
        return QStringLiteral("发送文件失败: ") + errorText;
    return QStringLiteral("发送文件失败: ") + errorText.left(50) + QStringLiteral("...");
}

ChatMessageRecord ChatScreenState::recordFromHistory(const QJsonObject &message, bool forcedRefresh,
                                                     std::optional<qint64> nowMicros)
{
    // A message that has an address but no file name counts as a file in the history sync, with
    // its type taken from an empty name. In the forced refresh the same message gets a null type.
    const bool hasFile = forcedRefresh
                             ? hasValue(message, MessageKeys::fileName)
                             : hasValue(message, MessageKeys::fileUrl) || hasValue(message, MessageKeys::fileName);
    // The forced refresh also accepts the text and the time under the record's own keys when
    // "content" or "createdAt" is missing or null; the history sync reads only the first of each
    // pair.
    QJsonValue text = valueOrNull(message, QLatin1StringView("content"));
    if (forcedRefresh && text.isNull())
        text = valueOrNull(message, MessageKeys::text);
    QJsonValue time = message.value(QStringLiteral("createdAt"));
    if (forcedRefresh && (time.isUndefined() || time.isNull()))
        time = message.value(MessageKeys::timestamp);
    const QJsonValue status = message.value(MessageKeys::status);
    const QJsonValue source = message.value(MessageKeys::sourceDeviceId);
    // Missing values are written as null and not left undefined, so the record has the same keys
    // for every message. The forced refresh turns the ids into text, uses an empty text for a
    // missing device id and sets the status to "sent" whatever the server says; the history sync
    // keeps the server's values and uses "sent" only when there is no status.
    return ChatMessageRecord{
        {MessageKeys::id,
         forcedRefresh ? QJsonValue(idText(message.value(MessageKeys::id))) : valueOrNull(message, MessageKeys::id)},
        {MessageKeys::text, text},
        {MessageKeys::fileType,
         hasFile ? QJsonValue(getFileType(message.value(MessageKeys::fileName).toString())) : QJsonValue()},
        {MessageKeys::fileName, valueOrNull(message, MessageKeys::fileName)},
        {MessageKeys::fileUrl, valueOrNull(message, MessageKeys::fileUrl)},
        {MessageKeys::fileSize, valueOrNull(message, MessageKeys::fileSize)},
        {MessageKeys::timestamp, normalizedTimestamp(time, nowMicros)},
        {MessageKeys::isMe, false},
        {MessageKeys::status,
         forcedRefresh || status.isUndefined() || status.isNull() ? QJsonValue(QStringLiteral("sent")) : status},
        {MessageKeys::sourceDeviceId,
         forcedRefresh ? QJsonValue(source.isUndefined() || source.isNull() ? QString() : idText(source))
                       : valueOrNull(message, MessageKeys::sourceDeviceId)},
    };
}

// ---------------------------------------------------------------------------------------
// Diagnostics

QCoro::Task<StorageDiagnostics> ChatScreenState::collectStorageDiagnostics()
{
    StorageDiagnostics figures;
    figures.storagePath = localStorage()->getPermanentStoragePath();
    auto sizes = localStorage()->getStorageInfo();
    figures.storage = co_await sizes;
    auto cache = localStorage()->getFileCacheInfo();
    figures.fileCache = co_await cache;
    // The counts are read after both awaits with no suspension between them, so they describe the
    // same moment; the storage figures above may be slightly older.
    figures.processedMessageIds = int(m_chat->ids().processed().size());
    figures.timestampRecords = int(m_chat->ids().processedAt().size());
    figures.interfaceMessages = int(m_chat->messages().size());
    figures.websocketConnected = isConnected();
    figures.lastMessageAt = m_live->lastMessageReceivedAt();
    co_return figures;
}

DownloadErrorDetails ChatScreenState::downloadErrorDetails(const ChatMessageRecord &record) const
{
    DownloadErrorDetails details;
    const QString name = record.value(MessageKeys::fileName).toString();
    details.fileName = name.isEmpty() ? QStringLiteral("unknown_file") : name;
    const QString reason = record.value(MessageKeys::failureReason).toString();
    details.failureReason = reason.isEmpty() ? QStringLiteral("未知错误") : reason;
    // The retry tables are looked up by the complete address, so the record's own address is
    // completed first. A record without one uses an empty key.
    const QString address = hasValue(record, MessageKeys::fileUrl)
                                ? ChatDownloads::fullAddress(record.value(MessageKeys::fileUrl).toString())
                                : QString();
    details.retryCount = m_downloads->downloadRetryCounts().value(address, 0);
    // Searched with constFind instead of value(), so an address that was never retried leaves
    // lastRetryAt unset instead of giving it an invalid time.
    const auto retried = m_downloads->downloadLastRetryTimes().constFind(address);
    if (retried != m_downloads->downloadLastRetryTimes().cend())
        details.lastRetryAt = *retried;
    return details;
}

// ---------------------------------------------------------------------------------------
// What the parts answer for the screen

void ChatScreenState::setMessageText(const QString &text)
{
    m_composer->setMessageText(text);
}
const QList<PendingFileEntry> &ChatScreenState::pendingFiles() const
{
    return m_composer->pendingFiles();
}
bool ChatScreenState::showFilePreview() const
{
    return m_composer->showFilePreview();
}
bool ChatScreenState::isStripShown() const
{
    // The preview flag alone is not enough: with no pending files the strip stays hidden even
    // while the flag is set.
    return showFilePreview() && !pendingFiles().isEmpty();
}
void ChatScreenState::removeFileFromPreview(const QString &id)
{
    m_composer->removeFileFromPreview(id);
}
void ChatScreenState::clearFilePreview()
{
    m_composer->clearFilePreview();
}
QCoro::Task<> ChatScreenState::handleDroppedFiles(QStringList paths)
{
    // The composer's task is returned directly, without a coroutine of this class around it;
    // awaiting the result means awaiting the composer's own work. The other forwarding calls that
    // return a task do the same.
    return m_composer->handleDroppedFiles(std::move(paths));
}
QCoro::Task<> ChatScreenState::handlePasteFiles()
{
    return m_composer->handlePasteFiles();
}
QCoro::Task<> ChatScreenState::handleClipboardPaste()
{
    return m_composer->handleClipboardPaste();
}
QCoro::Task<> ChatScreenState::sendMessageWithFiles()
{
    return m_composer->sendMessageWithFiles();
}
QCoro::Task<bool> ChatScreenState::sendFileMessage(QString path, QString fileName, QString fileType)
{
    return m_composer->sendFileMessage(std::move(path), std::move(fileName), std::move(fileType));
}
QCoro::Task<> ChatScreenState::performCancelTransfer(QString messageId, bool isUpload)
{
    return m_composer->performCancelTransfer(std::move(messageId), isUpload);
}
