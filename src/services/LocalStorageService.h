#pragma once

#include "services/ChatMessageRecord.h"
#include "services/ConversationFile.h"
#include "services/FileCacheMapping.h"
#include "utils/SharedInstance.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The sizes of the stored data by area, in bytes.
struct StorageInfo
{
    qint64 chatSize = 0;
    qint64 memorySize = 0;
    qint64 userDataSize = 0;
    qint64 fileCacheSize = 0;
    qint64 totalSize = 0;

    // {"chatSize", "memorySize", "userDataSize", "fileCacheSize", "totalSize"}
    QJsonObject toJson() const;
};

// The counts and size of the file cache as its mapping file records it.
struct FileCacheInfo
{
    qint64 totalFiles = 0;
    qint64 validFiles = 0;
    qint64 totalSize = 0;
    qint64 invalidFiles = 0;

    // {"totalFiles", "validFiles", "totalSize", "invalidFiles"}
    QJsonObject toJson() const;
};

// Everything the client keeps in files under the data root: one file per conversation
// (chat_data/chat_<id>.json, a compact JSON array of ChatMessageRecord) with copies in
// the preferences store ("backup_chat_<id>", and "chat_messages_<id>" when a save
// fails), the file cache (files_cache/) with its mapping file from a file's server
// address to its local copy, the start-up clean-up and the size statistics.
//
// Every operation catches its own failures, logs them and answers a neutral value;
// only getPermanentStoragePath throws. Between calls the service keeps the file cache's
// mapping (FileCacheMapping: read once, written on the pool) and the last
// conversation it wrote or read (one of more than recentTextBytes of text only until the
// store has been quiet for a few seconds): saving that list again with records added
// encodes only the added records, and an update of it starts from that copy instead of
// reading the file again. The files are this client's
// own; nothing else is expected to change them while it runs.
//
// The operations on one conversation run one after the other, in call order, even
// when their callers interleave; every completed save is announced with
// conversationSaved so that another holder of the conversation can fold it in.
class LocalStorageService : public QObject
{
    Q_OBJECT
    friend class SharedInstance<LocalStorageService>;

public:
    static LocalStorageService &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // Writes the conversation's whole list; writer names the caller in the announcement.
    // Never throws; answers whether the conversation file was written (when it was not,
    // the list went to "chat_messages_<id>", which a load reads only without a file).
    QCoro::Task<bool> saveChatMessages(QString conversationId, ChatMessageList messages, QString writer = {});
    // The stored list: the file, else the preference copy, else the earlier versions'
    // key (the last two are written back to the file). Empty when nothing is stored.
    // alsoWithRead, when given, runs on the pool thread that read the file, with the
    // records read, before the load answers them: the caller's own work on them, without
    // a turn of the event loop in between. It runs only for records decoded from the
    // file, and must take care of its own failures (one it lets out is dropped). With a
    // tail asked for, a conversation long enough to be mapped hands its last records to
    // it first, before the rest is decoded.
    using ReadRecordsWork = ConversationFile::ReadWork;
    QCoro::Task<ChatMessageList> loadChatMessages(QString conversationId, ReadRecordsWork alsoWithRead = {});
    // Load, change and save as one step: no other operation on the conversation runs in
    // between, so no writer's save is lost to this one. change runs on this thread and
    // must not wait. Answers what saveChatMessages answers.
    using ConversationChange = std::function<ChatMessageList(const ChatMessageList &stored)>;
    QCoro::Task<bool> updateChatMessages(QString conversationId, ConversationChange change, QString writer);
    // The same with change run on the thread pool, so that merging into a long
    // conversation leaves the event loop free: change may use only what it captured by
    // value (no clock, no objects of this thread).
    QCoro::Task<bool> updateChatMessagesInBackground(QString conversationId, ConversationChange change, QString writer);
    // Resolves once no operation on any conversation is under way or waiting: those asked
    // for before the call and those asked for while it waits (a data directory about to
    // be removed must see no late write land in it).
    QCoro::Task<> whenIdle();

    // Copies a local file into the cache; maps fileUrl to the copy when given.
    QCoro::Task<std::optional<QString>> copyFileToPermanentStorage(QString sourcePath, QString fileName,
                                                                   std::optional<QString> fileUrl = std::nullopt);
    // A copy for an upload the server has not answered yet: made in the cache's folder
    // of unfinished copies, which no record and no mapping entry names, so that a run
    // stopped during the upload leaves nothing for good (the next start empties the
    // folder). keepUploadedCopy() moves it into the cache once the server has taken the
    // file; discardUploadCopy() removes it when it did not.
    QCoro::Task<std::optional<QString>> copyFileForUpload(QString sourcePath, QString fileName);
    // The copy's path in the cache itself, or none when it could not be moved there
    // (the copy is then removed).
    std::optional<QString> keepUploadedCopy(const QString &unfinishedPath);
    void discardUploadCopy(const QString &unfinishedPath);
    // Maps fileUrl to a copy already in the cache (one that copyFileToPermanentStorage
    // made), so a sent file keeps one copy. Answers false when that copy is gone.
    QCoro::Task<bool> recordCachedFile(QString fileUrl, QString cachedPath, QString fileName);
    // Writes received bytes into the cache and maps the address to them.
    QCoro::Task<std::optional<QString>> saveFileToCache(QString fileUrl, QByteArray bytes, QString fileName);
    // Maps an address to a file already in the cache (a copy this service made), without
    // reading or copying it; false when the file is not a regular file in the cache.
    QCoro::Task<bool> mapFileToCache(QString fileUrl, QString cachedPath, QString fileName);
    // Where a download writes its temporary file: the cache directory itself, so that
    // adopting the finished file is a rename on one file system. Empty when there is
    // no data directory.
    QString fileCacheDirectory() const;
    // Moves a finished download (a file in fileCacheDirectory()) to its cache name and
    // maps the address to it; answers the path, or none (the file is then removed).
    QCoro::Task<std::optional<QString>> adoptDownloadedFile(QString fileUrl, QString downloadedPath, QString fileName);
    // The cached copy of an address when its file exists; a mapping whose file is gone is removed.
    QCoro::Task<std::optional<QString>> getFileFromCache(QString fileUrl);
    // Every mapping entry (address to {"path", "fileName", "fileSize", "cachedAt"}), for a
    // caller that looks up many addresses at once off the event loop; the mapping file
    // is read once per run and the copy shares what the store holds.
    QCoro::Task<QJsonObject> fileMappingEntries();
    // What fileMappingEntries() would answer at once, when the mapping is read already;
    // none while it still has to be read.
    std::optional<QJsonObject> heldFileMappingEntries() const;
    // Removes the entries of addresses whose copies were found gone (nothing is deleted).
    void forgetCachedFiles(const QStringList &fileUrls);
    // Mapping changes are written on the thread pool soon after they are made; this
    // resolves once every change so far is in the file.
    QCoro::Task<> flushFileMapping();
    // Drops the mapping held in memory: the next use reads the file again (tests that
    // replace the data directory).
    void forgetFileMapping();

