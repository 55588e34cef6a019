#pragma once

#include "models/DownloadQueue.h"
#include "models/FilePathCache.h"
#include "models/ScreenNotice.h"
#include "net/FileDownload.h"
#include "services/ChatMessageRecord.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ClockTimer;
struct ChatNotice;

// The received files of one open chat screen: whether a file must be fetched at all
// (the address cache, then the storage's file cache), the queue of at most three
// transfers, each attempt with its progress, the retries (three automatic ones 5 s
// apart, then the manual one), the final-failure notices, the per-address marks with
// their 600 s watchdog, the requests of a file from outside the automatic road (the
// preview's, the save road's, the forced retry) and the reset of every download state.
// The 30 s checks watch over all this from outside (ChatDownloadSupervision).
//
// Every address is keyed by its full form ("/api/..." completed with the server base).
// What a download needs of the screen (its records, saving, notices) comes through
// Host; the transfer itself through Backend, so tests script both and run every delay
// on the manual clock.
//
// Beyond the plain bookkeeping, a few rules keep the marks honest:
//  - every unmarking (watchdog, reset, checks, forced retry) aborts the address's
//    transfer, so no transfer runs unsupervised and a restart never runs two;
//  - each attempt has a generation: an old attempt that ends late never clears or
//    reuses a newer attempt's marks;
//  - a stall is judged by the time since the address last received bytes (or was
//    marked), never by the time since it started, so a slow download that keeps
//    moving is never declared dead;
//  - the queue's slots are the set of tasks holding one, so a reset cannot drive the
//    count below zero and never more than three queued transfers run.
class ChatDownloads : public QObject
{
    Q_OBJECT
public:
    struct Host
    {
        std::function<bool()> isShown;
        std::function<const ChatMessageList &()> messages;
        // The ids of the shown records whose file has the (complete) address, from an
        // index the list's owner keeps; without it the records are searched each time.
        std::function<QStringList(const QString &address)> recordIdsWithAddress;
        // Changes the shown record with that id; false when there is none.
        std::function<bool(const QString &id, const std::function<void(ChatMessageRecord &)> &change)> updateRecord;
        std::function<QCoro::Task<>()> saveMessages;
        std::function<void(ChatNotice)> showNotice;
        // The whole list changed (the view redraws every row).
        std::function<void()> rebuild;
    };

    struct Backend
    {
        // A transfer of the address into `directory` (bearer token and limits applied).
        std::function<std::unique_ptr<DownloadTransfer>(QUrl address, QString directory)> startTransfer;
        // Where transfers write; the file cache's own directory.
        std::function<QString()> downloadDirectory;
        // The storage's file cache: look-up, and adoption of a finished transfer's file.
        std::function<QCoro::Task<std::optional<QString>>(QString address)> cachedFile;
        std::function<QCoro::Task<std::optional<QString>>(QString address, QString downloaded, QString fileName)>
            adoptFile;
        // The live road: FileDownload with the stored token for the server's origin,
        // LocalStorageService's file cache.
        static Backend live();
    };

    static constexpr int maxConcurrentDownloads = 3;
    static constexpr int maxAutomaticRetries = 3;
    static constexpr int retryDelayMs = 5000;
    static constexpr int watchdogMs = 600000;
    static constexpr int progressIntervalMs = 500;
    static constexpr int filePathCacheLimit = 100;
    static constexpr qint64 largeFileBytes = 52428800;
    static constexpr int connectTimeoutMs = 60000;
    static constexpr int receiveTimeoutMs = 900000;
    static constexpr int sendTimeoutMs = 300000;

    ChatDownloads(Host host, Backend backend, QObject *parent = nullptr);
    ~ChatDownloads() override;

    // The screen closed: watchdogs and pending retries end, the queue is emptied and
    // every running transfer is aborted (its partial file removed); the attempts end at
    // once and change and show nothing. The destructor disposes.
    void dispose();

