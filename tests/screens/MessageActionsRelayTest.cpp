/*
 * Exercises message actions and links in a real chat screen connected to a relay, with two devices
 * set up once for all cases. Device B sends a message, openScreen() shows the conversation as
 * device A, and the case then clicks through the menu, the dialog or the link. Results are checked
 * outside the screen as well: in the relay history, the stored conversation, the clipboard, a file
 * written by a fake file manager, or a recording launcher. Network and storage steps finish later,
 * so they are awaited with explicit timeouts.
 */
#include "config/AppSettings.h"
#include "models/ChatMessageActions.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "platform/LinkLauncher.h"
#include "screens/ChatScreen.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketService.h"
#include "support/RelayChatFixture.h"
#include "support/TestRegistry.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "widgets/MessageActionMenu.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListView.h"
#include "widgets/ModalDialog.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

// Records what would have been opened; every scheme counts as handled.
class RecordingLauncher : public LinkLauncher
{
public:
    // Answers true for http and https only, although launch() below accepts any URL. Both note the
    // URL first, so a refused one still appears in checked.
    QCoro::Task<bool> canLaunch(QUrl url) override
    {
        checked << url.toString();
        co_return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
    }
    bool launch(const QUrl &url) override
    {
        launched << url.toString();
        return true;
    }
    QStringList checked;
    QStringList launched;
};

// Returns the first visible button with exactly this accessible name, or nullptr. Hidden buttons
// are passed over, which lets the same function prove that an entry is not offered.
QAbstractButton *rowLabelled(QWidget *root, const QString &label)
{
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
        if (button->accessibleName() == label && button->isVisible())
            return button;
    }
    return nullptr;
}

