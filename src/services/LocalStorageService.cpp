#include "services/LocalStorageService.h"

#include "config/DebugConfig.h"
#include "config/PreferenceKeys.h"
#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "platform/StorageAlerts.h"
#include "services/FileCacheSweep.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/HeapTrim.h"
#include "utils/Log.h"
#include "utils/PathJoin.h"
#include "utils/OffThread.h"
#include "utils/Redact.h"
#include "utils/SharedFileName.h"
#include "utils/WorkPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QUrl>

#include <qcoro/qcorofuture.h>

#include <QThreadPool>

#include <algorithm>
#include <functional>
#include <memory>

using ConversationFile::AppendedText;
using ConversationFile::appendedToFile;
using ConversationFile::decodeConversation;
using ConversationFile::DecodedConversation;
using ConversationFile::encodeConversation;
using ConversationFile::FileWrite;
using ConversationFile::readConversationFile;
using ConversationFile::readWholeFile;
using ConversationFile::stampOfPath;
using ConversationFile::withRecordsOf;
using ConversationFile::writeAppendedFileStamped;
using ConversationFile::writeWholeFile;
using ConversationFile::writeWholeFileStamped;
using FileCacheSweep::CacheSweep;
using FileCacheSweep::removeCachedCopy;
using FileCacheSweep::sweepCache;

namespace {

const QString chatDataDir = QStringLiteral("chat_data");
const QString filesCacheDir = QStringLiteral("files_cache");
// Copies of uploads not yet answered, inside the cache directory so that keeping one is a
// rename on one file system.
const QString unfinishedCopiesDir = filesCacheDir + QStringLiteral("/.unfinished");
const QString memoryDataDir = QStringLiteral("memory_data");
const QString userDataDir = QStringLiteral("user_data");

constexpr qint64 oversizedFileBytes = 104857600; // 100 MiB; a file of exactly this size stays
constexpr qint64 cacheLifetimeSeconds = 2592000; // 30 days
// Set-aside copies of an unreadable conversation file kept, the newest.
constexpr qsizetype keptSetAsideFiles = 3;

qint64 sizeOfFilesIn(const QString &path)
{
    const QDir directory(path);
    if (!directory.exists())
        return 0;
    qint64 total = 0;
    const QFileInfoList entries = directory.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries)
        total += entry.size();
    return total;
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0 / 1024.0, 'f', 1);
}

// Above this much text a conversation's records are many thousands of small allocations:
// freeing them is work of its own, and what they leave behind stays with the process
// unless it is handed back to the system.
constexpr qsizetype largeConversationBytes = 4 * 1024 * 1024;
constexpr qsizetype largeConversationRecords = 10000;

// How long the store stays unused before it lets go of a long conversation's copy.
constexpr int quietMs = 3000;

// Lets go of a long conversation on the thread pool, then trims: the last share of its
// records must not be dropped on the event loop.
void releaseInBackground(ChatMessageList messages, QByteArray json)
{
    if (messages.size() < largeConversationRecords && json.size() < largeConversationBytes)
        return;
    auto held = std::make_shared<std::pair<ChatMessageList, QByteArray>>(std::move(messages), std::move(json));
    WorkPool::instance()->start([held]() mutable {
        held->first = {};
        held->second = {};
        held.reset();
        HeapTrim::trimWhenQuiet();
    });
}

// Hands the lists it points at to releaseInBackground when it goes (on every way out
// of a save).
struct ReleaseInBackground
{
    ChatMessageList *messages;
    ChatMessageList *previousMessages;
    QByteArray *previousJson;
    ~ReleaseInBackground()
    {
        releaseInBackground(std::move(*messages), {});
        releaseInBackground(std::move(*previousMessages), std::move(*previousJson));
    }
};

} // namespace

QJsonObject StorageInfo::toJson() const
{
    return {{QStringLiteral("chatSize"), chatSize},
            {QStringLiteral("memorySize"), memorySize},
            {QStringLiteral("userDataSize"), userDataSize},
            {QStringLiteral("fileCacheSize"), fileCacheSize},
            {QStringLiteral("totalSize"), totalSize}};
}

QJsonObject FileCacheInfo::toJson() const
{
    return {{QStringLiteral("totalFiles"), totalFiles},
            {QStringLiteral("validFiles"), validFiles},
            {QStringLiteral("totalSize"), totalSize},
            {QStringLiteral("invalidFiles"), invalidFiles}};
}

// Holding a turn keeps the later operations on the same conversation waiting; the
// turn passes on when the last copy of it is gone, on every way out.
class LocalStorageService::Turn
{
public:
    Turn() = default;
    explicit Turn(std::function<void()> release) : m_release(std::make_shared<Release>(std::move(release))) { }

private:
    struct Release
    {
        explicit Release(std::function<void()> onRelease) : action(std::move(onRelease)) { }
        ~Release()
        {
            if (action)
                action();
        }
        std::function<void()> action;
    };
    std::shared_ptr<Release> m_release;
};

