#include "models/ChatScreenState.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "config/PreferenceKeys.h"
#include "l10n/AppLocalizations.h"
#include "platform/ClipboardFiles.h"
#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "services/RestSupport.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QRegularExpression>
#include <QUrl>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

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

const QString kId = QStringLiteral("id");
const QString kFileUrl = QStringLiteral("fileUrl");
const QString kFileName = QStringLiteral("fileName");
const QString kFileType = QStringLiteral("fileType");
const QString kFilePath = QStringLiteral("filePath");
const QString kLocalFilePath = QStringLiteral("localFilePath");
const QString kIsMe = QStringLiteral("isMe");
const QString kStatus = QStringLiteral("status");
const QString kTimestamp = QStringLiteral("timestamp");
const QString kMessages = QStringLiteral("messages");
const QString kData = QStringLiteral("data");
const QString kMessageId = QStringLiteral("messageId");
const QString kGroupId = QStringLiteral("groupId");
const QString kSourceDeviceId = QStringLiteral("sourceDeviceId");

QString errorTextOf(std::exception_ptr error)
{
    return currentErrorText(error);
}

QJsonValue valueOrNull(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

// The sizes in MiB as the notices give them.
QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

QList<QJsonObject> objectsOf(const QJsonValue &value)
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

ChatScreenState::Backend ChatScreenState::Backend::live()
{
    Backend backend;
    backend.getGroupMessages = [](QString groupId, int limit) { return liveGetGroupMessages(groupId, limit); };
    backend.sendGroupMessage = [](QString groupId, QString text) { return liveSendGroupMessage(groupId, text); };
    backend.sendGroupFile = [](OutgoingFile file, QString groupId, std::function<void(qint64, qint64)> progress) {
        return liveSendGroupFile(file, groupId, std::move(progress));
    };
    backend.clipboardFiles = []() { return ClipboardFiles::read(); };
    backend.clipboardText = []() -> std::optional<QString> {
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return std::nullopt;
        return clipboard->text();
    };
    backend.downloads = ChatDownloads::Backend::live();
    return backend;
}

ChatScreenState::ChatScreenState(ConversationRecord conversation, QObject *parent)
    : ChatScreenState(std::move(conversation), Backend::live(), parent)
{
}

ChatScreenState::ChatScreenState(ConversationRecord conversation, Backend backend, QObject *parent)
    : QObject(parent),
      m_conversation(std::move(conversation)),
      m_backend(std::move(backend))
{
    static quint64 serial = 0;
    m_writerTag = ConversationWriter::chatScreen + QLatin1Char('#') + QString::number(++serial);
    if (!m_backend.loadConversation) {
        m_backend.loadConversation = [](QString id) { return localStorage()->loadChatMessages(id); };
    }
    ChatDownloads::Host host;
    host.isShown = [this]() { return isShown(); };
    host.messages = [this]() -> const ChatMessageList & { return m_messages; };
    host.updateRecord = [this](const QString &id, const std::function<void(ChatMessageRecord &)> &change) {
        return updateRecord(id, change);
    };
    host.saveMessages = [this]() { return saveMessages(); };
    host.showNotice = [this](ChatNotice notice) { showNotice(std::move(notice)); };
    // The download reset: whatever the previews knew of files is read again.
    host.rebuild = [this]() { m_fileStates.clear(); };
    m_downloads = new ChatDownloads(std::move(host), m_backend.downloads, this);
    followConversationInFilteredView();
    watchFileStates();
}

ChatScreenState::~ChatScreenState()
{
    dispose();
}

QString ChatScreenState::conversationId() const
{
    return idText(m_conversation.value(kId));
}

QString ChatScreenState::groupId() const
{
    return idText(m_conversation.value(QStringLiteral("groupData")).toObject().value(kId));
}

void ChatScreenState::setConversation(ConversationRecord conversation)
{
    m_conversation = std::move(conversation);
}

// ---------------------------------------------------------------------------------------
// Start-up and release

void ChatScreenState::initState()
{
    if (m_started)
        return;
    m_started = true;

    setupWebSocketConnectionStateListener();
    // Saves of other writers (the sync manager, the launch-share road) join the open list.
    m_storageSubscription = connect(localStorage(), &LocalStorageService::conversationSaved, this,
                                    &ChatScreenState::foldInSavedConversation);
    loadLocalMessages();
    listenForSharedFiles();

    Clock::singleShot(startupDelayMs, this, [this]() {
        if (!isShown())
            return;
        subscribeToChatMessages();
        syncLatestMessages();
        startConnectionHealthCheck();
    });

    m_downloadCheckTimer = Clock::instance()->createTimer(this);
    connect(m_downloadCheckTimer, &ClockTimer::timeout, this, [this]() {
        if (!isShown()) {
            if (m_downloadCheckTimer)
                m_downloadCheckTimer->stop();
            return;
        }
        m_downloads->runDownloadChecks();
    });
    m_downloadCheckTimer->start(downloadCheckIntervalMs);
    // Once after the first frame, for what an earlier screen of this group left marked.
    Clock::singleShot(0, this, [this]() {
        if (isShown())
            m_downloads->detectAndFixDeadlockDownloads();
    });
}

void ChatScreenState::dispose()
{
    if (m_closed)
        return;
    m_closed = true;
    disconnect(m_chatMessageSubscription);
    disconnect(m_connectionStateSubscription);
    disconnect(m_storageSubscription);
    for (QPointer<ClockTimer> *timer :
         {&m_connectionHealthTimer, &m_incomingBatchTimer, &m_sharePollTimer, &m_downloadCheckTimer}) {
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
        }
        *timer = nullptr;
    }
    m_downloads->dispose();
    m_incomingBatch.clear();
}

// ---------------------------------------------------------------------------------------
// The list

int ChatScreenState::findIndexById(const QString &id) const
{
    return m_heldIds.find(m_messages, id);
}

int ChatScreenState::indexOfMessage(const QString &id) const
{
    return findIndexById(id);
}

void ChatScreenState::removeMessageAt(qsizetype index)
{
    m_heldIds.remove(m_messages, int(index), m_messages.at(index).idText());
    m_messages.removeAt(index);
    m_heldIds.shiftFrom(int(index) + 1, -1);
}

void ChatScreenState::setMessages(ChatMessageList messages)
{
    m_messages = std::move(messages);
    m_heldIds.rebuild(m_messages);
    Q_EMIT messagesReset();
}

void ChatScreenState::appendAndSort(const ChatMessageList &records)
{
    if (records.isEmpty())
        return;
    // The list is kept in time order. Nearly every addition is newer than everything
    // held (a live message, a send, the newest of a sync): it is appended and the view
    // told of the new rows alone, at a cost that does not grow with the conversation.
    ChatMessageList added = records;
    const qint64 now = Clock::currentMs() * 1000;
    sortChatMessagesByTimestamp(added, now);
    if (m_messages.isEmpty() || chatMessageTimeKey(added.constFirst(), now) >= chatMessageTimeKey(m_messages.constLast(), now)) {
        const int first = int(m_messages.size());
        m_messages.append(added);
        for (int position = first; position < m_messages.size(); ++position)
            m_heldIds.add(m_messages, position);
        Q_EMIT messagesAppended(added);
        return;
    }
    m_messages.append(added);
    sortChatMessagesByTimestamp(m_messages, now);
    m_heldIds.rebuild(m_messages);
    Q_EMIT messagesReset();
}