// A file manager that notes the folder it was asked to open.
QString fakeFileManager(const QDir &dir)
{
    // The file must bear this name, since it is found by searching PATH for xdg-open.
    const QString path = dir.filePath(QStringLiteral("xdg-open"));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    // The script writes its first argument to a file called "opened" in its own directory. printf
    // '%s' adds no newline, so the content can be compared with the path as it is.
    script.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

// The message actions and links of an open chat screen against the relay, as a person
// uses them: the action menu's entries and the delete dialog clicked, the relay's
// history and the stored conversation looked at afterwards; the clipboard read back;
// the folder handed to a file manager on PATH; a link in a received message clicked.
class MessageActionsRelayTest : public QObject, protected RelayChatFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // An empty string means success; anything else is the reason, which becomes the failure
        // message.
        const QString failure = setUpDevices(QStringLiteral("k16"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanup()
    {
        // The window goes first, so the chat screen inside it is gone before the launcher is
        // changed.
        m_window.reset();
        LinkLauncher::setInstance(nullptr);
        QTest::qWait(100);
    }

    void cleanupTestCase()
    {
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
    }

    void deleteThroughTheMenuRoundTrips()
    {
        const QString text = QStringLiteral("要删除的消息 🗑️");
        QVERIFY(sendTextAsB(text));
        // This second message is the control: it must survive the deletion, and its appearance in
        // the reopened screen shows that the conversation has loaded.
        QVERIFY(sendTextAsB(QStringLiteral("留下的消息")));
        ChatScreen *screen = openScreen();
        QTRY_VERIFY_WITH_TIMEOUT(idOf(screen, text).has_value(), 10000);
        const QString id = *idOf(screen, text);
        // The message must be seen in local storage and in the relay's history before it is
        // deleted; otherwise its absence later would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(storedIds().contains(id), 5000);
        QVERIFY(historyIds(m_b.token).contains(id));

        // The returned task spans the whole exchange, confirmation dialog included, so isReady()
        // becomes true only once the deletion has run its course.
        auto menu = screen->showMessageActionMenu(id);
        QTRY_VERIFY(lastMessageActionSheet() && lastMessageActionSheet()->isVisible());
        // A received text offers copy, share and delete, never the folder.
        QVERIFY(rowLabelled(lastMessageActionSheet(), QStringLiteral("Copy")));
        QVERIFY(rowLabelled(lastMessageActionSheet(), QStringLiteral("Share")));
        QVERIFY(!rowLabelled(lastMessageActionSheet(), QStringLiteral("Open File Location")));
        rowLabelled(lastMessageActionSheet(), QStringLiteral("Delete"))->click();
        QTRY_VERIFY(ModalDialog::topDialog(m_window.get())
                    && ModalDialog::topDialog(m_window.get())->titleText() == QStringLiteral("Delete Message"));
        ModalDialog::topDialog(m_window.get())->button(QStringLiteral("Delete"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(menu.isReady(), 10000);

        QVERIFY(!idOf(screen, text));
        QVERIFY(idOf(screen, QStringLiteral("留下的消息")));
        QTRY_VERIFY_WITH_TIMEOUT(!storedIds().contains(id), 5000);
        QVERIFY(!historyIds(m_b.token).contains(id));
        QVERIFY(!historyIds(m_a.token).contains(id));
        // A later open does not bring it back.
        ChatScreen *again = openScreen();
        QTRY_VERIFY_WITH_TIMEOUT(idOf(again, QStringLiteral("留下的消息")).has_value(), 10000);
        // The extra second gives a late sync the chance to bring the deleted message back, which
        // the next check would then notice.
        QTest::qWait(1000);
        QVERIFY(!idOf(again, text));
    }

    void copyPutsTheTextOnTheClipboard()
    {
        const QString text = QStringLiteral("复制这段 📋 text");
        QVERIFY(sendTextAsB(text));
        ChatScreen *screen = openScreen();
        QTRY_VERIFY_WITH_TIMEOUT(idOf(screen, text).has_value(), 10000);
        // A different text is put there first, so that a leftover from elsewhere cannot pass for a
        // successful copy.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto menu = screen->showMessageActionMenu(*idOf(screen, text));
        QTRY_VERIFY(lastMessageActionSheet() && lastMessageActionSheet()->isVisible());
        rowLabelled(lastMessageActionSheet(), QStringLiteral("Copy"))->click();
        QTRY_VERIFY(menu.isReady());
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void openLocationOpensTheFolder()
    {
        QTemporaryDir bin;
        fakeFileManager(QDir(bin.path()));
        const QByteArray savedPath = qgetenv("PATH");
        // Put in front of the old value so that the fake is found before any installed xdg-open.
        // It must stay in place until the menu task is done, because the program is looked up
        // during that task.
        qputenv("PATH", bin.path().toUtf8() + ":" + savedPath);
        ChatScreen *screen = openScreen();
        QTemporaryDir files;
        const QString file = files.filePath(QStringLiteral("位置 测试.txt"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("folder test");
        out.close();
        // Runs an event loop until the send has finished, so the last message below is the file
        // just sent.
        QVERIFY(QCoro::waitFor(screen->state()->sendFileMessage(file, QStringLiteral("位置 测试.txt"),
                                                                QStringLiteral("text/plain"))));
        const ChatMessageRecord sent = screen->state()->messages().last();
        QCOMPARE(sent.value("status").toString(), QString("sent"));
        auto menu = screen->showMessageActionMenu(idText(sent.value("id")));
        QTRY_VERIFY(lastMessageActionSheet() && lastMessageActionSheet()->isVisible());
        rowLabelled(lastMessageActionSheet(), QStringLiteral("Open File Location"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(menu.isReady(), 10000);
        qputenv("PATH", savedPath);
        QFile opened(bin.filePath(QStringLiteral("opened")));
        QVERIFY(opened.open(QIODevice::ReadOnly));
        // The folder of the record's own copy (in the file cache), not the file itself.
        QCOMPARE(QString::fromUtf8(opened.readAll()), QFileInfo(sent.value("filePath").toString()).absolutePath());
    }

    void linkInAReceivedMessageOpens()
    {
        auto launcher = std::make_shared<RecordingLauncher>();
        LinkLauncher::setInstance(launcher);
        // An earlier message with links of its own, so the case also shows that the click opens
        // the link of the row it hits.
        QVERIFY(sendTextAsB(QStringLiteral("项目在 github.com/velmora/app ，文档见 www.example.org/docs 😀")));
        const QString text = QStringLiteral("看看 https://example.com/页面?q=1 好吗");
        QVERIFY(sendTextAsB(text));
        ChatScreen *screen = openScreen();
        QTRY_VERIFY_WITH_TIMEOUT(idOf(screen, text).has_value(), 10000);
        MessageListView *list = screen->messageList();
        const int row = screen->messageModel()->rowOf(*idOf(screen, text));
        QVERIFY(row >= 0);
        // The row has to be on screen and its height settled before its rectangle is read;
        // otherwise the click position computed from it could miss the text.
        list->scrollToEnd();
        list->settleVisibleRows();
        const QModelIndex index = screen->messageModel()->index(row);
        const QRect rect = list->visualRect(index);
        const auto g = list->bubbleDelegate()->geometry(rect, index);
        // Half a line height below the top of the text, which is the middle of its first line.
        const int y = g.text.top() + MessageBubbleDelegate::textPixelSize * MessageBubbleDelegate::textLineHeight / 2;
        std::optional<int> linkX;
        // Tries each pixel along that line from the left until the delegate reports a link, since
        // the text in front of the link has no fixed width. The click goes 3 pixels further in,
        // away from the link's edge.
        for (int x = g.text.left(); x <= g.text.right() && !linkX; ++x) {
            if (!list->bubbleDelegate()->linkAt(rect, index, QPoint(x, y)).isEmpty())
                linkX = x + 3;
        }
        QVERIFY(linkX);
        // A picture is saved only when this variable names a directory; the test's result does not
        // depend on it.
        const QString shots = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            m_window->grab().save(QDir(shots).filePath(QStringLiteral("message-with-link.png")));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(*linkX, y));
        QTRY_COMPARE(launcher->launched.size(), 1);
        // Compared as QUrl values, so it does not matter whether the non-ASCII path was passed on
        // percent-encoded or plain. The words after the space must not be part of the link.
        QCOMPARE(QUrl(launcher->launched.first()), QUrl(QStringLiteral("https://example.com/页面?q=1")));
    }

private:
    // Replaces any earlier window with a new chat screen for device A. The identity is switched
    // before connecting, so that a new connection is made as A. The window owns the returned
    // screen, so the pointer becomes invalid at the next openScreen() or at cleanup().
    ChatScreen *openScreen()
    {
        m_window.reset();
        RelayDevices::actAs(m_a);
        if (!WebSocketService::instance().isConnected())
            QCoro::waitFor(WebSocketService::instance().connect());
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        auto *layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto *screen = new ChatScreen(m_conversation, m_window.get());
        layout->addWidget(screen);
        m_window->show();
        (void)QTest::qWaitForWindowExposed(m_window.get());
        return screen;
    }

    // Finds the first message with exactly this text, or nothing. The cases share one
    // conversation, so each uses texts of its own to avoid finding another case's message.
    static std::optional<QString> idOf(ChatScreen *screen, const QString &text)
    {
        for (const ChatMessageRecord &record : screen->state()->messages()) {
            if (record.value("text").toString() == text)
                return idText(record.value("id"));
        }
        return std::nullopt;
    }

    std::unique_ptr<QWidget> m_window;
};

VELMORA_TEST(MessageActionsRelayTest)
#include "MessageActionsRelayTest.moc"
