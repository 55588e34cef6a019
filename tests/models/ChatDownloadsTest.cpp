/*
 * Drives the downloads of one chat through scripted transfers and checks the outcome in the
 * message records, the notices and the counters. Two tests are tables over static functions; the
 * others start work with request() or a saving, end transfers by hand through m_transfers and read
 * the result back with record(). Delays follow m_clock and pass only when it is advanced, while
 * the code reacting to a transfer's end may need the event loop, hence the QTRY_ checks and short
 * waits. Transfers and their abort flags are listed in starting order, so an index names one
 * particular attempt.
 */
#include "l10n/AppLocalizations.h"
#include "models/ChatDownloads.h"
#include "support/ChatDownloadsFixture.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <memory>

// The downloads of a chat screen with scripted transfers on the manual clock: the queue
// and its three slots, the retry decision and the notices, the watchdog, the reset, and
// the rules that keep marks and transfers of one address together.
class ChatDownloadsTest : public ChatDownloadsFixture
{
    Q_OBJECT
private Q_SLOTS:
    // A row gives the failure text, the retries already made and the expected decision. The
    // decision rests on the text alone, so rows named "beats" put two telling words into one text
    // to fix which of them wins.
    void shouldRetryDownload_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("retry");
        QTest::newRow("refused") << "connection refused" << 0 << true;
        QTest::newRow("receive timeout") << "receive timeout" << 2 << true;
        // Count 3 is refused although the kind of failure can be retried; the row above allows
        // count 2. An address therefore gets retries at the counts 0, 1 and 2, three in all.
        QTest::newRow("connect timeout, limit") << "connect timeout" << 3 << false;
        QTest::newRow("host not found") << "network error: host not found" << 0 << true;
        QTest::newRow("closed early") << "connection closed before the end of the file" << 1 << true;
        QTest::newRow("socket") << "socket error" << 0 << true;
        // The status has to be found inside a translated sentence. The 5xx rows are retried, while
        // 404, 403 and 204 end the download at once.
        QTest::newRow("503") << "下载失败: HTTP 503" << 0 << true;
        QTest::newRow("502") << "下载失败: HTTP 502" << 2 << true;
        QTest::newRow("500") << "下载失败: HTTP 500" << 0 << true;
        QTest::newRow("404") << "下载失败: HTTP 404" << 0 << false;
        QTest::newRow("403") << "下载失败: HTTP 403" << 0 << false;
        // Both "401" and "timeout" occur here. A timeout alone is retried at such a low count, so
        // false shows that the status is decided first.
        QTest::newRow("401 beats timeout") << "401 timeout" << 0 << false;
        // The text also holds the word "network", which leads to a retry in the "host not found"
        // row; the storage failure has to win over it.
        QTest::newRow("storage beats network") << "storage write failed (network share)" << 0 << false;
        QTest::newRow("no space") << "no space left" << 0 << false;
        QTest::newRow("204") << "下载失败: HTTP 204" << 0 << false;
        QTest::newRow("redirect") << "redirect refused" << 0 << false;
        // A text that matches nothing known is not retried, so a new kind of failure stays final
        // until the decision recognises its text.
        QTest::newRow("unknown") << "未知错误" << 0 << false;
    }

    void shouldRetryDownload()
    {
        QFETCH(QString, failure);
        QFETCH(int, count);
        QFETCH(bool, retry);
        QCOMPARE(ChatDownloads::shouldRetryDownload(failure, count), retry);
    }

    // The notice depends on the record as well as on the failure: the size chooses between two
    // timeout texts, and the name goes into the general one.
    void finalFailureNotice_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<ChatMessageRecord>("record");
        QTest::addColumn<QString>("notice");
        // 62914560 bytes are 60 * 1024 * 1024, which the notice shows as "60.0 MB". The 1000 bytes
        // of the other record, like a missing size, give the short timeout text without a size.
        const ChatMessageRecord big{{"fileName", "电影.mp4"}, {"fileSize", 62914560}};
        const ChatMessageRecord small{{"fileName", "a.txt"}, {"fileSize", 1000}};
        const AppLocalizations &l10n = AppLocalizations::current();
        QTest::newRow("timeout, 60 MiB")
            << "receive timeout" << big
            << QStringLiteral("大文件下载超时，请检查网络连接\n文件大小: 60.0 MB\n建议在WiFi环境下重试");
        QTest::newRow("timeout, small") << "connect timeout" << small << QStringLiteral("文件下载超时，请检查网络连接");
        QTest::newRow("timeout, no size") << "receive timeout" << ChatMessageRecord{}
                                          << QStringLiteral("文件下载超时，请检查网络连接");
        // The expected text is taken from the localizations in use, so this row follows a change
        // of wording there; the literal rows have to be edited by hand.
        QTest::newRow("404") << "下载失败: HTTP 404" << small << l10n.fileNotExistsOrExpired();
        QTest::newRow("403") << "下载失败: HTTP 403" << small << l10n.noPermissionToDownload();
        QTest::newRow("network") << "network error: host not found" << small
                                 << QStringLiteral("网络连接错误，请检查网络设置");
        QTest::newRow("storage") << "storage write failed (code 1)" << small
                                 << QStringLiteral("设备存储空间不足，请清理空间后重试");
        // A refused connection can be retried, yet its final notice is the general one with the
        // file's name and not the network one, which the "network error" row gets.
        QTest::newRow("refused names the file") << "connection refused" << small
                                                << QStringLiteral("文件下载失败: a.txt");
        // An empty record has no fileName, so "unknown_file" takes its place in the notice.
        QTest::newRow("no name") << "下载失败: HTTP 204" << ChatMessageRecord{}
                                 << QStringLiteral("文件下载失败: unknown_file");
        // The text speaks of a timeout, but only in Chinese, and gets the general notice. The
        // timeout notices are shown here for the English texts.
        QTest::newRow("deadlock") << "下载超时，已自动清理" << small << QStringLiteral("文件下载失败: a.txt");
    }

    void finalFailureNotice()
    {
        QFETCH(QString, failure);
        QFETCH(ChatMessageRecord, record);
        QFETCH(QString, notice);
        QCOMPARE(ChatDownloads::finalFailureNotice(failure, record), notice);
    }

    void fourFilesRunThreeAtATime()
    {
        // Files 1 to 3 take the slots and file 4 goes to the queue.
        for (int i = 1; i <= 4; ++i)
            request(fileRecord(QString::number(i), QStringLiteral("f%1.bin").arg(i)));
        QCOMPARE(m_transfers.size(), 3);
        QCOMPARE(m_downloads->activeDownloads(), 3);
        QCOMPARE(m_downloads->downloadQueue().size(), 1);
        // A second request for a running or a queued address starts nothing.
        request(fileRecord("1", "f1.bin"));
        request(fileRecord("4", "f4.bin"));
        QCOMPARE(m_transfers.size(), 3);
        QCOMPARE(m_downloads->downloadQueue().size(), 1);

        // The end of file 1 frees its slot. The queued file starts from there without a further
        // request, but through the event loop, so the check has to wait.
        m_transfers.at(0)->succeed();
        QTRY_COMPARE(m_transfers.size(), 4);
        QCOMPARE(m_transfers.at(3)->address.toString(), QStringLiteral("http://relay.test:8787/api/files/4"));
        // Still 3: the slot of file 1 has passed to file 4, neither lost nor counted twice.
        QCOMPARE(m_downloads->activeDownloads(), 3);
        const ChatMessageRecord done = record("1");
        QCOMPARE(done.value("downloadCompleted").toBool(), true);
        QCOMPARE(done.value("downloadFailed").toBool(), false);
        QVERIFY(QFileInfo(done.value("localFilePath").toString()).isFile());
        // Both path fields have to name the same file after a success.
        QCOMPARE(done.value("filePath"), done.value("localFilePath"));
        // The record keeps its relative address.
        QCOMPARE(done.value("fileUrl").toString(), QStringLiteral("/api/files/1"));
        // Only a lower bound is checked, so the downloads may save the conversation more often
        // without breaking this.
        QVERIFY(m_saves >= 1);
        // The marks are kept under the full address, although the record holds the relative one;
        // looking for "/api/files/1" here would prove nothing.
        QVERIFY(!m_downloads->downloadingUrls().contains("http://relay.test:8787/api/files/1"));
    }

    void cachedFileIsNotFetched()
    {
        const QString path = QDir(m_dir->path()).filePath("cached.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The cache lookup is scripted too and keyed by the full address, so the request for the
        // relative "/api/files/7" finds the file only after the address has been completed.
        m_cached.insert("http://relay.test:8787/api/files/7", path);
        request(fileRecord("7", "cached.png"));
        QCOMPARE(m_transfers.size(), 0);
        QCOMPARE(record("7").value("localFilePath").toString(), path);
        QCOMPARE(record("7").value("downloadCompleted").toBool(), true);
        // The second time the address cache answers.
        m_cached.clear();
        // With m_cached empty and the path taken out of the record, the entry remembered from the
        // first request is the source left for the path.
        m_messages[0].remove("localFilePath");
        request(fileRecord("7", "cached.png"));
        QCOMPARE(record("7").value("localFilePath").toString(), path);
    }

    // Refused four times: three orange notices 5 s apart with the counts 1, 2 and 3,
    // then the red one naming the file with the manual retry, which starts a new cycle.
    void refusedConnectionRetriesThreeTimesThenAsksTheUser()
    {
        request(fileRecord("r", "报告.pdf"));
        const QString address = "http://relay.test:8787/api/files/r";
        // Attempt n is refused, shows notice n and is followed by transfer n + 1 after the delay,
        // so the loop leaves with four transfers and three notices.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            QCOMPARE(m_transfers.size(), attempt);
            m_transfers.last()->finish(DownloadFailure::Refused);
            // The refusal is handled on the event loop. Waiting for its notice before the clock
            // moves makes sure the 5 s are counted from here.
            QTRY_COMPARE(m_notices.size(), attempt);
            QCOMPARE(m_notices.last().text, QStringLiteral("下载失败，5秒后自动重试 (%1/3)").arg(attempt));
            QCOMPARE(m_notices.last().tone, ScreenNotice::Tone::warning);
            QCOMPARE(m_notices.last().durationMs, 5000);
            QCOMPARE(m_downloads->downloadRetryCounts().value(address), attempt);
            QVERIFY(m_downloads->downloadingUrls().contains(address)); // marked while the retry waits
            QCOMPARE(m_downloads->activeDownloads(), 0);                // retries take no slot
            // 4999 ms and then 1 ms more fix the delay at exactly 5000 ms; one large step would
            // also pass with a shorter delay.
            m_clock->advance(4999);
            QCOMPARE(m_transfers.size(), attempt);
            m_clock->advance(1);
            QTRY_COMPARE(m_transfers.size(), attempt + 1);
        }
        m_transfers.last()->finish(DownloadFailure::Refused);
        QTRY_COMPARE(m_notices.size(), 4);
        // A copy, because its action is run further down and leads to another notice; a reference
        // into m_notices might not survive the list growing.
        const ChatNotice final = m_notices.last();
        QCOMPARE(final.text, QStringLiteral("文件下载失败: 报告.pdf"));
        QCOMPARE(final.tone, ScreenNotice::Tone::error);
        QCOMPARE(final.durationMs, 5000);
        QCOMPARE(final.actionLabel, QStringLiteral("手动重试"));
        QCOMPARE(record("r").value("downloadFailed").toBool(), true);
        QCOMPARE(record("r").value("failureReason").toString(), QStringLiteral("connection refused"));
        QVERIFY(!m_downloads->downloadingUrls().contains(address));
        // A minute is far more than the retry delay: after the final failure only the user can
        // start the file again.
        m_clock->advance(60000);
        QCOMPARE(m_transfers.size(), 4);

        // Runs what the notice's button would run. The failure fields leave the record, and the
        // next refusal counts as 1/3 again, so the manual retry has to reset the count as well.
        final.action();
        QTRY_COMPARE(m_transfers.size(), 5);
        QCOMPARE(record("r").value("downloadFailed").toBool(), false);
        QVERIFY(record("r").value("failureReason").isNull());
        m_transfers.last()->finish(DownloadFailure::Refused);
        QTRY_COMPARE(m_notices.size(), 5);
        QCOMPARE(m_notices.last().text, QStringLiteral("下载失败，5秒后自动重试 (1/3)"));
    }

    // Status 404 is not retried, so the first failure is already the final one: a single notice,
    // with the manual retry, and the reason kept in the record.
    void notFoundIsFinalAtOnce()
    {
        request(fileRecord("n", "gone.zip"));
        m_transfers.last()->finish(DownloadFailure::HttpStatus, 404);
        QTRY_COMPARE(m_notices.size(), 1);
        QCOMPARE(m_notices.last().text, AppLocalizations::current().fileNotExistsOrExpired());
        QCOMPARE(m_notices.last().actionLabel, QStringLiteral("手动重试"));
        QCOMPARE(record("n").value("failureReason").toString(), QStringLiteral("下载失败: HTTP 404"));
        m_clock->advance(10000);
        QCOMPARE(m_transfers.size(), 1);
    }

    // The watchdog gives up an address that received nothing for 600 s: the request is
    // aborted and the notice keeps the file's name.
    void watchdogGivesUpASilentDownload()
    {
        request(fileRecord("w", "视频.mp4"));
        // The flag is shared and can still be read after the transfer object is gone, which
        // m_transfers.last() could not promise.
        const std::shared_ptr<bool> aborted = m_aborted.last();
        // One millisecond short of 600 s nothing may happen; the next one triggers the watchdog.
        m_clock->advance(599999);
        QVERIFY(!*aborted);
        m_clock->advance(1);
        QTRY_VERIFY(*aborted);
        QCOMPARE(m_notices.size(), 1);
        QCOMPARE(m_notices.last().text, QStringLiteral("文件下载超时: 视频.mp4"));
        QCOMPARE(m_notices.last().durationMs, 3000);
        // Giving up must clear the mark as well, since a marked address counts as under way and a
        // new request for it would start nothing.
        QVERIFY(m_downloads->downloadingUrls().isEmpty());
        QCOMPARE(m_downloads->runningTransfers(), 0);
        // The aborted attempt's end shows nothing more.
        QTest::qWait(10);
        QCOMPARE(m_notices.size(), 1);
    }

    // An old attempt that ends after a restart (its end was already on its way) neither
    // clears the newer attempt's marks nor schedules retries for it; its file is kept.
    void oldAttemptLeavesTheNewerOneAlone()
    {
        request(fileRecord("o", "old.txt"));
        const QString address = "http://relay.test:8787/api/files/o";
        QPointer<ScriptedTransfer> old = m_transfers.last();
        // Makes the transfer outlast its abort, so that the test can deliver the old attempt's end
        // after the new one has started.
        old->ignoreAbort = true;
        auto forcing = m_downloads->forceRetryDownload(fileRecord("o", "old.txt"));
        QCoro::waitFor(std::move(forcing));
        // The abort was asked for, although the transfer ignores it; the second transfer is the
        // restarted one.
        QVERIFY(*m_aborted.first());
        QCOMPARE(m_transfers.size(), 2);
        QCOMPARE(m_notices.last().text, AppLocalizations::current().redownloadingFile("old.txt"));
        // For a current attempt this refusal would show a retry notice, raise the count to 1 and
        // schedule another transfer. The checks below rule out each of these for an attempt that
        // has been replaced.
        old->finish(DownloadFailure::Refused);
        QTest::qWait(10);
        QVERIFY(m_downloads->downloadingUrls().contains(address));
        QVERIFY(m_downloads->hasWatchdog(address));
        QCOMPARE(m_downloads->downloadRetryCounts().value(address), 0);
        QCOMPARE(m_notices.size(), 1);
        // Passes the full retry delay, so a retry wrongly scheduled by the old attempt would be
        // due now.
        m_clock->advance(5000);
        QCOMPARE(m_transfers.size(), 2);
        // The newer attempt must still be able to finish, which it could not do properly if the
        // old one had taken its marks away.
        m_transfers.last()->succeed();
        QTRY_COMPARE(record("o").value("downloadCompleted").toBool(), true);
    }

    // The reset aborts what runs, empties the queue and gives every slot back; the
    // aborted tasks ending later never open a fourth slot.
    void resetKeepsTheSlotsBounded()
    {
        // Three files run and two wait, so the reset meets both kinds.
        for (int i = 1; i <= 5; ++i)
            request(fileRecord(QString::number(i), QStringLiteral("f%1").arg(i)));
        // The failure is written into the record by hand, because the reset has to clear such
        // marks in the conversation too and not just its own lists.
        m_messages[0].insert("downloadFailed", true);
        m_messages[0].insert("failureReason", "x");
        QCOMPARE(m_transfers.size(), 3);
        m_downloads->resetAllDownloadStates();
        for (const auto &aborted : std::as_const(m_aborted))
            QVERIFY(*aborted);
        // Read without a wait: the slots are free as soon as the reset returns.
        QCOMPARE(m_downloads->activeDownloads(), 0);
        QVERIFY(m_downloads->downloadQueue().isEmpty());
        QVERIFY(m_downloads->downloadingUrls().isEmpty());
        QCOMPARE(m_notices.last().text, QStringLiteral("✅ 已重置所有下载状态"));
        QCOMPARE(m_notices.last().tone, ScreenNotice::Tone::success);
        QCOMPARE(record("1").value("downloadFailed").toBool(), false);
        QVERIFY(record("1").value("failureReason").isNull());
        // Lets the aborted attempts come to their end first. If one of them gave its slot back a
        // second time, the count would fall too low and the five new requests could run more than
        // three transfers.
        QTest::qWait(10);
        for (int i = 11; i <= 15; ++i)
            request(fileRecord(QString::number(i), QStringLiteral("g%1").arg(i)));
        QTest::qWait(10);
        // Transfers and slots are compared separately, because a wrong slot count could look right
        // while too many transfers run.
        QCOMPARE(m_downloads->runningTransfers(), 3);
        QCOMPARE(m_downloads->activeDownloads(), 3);
        QCOMPARE(m_downloads->downloadQueue().size(), 2);
    }

    // The preview of a missing file asks with a record of its own ("unknown_file"); the
    // file keeps the conversation's name and extension.
    void notFoundRetryKeepsTheName()
    {
        // Added to the conversation without a request. The record used for the trigger has another
        // id and name, so the two can be matched only by their address.
        m_messages.append(fileRecord("42", "季度报告.xlsx"));
        auto triggering = m_downloads->triggerFileDownload(
            ChatMessageRecord{{"id", "retry_1"}, {"fileUrl", "/api/files/42"}, {"fileName", "unknown_file"}});
        QCoro::waitFor(std::move(triggering));
        QCOMPARE(m_transfers.size(), 1);
        m_transfers.last()->succeed();
        QTRY_COMPARE(m_adoptedNames.size(), 1);
        QCOMPARE(m_adoptedNames.first(), QStringLiteral("季度报告.xlsx"));
        // The success is written to the conversation's own record, not to the one with the id
        // "retry_1".
        QTRY_COMPARE(record("42").value("downloadCompleted").toBool(), true);
    }

    void progressGivesSpeedAndRemainingTime()
    {
        request(fileRecord("p", "p.bin"));
        ScriptedTransfer *transfer = m_transfers.last();
        m_clock->advance(1000);
        // 512 KiB in 1000 ms give a speed of 512.0, counted in KiB per second. 1024 KiB are left,
        // so the remaining time is 1024 / 512 = 2 s, and the progress is 512 / 1536, a third.
        transfer->progress(512 * 1024, 1536 * 1024);
        ChatMessageRecord shown = record("p");
        QCOMPARE(shown.value("transferSpeed").toDouble(), 512.0);
        QCOMPARE(shown.value("eta").toInteger(), 2);
        QCOMPARE(shown.value("downloadProgress").toDouble(), 1.0 / 3.0);
        // This report would make the progress two thirds, but it comes only 300 ms after the last
        // one shown and is held back, so the record keeps the third.
        m_clock->advance(300);
        transfer->progress(1024 * 1024, 1536 * 1024);
        QCOMPARE(record("p").value("downloadProgress").toDouble(), 1.0 / 3.0);
        transfer->finish(DownloadFailure::HttpStatus, 404);
        // A failed download must leave no progress behind: the value goes away and the speed
        // returns to zero.
        QTRY_VERIFY(record("p").value("downloadProgress").isNull());
        QCOMPARE(record("p").value("transferSpeed").toDouble(), 0.0);
    }

    void addressCacheKeepsTheHundredMostRecent()
    {
        // 101 entries go into room for 100, so exactly one has to leave. Without the read at i ==
        // 50 that would be u0, the oldest; the read makes u1 the least recently used, and u1 is
        // dropped when u100 arrives.
        for (int i = 0; i < 101; ++i) {
            if (i == 50)
                m_downloads->getFromCache("u0"); // a use moves u0 to the recent end
            m_downloads->addToCache(QStringLiteral("u%1").arg(i), QStringLiteral("/p%1").arg(i));
        }
        QCOMPARE(m_downloads->filePathCache().size(), 100);
        QVERIFY(m_downloads->filePathCache().contains("u0"));
        QVERIFY(!m_downloads->filePathCache().contains("u1"));
    }

    // The user's cancel ends the address in whatever state it is: running (aborted, the
    // next queued file takes its slot at once), queued (it leaves the queue) or waiting
    // for a retry (the retry never comes). Nothing fetches it again on its own; the
    // user's own retry does.
    void cancelEndsTheDownload_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("running") << "running";
        QTest::newRow("queued") << "queued";
        QTest::newRow("retry pending") << "retry";
    }

    void cancelEndsTheDownload()
    {
        QFETCH(QString, state);
        // Files 1 to 3 run and 4 is queued. The "queued" row therefore cancels file 4, the other
        // two rows file 1.
        for (int i = 1; i <= 4; ++i)
            request(fileRecord(QString::number(i), QStringLiteral("f%1.bin").arg(i)));
        QCOMPARE(m_transfers.size(), 3);
        const QString id = state == QLatin1String("queued") ? "4" : "1";
        const QString address = "http://relay.test:8787/api/files/" + id;
        if (state == QLatin1String("running")) {
            // Reports that come too soon are held back, so some time has to pass before this one;
            // otherwise there might be no progress for the cancel to remove.
            m_clock->advance(600);
            m_transfers.at(0)->progress(500, 1000);
            QVERIFY(record("1").contains("downloadProgress"));
        } else if (state == QLatin1String("retry")) {
            m_transfers.at(0)->finish(DownloadFailure::Refused); // 1 waits 5 s; 4 takes its slot
            QTRY_COMPARE(m_transfers.size(), 4);
            QVERIFY(m_downloads->downloadingUrls().contains(address));
        }
        // In the queued and retry cases the cancel frees no slot, so the number of transfers must
        // stay as it is here.
        const int started = int(m_transfers.size());

        // The checks follow without a wait: the cancel has to clear marks, queue and watchdog
        // before it returns.
        m_downloads->cancelDownload(record(id));
        QVERIFY(!m_downloads->downloadingUrls().contains(address));
        QVERIFY(!m_downloads->isQueued(address));
        QVERIFY(!m_downloads->hasWatchdog(address));
        QVERIFY(!record(id).contains("downloadProgress"));
        QCOMPARE(record(id).value("downloadCancelled"), QJsonValue(true));
        if (state == QLatin1String("running")) {
            QVERIFY(*m_aborted.at(0));
            QCOMPARE(m_transfers.size(), 4);
            QCOMPARE(m_transfers.at(3)->address.toString(), QStringLiteral("http://relay.test:8787/api/files/4"));
        } else {
            QCOMPARE(m_transfers.size(), started);
        }
        // Three in every case: files 2, 3 and 4 when file 1 was running or waiting for its retry,
        // files 1, 2 and 3 when file 4 left the queue.
        QCOMPARE(m_downloads->activeDownloads(), 3);

        // Nothing brings it back on its own: the retry delay, the automatic road with
        // the record or with a copy that lacks the mark (a sync's), the checks, a freed slot.
        m_clock->advance(10000);
        QTest::qWait(10);
        request(record(id));
        request(fileRecord(id, QStringLiteral("f%1.bin").arg(id)));
        // With the 10 s before and the 3 s after, this stays well under the 600 s of the watchdog,
        // so the other transfers are still there to be finished below.
        m_clock->advance(180000);
        m_supervision->runDownloadChecks();
        m_clock->advance(3000);
        QTest::qWait(10);
        // Ending the other transfers frees their slots, the last chance for the cancelled address
        // to be picked up again.
        for (const QPointer<ScriptedTransfer> &transfer : std::as_const(m_transfers)) {
            if (transfer && transfer->address.toString() != address)
                transfer->succeed();
        }
        QTest::qWait(10);
        QVERIFY(!m_downloads->downloadingUrls().contains(address));
        QVERIFY(!m_downloads->isQueued(address));
        int requested = 0;
        // Each comparison adds 0 or 1. A transfer already deleted has left a null pointer and
        // counts as none, so this finds the transfers still alive for the address.
        for (const QPointer<ScriptedTransfer> &transfer : std::as_const(m_transfers))
            requested += transfer && transfer->address.toString() == address;
        QCOMPARE(requested, 0);

        // The user's retry fetches it and ends the cancellation.
        const int before = int(m_transfers.size());
        // The record passed in still carries the cancel mark, so the manual retry has to override
        // it and then remove the field, not merely set it to false.
        QCoro::waitFor(m_downloads->manualRetryDownload(record(id)));
        QTRY_COMPARE(m_transfers.size(), before + 1);
        QCOMPARE(m_transfers.last()->address.toString(), address);
        QVERIFY(!record(id).contains("downloadCancelled"));
    }

    // A cancel stored with the conversation holds in a later screen too, until the user
    // asks for the file.
    void storedCancelHoldsUntilTheUserAsks()
    {
        // The mark is in the record before the downloads have seen the address, so the record
        // alone has to hold the request back.
        ChatMessageRecord cancelled = fileRecord("s", "s.bin");
        cancelled.insert("downloadCancelled", true);
        request(cancelled);
        QCOMPARE(m_transfers.size(), 0);
        // The same marked record now starts a transfer: triggerFileDownload() counts as the user
        // asking, request() as the automatic road.
        QCoro::waitFor(m_downloads->triggerFileDownload(record("s")));
        QTRY_COMPARE(m_transfers.size(), 1);
        QVERIFY(!record("s").contains("downloadCancelled"));
        m_transfers.last()->succeed();
        QTRY_VERIFY(record("s").value("downloadCompleted").toBool());
    }

    // Closing the screen ends every task at once: the running transfers are aborted and
    // gone, the queue is empty, nothing starts later, and nothing is shown or changed.
    void closedScreenEndsEveryTask()
    {
        for (int i = 1; i <= 4; ++i)
            request(fileRecord(QString::number(i), QStringLiteral("f%1.bin").arg(i)));
        QCOMPARE(m_transfers.size(), 3);
        // Shows that three attempts are alive before the close, so that the zero below means they
        // have ended.
        QCOMPARE(*m_liveRuns, 3);
        // A copy of the whole conversation, compared at the end: closing may not leave a failure,
        // a progress or any other change in a record.
        const ChatMessageList before = m_messages;
        m_downloads->dispose();
        for (const std::shared_ptr<bool> &aborted : std::as_const(m_aborted))
            QVERIFY(*aborted);
        // A null pointer means the object has been deleted. No event loop has turned since
        // dispose(), so the deletion must happen inside it and not be put off.
        for (const QPointer<ScriptedTransfer> &transfer : std::as_const(m_transfers))
            QVERIFY(!transfer);
        QCOMPARE(*m_liveRuns, 0);
        QCOMPARE(m_downloads->runningTransfers(), 0);
        QCOMPARE(m_downloads->activeDownloads(), 0);
        QVERIFY(m_downloads->downloadQueue().isEmpty());
        // Passes both the 5 s retry delay and the 600 s watchdog, so a timer left behind by either
        // would fire here.
        m_clock->advance(700000);
        QTest::qWait(10);
        QCOMPARE(m_transfers.size(), 3); // the queued fourth never starts
        QVERIFY(m_notices.isEmpty());
        QCOMPARE(m_messages, before);
        QCOMPARE(m_saves, 0);
        // A request after the close is ignored, even though all slots are free.
        request(fileRecord("5", "f5.bin"));
        QCOMPARE(m_transfers.size(), 3);
    }

    // The close comes while a retry waits, when no transfer is left to abort; the pending delay
    // itself has to end without fetching the file.
    void closedScreenStartsNoPendingRetry()
    {
        request(fileRecord("c", "c.bin"));
        m_transfers.last()->finish(DownloadFailure::Refused);
        QTRY_COMPARE(m_notices.size(), 1);
        m_shown = false;
        m_downloads->dispose();
        m_clock->advance(700000);
        QTest::qWait(10);
        QCOMPARE(m_notices.size(), 1);
        QCOMPARE(m_transfers.size(), 1);
    }

    // Sharing or opening a file not yet here waits for its download's end, whatever the
    // end: the file after success (also after an automatic retry or with the screen
    // hidden), nothing after a final failure, a cancel, a reset or the downloads closing,
    // and the waiter never stays suspended.
    void savingWaitsForTheDownload_data()
    {
        // The script is a list of steps, split at the commas and run in order by
        // savingWaitsForTheDownload(); the second column says whether the waiter gets a file in
        // the end.
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("file");
        QTest::newRow("success") << "succeed" << true;
        // The "wait" step checks that the first refusal is not taken for the end while a retry is
        // still to come.
        QTest::newRow("retry, then success") << "refuse,wait,retry,succeed" << true;
        // Four refusals are needed: the first attempt and the three retries the limit allows.
        QTest::newRow("retries run out") << "refuse,retry,refuse,retry,refuse,retry,refuse" << false;
        QTest::newRow("final failure") << "404" << false;
        QTest::newRow("cancelled") << "cancel" << false;
        QTest::newRow("cancelled, retry pending") << "refuse,wait,cancel" << false;
        QTest::newRow("cancelled, queued") << "queued,cancel" << false;
        QTest::newRow("queued, then success") << "queued,free,succeed" << true;
        QTest::newRow("reset") << "reset" << false;
        QTest::newRow("watchdog") << "silent" << false;
        // One refusal ends the waiting here, with no retry step, whereas on a shown screen the
        // retry would follow. The row "hidden, retry pending" covers a screen hidden after the
        // retry was scheduled.
        QTest::newRow("hidden, failure") << "hide,refuse" << false;
        QTest::newRow("hidden, success") << "hide,succeed" << true;
        QTest::newRow("hidden, retry pending") << "refuse,hide,retry" << false;
        QTest::newRow("disposed") << "dispose" << false;
        QTest::newRow("destroyed") << "destroy" << false;
    }

    void savingWaitsForTheDownload()
    {
        QFETCH(QString, script);
        QFETCH(bool, file);
        const QString address = "http://relay.test:8787/api/files/v";
        const QStringList steps = script.split(',');
        // The slots are filled before the saving starts, so that its download has to queue; the
        // "queued" step itself later only checks this.
        if (steps.contains("queued")) {
            for (int i = 1; i <= 3; ++i)
                request(fileRecord(QString::number(i), QStringLiteral("f%1.bin").arg(i)));
        }
        // The state is shared with the waiting code, so it can still be read after the downloads
        // have been disposed of or destroyed.
        const std::shared_ptr<Saving> saving = startSaving(address, "保存.txt");
        QTest::qWait(10);
        QVERIFY(!saving->ended);
        // Finds the newest living transfer for the address, since each retry adds another to the
        // list. It is null until one has started, which is why most steps wait for it.
        const auto mine = [&]() -> ScriptedTransfer * {
            ScriptedTransfer *found = nullptr;
            for (const QPointer<ScriptedTransfer> &transfer : std::as_const(m_transfers)) {
                if (transfer && transfer->address.toString() == address)
                    found = transfer;
            }
            return found;
        };
        for (const QString &step : steps) {
            if (step == "succeed") {
                QTRY_VERIFY(mine());
                mine()->succeed();
            } else if (step == "refuse") {
                QTRY_VERIFY(mine());
                mine()->finish(DownloadFailure::Refused);
            } else if (step == "404") {
                mine()->finish(DownloadFailure::HttpStatus, 404);
            } else if (step == "wait") {
                QTest::qWait(10);
                QVERIFY(!saving->ended); // the retry is still to come
            } else if (step == "retry") {
                // The refusal has to be handled before the clock moves; otherwise the delay would
                // begin only after the advance and the retry would not come.
                QTest::qWait(10);
                m_clock->advance(ChatDownloads::retryDelayMs);
            } else if (step == "cancel") {
                // Cancels by the full address, where other tests pass the relative one; both have
                // to lead to the same download.
                m_downloads->cancelDownload(ChatMessageRecord{{"id", "v"}, {"fileUrl", address}});
            } else if (step == "queued") {
                QVERIFY(m_downloads->isQueued(address));
            } else if (step == "free") {
                // The first transfer is file 1, requested before the saving, and its slot goes to
                // the queued file.
                m_transfers.first()->succeed();
            } else if (step == "reset") {
                m_downloads->resetAllDownloadStates();
            } else if (step == "silent") {
                m_clock->advance(ChatDownloads::watchdogMs);
            } else if (step == "hide") {
                m_shown = false;
            } else if (step == "dispose") {
                m_downloads->dispose();
                QVERIFY(saving->ended); // at once: no event loop may turn after it
            } else if (step == "destroy") {
                // From here on m_downloads is null, so the checks after the loop use only what the
                // fixture keeps itself.
                m_downloads.reset();
                QVERIFY(saving->ended);
            }
        }
        QTRY_VERIFY(saving->ended);
        QCOMPARE(bool(saving->path), file);
        if (file) {
            QVERIFY(QFileInfo(*saving->path).isFile());
            // The waiter must get the very file stored in the cache for this address.
            QCOMPARE(*saving->path, m_cached.value(address));
        }
        // The living attempts have to equal the transfers that are neither deleted nor ended. In
        // "queued, then success" four were started and two of them ended, so two are left.
        QCOMPARE(*m_liveRuns, int(m_transfers.size()) - int(std::count_if(m_transfers.cbegin(), m_transfers.cend(),
                                   [](const QPointer<ScriptedTransfer> &t) { return !t || t->ended; })));
    }

    // Whether an address is queued, and where it waits, answer as a walk through the
    // queue does, at every step the queue changes: tasks queued behind the three
    // slots, one cancelled from the middle, the first taking a freed slot, tasks added
    // directly (a second one for an address, one without an address text), the reset.
    void queueIndexAnswersAsTheQueue()
    {
        QStringList addresses;
        // Asks the index and the walk about each address collected so far and names the step at
        // the first difference. QFAIL leaves only this lambda; the failure is recorded all the
        // same.
        const auto check = [&](const char *step) {
            for (const QString &address : std::as_const(addresses)) {
                if (m_downloads->isQueued(address) != scannedIsQueued(address)
                    || m_downloads->queuePosition(address) != scannedPosition(address))
                    QFAIL(qPrintable(QStringLiteral("%1: %2 queued %3 at %4, the queue says %5 at %6")
                                         .arg(QLatin1String(step), address)
                                         .arg(m_downloads->isQueued(address))
                                         .arg(m_downloads->queuePosition(address))
                                         .arg(scannedIsQueued(address))
                                         .arg(scannedPosition(address))));
            }
        };
        // Files 1 to 3 run and 4 to 8 wait at the positions 1 to 5. File 5 has a complete address
        // on another host, so the index also meets an address that did not start as a relative
        // one.
        for (int i = 1; i <= 8; ++i) {
            const QString url = i == 5 ? QStringLiteral("https://elsewhere.test/f5") : QStringLiteral("/api/files/%1").arg(i);
            addresses.append(ChatDownloads::fullAddress(url));
            request(fileRecord(QString::number(i), QStringLiteral("f%1.bin").arg(i), url));
        }
        // The empty address is asked about too, because a task whose fileUrl is not text is added
        // further down.
        addresses.append(QString());
        QCOMPARE(m_downloads->downloadQueue().size(), 5);
        QCOMPARE(m_downloads->queuePosition(addresses.at(3)), 1);
        check("queued");
        // File 6 leaves from the middle, so 7 and 8 must each move up by one: 4, 5, 7, 8.
        m_downloads->cancelDownload(fileRecord("6", "f6.bin"));
        QCOMPARE(m_downloads->downloadQueue().size(), 4);
        check("cancelled");
        // File 4 leaves the front for the freed slot, and the positions of all the tasks behind it
        // change.
        m_transfers.at(0)->succeed();
        QTRY_COMPARE(m_transfers.size(), 4);
        check("started");
        // Bypasses request(), which would start nothing for an address already queued. The address
        // of file 7 now has two tasks, and its position must stay that of the first.
        m_downloads->addToDownloadQueue(QJsonObject{{"message", fileRecord("7b", "f7.bin", "/api/files/7").toJson()}});
        // The fileUrl is a number, which toString() turns into an empty text, so the index must
        // cope with a task that has no usable address.
        m_downloads->addToDownloadQueue(QJsonObject{{"message", QJsonObject{{"id", "n"}, {"fileUrl", 42}}}});
        check("added");
        m_transfers.at(1)->succeed();
        QTRY_COMPARE(m_transfers.size(), 5);
        check("started again");
        // One cancel meets two tasks for the same address, so the queue can change in two places
        // at once and the index has to follow both.
        m_downloads->cancelDownload(fileRecord("7", "f7.bin"));
        check("both cancelled");
        m_downloads->resetAllDownloadStates();
        QVERIFY(m_downloads->downloadQueue().isEmpty());
        check("reset");
    }

    // The owner going away with downloads under way (the program ending) ends their
    // attempts inside the destructor: no attempt stays suspended, no transfer outlives it.
    void destroyedWhileDownloadingEndsItsAttempts()
    {
        request(fileRecord("a", "a.bin"));
        request(fileRecord("b", "b.bin"));
        QCOMPARE(*m_liveRuns, 2);
        // Destroys the owner. The checks come straight after it with no turn of the event loop, so
        // abort, deletion and the end of the attempts all have to happen in the destructor.
        m_downloads.reset();
        QVERIFY(*m_aborted.at(0));
        QVERIFY(*m_aborted.at(1));
        QVERIFY(!m_transfers.at(0));
        QVERIFY(!m_transfers.at(1));
        QCOMPARE(*m_liveRuns, 0);
        QVERIFY(m_notices.isEmpty());
    }