bool ChatScreenState::updateRecord(const QString &id, const std::function<void(ChatMessageRecord &)> &change)
{
    const int index = findIndexById(id);
    if (index < 0)
        return false;
    ChatMessageRecord record = m_messages.at(index);
    change(record);
    const QString oldId = m_messages.at(index).idText();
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

void ChatScreenState::setScrollMetricsSource(std::function<std::optional<ChatScrollMetrics>()> source)
{
    m_scrollMetrics = std::move(source);
}

void ChatScreenState::showNotice(ChatNotice notice)
{
    if (isShown())
        Q_EMIT this->notice(notice);
}

bool ChatScreenState::isConnected() const
{
    return webSocketService()->isConnected();
}

std::optional<QString> ChatScreenState::ownServerDeviceId()
{
    QString error;
    return RestSupport::storedServerDeviceId(&error);
}

// ---------------------------------------------------------------------------------------
// Loading and saving

QCoro::Task<int> ChatScreenState::repairFilePaths(ChatMessageList &records)
{
    QPointer<ChatScreenState> self(this);
    const QString cacheDirectory = localStorage()->getPermanentStoragePath() + QStringLiteral("/files_cache");
    std::optional<QStringList> cacheEntries;
    int repaired = 0;
    for (qsizetype i = 0; i < records.size(); ++i) {
        ChatMessageRecord record = records.at(i);
        if (!record.contains(kFileType) && !record.contains(kFileUrl) && !record.contains(kFileName))
            continue;
        if (hasValue(record, kLocalFilePath))
            record.insert(kFilePath, record.value(kLocalFilePath));
        const QString filePath = record.value(kFilePath).toString();
        const QString fileName = record.value(kFileName).toString();
        if (!hasValue(record, kFilePath) || QFileInfo::exists(filePath) || fileName.isEmpty()) {
            records[i] = record;
            continue;
        }
        std::optional<QString> found;
        // The cache's mapping knows which copy belongs to the record's address.
        const QString url = record.value(kFileUrl).toString();
        if (!url.isEmpty()) {
            auto lookup = localStorage()->getFileFromCache(AppSettings::instance().completeFileUrl(url));
            found = co_await lookup;
            if (!self)
                co_return repaired;
        }
        if (!found) {
            const QString direct = cacheDirectory + QLatin1Char('/') + fileName;
            if (QFileInfo(direct).isFile())
                found = direct;
        }
        if (!found && QFileInfo(cacheDirectory).isDir()) {
            // Only a copy that the cache named after this very file: the name's base, "_",
            // the copy's milliseconds and the name's extension. A looser match would give a
            // record some unrelated file.
            if (!cacheEntries)
                cacheEntries = QDir(cacheDirectory).entryList(QDir::Files, QDir::Name);
            const QString sample = LocalStorageService::cacheFileName(fileName, 0);
            const qsizetype cut = sample.lastIndexOf(QStringLiteral("_0"));
            const QString base = sample.left(cut);
            const QString extension = sample.mid(cut + 2);
            const QRegularExpression pattern(QLatin1Char('^') + QRegularExpression::escape(base)
                                             + QStringLiteral("_\\d+") + QRegularExpression::escape(extension)
                                             + QLatin1Char('$'));
            for (const QString &entry : std::as_const(*cacheEntries)) {
                if (pattern.match(entry).hasMatch()) {
                    found = cacheDirectory + QLatin1Char('/') + entry;
                    break;
                }
            }
        }
        if (found) {
            record.insert(kFilePath, *found);
            ++repaired;
        }
        records[i] = record;
    }
    co_return repaired;
}

QCoro::Task<> ChatScreenState::loadLocalMessages()
{
    QPointer<ChatScreenState> self(this);
    const QString id = conversationId();
    bool storageHadRecords = false;
    std::exception_ptr failure;
    try {
        auto loading = m_backend.loadConversation(id);
        ChatMessageList stored = co_await loading;
        if (!self || !isShown())
            co_return;
        storageHadRecords = !stored.isEmpty();

        // A load that overlaps a merge or a send must not take back what the screen has
        // since: records the screen holds keep their copy, records added here that the
        // store never saw stay, and records removed here stay removed.
        // On the first load the screen holds nothing yet, and no set of the stored ids is made.
        QSet<QString> storedIds;
        if (!m_messages.isEmpty()) {
            storedIds.reserve(stored.size());
            for (const ChatMessageRecord &record : std::as_const(stored))
                storedIds.insert(record.idText());
        }
        QHash<QString, qsizetype> held;
        for (qsizetype i = 0; i < m_messages.size(); ++i)
            held.insert(m_messages.at(i).idText(), i);
        ChatMessageList merged;
        merged.reserve(stored.size());
        for (const ChatMessageRecord &record : std::as_const(stored)) {
            const QString recordId = record.idText();
            if (m_removedIds.contains(recordId))
                continue;
            const auto at = held.constFind(recordId);
            merged.append(at != held.cend() && !recordId.isEmpty() ? m_messages.at(*at) : record);
        }
        ChatMessageList extra;
        for (const ChatMessageRecord &record : std::as_const(m_messages)) {
            const QString recordId = record.idText();
            if (!storedIds.contains(recordId) && !m_removedIds.contains(recordId))
                extra.append(record);
        }

        // The stored ids are known through the index of the held records; the set keeps
        // only what the syncs take in besides.
        m_knownMessageIds.clear();

        auto repairing = repairFilePaths(merged);
        const int repaired = co_await repairing;
        if (!self || !isShown())
            co_return;

        for (const ChatMessageRecord &record : std::as_const(merged)) {
            if (record.value(QStringLiteral("isLocalSent")).toBool() && hasValue(record, kFileUrl)
                && hasValue(record, kFilePath)) {
                const QString address = AppSettings::instance().completeFileUrl(record.value(kFileUrl).toString());
                const QString path = record.value(kFilePath).toString();
                if (QFileInfo::exists(path)) {
                    addToCache(address, path);
                }
            }
        }

        if (!extra.isEmpty()) {
            merged.append(extra);
            sortChatMessagesByTimestamp(merged);
        }
        setMessages(merged);
        // Received files that have no local copy yet (the screen closed before their
        // download ended) are fetched now; a failed one waits for the user's retry.
        ChatMessageList missing;
        for (const ChatMessageRecord &record : std::as_const(merged)) {
            if (record.value(QStringLiteral("downloadFailed")).toBool())
                continue;
            const QString local = record.value(kLocalFilePath).toString();
            const QString path = record.value(kFilePath).toString();
            if ((local.isEmpty() || !QFileInfo(local).isFile()) && (path.isEmpty() || !QFileInfo(path).isFile()))
                missing.append(record);
        }
        requestDownloadsFor(missing);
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
        Log::print(QStringLiteral("❌ 加载本地消息失败: ") + errorTextOf(failure));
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
                m_writerTag);
            co_await filling;
            if (self && isShown() && m_messages.isEmpty())
                setMessages(found->isEmpty() ? legacy : *found);
        }
    }
    if (!self || !isShown())
        co_return;
    if (!m_messages.isEmpty() && !m_initialScrollDone) {
        Clock::singleShot(100, this, [this]() {
            if (!isShown() || m_initialScrollDone)
                return;
            m_initialScrollDone = true;
            scrollToBottomWithRetry();
        });
    }
}

