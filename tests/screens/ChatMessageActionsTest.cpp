/*
 * Runs ChatMessageActions on a ChatScreenState against a Desk, which holds scripted answers and
 * records the calls it gets. A test calls open() to store messages and build the screen and its
 * actions, sets answers in m_desk, runs an action, then compares the calls, the notices, the
 * message list and the ids in storage. List and storage are checked apart, because a delete has to
 * reach both. With holdDelete set the server's answer waits for a signal of Releaser, so a test
 * can close the screen, or open it again, while a delete is under way.
 */
#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatMessageActions.h"
#include "models/ChatScreenState.h"
#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "support/ChatStateSetUp.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/WorkPool.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>
#include <optional>

// Both types are columns of the data tables below, which QVariant carries by metatype.
Q_DECLARE_METATYPE(QList<MessageAction>)
Q_DECLARE_METATYPE(ShareOutcome)

namespace {

const QString ConversationId = ChatStateSetUp::conversationId;

using ChatStateSetUp::conversation;

// Takes JSON so that a row can hold a null or a number just as a stored record may. Text that does
// not parse gives an empty record and no error, so a typing mistake shows up as a message without
// fields.
ChatMessageRecord record(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Returns the path even when the file could not be made. QFile creates no folders, so the parent
// must exist already; openLocation() makes its folders first.
QString touch(const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("content");
    return path;
}

// What the scripted desktop and server were asked.
struct Desk
{
    // Three answers: yes, no, and nullopt for a dialog that was dismissed. The scripted confirm
    // turns nullopt into false.
    std::optional<bool> confirmAnswer = true;
    bool localDeleteAnswer = true;
    QList<ChatMessageActions::ConfirmRequest> confirms;
    // Counted apart from confirms, since the delete that stays on this device asks with a dialog
    // of its own.
    int localDeleteDialogs = 0;
    QStringList deletedOnServer;
    ActionResult deleteResult = ActionResult::ok(QJsonObject{{"success", true}});
    // Holds the server's answer until released (the screen may close meanwhile).
    bool holdDelete = false;
    // Holds refused attempts too: the text is recorded before copyWorks decides the answer.
    QStringList copied;
    bool copyWorks = true;
    QList<QStringList> sharedTexts;       // {text, subject}
    QList<QStringList> sharedFiles;       // {files..., "|", subject, text}
    // When set, both share calls throw it before they record anything, so the two lists above stay
    // empty.
    std::optional<QString> shareError;
    ShareOutcome shareOutcome = ShareOutcome::mailed;
    QStringList openedFolders;
    bool folderOpens = true;
    // The keys are complete addresses as completeFileUrl() makes them, not the relative fileUrl of
    // a record.
    QHash<QString, QString> fileCache;    // address -> path
    // Empty means that the download brought no file.
    std::optional<QString> downloadAnswer;
    QStringList downloads;
};

// A bare signal keeps no memory of having fired: a wait that starts after the emission is not
// woken. Tests therefore emit only after deletedOnServer shows that the call has arrived.
class Releaser : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void released();
};

} // namespace