LocalStorageService &LocalStorageService::instance()
{
    // Saves a crash interrupted are cleared once, when the store is first made.
    return SharedInstance<LocalStorageService>::get([] {
        auto *created = new LocalStorageService;
        created->removeInterruptedSaves();
        return created;
    });
}

void LocalStorageService::resetInstance()
{
    SharedInstance<LocalStorageService>::reset();
}

void LocalStorageService::removeInterruptedSaves()
{
    try {
        AppPaths::removeStaleSaveFiles(permanentDirectory() + u'/' + chatDataDir, QString());
        // Downloads a kill interrupted leave their partial files in the cache directory.
        const QDir cache(permanentDirectory() + u'/' + filesCacheDir);
        for (const QString &name : cache.entryList({QStringLiteral(".download-*.part")}, QDir::Files | QDir::Hidden))
            QFile::remove(cache.filePath(name));
        // So do uploads: their copies were never named by a record or the mapping.
        QDir unfinished(permanentDirectory() + u'/' + unfinishedCopiesDir);
        int removed = 0;
        for (const QString &name : unfinished.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (unfinished.remove(name))
                ++removed;
        }
        if (removed > 0)
            Log::print(QStringLiteral("🧹 已清理未完成上传留下的副本: ") + QString::number(removed));
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("清理临时文件失败: ") + errorText(error));
    }
}

QCoro::Task<LocalStorageService::Turn> LocalStorageService::waitForTurn(QString conversationId)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    const quint64 ticket = ++m_nextTicket;
    // A default future counts as finished, so the first operation goes at once.
    const QFuture<void> previous = m_conversationTails.value(conversationId).done;
    m_conversationTails.insert(conversationId, Tail{ticket, done->future()});
    co_await previous;
    co_return Turn([this, conversationId, ticket, done]() {
        done->finish();
        const auto tail = m_conversationTails.constFind(conversationId);
        if (tail != m_conversationTails.constEnd() && tail->ticket == ticket)
            m_conversationTails.erase(tail);
    });
}

QString LocalStorageService::conversationFileName(const QString &conversationId)
{
    // '%' itself is outside the kept alphabet, so the encoding is one-to-one; a name
    // cut to fit ends in "%~" and a hash, which no encoded id contains.
    const QByteArray encoded =
        QUrl::toPercentEncoding(conversationId, QByteArrayLiteral("-_"), QByteArrayLiteral(".~"));
    return SharedFileName::fit(QStringLiteral("chat_") + QString::fromLatin1(encoded), QStringLiteral(".json"),
                               QStringLiteral("%~"), conversationId);
}

QString LocalStorageService::cacheFileName(const QString &fileName, qint64 epochMillis)
{
    // The name comes from a server or a sender: only its last component may name the
    // copy, so it stays inside files_cache whatever it holds.
    const QString component = PathJoin::safeSegment(fileName).value_or(QStringLiteral("file"));
    const qsizetype dot = component.lastIndexOf(u'.');
    // An "extension" too long to be one is part of the name.
    const bool hasExtension = dot > 0 && component.size() - dot <= SharedFileName::maxExtensionLength;
    const QString extension = hasExtension ? component.mid(dot) : QString();
    const QString base = hasExtension ? component.left(dot) : component;
    return SharedFileName::fit(base, u'_' + QString::number(epochMillis) + extension, QStringLiteral("~"), fileName);
}

QString LocalStorageService::permanentDirectory() const
{
    const QString support = AppPaths::dataDir();
    if (!support.isEmpty())
        return support;
    Log::print(QStringLiteral("获取Application Support目录失败，使用Documents目录: ")
               + AppError(QStringLiteral("没有可用的应用支持目录")).text());
    const QString documents = AppPaths::documentsDir();
    if (documents.isEmpty())
        throw AppError(QStringLiteral("无法获取文档目录"));
    return documents;
}

QString LocalStorageService::getPermanentStoragePath() const
{
    return permanentDirectory();
}

QString LocalStorageService::ensureDirectoryExists(const QString &name) const
{
    const QString path = permanentDirectory() + u'/' + name;
    if (!QFileInfo(path).isDir()) {
        if (!QDir().mkpath(path))
            throw AppError(QStringLiteral("无法创建目录: ") + path);
        Log::print(QStringLiteral("创建目录: ") + path);
    }
    return path;
}

QCoro::Task<bool> LocalStorageService::saveChatMessages(QString conversationId, ChatMessageList messages,
                                                        QString writer)
{
    QCoro::Task<Turn> waiting = waitForTurn(conversationId);
    const Turn turn = co_await waiting;
    QCoro::Task<bool> writing = writeConversation(std::move(conversationId), std::move(messages), std::move(writer));
    co_return co_await writing;
}

QCoro::Task<bool> LocalStorageService::updateChatMessages(QString conversationId, ConversationChange change,
                                                          QString writer)
{
    QCoro::Task<bool> updating =
        updateConversation(std::move(conversationId), std::move(change), std::move(writer), false);
    co_return co_await updating;
}

