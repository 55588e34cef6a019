/*
 * Drives a real chat screen against a stub backend and a scripted file opener, and checks what it
 * shows and asks for. A test saves records to local storage, opens the screen so that it loads
 * them, then changes filters, files or live events and compares the state, the model and the
 * emitted signals. Loading is asynchronous, so tests wait for the expected message count before
 * going on. The state pointer is borrowed from the screen and is good only while that screen
 * lives. Set-up and clean-up run around each test and each data row, while the temporary folder is
 * shared by them.
 */
#include "config/AppSettings.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "platform/FileOpener.h"
#include "platform/Preferences.h"
#include "screens/ChatScreen.h"
#include "services/LocalStorageService.h"
#include "support/SocketManagerHarness.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IdText.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatMessageActions.h"
#include "widgets/FilePreviewDelegate.h"
#include "widgets/FloatingNotice.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageFilterWidget.h"
#include "widgets/ModalDialog.h"
#include "widgets/OverlayToolButton.h"
#include "widgets/ChatInputArea.h"

#include <QAccessible>
#include <QMenu>

#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <QClipboard>
#include <QLinearGradient>
#include <QMediaPlayer>
#include <QPainter>
#include <QProcess>
#include <QVBoxLayout>
#include "widgets/MediaViewer.h"
#include "widgets/MessageListView.h"
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Key under which store() saves and the delete test reads back. It has to agree with the id 7 in
// conversation() and the groupId "7" in delivered messages, or those messages would belong to
// another conversation.
const QString ConversationId = QStringLiteral("group_7");

// Text that does not parse gives an empty object rather than an error, so a typing slip in a
// fixture shows up later as a record without an id, not as a failure here.
QJsonObject json(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

ConversationRecord conversation()
{
    return ConversationRecord{{"id", ConversationId}, {"type", "group"}, {"groupData", QJsonObject{{"id", 7}}}};
}

// Answers at once and without a network. The message history comes back empty, so the records a
// test sees are those it saved with store() or sent through deliver(). The clipboard calls report
// no files and no text, which keeps the desktop's own clipboard out of it.
ChatScreenState::Backend quietBackend()
{
    ChatScreenState::Backend backend;
    backend.getGroupMessages = [](QString, int) -> QCoro::Task<QJsonObject> { co_return QJsonObject{{"messages", QJsonArray()}}; };
    backend.sendGroupMessage = [](QString, QString) -> QCoro::Task<QJsonObject> { co_return QJsonObject{{"success", true}}; };
    backend.sendGroupFile = [](OutgoingFile, QString, std::function<void(qint64, qint64)>) -> QCoro::Task<QJsonObject> {
        co_return QJsonObject{{"success", true}};
    };
    backend.clipboardFiles = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
    backend.clipboardText = []() -> std::optional<QString> { return std::nullopt; };
    return backend;
}

// Keeps the order of the records, so comparing the result checks the sorting as well as which
// records are there.
QStringList idsOf(const ChatMessageList &records)
{
    QStringList ids;
    for (const ChatMessageRecord &record : records)
        ids << idText(record.value("id"));
    return ids;
}

// An opener that answers as told and remembers what it was handed.
class ScriptedOpener : public FileOpener
{
public:
    // Handed back for each openFile() call until a test replaces it; set it before the call it is
    // meant for.
    FileOpenResult answer;
    bool folderOpens = true;
    // Paths in the order of the calls. Nothing clears either list, but init() makes a new opener
    // for each test, so a comparison with the whole list also proves that no extra call was made.
    QStringList files;
    QStringList folders;
    QCoro::Task<FileOpenResult> openFile(QString path) override
    {
        // Neither coroutine suspends, so the path is recorded by the time the call returns and a
        // test can read the list without waiting.
        files << path;
        const FileOpenResult result = answer;
        co_return result;
    }
    QCoro::Task<bool> openFolder(QString directory) override
    {
        folders << directory;
        co_return bool(folderOpens);
    }
};

} // namespace