// The message actions without pixels: the menu's entries, and the copy, delete, share
// and open-location decisions against a scripted desktop and server.
class ChatMessageActionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // No screen is built here, because each test passes its own messages to open().
    void init()
    {
        m_harness = ChatStateSetUp::freshStart();
        m_desk = Desk();
        m_releaser = std::make_unique<Releaser>();
    }

    // m_actions was given a raw pointer to m_state, so it goes first. Resetting an empty pointer
    // does nothing, so this also suits tests that never opened a screen or closed it themselves.
    void cleanup()
    {
        m_actions.reset();
        m_state.reset();
        TestEnvironment::waitForStoredWrites();
        m_harness.reset();
    }

    // ---- the menu ------------------------------------------------------------------

    void menuEntries_data()
    {
        using A = MessageAction;
        QTest::addColumn<ChatMessageRecord>("message");
        QTest::addColumn<QList<MessageAction>>("entries");
        // The rows fix one order: copy, share, open location, delete. Copy needs text, open
        // location needs a file, share needs either of them, and delete stands in every row. A
        // file counts only with both a fileType and a fileName that is not empty.
        QTest::newRow("text only") << record(R"({"id":"1","text":"你好"})") << QList<A>{A::copy, A::shareToSystem, A::delete_};
        QTest::newRow("file without text")
            << record(R"({"id":"1","text":"","fileType":"image","fileName":"a.png"})")
            << QList<A>{A::shareToSystem, A::openFileLocation, A::delete_};
        QTest::newRow("file and text") << record(R"({"id":"1","text":"看","fileType":"document","fileName":"a.pdf"})")
                                       << QList<A>{A::copy, A::shareToSystem, A::openFileLocation, A::delete_};
        QTest::newRow("neither") << record(R"({"id":"1","text":""})") << QList<A>{A::delete_};
        QTest::newRow("fileType without a name counts as no file")
            << record(R"({"id":"1","text":"hi","fileType":"image","fileName":""})")
            << QList<A>{A::copy, A::shareToSystem, A::delete_};
        QTest::newRow("name without fileType counts as no file") << record(R"({"id":"1","fileName":"a.png"})")
                                                                 << QList<A>{A::delete_};
        // A null counts as no text, while the number 42 in the next row becomes the text "42" and
        // can be copied and shared.
        QTest::newRow("null text") << record(R"({"id":"1","text":null})") << QList<A>{A::delete_};
        QTest::newRow("numeric text has its text form") << record(R"({"id":"1","text":42})")
                                                        << QList<A>{A::copy, A::shareToSystem, A::delete_};
    }

    // Calls no open(): the entries follow from the record alone.
    void menuEntries()
    {
        QFETCH(ChatMessageRecord, message);
        QFETCH(QList<MessageAction>, entries);
        QCOMPARE(ChatMessageActions::menuEntries(message), entries);
    }

    // The enumerator is delete_ because delete is a C++ keyword; the underscore must not reach the
    // text.
    void actionTextForm()
    {
        QCOMPARE(messageActionText(MessageAction::copy), QString("MessageAction.copy"));
        QCOMPARE(messageActionText(MessageAction::delete_), QString("MessageAction.delete"));
        QCOMPARE(messageActionText(MessageAction::shareToSystem), QString("MessageAction.shareToSystem"));
        QCOMPARE(messageActionText(MessageAction::openFileLocation), QString("MessageAction.openFileLocation"));
    }

    // ---- copy ----------------------------------------------------------------------

    void copy_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("works");
        // Asked and notice are separate columns because they differ when the clipboard refuses: it
        // was called, yet nothing is shown.
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("notice");
        QTest::newRow("copied") << QStringLiteral("复制我 😀") << true << true << true;
        QTest::newRow("clipboard refuses: nothing shown") << "x" << false << true << false;
        QTest::newRow("empty text: nothing happens") << "" << true << false << false;
    }

    void copy()
    {
        QFETCH(QString, text);
        QFETCH(bool, works);
        QFETCH(bool, asked);
        QFETCH(bool, notice);
        // An empty screen is enough, since the action takes the text from the record it is given.
        open({});
        m_desk.copyWorks = works;
        QSignalSpy notices(m_actions.get(), &ChatMessageActions::notice);
        QCoro::waitFor(m_actions->handleMessageAction(MessageAction::copy, ChatMessageRecord{{"id", "1"}, {"text", text}}));
        QCOMPARE(m_desk.copied, asked ? QStringList{text} : QStringList{});
        QCOMPARE(notices.size(), notice ? 1 : 0);
        if (notice) {
            const ChatNotice shown = notices.first().first().value<ChatNotice>();
            QCOMPARE(shown.text, QString("Copied to clipboard"));
            QCOMPARE(shown.tone, ScreenNotice::Tone::plain);
            QCOMPARE(shown.durationMs, 4000);
        }
    }

    // ---- delete --------------------------------------------------------------------

    void deleteDecisions_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("confirm");       // 1 yes, 0 cancel, -1 dismissed
        QTest::addColumn<bool>("serverSucceeds");
        // Being asked and being removed do not imply each other: a refusing server was asked and
        // the message stays, while an unsent message goes without the server being asked.
        QTest::addColumn<bool>("serverAsked");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("notice");
        QTest::newRow("confirmed, server deletes") << "m1" << 1 << true << true << true << "Message deleted";
        // The reason the server gives is put at the end of the notice, and the message stays in
        // the list and in storage.
        QTest::newRow("server refuses") << "m1" << 1 << false << true << false
                                        << "Delete failed with error: 消息不存在或已被删除";
        QTest::newRow("cancelled") << "m1" << 0 << true << false << false << "";
        QTest::newRow("dismissed") << "m1" << -1 << true << false << false << "";
        // In this row and the three after it the form of the id alone decides: with the prefixes
        // local_, temp_file_, shared_ and shared_text_ the message is removed on this device and
        // the server is left out.
        QTest::newRow("unsent text: here only") << "local_1700000000000" << 1 << false << false << true
                                                << "Message deleted";
        QTest::newRow("unsent file: here only") << "temp_file_1700000000000" << 1 << false << false << true
                                                << "Message deleted";
        QTest::newRow("shared file that kept its id") << "shared_1700000000000" << 1 << false << false << true
                                                      << "Message deleted";
        QTest::newRow("shared text that kept its id") << "shared_text_1700000000000" << 1 << false << false << true
                                                      << "Message deleted";
    }

    void deleteDecisions()
    {
        QFETCH(QString, id);
        QFETCH(int, confirm);
        QFETCH(bool, serverSucceeds);
        QFETCH(bool, serverAsked);
        QFETCH(bool, removed);
        QFETCH(QString, notice);
        // The second message is there to show that a delete takes nothing but its own target.
        open({ChatMessageRecord{{"id", id}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}},
              ChatMessageRecord{{"id", "keep"}, {"text", "b"}, {"timestamp", "2024-05-01T08:01:00.000Z"}}});
        // Maps the column to the three answers: 1 gives true, 0 gives false, -1 gives nullopt.
        m_desk.confirmAnswer = confirm < 0 ? std::nullopt : std::optional<bool>(confirm == 1);
        if (!serverSucceeds)
            m_desk.deleteResult = ActionResult::failure(QStringLiteral("消息不存在或已被删除"));
        QSignalSpy notices(m_actions.get(), &ChatMessageActions::notice);
        // The record passed in has only an id, so the delete cannot depend on the text or the
        // time.
        QCoro::waitFor(m_actions->handleMessageAction(MessageAction::delete_, ChatMessageRecord{{"id", id}}));

        // The question comes in every row, also for messages that exist only here, and exactly
        // once.
        QCOMPARE(m_desk.confirms.size(), 1);
        QCOMPARE(m_desk.confirms.first().title, QString("Delete Message"));
        QCOMPARE(m_desk.confirms.first().content, QString("Are you sure you want to delete this message?"));
        QCOMPARE(m_desk.confirms.first().confirmLabel, QString("Delete"));
        QVERIFY(m_desk.confirms.first().isDestructive);
        QCOMPARE(m_desk.deletedOnServer, serverAsked ? QStringList{id} : QStringList{});
        QCOMPARE(m_state->indexOfMessage(id) < 0, removed);
        QCOMPARE(m_state->indexOfMessage("keep") >= 0, true);
        // Storage may follow the list with a delay, so this is polled. In a row that removes
        // nothing it already holds at the first look.
        QTRY_COMPARE(storedIds().contains(id), !removed);
        // An empty notice column means that no notice may be shown at all.
        QCOMPARE(notices.size(), notice.isEmpty() ? 0 : 1);
        if (!notice.isEmpty()) {
            QCOMPARE(notices.first().first().value<ChatNotice>().text, notice);
            QCOMPARE(notices.first().first().value<ChatNotice>().durationMs, 4000);
        }
    }

    // One id is stored as the number 5 and once more as the text "5". Both have the same text
    // form, so a single delete of "5" has to take both and leave one message of three.
    void serverDeleteRemovesEveryCopy()
    {
        open({ChatMessageRecord{{"id", 5}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}},
              ChatMessageRecord{{"id", "5"}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}},
              ChatMessageRecord{{"id", "6"}, {"text", "b"}, {"timestamp", "2024-05-01T08:02:00.000Z"}}});
        // Makes sure that both forms were loaded as separate messages; had they been merged, the
        // removal below would prove little.
        QCOMPARE(m_state->messages().size(), 3);
        QCoro::waitFor(m_actions->deleteMessage("5"));
        QCOMPARE(m_desk.deletedOnServer, QStringList{"5"});
        QCOMPARE(m_state->messages().size(), 1);
        QTRY_COMPARE(storedIds(), QStringList{"6"});
    }

    void serverAnswerAfterTheScreenClosedStillRemovesTheStoredMessage()
    {
        open({ChatMessageRecord{{"id", "m9"}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}},
              ChatMessageRecord{{"id", "m10"}, {"text", "b"}, {"timestamp", "2024-05-01T08:01:00.000Z"}}});
        // Both messages must be in storage first, so that a missing m9 later means it was removed
        // and not that it was never written.
        QTRY_COMPARE(storedIds().size(), 2);
        m_desk.holdDelete = true;
        auto deleting = m_actions->deleteMessage("m9");
        // The script notes the id and starts its wait without returning to the event loop in
        // between, so once the id is seen here, released() will wake it.
        QTRY_COMPARE(m_desk.deletedOnServer, QStringList{"m9"});
        // The screen closes while the server is still answering.
        m_actions.reset();
        // The delete goes on after this without its actions object or its screen, so what is left
        // of it has to work on storage directly.
        m_state.reset();
        Q_EMIT m_releaser->released();
        QTRY_VERIFY(deleting.isReady());
        QTRY_COMPARE(storedIds(), QStringList{"m10"});
    }

    // The conversation was opened again while the server still answered: the removal the
    // closed screen's delete makes reaches the screen open now, and no save of it (one
    // after the removal, one asked for as the answer comes, or one asked for while the
    // removal is on its way to the disk) brings the message back, nor does a later opening.
    void serverAnswerAfterTheScreenClosedReachesTheScreenOpenedSince_data()
    {
        // Says when the reopened screen saves, measured against the removal made by the closed
        // screen's delete.
        QTest::addColumn<QString>("saved");
        QTest::newRow("after the removal") << "after";
        QTest::newRow("as the answer comes") << "at once";
        QTest::newRow("while the removal is written") << "during";
    }

    void serverAnswerAfterTheScreenClosedReachesTheScreenOpenedSince()
    {
        QFETCH(QString, saved);
        open({ChatMessageRecord{{"id", "m9"}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}},
              ChatMessageRecord{{"id", "m10"}, {"text", "b"}, {"timestamp", "2024-05-01T08:01:00.000Z"}}});
        // Starts from a known state: both messages stored, so the screen opened later has m9 too
        // and could write it back.
        QTRY_COMPARE(storedIds().size(), 2);
        m_desk.holdDelete = true;
        auto deleting = m_actions->deleteMessage("m9");
        QTRY_COMPARE(m_desk.deletedOnServer, QStringList{"m9"});
        m_actions.reset();
        m_state.reset();
        // Builds a screen without new actions, as the pending delete belongs to the closed one.
        // The 2 confirms that m9 is still there while the server has not answered.
        openAgain(2);
        TestEnvironment::waitForStoredWrites();

        // Held, the pool keeps the removal's write under way while the screen saves.
        // Shared with the held tasks; a test that fails midway lets them go too.
        const auto gate = std::make_shared<QSemaphore>();
        QThreadPool *pool = WorkPool::instance();
        // One blocking task for each thread fills the pool: with a maximum of 8, eight tasks take
        // all eight threads and a release of 8 frees them. In the other rows the count is 0, so
        // nothing is held and release(0) changes nothing.
        const int threads = saved == QLatin1String("during") ? pool->maxThreadCount() : 0;
        auto letGo = qScopeGuard([gate, threads] { gate->release(threads); });
        for (int i = 0; i < threads; ++i)
            pool->start([gate] { gate->acquire(); });
        Q_EMIT m_releaser->released();
        // A QCoro task starts running when it is created, so the emplace below is the very moment
        // of the save. Left empty, it means the save is still to come.
        std::optional<QCoro::Task<>> saving;
        if (saved == QLatin1String("during")) {
            // The removal is kept just before its write is asked for.
            QTRY_VERIFY(Preferences::instance()
                            .getStringList(PreferenceKeys::removedMessageIds(ConversationId))
                            .value_or(QStringList())
                            .contains("m9"));
            // Gives the delete a turn to get from the kept id to asking for its write, which then
            // waits behind the blocked threads.
            QCoreApplication::processEvents();
        }
        // Serves two rows. For "at once" the event loop has not turned since the signal; for
        // "during" the removal's write has been asked for and cannot run yet.
        if (saved != QLatin1String("after"))
            saving.emplace(m_state->saveMessages());
        // Without the dismissal the guard would release the same number a second time when the
        // test ends.
        letGo.dismiss();
        gate->release(threads);
        QTRY_VERIFY(deleting.isReady());
        // The "after" row saves only here, when the delete has finished.
        if (!saving)
            saving.emplace(m_state->saveMessages());
        QCoro::waitFor(*saving);
        TestEnvironment::waitForStoredWrites();
        // Storage and the open list are both checked: a message left in the list would come back
        // with the next save.
        QCOMPARE(storedIds(), QStringList{"m10"});
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m10"});
        // Saves once more with nothing else under way, so anything still remembered by the screen
        // would be written now.
        QCoro::waitFor(m_state->saveMessages());
        QCOMPARE(storedIds(), QStringList{"m10"});
        // Loads from storage into a new screen, which must find one message only.
        openAgain(1);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m10"});
    }

    void localDelete_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("delete") << true;
        QTest::newRow("cancel") << false;
    }

    void localDelete()
    {
        QFETCH(bool, confirmed);
        open({ChatMessageRecord{{"id", "m1"}, {"text", "a"}, {"timestamp", "2024-05-01T08:00:00.000Z"}}});
        m_desk.localDeleteAnswer = confirmed;
        QSignalSpy notices(m_actions.get(), &ChatMessageActions::notice);
        // Goes straight to the delete that stays on this device, which takes a record and asks
        // through confirmLocalDelete instead of confirm.
        QCoro::waitFor(m_actions->deleteSingleMessage(m_state->messages().first()));
        QCOMPARE(m_desk.localDeleteDialogs, 1);
        QVERIFY(m_desk.deletedOnServer.isEmpty()); // the server is never told
        // The list held one message, so being empty and being confirmed must agree.
        QCOMPARE(m_state->messages().isEmpty(), confirmed);
        QCOMPARE(notices.size(), confirmed ? 1 : 0);
        if (confirmed) {
            QCOMPARE(notices.first().first().value<ChatNotice>().text, QString("Message deleted"));
            // Shorter than the 4000 ms that the menu's delete uses for the same words.
            QCOMPARE(notices.first().first().value<ChatNotice>().durationMs, 2000);
            QTRY_COMPARE(storedIds(), QStringList{});
        }
    }

    // ---- share ---------------------------------------------------------------------

    void share_data()
    {
        QTest::addColumn<QString>("fileWhere"); // "disk", "cache", "download", "none", "no file"
        QTest::addColumn<QString>("text");
        QTest::addColumn<ShareOutcome>("outcome"); // what the sheet did
        // Begins with text: or file:, then the arguments joined by a bar. For example,
        // file:a.pdf|Velmora - a.pdf|看这个 is the file, the subject and the text. Empty means that
        // nothing reached the sheet.
        QTest::addColumn<QString>("shared");    // what reached the sheet
        QTest::addColumn<QStringList>("notices");
        const ShareOutcome mailed = ShareOutcome::mailed;
        QTest::newRow("text only") << "no file" << "你好 😀" << mailed << "text:你好 😀|Message Share" << QStringList{"Text shared"};
        // In these rows the notice follows what the sheet reports: mailed says shared, copied says
        // copied, and dismissed says nothing.
        QTest::newRow("text copied") << "no file" << "你好" << ShareOutcome::copied << "text:你好|Message Share"
                                     << QStringList{"Copied to clipboard"};
        QTest::newRow("text, sheet dismissed") << "no file" << "你好" << ShareOutcome::dismissed
                                               << "text:你好|Message Share" << QStringList{};
        QTest::newRow("file on disk with text")
            << "disk" << "看这个" << mailed << "file:a.pdf|Velmora - a.pdf|看这个" << QStringList{"文件 a.pdf 已分享"};
        QTest::newRow("file's path copied")
            << "disk" << "" << ShareOutcome::copied << "file:a.pdf|Velmora - a.pdf|" << QStringList{"File path copied"};
        QTest::newRow("file's folder opened")
            << "disk" << "" << ShareOutcome::folderOpened << "file:a.pdf|Velmora - a.pdf|" << QStringList{"已打开文件位置"};
        QTest::newRow("file, sheet dismissed")
            << "disk" << "看这个" << ShareOutcome::dismissed << "file:a.pdf|Velmora - a.pdf|看这个" << QStringList{};
        QTest::newRow("file in the cache") << "cache" << "" << mailed << "file:a.pdf|Velmora - a.pdf|" << QStringList{"文件 a.pdf 已分享"};
        // The notice about preparing the file comes only when the file is neither on disk nor in
        // the cache, and it comes before the result.
        QTest::newRow("file fetched first") << "download" << "" << mailed
                                            << "file:a.pdf|Velmora - a.pdf|"
                                            << QStringList{"正在准备文件...", "文件 a.pdf 已分享"};
        // When the download brings nothing, the text is shared with a blank line and the file's
        // name added to it, under a different subject.
        QTest::newRow("file gone, text shared instead")
            << "none" << "说明" << mailed << "text:说明\n\n[文件] a.pdf|Velmora - 消息分享"
            << QStringList{"正在准备文件...", "文件不可用，已分享文字内容"};
        QTest::newRow("file gone, text offered, sheet dismissed")
            << "none" << "说明" << ShareOutcome::dismissed << "text:说明\n\n[文件] a.pdf|Velmora - 消息分享"
            << QStringList{"正在准备文件..."};
        // With neither a file nor text the sheet is never reached, and the failure is shown as a
        // notice.
        QTest::newRow("file gone and no text")
            << "none" << "" << mailed << ""
            << QStringList{"正在准备文件...", "分享失败: Exception: 文件不可用且无文字内容可分享"};
    }

    void share()
    {
        QFETCH(QString, fileWhere);
        QFETCH(QString, text);
        QFETCH(ShareOutcome, outcome);
        QFETCH(QString, shared);
        QFETCH(QStringList, notices);
        m_desk.shareOutcome = outcome;
        open({});
        QTemporaryDir dir;
        const QString onDisk = touch(QDir(dir.path()), "a.pdf");
        // The cache and the download are asked by this complete address, while the record has only
        // the relative one.
        const QString address = AppSettings::instance().completeFileUrl("/api/files/9");
        ChatMessageRecord message{{"id", "m1"}, {"text", text}};
        if (fileWhere != QLatin1String("no file")) {
            // Every file row gets the same fields; only the path differs. It leads to a real file
            // for "disk", while gone.pdf is never created and forces the search to go on.
            message.insert("fileType", "document");
            message.insert("fileName", "a.pdf");
            message.insert("fileUrl", "/api/files/9");
            message.insert("filePath", fileWhere == QLatin1String("disk") ? onDisk : dir.filePath("gone.pdf"));
        }
        // For "none" neither this nor the next condition holds, so the download is asked for and
        // gives no file.
        if (fileWhere == QLatin1String("cache"))
            m_desk.fileCache.insert(address, onDisk);
        if (fileWhere == QLatin1String("download"))
            m_desk.downloadAnswer = onDisk;
        QSignalSpy spy(m_actions.get(), &ChatMessageActions::notice);
        QCoro::waitFor(m_actions->handleMessageAction(MessageAction::shareToSystem, message));

        QString reached;
        if (!m_desk.sharedTexts.isEmpty())
            reached = QStringLiteral("text:") + m_desk.sharedTexts.first().join('|');
        if (!m_desk.sharedFiles.isEmpty()) {
            // The recorded call is {path, "|", subject, text}. The path is compared by itself
            // because the temporary folder differs on each run, and mid(2) keeps the subject and
            // the text.
            const QStringList call = m_desk.sharedFiles.first();
            QCOMPARE(call.first(), onDisk);
            reached = QStringLiteral("file:a.pdf|") + call.mid(2).join('|');
        }
        QCOMPARE(reached, shared);
        // All texts in the order they were shown, so a missing, extra or misplaced notice fails
        // the comparison.
        QStringList shown;
        for (const QList<QVariant> &args : spy)
            shown << args.first().value<ChatNotice>().text;
        QCOMPARE(shown, notices);
        // A download may be asked for once, and only after disk and cache have both failed; "none"
        // belongs here because it tries as well.
        if (fileWhere == QLatin1String("download") || fileWhere == QLatin1String("none"))
            QCOMPARE(m_desk.downloads, QStringList{address});
        else
            QVERIFY(m_desk.downloads.isEmpty());
    }

    // An error thrown by the sheet must end as one notice and not escape from the action.
    void shareSheetFailureIsShown()
    {
        open({});
        m_desk.shareError = QStringLiteral("没有可用的邮件程序");
        QSignalSpy spy(m_actions.get(), &ChatMessageActions::notice);
        QCoro::waitFor(m_actions->shareMessageToSystem(ChatMessageRecord{{"id", "1"}, {"text", "t"}}));
        QCOMPARE(spy.size(), 1);
        const ChatNotice notice = spy.first().first().value<ChatNotice>();
        QCOMPARE(notice.text, QString("分享失败: Exception: 没有可用的邮件程序"));
        QCOMPARE(notice.tone, ScreenNotice::Tone::error);
        QCOMPARE(notice.durationMs, 3000);
    }

    // ---- open file location ----------------------------------------------------------

    void openLocation_data()
    {
        // "disk, no manager" meets two conditions of the test: it starts with disk and ends with
        // no manager, so the file exists but the folder does not open.
        QTest::addColumn<QString>("setup"); // what the record and caches hold
        QTest::addColumn<QString>("opened"); // "disk", "screen cache", "file cache", ""
        QTest::addColumn<QString>("notice");
        QTest::newRow("no file name") << "no name" << "" << "文件信息不完整";
        QTest::newRow("file on disk") << "disk" << "disk" << "已打开文件位置";
        QTest::newRow("gone, no address") << "no url" << "" << "文件URL不存在";
        // The file can be found in three places: its own path, the screen's cache and the file
        // cache. Each successful row fills just one of them, so the opened path shows where it was
        // found.
        QTest::newRow("gone, in the screen's cache") << "screen cache" << "screen cache" << "已打开文件位置";
        QTest::newRow("gone, in the file cache") << "file cache" << "file cache" << "已打开文件位置";
        QTest::newRow("gone everywhere") << "nowhere" << "" << "文件不存在本地，请先下载文件";
        // The folder was asked for in this row, so opened is not empty although the notice reports
        // a failure.
        QTest::newRow("no file manager") << "disk, no manager" << "disk" << "无法打开文件位置";
    }

    void openLocation()
    {
        QFETCH(QString, setup);
        QFETCH(QString, opened);
        QFETCH(QString, notice);
        open({});
        QTemporaryDir dir;
        QDir(dir.path()).mkpath("disk");
        // The three copies share a name but lie in different folders, which is how their paths are
        // told apart.
        const QString disk = touch(QDir(dir.path()), "disk/a.txt");
        QDir(dir.path()).mkpath("screen");
        const QString screenCopy = touch(QDir(dir.path()), "screen/a.txt");
        QDir(dir.path()).mkpath("cache");
        const QString cacheCopy = touch(QDir(dir.path()), "cache/a.txt");
        const QString address = AppSettings::instance().completeFileUrl("/api/files/3");

        // A full record whose path leads nowhere. Each setup changes one thing from here, and
        // "nowhere" leaves it as it is.
        ChatMessageRecord message{{"id", "m1"}, {"fileType", "document"}, {"fileName", "a.txt"},
                                  {"fileUrl", "/api/files/3"}, {"filePath", dir.filePath("gone.txt")}};
        if (setup == QLatin1String("no name"))
            message.insert("fileName", "");
        if (setup.startsWith(QLatin1String("disk")))
            message.insert("filePath", disk);
        if (setup == QLatin1String("no url"))
            message.remove("fileUrl");
        if (setup == QLatin1String("screen cache"))
            m_state->downloads().addToCache(address, screenCopy);
        if (setup == QLatin1String("file cache"))
            m_desk.fileCache.insert(address, cacheCopy);
        if (setup.endsWith(QLatin1String("no manager")))
            m_desk.folderOpens = false;

        QSignalSpy spy(m_actions.get(), &ChatMessageActions::notice);
        QCoro::waitFor(m_actions->handleMessageAction(MessageAction::openFileLocation, message));
        // Turns the word in the opened column into the path that must have reached the scripted
        // desktop.
        const QHash<QString, QString> paths{{"disk", disk}, {"screen cache", screenCopy}, {"file cache", cacheCopy}};
        QCOMPARE(m_desk.openedFolders, opened.isEmpty() ? QStringList{} : QStringList{paths.value(opened)});
        QCOMPARE(spy.size(), 1);
        const ChatNotice shown = spy.first().first().value<ChatNotice>();
        QCOMPARE(shown.text, notice);
        // One text stands for success and has the plain tone; every other text in the table is an
        // error.
        QCOMPARE(shown.tone, notice == QStringLiteral("已打开文件位置") ? ScreenNotice::Tone::plain : ScreenNotice::Tone::error);
        // A find in the file cache is also entered in the screen's own cache, under the same
        // address.
        if (opened == QLatin1String("file cache"))
            QCOMPARE(m_state->downloads().getFromCache(address), std::optional<QString>(cacheCopy)); // remembered
    }

