/*
 * Brings chat files into the local cache and shows their progress on the message records. A
 * request first looks for an existing copy; failing that it joins a queue with a limited number of
 * slots, and an attempt runs the transfer, hands the result to the cache and records success, a
 * timed retry or the final failure. State is kept per full address, and each marking gets a
 * generation number by which a suspended attempt learns whether it still owns the address.
 * Unmarking aborts the transfer, which resumes its attempt inside that very call, so the order of
 * steps matters.
 */
#include "models/ChatDownloads.h"

#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatScreenState.h"
#include "services/DeviceAuthService.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/ChatFormat.h"
#include "utils/Clock.h"
#include "utils/DirectSignal.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <QJsonValue>
#include <QUrl>

#include <cmath>
#include <exception>
#include <utility>

namespace {

// The key under which a queued task carries its record: addToDownloadQueue()'s callers write it,
// enqueueTask() and executeDownloadTask() read it.
const QString kMessage = QStringLiteral("message");
// Stands in for a missing name in texts; triggerFileDownload() also treats a name equal to it as
// missing.
const QString kUnknownFile = QStringLiteral("unknown_file");

QString fileNameOf(const ChatMessageRecord &record)
{
    const QString name = record.value(MessageKeys::fileName).toString();
    return name.isEmpty() ? kUnknownFile : name;
}

// Keeps the keys, with null for progress and remaining time. The completed, failed and cancelled
// flags are not touched, so callers set those themselves.
void clearProgress(ChatMessageRecord &record)
{
    record.insert(MessageKeys::downloadProgress, QJsonValue::Null);
    record.insert(MessageKeys::transferSpeed, 0.0);
    record.insert(MessageKeys::eta, QJsonValue::Null);
}

} // namespace

ChatDownloads::Backend ChatDownloads::Backend::live()
{
    Backend backend;
    backend.startTransfer = [](QUrl address, QString directory) -> std::unique_ptr<DownloadTransfer> {
        auto download = std::make_unique<FileDownload>(std::move(address), std::move(directory));
        download->setLimits({connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs});
        return download;
    };
    backend.downloadDirectory = []() { return LocalStorageService::instance().fileCacheDirectory(); };
    // This coroutine lambda and the next take their arguments by value and capture nothing: a
    // suspended coroutine keeps its parameters in its own frame, but only refers to the closure it
    // was started from.
    backend.cachedFile = [](QString address) -> QCoro::Task<std::optional<QString>> {
        auto lookup = LocalStorageService::instance().getFileFromCache(std::move(address));
        co_return co_await lookup;
    };
    backend.adoptFile = [](QString address, QString downloaded,
                           QString fileName) -> QCoro::Task<std::optional<QString>> {
        auto adopting = LocalStorageService::instance().adoptDownloadedFile(std::move(address), std::move(downloaded),
                                                                            std::move(fileName));
        co_return co_await adopting;
    };
    return backend;
}