QCoro::Task<bool> LocalStorageService::updateChatMessagesInBackground(QString conversationId, ConversationChange change,
                                                                      QString writer)
{
    QCoro::Task<bool> updating =
        updateConversation(std::move(conversationId), std::move(change), std::move(writer), true);
    co_return co_await updating;
}

QCoro::Task<bool> LocalStorageService::updateConversation(QString conversationId, ConversationChange change,
                                                          QString writer, bool inBackground)
{
    QCoro::Task<Turn> waiting = waitForTurn(conversationId);
    const Turn turn = co_await waiting;
    // The remembered copy is what this service last wrote or read of the conversation;
    // it stands in for the file while the file is still that one.
    StoredConversation stored;
    if (m_recentId == conversationId && m_recent.stamp && m_recent.stamp == currentStamp(conversationId)) {
        stored = m_recent;
    } else {
        QCoro::Task<StoredConversation> loading = loadConversation(conversationId);
        stored = co_await loading;
    }
    ChatMessageList changed;
    try {
        if (inBackground) {
            const QCoro::Task<ChatMessageList> changing =
                offThread([change, messages = stored.messages]() { return change(messages); });
            changed = co_await changing;
        } else {
            changed = change(stored.messages);
        }
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("保存聊天消息失败: ") + errorText(error));
        co_return false;
    }
    QCoro::Task<bool> writing =
        writeConversation(std::move(conversationId), std::move(changed), std::move(writer), std::move(stored));
    co_return co_await writing;
}

QCoro::Task<> LocalStorageService::whenIdle()
{
    if (m_conversationTails.isEmpty())
        co_return;
    // The tail is the last operation queued on its conversation; its entry goes when it
    // ends, unless a later one took its place, which the next call waits for.
    const QFuture<void> last = m_conversationTails.constBegin()->done;
    co_await last;
    QCoro::Task<> rest = whenIdle();
    co_await rest;
}

void LocalStorageService::remember(const QString &conversationId, StoredConversation stored)
{
    m_recentId = conversationId;
    m_recent = std::move(stored);
    if (m_recent.textBytes() > recentTextBytes)
        letGoOfLargeCopyWhenQuiet();
}

// A long conversation's copy is the store's own work while a sync merges page after page
// into it or a burst of saves grows it: each would otherwise read and parse, or encode,
// the whole text again. Once nobody else holds its records, though, they are a large
// part of the heap, so the copy goes (on the pool, the heap trimmed after it) when the
// store has not used it for a while.
void LocalStorageService::letGoOfLargeCopyWhenQuiet()
{
    const quint64 use = ++m_largeCopyUses;
    Clock::singleShot(quietMs, this, [this, use]() {
        if (use != m_largeCopyUses || m_recent.textBytes() <= recentTextBytes)
            return;
        auto held = std::make_shared<StoredConversation>(std::exchange(m_recent, {}));
        m_recentId.clear();
        WorkPool::instance()->start([held]() {
            *held = {};
            // The store has been quiet for as long as the trim waits.
            HeapTrim::trimWhenStill();
        });
    });
}