// The chat screen's files: the filtered list following every change of the conversation,
// and what opening a file decides (viewer, default application, notices), with the
// desktop's opener replaced.
class ChatScreenFilesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function and before each row of a data-driven one. The device calls
    // itself "dev-me", while the delivered fixtures come from "dev-b", so they count as another
    // device's messages. The opener has to be in place before a test asks the screen to open
    // anything.
    void init()
    {
        TestEnvironment::wipeAppData();
        m_harness = std::make_unique<SocketManagerHarness>();
        Preferences::instance().setString("server_device_data", QStringLiteral(R"({"id":"dev-me"})"));
        m_opener = std::make_shared<ScriptedOpener>();
        FileOpener::setInstance(m_opener);
        QVERIFY(m_files.isValid());
    }
    void cleanup()
    {
        // The screen goes first, while the opener and the harness it may still use exist; from
        // here until the next open() m_state must not be used. Writes still under way are waited
        // for before the harness goes, so they cannot run into the next test.
        m_screen.reset();
        FileOpener::setInstance(nullptr);
        TestEnvironment::waitForStoredWrites();
        m_harness.reset();
    }

    void filteredListFollowsEveryChange()
    {
        // One record of each sort, a minute apart, so that the filter has something to keep and
        // something to drop, and the order of the ids is fixed.
        store({json(R"({"id":"t1","text":"photo of the day","timestamp":"2024-05-01T08:00:00.000Z"})"),
               json(R"({"id":"i1","fileType":"image","fileName":"photo1.png","timestamp":"2024-05-01T08:01:00.000Z"})"),
               json(R"({"id":"d1","fileType":"document","fileName":"notes.pdf","timestamp":"2024-05-01T08:02:00.000Z"})")});
        open();
        QTRY_COMPARE(m_state->messages().size(), 3);
        MessageListModel *model = m_screen->messageModel();

        // Type 2 is the image filter: of t1, i1 and d1 only i1 stays. The full list keeps its
        // three records, since filtering changes what is displayed and not what is held.
        m_screen->setFilterParams(QJsonObject{{"type", 2}});
        QCOMPARE(idsOf(m_state->displayMessages()), QStringList{"i1"});
        QCOMPARE(model->rowCount(), 1);

        // New: an image joins, a text does not.
        deliver(json(R"({"id":"m2","content":"","fileName":"photo2.jpg","fileUrl":"/api/files/m2","fileType":"image",
                         "groupId":"7","type":"group","sourceDeviceId":"dev-b","createdAt":"2024-05-01T08:03:00.000Z"})"));
        deliver(json(R"({"id":"m3","content":"no picture","groupId":"7","type":"group","sourceDeviceId":"dev-b",
                         "createdAt":"2024-05-01T08:04:00.000Z"})"));
        // The harness's clock is moved on by hand, then the wait lets the event loop run until m2
        // has joined. The total of 5 below is checked without a further wait, so m3 has to be
        // taken in by then too, though the filter hides it.
        m_harness->clock().advance(60);
        QTRY_COMPARE(idsOf(m_state->displayMessages()), (QStringList{"i1", "m2"}));
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(m_state->messages().size(), 5);

        // Status: the shown copy changes with the conversation's.
        m_state->liveEvents().handleChatEvent(
            json(R"({"type":"message_status_updated","data":{"messageId":"m2","status":"read"}})"));
        // The displayed list is i1, m2 at this point, so index 1 is m2. The state's list and the
        // model's row are both read because the view paints from the model: an update reaching
        // only one of them would leave an old status on screen.
        QCOMPARE(m_state->displayMessages().at(1).value("status").toString(), QStringLiteral("read"));
        QCOMPARE(model->recordAt(1).value("status").toString(), QStringLiteral("read"));

        // Deleted.
        QCoro::waitFor(m_state->removeMessageLocally(QStringLiteral("i1")));
        QCOMPARE(idsOf(m_state->displayMessages()), QStringList{"m2"});
        QCOMPARE(model->rowCount(), 1);

        // A keyword over text and file names, any case; clearing the filter shows everything.
        m_screen->setFilterParams(QJsonObject{{"type", 0}, {"searchKeyword", "PHOTO"}});
        // Four records are left: t1, d1, m2 and m3. "PHOTO" matches t1 by its text "photo of the
        // day" and m2 by its file name "photo2.jpg". i1, named "photo1.png", would match too but
        // was deleted above. Clearing the filter then gives all 4 rows.
        QCOMPARE(idsOf(m_state->displayMessages()), (QStringList{"t1", "m2"}));
        m_screen->setFilterParams(std::nullopt);
        QCOMPARE(model->rowCount(), 4);
    }

    // What the previews know of a file is kept between paints; each way a file comes or
    // goes still shows: a download ending into a path already found missing, the
    // download reset after the file went, and a file removed behind the program's back
    // (noticed once the kept answer is old).
    void previewFollowsFilesThatComeAndGo()
    {
        // The folder outlives a single test, so a file left from an earlier run of this name is
        // removed first. The record then claims a finished download at a path where there is no
        // file.
        const QString path = m_files.filePath(QStringLiteral("arrives.pdf"));
        QFile::remove(path);
        store({json(QStringLiteral(R"({"id":"d1","fileType":"document","fileName":"arrives.pdf","fileUrl":"/api/files/d1",
                                       "localFilePath":"%1","downloadCompleted":true,"timestamp":"2024-05-01T08:00:00.000Z"})")
                        .arg(path))});
        open();
        QTRY_COMPARE(m_state->messages().size(), 1);
        // Fetches the record anew on each call, because the download updates below change it; a
        // copy taken once would go on asking about the old one.
        auto shown = [this]() { return m_state->filePreviewFor(m_state->messages().at(0)).kind; };
        QVERIFY(shown() != FilePreviewKind::present);
        QVERIFY(shown() != FilePreviewKind::present); // asked again: the kept answer

        // The file is created before the download is announced, as it is when a real download
        // ends. The check follows without a wait, so the announcement itself has to replace the
        // kept "missing" answer; waiting for it to grow old would be too late.
        touch(path);
        m_state->downloads().updateMessageFilePath(m_state->messages().at(0), path);
        QCOMPARE(shown(), FilePreviewKind::present);
        QCOMPARE(m_state->filePreviewFor(m_state->messages().at(0)).path, path);

        // The opposite direction, again without a wait: the file is already gone when the reset
        // comes, so the preview has to be looked up afresh and not taken from the kept "present"
        // answer.
        QVERIFY(QFile::remove(path));
        m_state->downloads().resetAllDownloadStates();
        QVERIFY(shown() != FilePreviewKind::present);

        touch(path);
        m_state->downloads().updateMessageFilePath(m_state->messages().at(0), path);
        QCOMPARE(shown(), FilePreviewKind::present);
        QVERIFY(QFile::remove(path));
        // Nobody announces this removal, so the old answer may still be given for up to maxAgeMs.
        // The wait allows that age plus two seconds for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(shown() != FilePreviewKind::present, int(FileStateCache::maxAgeMs) + 2000);
    }

    // The panel: confirm hands the edited filter on, the close icon keeps the one held,
    // cancel restores the search field.
    void panelHandsTheFilterOver()
    {
        open();
        QSignalSpy changed(m_screen.get(), &ChatScreen::filterChanged);
        QSignalSpy closed(m_screen.get(), &ChatScreen::filterPanelCloseRequested);
        // The filter held by the screen during the whole test: type 1 with the keyword "old". The
        // signals are only recorded and nothing feeds them back, so this stays the value that
        // closing and cancelling return to.
        m_screen->setFilterParams(QJsonObject{{"type", 1}, {"searchKeyword", "old"}});
        m_screen->setShowFilterPanel(true);
        MessageFilterWidget *panel = m_screen->filterPanel();
        // open() does not show the screen, so isVisible() would be false for everything in it.
        // isVisibleTo() asks instead whether the panel would be seen if the screen were.
        QVERIFY(panel->isVisibleTo(m_screen.get()));

        // Two edits, a keyword and a type, are made and then dropped by the close icon. It still
        // emits filterChanged, but with the held filter, so a listener that applies what it
        // receives ends up with no change.
        panel->searchField()->setText(QStringLiteral("new"));
        panel->chip(MessageFilterType::video)->click();
        panel->closeButton()->click();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toJsonObject(), (QJsonObject{{"type", 1}, {"searchKeyword", "old"}}));
        QCOMPARE(closed.size(), 1);

        // The close icon only asks for the panel to be hidden, and nothing here does so; the same
        // panel is therefore still there to be edited and cancelled.
        panel->searchField()->setText(QStringLiteral("edited"));
        panel->cancelButton()->click();
        QCOMPARE(panel->searchField()->text(), QStringLiteral("old"));
        QCOMPARE(closed.size(), 2);

        // After the cancel the keyword is back to "old", so choosing images and confirming gives
        // type 2 with "old". The last signal is read, since the number of filterChanged signals
        // sent by a cancel is not laid down here.
        panel->chip(MessageFilterType::image)->click();
        panel->confirmButton()->click();
        QCOMPARE(changed.last().at(0).toJsonObject(), (QJsonObject{{"type", 2}, {"searchKeyword", "old"}}));
        QCOMPARE(closed.size(), 3);
    }

    // Closing the panel without confirming discards its edits, whichever way it closes;
    // opened again, it shows the filter the home screen holds.
    void closingThePanelDiscardsTheEdits_data()
    {
        // The value picks the branch in the test that follows; the row's name is only what a
        // failure report prints.
        QTest::addColumn<QString>("how");
        QTest::newRow("close icon") << "icon";
        QTest::newRow("Escape in the search field") << "escapeInSearch";
        QTest::newRow("Escape in the message field") << "escapeInInput";
    }
    void closingThePanelDiscardsTheEdits()
    {
        QFETCH(QString, how);
        // Needs a shown and active window, because the Escape rows depend on keyboard focus, which
        // a hidden widget cannot take.
        openShown();
        QSignalSpy changed(m_screen.get(), &ChatScreen::filterChanged);
        QSignalSpy closed(m_screen.get(), &ChatScreen::filterPanelCloseRequested);
        const QJsonObject held{{"type", 1}, {"searchKeyword", "old"}};
        m_screen->setFilterParams(held);
        m_screen->setShowFilterPanel(true);
        MessageFilterWidget *panel = m_screen->filterPanel();
        // Showing the panel moves the focus to the search field, perhaps not at once. Waiting here
        // keeps a late move from taking the focus away from the message field in the last branch.
        QTRY_VERIFY(panel->searchField()->hasFocus());
        panel->searchField()->setText(QStringLiteral("new"));
        panel->chip(MessageFilterType::video)->click();
        if (how == QLatin1String("icon")) {
            panel->closeButton()->click();
        } else if (how == QLatin1String("escapeInSearch")) {
            panel->searchField()->setFocus();
            QTest::keyClick(panel->searchField(), Qt::Key_Escape);
        } else {
            m_screen->inputField()->setFocus();
            QTRY_VERIFY(m_screen->inputField()->hasFocus());
            QTest::keyClick(m_screen->inputField(), Qt::Key_Escape);
        }
        // Exactly one of each signal: an Escape handled by both the field and the screen would
        // count twice and fail here.
        QCOMPARE(closed.size(), 1);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toJsonObject(), held);
        // The home screen hides the panel, and later shows it again.
        m_screen->setShowFilterPanel(false);
        m_screen->setShowFilterPanel(true);
        // Hidden and shown again, the panel has to carry "old" and the text type, which is type 1,
        // with no trace of "new" or the video chip. The last line compares the whole edited
        // filter, so a field that has no widget checked here is covered as well.
        QCOMPARE(panel->searchField()->text(), QStringLiteral("old"));
        QVERIFY(panel->chip(MessageFilterType::text)->isChecked());
        QVERIFY(!panel->chip(MessageFilterType::video)->isChecked());
        QCOMPARE(panel->editedFilter(), MessageFilter::fromParams(held));
    }

    // The panel is made when it is first shown, from the filter held by then; it then
    // reads first in Tab order, before the switch over the list and the list itself.
    void panelIsMadeWhenFirstShown()
    {
        openShown();
        QVERIFY(!m_screen->filterPanel());
        // Searching the children as well as asking the accessor proves that no panel was built and
        // merely not reported.
        QVERIFY(!m_screen->findChild<MessageFilterWidget *>());
        m_screen->setFilterParams(QJsonObject{{"type", 2}, {"searchKeyword", "held"}});
        // Asking to hide a panel that does not exist must not build one; nor may setting a filter,
        // which was done just before.
        m_screen->setShowFilterPanel(false);
        QVERIFY(!m_screen->filterPanel());

        m_screen->setShowFilterPanel(true);
        MessageFilterWidget *panel = m_screen->filterPanel();
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        // The keyword was set before the panel existed, so it can only have come from the filter
        // the screen kept and handed over when it built the panel.
        QCOMPARE(panel->searchField()->text(), QStringLiteral("held"));
        QVERIFY(panel->chip(MessageFilterType::image)->isChecked());
        QTRY_VERIFY(panel->searchField()->hasFocus());
        // The panel takes room above the list instead of lying over it, so it hides no message
        // while open.
        QVERIFY(panel->geometry().bottom() <= m_screen->messageList()->geometry().top());

        // The window's chain, from the window on.
        QList<QWidget *> order;
        // Qt links the widgets of a window in a ring, so the walk starts at the screen and ends
        // when it comes round to it. Only widgets that are visible and accept Tab are collected,
        // which leaves the order a person meets when pressing Tab.
        QWidget *widget = m_screen.get();
        do {
            widget = widget->nextInFocusChain();
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible())
                order.append(widget);
        } while (widget != m_screen.get());
        const qsizetype search = order.indexOf(panel->searchField());
        const qsizetype confirm = order.indexOf(panel->confirmButton());
        const qsizetype button = order.indexOf(m_screen->filterButton());
        const qsizetype field = order.indexOf(m_screen->inputField());
        // A missing widget has the index -1. Because each index must exceed the one before and the
        // first must be at least 0, this one chain also proves that all four were found. The
        // message prints the indexes, so a failure tells which pair is out of order.
        QVERIFY2(search >= 0 && confirm > search && button > confirm && field > button,
                 qPrintable(QStringLiteral("%1 %2 %3 %4").arg(search).arg(confirm).arg(button).arg(field)));

        m_screen->setShowFilterPanel(false);
        QVERIFY(panel->isHidden());
        m_screen->setShowFilterPanel(true);
        // The same pointer as before: hiding keeps the panel, and later shows reuse it instead of
        // building a second one.
        QCOMPARE(m_screen->filterPanel(), panel);
    }

    // The switch over the list is drawn anew only when its look changes (a filter comes
    // into force, the panel shows), not with every reset of the list.
    void filterSwitchKeepsItsPictureAcrossResets()
    {
        store({QJsonObject{{"id", "t1"}, {"text", "hello"}, {"timestamp", "2024-05-01T08:00:00.000Z"},
                           {"isMe", false}, {"status", "sent"}}});
        openShown();
        QTRY_COMPARE(m_state->messages().size(), 1);
        auto *overlay = qobject_cast<OverlayToolButton *>(m_screen->filterButton());
        QVERIFY(overlay);
        // repaint() draws at once, and the events processed afterwards let any queued paint happen
        // too, so the draw count has settled when it is read.
        const auto repaint = [&]() {
            overlay->repaint();
            QCoreApplication::processEvents();
        };
        // One paint before the count is taken, so that the first drawing of the picture is part of
        // the starting value and not mistaken for a change later.
        repaint();
        const int drawn = overlay->drawCount();
        const QString sheet = overlay->styleSheet();
        QSignalSpy resets(m_state, &ChatScreenState::displayReset);
        // Another writer saves a message older than the one shown: the list is sorted anew.
        store({QJsonObject{{"id", "t0"}, {"text", "earlier"}, {"timestamp", "2024-05-01T07:00:00.000Z"},
                           {"isMe", false}, {"status", "sent"}},
               QJsonObject{{"id", "t1"}, {"text", "hello"}, {"timestamp", "2024-05-01T08:00:00.000Z"},
                           {"isMe", false}, {"status", "sent"}}});
        // Proves that the list really was reset; without it the unchanged draw count below would
        // also pass if the save had never reached the screen.
        QTRY_VERIFY(!resets.isEmpty());
        QCOMPARE(m_state->messages().size(), 2);
        // Clearing a filter that is not set changes nothing in the look, so even with a forced
        // repaint the count must stay where it was.
        m_screen->setFilterParams(std::nullopt);
        repaint();
        QCOMPARE(overlay->drawCount(), drawn);
        QCOMPARE(overlay->styleSheet(), sheet);

        m_screen->setFilterParams(QJsonObject{{"type", 1}, {"searchKeyword", ""}});
        repaint();
        // Type 1 counts as a filter even with an empty keyword, so the look changes and the count
        // goes from drawn to drawn + 1. Clearing it is a second change, drawn + 2, and brings back
        // the first style sheet exactly.
        QCOMPARE(overlay->drawCount(), drawn + 1);
        QVERIFY(overlay->styleSheet() != sheet);
        m_screen->setFilterParams(std::nullopt);
        repaint();
        QCOMPARE(overlay->drawCount(), drawn + 2);
        QCOMPARE(overlay->styleSheet(), sheet);
    }

    // The switch over the list asks for the panel however it is worked: a click, or the
    // toggle a screen reader sends (a checkable button offers no press). Its mark follows
    // the panel, not the input.
    void filterSwitchAsksForThePanel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << "click";
        QTest::newRow("toggle action") << QAccessibleActionInterface::toggleAction();
    }
    void filterSwitchAsksForThePanel()
    {
        QFETCH(QString, how);
        openShown();
        QSignalSpy requested(m_screen.get(), &ChatScreen::filterPanelToggleRequested);
        QToolButton *button = m_screen->filterButton();
        // The QVERIFYs in here return from the lambda only. A failure is still recorded, but the
        // test goes on, and the wait for the signal count then fails as well.
        const auto activate = [&]() {
            if (how == QLatin1String("click")) {
                button->click();
                return;
            }
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
            QVERIFY(accessible && accessible->actionInterface());
            QVERIFY(accessible->actionInterface()->actionNames().contains(how));
            accessible->actionInterface()->doAction(how);
        };
        // A checkable button normally flips its own mark when activated. Here the mark has to stay
        // off after the request, and it changes only when setShowFilterPanel() is called, so that
        // it cannot disagree with the panel.
        activate();
        QTRY_COMPARE(requested.size(), 1);
        QVERIFY(!button->isChecked()); // nothing has shown the panel yet

        m_screen->setShowFilterPanel(true);
        QVERIFY(button->isChecked());
        // Works the switch again with the panel open: the count reaches 2 and the screen leaves
        // both the panel and the mark alone, since hiding is left to whoever receives the request.
        activate();
        QTRY_COMPARE(requested.size(), 2);
        QVERIFY(button->isChecked()); // the panel is still shown until the home screen hides it
        QVERIFY(m_screen->filterPanel()->isVisible());
    }

    // The text menu's "Open File Location" runs one handler: the folder of a local file
    // opens once with one notice; a record without a local file opens nothing and says so.
    void openFileLocationRunsOnce_data()
    {
        // The notices are the screen's own Chinese texts. The first says that the file's location
        // was opened, the second that the file is not on this device and has to be downloaded
        // first.
        QTest::addColumn<bool>("local");
        QTest::addColumn<QString>("notice");
        QTest::newRow("local file") << true << "已打开文件位置";
        QTest::newRow("no local file") << false << "文件不存在本地，请先下载文件";
    }
    void openFileLocationRunsOnce()
    {
        QFETCH(bool, local);
        QFETCH(QString, notice);
        const QString file = m_files.filePath(QStringLiteral("report.pdf"));
        // The file is created for both rows. In the second row it is on disk but the record names
        // no path to it, so the outcome has to follow from the record alone.
        touch(file);
        QJsonObject record{{"id", "d1"}, {"fileType", "document"}, {"fileName", "report.pdf"},
                           {"fileUrl", "/api/files/missing-d1"}, {"timestamp", "2024-05-01T08:00:00.000Z"},
                           {"isMe", false}, {"status", "sent"}};
        if (local) {
            record.insert("filePath", file);
            record.insert("localFilePath", file);
            record.insert("downloadCompleted", true);
        }
        store({record});
        openShown();
        QTRY_COMPARE(m_state->messages().size(), 1);
        // The notice may come from the state or from the message actions, and the test does not
        // care which. Counting both together is what catches two handlers answering the same
        // request.
        QSignalSpy stateNotices(m_state, &ChatScreenState::notice);
        QSignalSpy actionNotices(m_screen->messageActions(), &ChatMessageActions::notice);
        // Emitted directly in place of a menu choice, so the test covers everything connected to
        // the list's signal.
        Q_EMIT m_screen->messageList()->openFileLocationRequested(QStringLiteral("d1"));
        QTRY_COMPARE(stateNotices.size() + actionNotices.size(), 1);
        // The wait above ends with the first notice. These 200 ms give a second handler time to
        // answer, and the count must still be 1.
        QTest::qWait(200);
        QCOMPARE(stateNotices.size() + actionNotices.size(), 1);
        const ChatNotice shown = (stateNotices.isEmpty() ? actionNotices : stateNotices).at(0).at(0).value<ChatNotice>();
        QCOMPARE(shown.text, notice);
        // One entry for the local file, its containing folder; a second opening would add the same
        // folder again and fail the comparison.
        QCOMPARE(m_opener->folders, local ? QStringList{m_files.path()} : QStringList());
    }

    // The file menu's "删除" is the local message delete: "Delete Message" asked with a
    // button of the normal colour, then the record goes and "Message deleted" shows.
    void fileMenuDeleteIsTheMessageDelete()
    {
        const QString file = m_files.filePath(QStringLiteral("plan.pdf"));
        touch(file);
        // The second record is there to show that only the chosen one goes, both from the screen
        // and from storage.
        store({json(QStringLiteral(R"({"id":"d1","fileType":"document","fileName":"plan.pdf","filePath":"%1",
                                       "localFilePath":"%1","downloadCompleted":true,"isMe":true,"status":"sent",
                                       "timestamp":"2024-05-01T08:00:00.000Z"})").arg(file)),
               json(R"({"id":"t1","text":"stays","timestamp":"2024-05-01T08:01:00.000Z","isMe":true,"status":"sent"})")});
        openShown();
        QTRY_COMPARE(m_state->messages().size(), 2);
        // Waits until the row has been given its preview with the file found, so the menu is asked
        // for in a settled state. There may be no choice for the row yet, hence the test before it
        // is dereferenced.
        QTRY_VERIFY(m_screen->previewDelegate()->shownChoice(QStringLiteral("d1"))
                    && m_screen->previewDelegate()->shownChoice(QStringLiteral("d1"))->kind == FilePreviewKind::present);
        // The call returns while the menu is open, which is why the test can then find it among
        // the screen's children and trigger an entry itself.
        m_screen->showFileMenu(QStringLiteral("d1"), m_screen->mapToGlobal(QPoint(100, 100)));
        QMenu *menu = m_screen->findChild<QMenu *>();
        QVERIFY(menu);
        QAction *remove = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->text() == QStringLiteral("删除"))
                remove = action;
        }
        QVERIFY(remove);
        remove->trigger();
        menu->close();
        const AppLocalizations &l10n = AppLocalizations::current();
        ModalDialog *dialog = nullptr;
        // The assignment is part of the condition, so it runs again on each try, and afterwards
        // dialog holds the one that was found open. The same pattern fetches the notice further
        // down.
        QTRY_VERIFY((dialog = ModalDialog::topDialog(m_screen->window())) && dialog->isOpen());
        QCOMPARE(dialog->titleText(), l10n.deleteMessageTitle());
        QPushButton *confirm = dialog->button(l10n.delete_());
        QVERIFY(confirm);
        QCOMPARE(confirm->property("variant").toString(), QStringLiteral("text"));
        QVERIFY(dialog->button(l10n.cancel()));
        confirm->click();
        QTRY_COMPARE(idsOf(m_state->messages()), QStringList{"t1"});
        FloatingNotice *notice = nullptr;
        QTRY_VERIFY((notice = FloatingNotice::current(m_screen.get())));
        QCOMPARE(notice->text(), l10n.messageDeleted());
        // Here only: the stored conversation loses it too.
        const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
        // Read from storage and not from the state, so a delete that only cleared the screen would
        // fail here.
        QCOMPARE(idsOf(stored), QStringList{"t1"});
    }

    // The filter switch over the list's top right corner covers no bubble: the rows begin
    // below it, wherever the list is scrolled.
    void filterButtonCoversNoBubble()
    {
        // An own message is used because its bubble ends at the right, the side where the switch
        // lies; a bubble at the left might miss the switch by chance.
        store({json(R"({"id":"t1","text":"the newest bubble ends at the right","timestamp":"2024-05-01T08:00:00.000Z",
                        "isMe":true,"status":"sent"})")});
        openShown();
        QTRY_COMPARE(m_screen->messageModel()->rowCount(), 1);
        MessageListView *list = m_screen->messageList();
        // Row heights have to be final before any geometry is read, otherwise the rectangles below
        // could belong to a provisional layout.
        list->settleVisibleRows();
        // The switch is the screen's; its place in the list's own coordinates.
        const QRect button = m_screen->filterButton()->geometry().translated(-list->pos());
        QVERIFY(m_screen->filterButton()->isVisible());
        // Both are in the list's coordinates. bottom() is the last pixel row inside the switch:
        // one that starts at 0 and is 40 high has the bottom 39, so rows may begin at 40 but not
        // at 39.
        QVERIFY2(list->viewport()->geometry().top() > button.bottom(),
                 qPrintable(QStringLiteral("rows from %1, the switch down to %2")
                                .arg(list->viewport()->geometry().top())
                                .arg(button.bottom())));
        const QModelIndex index = m_screen->messageModel()->index(0, 0);
        const QRect bubble = list->bubbleDelegate()->geometry(list->visualRect(index), index).bubble;
        // The delegate works in viewport coordinates, so the bubble is shifted by the viewport's
        // place in the list before it is compared with the switch.
        QVERIFY(!bubble.translated(list->viewport()->pos()).intersects(button));
    }

    // An empty conversation has nothing to filter: the switch is hidden, so it is not in
    // the Tab order, cannot hold the focus and is not read (it was not painted, yet
    // focusable). Messages show it; a filter that matches nothing keeps it.
    void filterSwitchHidesInAnEmptyConversation()
    {
        store({});
        openShown();
        // Waits for the first load to end: a switch that is hidden only because nothing has loaded
        // yet would prove nothing about an empty conversation.
        QTRY_VERIFY(m_state->firstLoadDone());
        QTRY_VERIFY(m_screen->emptyState()->isVisible());
        QToolButton *button = m_screen->filterButton();
        QVERIFY(!button->isVisible());
        QList<QWidget *> order;
        QWidget *widget = m_screen.get();
        do {
            widget = widget->nextInFocusChain();
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(m_screen.get()))
                order.append(widget);
        } while (widget != m_screen.get());
        QVERIFY(!order.contains(button));
        // Presses a real Tab as well, since the walk over the chain shows only what could take the
        // focus and not where the key sends it.
        QTest::keyClick(m_screen.get(), Qt::Key_Tab);
        QVERIFY(!button->hasFocus());
        // Nor is it among what a reader finds in the list.
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(m_screen->messageList());
        for (int i = 0; i < list->childCount(); ++i)
            QVERIFY(list->child(i)->object() != button);

        // Another writer saves a message: the screen shows it.
        store({QJsonObject{{"id", "n1"}, {"text", "hello"}, {"timestamp", "2024-05-01T08:00:00.000Z"},
                           {"isMe", false}, {"status", "sent"}}});
        QTRY_COMPARE(m_screen->messageModel()->rowCount(), 1);
        QTRY_VERIFY(button->isVisible());
        // Both geometries are in the screen's coordinates, so this says that the switch lies
        // wholly over the list.
        QVERIFY(m_screen->messageList()->geometry().contains(button->geometry()));

        // A filter that matches nothing: the placeholder shows, and the switch over it.
        m_screen->setFilterParams(QJsonObject{{"type", 2}, {"searchKeyword", ""}});
        QTRY_COMPARE(m_screen->messageModel()->rowCount(), 0);
        QVERIFY(button->isVisible());
        // childAt() gives the topmost widget at that point, so a placeholder raised over the
        // switch would be returned here although the switch still counts as visible. A child of
        // the switch is accepted too.
        QWidget *shownAt = m_screen->childAt(button->geometry().center());
        QVERIFY2(shownAt == button || button->isAncestorOf(shownAt),
                 qPrintable(shownAt ? shownAt->objectName() : QStringLiteral("nothing")));
    }

    void openDecisions_data()
    {
        QTest::addColumn<QString>("record"); // %1 stands for the test's folder
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<bool>("cachedCopy");
        QTest::addColumn<int>("opener");     // FileOpenResult::Kind answered
        QTest::addColumn<QString>("opened"); // file handed to the opener (%1 folder)
        QTest::addColumn<int>("viewerAt");   // -1: no viewer
        QTest::addColumn<QString>("notice");
        using K = FileOpenResult::Kind;
        // The viewer's list holds the stored images and videos in order: i1 at 0, i2 at 1, v1 at
        // 2. The tapped i2 therefore expects 1 and the video row below expects 2; d1 is a document
        // and takes no place.
        QTest::newRow("image opens the viewer at the tapped record")
            << R"({"id":"i2","fileType":"image","filePath":"%1/b.png"})" << true << false << int(K::Done) << "" << 1 << "";
        QTest::newRow("video opens the viewer")
            << R"({"id":"v1","fileType":"video","filePath":"%1/c.webm"})" << true << false << int(K::Done) << "" << 2 << "";
        QTest::newRow("document opens with the default application")
            << R"({"id":"d1","fileType":"document","filePath":"%1/r.pdf"})" << true << false << int(K::Done)
            << "%1/r.pdf" << -1 << "";
        QTest::newRow("audio the same") << R"({"id":"d1","fileType":"audio","filePath":"%1/r.pdf"})" << true << false
                                        << int(K::Done) << "%1/r.pdf" << -1 << "";
        // The opener is still handed the file and then refuses; the notice is built from the
        // message it gives back.
        QTest::newRow("desktop cannot open it")
            << R"({"id":"d1","fileType":"document","filePath":"%1/r.pdf"})" << true << false << int(K::NoAppToOpen)
            << "%1/r.pdf" << -1 << "Cannot open file: no application";
        // The path in the record leads nowhere, so the file is looked up by its address, and the
        // copy's path goes to the opener instead of the recorded one.
        QTest::newRow("gone, but the path cache has a copy")
            << R"({"id":"d1","fileType":"document","filePath":"%1/gone.pdf","fileUrl":"/api/files/9"})" << false << true
            << int(K::Done) << "%1/copy.pdf" << -1 << "";
        QTest::newRow("gone everywhere") << R"({"id":"d1","fileType":"document","filePath":"%1/gone.pdf"})" << false
                                         << false << int(K::Done) << "" << -1
                                         << "File does not exist or is downloading, please try again later";
    }
    void openDecisions()
    {
        QFETCH(QString, record);
        QFETCH(bool, fileExists);
        QFETCH(bool, cachedCopy);
        QFETCH(int, opener);
        QFETCH(QString, opened);
        QFETCH(int, viewerAt);
        QFETCH(QString, notice);
        const QString folder = m_files.path();
        // "gone.pdf" is left out on purpose: the rows that name it depend on its not being there.
        for (const char *name : {"a.png", "b.png", "c.webm", "r.pdf", "copy.pdf"})
            touch(folder + QLatin1Char('/') + QLatin1String(name));
        // Two media records share the name "b.png" in different folders: the tapped one wins.
        store({json(QStringLiteral(R"({"id":"i1","fileType":"image","filePath":"/elsewhere/b.png","timestamp":"2024-05-01T08:00:00.000Z"})")),
               json(QStringLiteral(R"({"id":"i2","fileType":"image","filePath":"%1/b.png","timestamp":"2024-05-01T08:01:00.000Z"})").arg(folder)),
               json(QStringLiteral(R"({"id":"v1","fileType":"video","filePath":"%1/c.webm","timestamp":"2024-05-01T08:02:00.000Z"})").arg(folder)),
               json(QStringLiteral(R"({"id":"d1","fileType":"document","filePath":"%1/r.pdf","timestamp":"2024-05-01T08:03:00.000Z"})").arg(folder))});
        open();
        QTRY_COMPARE(m_state->messages().size(), 4);
        const QJsonObject tapped = json(record.arg(folder));
        // The path cache is keyed by the complete address, so the record's relative "/api/files/9"
        // is completed first; added under the short form, the copy would not be found.
        if (cachedCopy)
            m_state->downloads().addToCache(AppSettings::instance().completeFileUrl(tapped.value("fileUrl").toString()),
                                            folder + "/copy.pdf");
        // The kind comes from the data row as a plain number. Any value other than zero gets the
        // refusal text, which the expected notice repeats after "Cannot open file: ".
        m_opener->answer = FileOpenResult{FileOpenResult::Kind(opener),
                                          opener ? QStringLiteral("no application") : QStringLiteral("done")};
        Q_UNUSED(fileExists);

        QSignalSpy viewer(m_state, &ChatScreenState::mediaViewerRequested);
        QSignalSpy notices(m_state, &ChatScreenState::notice);
        // The id is passed along with the path because the name alone is ambiguous: i1 is also
        // called "b.png" and comes earlier, so only the right record gives the index 1.
        QCoro::waitFor(m_state->openFile(tapped.value("filePath").toString(), tapped.value("fileUrl").toString(),
                                         tapped.value("fileType").toString(), tapped.value("id").toString()));
        // An empty expectation means that the opener must not have been called at all, as for
        // images and videos, which go to the viewer, and for a file found nowhere.
        QCOMPARE(m_opener->files, opened.isEmpty() ? QStringList() : QStringList{opened.arg(folder)});
        QCOMPARE(viewer.size(), viewerAt < 0 ? 0 : 1);
        if (viewerAt >= 0) {
            QCOMPARE(viewer.at(0).at(1).toInt(), viewerAt);
            QCOMPARE(viewer.at(0).at(0).value<ChatMessageList>().size(), 3); // images and videos only
        }
        QCOMPARE(notices.size(), notice.isEmpty() ? 0 : 1);
        if (!notice.isEmpty()) {
            const ChatNotice shown = notices.at(0).at(0).value<ChatNotice>();
            QCOMPARE(shown.text, notice);
            QCOMPARE(shown.tone, ScreenNotice::Tone::error);
        }
    }

    // By path: the first media record whose path or last part matches; none gives 0.
    void viewerStartByPath_data()
    {
        // "/c/one.png" has no equal path, but its last part equals that of "/a/one.png", so it
        // gives 0. "/local/three.png" is found through the third record's localFilePath and gives
        // 2. A result of 0 can thus mean either the first record or no match.
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("start");
        QTest::newRow("same path") << "/b/two.png" << 1;
        QTest::newRow("same name in another folder: the earlier record") << "/c/one.png" << 0;
        QTest::newRow("localFilePath comes first") << "/local/three.png" << 2;
        QTest::newRow("no match") << "/cache/other.png" << 0;
    }
    void viewerStartByPath()
    {
        QFETCH(QString, path);
        QFETCH(int, start);
        const ChatMessageList media{json(R"({"filePath":"/a/one.png"})"), json(R"({"filePath":"/b/two.png"})"),
                                    json(R"({"filePath":"/s/x.png","localFilePath":"/local/three.png"})")};
        QCOMPARE(ChatScreenState::mediaViewerStart(media, path), start);
    }

    // The three menu entries are copy file, open file location and delete. A file that is not on
    // disk leaves only delete, since the other two need something to act on. The rest checks the
    // notice for each outcome, first with the opener willing and then with it refusing.
    void fileMenuAndLocation()
    {
        const QString file = m_files.filePath(QStringLiteral("menu.txt"));
        touch(file);
        QCOMPARE(ChatScreenState::fileContextMenuEntries(file), (QStringList{"复制文件", "打开文件位置", "删除"}));
        QCOMPARE(ChatScreenState::fileContextMenuEntries(file + ".gone"), QStringList{"删除"});
        open();
        QSignalSpy notices(m_state, &ChatScreenState::notice);
        QCoro::waitFor(m_state->openFileLocation(file));
        // The opener receives the folder and not the file: for "menu.txt" in the test's folder it
        // is that folder's path.
        QCOMPARE(m_opener->folders, QStringList{m_files.path()});
        m_opener->folderOpens = false;
        QCoro::waitFor(m_state->openFileLocation(file));
        // One notice for each attempt, the second being an error. Later checks read the last
        // notice because the copy calls add more to the same spy.
        QCOMPARE(notices.size(), 2);
        QCOMPARE(notices.at(0).at(0).value<ChatNotice>().text, QStringLiteral("已打开文件位置"));
        QCOMPARE(notices.at(1).at(0).value<ChatNotice>().text, QStringLiteral("无法打开文件位置"));
        QCOMPARE(notices.at(1).at(0).value<ChatNotice>().tone, ScreenNotice::Tone::error);

        // What lands on the clipboard as text is the file's path. The failing copy afterwards
        // answers with a notice that the file does not exist and cannot be copied.
        QCoro::waitFor(m_state->copyFileToClipboard(file));
        QCOMPARE(QGuiApplication::clipboard()->text(), file);
        QCOMPARE(notices.last().at(0).value<ChatNotice>().text, QStringLiteral("File path copied"));
        QCoro::waitFor(m_state->copyFileToClipboard(file + ".gone"));
        QCOMPARE(notices.last().at(0).value<ChatNotice>().text, QStringLiteral("文件不存在，无法复制"));
    }

    // The screen as a person sees it, written to VELMORA_SCREENSHOT_DIR: the previews (a
    // picture, a video tile, a document, a download under way, a failed one, an upload,
    // a missing file), the filter panel, and the viewer on a picture and on a playing video.
    void screenshotsOfPreviewsViewerAndFilter()
    {
        const QString shots = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (shots.isEmpty())
            QSKIP("VELMORA_SCREENSHOT_DIR is not set");
        // Chosen only if the caller has not named a backend, and set before this test makes its
        // media player, since Qt reads the variable when it loads the backend.
        if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
            qputenv("QT_MEDIA_BACKEND", "gstreamer");
        const QString folder = m_files.path();
        QImage picture(1600, 1000, QImage::Format_RGB32);
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, 0, 1000);
        sky.setColorAt(0, QColor(0xFF, 0x8A, 0x5C));
        sky.setColorAt(1, QColor(0x3B, 0x2A, 0x6B));
        painter.fillRect(picture.rect(), sky);
        painter.setBrush(QColor(0xFF, 0xD8, 0x6B));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(800, 640), 180, 180);
        painter.fillRect(QRect(0, 700, 1600, 300), QColor(0x1F, 0x29, 0x37));
        // Ends the painting before the picture is saved, so nothing is still drawing on it.
        painter.end();
        QVERIFY(picture.save(folder + "/sunset.jpg", "JPG", 90));
        const QString video = folder + "/clip.webm";
        // 90 frames at 30 a second make a clip of 3 seconds, long enough for the later wait for a
        // position beyond 800 ms. The call blocks until the tool has finished, so the clip is
        // complete before a record points to it.
        QProcess::execute(QStringLiteral("gst-launch-1.0"),
                          {"-q", "videotestsrc", "num-buffers=90", "pattern=smpte", "!", "video/x-raw,width=640,height=360,framerate=30/1",
                           "!", "vp8enc", "!", "webmmux", "!", "filesink", "location=" + video});
        touch(folder + "/旅行计划.pdf");
        touch(folder + "/upload.mov");
        // Each record puts one preview into a different state through its fields: downloadProgress
        // 0.35 for a download under way, downloadFailed for a failed one, the status "uploading"
        // with 0.456 for an upload, and neither path nor address for the lost picture.
        store({json(QStringLiteral(R"({"id":"p1","fileType":"image","fileName":"sunset.jpg","filePath":"%1/sunset.jpg","downloadCompleted":true,"localFilePath":"%1/sunset.jpg","fileUrl":"/api/files/p1","timestamp":"2024-05-01T08:00:00.000Z","isMe":false,"status":"sent"})").arg(folder)),
               json(QStringLiteral(R"({"id":"v1","fileType":"video","fileName":"clip.webm","filePath":"%1/clip.webm","fileUrl":"/api/files/v1","timestamp":"2024-05-01T08:01:00.000Z","isMe":false,"status":"sent"})").arg(folder)),
               json(QStringLiteral(R"({"id":"d1","fileType":"document","fileName":"旅行计划.pdf","filePath":"%1/旅行计划.pdf","timestamp":"2024-05-01T08:02:00.000Z","isMe":true,"status":"sent"})").arg(folder)),
               json(R"({"id":"g1","fileType":"video","fileName":"holiday.mp4","fileUrl":"/api/files/g1","fileSize":52428800,"downloadProgress":0.35,"transferSpeed":2150.5,"eta":22,"timestamp":"2024-05-01T08:03:00.000Z","isMe":false,"status":"sent"})"),
               json(R"({"id":"f1","fileType":"document","fileName":"会议记录.docx","fileUrl":"/api/files/f1","downloadFailed":true,"timestamp":"2024-05-01T08:04:00.000Z","isMe":false,"status":"sent"})"),
               json(QStringLiteral(R"({"id":"u1","fileType":"video","fileName":"upload.mov","filePath":"%1/clip.webm","fileSize":10485760,"status":"uploading","uploadProgress":0.456,"timestamp":"2024-05-01T08:05:00.000Z","isMe":true})").arg(folder)),
               json(R"({"id":"n1","fileType":"image","fileName":"lost.png","timestamp":"2024-05-01T08:06:00.000Z","isMe":false,"status":"sent"})")});
        QWidget window;
        window.resize(900, 1400);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Built here and not through open() because the screen has to sit in a window that can
        // also hold the viewer. Adding it to the layout makes the window its parent, which is
        // undone at the end.
        m_screen = std::make_unique<ChatScreen>(new ChatScreenState(conversation(), quietBackend()));
        m_state = m_screen->state();
        layout->addWidget(m_screen.get());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(m_screen->messageModel()->rowCount(), 7);
        m_screen->messageList()->scrollToTop();
        QTest::qWait(3000); // pictures decoded, the video's still made, look-ups answered
        window.grab().save(shots + "/previews.png");

        m_screen->setFilterParams(QJsonObject{{"type", 2}, {"searchKeyword", "sun"}});
        m_screen->setShowFilterPanel(true);
        QTest::qWait(500);
        window.resize(900, 640);
        QTest::qWait(300);
        window.grab().save(shots + "/filter-panel.png");
        m_screen->setShowFilterPanel(false);
        m_screen->setFilterParams(std::nullopt);

        QSignalSpy requested(m_state, &ChatScreenState::mediaViewerRequested);
        QCoro::waitFor(m_state->openFile(folder + "/sunset.jpg", {}, "image", "p1"));
        QCOMPARE(requested.size(), 1);
        // Takes the list and the start index just as the signal carried them, so the pictures show
        // what a real request would open. In that list the clip follows the sunset picture, as the
        // document is no media, and nextMedia() therefore reaches the video.
        auto *viewer = new MediaViewer(requested.at(0).at(0).value<ChatMessageList>(), requested.at(0).at(1).toInt(), &window);
        viewer->setGeometry(window.rect());
        viewer->show();
        QTRY_COMPARE(viewer->pageKind(), QStringLiteral("image"));
        QTest::qWait(400);
        window.grab().save(shots + "/viewer-image.png");
        viewer->nextMedia();
        QTRY_COMPARE_WITH_TIMEOUT(viewer->pageKind(), QStringLiteral("video"), 15000);
        // Waits until playback is under way, so that the grab shows a playing frame and not an
        // empty surface.
        QTRY_VERIFY_WITH_TIMEOUT(viewer->videoPlayer() && viewer->videoPlayer()->position() > 800, 8000);
        window.grab().save(shots + "/viewer-video.png");
        delete viewer;
        // The window goes first; the screen is the test's.
        layout->removeWidget(m_screen.get());
        // A widget deletes its children, and the window is a local that goes at the end of this
        // function. Without this the screen would be deleted there and again through m_screen.
        m_screen->setParent(nullptr);
    }