ChatDownloads::ChatDownloads(Host host, Backend backend, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_backend(std::move(backend))
{
}

ChatDownloads::~ChatDownloads()
{
    dispose();
}

void ChatDownloads::dispose()
{
    if (m_disposed)
        return;
    // Set before anything is aborted: the attempts resumed by the aborts see it, start nothing
    // from the queue, schedule no signal and leave the records alone.
    m_disposed = true;
    stopAllTimers();
    // Nothing waits any longer for what the queue holds, and a transfer left running
    // would write into the cache for a screen that is gone (and, at exit, stay suspended
    // for good): every task ends here.
    m_downloadQueue.clear();
    m_queueSlots.clear();
    abortAllTransfers();
    // The aborted attempts have ended inside their aborts; their transfers can go now.
    m_endedTransfers.clear();
    m_liveAttempts.clear();
    // The save road's waiters end here and now: later the object may be gone.
    Q_EMIT downloadEnded();
}

void ChatDownloads::notifyDownloadEnded()
{
    // Coalesced and sent from the event loop: a waiter's caller goes on to share or open
    // the file, which must not run inside an abort or a reset half done.
    if (m_endNotified || m_disposed)
        return;
    m_endNotified = true;
    QTimer::singleShot(0, this, [this]() {
        // Cleared before the signal goes out, so a download that ends while the receivers run gets
        // a signal of its own.
        m_endNotified = false;
        if (!m_disposed)
            Q_EMIT downloadEnded();
    });
}

void ChatDownloads::stopAllTimers()
{
    // Timers are held through QPointer, so an entry whose timer has already been deleted reads as
    // null and is skipped.
    for (auto *timers : {&m_downloadTimeoutTimers, &m_retryTimers}) {
        for (const QPointer<ClockTimer> &timer : std::as_const(*timers)) {
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
        }
        timers->clear();
    }
}

// The result is the key of the per-address maps and of the queue; a raw fileUrl used instead would
// miss its entries. fileForSaving() sends an already completed address through here again, so
// completing it twice must give the same text.
QString ChatDownloads::fullAddress(const QString &fileUrl)
{
    return AppSettings::instance().completeFileUrl(fileUrl);
}

void ChatDownloads::showNotice(ChatNotice notice)
{
    if (isShown() && m_host.showNotice)
        m_host.showNotice(std::move(notice));
}

// One file can stand in several messages, so the result holds the caller's id first and then the
// other records of the address, without duplicates. With id 7 and matching records 3, 7 and 9 it
// is 7, 3, 9. When the host offers its own look-up by address, that replaces the scan over the
// messages.
QStringList ChatDownloads::recordIdsFor(const QString &address, const QString &id) const
{
    QStringList ids;
    if (!id.isEmpty())
        ids.append(id);
    if (m_host.recordIdsWithAddress) {
        for (const QString &shownId : m_host.recordIdsWithAddress(address)) {
            if (!ids.contains(shownId))
                ids.append(shownId);
        }
        return ids;
    }
    if (!m_host.messages)
        return ids;
    for (const ChatMessageRecord &shown : m_host.messages()) {
        const QString shownId = idText(shown.value(MessageKeys::id));
        if (shownId.isEmpty() || ids.contains(shownId) || !hasValue(shown, MessageKeys::fileUrl))
            continue;
        if (fullAddress(shown.value(MessageKeys::fileUrl).toString()) == address)
            ids.append(shownId);
    }
    return ids;
}

void ChatDownloads::updateRecordsFor(const QString &address, const QString &id,
                                     const std::function<void(ChatMessageRecord &)> &change)
{
    if (!isShown() || !m_host.updateRecord)
        return;
    // The list of ids is complete before the first update, so the change may alter the records it
    // was gathered from.
    for (const QString &recordId : recordIdsFor(address, id))
        m_host.updateRecord(recordId, change);
}

bool ChatDownloads::hasWatchdog(const QString &address) const
{
    const QPointer<ClockTimer> watchdog = m_downloadTimeoutTimers.value(address);
    return watchdog && watchdog->isActive();
}

void ChatDownloads::enqueueTask(QJsonObject task)
{
    const QJsonValue fileUrl = task.value(kMessage).toObject().value(MessageKeys::fileUrl);
    const QString text = fileUrl.toString();
    // The record's address was read out before the task is moved away. The last argument is true
    // only for a non-empty text, which the completed address alone would not show.
    m_downloadQueue.enqueue(std::move(task), fullAddress(text), fileUrl.isString() && !text.isEmpty());
}

// An address counts as pending while it is queued, inside an attempt or waiting for an active
// retry timer. An attempt that schedules a retry starts the timer before its own count drops, so a
// waiter in fileForSaving() does not find a gap between the two.
bool ChatDownloads::isDownloadPending(const QString &address) const
{
    if (m_disposed)
        return false;
    if (isQueued(address) || m_liveAttempts.value(address) > 0)
        return true;
    // The marks alone say little: an attempt that ended while the screen was hidden
    // leaves them behind.
    const QPointer<ClockTimer> retry = m_retryTimers.value(address);
    return retry && retry->isActive();
}

// ---------------------------------------------------------------------------------------
// Making a file available, and the queue

QCoro::Task<> ChatDownloads::autoDownloadFile(ChatMessageRecord record)
{
    // The object can be deleted while a coroutine is suspended. After a wait, self is tested
    // before any member is read.
    QPointer<ChatDownloads> self(this);
    if (!hasValue(record, MessageKeys::fileUrl) || !hasValue(record, MessageKeys::fileName))
        co_return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // A marked address is either being transferred or waiting for its retry, so a second request
    // for it is dropped here and no second transfer starts.
    if (m_disposed || m_downloadingUrls.contains(address) || isQueued(address) || isCancelled(record))
        co_return;
    try {
        // The remembered path may point to a file that has since been deleted; it is then treated
        // as unknown and the storage is asked instead.
        std::optional<QString> cached = getFromCache(address);
        if (cached && !QFileInfo(*cached).isFile())
            cached.reset();
        if (!cached && m_backend.cachedFile) {
            auto lookup = m_backend.cachedFile(address);
            cached = co_await lookup;
            if (!self || m_disposed)
                co_return;
            if (cached && QFileInfo(*cached).isFile())
                addToCache(address, *cached);
            else
                cached.reset();
        }
        if (cached) {
            // A copy found on disk only has to be shown: no mark is set and no slot is used.
            updateMessageFilePath(record, *cached);
            co_return;
        }
        // The look-up waited: another call may have queued, started or cancelled the
        // address meanwhile.
        if (m_downloadingUrls.contains(address) || isQueued(address) || m_cancelledUrls.contains(address))
            co_return;
        addToDownloadQueue(QJsonObject{{kMessage, record.toJson()}});
    } catch (...) {
        // A failed look-up leaves the file without a local copy until the next request.
    }
}

QCoro::Task<> ChatDownloads::refetchMissingFile(ChatMessageRecord record)
{
    if (!hasValue(record, MessageKeys::fileUrl) || m_disposed)
        co_return;
    // Failures of an address in this set are told quietly: no notice for its automatic retries,
    // and one shared notice for the final failures. Three missing files that all fail give one
    // notice whose button retries all three.
    m_refetchedUrls.insert(fullAddress(record.value(MessageKeys::fileUrl).toString()));
    auto making = autoDownloadFile(std::move(record));
    co_await making;
}

void ChatDownloads::retryFailedRefetches()
{
    // Emptied before the loop, because a retry that fails again appends its record to the same
    // list.
    const ChatMessageList failed = std::exchange(m_failedRefetches, {});
    m_refetchFailureTold = false;
    for (const ChatMessageRecord &record : failed) {
        const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
        // Runs up to its first suspension right here, and startOver() inside it takes the address
        // out of m_refetchedUrls. The insert therefore has to come after this call.
        manualRetryDownload(record);
        // Asked for together, they fail together: still told once.
        m_refetchedUrls.insert(address);
    }
}

void ChatDownloads::addToDownloadQueue(QJsonObject task)
{
    enqueueTask(std::move(task));
    processDownloadQueue();
}

void ChatDownloads::processDownloadQueue()
{
    // Without a transfer road (a scripted screen that does not download) tasks wait.
    if (!m_backend.startTransfer || m_disposed)
        return;
    // One call starts at most one task. Each added task and each slot given back makes a call,
    // which keeps the slots filled as long as tasks wait.
    if (m_downloadQueue.isEmpty() || m_queueSlots.size() >= maxConcurrentDownloads)
        return;
    const QJsonObject task = m_downloadQueue.takeFirst();
    // A slot is a fresh number, not a plain count. After a reset has emptied the set, an old task
    // finds its number missing and cannot give back a slot that now belongs to a newer task.
    const quint64 slot = ++m_nextSlot;
    // Entered before the task starts, because the task runs at once and may end, and look for its
    // slot, before the call returns.
    m_queueSlots.insert(slot);
    executeDownloadTask(task, slot);
}

QCoro::Task<> ChatDownloads::executeDownloadTask(QJsonObject task, quint64 slot)
{
    QPointer<ChatDownloads> self(this);
    // Whatever the attempt throws ends here, so that the slot below is given back and the queue
    // goes on.
    try {
        auto attempt = performActualDownload(task.value(kMessage).toObject());
        co_await attempt;
    } catch (...) {
    }
    if (!self)
        co_return;
    // A reset gave every slot back already; this task then holds none.
    if (m_queueSlots.remove(slot))
        processDownloadQueue();
}

// ---------------------------------------------------------------------------------------
// One attempt

QCoro::Task<> ChatDownloads::performActualDownload(ChatMessageRecord record)
{
    QPointer<ChatDownloads> self(this);
    if (!hasValue(record, MessageKeys::fileUrl) || !hasValue(record, MessageKeys::fileName))
        co_return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // The mark is the lock of an address: whoever wants a new attempt has to clear the old marks
    // first, as retryDownload() does.
    if (m_downloadingUrls.contains(address) || m_disposed)
        co_return;
    const QString fileName = record.value(MessageKeys::fileName).toString();
    const QString id = idText(record.value(MessageKeys::id));

    addDownloadingFile(address, fileName);
    // Read after the marking, which assigns it. If this attempt holds 4 and the address is
    // unmarked, the map yields 0; if it is marked again, it yields a higher number. Either way
    // current() turns false and the attempt stops acting for the address.
    const quint64 generation = m_markGeneration.value(address);
    ++m_liveAttempts[address];
    // Runs on every way out, exceptions included. It is a count and not a flag because an older
    // attempt of the address may still be suspended when a newer one begins; the entry may also be
    // missing, since dispose() clears the map.
    const auto ending = qScopeGuard([this, self, address]() {
        if (!self)
            return;
        const auto live = m_liveAttempts.find(address);
        if (live != m_liveAttempts.end() && --*live <= 0)
            m_liveAttempts.erase(live);
        notifyDownloadEnded();
    });
    const auto current = [&]() { return self && m_markGeneration.value(address) == generation; };

    // Shared with the progress handler. The clock starts here, so the first speed is measured from
    // the start of the attempt.
    auto progress = std::make_shared<Progress>();
    progress->lastUpdateMs = Clock::currentMs();

    QString failure;
    bool aborted = false;
    std::optional<QString> stored;
    try {
        DeviceAuthService auth;
        auto reading = auth.getAuthToken();
        const std::optional<QString> token = co_await reading;
        // While the token was being read there was no transfer an unmarking could have aborted.
        // This test is what ends the attempt in that case.
        if (!current())
            co_return;
        const QString directory = m_backend.downloadDirectory ? m_backend.downloadDirectory() : QString();
        std::unique_ptr<DownloadTransfer> transfer = m_backend.startTransfer(QUrl(address), directory);
        // Only the network transfer knows about tokens and sizes; another kind of DownloadTransfer
        // supplied by the backend runs without them.
        if (auto *network = dynamic_cast<FileDownload *>(transfer.get())) {
            if (token)
                network->setBearerToken(token->toUtf8(), QUrl(AppSettings::instance().serverUrl()));
            // The announced size bounds the body: a server that keeps sending is cut off.
            const QJsonValue size = record.value(MessageKeys::fileSize);
            // A size that is missing, not a number, zero, negative or not below 9.0e15 sets no
            // expectation. The upper bound also keeps the conversion to qint64 in range.
            if (size.isDouble() && size.toDouble() > 0 && size.toDouble() < 9.0e15)
                network->setExpectedSize(qint64(size.toDouble()));
        }
        transfer->setProgressHandler([this, self, address, id, generation, progress](qint64 received, qint64 total) {
            if (self)
                onProgress(address, id, generation, *progress, received, total);
        });
        // The map only borrows the pointer; this coroutine owns the transfer. It is entered before
        // run() so that an unmarking during the run finds something to abort.
        m_transfers.insert(address, transfer.get());
        auto running = transfer->run();
        const FileDownloadResult result = co_await running;
        // Only this attempt's own entry is removed: by now a newer attempt may have registered its
        // transfer under the same address.
        if (self && m_transfers.value(address) == transfer.get())
            m_transfers.remove(address);
        // An abort resumes this attempt from inside the transfer's own abort(): the
        // transfer goes once that call has returned.
        if (self) {
            retireTransfer(std::move(transfer));
        } else {
            // With the object gone there is no list to park the transfer in, so the lambda of a
            // zero timer keeps it until the event loop runs again.
            std::shared_ptr<DownloadTransfer> ended(std::move(transfer));
            QTimer::singleShot(0, [ended]() {});
        }
        if (result.ok()) {
            // The file is good whatever happened to the marks meanwhile: keep it.
            auto adopting = m_backend.adoptFile(address, result.filePath, fileName);
            stored = co_await adopting;
            // failure stays empty on this path, so neither a retry nor a final failure follows;
            // the last lines of the attempt just take off the marks and the progress.
            if (!stored)
                Log::print(QStringLiteral("下载的文件无法保存到缓存: ") + fileName);
        } else if (result.failure == DownloadFailure::Aborted) {
            aborted = true;
        } else {
            failure = result.failureText;
        }
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("未知错误");
    }
    if (!self || m_disposed || !isShown())
        co_return;

    if (stored) {
        // Entered before the unmarking, so that whoever is woken by downloadEnded() finds the path
        // with getFromCache().
        addToCache(address, *stored);
        // A cancel that came after the last byte is moot: the file is here.
        m_cancelledUrls.remove(address);
        // The marks may belong to a newer attempt by now, and those must stay. The records below
        // are updated all the same, because the file is there.
        if (current())
            removeDownloadingFile(address);
        const QString path = *stored;
        updateRecordsFor(address, id, [&path](ChatMessageRecord &shown) {
            clearProgress(shown);
            shown.remove(MessageKeys::downloadCancelled);
            shown.insert(MessageKeys::localFilePath, path);
            shown.insert(MessageKeys::filePath, path);
            shown.insert(MessageKeys::downloadCompleted, true);
            shown.insert(MessageKeys::downloadFailed, false);
            shown.insert(MessageKeys::failureReason, QJsonValue::Null);
        });
        if (m_host.saveMessages) {
            auto saving = m_host.saveMessages();
            // The attempt lasts until the messages are saved, and so does the queue slot when it
            // holds one.
            co_await saving;
        }
        co_return;
    }

    // Whoever unmarked the address (watchdog, reset, checks, forced retry) aborted this
    // attempt and owns what follows; an old attempt's end changes nothing of a newer one.
    if (aborted || !current())
        co_return;

    if (!failure.isEmpty()) {
        m_downloadLastErrors.insert(address, failure);
        // The number of retries already used. The first failure finds 0, stores 1 and shows 1 in
        // the notice; once the stored number has reached maxAutomaticRetries,
        // shouldRetryDownload() refuses.
        const int count = m_downloadRetryCounts.value(address, 0);
        if (shouldRetryDownload(failure, count)) {
            const int next = count + 1;
            m_downloadRetryCounts.insert(address, next);
            // lastActivity() counts this moment as a sign of life, so the checks do not take an
            // address that waits for its retry for a hung one.
            m_downloadLastRetryTimes.insert(address, Clock::currentDateTime());
            stopTimer(m_retryTimers, address);
            QPointer<ClockTimer> timer = Clock::instance()->createTimer(this);
            timer->setSingleShot(true);
            // The record is captured as a copy, since this coroutine will have ended when the
            // timer fires. The timer is deleted with deleteLater() because its own signal is being
            // handled.
            connect(timer, &ClockTimer::timeout, this, [this, timer, record]() {
                if (timer)
                    timer->deleteLater();
                if (isShown())
                    retryDownload(record);
                else
                    notifyDownloadEnded(); // the retry never comes
            });
            m_retryTimers.insert(address, timer);
            timer->start(retryDelayMs);
            Log::print(QStringLiteral("下载失败，%1秒后自动重试 (%2/%3): ")
                           .arg(retryDelayMs / 1000)
                           .arg(next)
                           .arg(maxAutomaticRetries)
                       + failure);
            if (!m_refetchedUrls.contains(address))
                showNotice({retryNotice(next), ScreenNotice::Tone::warning, retryDelayMs});
            updateRecordsFor(address, id, [](ChatMessageRecord &shown) { clearProgress(shown); });
            co_return; // the address stays marked while the retry is pending
        }
        Log::print(QStringLiteral("下载最终失败: ") + failure);
        // Called while the address is still marked. It calls into the host, which may change the
        // marks, so the condition below tests them again.
        handleDownloadFinalFailure(record, failure);
    }
    if (current() && m_downloadingUrls.contains(address)) {
        // The retry count goes with the marks, so a later request for the same file starts again
        // at 0.
        removeDownloadingFile(address);
        updateRecordsFor(address, id, [](ChatMessageRecord &shown) { clearProgress(shown); });
    }
}

void ChatDownloads::onProgress(const QString &address, const QString &id, quint64 generation, Progress &progress,
                               qint64 received, qint64 total)
{
    // A late report from a transfer whose address has been unmarked or marked anew must not count
    // as life for the newer attempt.
    if (m_markGeneration.value(address) != generation || !m_downloadingUrls.contains(address))
        return;
    // Any bytes are a sign of life for the watchdog and the checks.
    if (received > 0)
        m_lastBytesAt.insert(address, Clock::currentDateTime());
    // Without a known total there is no fraction to show, but the bytes have already been noted as
    // activity above.
    if (total <= 0 || !isShown())
        return;
    const qint64 now = Clock::currentMs();
    const qint64 elapsed = now - progress.lastUpdateMs;
    if (elapsed < progressIntervalMs)
        return;
    // In kilobytes per second: 512000 bytes in 1000 ms give 500. With 1024000 bytes to go, that is
    // 1000 KB at 500 KB/s, an estimate of 2 seconds. At speed 0 the estimate stays null, which
    // avoids a division by zero.
    const double speed = double(received - progress.bytesAtLastUpdate) / double(elapsed) * 1000.0 / 1024.0;
    QJsonValue eta = QJsonValue::Null;
    if (speed > 0)
        eta = qint64(std::llround(double(total - received) / 1024.0 / speed));
    const double fraction = double(received) / double(total);
    updateRecordsFor(address, id, [&](ChatMessageRecord &shown) {
        shown.insert(MessageKeys::downloadProgress, fraction);
        shown.insert(MessageKeys::transferSpeed, speed);
        shown.insert(MessageKeys::eta, eta);
    });
    // The base moves only when an update is shown. Bytes reported in between, skipped by the
    // interval test, are counted in the next speed.
    progress.lastUpdateMs = now;
    progress.bytesAtLastUpdate = received;
}

bool ChatDownloads::shouldRetryDownload(const QString &failure, int retryCount)
{
    if (retryCount >= maxAutomaticRetries)
        return false;
    const auto any = [&failure](std::initializer_list<const char *> words) {
        for (const char *word : words) {
            if (failure.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    // The order decides for texts that match several lists: a connection error that also names 403
    // is refused here, before the words for network trouble are looked at. Matching is
    // case-sensitive, and a text that fits none of the lists is not retried.
    if (any({"404", "403", "401"}))
        return false;
    if (any({"space", "storage"}))
        return false;
    if (any({"timeout", "network", "connection", "socket"}))
        return true;
    return any({"500", "502", "503"});
}

QString ChatDownloads::retryNotice(int retryCount)
{
    return QStringLiteral("下载失败，%1秒后自动重试 (%2/%3)")
        .arg(retryDelayMs / 1000)
        .arg(retryCount)
        .arg(maxAutomaticRetries);
}

QString ChatDownloads::finalFailureNotice(const QString &failure, const ChatMessageRecord &record)
{
    // The first match wins, so a text with both timeout and network gets the timeout wording. The
    // large-file variant needs a numeric size above largeFileBytes; a record without one gets the
    // short text.
    if (failure.contains(QLatin1String("timeout"))) {
        const QJsonValue size = record.value(MessageKeys::fileSize);
        if (size.isDouble() && size.toDouble() > double(largeFileBytes)) {
            return QStringLiteral("大文件下载超时，请检查网络连接\n文件大小: ")
                   + ChatFormat::formatBytes(qint64(size.toDouble())) + QStringLiteral("\n建议在WiFi环境下重试");
        }
        return QStringLiteral("文件下载超时，请检查网络连接");
    }
    if (failure.contains(QLatin1String("404")))
        return AppLocalizations::current().fileNotExistsOrExpired();
    if (failure.contains(QLatin1String("403")))
        return AppLocalizations::current().noPermissionToDownload();
    if (failure.contains(QLatin1String("network")))
        return QStringLiteral("网络连接错误，请检查网络设置");
    if (failure.contains(QLatin1String("space")) || failure.contains(QLatin1String("storage")))
        return QStringLiteral("设备存储空间不足，请清理空间后重试");
    return QStringLiteral("文件下载失败: ") + fileNameOf(record);
}

QCoro::Task<> ChatDownloads::retryDownload(ChatMessageRecord record)
{
    if (!hasValue(record, MessageKeys::fileUrl))
        co_return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // Only the entry goes; the timer has fired and is deleted by its own handler.
    m_retryTimers.remove(address);
    // The marks have to go, because performActualDownload() turns away a marked address. The
    // counts stay, or the limit on automatic retries would never be reached. The attempt then runs
    // directly, without passing through the queue or taking a slot.
    clearMarks(address, true);
    auto attempt = performActualDownload(record);
    co_await attempt;
}

void ChatDownloads::handleDownloadFinalFailure(const ChatMessageRecord &record, const QString &failure)
{
    if (!isShown())
        return;
    const QString address =
        hasValue(record, MessageKeys::fileUrl) ? fullAddress(record.value(MessageKeys::fileUrl).toString()) : QString();
    const QString id = idText(record.value(MessageKeys::id));
    const auto mark = [&failure](ChatMessageRecord &shown) {
        clearProgress(shown);
        shown.insert(MessageKeys::downloadFailed, true);
        shown.insert(MessageKeys::failureReason, failure);
    };
    // Without an address the failure can only be written to the record with this id; with one, it
    // reaches all shown records of the file.
    if (address.isEmpty()) {
        if (m_host.updateRecord)
            m_host.updateRecord(id, mark);
    } else {
        updateRecordsFor(address, id, mark);
    }
    ChatNotice notice(finalFailureNotice(failure, record), ScreenNotice::Tone::error, 5000);
    notice.actionLabel = QStringLiteral("手动重试");
    // The notice and its button can outlive this object, so the action holds a QPointer and does
    // nothing once the object is gone.
    QPointer<ChatDownloads> self(this);
    if (!address.isEmpty() && m_refetchedUrls.contains(address)) {
        m_failedRefetches.append(record);
        // The first failure shows the notice, the later ones only add their record. The button
        // still covers them, because retryFailedRefetches() reads the list when it is pressed.
        if (std::exchange(m_refetchFailureTold, true))
            return;
        notice.action = [self]() {
            if (self)
                self->retryFailedRefetches();
        };
    } else {
        notice.action = [self, record]() {
            if (self)
                self->manualRetryDownload(record);
        };
    }
    showNotice(std::move(notice));
}

QCoro::Task<> ChatDownloads::manualRetryDownload(ChatMessageRecord record)
{
    if (!hasValue(record, MessageKeys::fileUrl))
        co_return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // Comes before the request, since autoDownloadFile() returns at once for a cancelled file. The
    // marks are not cleared here: an address that is still marked keeps its running attempt.
    startOver(address, record);
    updateRecordsFor(address, idText(record.value(MessageKeys::id)), [](ChatMessageRecord &shown) {
        shown.insert(MessageKeys::downloadFailed, false);
        shown.insert(MessageKeys::failureReason, QJsonValue::Null);
    });
    auto making = autoDownloadFile(record);
    co_await making;
}

// ---------------------------------------------------------------------------------------
// Bookkeeping of one address

void ChatDownloads::addDownloadingFile(const QString &address, const QString &fileName)
{
    m_downloadingUrls.insert(address);
    const QDateTime now = Clock::currentDateTime();
    m_downloadStartTimes.insert(address, now);
    m_lastBytesAt.insert(address, now);
    m_downloadFileNames.insert(address, fileName);
    // A retry marks the address again and must find its count as it was; only an address without a
    // count begins at 0.
    if (!m_downloadRetryCounts.contains(address))
        m_downloadRetryCounts.insert(address, 0);
    // Marking again under a new number makes every earlier attempt of this address out of date.
    m_markGeneration.insert(address, ++m_nextGeneration);
    stopTimer(m_downloadTimeoutTimers, address);
    if (m_disposed)
        return;
    // A single shot per marking. When it fires, handleDownloadTimeout() either starts the same
    // timer again for the time left or unmarks the address.
    QPointer<ClockTimer> watchdog = Clock::instance()->createTimer(this);
    watchdog->setSingleShot(true);
    connect(watchdog, &ClockTimer::timeout, this, [this, address]() { handleDownloadTimeout(address); });
    m_downloadTimeoutTimers.insert(address, watchdog);
    watchdog->start(watchdogMs);
}

void ChatDownloads::stopTimer(QHash<QString, QPointer<ClockTimer>> &timers, const QString &address)
{
    // Taken out of the map first, and deleted only later: the watchdog's own timeout can lead here
    // through removeDownloadingFile(), while its signal is still being delivered.
    const QPointer<ClockTimer> timer = timers.take(address);
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
}

void ChatDownloads::abortTransfer(const QString &address)
{
    // Taken out before the abort, because abort() resumes the attempt, which looks at this map.
    // The transfer itself is not deleted here; its attempt passes it to retireTransfer().
    if (DownloadTransfer *transfer = m_transfers.take(address))
        transfer->abort();
}

void ChatDownloads::cancelDownload(const ChatMessageRecord &record)
{
    if (!hasValue(record, MessageKeys::fileUrl))
        return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // The address is noted as cancelled and its queued task removed before the unmarking. A
    // look-up still under way then finds the cancellation when it resumes, and the slot freed by
    // the abort goes to another file.
    m_cancelledUrls.insert(address);
    m_downloadQueue.removeTasksFor(address);
    // Unmarking aborts the transfer; its attempt ends silently inside the abort and
    // hands its slot to the next queued download.
    if (m_downloadingUrls.contains(address) || m_transfers.contains(address) || m_retryTimers.contains(address))
        removeDownloadingFile(address);
    notifyDownloadEnded(); // a queued task may have left without an attempt
    Log::print(QStringLiteral("下载已取消: ") + fileNameOf(record));
    updateRecordsFor(address, idText(record.value(MessageKeys::id)), [](ChatMessageRecord &shown) {
        shown.remove(MessageKeys::downloadProgress);
        shown.insert(MessageKeys::transferSpeed, 0.0);
        shown.insert(MessageKeys::eta, QJsonValue::Null);
        shown.insert(MessageKeys::downloadCancelled, true);
    });
}

bool ChatDownloads::isCancelled(const ChatMessageRecord &record) const
{
    // The cancellation is kept in two places, on the record itself and in the set of addresses,
    // and either is enough. Resuming therefore has to clear both.
    if (record.value(MessageKeys::downloadCancelled) == QJsonValue(true))
        return true;
    return hasValue(record, MessageKeys::fileUrl)
           && m_cancelledUrls.contains(fullAddress(record.value(MessageKeys::fileUrl).toString()));
}

void ChatDownloads::resumeCancelled(const QString &address, const QString &id)
{
    m_cancelledUrls.remove(address);
    updateRecordsFor(address, id, [](ChatMessageRecord &shown) { shown.remove(MessageKeys::downloadCancelled); });
}

void ChatDownloads::startOver(const QString &address, ChatMessageRecord &record)
{
    // The user asked for this one file: its outcome is told on its own again.
    m_refetchedUrls.remove(address);
    resumeCancelled(address, idText(record.value(MessageKeys::id)));
    // This is the caller's own copy, separate from the shown records. It goes on to
    // autoDownloadFile(), where a flag left on it would stop the download.
    record.remove(MessageKeys::downloadCancelled);
    m_downloadRetryCounts.insert(address, 0);
    m_downloadLastErrors.remove(address);
}

void ChatDownloads::abortAllTransfers()
{
    // An abort resumes its attempt at once, which may touch the map: work on a copy.
    const QHash<QString, DownloadTransfer *> running = std::exchange(m_transfers, {});
    for (DownloadTransfer *transfer : running)
        transfer->abort();
}

void ChatDownloads::retireTransfer(std::unique_ptr<DownloadTransfer> transfer)
{
    m_endedTransfers.push_back(std::move(transfer));
    // The first transfer parked schedules the clearing, and those added before it runs go with it.
    // Once disposed, no timer is set, as dispose() empties the list itself.
    if (m_endedTransfers.size() == 1 && !m_disposed) {
        QTimer::singleShot(0, this, [this]() { m_endedTransfers.clear(); });
    }
}

void ChatDownloads::clearMarks(const QString &address, bool keepCounts)
{
    m_downloadingUrls.remove(address);
    m_downloadStartTimes.remove(address);
    m_downloadFileNames.remove(address);
    m_lastBytesAt.remove(address);
    // The marks belonged to an attempt; that attempt no longer owns anything.
    m_markGeneration.remove(address);
    stopTimer(m_downloadTimeoutTimers, address);
    // Has to follow the removal of the generation: the attempt resumes inside the abort and must
    // already find itself out of date, otherwise it would go on as the owner of the address.
    abortTransfer(address);
    // With keepCounts the retry history survives; without it, a pending retry is stopped as well.
    if (!keepCounts) {
        m_downloadRetryCounts.remove(address);
        m_downloadLastRetryTimes.remove(address);
        m_downloadLastErrors.remove(address);
        stopTimer(m_retryTimers, address);
    }
}

// Ends an address for good, pending retry and retry count included. Waiters are told later from
// the event loop, while the host's rebuild runs before this returns.
void ChatDownloads::removeDownloadingFile(const QString &address)
{
    clearMarks(address, false);
    notifyDownloadEnded();
    if (isShown() && m_host.rebuild)
        m_host.rebuild();
}

// The latest of three moments: started 10:00, last bytes 10:03, retry scheduled 10:04 gives 10:04.
// The retry time counts only while the address is marked, as it can outlast the other marks. An
// address with none of them gives an invalid time.
QDateTime ChatDownloads::lastActivity(const QString &address) const
{
    QDateTime latest = m_downloadStartTimes.value(address);
    const QDateTime bytes = m_lastBytesAt.value(address);
    if (bytes.isValid() && (!latest.isValid() || bytes > latest))
        latest = bytes;
    const QDateTime retry = m_downloadLastRetryTimes.value(address);
    if (retry.isValid() && m_downloadingUrls.contains(address) && (!latest.isValid() || retry > latest))
        latest = retry;
    return latest;
}

void ChatDownloads::handleDownloadTimeout(const QString &address)
{
    if (!isShown())
        return;
    // A transfer that received bytes within the limit is alive: the watchdog waits
    // out the rest of the limit from those bytes.
    const QDateTime active = lastActivity(address);
    // If the last bytes came 20 seconds ago, the timer is started again for watchdogMs minus
    // 20000. An address without any known activity counts as quiet for the whole limit.
    const qint64 quietMs = active.isValid() ? active.msecsTo(Clock::currentDateTime()) : qint64(watchdogMs);
    if (m_downloadingUrls.contains(address) && quietMs < watchdogMs) {
        const QPointer<ClockTimer> watchdog = m_downloadTimeoutTimers.value(address);
        if (watchdog) {
            watchdog->start(int(watchdogMs - quietMs));
            return;
        }
    }
    // The name goes with the marks: read it first.
    const QString name = m_downloadFileNames.value(address);
    removeDownloadingFile(address);
    showNotice({QStringLiteral("文件下载超时: ") + (name.isEmpty() ? QStringLiteral("unknown") : name),
                ScreenNotice::Tone::warning, 3000});
}

void ChatDownloads::updateMessageFilePath(const ChatMessageRecord &record, const QString &path)
{
    const QString address =
        hasValue(record, MessageKeys::fileUrl) ? fullAddress(record.value(MessageKeys::fileUrl).toString()) : QString();
    // Used when a copy was found without a download: the record gets the path in both fields, and
    // an earlier failure mark is lifted.
    const auto point = [&path](ChatMessageRecord &shown) {
        shown.insert(MessageKeys::localFilePath, path);
        shown.insert(MessageKeys::filePath, path);
        shown.insert(MessageKeys::downloadCompleted, true);
        shown.insert(MessageKeys::downloadFailed, false);
        shown.insert(MessageKeys::downloadProgress, QJsonValue::Null);
    };
    if (address.isEmpty()) {
        if (isShown() && m_host.updateRecord)
            m_host.updateRecord(idText(record.value(MessageKeys::id)), point);
        return;
    }
    updateRecordsFor(address, idText(record.value(MessageKeys::id)), point);
}

void ChatDownloads::resetAllDownloadStates()
{
    // The queue goes first: an aborted attempt ends inside its abort and gives its slot
    // back, which would otherwise start the next queued task only to abort it too.
    m_downloadQueue.clear();
    // Every slot is given back; the tasks that held them find theirs gone when they end.
    m_queueSlots.clear();
    // A copy, since clearMarks() removes each address from the set while the loop runs.
    const QList<QString> marked(m_downloadingUrls.cbegin(), m_downloadingUrls.cend());
    for (const QString &address : marked)
        clearMarks(address, false);
    // Transfers of addresses no longer marked (none should be left) end too.
    abortAllTransfers();
    // Catches the timers of addresses that were not marked and so were not reached by the loop.
    stopAllTimers();
    m_downloadingUrls.clear();
    m_downloadStartTimes.clear();
    m_downloadFileNames.clear();
    m_downloadRetryCounts.clear();
    m_downloadLastRetryTimes.clear();
    m_downloadLastErrors.clear();
    m_lastBytesAt.clear();
    m_markGeneration.clear();
    m_refetchedUrls.clear();
    m_failedRefetches.clear();
    m_refetchFailureTold = false;
    notifyDownloadEnded();
    if (isShown() && m_host.messages && m_host.updateRecord) {
        // The ids are gathered before any update, so that the host's list is not changed while it
        // is being walked.
        QStringList ids;
        for (const ChatMessageRecord &shown : m_host.messages())
            ids.append(idText(shown.value(MessageKeys::id)));
        for (const QString &id : ids) {
            // Cancellations outlast the reset: neither the cancelled flag of a record nor
            // m_cancelledUrls is touched, and such files still wait for an explicit request.
            m_host.updateRecord(id, [](ChatMessageRecord &shown) {
                clearProgress(shown);
                shown.insert(MessageKeys::downloadFailed, false);
                shown.insert(MessageKeys::failureReason, QJsonValue::Null);
            });
        }
    }
    if (isShown() && m_host.rebuild)
        m_host.rebuild();
    showNotice({QStringLiteral("✅ 已重置所有下载状态"), ScreenNotice::Tone::success, 2000});
}

// ---------------------------------------------------------------------------------------
// Requests from outside the automatic road

QCoro::Task<> ChatDownloads::triggerFileDownload(ChatMessageRecord record)
{
    QPointer<ChatDownloads> self(this);
    if (!hasValue(record, MessageKeys::fileUrl)) {
        showNotice({AppLocalizations::current().fileNotExists(), ScreenNotice::Tone::error, 2000});
        co_return;
    }
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    QString name = record.value(MessageKeys::fileName).toString();
    // A preview of its own making may not know the name; the conversation's record of
    // the address does, and the cached copy keeps its extension.
    if (name.isEmpty() || name == kUnknownFile) {
        name = kUnknownFile;
        if (m_host.messages) {
            for (const ChatMessageRecord &shown : m_host.messages()) {
                const QString shownName = shown.value(MessageKeys::fileName).toString();
                if (hasValue(shown, MessageKeys::fileUrl)
                    && fullAddress(shown.value(MessageKeys::fileUrl).toString()) == address && !shownName.isEmpty()
                    && shownName != kUnknownFile) {
                    name = shownName;
                    break;
                }
            }
        }
    }
    // The tap asks for the download; the row shows how it goes.
    auto requesting = fileForSaving(address, name, false);
    // Without untilEnded this returns once the file has been found or its request queued; the
    // transfer itself may still be running.
    co_await requesting;
    if (self && isShown() && m_host.rebuild)
        m_host.rebuild();
}

QCoro::Task<std::optional<QString>> ChatDownloads::downloadFileForSaving(QString address, QString fileName)
{
    // Waits through the queue, the attempt and its automatic retries, and gives the path, or
    // nothing when the file did not arrive.
    auto fetching = fileForSaving(std::move(address), std::move(fileName), true);
    co_return co_await fetching;
}

QCoro::Task<std::optional<QString>> ChatDownloads::fileForSaving(QString address, QString fileName, bool untilEnded)
{
    QPointer<ChatDownloads> self(this);
    // Asking for the file to keep or share it is asking for its download.
    resumeCancelled(address, {});
    try {
        // autoDownloadFile() works on a record, so one is made up from the address and the name.
        // The messages that show the file are still updated, since they are found by the address.
        const ChatMessageRecord transient{
            {MessageKeys::id, QStringLiteral("temp_") + QString::number(Clock::currentMs())},
            {MessageKeys::fileUrl, address},
            {MessageKeys::fileName, fileName}};
        if (m_backend.cachedFile) {
            auto lookup = m_backend.cachedFile(address);
            const std::optional<QString> cached = co_await lookup;
            // A copy that was found is returned even if the object has gone meanwhile, as this
            // needs no member; only the steps after it do.
            if (cached && QFileInfo(*cached).isFile())
                co_return cached;
            if (!self)
                co_return std::nullopt;
        }
        auto requesting = autoDownloadFile(transient);
        co_await requesting;
        // Queueing returns at once; the file is there only once its download has ended.
        while (untilEnded && self && !m_disposed && isDownloadPending(address)) {
            // The signal does not say which download ended, so the loop asks about this address
            // again after each one. self comes first in the condition because the object may have
            // been deleted during the wait.
            DirectSignal ended(this, &ChatDownloads::downloadEnded);
            co_await ended;
        }
        if (!self || m_disposed)
            co_return std::nullopt;
        if (const std::optional<QString> known = getFromCache(address); known && QFileInfo(*known).isFile())
            co_return known;
        if (!m_backend.cachedFile)
            co_return std::nullopt;
        // The storage is asked a second time because an attempt that finishes while the screen is
        // hidden stores its file but returns before adding the path to the address cache.
        auto again = m_backend.cachedFile(address);
        const std::optional<QString> now = co_await again;
        if (now && QFileInfo(*now).isFile())
            co_return now;
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<> ChatDownloads::forceRetryDownload(ChatMessageRecord record)
{
    if (!hasValue(record, MessageKeys::fileUrl))
        co_return;
    const QString address = fullAddress(record.value(MessageKeys::fileUrl).toString());
    // autoDownloadFile() ignores a marked address, so a running or waiting download has to be
    // cleared away first. Its transfer is aborted by this call.
    removeDownloadingFile(address);
    startOver(address, record);
    if (isShown()) {
        updateRecordsFor(address, idText(record.value(MessageKeys::id)), [](ChatMessageRecord &shown) {
            shown.insert(MessageKeys::downloadFailed, false);
            shown.insert(MessageKeys::failureReason, QJsonValue::Null);
            shown.insert(MessageKeys::downloadProgress, QJsonValue::Null);
        });
        showNotice({AppLocalizations::current().redownloadingFile(fileNameOf(record)), ScreenNotice::Tone::info, 2000});
    }
    // The usual road from here on: a copy found in the cache is shown without a new transfer, and
    // an address that is still queued keeps its place.
    auto making = autoDownloadFile(record);
    co_await making;
}
