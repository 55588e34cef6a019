#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "screens/ChatScreen.h"
#include "services/LocalStorageService.h"
#include "support/ScriptedTransfer.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IdText.h"
#include "widgets/ChatInputArea.h"
#include "widgets/FloatingNotice.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListView.h"
#include "widgets/ModalDialog.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

QStringList labelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

} // namespace

// The chat screen's downloads as the user sees them: a received file downloading (its
// progress in the bubble) and one that failed (red notice with the manual retry, the
// details dialog from the bubble), the maintenance sheet and the storage dialog with the
// figures of the real data directory. With VELMORA_SCREENSHOT_DIR set, each state is
// also written there as a PNG.
class ChatScreenDownloadsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TestEnvironment::wipeAppData(); }
    void cleanup() { m_held.reset(); }
    // A closed screen's scroll-to-end retries sleep on for up to 4 s; they end before the
    // binary does, or their frames would be reported as leaks.
    void cleanupTestCase() { QTest::qWait(4500); }

    void downloadingAndFailedFilesAndTheDialogs()
    {
        const ConversationRecord conversation{{"id", "group_g15"}, {"type", "group"}, {"groupData", QJsonObject{{"id", "g15"}}}};
        const ChatMessageList records{
            QJsonObject{{"id", "1"}, {"text", "两个文件给你 📁"}, {"timestamp", "2024-01-10T10:00:00.000Z"},
                        {"isMe", false}, {"status", "sent"}},
            QJsonObject{{"id", "2"}, {"text", ""}, {"fileType", "video"}, {"fileName", "旅行视频.mp4"},
                        {"fileUrl", "/api/files/video"}, {"fileSize", 73400320},
                        {"timestamp", "2024-01-10T10:00:05.000Z"}, {"isMe", false}, {"status", "sent"}},
            QJsonObject{{"id", "3"}, {"text", ""}, {"fileType", "document"}, {"fileName", "过期的合同.pdf"},
                        {"fileUrl", "/api/files/gone"}, {"fileSize", 250000},
                        {"timestamp", "2024-01-10T10:00:09.000Z"}, {"isMe", false}, {"status", "sent"}},
        };
        const auto [window, screen, transfers, addresses] = openHeld(conversation, records);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(screen->messageModel()->rowCount(), 3);
        // Opening requests both received files; each one transfer.
        QTRY_COMPARE(transfers.size(), 2);
        QVERIFY(addresses.contains(AppSettings::instance().serverUrl() + "/api/files/video"));

        // The video downloads: 45 % after more than the 500 ms between updates.
        QTest::qWait(600);
        transfers.at(0)->progress(33030144, 73400320);
        QTRY_VERIFY(screen->state()->messages().at(1).value("downloadProgress").toDouble() > 0.44);
        QTRY_VERIFY(screen->messageModel()->data(screen->messageModel()->index(1, 0),
                                                MessageListModel::DownloadProgressRole).toDouble() > 0.44);
        // The contract: 404, final at once.
        transfers.at(1)->finish(DownloadFailure::HttpStatus, 404);
        QTRY_VERIFY(screen->state()->messages().at(2).value("downloadFailed").toBool());
        FloatingNotice *notice = FloatingNotice::current(screen);
        QVERIFY(notice);
        QCOMPARE(notice->tone(), NoticeTone::error);
        QTest::qWait(300);
        shoot(window, "downloads-progress-and-failed.png");

        // The failed bubble's "Details" button opens its details.
        QVERIFY(clickFileAction(screen, QStringLiteral("3"), QStringLiteral("details")));
        ModalDialog *details = window.findChild<ModalDialog *>(QStringLiteral("downloadErrorDetailsDialog"));
        QVERIFY(details);
        QTRY_VERIFY(details->isOpen());
        const QStringList detailTexts = labelTexts(details);
        QVERIFY(detailTexts.contains(QStringLiteral("过期的合同.pdf")));
        QVERIFY(detailTexts.contains(QStringLiteral("下载失败: HTTP 404")));
        QVERIFY(detailTexts.contains(QStringLiteral("0/3")));
        QTest::qWait(300);
        shoot(window, "download-error-details.png");
        // "重试下载" closes it and downloads the file again through the queue.
        details->button(QStringLiteral("重试下载"))->click();
        QTRY_COMPARE(transfers.size(), 3);
        QVERIFY(!screen->state()->messages().at(2).value("downloadFailed").toBool());

        // The maintenance sheet (a long press on the field) and its diagnostics entry.
        Q_EMIT screen->inputArea()->maintenanceMenuRequested();
        ModalDialog *sheet = window.findChild<ModalDialog *>(QStringLiteral("maintenanceSheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->isOpen());
        QTest::qWait(300);
        shoot(window, "maintenance-sheet.png");
        QPushButton *diagnostics = nullptr;
        for (QPushButton *button : sheet->content()->findChildren<QPushButton *>()) {
            if (button->accessibleName() == QStringLiteral("调试信息"))
                diagnostics = button;
        }
        QVERIFY(diagnostics);
        diagnostics->click();
        QTRY_VERIFY(window.findChild<ModalDialog *>(QStringLiteral("storageInfoDialog")));
        ModalDialog *storage = window.findChild<ModalDialog *>(QStringLiteral("storageInfoDialog"));
        QTRY_VERIFY(storage->isOpen());
        const AppLocalizations &l10n = AppLocalizations::current();
        const QStringList storageTexts = labelTexts(storage);
        QVERIFY(storageTexts.contains(LocalStorageService::instance().getPermanentStoragePath()));
        QVERIFY(storageTexts.contains(l10n.interfaceMessages(3)));
        QVERIFY(storageTexts.contains(l10n.websocketConnectionStatus(l10n.websocketDisconnected())));
        QTest::qWait(300);
        shoot(window, "storage-diagnostics.png");
        // Its reset ends every transfer and clears every mark.
        storage->button(QStringLiteral("重置下载状态"))->click();
        QTRY_VERIFY(screen->state()->downloads().downloadingUrls().isEmpty());
        QCOMPARE(screen->state()->downloads().runningTransfers(), 0);
    }

    // The close buttons of the transfer panels ask first, for an upload as for a
    // download: "Continue Transfer" changes nothing, "Confirm Cancel" cancels (the
    // download's transfer is aborted and its panel goes).
    void transferPanelCancelsAskFirst()
    {
        const ConversationRecord conversation{{"id", "group_g16c"}, {"type", "group"}, {"groupData", QJsonObject{{"id", "g16c"}}}};
        const ChatMessageList records{
            QJsonObject{{"id", "u"}, {"text", ""}, {"fileType", "document"}, {"fileName", "上传.bin"},
                        {"fileSize", 400000}, {"timestamp", "2024-01-10T10:00:00.000Z"}, {"isMe", true},
                        {"status", "uploading"}, {"uploadProgress", 0.3}},
            QJsonObject{{"id", "d"}, {"text", ""}, {"fileType", "document"}, {"fileName", "下载.bin"},
                        {"fileUrl", "/api/files/held"}, {"fileSize", 400000},
                        {"timestamp", "2024-01-10T10:00:05.000Z"}, {"isMe", false}, {"status", "sent"}},
        };
        const auto [window, screen, transfers, addresses] = openHeld(conversation, records);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(transfers.size(), 1);
        QTest::qWait(600);
        transfers.at(0)->progress(100000, 400000);
        QTRY_VERIFY(screen->state()->messages().at(1).contains("downloadProgress"));

        const AppLocalizations &l10n = AppLocalizations::current();
        const auto recordOf = [screen](const QString &id) {
            return screen->state()->messages().at(screen->state()->indexOfMessage(id));
        };
        const auto ask = [&](const QString &id, const QString &action, const QString &title) -> ModalDialog * {
            Q_EMIT screen->messageList()->fileActionRequested(id, action);
            ModalDialog *dialog = nullptr;
            if (!QTest::qWaitFor([&]() { return (dialog = ModalDialog::topDialog(&window)) && dialog->isOpen(); }, 5000)) {
                qWarning().noquote() << action << "opened no dialog";
                return nullptr;
            }
            if (dialog->titleText() != title) {
                qWarning().noquote() << action << "opened" << dialog->titleText() << "instead of" << title;
                return nullptr;
            }
            return dialog;
        };

        ModalDialog *dialog = ask("u", "cancelUpload", l10n.cancelUpload());
        QVERIFY(dialog);
        QCOMPARE(recordOf("u").value("status").toString(), QStringLiteral("uploading"));
        dialog->button(l10n.continueTransfer())->click();
        QTRY_VERIFY(!ModalDialog::topDialog(&window));
        QTest::qWait(50);
        QCOMPARE(recordOf("u").value("status").toString(), QStringLiteral("uploading"));
        dialog = ask("u", "cancelUpload", l10n.cancelUpload());
        QVERIFY(dialog);
        dialog->button(l10n.confirmCancel())->click();
        QTRY_COMPARE(recordOf("u").value("status").toString(), QStringLiteral("cancelled"));
        QTRY_VERIFY(!ModalDialog::topDialog(&window));

        dialog = ask("d", "cancelDownload", l10n.cancelDownload());
        QVERIFY(dialog);
        QVERIFY(labelTexts(dialog).contains(l10n.confirmCancelDownload()));
        QVERIFY(recordOf("d").contains("downloadProgress"));
        dialog->button(l10n.confirmCancel())->click();
        QTRY_VERIFY(!recordOf("d").contains("downloadProgress"));
        QVERIFY(screen->state()->downloads().downloadingUrls().isEmpty());
        QCOMPARE(screen->state()->downloads().runningTransfers(), 0);
        QTRY_VERIFY(!transfers.at(0)); // aborted and gone
        FloatingNotice *notice = FloatingNotice::current(screen);
        QVERIFY(notice);
        QCOMPARE(notice->text(), l10n.downloadCancelled());
        QTest::qWait(200);
        QCOMPARE(transfers.size(), 1); // not started again by its preview
    }

private:
    // A chat screen of the stored conversation in its window; its downloads run until
    // the test ends them.
    struct HeldScreen
    {
        QList<QPointer<ScriptedTransfer>> transfers;
        QStringList addresses;
        QWidget window;
        ChatScreen *screen = nullptr;
    };

    struct HeldParts
    {
        QWidget &window;
        ChatScreen *screen;
        const QList<QPointer<ScriptedTransfer>> &transfers;
        const QStringList &addresses;
    };

    // Opens the held screen, which lives until the test ends, and answers its parts; when
    // the opening fails the test has failed.
    HeldParts openHeld(const ConversationRecord &conversation, const ChatMessageList &records)
    {
        m_held = std::make_unique<HeldScreen>();
        open(*m_held, conversation, records);
        return {m_held->window, m_held->screen, m_held->transfers, m_held->addresses};
    }

    static void open(HeldScreen &held, const ConversationRecord &conversation, const ChatMessageList &records)
    {
        auto storing = LocalStorageService::instance().saveChatMessages(idText(conversation.value("id")), records);
        QVERIFY(QCoro::waitFor(std::move(storing)));
        ChatScreenState::Backend backend;
        backend.getGroupMessages = [](QString, int) -> QCoro::Task<QJsonObject> {
            co_return QJsonObject{{"success", true}, {"messages", QJsonArray{}}};
        };
        backend.downloads = ChatDownloads::Backend::live();
        backend.downloads.startTransfer = [&held](QUrl address, QString) -> std::unique_ptr<DownloadTransfer> {
            auto transfer = std::make_unique<ScriptedTransfer>();
            held.transfers.append(transfer.get());
            held.addresses.append(address.toString());
            return transfer;
        };
        held.window.resize(900, 640);
        auto *layout = new QVBoxLayout(&held.window);
        layout->setContentsMargins(0, 0, 0, 0);
        held.screen = new ChatScreen(new ChatScreenState(conversation, backend), &held.window);
        layout->addWidget(held.screen);
        held.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&held.window));
    }

    // Clicks, in the list's viewport, a point of the message's file part where the painted
    // part has the named button; false when the row shows no such button.
    static bool clickFileAction(ChatScreen *screen, const QString &id, const QString &action)
    {
        MessageListView *list = screen->messageList();
        MessageListModel *model = screen->messageModel();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            if (index.data(MessageListModel::IdRole).toString() != id)
                continue;
            list->scrollTo(index);
            list->layoutNow();
            const QRect rowRect = list->visualRect(index);
            const QRect file = list->bubbleDelegate()->geometry(rowRect, index).file;
            QRect button;
            for (int y = file.top(); y <= file.bottom(); y += 2) {
                for (int x = file.left(); x <= file.right(); x += 2) {
                    if (list->bubbleDelegate()->fileActionAt(file, index, QPoint(x, y)) == action)
                        button |= QRect(x, y, 1, 1);
                }
            }
            if (button.isEmpty())
                return false;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, button.center());
            return true;
        }
        return false;
    }

    static void shoot(QWidget &window, const QString &name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        QCoreApplication::processEvents();
        if (!dir.isEmpty())
            window.grab().save(QDir(dir).filePath(name));
    }

    std::unique_ptr<HeldScreen> m_held;
};

VELMORA_TEST(ChatScreenDownloadsTest)
#include "ChatScreenDownloadsTest.moc"