    // Making a received file available; returns without waiting for its transfer.
    QCoro::Task<> autoDownloadFile(ChatMessageRecord record);
    // The same for a file that an opened conversation names without a local copy (its
    // cached copy gone, or never fetched). Such files come by the thousand; their
    // failures are told once for all of them: their automatic retries show no notice,
    // the first final failure shows its notice, whose retry asks again for every one
    // failed so far, and later final failures only mark their records, until that retry.
    QCoro::Task<> refetchMissingFile(ChatMessageRecord record);
    // The queue.
    void addToDownloadQueue(QJsonObject task);
    void processDownloadQueue();
    QCoro::Task<> executeDownloadTask(QJsonObject task, quint64 slot);
    // One attempt.
    QCoro::Task<> performActualDownload(ChatMessageRecord record);
    QCoro::Task<> retryDownload(ChatMessageRecord record);
    void handleDownloadFinalFailure(const ChatMessageRecord &record, const QString &failure);
    QCoro::Task<> manualRetryDownload(ChatMessageRecord record);
    // Bookkeeping of one address.
    void addDownloadingFile(const QString &address, const QString &fileName);
    void removeDownloadingFile(const QString &address);
    void handleDownloadTimeout(const QString &address);
    void updateMessageFilePath(const ChatMessageRecord &record, const QString &path);
    // The address cache (in memory, 100 addresses, least recently used goes first).
    std::optional<QString> getFromCache(const QString &address) { return m_filePathCache.get(address); }
    void addToCache(const QString &address, const QString &path) { m_filePathCache.add(address, path); }
    void resetAllDownloadStates();
    // The user gave the file up (the transfer panel's cancel): its queued task leaves the
    // queue, its running transfer is aborted (the partial file removed), a pending retry
    // is dropped and its marks go, so the next queued download takes the slot; the
    // records of the address lose their progress and keep "downloadCancelled". Nothing
    // fetches the address again on its own (previews, syncs, reopening the screen) until
    // the user asks for it: the trigger, a manual or forced retry, or saving it.
    void cancelDownload(const ChatMessageRecord &record);
    bool isCancelled(const ChatMessageRecord &record) const;

    // Requests from outside the automatic road.
    QCoro::Task<> triggerFileDownload(ChatMessageRecord record);
    // The file to keep, share or show in its folder: waits until the address's download
    // has ended (automatic retries included); nullopt when it failed for good, was
    // cancelled or cleared, or the downloads closed meanwhile.
    QCoro::Task<std::optional<QString>> downloadFileForSaving(QString address, QString fileName);
    QCoro::Task<> forceRetryDownload(ChatMessageRecord record);

    // The decision tables.
    static bool shouldRetryDownload(const QString &failure, int retryCount);
    static QString finalFailureNotice(const QString &failure, const ChatMessageRecord &record);
    static QString retryNotice(int retryCount);
    static QString fullAddress(const QString &fileUrl);

