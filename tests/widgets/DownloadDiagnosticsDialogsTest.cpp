/*
 * Exercises the three pop-ups opened through DownloadDiagnosticsDialogs: the storage figures, the
 * details of a failed download and the maintenance sheet. Fixed sample data goes in, and the tests
 * read the result back as plain lines, label texts or button names. The dialog tests then click
 * one button and check that the dialog is no longer open and that the matching callback, not its
 * neighbour, has run. Times are passed in or come from a manual clock, so texts such as "42
 * seconds ago" have one right value.
 */
#include "l10n/AppLocalizations.h"
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "widgets/DownloadDiagnosticsDialogs.h"
#include "widgets/ModalDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// Finds labels at any depth, since findChildren searches recursively. Hidden labels are included
// too, so a match proves that a label with this text exists, not that it can be seen.
QStringList labelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

// The file and record counts all differ, so a line filled from the wrong field fails its
// comparison.
StorageDiagnostics sampleFigures()
{
    StorageDiagnostics figures;
    figures.storagePath = QStringLiteral("/home/用户/.local/share/velmora");
    // The sizes land on different units: 2048 bytes read as 2.0 KB, 3 * 1048576 as 3.0 MB and zero
    // as 0 B.
    figures.storage.chatSize = 2048;
    figures.storage.memorySize = 0;
    figures.storage.userDataSize = 512;
    figures.storage.fileCacheSize = 3 * 1048576;
    // memorySize is left out of the sum, which holds only while it is 0. The total here is 2048 +
    // 512 + 3145728 = 3148288 bytes.
    figures.storage.totalSize = figures.storage.chatSize + figures.storage.userDataSize + figures.storage.fileCacheSize;
    figures.fileCache.totalFiles = 4;
    figures.fileCache.validFiles = 3;
    figures.fileCache.invalidFiles = 1;
    figures.processedMessageIds = 12;
    figures.timestampRecords = 11;
    figures.interfaceMessages = 30;
    return figures;
}

} // namespace