std::optional<FileStamp> LocalStorageService::currentStamp(const QString &conversationId) const
{
    try {
        return stampOfPath(permanentDirectory() + u'/' + chatDataDir + u'/' + conversationFileName(conversationId));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void LocalStorageService::forget(const QString &conversationId)
{
    if (m_recentId != conversationId)
        return;
    m_recentId.clear();
    m_recent = {};
}

QCoro::Task<bool> LocalStorageService::writeConversation(QString conversationId, ChatMessageList messages,
                                                         QString writer, std::optional<StoredConversation> before)
{
    StoredConversation previous;
    if (before)
        previous = std::move(*before);
    else if (m_recentId == conversationId)
        previous = m_recent;
    // On every way out: this thread only lets go of its shares.
    const ReleaseInBackground release{&messages, &previous.messages, &previous.json};
    // Until this write has succeeded nothing is known of the stored text.
    forget(conversationId);
    QByteArray json;
    try {
        const QString path = ensureDirectoryExists(chatDataDir) + u'/' + conversationFileName(conversationId);
        // Encoded once: the preference copy holds exactly the file's text. A text only the
        // file holds, to which records are added, is never read into memory: the file is
        // copied inside the kernel and the new records follow.
        struct Encoded
        {
            QByteArray json;
            AppendedText appended;
        };
        const QCoro::Task<Encoded> encoding = offThread([messages, previous, path]() {
            if (previous.textInFile) {
                AppendedText appended = appendedToFile(messages, previous.messages, path, previous.stamp);
                if (appended.keptBytes >= 0)
                    return Encoded{{}, std::move(appended)};
                return Encoded{chatMessagesToJsonText(messages, previous.textBytes()), {}};
            }
            return Encoded{encodeConversation(messages, previous.messages, previous.json), {}};
        });
        Encoded encoded = co_await encoding;
        const QCoro::Task<FileWrite> writing = offThread([path, stamp = previous.stamp, encoded, messages]() mutable {
            if (encoded.appended.keptBytes >= 0) {
                FileWrite written = writeAppendedFileStamped(path, stamp, encoded.appended);
                if (written.error.isEmpty())
                    return written;
                // Not as the store left it: written whole.
                encoded.json = chatMessagesToJsonText(messages);
            }
            return writeWholeFileStamped(path, encoded.json);
        });
        const FileWrite written = co_await writing;
        json = std::move(encoded.json);
        const qsizetype textBytes = written.stamp ? qsizetype(written.stamp->size) : json.size();
        // The file first, then its copy, which holds the very same text: once the file is
        // durably in place the copy of a long text is a second name of it instead of a
        // second write of the whole text (it stays when the file is deleted, replaced or
        // set aside). Both must succeed.
        const QString copyKey = PreferenceKeys::chatBackup(conversationId);
        if (written.error.isEmpty() && textBytes >= Preferences::longTextBytes) {
            QCoro::Task<bool> copying = Preferences::instance().setLongTextOfFileInBackground(copyKey, path, textBytes);
            const bool copied = co_await copying;
            if (!copied)
                throw AppError(QStringLiteral("无法写入偏好设置: ") + copyKey);
        } else {
            if (json.isEmpty())
                json = written.error.isEmpty() ? readWholeFile(path).bytes : chatMessagesToJsonText(messages);
            QCoro::Task<bool> copying = Preferences::instance().setUtf8StringInBackground(copyKey, json);
            const bool copied = co_await copying;
            if (!copied) {
                if (!written.error.isEmpty())
                    StorageAlerts::instance().saveFailed(QStringLiteral("聊天记录"), written.reason);
                throw AppError(QStringLiteral("无法写入偏好设置: ") + copyKey);
            }
        }
        if (!written.error.isEmpty()) {
            StorageAlerts::instance().saveFailed(QStringLiteral("聊天记录"), written.reason);
            throw AppError(written.error);
        }
        Log::print(QStringLiteral("聊天消息已保存到永久存储: ") + path);
        // A long text stays in the file alone, as does one that was added to the file
        // without being read: the next save that adds to it copies it there.
        if (textBytes >= largeConversationBytes || json.isEmpty())
            remember(conversationId, StoredConversation{messages, {}, written.stamp, true});
        else
            remember(conversationId, StoredConversation{messages, json, written.stamp});
        Q_EMIT conversationSaved(conversationId, writer, messages);
        co_return true;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("保存聊天消息失败: ") + errorText(error));
    }
    try {
        if (json.isEmpty())
            json = chatMessagesToJsonText(messages);
        QCoro::Task<bool> copying =
            Preferences::instance().setUtf8StringInBackground(PreferenceKeys::legacyChatMessages(conversationId), json);
        const bool copied = co_await copying;
        if (!copied)
            throw AppError(QStringLiteral("无法写入偏好设置: ") + PreferenceKeys::legacyChatMessages(conversationId));
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("备份保存也失败: ") + errorText(error));
    }
    co_return false;
}

QCoro::Task<ChatMessageList> LocalStorageService::loadChatMessages(QString conversationId, ReadRecordsWork alsoWithRead)
{
    QCoro::Task<Turn> waiting = waitForTurn(conversationId);
    const Turn turn = co_await waiting;
    QCoro::Task<StoredConversation> loading = loadConversation(std::move(conversationId), std::move(alsoWithRead));
    StoredConversation stored = co_await loading;
    co_return std::move(stored.messages);
}