    QCoro::Task<FileCacheInfo> getFileCacheInfo();
    QCoro::Task<StorageInfo> getStorageInfo();
    // The data root; throws AppError when no directory can be obtained.
    QString getPermanentStoragePath() const;

    // Start-up maintenance: oversized memory files go, an oversized conversation is kept
    // and logged; then cleanupFileCache.
    QCoro::Task<> cleanupOldData();
    // Removes mapping entries older than 30 days or whose file is gone.
    QCoro::Task<> cleanupFileCache();
    // Removes the temporary files of conversation saves that a kill interrupted. Runs
    // when the instance is made, before its first save.
    void removeInterruptedSaves();

    // The file name of a conversation: "chat_" + the id with every character outside
    // ASCII letters, digits, "_" and "-" percent-encoded (UTF-8) + ".json". Ids of that
    // alphabet keep their name unchanged; no id can name a path outside chat_data.
    static QString conversationFileName(const QString &conversationId);
    // The cache name of a file: the last path component of fileName split into base and
    // extension, joined as base + "_" + millis + extension. A component that is empty,
    // "." or ".." is replaced by "file".
    static QString cacheFileName(const QString &fileName, qint64 epochMillis);

Q_SIGNALS:
    // A conversation was written (its file and its preference copy).
    void conversationSaved(const QString &conversationId, const QString &writer, const ChatMessageList &messages);

private:
    LocalStorageService() = default;

    class Turn;
    QCoro::Task<Turn> waitForTurn(QString conversationId);
    // A stored conversation with the text it was decoded from (empty when nothing is stored).
    struct StoredConversation
    {
        ChatMessageList messages;
        QByteArray json;
        std::optional<FileStamp> stamp; // of the conversation file holding this text
        // json is left empty: the text is the file's while the file has stamp (a long
        // conversation read from its file keeps no copy of its text; a save that adds
        // to it reads the text again).
        bool textInFile = false;
        qsizetype textBytes() const { return textInFile ? (stamp ? qsizetype(stamp->size) : 0) : json.size(); }
    };
    QCoro::Task<StoredConversation> loadConversation(QString conversationId, ReadRecordsWork alsoWithRead = {});
    QCoro::Task<bool> updateConversation(QString conversationId, ConversationChange change, QString writer,
                                         bool inBackground);
    // salvaged: the records read from a damaged conversation file, which the copy only
    // completes.
    QCoro::Task<std::optional<StoredConversation>> restoreFromPreference(QString conversationId, QString key,
                                                                         QString logPrefix, ChatMessageList salvaged);
    // Keeps the newest few set-aside copies of an unreadable conversation file.
    static void removeOldSetAsideFiles(const QString &directory, const QString &fileName);
    // previous: what the conversation held before, when the caller has just read it (else
    // the remembered copy, if any); a list that only adds records after it keeps its text
    // and encodes just the new records.
    QCoro::Task<bool> writeConversation(QString conversationId, ChatMessageList messages, QString writer,
                                        std::optional<StoredConversation> previous = std::nullopt);
    void remember(const QString &conversationId, StoredConversation stored);
    void letGoOfLargeCopyWhenQuiet();
    void forget(const QString &conversationId);
    std::optional<FileStamp> currentStamp(const QString &conversationId) const;

    QString permanentDirectory() const;
    QString ensureDirectoryExists(const QString &name) const;
    QCoro::Task<> updateFileMapping(QString fileUrl, QString path, QString fileName, qint64 fileSize);

    // The last queued operation of each conversation; the next one waits for it.
    struct Tail
    {
        quint64 ticket = 0;
        QFuture<void> done;
    };
    QHash<QString, Tail> m_conversationTails;
    quint64 m_nextTicket = 0;

    // Above this much text the remembered copy is let go once the store has been quiet.
    static constexpr qsizetype recentTextBytes = 4 * 1024 * 1024;
    QString m_recentId;
    StoredConversation m_recent;
    quint64 m_largeCopyUses = 0;

    FileCacheMapping m_fileMapping;
};