    // Read-only views for the dialogs and tests.
    const QSet<QString> &downloadingUrls() const { return m_downloadingUrls; }
    const QHash<QString, QDateTime> &downloadStartTimes() const { return m_downloadStartTimes; }
    const QHash<QString, int> &downloadRetryCounts() const { return m_downloadRetryCounts; }
    const QHash<QString, QDateTime> &downloadLastRetryTimes() const { return m_downloadLastRetryTimes; }
    const QHash<QString, QString> &downloadFileNames() const { return m_downloadFileNames; }
    const QList<QJsonObject> &downloadQueue() const { return m_downloadQueue.tasks(); }
    int activeDownloads() const { return int(m_queueSlots.size()); }
    int runningTransfers() const { return int(m_transfers.size()); }
    const QHash<QString, QString> &filePathCache() const { return m_filePathCache.paths(); }
    bool hasWatchdog(const QString &address) const;
    // Whether a queued task is for the address, and where the first one waits (1 for the
    // next to start, 0 when none does). Answered from an index of the queue, so asking
    // for every file of a long conversation does not walk the queue each time.
    bool isQueued(const QString &address) const { return m_downloadQueue.contains(address); }
    int queuePosition(const QString &address) const { return m_downloadQueue.position(address); }
    // Queued, in an attempt or waiting for an automatic retry.
    bool isDownloadPending(const QString &address) const;
    // When the address last showed life: received bytes, was marked or had a retry scheduled.
    QDateTime lastActivity(const QString &address) const;
    // The screen is shown and the downloads are not closed.
    bool isShown() const { return !m_disposed && m_host.isShown && m_host.isShown(); }
    // A restart from outside the attempts counts as a retry of the address.
    void setDownloadRetryCount(const QString &address, int count) { m_downloadRetryCounts.insert(address, count); }

Q_SIGNALS:
    // Some address's download ended, left the queue or was cleared (sent from the event
    // loop), or the downloads closed (sent at once, so no waiter outlives them).
    void downloadEnded();

private:
    struct Progress
    {
        qint64 lastUpdateMs = 0;
        qint64 bytesAtLastUpdate = 0;
    };
    void showNotice(ChatNotice notice);
    // The ids to change for an address: the record's own, then every other shown record
    // of that address (a transient record of the save road matches none by id).
    QStringList recordIdsFor(const QString &address, const QString &id) const;
    void updateRecordsFor(const QString &address, const QString &id,
                          const std::function<void(ChatMessageRecord &)> &change);
    // Ends the address's marks; keepCounts leaves its retry count and last retry time
    // (the automatic retry's own clearing).
    void clearMarks(const QString &address, bool keepCounts);
    void abortTransfer(const QString &address);
    // The user asks for the address again: a cancellation of it ends.
    void resumeCancelled(const QString &address, const QString &id);
    // The user's own retry of the record (manual or forced): the cancellation ends, and the
    // address's automatic retries start over with no failure remembered.
    void startOver(const QString &address, ChatMessageRecord &record);
    void abortAllTransfers();
    // Keeps an ended transfer until the abort that ended it has returned.
    void retireTransfer(std::unique_ptr<DownloadTransfer> transfer);
    void stopAllTimers();
    void enqueueTask(QJsonObject task);
    // Tells the waiters of the save road once the current call has returned.
    void notifyDownloadEnded();
    QCoro::Task<std::optional<QString>> fileForSaving(QString address, QString fileName, bool untilEnded);
    void stopTimer(QHash<QString, QPointer<ClockTimer>> &timers, const QString &address);
    void onProgress(const QString &address, const QString &id, quint64 generation, Progress &progress, qint64 received,
                    qint64 total);

    Host m_host;
    Backend m_backend;
    bool m_disposed = false;

    FilePathCache m_filePathCache{filePathCacheLimit};
    DownloadQueue m_downloadQueue;
    QSet<QString> m_downloadingUrls;
    QHash<QString, QDateTime> m_downloadStartTimes;
    QHash<QString, QPointer<ClockTimer>> m_downloadTimeoutTimers;
    QHash<QString, QString> m_downloadFileNames;
    QHash<QString, QString> m_downloadLastErrors;
    QHash<QString, int> m_downloadRetryCounts;
    QHash<QString, QDateTime> m_downloadLastRetryTimes;

    QSet<quint64> m_queueSlots; // queued tasks holding one of the three slots
    quint64 m_nextSlot = 0;
    QHash<QString, quint64> m_markGeneration; // the attempt that owns the address's marks
    quint64 m_nextGeneration = 0;
    QHash<QString, DownloadTransfer *> m_transfers; // the running transfer of each address
    std::vector<std::unique_ptr<DownloadTransfer>> m_endedTransfers;
    QHash<QString, QDateTime> m_lastBytesAt;
    QHash<QString, QPointer<ClockTimer>> m_retryTimers;
    QSet<QString> m_retryScheduled;     // by the attempt now ending
    QSet<QString> m_cancelledUrls;      // given up by the user in this screen
    // The refetches of missing files (refetchMissingFile), the records of those that
    // failed for good since their failure was last told, and whether it was told.
    QSet<QString> m_refetchedUrls;
    ChatMessageList m_failedRefetches;
    bool m_refetchFailureTold = false;
    void retryFailedRefetches();
    QHash<QString, int> m_liveAttempts; // attempts under way (marked until they end)
    bool m_endNotified = false;
};