private:
    // Writes to storage before the screen exists, so initState() loads the messages like those of
    // an earlier run, and waits until all of them are in the list. The actions are built last,
    // over a screen that has finished loading.
    void open(const ChatMessageList &stored)
    {
        if (!stored.isEmpty())
            QVERIFY(QCoro::waitFor(LocalStorageService::instance().saveChatMessages(ConversationId, stored, "test")));
        m_state = std::make_unique<ChatScreenState>(conversation(), ChatScreenState::Backend{});
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), stored.size());
        m_actions = std::make_unique<ChatMessageActions>(m_state.get(), scriptedDesk());
    }

    // Opens the conversation from whatever storage holds and waits for count messages. If a screen
    // is still open, the new one is built before the assignment destroys the old one.
    void openAgain(int count)
    {
        m_state = std::make_unique<ChatScreenState>(conversation(), ChatScreenState::Backend{});
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), count);
    }

    // Gives ids in their text form, so the numeric 5 and the text "5" look the same.
    static QStringList idsOf(const ChatMessageList &records)
    {
        QStringList ids;
        for (const ChatMessageRecord &record : records)
            ids << record.idText();
        return ids;
    }

    // The scripts hold plain pointers to m_desk and the releaser, which both outlive m_actions.
    // They read the answers at each call, so a test may change m_desk after open().
    ChatMessageActions::Backend scriptedDesk()
    {
        Desk *desk = &m_desk;
        Releaser *releaser = m_releaser.get();
        ChatMessageActions::Backend backend;
        backend.copyText = [desk](QString text) -> QCoro::Task<bool> {
            desk->copied << text;
            co_return bool(desk->copyWorks);
        };
        backend.deleteOnServer = [desk, releaser](QString id) -> QCoro::Task<ActionResult> {
            desk->deletedOnServer << id;
            // Copied before the wait on purpose of lifetime: the captures live in the lambda,
            // which may be gone with m_actions when the signal comes, while this local lives in
            // the coroutine. Nothing captured may be used after the co_await.
            const ActionResult result = desk->deleteResult;
            if (desk->holdDelete) {
                auto released = qCoro(releaser, &Releaser::released);
                co_await released;
            }
            co_return result;
        };
        backend.confirm = [desk](ChatMessageActions::ConfirmRequest request) -> QCoro::Task<bool> {
            desk->confirms << request;
            co_return desk->confirmAnswer.value_or(false);
        };
        backend.confirmLocalDelete = [desk]() -> QCoro::Task<bool> {
            ++desk->localDeleteDialogs;
            co_return bool(desk->localDeleteAnswer);
        };
        backend.shareText = [desk](QString text, QString subject) -> QCoro::Task<ShareOutcome> {
            if (desk->shareError)
                throw AppError(*desk->shareError);
            desk->sharedTexts << QStringList{text, subject};
            co_return desk->shareOutcome;
        };
        backend.shareFiles = [desk](QStringList files, QString subject, QString text) -> QCoro::Task<ShareOutcome> {
            if (desk->shareError)
                throw AppError(*desk->shareError);
            // The bar marks where the files end. One file gives four entries: path, bar, subject,
            // text.
            desk->sharedFiles << (files + QStringList{"|", subject, text});
            co_return desk->shareOutcome;
        };
        backend.openFolder = [desk](QString path) -> QCoro::Task<bool> {
            desk->openedFolders << path;
            co_return bool(desk->folderOpens);
        };
        backend.getFileFromCache = [desk](QString address) -> QCoro::Task<std::optional<QString>> {
            if (desk->fileCache.contains(address))
                co_return desk->fileCache.value(address);
            co_return std::nullopt;
        };
        backend.downloadFileForSaving = [desk](QString address, QString) -> QCoro::Task<std::optional<QString>> {
            desk->downloads << address;
            const std::optional<QString> answer = desk->downloadAnswer;
            co_return answer;
        };
        return backend;
    }

    // Reads from the storage service and not from the screen, so it also works while no screen is
    // open.
    static QStringList storedIds()
    {
        QStringList ids;
        for (const ChatMessageRecord &stored : QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId)))
            ids << idText(stored.value("id"));
        return ids;
    }

    std::unique_ptr<SocketManagerHarness> m_harness;
    std::unique_ptr<ChatScreenState> m_state;
    std::unique_ptr<ChatMessageActions> m_actions;
    // Has to exist before open(), which hands its address to the scripted server.
    std::unique_ptr<Releaser> m_releaser;
    // init() assigns a new value in place, so the address that the scripts hold stays the same.
    Desk m_desk;
};

// moc's code for both classes with Q_OBJECT, Releaser included, comes in with the line after this
// one.
VELMORA_TEST(ChatMessageActionsTest)
#include "ChatMessageActionsTest.moc"
