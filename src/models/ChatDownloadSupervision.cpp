/*
 * Looks for downloads that have gone quiet and deals with them in two stages, and separately
 * corrects shown records whose file is already in the address cache. Both checks walk the
 * addresses ChatDownloads has marked and measure the time since lastActivity(); the marks, counts
 * and timers all stay in ChatDownloads. In one run the zombie check goes first, so the deadlock
 * check sees only what that left. A hung address is reported and unmarked, a crawling one is
 * unmarked and requested again after a delay.
 */
#include "models/ChatDownloadSupervision.h"

#include "models/ChatScreenState.h"
#include "services/MessageKeys.h"
#include "utils/Clock.h"
#include "utils/IdText.h"

#include <QFileInfo>
#include <QJsonValue>
#include <QList>
#include <QPair>

#include <optional>
#include <utility>

namespace {

// Becomes the failure reason on the records. It holds none of the words finalFailureNotice()
// searches for, so the notice falls through to the general text with the file name.
const QString kDeadlockReason = QStringLiteral("下载超时，已自动清理");

} // namespace

ChatDownloadSupervision::ChatDownloadSupervision(ChatDownloads &downloads, ChatDownloads::Host host, QObject *parent)
    : QObject(parent), m_downloads(&downloads), m_host(std::move(host))
{
}

void ChatDownloadSupervision::runDownloadChecks()
{
    checkAndCleanupZombieDownloads();
    detectAndFixDeadlockDownloads();
}

void ChatDownloadSupervision::checkAndCleanupZombieDownloads()
{
    if (!m_downloads)
        return;
    const QDateTime now = Clock::currentDateTime();
    bool cleared = false;
    // keys() is a list of its own, so removeDownloadingFile() can take entries out of the hash
    // while the loop runs.
    for (const QString &address : m_downloads->downloadStartTimes().keys()) {
        if (m_downloads->lastActivity(address).msecsTo(now) > qint64(ChatDownloads::watchdogMs)) {
            m_downloads->removeDownloadingFile(address);
            cleared = true;
        }
    }
    if (cleared && isShown() && m_host.rebuild)
        m_host.rebuild();
}

void ChatDownloadSupervision::detectAndFixDeadlockDownloads()
{
    if (!m_downloads)
        return;
    const QDateTime now = Clock::currentDateTime();
    QStringList deadlocked;
    QStringList slow;
    for (const QString &address : m_downloads->downloadStartTimes().keys()) {
        // Whole minutes, rounded down: 299999 ms gives 4 and counts as slow, 300000 ms gives 5 and
        // counts as deadlocked, 119999 ms gives 1 and is left alone.
        const qint64 minutes = m_downloads->lastActivity(address).msecsTo(now) / 60000;
        if (minutes >= 5)
            deadlocked.append(address);
        else if (minutes >= 2)
            slow.append(address);
    }
    const auto firstRecordOf = [this](const QString &address) -> std::optional<ChatMessageRecord> {
        if (!m_host.messages)
            return std::nullopt;
        for (const ChatMessageRecord &shown : m_host.messages()) {
            if (hasValue(shown, MessageKeys::fileUrl)
                && ChatDownloads::fullAddress(shown.value(MessageKeys::fileUrl).toString()) == address)
                return shown;
        }
        return std::nullopt;
    };
    if (!deadlocked.isEmpty()) {
        for (const QString &address : std::as_const(deadlocked)) {
            // With no shown record for the address there is nobody to report to, and only the
            // marks are cleared.
            if (const auto record = firstRecordOf(address))
                m_downloads->handleDownloadFinalFailure(*record, kDeadlockReason);
            m_downloads->removeDownloadingFile(address);
        }
        if (isShown()) {
            if (m_host.rebuild)
                m_host.rebuild();
            if (m_host.showNotice)
                m_host.showNotice({QStringLiteral("已清理 %1 个死锁下载状态").arg(deadlocked.size()),
                                   ScreenNotice::Tone::warning, 3000});
        }
    }
    for (const QString &address : std::as_const(slow)) {
        // Read before the unmarking below, which drops the count. Writing back count + 1 makes
        // these restarts use up the same allowance as the retries after a failure; at the limit
        // the slow transfer is left running.
        const int count = m_downloads->downloadRetryCounts().value(address, 0);
        if (count >= ChatDownloads::maxAutomaticRetries)
            continue;
        const auto record = firstRecordOf(address);
        if (!record)
            continue;
        // The restart ends the crawling transfer first: never two of one address.
        m_downloads->removeDownloadingFile(address);
        m_downloads->setDownloadRetryCount(address, count + 1);
        Clock::singleShot(slowRestartDelayMs, this, [this, restart = *record]() {
            if (isShown())
                m_downloads->autoDownloadFile(restart);
        });
    }
}

void ChatDownloadSupervision::forceRefreshFileStates()
{
    if (!isShown() || !m_host.messages || !m_host.updateRecord)
        return;
    // Collected first and applied after the loop, since updateRecord changes the very records
    // being walked. An exception during the scan therefore leaves every record as it was.
    QList<QPair<QString, QString>> changes;
    try {
        for (const ChatMessageRecord &shown : m_host.messages()) {
            if (!hasValue(shown, MessageKeys::fileUrl))
                continue;
            const std::optional<QString> path =
                m_downloads->getFromCache(ChatDownloads::fullAddress(shown.value(MessageKeys::fileUrl).toString()));
            if (!path || !QFileInfo(*path).isFile())
                continue;
            // Records that already show this path as completed are passed over, so a run that
            // finds nothing new causes no rebuild.
            if (shown.value(MessageKeys::localFilePath).toString() != *path
                || shown.value(MessageKeys::downloadCompleted) != QJsonValue(true))
                changes.append({idText(shown.value(MessageKeys::id)), *path});
        }
    } catch (...) {
        return;
    }
    for (const auto &[id, path] : changes) {
        m_host.updateRecord(id, [&path](ChatMessageRecord &shown) {
            shown.insert(MessageKeys::localFilePath, path);
            shown.insert(MessageKeys::downloadCompleted, true);
            shown.insert(MessageKeys::downloadProgress, QJsonValue::Null);
            shown.insert(MessageKeys::transferSpeed, 0.0);
            shown.insert(MessageKeys::eta, QJsonValue::Null);
        });
    }
    if (!changes.isEmpty() && m_host.rebuild)
        m_host.rebuild();
}