QCoro::Task<LocalStorageService::StoredConversation> LocalStorageService::loadConversation(QString conversationId,
                                                                                           ReadRecordsWork alsoWithRead)
{
    ChatMessageList salvaged;
    try {
        const QString path = ensureDirectoryExists(chatDataDir) + u'/' + conversationFileName(conversationId);
        if (QFileInfo::exists(path)) {
            const QCoro::Task<DecodedConversation> reading = offThread([path, alsoWithRead]() {
                DecodedConversation decoded = readConversationFile(path, alsoWithRead);
                if (alsoWithRead.withRecords && decoded.error.isEmpty()) {
                    try {
                        alsoWithRead.withRecords(decoded.messages);
                    } catch (...) {
                        // The caller's work is its own: the load answers the records all the same.
                    }
                }
                // The parse's own structures are gone by now; what they held goes back.
                if (decoded.stamp && decoded.stamp->size >= largeConversationBytes)
                    HeapTrim::trimWhenQuiet();
                return decoded;
            });
            DecodedConversation decoded = co_await reading;
            if (decoded.error.isEmpty()) {
                Log::print(QStringLiteral("从永久存储加载了") + QString::number(decoded.messages.size())
                           + QStringLiteral("条聊天消息"));
                StoredConversation stored{std::move(decoded.messages), std::move(decoded.json), decoded.stamp,
                                          decoded.textInFile};
                remember(conversationId, stored);
                co_return stored;
            }
            // An unreadable file must not pass for an empty conversation, which the next
            // save would write over: keep it aside and go on with the copies.
            Log::print(QStringLiteral("加载聊天消息失败: ") + AppError(decoded.error).text());
            const QString aside = path + QStringLiteral(".corrupt-") + QString::number(Clock::currentMs());
            if (QFile::rename(path, aside))
                Log::print(QStringLiteral("无法读取的聊天文件已移至: ") + aside);
            else
                throw AppError(QStringLiteral("无法移开无法读取的聊天文件: ") + path);
            removeOldSetAsideFiles(QFileInfo(path).absolutePath(), QFileInfo(path).fileName());
            // A file cut short or damaged in one stretch still holds most of the
            // conversation, often far more than the preference copy: what parses of it
            // is kept, the copy filling in what it lacks.
            const QCoro::Task<ChatMessageList> salvaging =
                offThread([aside]() { return salvageChatMessages(readWholeFile(aside).bytes); });
            salvaged = co_await salvaging;
            if (!salvaged.isEmpty())
                Log::print(QStringLiteral("从无法读取的聊天文件恢复了") + QString::number(salvaged.size())
                           + QStringLiteral("条聊天消息"));
        } else {
            // No file, no tail: whoever waits for one need not wait on.
            alsoWithRead.answerTail({});
        }

        // One source after the other, without a loop (CONTRIBUTING.md, coroutine rules).
        QCoro::Task<std::optional<StoredConversation>> fromBackup = restoreFromPreference(
            conversationId, PreferenceKeys::chatBackup(conversationId), QStringLiteral("从备份存储恢复了"), salvaged);
        std::optional<StoredConversation> restored = co_await fromBackup;
        if (!restored) {
            QCoro::Task<std::optional<StoredConversation>> fromLegacy =
                restoreFromPreference(conversationId, PreferenceKeys::legacyChatMessages(conversationId),
                                      QStringLiteral("从旧版存储迁移了"), salvaged);
            restored = co_await fromLegacy;
        }
        if (!restored && !salvaged.isEmpty()) {
            StoredConversation recovered{salvaged, {}, {}};
            QCoro::Task<bool> writing =
                writeConversation(conversationId, recovered.messages, ConversationWriter::localStorage, recovered);
            co_await writing;
            restored = std::move(recovered);
        }
        if (restored)
            co_return std::move(*restored);
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("加载聊天消息失败: ") + errorText(error));
    }
    forget(conversationId);
    co_return StoredConversation{};
}

void LocalStorageService::removeOldSetAsideFiles(const QString &directory, const QString &fileName)
{
    // Every unreadable load sets one aside; a file that keeps breaking must not fill the
    // disk with them (they count towards the chat size too).
    const QDir dir(directory);
    const QString prefix = fileName + QStringLiteral(".corrupt-");
    QList<std::pair<qint64, QString>> asides;
    for (const QString &name : dir.entryList({prefix + u'*'}, QDir::Files | QDir::Hidden)) {
        bool isNumber = false;
        const qint64 stamp = name.mid(prefix.size()).toLongLong(&isNumber);
        if (isNumber)
            asides.append({stamp, name});
    }
    if (asides.size() <= keptSetAsideFiles)
        return;
    std::sort(asides.begin(), asides.end(), std::greater<>());
    for (qsizetype i = keptSetAsideFiles; i < asides.size(); ++i) {
        const QString path = dir.filePath(asides.at(i).second);
        if (QFile::remove(path))
            Log::print(QStringLiteral("删除较早的无法读取的聊天文件: ") + path);
    }
    Log::print(QStringLiteral("无法读取的聊天文件只保留最新的") + QString::number(keptSetAsideFiles)
               + QStringLiteral("个: ") + fileName);
}

QCoro::Task<std::optional<LocalStorageService::StoredConversation>>
LocalStorageService::restoreFromPreference(QString conversationId, QString key, QString logPrefix,
                                           ChatMessageList salvaged)
{
    const std::optional<QString> text = Preferences::instance().getString(key);
    if (!text)
        co_return std::nullopt;
    const qint64 nowMicros = Clock::currentMs() * 1000;
    const QCoro::Task<DecodedConversation> decoding = offThread([bytes = text->toUtf8(), salvaged, nowMicros]() {
        DecodedConversation decoded = decodeConversation(bytes);
        if (decoded.error.isEmpty() && !salvaged.isEmpty()) {
            decoded.messages = withRecordsOf(salvaged, decoded.messages, nowMicros);
            decoded.json.clear();
        }
        return decoded;
    });
    DecodedConversation decoded = co_await decoding;
    if (!decoded.error.isEmpty()) {
        Log::print(QStringLiteral("加载聊天消息失败: ") + AppError(decoded.error).text());
        co_return std::nullopt;
    }
    Log::print(logPrefix + QString::number(decoded.messages.size()) + QStringLiteral("条聊天消息"));
    StoredConversation restored{std::move(decoded.messages), std::move(decoded.json), {}};
    QCoro::Task<bool> writing =
        writeConversation(conversationId, restored.messages, ConversationWriter::localStorage, restored);
    co_await writing;
    co_return restored;
}