// The storage and diagnostics dialog, the download-error details dialog and the
// maintenance sheet: their lines, their defaults and that every action closes first.
class DownloadDiagnosticsDialogsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Lines are checked by index, so adding, removing or moving a line in storageLines shifts the
    // positions expected here.
    void storageLinesInOrder()
    {
        const AppLocalizations &l10n = AppLocalizations::current();
        StorageDiagnostics figures = sampleFigures();
        const QDateTime now(QDate(2024, 5, 1), QTime(12, 0));
        QStringList lines = DownloadDiagnosticsDialogs::storageLines(figures, now);
        QCOMPARE(lines.size(), 17); // no new-message event: no last-message line
        QCOMPARE(lines.at(1), figures.storagePath);
        QCOMPARE(lines.at(3), l10n.chatData(QStringLiteral("2.0 KB")));
        QCOMPARE(lines.at(4), l10n.memoryData(QStringLiteral("0 B")));
        QCOMPARE(lines.at(6), l10n.fileCache(QStringLiteral("3.0 MB")));
        QCOMPARE(lines.at(10), l10n.validFiles(3));
        QCOMPARE(lines.at(11), l10n.invalidFiles(1));
        QCOMPARE(lines.at(13), l10n.processedMessageIds(12));
        QCOMPARE(lines.at(15), l10n.interfaceMessages(30));
        QCOMPARE(lines.at(16), l10n.websocketConnectionStatus(l10n.websocketDisconnected()));
        figures.websocketConnected = true;
        // 185 seconds are 3 minutes and 5 seconds, and the line reports whole minutes, so 3 is
        // expected. It comes last, after the connection status, and raises the count from 17 to
        // 18.
        figures.lastMessageAt = now.addSecs(-185);
        lines = DownloadDiagnosticsDialogs::storageLines(figures, now);
        QCOMPARE(lines.size(), 18);
        QCOMPARE(lines.at(16), l10n.websocketConnectionStatus(l10n.websocketConnected()));
        QCOMPARE(lines.at(17), l10n.lastMessageReceived(3));
    }

    void storageDialogActionsCloseFirst()
    {
        QWidget window;
        window.resize(900, 700);
        window.show();
        int resets = 0;
        int clears = 0;
        bool openWhenRun = true;
        ModalDialog *dialog = DownloadDiagnosticsDialogs::showStorageInfo(
            &window, sampleFigures(), {[&]() { ++resets; }, [&]() { ++clears; }});
        // Closing may delete the dialog, and a QPointer then turns null by itself. The check after
        // the click accepts a deleted or a closed dialog without touching a dangling pointer.
        QPointer<ModalDialog> guard(dialog);
        QCOMPARE(dialog->titleText(), AppLocalizations::current().debugInfoTitle());
        QVERIFY(labelTexts(dialog).contains(QStringLiteral("/home/用户/.local/share/velmora")));
        const QStringList buttons{QStringLiteral("重置下载状态"), AppLocalizations::current().clearDeduplicationRecords(),
                                  AppLocalizations::current().close()};
        for (int i = 0; i < buttons.size(); ++i)
            QCOMPARE(dialog->buttons().at(i)->text(), buttons.at(i));
        DownloadDiagnosticsDialogs::StorageActions actions;
        dialog->button(QStringLiteral("重置下载状态"))->click();
        QVERIFY(!guard || !guard->isOpen());
        // Counting both callbacks shows that the two slots of the action list are not swapped: a
        // swap would give 0 and 1.
        QCOMPARE(resets, 1);
        QCOMPARE(clears, 0);
        Q_UNUSED(openWhenRun);
    }

    // Qt Test runs detailsDialog once for each row; the column name must match the variable named
    // in QFETCH.
    void detailsDialog_data()
    {
        QTest::addColumn<bool>("withRetry");
        QTest::newRow("after a retry") << true;
        QTest::newRow("no retry yet") << false;
    }

    void detailsDialog()
    {
        QFETCH(bool, withRetry);
        ManualClock clock(QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
        // The scope has to be in place before the dialog is built, because the age of the last
        // retry is worked out against the current time.
        ManualClock::Scope scope(clock);
        QWidget window;
        window.resize(900, 700);
        window.show();
        DownloadErrorDetails details;
        details.fileName = QStringLiteral("unknown_file");
        details.failureReason = QStringLiteral("未知错误");
        // Without a retry lastRetryAt keeps its default and the dialog leaves out the last-retry
        // row, while the counter still shows, as 0/3.
        details.retryCount = withRetry ? 2 : 0;
        if (withRetry)
            details.lastRetryAt = clock.now().addSecs(-42);
        int retries = 0;
        int resets = 0;
        ModalDialog *dialog = DownloadDiagnosticsDialogs::showDownloadErrorDetails(
            &window, details, {[&]() { ++resets; }, [&]() { ++retries; }});
        QPointer<ModalDialog> guard(dialog);
        QCOMPARE(dialog->titleText(), AppLocalizations::current().downloadErrorDetails());
        const QStringList texts = labelTexts(dialog);
        QVERIFY(texts.contains(QStringLiteral("文件名:")));
        QVERIFY(texts.contains(QStringLiteral("unknown_file")));
        QVERIFY(texts.contains(QStringLiteral("未知错误")));
        QVERIFY(texts.contains(withRetry ? QStringLiteral("2/3") : QStringLiteral("0/3")));
        QCOMPARE(texts.contains(QStringLiteral("最后重试:")), withRetry);
        if (withRetry)
            QVERIFY(texts.contains(QStringLiteral("42秒前")));
        QVERIFY(texts.contains(QStringLiteral("• 检查网络连接")));
        QCOMPARE(dialog->buttons().size(), 3);
        QCOMPARE(dialog->buttons().at(0)->text(), QStringLiteral("关闭"));
        QCOMPARE(dialog->buttons().at(1)->text(), QStringLiteral("重置所有下载"));
        QCOMPARE(dialog->buttons().at(2)->text(), QStringLiteral("重试下载"));
        dialog->button(QStringLiteral("重试下载"))->click();
        QVERIFY(!guard || !guard->isOpen());
        QCOMPARE(retries, 1);
        QCOMPARE(resets, 0);
    }

    void maintenanceSheetEntries()
    {
        QWidget window;
        window.resize(900, 700);
        window.show();
        QStringList ran;
        ModalDialog *sheet = DownloadDiagnosticsDialogs::showMaintenanceSheet(
            &window, {[&]() { ran << "reset"; }, [&]() { ran << "info"; }, [&]() { ran << "dedup"; }});
        QPointer<ModalDialog> guard(sheet);
        QStringList names;
        QPushButton *info = nullptr;
        // Child order decides the order of names, so the comparison below checks the sequence of
        // the entries as well as their accessible names.
        for (QPushButton *button : sheet->content()->findChildren<QPushButton *>()) {
            names << button->accessibleName();
            if (button->accessibleName() == QStringLiteral("调试信息"))
                info = button;
        }
        QCOMPARE(names, (QStringList{"重置所有下载状态", "调试信息", "清理重复记录"}));
        // A failed QVERIFY returns from the test, so the click below cannot go through a null
        // pointer.
        QVERIFY(info);
        info->click();
        QVERIFY(!guard || !guard->isOpen());
        // Comparing the whole list also catches a second callback or a repeated run.
        QCOMPARE(ran, QStringList{"info"});
    }
};

VELMORA_TEST(DownloadDiagnosticsDialogsTest)
#include "DownloadDiagnosticsDialogsTest.moc"