private:
    // The queue's answers as a walk through it gives them.
    bool scannedIsQueued(const QString &address) const
    {
        // A fileUrl that is not text is read as an empty string and still compared here, whereas
        // scannedPosition() skips such a task. For the empty address the two answers may therefore
        // differ, and the index has to match each of them.
        for (const QJsonObject &task : m_downloads->downloadQueue()) {
            if (ChatDownloads::fullAddress(task.value("message").toObject().value("fileUrl").toString()) == address)
                return true;
        }
        return false;
    }

    // Positions count from 1, and 0 means not queued. The first match wins, so an address with two
    // tasks is reported at the earlier one.
    int scannedPosition(const QString &address) const
    {
        const QList<QJsonObject> &queue = m_downloads->downloadQueue();
        for (qsizetype i = 0; i < queue.size(); ++i) {
            const QJsonValue url = queue.at(i).value("message").toObject().value("fileUrl");
            if (url.isString() && !url.toString().isEmpty() && ChatDownloads::fullAddress(url.toString()) == address)
                return int(i) + 1;
        }
        return 0;
    }
};

// The class has Q_OBJECT in a .cpp file, so the moc output must be included in this same file,
// after the class definition; without it the meta-object code would be missing at link time.
VELMORA_TEST(ChatDownloadsTest)
#include "ChatDownloadsTest.moc"