namespace {

// Copies the file into the directory under its cache name, off the event loop; answers
// the copy's path, throws AppError when the copy fails.
QCoro::Task<QString> copyInto(QString directory, QString sourcePath, QString fileName)
{
    const QString target = directory + u'/' + LocalStorageService::cacheFileName(fileName, Clock::currentMs());
    const QCoro::Task<QString> copying = offThread([sourcePath, target]() {
        QFile source(sourcePath);
        if (!source.copy(target))
            return QStringLiteral("无法复制文件到 ") + target + QStringLiteral(": ") + source.errorString();
        return QString();
    });
    const QString copyError = co_await copying;
    if (!copyError.isEmpty())
        throw AppError(copyError);
    co_return target;
}

} // namespace

QCoro::Task<std::optional<QString>>
LocalStorageService::copyFileToPermanentStorage(QString sourcePath, QString fileName, std::optional<QString> fileUrl)
{
    try {
        if (!QFileInfo(sourcePath).isFile()) {
            Log::print(QStringLiteral("源文件不存在: ") + sourcePath);
            co_return std::nullopt;
        }
        QCoro::Task<QString> copying = copyInto(ensureDirectoryExists(filesCacheDir), sourcePath, fileName);
        const QString target = co_await copying;
        const qint64 length = QFileInfo(target).size();
        if (fileUrl) {
            QCoro::Task<> mapping = updateFileMapping(*fileUrl, target, fileName, length);
            co_await mapping;
        }
        co_return target;
    } catch (const std::exception &error) {
        DebugConfig::errorPrint(QStringLiteral("复制文件到永久存储失败: ") + errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> LocalStorageService::copyFileForUpload(QString sourcePath, QString fileName)
{
    try {
        if (!QFileInfo(sourcePath).isFile()) {
            Log::print(QStringLiteral("源文件不存在: ") + sourcePath);
            co_return std::nullopt;
        }
        QCoro::Task<QString> copying = copyInto(ensureDirectoryExists(unfinishedCopiesDir), sourcePath, fileName);
        const QString target = co_await copying;
        co_return target;
    } catch (const std::exception &error) {
        DebugConfig::errorPrint(QStringLiteral("复制文件到永久存储失败: ") + errorText(error));
    }
    co_return std::nullopt;
}

std::optional<QString> LocalStorageService::keepUploadedCopy(const QString &unfinishedPath)
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        const QString name = QFileInfo(unfinishedPath).fileName();
        QString target = directory + u'/' + name;
        // Another copy took the name meanwhile: the next free one, as the cache names them.
        for (int attempt = 1; QFileInfo::exists(target); ++attempt)
            target = directory + u'/' + cacheFileName(name, Clock::currentMs() + attempt);
        if (!QFile::rename(unfinishedPath, target))
            throw AppError(QStringLiteral("无法把上传的副本移入缓存: ") + unfinishedPath);
        return target;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("保存上传副本失败: ") + errorText(error));
    }
    discardUploadCopy(unfinishedPath);
    return std::nullopt;
}

void LocalStorageService::discardUploadCopy(const QString &unfinishedPath)
{
    // Only a copy in the folder of unfinished ones: nothing else is named by nothing.
    const QFileInfo info(unfinishedPath);
    const QString directory = QDir(permanentDirectory() + u'/' + unfinishedCopiesDir).canonicalPath();
    if (directory.isEmpty() || !info.exists() || QDir(info.absolutePath()).canonicalPath() != directory)
        return;
    if (!QFile::remove(info.absoluteFilePath()))
        Log::print(QStringLiteral("⚠️ 删除上传副本失败: ") + unfinishedPath);
}

QCoro::Task<bool> LocalStorageService::recordCachedFile(QString fileUrl, QString cachedPath, QString fileName)
{
    try {
        const QFileInfo info(cachedPath);
        if (!info.isFile()) {
            Log::print(QStringLiteral("缓存文件不存在: ") + cachedPath);
            co_return false;
        }
        QCoro::Task<> mapping = updateFileMapping(fileUrl, cachedPath, fileName, info.size());
        co_await mapping;
        co_return true;
    } catch (const std::exception &error) {
        DebugConfig::errorPrint(QStringLiteral("记录缓存文件失败: ") + errorText(error));
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> LocalStorageService::saveFileToCache(QString fileUrl, QByteArray bytes,
                                                                         QString fileName)
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        const QString target = directory + u'/' + cacheFileName(fileName, Clock::currentMs());
        const QCoro::Task<QString> writing = offThread([target, bytes]() { return writeWholeFile(target, bytes); });
        const QString writeError = co_await writing;
        if (!writeError.isEmpty())
            throw AppError(writeError);
        QCoro::Task<> mapping = updateFileMapping(fileUrl, target, fileName, bytes.size());
        co_await mapping;
        Log::print(QStringLiteral("文件已保存到永久缓存: ") + fileName + QStringLiteral(" -> ") + target);
        co_return target;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("保存文件到缓存失败: ") + errorText(error));
    }
    co_return std::nullopt;
}