QCoro::Task<> ChatScreenState::saveMessages()
{
    QPointer<ChatScreenState> self(this);
    // Saves do not queue up behind each other: every save writes the whole list as it
    // is when it starts, so while one is under way the calls meanwhile share one more,
    // and each of them returns once that one has written what they changed.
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
    m_saveRunning = false;
    if (m_followUpSave) {
        const std::shared_ptr<QPromise<void>> waiting = std::move(m_followUpSave);
        m_followUpSave.reset();
        auto again = saveMessages();
        co_await again;
        waiting->finish();
    }
}

QCoro::Task<> ChatScreenState::writeMessages()
{
    QPointer<ChatScreenState> self(this);
    const QString id = conversationId();
    const ChatMessageList mine = m_messages;
    const QSet<QString> removed = m_removedIds;
    auto folded = std::make_shared<ChatMessageList>();
    try {
        // The stored list may hold what another writer merged since this screen last
        // read it: keep it, unless this screen removed it.
        auto updating = localStorage()->updateChatMessages(
            id,
            [mine, removed, folded](const ChatMessageList &stored) {
                // The stored list is nearly always what this screen saved last, in the same
                // order: its records are the screen's own (shared) or have the same id as
                // the screen's record at that place, so one pass over both in step finds
                // them without hashing. Only a stored record found elsewhere asks the
                // index of the screen's ids, made on that first need.
                QHash<QString, qsizetype> mineAt;
                const auto indexOfMine = [&mine, &mineAt](const QString &id) -> qsizetype {
                    if (mineAt.isEmpty()) {
                        mineAt.reserve(mine.size());
                        for (qsizetype i = 0; i < mine.size(); ++i)
                            mineAt.insert(mine.at(i).idText(), i);
                    }
                    return mineAt.value(id, -1);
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
                    if (removed.contains(recordId))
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
                return result;
            },
            m_writerTag);
        const bool written = co_await updating;
        if (!written)
            Log::print(QStringLiteral("⚠️ 会话文件未写入，已保存到偏好设置副本: ") + id);
    } catch (...) {
        const QString error = errorTextOf(std::current_exception());
        Log::print(QStringLiteral("❌ 保存消息失败: ") + error);
        try {
            Preferences::instance().setString(
                PreferenceKeys::legacyChatMessages(id),
                QString::fromUtf8(QJsonDocument(chatMessagesToJson(mine)).toJson(QJsonDocument::Compact)));
        } catch (...) {
        }
    }
    if (!self || !isShown() || folded->isEmpty())
        co_return;
    foldInSavedConversation(id, QString(), *folded);
}

void ChatScreenState::foldInSavedConversation(const QString &conversationId, const QString &writer,
                                              const ChatMessageList &stored)
{
    if (!isShown() || conversationId != this->conversationId() || writer == m_writerTag)
        return;
    QSet<QString> taking;
    ChatMessageList added;
    for (const ChatMessageRecord &record : stored) {
        const QString recordId = record.idText();
        if (recordId.isEmpty() || holds(recordId) || taking.contains(recordId) || m_removedIds.contains(recordId))
            continue;
        taking.insert(recordId);
        added.append(record);
        m_knownMessageIds.insert(recordId);
    }
    if (added.isEmpty())
        return;
    appendAndSort(added);
    requestDownloadsFor(added);
}

QCoro::Task<> ChatScreenState::takeIn(ChatMessageList collected)
{
    // Each road that brings new records filters them its own way; what they then do with
    // them is the same, so a later change to it reaches all of them.
    appendAndSort(collected);
    requestDownloadsFor(collected);
    auto saving = saveMessages();
    co_await saving;
}

void ChatScreenState::requestDownloadsFor(const ChatMessageList &records)
{
    for (const ChatMessageRecord &record : records) {
        if (hasValue(record, kFileUrl) && record.value(kIsMe) != QJsonValue(true))
            autoDownloadFile(record);
    }
}

QCoro::Task<> ChatScreenState::removeMessageLocally(QString messageId)
{
    if (findIndexById(messageId) < 0)
        co_return;
    m_removedIds.insert(messageId);
    m_knownMessageIds.remove(messageId);
    // Every record with the id: a duplicate left behind would show the message again.
    for (int index = findIndexById(messageId); index >= 0; index = findIndexById(messageId)) {
        removeMessageAt(index);
        Q_EMIT messageRemoved(messageId);
    }
    auto saving = saveMessages();
    co_await saving;
}

// ---------------------------------------------------------------------------------------
// The launch-share marks and the scroll to the end

void ChatScreenState::listenForSharedFiles()
{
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

QCoro::Task<> ChatScreenState::checkForNewSharedFiles()
{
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
        if (seconds >= 5)
            co_return;
        auto loading = loadLocalMessages();
        co_await loading;
        if (!self)
            co_return;
        Preferences::instance().remove(timeKey);
        Preferences::instance().remove(groupKey);
        if (isShown())
            Q_EMIT messagesReset();
    } catch (...) {
    }
}

QCoro::Task<> ChatScreenState::scrollToBottomWithRetry()
{
    QPointer<ChatScreenState> self(this);
    static constexpr int waits[] = {50, 150, 300, 500, 800, 1200};
    for (const int wait : waits) {
        auto sleeping = Clock::sleep(wait);
        co_await sleeping;
        if (!self || !isShown())
            co_return;
        const auto metrics = m_scrollMetrics ? m_scrollMetrics() : std::optional<ChatScrollMetrics>();
        if (!metrics || metrics->maxExtent <= 0)
            continue;
        Q_EMIT scrollToEndRequested();
        auto frame = Clock::sleep(16);
        co_await frame;
        auto settle = Clock::sleep(100);
        co_await settle;
        if (!self || !isShown())
            co_return;
        const auto after = m_scrollMetrics ? m_scrollMetrics() : std::optional<ChatScrollMetrics>();
        if (after && after->offset >= after->maxExtent - 10)
            co_return;
    }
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

ChatMessageRecord ChatScreenState::recordFromHistory(const QJsonObject &message, bool forcedRefresh)
{
    const bool hasFile = forcedRefresh ? hasValue(message, kFileName)
                                       : hasValue(message, kFileUrl) || hasValue(message, kFileName);
    QJsonValue text = valueOrNull(message, QStringLiteral("content"));
    if (forcedRefresh && text.isNull())
        text = valueOrNull(message, QStringLiteral("text"));
    QJsonValue time = message.value(QStringLiteral("createdAt"));
    if (forcedRefresh && (time.isUndefined() || time.isNull()))
        time = message.value(kTimestamp);
    const QJsonValue status = message.value(kStatus);
    const QJsonValue source = message.value(kSourceDeviceId);
    return ChatMessageRecord{
        {kId, forcedRefresh ? QJsonValue(idText(message.value(kId))) : valueOrNull(message, kId)},
        {QStringLiteral("text"), text},
        {kFileType, hasFile ? QJsonValue(getFileType(message.value(kFileName).toString())) : QJsonValue()},
        {kFileName, valueOrNull(message, kFileName)},
        {kFileUrl, valueOrNull(message, kFileUrl)},
        {QStringLiteral("fileSize"), valueOrNull(message, QStringLiteral("fileSize"))},
        {kTimestamp, normalizedTimestamp(time)},
        {kIsMe, false},
        {kStatus, forcedRefresh || status.isUndefined() || status.isNull() ? QJsonValue(QStringLiteral("sent")) : status},
        {kSourceDeviceId,
         forcedRefresh ? QJsonValue(source.isUndefined() || source.isNull() ? QString() : idText(source))
                       : valueOrNull(message, kSourceDeviceId)},
    };
}

// ---------------------------------------------------------------------------------------
// History synchronisation and reconnection

QCoro::Task<> ChatScreenState::syncLatestMessages()
{
    QPointer<ChatScreenState> self(this);
    try {
        const std::optional<QString> ownId = ownServerDeviceId();
        const bool firstSync = m_messages.isEmpty() && m_knownMessageIds.isEmpty();
        QList<QJsonObject> fetched;
        const QString group = groupId();
        if (!group.isEmpty() && m_backend.getGroupMessages) {
            auto fetching = m_backend.getGroupMessages(group, 50);
            const QJsonObject reply = co_await fetching;
            if (!self || !isShown())
                co_return;
            fetched = objectsOf(reply.value(kMessages));
        }
        const auto isOwn = [&ownId](const QJsonObject &message) {
            const QJsonValue source = message.value(kSourceDeviceId);
            if (!ownId)
                return source.isUndefined() || source.isNull();
            return idText(source) == *ownId && !source.isNull();
        };
        const bool reinstall =
            firstSync && ownId.has_value() && std::any_of(fetched.cbegin(), fetched.cend(), isOwn);
        Log::print(QStringLiteral("🔄 同步最新消息: ") + conversationId() + QStringLiteral(" 首次同步=")
                   + (firstSync ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" 重装=")
                   + (reinstall ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" 本地消息数=")
                   + QString::number(m_messages.size()));
        ChatMessageList converted;
        for (const QJsonObject &message : std::as_const(fetched)) {
            if (isOwn(message)) {
                Log::print((reinstall ? QStringLiteral("✅ 保留本机消息: ") : QStringLiteral("🚫 过滤本机消息: "))
                           + idText(message.value(kId)));
                if (!reinstall)
                    continue;
            }
            converted.append(recordFromHistory(message, false));
        }
        sortChatMessagesByTimestamp(converted);
        const QDateTime now = Clock::currentDateTime();
        ChatMessageList collected;
        for (const ChatMessageRecord &record : std::as_const(converted)) {
            const QString id = record.idText();
            if (m_knownMessageIds.contains(id) || m_processedMessageIds.contains(id) || findIndexById(id) >= 0)
                continue;
            collected.append(record);
            m_processedMessageIds.insert(id);
            m_messageProcessedAt.insert(id, now);
            m_knownMessageIds.insert(id);
        }
        if (collected.isEmpty() || !isShown())
            co_return;
        auto takingIn = takeIn(std::move(collected));
        co_await takingIn;
    } catch (...) {
        Log::print(QStringLiteral("❌ 同步最新消息失败: ") + errorTextOf(std::current_exception()));
    }
}

void ChatScreenState::setupWebSocketConnectionStateListener()
{
    WebSocketManager *manager = &WebSocketManager::instance();
    // The state at opening counts as seen: a screen opened while connected notes the
    // first disconnection like any later one.
    m_wasConnected = manager && manager->isConnected();
    if (manager)
        m_connectionStateSubscription = connect(manager, &WebSocketManager::onConnectionStateChanged, this,
                                                &ChatScreenState::onConnectionStateChanged);
}

void ChatScreenState::onConnectionStateChanged(ConnectionState state)
{
    if (!isShown())
        return;
    const bool connected = state == ConnectionState::Connected;
    if (connected && !m_wasConnected)
        handleWebSocketReconnected();
    else if (!connected && m_wasConnected)
        m_disconnectedAt = Clock::currentDateTime();
    if (connected != m_wasConnected) {
        m_wasConnected = connected;
        Q_EMIT connectionChanged(connected);
    }
}

QCoro::Task<> ChatScreenState::handleWebSocketReconnected()
{
    QPointer<ChatScreenState> self(this);
    auto waiting = Clock::sleep(reconnectDelayMs);
    co_await waiting;
    if (!self || !isShown())
        co_return;
    try {
        auto syncing = performReconnectMessageSync();
        co_await syncing;
    } catch (...) {
        const QString error = errorTextOf(std::current_exception());
        if (self)
            showNotice({AppLocalizations::current().messageSyncFailed(error), ScreenNotice::Tone::error});
    }
}

QCoro::Task<> ChatScreenState::performReconnectMessageSync()
{
    QPointer<ChatScreenState> self(this);
    auto loading = loadLocalMessages();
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

QString ChatScreenState::sinceText() const
{
    const QDateTime since = m_disconnectedAt.value_or(Clock::currentDateTime().addSecs(-3600));
    return IsoTime::toLocalIso(since);
}

void ChatScreenState::requestOfflineMessageSync()
{
    try {
        if (!isConnected())
            return;
        const QString since = sinceText();
        webSocketService()->emitEvent(QStringLiteral("get_offline_messages"),
                                      QJsonObject{{QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                  {QStringLiteral("reason"), QStringLiteral("reconnect_sync")},
                                                  {QStringLiteral("since"), since},
                                                  {QStringLiteral("include_files"), true},
                                                  {QStringLiteral("include_deleted"), false},
                                                  {QStringLiteral("limit"), 200}});
        const QString group = groupId();
        if (!group.isEmpty()) {
            webSocketService()->emitEvent(QStringLiteral("sync_group_messages"),
                                          QJsonObject{{kGroupId, group},
                                                      {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
                                                      {QStringLiteral("reason"), QStringLiteral("reconnect_sync")},
                                                      {QStringLiteral("since"), since},
                                                      {QStringLiteral("limit"), 100},
                                                      {QStringLiteral("include_offline"), true}});
        }
    } catch (...) {
    }
}

QCoro::Task<> ChatScreenState::forceRefreshCurrentConversation()
{
    QPointer<ChatScreenState> self(this);
    try {
        const QString group = groupId();
        if (group.isEmpty() || !m_backend.getGroupMessages)
            co_return;
        auto fetching = m_backend.getGroupMessages(group, 100);
        const QJsonObject reply = co_await fetching;
        if (!self || !isShown())
            co_return;
        const QList<QJsonObject> messages = objectsOf(reply.value(kMessages));
        if (messages.isEmpty())
            co_return;
        auto merging = processServerMessages(messages);
        co_await merging;
    } catch (...) {
        Log::print(QStringLiteral("❌ 强制刷新会话失败: ") + errorTextOf(std::current_exception()));
    }
}

QCoro::Task<> ChatScreenState::processServerMessages(QList<QJsonObject> messages)
{
    QPointer<ChatScreenState> self(this);
    try {
        const std::optional<QString> ownId = ownServerDeviceId();
        // The ids taken from this reply; those the list holds are asked of its index.
        QSet<QString> taking;
        ChatMessageList converted;
        for (const QJsonObject &message : std::as_const(messages)) {
            if (!hasValue(message, kId))
                continue;
            const QString id = idText(message.value(kId));
            if (holds(id) || taking.contains(id) || m_removedIds.contains(id))
                continue;
            const QJsonValue source = message.value(kSourceDeviceId);
            const bool own = ownId ? (!source.isNull() && idText(source) == *ownId)
                                   : (source.isUndefined() || source.isNull());
            if (own)
                continue;
            taking.insert(id);
            converted.append(recordFromHistory(message, true));
        }
        if (converted.isEmpty() || !isShown())
            co_return;
        appendAndSort(converted);
        auto saving = saveMessages();
        co_await saving;
    } catch (...) {
        Log::print(QStringLiteral("❌ 合并服务器消息失败: ") + errorTextOf(std::current_exception()));
    }
}

void ChatScreenState::requestMissedMessages()
{
    try {
        if (!isConnected())
            return;
        webSocketService()->emitEvent(QStringLiteral("get_recent_messages"),
                                      QJsonObject{{QStringLiteral("conversationId"), conversationId()},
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

void ChatScreenState::startConnectionHealthCheck()
{
    if (m_connectionHealthTimer)
        m_connectionHealthTimer->stop();
    m_connectionHealthTimer = Clock::instance()->createTimer(this);
    connect(m_connectionHealthTimer, &ClockTimer::timeout, this, &ChatScreenState::checkWebSocketHealth);
    m_connectionHealthTimer->start(healthCheckIntervalMs);
}

void ChatScreenState::checkWebSocketHealth()
{
    if (!isShown())
        return;
    if (m_lastMessageReceivedAt) {
        // Whole minutes since the last live message.
        const qint64 minutes = m_lastMessageReceivedAt->msecsTo(Clock::currentDateTime()) / 60000;
        if (minutes < 5) {
            m_connectionStale = false;
        } else {
            m_connectionStale = true;
            attemptWebSocketRecovery();
        }
    }
    // The recovery has already started the resync it owed; a stale check runs it once.
    if (isConnected() && m_connectionStale) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

void ChatScreenState::attemptWebSocketRecovery()
{
    disconnect(m_chatMessageSubscription);
    subscribeToChatMessages();
    if (isConnected()) {
        m_connectionStale = false;
        performWebSocketReconnectSync();
    }
}

QCoro::Task<> ChatScreenState::performWebSocketReconnectSync()
{
    QPointer<ChatScreenState> self(this);
    try {
        auto loading = loadLocalMessages();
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

void ChatScreenState::requestWebSocketCompleteSync()
{
    try {
        if (!isConnected())
            return;
        const QString group = groupId();
        if (!group.isEmpty()) {
            webSocketService()->emitEvent(QStringLiteral("sync_group_messages"),
                                          QJsonObject{{kGroupId, group},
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

QCoro::Task<> ChatScreenState::forceRefreshChatMessages()
{
    QPointer<ChatScreenState> self(this);
    auto refreshing = refreshMessagesFromStorage();
    co_await refreshing;
    if (self && isShown())
        Q_EMIT messagesReset();
}

QCoro::Task<> ChatScreenState::refreshMessagesFromStorage()
{
    QPointer<ChatScreenState> self(this);
    try {
        auto loading = localStorage()->loadChatMessages(conversationId());
        const ChatMessageList stored = co_await loading;
        if (!self || !isShown() || stored.isEmpty())
            co_return;
        // What storage holds that the screen lacks joins it, as another writer's save
        // would; records the screen holds keep their newer copy.
        foldInSavedConversation(conversationId(), QString(), stored);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------
// Live events

void ChatScreenState::subscribeToChatMessages()
{
    m_chatMessageSubscription = connect(webSocketService(), &WebSocketService::onChatMessage, this,
                                        &ChatScreenState::handleChatEvent);
}

void ChatScreenState::handleChatEvent(const QJsonObject &event)
{
    if (!isShown())
        return;
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("new_private_message")) {
        handleIncomingMessage(event, false);
    } else if (type == QLatin1String("new_group_message")) {
        handleIncomingMessage(event, true);
    } else if (type == QLatin1String("recent_messages") || type == QLatin1String("offline_messages")
               || type == QLatin1String("group_messages_synced") || type == QLatin1String("private_messages_synced")) {
        const QJsonValue list = event.value(kData).toObject().value(kMessages);
        if (list.isArray() && !list.toArray().isEmpty())
            processSyncedMessages(objectsOf(list), type);
    } else if (type == QLatin1String("message_sent_confirmation")
               || type == QLatin1String("group_message_sent_confirmation")) {
        handleMessageSentConfirmation(event);
    } else if (type == QLatin1String("message_status_updated")) {
        handleMessageStatusUpdate(event);
    }
}

void ChatScreenState::handleIncomingMessage(const QJsonObject &event, bool isGroup)
{
    const QJsonValue messageValue = event.value(QStringLiteral("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();
    m_lastMessageReceivedAt = Clock::currentDateTime();
    if (!hasValue(message, kId))
        return;
    const QString id = idText(message.value(kId));
    if (m_processedMessageIds.contains(id))
        return;
    m_processedMessageIds.insert(id);
    m_messageProcessedAt.insert(id, Clock::currentDateTime());
    if (!isMessageForCurrentConversation(message, isGroup))
        return;
    addMessageToChat(message);
    webSocketService()->sendMessageReceived(id);
}

bool ChatScreenState::isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const
{
    if (!isGroup || m_conversation.value(QStringLiteral("type")).toString() != QLatin1String("group"))
        return false;
    const QString group = groupId();
    return !group.isEmpty() && idText(message.value(kGroupId)) == group;
}

void ChatScreenState::addMessageToChat(const QJsonObject &message)
{
    if (!hasValue(message, kId))
        return;
    const QString id = idText(message.value(kId));
    if (findIndexById(id) >= 0)
        return;
    const ChatMessageRecord record = chatMessageFromServer(message, ownServerDeviceId());
    if (!isShown())
        return;
    m_incomingBatch.append(record);
    scheduleBatchUpdate();
}

void ChatScreenState::scheduleBatchUpdate()
{
    if (!m_incomingBatchTimer) {
        m_incomingBatchTimer = Clock::instance()->createTimer(this);
        m_incomingBatchTimer->setSingleShot(true);
        connect(m_incomingBatchTimer, &ClockTimer::timeout, this, &ChatScreenState::processPendingMessages);
    }
    m_incomingBatchTimer->stop();
    m_incomingBatchTimer->start(batchDelayMs);
}

void ChatScreenState::processPendingMessages()
{
    if (m_incomingBatch.isEmpty() || !isShown())
        return;
    const auto metrics = m_scrollMetrics ? m_scrollMetrics() : std::optional<ChatScrollMetrics>();
    ChatMessageList taken;
    taken.swap(m_incomingBatch);
    // A copy that reached the list meanwhile (a send reply, a sync merge) is not added twice.
    QSet<QString> taking;
    ChatMessageList fresh;
    for (const ChatMessageRecord &record : std::as_const(taken)) {
        const QString id = record.idText();
        if (holds(id) || taking.contains(id) || m_removedIds.contains(id))
            continue;
        taking.insert(id);
        fresh.append(record);
    }
    if (fresh.isEmpty())
        return;
    takeIn(std::move(fresh));
    if (metrics && metrics->offset >= metrics->maxExtent - 100) {
        Clock::singleShot(0, this, [this]() {
            if (isShown())
                Q_EMIT scrollToEndRequested();
        });
    }
}

QCoro::Task<> ChatScreenState::processSyncedMessages(QList<QJsonObject> messages, QString syncType)
{
    QPointer<ChatScreenState> self(this);
    try {
        const std::optional<QString> ownId = ownServerDeviceId();
        const bool firstSync = m_messages.isEmpty() && m_knownMessageIds.isEmpty();
        const bool reinstall = firstSync && ownId.has_value()
            && std::any_of(messages.cbegin(), messages.cend(), [&ownId](const QJsonObject &message) {
                   return idText(message.value(kSourceDeviceId)) == *ownId;
               });
        Log::print(QStringLiteral("🔄 处理同步消息: ") + syncType + QStringLiteral(" ") + conversationId()
                   + QStringLiteral(" 首次同步=") + (firstSync ? QStringLiteral("true") : QStringLiteral("false"))
                   + QStringLiteral(" 重装=") + (reinstall ? QStringLiteral("true") : QStringLiteral("false"))
                   + QStringLiteral(" 本地消息数=") + QString::number(m_messages.size()));
        QSet<QString> taking;
        const QString group = groupId();
        ChatMessageList collected;
        for (const QJsonObject &message : std::as_const(messages)) {
            if (!hasValue(message, kId))
                continue;
            const QString id = idText(message.value(kId));
            // Sync replies cover every conversation of the device: only this group's join it.
            const QJsonValue messageGroup = message.value(kGroupId);
            if (!messageGroup.isUndefined() && !messageGroup.isNull() && idText(messageGroup) != group)
                continue;
            if (message.value(QStringLiteral("type")).toString() == QLatin1String("private"))
                continue;
            if (ownId && idText(message.value(kSourceDeviceId)) == *ownId) {
                if (!reinstall) {
                    Log::print(QStringLiteral("🚫 常规同步过滤本机发送的消息: ") + id);
                    continue;
                }
                Log::print(QStringLiteral("✅ 重装APP后首次同步包含本机发送的消息: ") + id);
            }
            if (m_knownMessageIds.contains(id) || holds(id) || taking.contains(id) || m_removedIds.contains(id))
                continue;
            ChatMessageRecord record = chatMessageFromServer(message, std::nullopt);
            record.insert(kId, id);
            record.insert(kIsMe, false);
            collected.append(record);
            m_knownMessageIds.insert(id);
            taking.insert(id);
        }
        if (collected.isEmpty() || !isShown())
            co_return;
        auto takingIn = takeIn(std::move(collected));
        co_await takingIn;
    } catch (...) {
        Log::print(QStringLiteral("❌ 处理同步消息失败: ") + errorTextOf(std::current_exception()));
    }
}

void ChatScreenState::handleMessageSentConfirmation(const QJsonObject &event)
{
    const QJsonObject data = event.value(kData).toObject();
    if (!hasValue(data, kMessageId))
        return;
    const QString id = idText(data.value(kMessageId));
    updateRecord(id, [](ChatMessageRecord &record) { record.insert(kStatus, QStringLiteral("sent")); });
}

void ChatScreenState::handleMessageStatusUpdate(const QJsonObject &event)
{
    const QJsonObject data = event.value(kData).toObject();
    if (!hasValue(data, kMessageId) || !hasValue(data, kStatus))
        return;
    const QJsonValue status = data.value(kStatus);
    updateRecord(idText(data.value(kMessageId)), [&status](ChatMessageRecord &record) { record.insert(kStatus, status); });
}

void ChatScreenState::forceClearDuplicationRecords()
{
    m_processedMessageIds.clear();
    m_messageProcessedAt.clear();
    disconnect(m_chatMessageSubscription);
    subscribeToChatMessages();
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
    figures.processedMessageIds = int(m_processedMessageIds.size());
    figures.timestampRecords = int(m_messageProcessedAt.size());
    figures.interfaceMessages = int(m_messages.size());
    figures.websocketConnected = isConnected();
    figures.lastMessageAt = m_lastMessageReceivedAt;
    co_return figures;
}

DownloadErrorDetails ChatScreenState::downloadErrorDetails(const ChatMessageRecord &record) const
{
    DownloadErrorDetails details;
    const QString name = record.value(kFileName).toString();
    details.fileName = name.isEmpty() ? QStringLiteral("unknown_file") : name;
    const QString reason = record.value(QStringLiteral("failureReason")).toString();
    details.failureReason = reason.isEmpty() ? QStringLiteral("未知错误") : reason;
    const QString address = hasValue(record, kFileUrl) ? ChatDownloads::fullAddress(record.value(kFileUrl).toString())
                                                       : QString();
    details.retryCount = m_downloads->downloadRetryCounts().value(address, 0);
    const auto retried = m_downloads->downloadLastRetryTimes().constFind(address);
    if (retried != m_downloads->downloadLastRetryTimes().cend())
        details.lastRetryAt = *retried;
    return details;
}

// ---------------------------------------------------------------------------------------
// Input: text, pending files, drops and pastes

void ChatScreenState::setMessageText(const QString &text)
{
    m_messageText = text;
    recomputeHasText();
}

void ChatScreenState::recomputeHasText()
{
    setHasText(!m_messageText.trimmed().isEmpty() || !m_pendingFiles.isEmpty());
}

void ChatScreenState::setHasText(bool hasText)
{
    if (m_hasText == hasText)
        return;
    m_hasText = hasText;
    Q_EMIT hasTextChanged(hasText);
}

QCoro::Task<> ChatScreenState::addFileToPreview(QString path, QString name, qint64 size)
{
    const QString type = getFileType(name);
    PendingFileEntry entry{
        {QStringLiteral("file"), path},
        {QStringLiteral("name"), name},
        {QStringLiteral("size"), size},
        {QStringLiteral("type"), type},
        {QStringLiteral("path"), path},
        // Unique within the process, so two files added in one millisecond are removed apart.
        {kId, LocalMessageIds::uniqueMillisText()},
    };
    if (type == QLatin1String("image")) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            entry.insert(QStringLiteral("thumbnail"), QString::fromLatin1(file.readAll().toBase64()));
    }
    m_pendingFiles.append(entry);
    m_showFilePreview = true;
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
    co_return;
}

void ChatScreenState::removeFileFromPreview(const QString &id)
{
    m_pendingFiles.removeIf([&id](const PendingFileEntry &entry) { return entry.value(kId).toString() == id; });
    m_showFilePreview = !m_pendingFiles.isEmpty();
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
}

void ChatScreenState::clearFilePreview()
{
    m_pendingFiles.clear();
    m_showFilePreview = false;
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
}

QCoro::Task<> ChatScreenState::handleDroppedFiles(QStringList paths)
{
    QPointer<ChatScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    try {
        for (const QString &path : std::as_const(paths)) {
            const QFileInfo info(path);
            if (!info.isFile())
                continue;
            const qint64 size = info.size();
            const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            if (size <= maxFileBytes) {
                auto adding = addFileToPreview(path, name, size);
                co_await adding;
                if (!self)
                    co_return;
            } else {
                showNotice({l10n.fileTooLarge(name, mebibytes(size)), ScreenNotice::Tone::warning});
            }
        }
    } catch (...) {
        const QString error = errorTextOf(std::current_exception());
        if (self)
            showNotice({l10n.fileProcessingFailed(error), ScreenNotice::Tone::error});
    }
}

bool ChatScreenState::isValidFilePath(const QString &path)
{
    try {
        return !path.isEmpty() && QFileInfo(path).isFile();
    } catch (...) {
        return false;
    }
}

QCoro::Task<> ChatScreenState::handlePasteFiles()
{
    QPointer<ChatScreenState> self(this);
    try {
        DebugConfig::copyPasteDebug(QStringLiteral("开始处理粘贴功能..."));
        QStringList files;
        if (m_backend.clipboardFiles) {
            auto reading = m_backend.clipboardFiles();
            files = co_await reading;
            if (!self)
                co_return;
        }
        if (!files.isEmpty()) {
            DebugConfig::copyPasteDebug(QStringLiteral("从剪贴板获取到 ") + QString::number(files.size())
                                        + QStringLiteral(" 个文件"));
            auto dropping = handleDroppedFiles(files);
            co_await dropping;
            if (self)
                showNotice({QStringLiteral("已从剪贴板添加 ") + QString::number(files.size()) + QStringLiteral(" 个文件")});
            co_return;
        }
        try {
            const std::optional<QString> clipboard = m_backend.clipboardText ? m_backend.clipboardText() : std::nullopt;
            if (clipboard && !clipboard->isEmpty()) {
                const QString text = clipboard->trimmed();
                if (isValidFilePath(text)) {
                    auto dropping = handleDroppedFiles({text});
                    co_await dropping;
                    if (self)
                        showNotice({QStringLiteral("已从剪贴板添加文件: ") + text.mid(text.lastIndexOf(QLatin1Char('/')) + 1)});
                    co_return;
                }
                setMessageText(m_messageText + text);
                Q_EMIT messageTextChanged(m_messageText);
                showNotice({QStringLiteral("文本已粘贴到输入框"), ScreenNotice::Tone::plain, 4000});
                co_return;
            }
        } catch (...) {
        }
        if (!self)
            co_return;
        DebugConfig::copyPasteDebug(QStringLiteral("❌ 剪贴板中没有找到可用内容"));
        showNotice({QStringLiteral("剪贴板中没有可粘贴的内容"), ScreenNotice::Tone::plain, 4000});
    } catch (...) {
        const QString error = errorTextOf(std::current_exception());
        DebugConfig::copyPasteDebug(QStringLiteral("粘贴文件失败: ") + error);
        if (self)
            showNotice({QStringLiteral("粘贴失败: ") + error});
    }
}

QCoro::Task<> ChatScreenState::handleClipboardPaste()
{
    try {
        const std::optional<QString> clipboard = m_backend.clipboardText ? m_backend.clipboardText() : std::nullopt;
        if (clipboard && !clipboard->isEmpty()) {
            setMessageText(m_messageText + *clipboard);
            Q_EMIT messageTextChanged(m_messageText);
            DebugConfig::copyPasteDebug(QStringLiteral("粘贴文本到输入框: ") + QString::number(clipboard->size())
                                        + QStringLiteral(" 个字符"));
        }
    } catch (...) {
    }
    co_return;
}

// ---------------------------------------------------------------------------------------
// Sending

QCoro::Task<> ChatScreenState::sendMessageWithFiles()
{
    QPointer<ChatScreenState> self(this);
    const QString text = m_messageText.trimmed();
    const QList<PendingFileEntry> files = m_pendingFiles;
    if (text.isEmpty() && files.isEmpty())
        co_return;
    try {
        m_messageText.clear();
        Q_EMIT messageTextChanged(m_messageText);
        m_pendingFiles.clear();
        m_showFilePreview = false;
        setHasText(false);
        Q_EMIT pendingFilesChanged();
        if (!text.isEmpty()) {
            auto sending = sendTextMessage(text);
            co_await sending;
            if (!self)
                co_return;
        }
        for (const PendingFileEntry &entry : files) {
            auto sending = sendFileMessage(entry.value(QStringLiteral("file")).toString(),
                                           entry.value(QStringLiteral("name")).toString(),
                                           entry.value(QStringLiteral("type")).toString());
            co_await sending;
            if (!self)
                co_return;
            auto gap = Clock::sleep(fileSendGapMs);
            co_await gap;
            if (!self)
                co_return;
        }
    } catch (...) {
        const QString error = errorTextOf(std::current_exception());
        if (self)
            showNotice({AppLocalizations::current().sendFailed(error), ScreenNotice::Tone::error});
    }
}

void ChatScreenState::adoptServerId(const QString &localId, const QString &serverId)
{
    if (serverId.isEmpty() || serverId == localId)
        return;
    // The relay may have pushed or synced this device's own copy before its reply came:
    // that copy gives way to the record made here, so one record holds the id.
    const int copy = findIndexById(serverId);
    if (copy >= 0) {
        removeMessageAt(copy);
        Q_EMIT messageRemoved(serverId);
    }
    m_processedMessageIds.insert(serverId);
    m_messageProcessedAt.insert(serverId, Clock::currentDateTime());
    m_knownMessageIds.insert(serverId);
    // The local id is gone for good: a stored copy under it must not come back.
    m_removedIds.insert(localId);
}

QCoro::Task<> ChatScreenState::sendTextMessage(QString text)
{
    QPointer<ChatScreenState> self(this);
    if (text.trimmed().isEmpty())
        co_return;
    const QString localId = LocalMessageIds::text();
    const std::optional<QString> ownId = ownServerDeviceId();
    const ChatMessageRecord record{
        {kId, localId},
        {QStringLiteral("text"), text},
        {kTimestamp, IsoTime::nowUtcIso()},
        {kIsMe, true},
        {kStatus, QStringLiteral("sending")},
        {kSourceDeviceId, ownId ? QJsonValue(*ownId) : QJsonValue()},
    };
    appendAndSort({record});
    m_messageText.clear();
    Q_EMIT messageTextChanged(m_messageText);
    recomputeHasText();
    auto saving = saveMessages();
    co_await saving;
    if (!self)
        co_return;
    Q_EMIT scrollToEndRequested();

    const QString group = groupId();
    if (group.isEmpty() || !m_backend.sendGroupMessage)
        co_return;
    std::exception_ptr failure;
    QJsonObject reply;
    try {
        auto sending = m_backend.sendGroupMessage(group, text);
        reply = co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isShown())
        co_return;
    if (failure) {
        updateRecord(localId, [](ChatMessageRecord &shown) { shown.insert(kStatus, QStringLiteral("failed")); });
        auto storing = saveMessages();
        co_await storing;
        if (self)
            showNotice({AppLocalizations::current().sendFailed(errorTextOf(failure)), ScreenNotice::Tone::error});
        co_return;
    }
    const QString serverId = hasValue(reply, kMessageId) ? idText(reply.value(kMessageId)) : QString();
    adoptServerId(localId, serverId);
    updateRecord(localId, [&serverId](ChatMessageRecord &shown) {
        shown.insert(kStatus, QStringLiteral("sent"));
        if (!serverId.isEmpty())
            shown.insert(kId, serverId);
    });
    auto storing = saveMessages();
    co_await storing;
}

QCoro::Task<bool> ChatScreenState::sendFileMessage(QString path, QString fileName, QString fileType)
{
    QPointer<ChatScreenState> self(this);
    const QFileInfo info(path);
    if (!info.isFile())
        throw AppError(QStringLiteral("文件不存在: ") + path);
    const qint64 size = info.size();
    if (size > maxFileBytes) {
        showNotice({AppLocalizations::current().fileTooLargeToSend(mebibytes(size)), ScreenNotice::Tone::error});
        co_return false;
    }
    // One copy in the cache: the record points at it from the start, and the server's
    // address is mapped to that same copy once the upload has answered.
    auto copying = localStorage()->copyFileToPermanentStorage(path, fileName);
    const std::optional<QString> copy = co_await copying;
    if (!self)
        co_return false;
    const QString filePath = copy.value_or(path);
    QString recordId = LocalMessageIds::fileSend();
    const ChatMessageRecord record{
        {kId, recordId},
        {QStringLiteral("text"), QString()},
        {kFileType, getFileType(fileName)},
        {kFileName, fileName},
        {kFilePath, filePath},
        {QStringLiteral("fileSize"), QFileInfo(filePath).exists() ? QFileInfo(filePath).size() : size},
        {kTimestamp, IsoTime::nowUtcIso()},
        {kIsMe, true},
        {kStatus, QStringLiteral("uploading")},
        {QStringLiteral("uploadProgress"), 0.0},
        {QStringLiteral("isTemporary"), true},
    };
    appendAndSort({record});
    auto saving = saveMessages();
    co_await saving;
    if (!self)
        co_return false;
    Q_EMIT scrollToEndRequested();

    const QString group = groupId();
    if (group.isEmpty() || !m_backend.sendGroupFile)
        co_return false;

    // Progress from the upload itself: the bytes the transport has handed on.
    const qint64 startedMs = Clock::currentMs();
    auto lastUpdateMs = std::make_shared<qint64>(0);
    auto onProgress = [self, recordId, startedMs, lastUpdateMs](qint64 sent, qint64 total) {
        if (!self || !self->isShown() || total <= 0)
            return;
        const qint64 now = Clock::currentMs();
        // A rebuild per step is plenty at ten a second.
        if (sent < total && now - *lastUpdateMs < 100)
            return;
        *lastUpdateMs = now;
        const qint64 elapsed = std::max<qint64>(1, now - startedMs);
        const double speed = double(sent) / double(elapsed) * 1000.0 / 1024.0;
        const QJsonValue eta = speed > 0 ? QJsonValue(qint64(std::llround(double(total - sent) / 1024.0 / speed)))
                                         : QJsonValue();
        self->updateRecord(recordId, [&](ChatMessageRecord &shown) {
            if (shown.value(kStatus).toString() != QLatin1String("uploading"))
                return;
            shown.insert(QStringLiteral("uploadProgress"), double(sent) / double(total));
            shown.insert(QStringLiteral("transferSpeed"), speed);
            shown.insert(QStringLiteral("eta"), eta);
        });
    };

    std::exception_ptr failure;
    QJsonObject reply;
    // Owned by the state, so a screen that closes mid-upload takes its token along.
    QPointer<HttpCancel> cancelToken = new HttpCancel(this);
    m_uploadCancels.insert(recordId, cancelToken);
    try {
        OutgoingFile outgoing{path, fileName, fileType, cancelToken};
        auto uploading = m_backend.sendGroupFile(outgoing, group, onProgress);
        reply = co_await uploading;
    } catch (...) {
        failure = std::current_exception();
    }
    const bool aborted = cancelToken && cancelToken->isCancelled();
    if (!self)
        co_return false;
    m_uploadCancels.remove(recordId);
    if (cancelToken)
        cancelToken->deleteLater();
    if (!isShown())
        co_return false;

    const int index = findIndexById(recordId);
    // A cancel aborts the request, which then answers as failed (or, when the server
    // had already taken it all, as sent): either way the record stays cancelled.
    const bool cancelled = aborted
        || (index >= 0 && m_messages.at(index).value(kStatus).toString() == QLatin1String("cancelled"));
    if (failure || cancelled) {
        updateRecord(recordId, [cancelled](ChatMessageRecord &shown) {
            shown.insert(kStatus, cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed"));
            shown.insert(QStringLiteral("isTemporary"), false);
        });
        auto storing = saveMessages();
        co_await storing;
        if (!self || cancelled)
            co_return false;
        const QString error = errorTextOf(failure);
        ChatNotice failed{uploadFailureNotice(error), ScreenNotice::Tone::error, 5000};
        failed.actionLabel = AppLocalizations::current().retry();
        failed.action = [self, path, fileName, fileType]() {
            if (self)
                self->sendFileMessage(path, fileName, fileType);
        };
        showNotice(failed);
        co_return false;
    }

    const QString serverId = hasValue(reply, kMessageId) ? idText(reply.value(kMessageId)) : QString();
    const QString fileUrl = reply.value(kFileUrl).toString();
    if (!fileUrl.isEmpty() && copy) {
        auto mapping = localStorage()->recordCachedFile(AppSettings::instance().completeFileUrl(fileUrl), filePath, fileName);
        co_await mapping;
        if (!self || !isShown())
            co_return false;
    }
    adoptServerId(recordId, serverId);
    updateRecord(recordId, [&](ChatMessageRecord &shown) {
        shown.insert(kStatus, QStringLiteral("sent"));
        shown.insert(QStringLiteral("isTemporary"), false);
        shown.insert(QStringLiteral("uploadProgress"), 1.0);
        shown.insert(QStringLiteral("transferSpeed"), 0.0);
        shown.insert(QStringLiteral("eta"), QJsonValue());
        if (!serverId.isEmpty())
            shown.insert(kId, serverId);
        if (!fileUrl.isEmpty()) {
            shown.insert(kFileUrl, fileUrl);
            shown.insert(kFilePath, filePath);
        }
        if (reply.contains(kFileName))
            shown.insert(kFileName, reply.value(kFileName));
        if (reply.contains(QStringLiteral("fileSize")))
            shown.insert(QStringLiteral("fileSize"), reply.value(QStringLiteral("fileSize")));
        shown.insert(QStringLiteral("isLocalSent"), true);
    });
    if (!fileUrl.isEmpty())
        addToCache(AppSettings::instance().completeFileUrl(fileUrl), filePath);
    auto storing = saveMessages();
    co_await storing;
    co_return true;
}

QCoro::Task<> ChatScreenState::performCancelTransfer(QString messageId, bool isUpload)
{
    QPointer<ChatScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    if (isUpload) {
        // The transfer ends before the record is marked: an upload that completes in
        // between must not make the record "sent" after the user gave it up.
        if (const QPointer<HttpCancel> token = m_uploadCancels.value(messageId))
            token->cancel();
        updateRecord(messageId, [](ChatMessageRecord &shown) {
            // A file the server has already taken stays as sent.
            if (shown.value(kStatus).toString() == QLatin1String("sent"))
                return;
            shown.insert(kStatus, QStringLiteral("cancelled"));
            shown.insert(QStringLiteral("uploadProgress"), 0.0);
        });
    } else {
        // The download ends first (transfer aborted, partial file removed, the queue going
        // on with the next), so no late progress brings the panel back.
        if (const int index = findIndexById(messageId); index >= 0) {
            const ChatMessageRecord record = m_messages.at(index);
            m_downloads->cancelDownload(record);
        }
        updateRecord(messageId, [](ChatMessageRecord &shown) { shown.remove(QStringLiteral("downloadProgress")); });
    }
    auto saving = saveMessages();
    showNotice({isUpload ? l10n.uploadCancelled() : l10n.downloadCancelled(), ScreenNotice::Tone::plain, 2000});
    co_await saving;
    Q_UNUSED(self);
}