private:
    // Makes a file of one byte, replacing what was there; the tests need it to exist, not to be
    // readable as its type. A failed QVERIFY leaves only this helper, so the calling test still
    // runs on.
    void touch(const QString &path)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    // Returns when the save has finished. Called before open() it prepares what the screen loads;
    // called afterwards it acts as another writer whose change the open screen has to notice.
    static void store(const ChatMessageList &records)
    {
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().saveChatMessages(ConversationId, records, "test")));
    }
    // Replaces any earlier screen and takes the new state pointer from it. One round of events is
    // not a promise that the stored messages are in, so callers wait for the count they expect.
    void open()
    {
        m_screen = std::make_unique<ChatScreen>(new ChatScreenState(conversation(), quietBackend()));
        m_state = m_screen->state();
        QCoreApplication::processEvents();
    }
    // The screen in a window of its own, shown and painted.
    void openShown()
    {
        open();
        m_screen->resize(800, 600);
        m_screen->show();
        // Focus and geometry mean something only once the window is on screen. Activation is
        // merely requested here, so tests that need the focus still wait for it.
        QVERIFY(QTest::qWaitForWindowExposed(m_screen.get()));
        m_screen->activateWindow();
    }
    // Hands a group message to the live event handler as if it had come from the server, with the
    // message both at the top level and under "data". It may be taken in later than this call, so
    // callers wait for its effect.
    void deliver(const QJsonObject &message)
    {
        m_state->liveEvents().handleChatEvent(QJsonObject{
            {"type", "new_group_message"}, {"message", message}, {"data", QJsonObject{{"message", message}}}});
    }

    std::unique_ptr<SocketManagerHarness> m_harness;
    std::unique_ptr<ChatScreen> m_screen;
    // Not owned: set by open() and left pointing at the old state when the screen is reset.
    ChatScreenState *m_state = nullptr;
    // Shared with FileOpener, so the test can script the answers and read the record while the
    // screen uses the same object.
    std::shared_ptr<ScriptedOpener> m_opener;
    // Made once with the test object and removed with it, so files stay from one test to the next;
    // a test that needs a file to be absent has to remove it itself.
    QTemporaryDir m_files;
};

// The class uses Q_OBJECT inside a source file, so its generated code has to be included below,
// after the class is complete.
VELMORA_TEST(ChatScreenFilesTest)
#include "ChatScreenFilesTest.moc"
