#include "models/ChatDownloadSupervision.h"
#include "support/ChatDownloadsFixture.h"
#include "support/TestRegistry.h"

#include <QPointer>
#include <QTest>

#include <memory>

// The checks over the downloads of a chat screen, with scripted transfers on the manual
// clock: which silent downloads they keep, restart, fail or clear, and that a slow one
// which keeps moving is never given up.
class ChatDownloadSupervisionTest : public ChatDownloadsFixture
{
    Q_OBJECT
private Q_SLOTS:
    // A slow download that keeps receiving is never given up, neither by the watchdog nor
    // by the 30 s checks, however long it takes.
    void slowButMovingDownloadIsNeverGivenUp()
    {
        request(fileRecord("s", "big.iso"));
        QPointer<ScriptedTransfer> transfer = m_transfers.last();
        for (int step = 1; step <= 50; ++step) { // 25 minutes, 30 s at a time
            m_clock->advance(30000);
            transfer->progress(step * 1024, 100 * 1024);
            m_supervision->runDownloadChecks();
        }
        QVERIFY(!*m_aborted.last());
        QCOMPARE(m_transfers.size(), 1);
        QVERIFY(m_notices.isEmpty());
        transfer->succeed();
        QTRY_COMPARE(record("s").value("downloadCompleted").toBool(), true);
    }

    void checks_data()
    {
        QTest::addColumn<int>("silentMinutes");
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<bool>("shown"); // whether the conversation holds the address
        QTest::addColumn<QString>("outcome"); // "kept", "restarted", "failed", "cleared"
        QTest::newRow("1 min") << 1 << 0 << true << "kept";
        QTest::newRow("2 min") << 2 << 0 << true << "restarted";
        QTest::newRow("4 min, count 2") << 4 << 2 << true << "restarted";
        QTest::newRow("4 min, count 3") << 4 << 3 << true << "kept";
        QTest::newRow("3 min, not shown") << 3 << 0 << false << "kept";
        QTest::newRow("5 min") << 5 << 0 << true << "failed";
        QTest::newRow("9 min, count 3") << 9 << 3 << true << "failed";
        QTest::newRow("5 min, not shown") << 5 << 0 << false << "cleared";
    }

    // The deadlock and zombie checks on one silent download.
    void checks()
    {
        QFETCH(int, silentMinutes);
        QFETCH(int, retryCount);
        QFETCH(bool, shown);
        QFETCH(QString, outcome);
        const QString address = "http://relay.test:8787/api/files/d";
        if (shown) {
            request(fileRecord("d", "卡住.bin"));
        } else {
            startSaving(address, "卡住.bin"); // it waits for the download's end
        }
        QCOMPARE(m_transfers.size(), 1);
        const std::shared_ptr<bool> firstAborted = m_aborted.first();
        m_supervision->runDownloadChecks();
        if (retryCount > 0) {
            // The count as the automatic retries left it.
            const_cast<QHash<QString, int> &>(m_downloads->downloadRetryCounts()).insert(address, retryCount);
        }
        m_clock->advance(qint64(silentMinutes) * 60000);
        m_supervision->checkAndCleanupZombieDownloads();
        m_supervision->detectAndFixDeadlockDownloads();
        if (outcome == "kept") {
            QVERIFY(!*firstAborted);
            QVERIFY(m_downloads->downloadingUrls().contains(address));
            QVERIFY(m_notices.isEmpty());
        } else if (outcome == "restarted") {
            QVERIFY(*firstAborted); // never two transfers of one address
            QCOMPARE(m_downloads->downloadRetryCounts().value(address), retryCount + 1);
            QCOMPARE(m_transfers.size(), 1);
            m_clock->advance(2000);
            QTRY_COMPARE(m_transfers.size(), 2);
            QCOMPARE(m_downloads->runningTransfers(), 1);
            QCOMPARE(m_downloads->downloadRetryCounts().value(address), retryCount + 1);
            QVERIFY(m_notices.isEmpty());
        } else {
            QVERIFY(*firstAborted);
            QVERIFY(!m_downloads->downloadingUrls().contains(address));
            QCOMPARE(m_notices.last().text, QStringLiteral("已清理 1 个死锁下载状态"));
            QCOMPARE(m_notices.last().tone, ScreenNotice::Tone::warning);
            if (outcome == "failed") {
                QCOMPARE(m_notices.size(), 2);
                QCOMPARE(m_notices.first().text, QStringLiteral("文件下载失败: 卡住.bin"));
                QCOMPARE(record("d").value("failureReason").toString(), QStringLiteral("下载超时，已自动清理"));
            } else {
                QCOMPARE(m_notices.size(), 1);
            }
        }
    }
};

VELMORA_TEST(ChatDownloadSupervisionTest)
#include "ChatDownloadSupervisionTest.moc"