QString LocalStorageService::fileCacheDirectory() const
{
    try {
        return ensureDirectoryExists(filesCacheDir);
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("获取缓存目录失败: ") + errorText(error));
    }
    return {};
}

QCoro::Task<std::optional<QString>> LocalStorageService::adoptDownloadedFile(QString fileUrl, QString downloadedPath,
                                                                             QString fileName)
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        const QFileInfo downloaded(downloadedPath);
        if (!downloaded.isFile() || QDir(downloaded.absolutePath()).canonicalPath() != QDir(directory).canonicalPath())
            throw AppError(QStringLiteral("下载的文件不在缓存目录中"));
        // Two files of one name finished within a millisecond get neighbouring stamps
        // rather than one overwriting the other.
        qint64 stamp = Clock::currentMs();
        QString target = directory + u'/' + cacheFileName(fileName, stamp);
        while (QFileInfo::exists(target))
            target = directory + u'/' + cacheFileName(fileName, ++stamp);
        if (!QFile::rename(downloadedPath, target))
            throw AppError(QStringLiteral("无法移动下载的文件到缓存"));
        QCoro::Task<> mapping = updateFileMapping(fileUrl, target, fileName, QFileInfo(target).size());
        co_await mapping;
        Log::print(QStringLiteral("文件已保存到永久缓存: ") + fileName + QStringLiteral(" -> ") + target);
        co_return target;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("保存文件到缓存失败: ") + errorText(error));
    }
    QFile::remove(downloadedPath);
    co_return std::nullopt;
}

QCoro::Task<bool> LocalStorageService::mapFileToCache(QString fileUrl, QString cachedPath, QString fileName)
{
    try {
        const QString directory = QDir(ensureDirectoryExists(filesCacheDir)).canonicalPath();
        const QFileInfo info(cachedPath);
        if (!info.isFile() || QDir(info.absolutePath()).canonicalPath() != directory) {
            Log::print(QStringLiteral("不是缓存中的文件，无法建立映射: ") + cachedPath);
            co_return false;
        }
        QCoro::Task<> mapping = updateFileMapping(fileUrl, info.absoluteFilePath(), fileName, info.size());
        co_await mapping;
        co_return true;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("建立缓存映射失败: ") + errorText(error));
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> LocalStorageService::getFileFromCache(QString fileUrl)
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        QCoro::Task<bool> reading = m_fileMapping.ready(directory);
        co_await reading;
        const std::optional<QJsonObject> entry = m_fileMapping.entry(fileUrl);
        if (!entry)
            co_return std::nullopt;
        const QString path = entry->value(QLatin1String("path")).toString();
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            // The mapping names the cache's own copies; a path that leads anywhere else
            // (edited, or through a link) is no copy of the address.
            if (!AppPaths::resolvesDirectlyInside(path, directory)) {
                Log::print(QStringLiteral("映射的文件不在缓存目录中，清理映射: ") + path);
                m_fileMapping.remove({fileUrl});
                co_return std::nullopt;
            }
            Log::print(QStringLiteral("从永久缓存找到文件: ") + Redact::address(fileUrl) + QStringLiteral(" -> ") + path);
            co_return path;
        }
        Log::print(QStringLiteral("缓存文件不存在，清理映射: ") + path);
        if (!path.isEmpty())
            Log::print(removeCachedCopy(directory, path));
        m_fileMapping.remove({fileUrl});
        Log::print(QStringLiteral("从映射表移除文件: ") + Redact::address(fileUrl));
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("从缓存获取文件失败: ") + errorText(error));
    }
    co_return std::nullopt;
}

QCoro::Task<QJsonObject> LocalStorageService::fileMappingEntries()
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        QCoro::Task<bool> reading = m_fileMapping.ready(directory);
        co_await reading;
        co_return m_fileMapping.entries();
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("加载文件映射表失败: ") + errorText(error));
    }
    co_return QJsonObject();
}

std::optional<QJsonObject> LocalStorageService::heldFileMappingEntries() const
{
    try {
        return m_fileMapping.heldEntries(permanentDirectory() + u'/' + filesCacheDir);
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("加载文件映射表失败: ") + errorText(error));
    }
    return std::nullopt;
}

void LocalStorageService::forgetCachedFiles(const QStringList &fileUrls)
{
    if (fileUrls.isEmpty())
        return;
    m_fileMapping.remove(fileUrls);
    Log::print(QStringLiteral("从映射表移除了") + QString::number(fileUrls.size())
               + QStringLiteral("个不存在的缓存文件"));
}

QCoro::Task<> LocalStorageService::flushFileMapping()
{
    QCoro::Task<> flushing = m_fileMapping.flush();
    co_await flushing;
}

void LocalStorageService::forgetFileMapping()
{
    m_fileMapping.forget();
}

QCoro::Task<> LocalStorageService::updateFileMapping(QString fileUrl, QString path, QString fileName, qint64 fileSize)
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        QCoro::Task<bool> reading = m_fileMapping.ready(directory);
        co_await reading;
        m_fileMapping.set(fileUrl, path, fileName, fileSize);
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("更新文件映射表失败: ") + errorText(error));
    }
}

QCoro::Task<FileCacheInfo> LocalStorageService::getFileCacheInfo()
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        QCoro::Task<bool> reading = m_fileMapping.ready(directory);
        co_await reading;
        // A stat per entry: ten thousand of them are the pool's work.
        const QCoro::Task<std::optional<FileCacheInfo>> counting = offThread([mapping = m_fileMapping.entries()]() {
            FileCacheInfo info;
            for (auto entry = mapping.constBegin(); entry != mapping.constEnd(); ++entry) {
                const QJsonObject record = entry.value().toObject();
                const QJsonValue path = record.value(QLatin1String("path"));
                if (!path.isString())
                    return std::optional<FileCacheInfo>();
                ++info.totalFiles;
                if (QFileInfo(path.toString()).isFile()) {
                    ++info.validFiles;
                    info.totalSize += qint64(record.value(QLatin1String("fileSize")).toDouble(0));
                }
            }
            info.invalidFiles = info.totalFiles - info.validFiles;
            return std::optional<FileCacheInfo>(info);
        });
        const std::optional<FileCacheInfo> info = co_await counting;
        if (!info)
            throw AppError(QStringLiteral("映射项的路径不是文本"));
        co_return *info;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("获取文件缓存信息失败: ") + errorText(error));
    }
    co_return FileCacheInfo{};
}

QCoro::Task<StorageInfo> LocalStorageService::getStorageInfo()
{
    // The mapping file counts towards the cache's size as it will stand.
    QCoro::Task<> flushing = m_fileMapping.flush();
    co_await flushing;
    try {
        const QString root = permanentDirectory();
        StorageInfo info;
        info.chatSize = sizeOfFilesIn(root + u'/' + chatDataDir);
        info.memorySize = sizeOfFilesIn(root + u'/' + memoryDataDir);
        info.userDataSize = sizeOfFilesIn(root + u'/' + userDataDir);
        info.fileCacheSize = sizeOfFilesIn(root + u'/' + filesCacheDir);
        info.totalSize = info.chatSize + info.memorySize + info.userDataSize + info.fileCacheSize;
        co_return info;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("获取存储信息失败: ") + errorText(error));
    }
    co_return StorageInfo{};
}

QCoro::Task<> LocalStorageService::cleanupOldData()
{
    try {
        const QString root = permanentDirectory();
        // A conversation over the limit stays: deleting its file would lose the user's
        // messages without a word, and the preference copy would bring it back at the next
        // load only for the next start to delete it again. The log says how large it is.
        const QDir chats(root + u'/' + chatDataDir);
        if (chats.exists()) {
            for (const QFileInfo &entry : chats.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
                if (entry.size() > oversizedFileBytes)
                    Log::print(QStringLiteral("聊天文件过大，已保留: ") + entry.absoluteFilePath()
                               + QStringLiteral(" (") + megabytes(entry.size()) + QStringLiteral("MB)"));
            }
        }
        const QDir memories(root + u'/' + memoryDataDir);
        if (memories.exists()) {
            for (const QFileInfo &entry : memories.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
                if (entry.size() <= oversizedFileBytes)
                    continue;
                Log::print(QStringLiteral("删除过大的记忆文件: ") + entry.absoluteFilePath() + QStringLiteral(" (")
                           + megabytes(entry.size()) + QStringLiteral("MB)"));
                if (!QFile::remove(entry.absoluteFilePath()))
                    throw AppError(QStringLiteral("无法删除文件: ") + entry.absoluteFilePath());
            }
        }
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("清理数据失败: ") + errorText(error));
        co_return;
    }
    QCoro::Task<> cleaning = cleanupFileCache();
    co_await cleaning;
}

QCoro::Task<> LocalStorageService::cleanupFileCache()
{
    try {
        const QString directory = ensureDirectoryExists(filesCacheDir);
        QCoro::Task<bool> reading = m_fileMapping.ready(directory);
        co_await reading;
        const qint64 limitMicros = (Clock::currentMs() - cacheLifetimeSeconds * 1000) * 1000;
        const QCoro::Task<CacheSweep> sweeping = offThread([mapping = m_fileMapping.entries(), directory, limitMicros]() {
            return sweepCache(mapping, directory, limitMicros);
        });
        const CacheSweep sweep = co_await sweeping;
        for (const QString &line : sweep.lines)
            Log::print(line);
        if (sweep.expired.isEmpty())
            co_return;
        m_fileMapping.remove(sweep.expired);
        Log::print(QStringLiteral("清理了") + QString::number(sweep.expired.size()) + QStringLiteral("个过期文件缓存"));
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("清理文件缓存失败: ") + errorText(error));
    }
}
