#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "l10n/AppLocalizations.h"
#include "models/MessageListModel.h"
#include "widgets/FloatingNotice.h"
#include "platform/Preferences.h"
#include "screens/ChatScreen.h"
#include "models/ChatComposer.h"
#include "models/ChatHistorySync.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatScreenState.h"
#include "models/ChatDownloads.h"
#include "models/FilePathRepair.h"
#include "services/BackgroundShareService.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/ManualClock.h"
#include "support/ScriptedSocket.h"
#include "support/ScriptedTransfer.h"
#include "support/ChatStateSetUp.h"
#include "support/HeldWrites.h"
#include "support/TestFiles.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/WorkPool.h"
#include "widgets/ChatInputArea.h"
#include "widgets/MessageListView.h"
#include "widgets/PreviewImages.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPromise>
#include <QVBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QThreadPool>
#include <QTest>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using TestFiles::makeFile;

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

const QString GroupId = QStringLiteral("7");
const QString ConversationId = ChatStateSetUp::conversationId;
const QString OwnId = QStringLiteral("dev-me");

ConversationRecord conversation()
{
    return ChatStateSetUp::conversation(QStringLiteral("家"));
}

// What the scripted server was asked and how it answers. Replies wait on the clock
// in force when a delay is set, so tests see the order of the steps.
struct ScriptedServer
{
    QJsonObject history{{"messages", QJsonArray()}};
    QList<int> historyLimits;
    QStringList sentTexts;
    QStringList sentFiles;
    QList<qint64> fileStartTimes;
    QList<qint64> fileEndTimes;
    std::optional<QString> sendError;
    QStringList failingTexts; // texts whose post the server refuses
    int postsInFlight = 0;
    int mostPostsInFlight = 0;
    bool loadFails = false;
    // The conversation's writes, held while a test asks.
    std::shared_ptr<HeldWrites> writes = std::make_shared<HeldWrites>();
    int sendDelayMs = 0;
    int nextId = 1000;
    QList<std::pair<qint64, qint64>> progress{{50, 100}, {100, 100}};
};

QCoro::Task<QJsonObject> answerHistory(ScriptedServer *server, int limit)
{
    server->historyLimits.append(limit);
    // A copy: returning the member itself would move the script out after one fetch.
    QJsonObject answer = server->history;
    co_return answer;
}

QCoro::Task<QJsonObject> answerText(ScriptedServer *server, QString text)
{
    server->sentTexts.append(text);
    ++server->postsInFlight;
    server->mostPostsInFlight = std::max(server->mostPostsInFlight, server->postsInFlight);
    if (server->sendDelayMs > 0)
        co_await Clock::sleep(server->sendDelayMs);
    --server->postsInFlight;
    if (server->sendError)
        throw AppError(*server->sendError);
    if (server->failingTexts.contains(text))
        throw AppError(QStringLiteral("服务器错误"));
    co_return QJsonObject{{"success", true}, {"messageId", ++server->nextId}};
}

QCoro::Task<QJsonObject> answerFile(ScriptedServer *server, OutgoingFile file,
                                    std::function<void(qint64, qint64)> onProgress)
{
    server->sentFiles.append(file.fileName);
    server->fileStartTimes.append(Clock::currentMs());
    for (const auto &step : server->progress) {
        if (server->sendDelayMs > 0)
            co_await Clock::sleep(server->sendDelayMs / int(server->progress.size()));
        if (onProgress)
            onProgress(step.first, step.second);
    }
    server->fileEndTimes.append(Clock::currentMs());
    if (server->sendError)
        throw AppError(*server->sendError);
    const int id = ++server->nextId;
    co_return QJsonObject{{"success", true},
                          {"messageId", id},
                          {"fileUrl", QStringLiteral("/api/files/") + QString::number(id)},
                          {"fileName", file.fileName}};
}

QCoro::Task<ChatMessageList> loadOrFail(ScriptedServer *server, QString conversationId,
                                        LocalStorageService::ReadRecordsWork besideRead)
{
    if (server->loadFails)
        throw AppError(QStringLiteral("磁盘读取失败"));
    auto loading = LocalStorageService::instance().loadChatMessages(conversationId, std::move(besideRead));
    co_return co_await loading;
}

// A first load held until the test opens the gate, then read from the store as usual.
QCoro::Task<ChatMessageList> loadOnceReleased(QFuture<void> released, ScriptedServer *server, QString conversationId,
                                              LocalStorageService::ReadRecordsWork besideRead)
{
    co_await released;
    auto loading = loadOrFail(server, conversationId, std::move(besideRead));
    co_return co_await loading;
}

// A load from the store that, once read, has `then` run on the next turn of the event
// loop, while the screen takes in what it read.
QCoro::Task<ChatMessageList> loadThen(ScriptedServer *server, QString conversationId,
                                      LocalStorageService::ReadRecordsWork besideRead,
                                      std::shared_ptr<std::function<void()>> then)
{
    auto loading = loadOrFail(server, conversationId, std::move(besideRead));
    ChatMessageList records = co_await loading;
    if (*then)
        QTimer::singleShot(0, *then);
    co_return records;
}

// Runs `seen` right after every paint of a widget, once the frame is drawn.
class AfterEveryPaint : public QObject
{
public:
    AfterEveryPaint(QWidget *widget, std::function<void()> seen) : m_widget(widget), m_seen(std::move(seen))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this]() { m_seen(); });
        return false;
    }

private:
    QWidget *m_widget;
    std::function<void()> m_seen;
};

// Shared, so a save that returns after a failed test has ended writes nowhere harmful.
QCoro::Task<> noteWhenSaved(ChatScreenState *state, std::shared_ptr<QStringList> returned, QString name)
{
    auto saving = state->saveMessages();
    co_await saving;
    returned->append(name);
}

ChatScreenState::Backend scripted(ScriptedServer *server, QStringList *clipboardFiles = nullptr,
                                  std::optional<QString> *clipboardText = nullptr,
                                  std::optional<QStringList> *clipboardFormats = nullptr)
{
    ChatScreenState::Backend backend;
    backend.getGroupMessages = [server](QString, int limit) { return answerHistory(server, limit); };
    backend.sendGroupMessage = [server](QString, QString text) { return answerText(server, text); };
    backend.sendGroupFile = [server](OutgoingFile file, QString, std::function<void(qint64, qint64)> progress) {
        return answerFile(server, file, std::move(progress));
    };
    backend.clipboardFiles = [clipboardFiles]() -> QCoro::Task<QStringList> {
        QStringList files = clipboardFiles ? *clipboardFiles : QStringList();
        co_return files;
    };
    backend.clipboardText = [clipboardText]() -> std::optional<QString> {
        return clipboardText ? *clipboardText : std::nullopt;
    };
    backend.clipboardFormats = [clipboardFormats]() -> std::optional<QStringList> {
        return clipboardFormats ? *clipboardFormats : std::nullopt;
    };
    backend.loadConversation = [server](QString conversationId, LocalStorageService::ReadRecordsWork besideRead) {
        return loadOrFail(server, conversationId, std::move(besideRead));
    };
    server->writes->install(backend);
    return backend;
}

using ChatStateSetUp::idsOf;
using ChatStateSetUp::serverMessage;

QStringList sentNames(const QString &prefix = {})
{
    QStringList names;
    for (const auto &event : ScriptedSocket::sent()) {
        if (prefix.isEmpty() || event.first.startsWith(prefix))
            names << event.first;
    }
    return names;
}

QList<QJsonObject> sentOf(const QString &name)
{
    QList<QJsonObject> payloads;
    for (const auto &event : ScriptedSocket::sent()) {
        if (event.first == name)
            payloads << event.second;
    }
    return payloads;
}

} // namespace

// The chat screen's state without pixels: the merges and their de-duplication, the
// socket requests, the health check on the manual clock, the input rules, drops, pastes
// and sends against a scripted server, and the saves of other writers folded in.
class ChatScreenStateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_harness = ChatStateSetUp::freshStart({{"id", "dev-me"}, {"name", "me"}});
        m_server = ScriptedServer();
        ScriptedSocket::clearSent();
    }

    void cleanup()
    {
        m_server.writes->releaseAll();
        m_state.reset();
        // The closed state's last save goes on by itself: it ends here, in this test.
        TestEnvironment::waitForStoredWrites();
        m_harness.reset();
    }

    // ---- merges and their de-duplication -------------------------------------------

    void mergesNeverDoubleAMessage()
    {
        m_server.history = QJsonObject{{"messages", QJsonArray{serverMessage("1", "a"), serverMessage("2", "b")}}};
        openState();
        deliver(serverMessage("1", "a"));
        m_harness->clock().advance(60);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"1"});
        // The history after the live copy, then the live copy of a merged one, then the
        // forced refresh and a socket sync reply holding all of them.
        m_harness->clock().advance(ChatScreenState::startupDelayMs);
        QTRY_COMPARE(idsOf(m_state->messages()), (QStringList{"1", "2"}));
        deliver(serverMessage("2", "b"));
        m_harness->clock().advance(60);
        QCoro::waitFor(m_state->historySync().forceRefreshCurrentConversation());
        QCoro::waitFor(m_state->historySync().processSyncedMessages(
            {serverMessage("1", "a"), serverMessage("2", "b"), serverMessage(QStringLiteral("3"), "c")},
            "offline_messages"));
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "2", "3"}));
        const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
        QCOMPARE(idsOf(stored), (QStringList{"1", "2", "3"}));
    }

    // The screen finds its records by id through an index of positions: after removals
    // (which move every later record), duplicates leaving, a send whose local id gives
    // way to the server's and a live arrival, every id still finds the last record that
    // holds it, and an id no longer held finds none.
    void heldIdsFollowRemovalsIdChangesAndDuplicates()
    {
        storeConversation({json(R"({"id":"1","text":"a","timestamp":"2024-05-01T07:00:00.000Z"})"),
                           json(R"({"id":"3","text":"b","timestamp":"2024-05-01T07:00:01.000Z"})"),
                           json(R"({"text":"无 id","timestamp":"2024-05-01T07:00:02.000Z"})"),
                           json(R"({"id":2,"text":"c","timestamp":"2024-05-01T07:00:03.000Z"})"),
                           json(R"({"id":"3","text":"b again","timestamp":"2024-05-01T07:00:04.000Z"})"),
                           json(R"({"id":"4","text":"d","timestamp":"2024-05-01T07:00:05.000Z"})")});
        connectSocket();
        openState();
        QTRY_COMPARE(m_state->messages().size(), 6);
        const auto agrees = [this](const QStringList &probes) {
            for (const QString &id : probes) {
                int last = -1;
                for (int i = 0; i < m_state->messages().size(); ++i) {
                    if (idText(m_state->messages().at(i).value("id")) == id)
                        last = i;
                }
                if (m_state->indexOfMessage(id) != last) {
                    qWarning("%s: %d, not %d", qPrintable(id), m_state->indexOfMessage(id), last);
                    return false;
                }
            }
            return true;
        };
        const QStringList probes{"1", "2", "3", "4", "m9", "1001"};
        QVERIFY(agrees(probes));
        QCOMPARE(m_state->indexOfMessage("3"), 4);

        QCoro::waitFor(m_state->removeMessageLocally("1"));
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"3", "", "2", "3", "4"}));
        QVERIFY(agrees(probes));
        QCoro::waitFor(m_state->removeMessageLocally("3"));
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"", "2", "4"}));
        QVERIFY(agrees(probes));

        m_state->setMessageText("新的");
        auto sending = m_state->sendMessageWithFiles();
        QVERIFY(runUntil([&sending]() { return sending.isReady(); }, 2000));
        QVERIFY(idsOf(m_state->messages()).contains("1001"));
        QVERIFY(agrees(probes));
        QCOMPARE(m_state->messages().at(m_state->indexOfMessage("1001")).value("text").toString(), QString("新的"));
        for (const ChatMessageRecord &record : m_state->messages())
            QVERIFY(!idText(record.value("id")).startsWith("local_"));

        deliver(serverMessage("m9", "来了", "dev-b", "2024-05-01T09:00:00.000Z"));
        m_harness->clock().advance(60);
        QTRY_VERIFY(idsOf(m_state->messages()).contains("m9"));
        m_state->liveEvents().handleChatEvent(QJsonObject{{"type", "message_status_updated"},
                                                          {"data", QJsonObject{{"messageId", 2}, {"status", "read"}}}});
        QVERIFY(agrees(probes));
        QCOMPARE(m_state->messages().at(m_state->indexOfMessage("2")).value("status").toString(), QString("read"));
    }

    void historySyncDropsOwnMessagesButAfterAReinstall()
    {
        m_server.history = QJsonObject{{"messages", QJsonArray{serverMessage("1", "mine", OwnId), serverMessage("2", "b")}}};
        openState();
        QCoro::waitFor(m_state->historySync().syncLatestMessages());
        // First sync with an own message: a reinstall, so both are kept, "isMe" false.
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "2"}));
        QCOMPARE(m_state->messages().first().value("isMe"), QJsonValue(false));
        m_server.history = QJsonObject{{"messages", QJsonArray{serverMessage("3", "mine again", OwnId)}}};
        QCoro::waitFor(m_state->historySync().syncLatestMessages());
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "2"}));
    }

    void syncMergeKeepsOtherConversationsOut()
    {
        openState();
        QCoro::waitFor(m_state->historySync().processSyncedMessages(
            {serverMessage("1", "here"), json(R"({"id":"2","groupId":"8","content":"other group"})"),
             json(R"({"id":"3","type":"private","content":"private"})")},
            "offline_messages"));
        QCOMPARE(idsOf(m_state->messages()), QStringList{"1"});
    }

    // ---- the list's end ------------------------------------------------------------

    // The conversation opens at its end; the newer messages that the latest-messages sync
    // (half a second after opening), a live batch or a share of this device (stored by the
    // share road while the screen is open) adds then keep the list at its end, as they do
    // when it stands within 100 px of it. A list the reader has scrolled further up stays
    // where it is, and so does one without a position; the sync manager's merge, a sync
    // reply, never moves it.
    void newerMessagesKeepAListAtItsEnd_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<double>("aboveEnd"); // how far the list stands above its end; < 0: no position
        QTest::addColumn<bool>("follows");
        for (const char *road : {"history sync", "live batch", "share"}) {
            const QString name = QString::fromLatin1(road);
            QTest::addRow("%s, at the end", road) << name << 0.0 << true;
            QTest::addRow("%s, 80 px above", road) << name << 80.0 << true;
            QTest::addRow("%s, 300 px above", road) << name << 300.0 << false;
            QTest::addRow("%s, no position", road) << name << -1.0 << false;
        }
        QTest::newRow("sync manager, at the end") << QStringLiteral("sync manager") << 0.0 << false;
    }
    void newerMessagesKeepAListAtItsEnd()
    {
        QFETCH(QString, road);
        QFETCH(double, aboveEnd);
        QFETCH(bool, follows);
        // Older than the manual clock's now, which dates the share.
        storeConversation({json(R"({"id":"1","text":"早","timestamp":"2020-05-01T07:00:00.000Z"})")});
        const auto metrics = std::make_shared<std::optional<ChatScrollMetrics>>(ChatScrollMetrics{1000, 1000});
        openState();
        m_state->setScrollMetricsSource([metrics]() { return *metrics; });
        // Loaded, and the scroll after the load has found the end at its first attempt;
        // the sync is still to come.
        run(400);
        QVERIFY(m_state->initialScrollDone());
        QCOMPARE(idsOf(m_state->messages()), QStringList{"1"});
        QCOMPARE(m_server.historyLimits.size(), 0);

        if (aboveEnd >= 0)
            *metrics = ChatScrollMetrics{1000 - aboveEnd, 1000};
        else
            metrics->reset();
        QSignalSpy requests(m_state.get(), &ChatScreenState::scrollToEndRequested);
        const QJsonObject newer = serverMessage("2", "新的", "dev-b", "2024-05-01T08:00:00.000Z");
        if (road == QLatin1String("history sync")) {
            m_server.history = QJsonObject{{"messages", QJsonArray{newer}}};
            QVERIFY(runUntil([this]() { return m_state->messages().size() == 2; }, 1000));
            QCOMPARE(m_server.historyLimits, QList<int>{50});
        } else if (road == QLatin1String("share")) {
            QCoro::waitFor(BackgroundShareService::saveSharedTextAsLocalMessage(
                m_state->groupId(), QStringLiteral("分享的文字"), R"({"id":"2"})"));
            QVERIFY(runUntil([this]() { return m_state->messages().size() == 2; }, 100));
        } else if (road == QLatin1String("sync manager")) {
            ChatMessageList theirs = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
            theirs << chatMessageFromServer(newer, std::nullopt);
            QCoro::waitFor(
                LocalStorageService::instance().saveChatMessages(ConversationId, theirs, ConversationWriter::syncManager));
            QVERIFY(runUntil([this]() { return m_state->messages().size() == 2; }, 100));
        } else {
            deliver(newer);
            QVERIFY(runUntil([this]() { return m_state->messages().size() == 2; }, 100));
        }
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "2"}));
        run(50);
        QCOMPARE(requests.size(), follows ? 1 : 0);
    }

    // The scroll to the end tries again after 50, 150, 300, 500, 800 and 1200 ms, each
    // jump followed by 116 ms for the rows to settle, until the list stays at its end;
    // a list too short to scroll is never asked to.
    void scrollToTheEndRetriesUntilTheListStaysThere_data()
    {
        QTest::addColumn<double>("maxExtent");
        QTest::addColumn<int>("settlesAfter"); // the jump from which on the list stays at its end; 0: never
        QTest::addColumn<QList<qint64>>("gaps"); // between the jumps, in ms
        QTest::newRow("stays at once") << 1000.0 << 1 << QList<qint64>{};
        QTest::newRow("stays after the third") << 1000.0 << 3 << QList<qint64>{266, 416};
        QTest::newRow("never stays") << 1000.0 << 0 << QList<qint64>{266, 416, 616, 916, 1316};
        QTest::newRow("too short to scroll") << 0.0 << 0 << QList<qint64>{};
    }
    void scrollToTheEndRetriesUntilTheListStaysThere()
    {
        QFETCH(double, maxExtent);
        QFETCH(int, settlesAfter);
        QFETCH(QList<qint64>, gaps);
        storeConversation({json(R"({"id":"1","text":"早","timestamp":"2024-05-01T07:00:00.000Z"})")});
        openState();
        // The view: each jump lands at the end, but rows still growing move it away again
        // until the jump numbered settlesAfter.
        auto jumps = std::make_shared<QList<qint64>>();
        connect(m_state.get(), &ChatScreenState::scrollToEndRequested, this, [jumps]() { jumps->append(Clock::currentMs()); });
        m_state->setScrollMetricsSource([jumps, maxExtent, settlesAfter]() {
            const bool settled = settlesAfter > 0 && jumps->size() >= settlesAfter;
            return std::optional<ChatScrollMetrics>(ChatScrollMetrics{settled ? maxExtent : 0, maxExtent});
        });
        run(5000);
        QVERIFY(m_state->initialScrollDone());
        QCOMPARE(jumps->size(), maxExtent > 0 ? int(gaps.size()) + 1 : 0);
        QList<qint64> between;
        for (qsizetype i = 1; i < jumps->size(); ++i)
            between.append(jumps->at(i) - jumps->at(i - 1));
        QCOMPARE(between, gaps);
    }

    // A screen closed while its scroll to the end is between two attempts leaves no wait
    // behind: a wait that nothing owns would keep the retry's frames alive past the end of
    // the program (the sanitised client reported them when it quit right after opening).
    void closingDuringTheScrollRetryLeavesNoWaitBehind_data()
    {
        QTest::addColumn<int>("jumps"); // made before the screen closes
        QTest::newRow("before the first attempt") << 0;
        QTest::newRow("settling after a jump") << 1;
        QTest::newRow("waiting for the second attempt") << -1; // after the first jump's settle
    }
    void closingDuringTheScrollRetryLeavesNoWaitBehind()
    {
        QFETCH(int, jumps);
        storeConversation({json(R"({"id":"1","text":"早","timestamp":"2024-05-01T07:00:00.000Z"})")});
        const int unownedBefore = m_harness->clock().unownedTimerCount();
        openState();
        // Rows that keep growing: the list never stays at its end.
        m_state->setScrollMetricsSource([]() { return std::optional<ChatScrollMetrics>(ChatScrollMetrics{0, 1000}); });
        QSignalSpy requests(m_state.get(), &ChatScreenState::scrollToEndRequested);
        QVERIFY(runUntil([this]() { return m_state->initialScrollDone(); }, 400));
        if (jumps != 0)
            QVERIFY(runUntil([&requests]() { return requests.size() == 1; }, 100));
        if (jumps < 0)
            run(130);
        QCOMPARE(requests.size(), jumps == 0 ? 0 : 1);
        m_state.reset();
        QCOMPARE(m_harness->clock().unownedTimerCount(), unownedBefore);
    }

    // ---- socket requests ------------------------------------------------------------

    void requestsCarryTheirPayloads_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QList<QJsonObject>>("payloads"); // "timestamp" and "since" checked apart

        QTest::newRow("missed") << "missed" << QStringList{"get_recent_messages", "force_sync_all_conversations"}
                                << QList<QJsonObject>{
                                       {{"conversationId", ConversationId}, {"limit", 50}, {"reason", "check_missed_messages"}},
                                       {{"reason", "reconnect_check_missed"}, {"sync_limit", 50}}};
        QTest::newRow("offline") << "offline" << QStringList{"get_offline_messages", "sync_group_messages"}
                                 << QList<QJsonObject>{{{"reason", "reconnect_sync"},
                                                        {"include_files", true},
                                                        {"include_deleted", false},
                                                        {"limit", 200}},
                                                       {{"groupId", GroupId},
                                                        {"reason", "reconnect_sync"},
                                                        {"limit", 100},
                                                        {"include_offline", true}}};
        QTest::newRow("complete") << "complete"
                                  << QStringList{"sync_group_messages", "get_offline_messages", "force_sync_all_conversations"}
                                  << QList<QJsonObject>{{{"groupId", GroupId},
                                                         {"limit", 100},
                                                         {"reason", "login_sync_reconnect"},
                                                         {"include_offline", true}},
                                                        {{"reason", "login_sync_reconnect"},
                                                         {"include_files", true},
                                                         {"include_deleted", false},
                                                         {"limit", 200}},
                                                        {{"reason", "login_sync_reconnect"}, {"sync_limit", 100}}};
    }

    void requestsCarryTheirPayloads()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, events);
        QFETCH(QList<QJsonObject>, payloads);
        openState();
        const auto run = [&]() {
            if (request == "missed")
                m_state->historySync().requestMissedMessages();
            else if (request == "offline")
                m_state->historySync().requestOfflineMessageSync();
            else
                m_state->historySync().requestWebSocketCompleteSync();
        };
        // Nothing leaves while disconnected.
        run();
        QCOMPARE(ScriptedSocket::sent().size(), 0);

        connectSocket();
        ScriptedSocket::clearSent();
        run();
        QCOMPARE(sentNames(), events);
        const QString now = IsoTime::nowLocalIso();
        for (int i = 0; i < events.size(); ++i) {
            QJsonObject payload = ScriptedSocket::sent().at(i).second;
            QCOMPARE(payload.take("timestamp").toString(), now);
            if (request == "offline")
                QCOMPARE(payload.take("since").toString(), IsoTime::toLocalIso(Clock::currentDateTime().addSecs(-3600)));
            QCOMPARE(payload, payloads.at(i));
        }
    }

    void sinceIsTheRecordedDisconnection()
    {
        // Opened while connected: the first disconnection counts too.
        connectSocket();
        openState();
        QVERIFY(m_state->historySync().wasConnected());
        m_harness->clock().advance(1000);
        const QDateTime lost = Clock::currentDateTime();
        WebSocketManager::instance().disconnect();
        QTRY_VERIFY(!m_state->historySync().wasConnected());
        QCOMPARE(m_state->historySync().disconnectedAt(), std::optional<QDateTime>(lost));
        m_harness->clock().advance(60000);
        QCOMPARE(m_state->historySync().sinceText(), IsoTime::toLocalIso(lost));
    }

    void reconnectRunsTheSequenceOnce()
    {
        openState();
        m_harness->clock().advance(ChatScreenState::startupDelayMs);
        QTRY_COMPARE(m_server.historyLimits, QList<int>{50});
        connectSocket();
        ScriptedSocket::clearSent();
        m_harness->clock().advance(ChatScreenState::reconnectDelayMs);
        QTRY_COMPARE(m_server.historyLimits, (QList<int>{50, 50, 100}));
        QTRY_COMPARE(sentNames().filter(QRegularExpression("^(get_|sync_group|force_sync_all)")),
                     (QStringList{"get_offline_messages", "sync_group_messages", "get_recent_messages",
                                  "force_sync_all_conversations"}));
    }

    void healthCheckResyncsOncePerStaleTick()
    {
        connectSocket();
        openState();
        m_harness->clock().advance(ChatScreenState::startupDelayMs);
        QTRY_COMPARE(m_server.historyLimits.size(), 1);
        // No live message yet: the check does nothing.
        m_harness->clock().advance(ChatScreenState::healthCheckIntervalMs);
        m_harness->clock().advance(3000);
        QCOMPARE(m_server.historyLimits.size(), 1);

        deliver(serverMessage("1", "live"));
        m_harness->clock().advance(60);
        // Two ticks within five minutes of it: fresh.
        m_harness->clock().advance(ChatScreenState::healthCheckIntervalMs * 2);
        m_harness->clock().advance(3000);
        QCOMPARE(m_server.historyLimits.size(), 1);
        QVERIFY(!m_state->historySync().connectionStale());
        // The third tick is six minutes on: one resync (one history request), the
        // subscription renewed.
        ScriptedSocket::clearSent();
        m_harness->clock().advance(ChatScreenState::healthCheckIntervalMs - 3000 - 60);
        QVERIFY(runUntil([this]() { return m_server.historyLimits.size() >= 2; }, 3000));
        QVERIFY(runUntil([]() { return !sentOf("force_sync_all_conversations").isEmpty(); }, 3000));
        run(3000);
        QCOMPARE(m_server.historyLimits.size(), 2);
        QCOMPARE(sentOf("force_sync_all_conversations").size(), 1);
        QVERIFY(m_state->liveEvents().isSubscribed());
    }

    // The storage refresh of the health resync also settles the file states: a file
    // that reached the address cache meanwhile shows as downloaded.
    void storageRefreshSettlesTheFileStates()
    {
        storeConversation({json(R"({"id":"1","text":"a","timestamp":"2024-05-01T07:00:00.000Z"})"),
                           json(R"({"id":"2","fileName":"r.pdf","fileType":"document","fileUrl":"/api/files/2",)"
                                R"("isMe":true,"timestamp":"2024-05-01T07:00:01.000Z"})")});
        openState();
        QTRY_COMPARE(m_state->messages().size(), 2);
        const QString file = makeFile(QDir(m_files.path()), "r.pdf", 3);
        m_state->downloads().addToCache(ChatDownloads::fullAddress("/api/files/2"), file);
        QCoro::waitFor(m_state->historySync().refreshMessagesFromStorage());
        const ChatMessageRecord record = m_state->messages().at(m_state->indexOfMessage("2"));
        QCOMPARE(record.value("localFilePath").toString(), file);
        QCOMPARE(record.value("downloadCompleted"), QJsonValue(true));
    }

    // ---- loading, saving and other writers -------------------------------------------

    void anotherWritersSaveIsFoldedIn()
    {
        storeConversation({json(R"({"id":"1","text":"a","timestamp":"2024-05-01T07:00:00.000Z"})"),
                           json(R"({"id":"2","text":"b","timestamp":"2024-05-01T07:00:01.000Z"})")});
        openState();
        QTRY_COMPARE(m_state->messages().size(), 2);
        QCoro::waitFor(m_state->removeMessageLocally("2"));

        // The sync manager stores what it fetched, with the removed message still in its copy.
        ChatMessageList theirs = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
        theirs << json(R"({"id":"2","text":"b","timestamp":"2024-05-01T07:00:01.000Z"})")
               << json(R"({"id":"3","text":"c","timestamp":"2024-05-01T07:00:02.000Z"})");
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(ConversationId, theirs, ConversationWriter::syncManager));
        QTRY_COMPARE(idsOf(m_state->messages()), (QStringList{"1", "3"}));

        // The screen's next save keeps what the other writer stored and not what it removed.
        deliver(serverMessage("4", "d", "dev-b", "2024-05-01T07:00:03.000Z"));
        m_harness->clock().advance(60);
        QTRY_COMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))),
                     (QStringList{"1", "3", "4"}));
    }

    void saveKeepsWhatAnotherWriterStoredMeanwhile()
    {
        openState();
        deliver(serverMessage("1", "a"));
        m_harness->clock().advance(60);
        // Written behind the screen's back, with no announcement it could hear first.
        const QSignalBlocker quiet(&LocalStorageService::instance());
        ChatMessageList theirs = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
        theirs << json(R"({"id":"9","text":"z","timestamp":"2024-05-01T09:00:00.000Z"})");
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(ConversationId, theirs, ConversationWriter::shareRoad));
        QCoro::waitFor(m_state->saveMessages());
        QCOMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))),
                 (QStringList{"1", "9"}));
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "9"}));
    }

    void overlappingLoadKeepsNewerRecords()
    {
        storeConversation({json(R"({"id":"1","text":"a","timestamp":"2024-05-01T07:00:00.000Z"})")});
        openState();
        QTRY_COMPARE(m_state->messages().size(), 1);
        auto load = m_state->loadLocalMessages(); // reads the store as it is now
        deliver(serverMessage("2", "b"));
        m_harness->clock().advance(60);
        QCoro::waitFor(std::move(load));
        QCoro::waitFor(m_state->loadLocalMessages());
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"1", "2"}));
    }

    // A reload whose fold or repair runs on the pool keeps what the screen takes in
    // meanwhile: a live message that arrives then stays in the list.
    void reloadKeepsWhatArrivesWhileItRuns_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("files");
        QTest::newRow("many file records, repaired on the pool") << 200 << true;
        QTest::newRow("a long list, folded on the pool") << 3000 << false;
    }

    void reloadKeepsWhatArrivesWhileItRuns()
    {
        QFETCH(int, count);
        QFETCH(bool, files);
        ChatMessageList records;
        for (int i = 0; i < count; ++i) {
            ChatMessageRecord record{{"id", QStringLiteral("s%1").arg(i)},
                                     {"text", QStringLiteral("第%1条").arg(i)},
                                     {"timestamp", IsoTime::toUtcIso(qint64(1714550400000 + i) * 1000)}};
            if (files) {
                record.insert("fileName", QStringLiteral("报告_%1.pdf").arg(i));
                record.insert("fileUrl", QStringLiteral("/api/files/%1").arg(i));
                record.insert("downloadFailed", true);
            }
            records.append(record);
        }
        storeConversation(records);
        auto arrive = std::make_shared<std::function<void()>>();
        ChatScreenState::Backend backend = scripted(&m_server);
        backend.loadConversation = [server = &m_server, arrive](QString conversationId,
                                                                LocalStorageService::ReadRecordsWork besideRead) {
            return loadThen(server, conversationId, std::move(besideRead), arrive);
        };
        m_state = std::make_unique<ChatScreenState>(conversation(), std::move(backend));
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), count);
        settlePools();

        *arrive = [this]() {
            deliver(serverMessage("live", "刚到", "dev-b", "2025-01-01T00:00:00.000Z"));
            m_harness->clock().advance(60);
        };
        QCoro::waitFor(m_state->loadLocalMessages());
        QTRY_COMPARE(m_state->messages().size(), count + 1);
        QCOMPARE(idText(m_state->messages().constLast().value("id")), QStringLiteral("live"));
        QCOMPARE(m_state->indexOfMessage("live"), count);
    }

    // A load that fails says nothing about what is stored: the copy under the earlier
    // key fills only a conversation the store does not have, and neither it nor an
    // empty list is written over a stored one.
    void failedLoadNeverReplacesTheStoredConversation_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("legacy");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("storedAfter");

        const QStringList three{"1", "2", "3"};
        QTest::newRow("stored conversation, older copy under the earlier key")
            << three << QStringList{"old"} << three << three;
        QTest::newRow("stored conversation, nothing under the earlier key") << three << QStringList() << QStringList() << three;
        QTest::newRow("nothing stored, copy under the earlier key")
            << QStringList() << QStringList{"old", "older"} << QStringList{"old", "older"} << QStringList{"old", "older"};
        QTest::newRow("nothing stored anywhere") << QStringList() << QStringList() << QStringList() << QStringList();
    }

    void failedLoadNeverReplacesTheStoredConversation()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, legacy);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, storedAfter);
        auto records = [](const QStringList &ids, int hour) {
            ChatMessageList list;
            for (const QString &id : ids)
                list << QJsonObject{{"id", id}, {"text", "消息 " + id},
                                    {"timestamp", QStringLiteral("2024-05-01T%1:00:00.000Z").arg(hour++, 2, 10, QLatin1Char('0'))}};
            return list;
        };
        if (!stored.isEmpty())
            storeConversation(records(stored, 8));
        if (!legacy.isEmpty()) {
            Preferences::instance().setString(
                PreferenceKeys::legacyChatMessages(ConversationId),
                QString::fromUtf8(QJsonDocument(chatMessagesToJson(records(legacy, 1))).toJson(QJsonDocument::Compact)));
        }
        m_server.loadFails = true;
        openState();
        // On a busy machine the fallback and its save take longer than any fixed wait:
        // wait for what is shown, then a while longer to see that nothing else comes.
        QTRY_COMPARE(idsOf(m_state->messages()), shown);
        QTest::qWait(200);
        QCOMPARE(idsOf(m_state->messages()), shown);
        m_state.reset();
        QTest::qWait(100);
        const QString file = LocalStorageService::instance().getPermanentStoragePath() + "/chat_data/"
            + LocalStorageService::conversationFileName(ConversationId);
        QTRY_COMPARE(QFileInfo::exists(file), !storedAfter.isEmpty());
        QTRY_COMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))), storedAfter);
    }

    // Batches that come while a save is under way share one more save, which writes
    // them all: the saves never queue up behind a busy disk.
    void savesDuringASaveShareOneFollowUp()
    {
        storeConversation({json(R"({"id":"1","text":"a","timestamp":"2024-05-01T07:00:00.000Z"})")});
        openState();
        QTRY_COMPARE(m_state->messages().size(), 1);
        QStringList writers;
        QObject listening;
        connect(&LocalStorageService::instance(), &LocalStorageService::conversationSaved, &listening,
                [&writers](const QString &, const QString &writer, const ChatMessageList &) { writers << writer; });
        // Hold the pool's threads so the first save is still under way, whatever the
        // machine's speed, while the other four batches arrive.
        QSemaphore gate;
        QThreadPool *pool = WorkPool::instance();
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i)
            pool->start([&gate] { gate.acquire(); });
        for (int i = 0; i < 5; ++i) {
            deliver(serverMessage(QString::number(100 + i), "批次", "dev-b",
                                  QStringLiteral("2024-05-01T08:00:0%1.000Z").arg(i)));
            m_harness->clock().advance(60);
        }
        gate.release(threads);
        QCOMPARE(m_state->messages().size(), 6);
        QTRY_COMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId)).size(), 6);
        QTRY_COMPARE(writers.size(), 2);
        // And no third, neither among the writes asked for nor a while after them.
        TestEnvironment::waitForStoredWrites();
        QTest::qWait(300);
        QCOMPARE(writers.size(), 2);
        QCOMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))),
                 (QStringList{"1", "100", "101", "102", "103", "104"}));
    }

    // Each save returns once a write that holds its change is done: the first with its
    // own write, the calls that came meanwhile with the round after it, round by round,
    // and no caller waits for a round after its own.
    void savesReleaseTheirCallersRoundByRound()
    {
        openState();
        QTRY_VERIFY(m_state->firstLoadDone());
        HeldWrites &writes = *m_server.writes;
        writes.setHolding(true);
        const int writesBefore = writes.writes();
        const auto returned = std::make_shared<QStringList>();
        std::vector<QCoro::Task<>> saves;
        saves.push_back(noteWhenSaved(m_state.get(), returned, "first"));
        saves.push_back(noteWhenSaved(m_state.get(), returned, "second"));
        QCOMPARE(writes.held(), 1);

        QVERIFY(writes.releaseOne());
        QTRY_COMPARE(*returned, QStringList{"first"});
        QTRY_COMPARE(writes.held(), 1); // the second round
        saves.push_back(noteWhenSaved(m_state.get(), returned, "third"));
        saves.push_back(noteWhenSaved(m_state.get(), returned, "fourth"));
        QTest::qWait(50);
        QCOMPARE(*returned, QStringList{"first"});

        QVERIFY(writes.releaseOne());
        QTRY_COMPARE(*returned, (QStringList{"first", "second"}));
        QTRY_COMPARE(writes.held(), 1); // the third round
        QVERIFY(writes.releaseOne());
        QTRY_COMPARE(*returned, (QStringList{"first", "second", "third", "fourth"}));
        QCOMPARE(writes.writes() - writesBefore, 3);

        // The rounds are over: the next save writes at once.
        writes.setHolding(false);
        QCoro::waitFor(m_state->saveMessages());
        QCOMPARE(writes.writes() - writesBefore, 4);
        for (const auto &save : saves)
            QVERIFY(save.isReady());
    }

    // The open shows a path the repair found and stores it.
    void filePathRepairFollowsTheMapping()
    {
        const QString cacheDir = LocalStorageService::instance().getPermanentStoragePath() + "/files_cache";
        QDir().mkpath(cacheDir);
        const QString copy = makeFile(QDir(cacheDir), "x_1.bin", 3);
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().recordCachedFile("http://h/api/files/1", copy, "x.bin")));
        storeConversation({QJsonObject{{"id", "1"}, {"fileName", "renamed.bin"}, {"fileUrl", "http://h/api/files/1"},
                                       {"filePath", "/gone/x.bin"}, {"timestamp", "2024-05-01T07:00:00.000Z"}}});
        openState();
        QTRY_COMPARE(m_state->messages().value(0).value("filePath").toString(), copy);
        // The repair was stored.
        QTRY_COMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))
                         .value(0)
                         .value("filePath")
                         .toString(),
                     copy);
    }

    // A record whose cached copy is gone for good (the 30-day clean-up deleted it, and the
    // cache has no other) is settled at the first open: it names no local file any more,
    // its mapping entry goes, and it is saved so; later opens neither search for it nor save.
    void goneCopiesAreSettledOnce()
    {
        const QString cacheDir = LocalStorageService::instance().getPermanentStoragePath() + "/files_cache";
        QDir().mkpath(cacheDir);
        const QString gone = cacheDir + "/report_1714550400000.pdf";
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().mapFileToCache(
            "http://h/api/files/1", makeFile(QDir(cacheDir), "report_1714550400000.pdf", 3), "report.pdf")));
        QVERIFY(QFile::remove(gone));
        storeConversation({QJsonObject{{"id", "1"}, {"fileName", "report.pdf"}, {"fileUrl", "http://h/api/files/1"},
                                       {"filePath", gone}, {"localFilePath", gone}, {"downloadCompleted", true},
                                       {"isMe", true}, {"timestamp", "2024-05-01T07:00:00.000Z"}}});
        QSignalSpy saves(&LocalStorageService::instance(), &LocalStorageService::conversationSaved);
        openState();
        QTRY_COMPARE(saves.size(), 1);
        const ChatMessageRecord settled = m_state->messages().value(0);
        QVERIFY(!settled.contains("filePath"));
        QVERIFY(!settled.contains("localFilePath"));
        QCOMPARE(settled.value("downloadCompleted"), QJsonValue(false));
        QCOMPARE(settled.value("fileUrl").toString(), QStringLiteral("http://h/api/files/1"));
        QVERIFY(!QCoro::waitFor(LocalStorageService::instance().fileMappingEntries()).contains("http://h/api/files/1"));
        const ChatMessageRecord stored =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId)).value(0);
        QVERIFY(!stored.contains("filePath"));

        m_state.reset();
        openState();
        QTRY_COMPARE(m_state->messages().size(), 1);
        QCoro::waitFor(m_state->loadLocalMessages());
        QTest::qWait(100);
        QCOMPARE(saves.size(), 1);
    }

    // The open fetches again the received files that have no local copy, in list order:
    // not one that failed for good, has its downloaded copy or a recorded file, or is
    // this device's; the copies of files sent from here go into the address cache. The
    // same with a few file records (looked at on the spot) and with many (on the pool).
    void openRestartsTheDownloadsOfMissingFiles_data()
    {
        QTest::addColumn<int>("fillers");
        QTest::newRow("few file records") << 0;
        QTest::newRow("many file records") << 80;
    }

    void openRestartsTheDownloadsOfMissingFiles()
    {
        QFETCH(int, fillers);
        const QString here = makeFile(QDir(m_files.path()), "here.pdf", 3);
        const QString sent = makeFile(QDir(m_files.path()), "sent.pdf", 3);
        int minute = 0;
        auto at = [&minute]() { return QStringLiteral("2024-05-01T07:%1:00.000Z").arg(minute++, 2, 10, QLatin1Char('0')); };
        auto file = [&at](const QString &id, const QString &name, bool isMe) {
            return QJsonObject{{"id", id},          {"fileName", name}, {"fileType", "document"},
                               {"fileUrl", "/api/files/" + id}, {"isMe", isMe},   {"timestamp", at()}};
        };
        ChatMessageList records;
        records << QJsonObject{{"id", "t1"}, {"text", "你好"}, {"timestamp", at()}};
        records << file("missing", "a.pdf", false);
        QJsonObject failed = file("failed", "b.pdf", false);
        failed.insert("downloadFailed", true);
        records << failed;
        QJsonObject downloaded = file("downloaded", "c.pdf", false);
        downloaded.insert("localFilePath", here);
        downloaded.insert("downloadCompleted", true);
        records << downloaded;
        QJsonObject recorded = file("recorded", "d.pdf", false);
        recorded.insert("filePath", here);
        records << recorded;
        for (int i = 0; i < fillers; ++i) {
            QJsonObject filler = file(QStringLiteral("filler%1").arg(i), "f.pdf", false);
            filler.insert("localFilePath", here);
            filler.insert("timestamp", QStringLiteral("2024-05-01T06:00:%1.000Z").arg(i % 60, 2, 10, QLatin1Char('0')));
            records.prepend(filler);
        }
        QJsonObject gone = file("gone", "x.pdf", false);
        gone.insert("filePath", "/nonexistent/x.pdf");
        records << gone;
        records << file("mine", "e.pdf", true);
        QJsonObject localSent = file("sent", "sent.pdf", true);
        localSent.insert("isLocalSent", true);
        localSent.insert("filePath", sent);
        records << localSent;
        storeConversation(records);
        openState();
        QTRY_COMPARE(m_state->messages().size(), records.size());
        QTRY_COMPARE(m_state->downloads().downloadQueue().size(), 2);
        QTest::qWait(50);
        QStringList queued;
        for (const QJsonObject &task : m_state->downloads().downloadQueue())
            queued << task.value("message").toObject().value("fileName").toString();
        QCOMPARE(queued, (QStringList{"a.pdf", "x.pdf"}));
        QCOMPARE(m_state->downloads().filePathCache().value(AppSettings::instance().completeFileUrl("/api/files/sent")),
                 sent);
        QCOMPARE(m_state->messages().last().value("filePath").toString(), sent);
    }

    // Opening a conversation whose received files are gone from the cache fetches each of
    // them again. When the server has none of them any more, the user is told once, not
    // once per file; that notice's retry asks for every one of them again, and their
    // failing again is told once more.
    void goneFilesThatFailAgainAreToldOnce()
    {
        constexpr int files = 12;
        ChatMessageList records;
        for (int i = 0; i < files; ++i) {
            records << QJsonObject{{"id", QStringLiteral("f%1").arg(i)},
                                   {"fileName", QStringLiteral("%1.pdf").arg(i)},
                                   {"fileType", "document"},
                                   {"fileUrl", QStringLiteral("/api/files/gone%1").arg(i)},
                                   {"filePath", QStringLiteral("/nonexistent/%1.pdf").arg(i)},
                                   {"downloadCompleted", true},
                                   {"isMe", false},
                                   {"timestamp", QStringLiteral("2024-05-01T07:%1:00.000Z").arg(i, 2, 10, QLatin1Char('0'))}};
        }
        storeConversation(records);
        auto transfers = std::make_shared<QList<QPointer<ScriptedTransfer>>>();
        ChatScreenState::Backend backend = scripted(&m_server);
        backend.downloads = ChatDownloads::Backend::live();
        backend.downloads.startTransfer = [transfers](QUrl, QString) -> std::unique_ptr<DownloadTransfer> {
            auto transfer = std::make_unique<ScriptedTransfer>();
            transfers->append(transfer.get());
            return transfer;
        };
        m_state = std::make_unique<ChatScreenState>(conversation(), std::move(backend));
        QList<ChatNotice> errors;
        connect(m_state.get(), &ChatScreenState::notice, this, [&errors](const ChatNotice &notice) {
            if (notice.tone == ScreenNotice::Tone::error)
                errors.append(notice);
        });
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), files);

        QVERIFY(refuseUntilEveryFileFailed(*transfers, files));
        QCOMPARE(transfers->size(), files);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst().text, AppLocalizations::current().fileNotExistsOrExpired());
        QVERIFY(errors.constFirst().action);

        errors.constFirst().action();
        QVERIFY(refuseUntilEveryFileFailed(*transfers, files));
        QCOMPARE(transfers->size(), 2 * files);
        QCOMPARE(errors.size(), 2);
    }

    // The first load of a long conversation is repaired where it is read, or after the
    // read when the repair needs the cache mapping the store has not read yet: either
    // way the records shown, their paths, the saved repair, the downloads restarted, the
    // address cache and the table by id are what one pass over the stored list gives.
    void firstLoadIsRepairedAsInOnePass_data()
    {
        QTest::addColumn<bool>("mappingHeld");
        QTest::newRow("mapping held") << true;
        QTest::newRow("mapping not read yet") << false;
    }
    void firstLoadIsRepairedAsInOnePass()
    {
        QFETCH(bool, mappingHeld);
        LocalStorageService &storage = LocalStorageService::instance();
        const QString dataDir = storage.getPermanentStoragePath();
        const QString cacheDir = dataDir + "/files_cache";
        QVERIFY(QDir().mkpath(cacheDir));
        const QString here = makeFile(QDir(cacheDir), "here.pdf", 3);
        const QString gone = makeFile(QDir(cacheDir), "gone_1714550400000.pdf", 3);
        QVERIFY(QCoro::waitFor(storage.mapFileToCache("http://h/api/files/gone", gone, "gone.pdf")));
        QVERIFY(QFile::remove(gone));
        makeFile(QDir(cacheDir), "found_1714550400000.pdf", 3);
        ChatMessageList records;
        for (int i = 0; i < 5000; ++i) {
            QJsonObject record{{"id", QStringLiteral("m%1").arg(i)},
                               {"timestamp", IsoTime::toUtcIso(qint64(1714550400000 + i) * 1000)}};
            const QString url = QStringLiteral("/api/files/%1").arg(i);
            switch (i % 8) {
            case 1: // downloaded
                record.insert("fileName", "a.pdf");
                record.insert("fileUrl", url);
                record.insert("localFilePath", here);
                record.insert("downloadCompleted", true);
                break;
            case 3: // never fetched
                record.insert("fileName", "b.pdf");
                record.insert("fileUrl", url);
                break;
            case 5: // sent from here
                record.insert("fileName", "c.pdf");
                record.insert("fileUrl", url);
                record.insert("filePath", here);
                record.insert("isMe", true);
                record.insert("isLocalSent", true);
                break;
            case 7: // a copy the cache has under its cache name
                record.insert("fileName", "found.pdf");
                record.insert("filePath", dataDir + "/elsewhere/found.pdf");
                break;
            default:
                record.insert("text", QStringLiteral("第%1条").arg(i));
            }
            if (i == 4321) { // a copy of ours that is gone, which only the mapping names
                record.insert("fileName", "gone.pdf");
                record.insert("fileUrl", "http://h/api/files/gone");
                record.insert("filePath", gone);
                record.insert("localFilePath", gone);
                record.insert("downloadCompleted", true);
            }
            records << record;
        }
        storeConversation(records);
        FilePathRepair::Inputs inputs;
        inputs.dataDirectory = dataDir;
        inputs.cacheDirectory = cacheDir;
        inputs.serverUrl = AppSettings::instance().serverUrl();
        inputs.mapping = QCoro::waitFor(storage.fileMappingEntries());
        const FilePathRepair::Outcome expected = FilePathRepair::repair(records, inputs);
        QVERIFY(expected.repaired > 0);
        if (!mappingHeld) {
            QCoro::waitFor(storage.flushFileMapping());
            storage.forgetFileMapping();
        }

        QSignalSpy saves(&storage, &LocalStorageService::conversationSaved);
        openState();
        QTRY_COMPARE(m_state->messages().size(), records.size());
        QVERIFY(m_state->messages() == expected.records);
        QTRY_COMPARE(saves.size(), 1);
        QVERIFY(QCoro::waitFor(storage.loadChatMessages(ConversationId)) == expected.records);
        QStringList missing;
        for (const qsizetype position : expected.withoutLocalCopy)
            missing << expected.records.at(position).idText();
        QTRY_COMPARE(m_state->downloads().downloadQueue().size(), missing.size());
        QStringList queued;
        for (const QJsonObject &task : m_state->downloads().downloadQueue())
            queued << task.value("message").toObject().value("id").toString();
        QCOMPARE(queued, missing);
        QCOMPARE(m_state->downloads().filePathCache().size(), ChatDownloads::filePathCacheLimit);
        const auto &[lastAddress, lastPath] = expected.localCopies.last();
        QCOMPARE(m_state->downloads().filePathCache().value(lastAddress), lastPath);
        for (const int i : {0, 1, 4321, 4999})
            QCOMPARE(m_state->indexOfMessage(QStringLiteral("m%1").arg(i)), i);
        QVERIFY(!QCoro::waitFor(storage.fileMappingEntries()).contains("http://h/api/files/gone"));
    }

    // The read that a screen starts before building its widgets: nothing of it reaches
    // the state, and nothing is emitted, before initState; initState's load takes it over
    // instead of reading again, and later loads read afresh.
    void earlyReadIsTakenOverByTheFirstLoad()
    {
        storeConversation({QJsonObject{{"id", "a"}, {"text", "早"}, {"timestamp", "2024-05-01T07:00:00.000Z"}}});
        ChatScreenState::Backend backend = scripted(&m_server);
        auto reads = std::make_shared<int>(0);
        backend.loadConversation = [server = &m_server, reads](QString conversationId,
                                                               LocalStorageService::ReadRecordsWork besideRead) {
            ++*reads;
            return loadOrFail(server, conversationId, std::move(besideRead));
        };
        m_state = std::make_unique<ChatScreenState>(conversation(), std::move(backend));
        QSignalSpy resets(m_state.get(), &ChatScreenState::messagesReset);
        QSignalSpy shown(m_state.get(), &ChatScreenState::displayReset);
        m_state->startReadingConversation();
        QCOMPARE(*reads, 1);
        QTest::qWait(50);
        QCOMPARE(resets.size(), 0);
        QCOMPARE(shown.size(), 0);
        QVERIFY(m_state->messages().isEmpty());
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), 1);
        QCOMPARE(*reads, 1);
        QVERIFY(resets.size() >= 1);
        QCoro::waitFor(m_state->loadLocalMessages());
        QCOMPARE(*reads, 2);
    }

    // The open's look-ups of received files without a local copy wait for the list's
    // next frame when a view is there to draw it; the records are in place before.
    void openDownloadsWaitForTheNextFrame()
    {
        const ChatMessageList records{
            QJsonObject{{"id", "t1"}, {"text", "你好"}, {"timestamp", "2024-05-01T07:00:00.000Z"}},
            QJsonObject{{"id", "f1"},
                        {"fileName", "a.pdf"},
                        {"fileType", "document"},
                        {"fileUrl", "/api/files/f1"},
                        {"isMe", false},
                        {"timestamp", "2024-05-01T07:01:00.000Z"}}};
        storeConversation(records);
        m_state = std::make_unique<ChatScreenState>(conversation(), scripted(&m_server));
        std::vector<std::function<void()>> held;
        m_state->setAfterNextFrame([&held](std::function<void()> step) { held.push_back(std::move(step)); });
        m_state->initState();
        QTRY_COMPARE(m_state->messages().size(), records.size());
        QTest::qWait(50);
        QVERIFY(m_state->downloads().downloadQueue().isEmpty());
        QCOMPARE(held.size(), std::size_t(1));
        held.front()();
        QTRY_COMPARE(m_state->downloads().downloadQueue().size(), 1);
    }

    // ---- input ------------------------------------------------------------------------

    void hasTextFollowsTextAndFiles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("hasText");
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("blanks") << "  \n\t " << false << false;
        QTest::newRow("text") << " 你好 " << false << true;
        QTest::newRow("file only") << "" << true << true;
        QTest::newRow("blanks and a file") << "   " << true << true;
    }

    void hasTextFollowsTextAndFiles()
    {
        QFETCH(QString, text);
        QFETCH(bool, withFile);
        QFETCH(bool, hasText);
        openState();
        m_state->setMessageText(text);
        if (withFile)
            QCoro::waitFor(
                m_state->composer().addFileToPreview(makeFile(QDir(m_files.path()), "f.txt", 1), "f.txt", 1));
        QCOMPARE(m_state->composer().hasText(), hasText);
        m_state->clearFilePreview();
        QCOMPARE(m_state->composer().hasText(), !text.trimmed().isEmpty());
    }

    void dropsTakeFilesUpToTheLimit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size"); // -1: a folder, -2: missing
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("notice");
        QTest::newRow("at the limit") << "a.mp4" << qint64(26214400) << 1 << "";
        QTest::newRow("one byte over") << "b.mp4" << qint64(26214401) << 0 << "b.mp4|25.0";
        QTest::newRow("folder") << "dir" << qint64(-1) << 0 << "";
        QTest::newRow("missing") << "gone.txt" << qint64(-2) << 0 << "";
    }

    void dropsTakeFilesUpToTheLimit()
    {
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(int, entries);
        QFETCH(QString, notice);
        openState();
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        QString path = QDir(m_files.path()).filePath(name);
        if (size == -1)
            QDir().mkpath(path);
        else if (size >= 0)
            path = makeFile(QDir(m_files.path()), name, size);
        QCoro::waitFor(m_state->handleDroppedFiles({path}));
        QCOMPARE(m_state->pendingFiles().size(), entries);
        if (notice.isEmpty()) {
            QCOMPARE(notices.size(), 0);
        } else {
            QCOMPARE(notices.size(), 1);
            const ChatNotice shown = notices.first().first().value<ChatNotice>();
            QCOMPARE(shown.tone, ScreenNotice::Tone::warning);
            for (const QString &part : notice.split('|'))
                QVERIFY2(shown.text.contains(part), qPrintable(shown.text));
        }
        if (entries) {
            const PendingFileEntry entry = m_state->pendingFiles().first();
            QCOMPARE(entry.value("name").toString(), name);
            QCOMPARE(entry.value("size").toInteger(), size);
            QCOMPARE(entry.value("type").toString(), QString("video"));
            QVERIFY(m_state->isStripShown());
        }
    }

    void twoFilesDroppedTogetherAreRemovedApart()
    {
        openState();
        const QDir dir(m_files.path());
        QCoro::waitFor(m_state->handleDroppedFiles({makeFile(dir, "1.txt", 1), makeFile(dir, "2.txt", 1)}));
        QCOMPARE(m_state->pendingFiles().size(), 2);
        const QString first = m_state->pendingFiles().first().value("id").toString();
        QVERIFY(first != m_state->pendingFiles().last().value("id").toString());
        m_state->removeFileFromPreview(first);
        QCOMPARE(m_state->pendingFiles().size(), 1);
        QCOMPARE(m_state->pendingFiles().first().value("name").toString(), QString("2.txt"));
        QVERIFY(m_state->showFilePreview());
    }

    void pasteTakesFilesPathOrText_data()
    {
        QTest::addColumn<QStringList>("clipboardFiles");
        QTest::addColumn<QString>("clipboardText"); // "<file>" names an existing file
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("fieldText");
        QTest::addColumn<QString>("notice");
        QTest::newRow("files") << QStringList{"<file>", "<file>"} << "" << 2 << "前" << "已从剪贴板添加 2 个文件";
        QTest::newRow("path as text") << QStringList() << "<file>" << 1 << "前" << "已从剪贴板添加文件: p.txt";
        QTest::newRow("text") << QStringList() << "  贴 😀 " << 0 << "前贴 😀" << "文本已粘贴到输入框";
        QTest::newRow("nothing") << QStringList() << "" << 0 << "前" << "剪贴板中没有可粘贴的内容";
    }

    void pasteTakesFilesPathOrText()
    {
        QFETCH(QStringList, clipboardFiles);
        QFETCH(QString, clipboardText);
        QFETCH(int, entries);
        QFETCH(QString, fieldText);
        QFETCH(QString, notice);
        const QString file = makeFile(QDir(m_files.path()), "p.txt", 2);
        clipboardFiles.replaceInStrings("<file>", file);
        std::optional<QString> text = clipboardText == "<file>" ? file : clipboardText;
        openState(&clipboardFiles, &text);
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        m_state->setMessageText("前");
        QCoro::waitFor(m_state->handlePasteFiles());
        QCOMPARE(m_state->pendingFiles().size(), entries);
        QCOMPARE(m_state->composer().messageText(), fieldText);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().value<ChatNotice>().text, notice);
    }

    // Every file a paste or a drop refuses is named in the notice with its size, next to
    // what the paste says it found: no later notice hides a refusal.
    void everyRefusedFileIsTold_data()
    {
        QTest::addColumn<QString>("how"); // "files", "path" (a path as clipboard text) or "drop"
        QTest::addColumn<QStringList>("files"); // "<name>:<bytes>"
        QTest::addColumn<int>("entries");
        QTest::addColumn<QStringList>("lines");
        const AppLocalizations &l10n = AppLocalizations::current();
        const QString big = l10n.fileTooLarge("big.mp4", "25.0");
        const QString huge = l10n.fileTooLarge("huge.zip", "26.0");
        QTest::newRow("a pasted file over the limit")
            << "files" << QStringList{"big.mp4:26214401"} << 0 << QStringList{big, "已从剪贴板添加 1 个文件"};
        QTest::newRow("pasted beside one that fits")
            << "files" << QStringList{"small.txt:10", "big.mp4:26214401", "huge.zip:27262976"} << 1
            << QStringList{big, huge, "已从剪贴板添加 3 个文件"};
        QTest::newRow("a pasted path over the limit")
            << "path" << QStringList{"big.mp4:26214401"} << 0 << QStringList{big, "已从剪贴板添加文件: big.mp4"};
        QTest::newRow("two dropped over the limit")
            << "drop" << QStringList{"big.mp4:26214401", "huge.zip:27262976"} << 0 << QStringList{big, huge};
    }
    void everyRefusedFileIsTold()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, files);
        QFETCH(int, entries);
        QFETCH(QStringList, lines);
        QStringList paths;
        for (const QString &file : std::as_const(files))
            paths.append(makeFile(QDir(m_files.path()), file.section(':', 0, 0), file.section(':', 1).toLongLong()));
        QStringList clipboardFiles = how == "files" ? paths : QStringList();
        std::optional<QString> text = how == "path" ? std::optional<QString>(paths.first()) : std::nullopt;
        openState(&clipboardFiles, &text);
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        if (how == "drop")
            QCoro::waitFor(m_state->handleDroppedFiles(paths));
        else
            QCoro::waitFor(m_state->handlePasteFiles());
        QCOMPARE(m_state->pendingFiles().size(), entries);
        QCOMPARE(notices.size(), 1);
        const ChatNotice shown = notices.first().first().value<ChatNotice>();
        QCOMPARE(shown.text, lines.join('\n'));
        QCOMPARE(shown.tone, ScreenNotice::Tone::warning);
    }

    // A paste that finds nothing to take writes what the clipboard holds to the log
    // before it says so; without a clipboard the diagnostic names its failure.
    void emptyPasteLogsTheClipboard_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<QStringList>>("formats");
        QTest::addColumn<QStringList>("lines");
        const AppLocalizations &texts = AppLocalizations::current();
        const QString start = QStringLiteral("[COPY/PASTE] 🔍 开始调试剪贴板内容...");
        const QString nothing = QStringLiteral("[COPY/PASTE] ❌ 剪贴板中没有找到可用内容");
        QTest::newRow("a picture only")
            << std::optional<QString>(QString()) << std::optional<QStringList>(QStringList{"image/png", "image/bmp"})
            << QStringList{start, "[COPY/PASTE] " + texts.clipboardContent(texts.empty()),
                           QStringLiteral("[COPY/PASTE] 文本长度: 0"),
                           QStringLiteral("[COPY/PASTE] 剪贴板数据类型: \"image/png, image/bmp\""), nothing};
        QTest::newRow("empty clipboard")
            << std::optional<QString>(QString()) << std::optional<QStringList>(QStringList())
            << QStringList{start, "[COPY/PASTE] " + texts.clipboardContent(texts.empty()),
                           QStringLiteral("[COPY/PASTE] 文本长度: 0"),
                           QStringLiteral("[COPY/PASTE] 剪贴板数据类型: \"\""), nothing};
        QTest::newRow("no clipboard")
            << std::optional<QString>() << std::optional<QStringList>()
            << QStringList{start, QStringLiteral("[COPY/PASTE] 调试剪贴板内容失败: Exception: 剪贴板不可用"), nothing};
    }

    void emptyPasteLogsTheClipboard()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(std::optional<QStringList>, formats);
        QFETCH(QStringList, lines);
        QStringList files;
        openState(&files, &text, &formats);
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        QStringList logged;
        Log::setCaptureSink([&logged](const QString &line) {
            if (line.startsWith(QLatin1String("[COPY/PASTE]")))
                logged << line;
        });
        QCoro::waitFor(m_state->handlePasteFiles());
        Log::setCaptureSink(nullptr);
        QCOMPARE(logged.mid(1), lines); // after "开始处理粘贴功能..."
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().value<ChatNotice>().text, QStringLiteral("剪贴板中没有可粘贴的内容"));
    }

    // ---- sending ----------------------------------------------------------------------

    void sendGoesTextFirstThenFilesApart()
    {
        openState();
        m_server.sendDelayMs = 40;
        const QDir dir(m_files.path());
        QCoro::waitFor(m_state->handleDroppedFiles({makeFile(dir, "1.png", 10), makeFile(dir, "2.pdf", 10)}));
        m_state->setMessageText("  说明 ");
        auto sending = m_state->sendMessageWithFiles();
        QCOMPARE(m_state->composer().messageText(), QString());
        QVERIFY(m_state->pendingFiles().isEmpty());
        QVERIFY(!m_state->composer().hasText());
        QVERIFY(runUntil([&sending]() { return sending.isReady(); }, 5000));
        QCOMPARE(m_server.sentTexts, QStringList{"说明"});
        QCOMPARE(m_server.sentFiles, (QStringList{"1.png", "2.pdf"}));
        // The second upload waits for the first to settle, then 100 ms.
        QVERIFY(m_server.fileStartTimes.at(1) - m_server.fileEndTimes.at(0) >= ChatScreenState::fileSendGapMs);
        const ChatMessageList records = m_state->messages();
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.at(0).value("text").toString(), QString("说明"));
        for (const ChatMessageRecord &record : records) {
            QCOMPARE(record.value("status").toString(), QString("sent"));
            QVERIFY(!idText(record.value("id")).startsWith("local_"));
        }
        QCOMPARE(records.at(1).value("fileName").toString(), QString("1.png"));
        QCOMPARE(records.at(1).value("uploadProgress").toDouble(), 1.0);
        QCOMPARE(records.at(1).value("isLocalSent"), QJsonValue(true));
    }

    void uploadProgressComesFromTheUpload()
    {
        openState();
        m_server.sendDelayMs = 400;
        m_server.progress = {{25, 100}, {60, 100}, {100, 100}};
        QList<double> seen;
        connect(m_state.get(), &ChatScreenState::messageChanged, this, [&seen](const QString &, const ChatMessageRecord &r) {
            if (r.value("status").toString() == QLatin1String("uploading"))
                seen << r.value("uploadProgress").toDouble();
        });
        auto sending = m_state->sendFileMessage(makeFile(QDir(m_files.path()), "v.mp4", 100), "v.mp4", "video");
        QVERIFY(runUntil([&sending]() { return sending.isReady(); }, 5000));
        QCOMPARE(seen, (QList<double>{0.25, 0.6, 1.0}));
    }

    void failedUploadStopsAtFailedWithItsNotice()
    {
        openState();
        m_server.sendError = QStringLiteral("HTTP 413 Payload Too Large");
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        QCoro::waitFor(m_state->sendFileMessage(makeFile(QDir(m_files.path()), "big.zip", 10), "big.zip", "other"));
        QCOMPARE(m_state->messages().size(), 1);
        QCOMPARE(m_state->messages().first().value("status").toString(), QString("failed"));
        QCOMPARE(m_state->messages().first().value("isTemporary"), QJsonValue(false));
        QCOMPARE(notices.size(), 1);
        const ChatNotice notice = notices.first().first().value<ChatNotice>();
        QCOMPARE(notice.text, QString("文件太大，服务器拒绝处理\n请选择小于25MB的文件"));
        QCOMPARE(notice.durationMs, 5000);
        QVERIFY(notice.action);
    }

    void cancelledUploadNeverTurnsSent()
    {
        openState();
        m_server.sendDelayMs = 100;
        auto sending = m_state->sendFileMessage(makeFile(QDir(m_files.path()), "c.txt", 10), "c.txt", "document");
        QTRY_COMPARE(m_state->messages().size(), 1);
        run(20);
        const QString id = idText(m_state->messages().first().value("id"));
        QCoro::waitFor(m_state->performCancelTransfer(id));
        QVERIFY(runUntil([&sending]() { return sending.isReady(); }, 3000));
        QCOMPARE(m_state->messages().size(), 1);
        QCOMPARE(m_state->messages().first().value("status").toString(), QString("cancelled"));
    }

    void sentFileIsCachedOnceWithItsMapping()
    {
        openState();
        QCoro::waitFor(m_state->sendFileMessage(makeFile(QDir(m_files.path()), "once.txt", 10), "once.txt", "document"));
        const QString cacheDir = LocalStorageService::instance().getPermanentStoragePath() + "/files_cache";
        QCOMPARE(QDir(cacheDir).entryList(QDir::Files).filter("once").size(), 1);
        const ChatMessageRecord record = m_state->messages().first();
        const QString address = AppSettings::instance().completeFileUrl(record.value("fileUrl").toString());
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().getFileFromCache(address)),
                 std::optional<QString>(record.value("filePath").toString()));
    }

    void failureNoticeClassifier_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("notice");
        QTest::newRow("timeout") << "Exception: timeout after 413" << "文件上传超时，请检查网络连接";
        QTest::newRow("413") << "HTTP 413" << "文件太大，服务器拒绝处理\n请选择小于25MB的文件";
        QTest::newRow("network") << "network down" << "网络连接错误，请检查网络设置";
        QTest::newRow("case matters") << "Network" << "发送文件失败: Network";
        QTest::newRow("50 characters") << QString(50, 'x') << "发送文件失败: " + QString(50, 'x');
        QTest::newRow("51 characters") << QString(51, 'x') << "发送文件失败: " + QString(50, 'x') + "...";
    }

    void failureNoticeClassifier()
    {
        QFETCH(QString, error);
        QFETCH(QString, notice);
        QCOMPARE(ChatScreenState::uploadFailureNotice(error), notice);
    }

    void localIdsAreUniqueWithinAMillisecond()
    {
        openState();
        m_server.sendDelayMs = 10;
        auto first = m_state->composer().sendTextMessage("一");
        auto second = m_state->composer().sendTextMessage("二");
        const QStringList ids = idsOf(m_state->messages());
        QCOMPARE(ids.size(), 2);
        QVERIFY(ids.at(0) != ids.at(1));
        QVERIFY(runUntil([&first, &second]() { return first.isReady() && second.isReady(); }, 3000));
        QCOMPARE(m_state->messages().size(), 2);
        QVERIFY(idsOf(m_state->messages()).at(0) != idsOf(m_state->messages()).at(1));
    }

    // Texts sent in quick succession reach the server in the order they were sent,
    // one post at a time, whichever of their saves ends first; a failed or slow post
    // holds none of the texts behind it back for good.
    void textsReachTheServerInTheOrderSent_data()
    {
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("answered at once") << QStringList() << 0;
        QTest::newRow("a slow server") << QStringList() << 100;
        QTest::newRow("the second post fails") << QStringList{"line 02"} << 0;
        QTest::newRow("slow failures") << QStringList{"line 01", "line 04"} << 100;
    }

    void textsReachTheServerInTheOrderSent()
    {
        QFETCH(QStringList, failing);
        QFETCH(int, delayMs);
        openState();
        QTRY_VERIFY(m_state->firstLoadDone());
        m_server.failingTexts = failing;
        m_server.sendDelayMs = delayMs;
        HeldWrites &writes = *m_server.writes;
        writes.setHolding(true);
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        const QStringList lines{"line 01", "line 02", "line 03", "line 04", "line 05"};
        std::vector<QCoro::Task<>> sends;
        for (int i = 0; i < 3; ++i)
            sends.push_back(m_state->composer().sendTextMessage(lines.at(i)));
        // The first text's save is held; the other two wait for the round after it.
        QCOMPARE(writes.held(), 1);
        QVERIFY(writes.releaseOne());
        // Two more arrive while the second round is being written.
        QTRY_COMPARE(writes.held(), 1);
        for (int i = 3; i < 5; ++i)
            sends.push_back(m_state->composer().sendTextMessage(lines.at(i)));
        const auto allDone = [&sends]() {
            return std::all_of(sends.begin(), sends.end(), [](const QCoro::Task<> &send) { return send.isReady(); });
        };
        writes.releaseAll();
        QVERIFY(runUntil(allDone, 5000));
        QCOMPARE(m_server.sentTexts, lines);
        QCOMPARE(m_server.mostPostsInFlight, 1);
        const ChatMessageList records = m_state->messages();
        QCOMPARE(records.size(), lines.size());
        for (const ChatMessageRecord &record : records) {
            const bool failed = failing.contains(record.value("text").toString());
            QCOMPARE(record.value("status").toString(), failed ? QString("failed") : QString("sent"));
        }
        QCOMPARE(notices.size(), failing.size());
        // And stored so, none left behind as "sending".
        const auto storedStatuses = []() {
            QStringList statuses;
            for (const ChatMessageRecord &record :
                 QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId)))
                statuses << record.value("status").toString();
            return statuses;
        };
        QStringList shown;
        for (const ChatMessageRecord &record : records)
            shown << record.value("status").toString();
        QTRY_COMPARE(storedStatuses(), shown);
    }

    void ownPushedCopyBeforeTheReplyGivesNoDuplicate()
    {
        openState();
        m_server.sendDelayMs = 100;
        auto sending = m_state->composer().sendTextMessage("回声");
        run(20);
        // The server's own copy arrives first under the id its reply will name.
        deliver(serverMessage(QString::number(m_server.nextId + 1), "回声", OwnId));
        m_harness->clock().advance(60);
        QCOMPARE(m_state->messages().size(), 2);
        QVERIFY(runUntil([&sending]() { return sending.isReady(); }, 3000));
        QCOMPARE(idsOf(m_state->messages()), QStringList{QString::number(m_server.nextId)});
        QTRY_COMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId))),
                     QStringList{QString::number(m_server.nextId)});
    }

    void failedTextSendIsMarkedAndTold()
    {
        openState();
        m_server.sendError = QStringLiteral("服务器错误");
        QSignalSpy notices(m_state.get(), &ChatScreenState::notice);
        QCoro::waitFor(m_state->composer().sendTextMessage("失败"));
        QCOMPARE(m_state->messages().first().value("status").toString(), QString("failed"));
        QCOMPARE(notices.size(), 1);
        QVERIFY(notices.first().first().value<ChatNotice>().text.contains("Exception: 服务器错误"));
    }

    // ---- the widget's keys ------------------------------------------------------------

    void keysSendOrBreakTheLine_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("fieldText");
        QTest::newRow("Enter sends") << int(Qt::Key_Return) << int(Qt::NoModifier) << 1 << "";
        QTest::newRow("Shift+Enter breaks the line") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << 0 << "ab\n";
        QTest::newRow("keypad Enter does not send") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0 << "ab\n";
    }

    void keysSendOrBreakTheLine()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, sent);
        QFETCH(QString, fieldText);
        ChatScreen screen(new ChatScreenState(conversation(), scripted(&m_server)));
        screen.resize(600, 400);
        screen.show();
        screen.inputField()->setFocus();
        QTest::keyClicks(screen.inputField(), "ab");
        QVERIFY(screen.state()->composer().hasText());
        QTest::keyClick(screen.inputField(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_COMPARE(m_server.sentTexts.size(), sent);
        QCOMPARE(screen.inputField()->toPlainText(), fieldText);
        QCOMPARE(screen.state()->messages().size(), sent);
    }

    void enterOnAnEmptyFieldSendsNothing()
    {
        ChatScreen screen(new ChatScreenState(conversation(), scripted(&m_server)));
        screen.show();
        QTest::keyClick(screen.inputField(), Qt::Key_Return);
        QCOMPARE(screen.inputField()->toPlainText(), QString());
        QCOMPARE(screen.state()->messages().size(), 0);
        QTRY_VERIFY(screen.emptyState()->isVisible());
    }

    // The screen as a person sees it: the empty conversation, then one with Chinese text,
    // emoji and files, the pending strip, and a failed send with its red notice. With
    // VELMORA_SCREENSHOT_DIR set, each state is also written there as a PNG.
    void screenShowsConversationStripAndFailedSend()
    {
        const QString cacheDir = LocalStorageService::instance().getPermanentStoragePath() + "/files_cache";
        QDir().mkpath(cacheDir);
        const QString picture = QDir(cacheDir).filePath("sunset_1.png");
        QImage image(320, 200, QImage::Format_RGB32);
        image.fill(QColor(0xEC, 0x44, 0x5A));
        QVERIFY(image.save(picture));
        QWidget window;
        window.resize(900, 640);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *screen = new ChatScreen(new ChatScreenState(conversation(), scripted(&m_server)), &window);
        layout->addWidget(screen);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(screen->emptyState()->isVisible());
        shoot(window, "chat-empty.png");

        const ChatMessageList conversationRecords{
            json(R"({"id":"1","text":"晚上好！今天的照片发你了 🌇","timestamp":"2024-01-10T10:00:00.000Z","isMe":false,"status":"sent","sourceDeviceId":"dev-b"})"),
            QJsonObject{{"id", "2"}, {"text", ""}, {"fileType", "image"}, {"fileName", "sunset.png"},
                        {"fileUrl", "/api/files/2"}, {"fileSize", 48213}, {"filePath", picture},
                        {"timestamp", "2024-01-10T10:00:05.000Z"}, {"isMe", false}, {"status", "sent"}},
            json(R"({"id":"3","text":"收到，谢谢 👍 周末见","timestamp":"2024-01-10T10:01:00.000Z","isMe":true,"status":"sent"})"),
            json(R"({"id":"4","text":"","fileType":"document","fileName":"旅行计划.pdf","fileSize":1288490,"timestamp":"2024-01-10T10:02:00.000Z","isMe":true,"status":"sent","isLocalSent":true})"),
        };
        storeConversation(conversationRecords);
        QCoro::waitFor(screen->state()->loadLocalMessages());
        QTRY_COMPARE(screen->messageModel()->rowCount(), 4);
        QTRY_VERIFY(!screen->emptyState()->isVisible());
        shoot(window, "chat-conversation.png");

        const QDir dir(m_files.path());
        QCoro::waitFor(screen->state()->handleDroppedFiles({picture, makeFile(dir, "会议记录.docx", 30000)}));
        QTRY_VERIFY(screen->pendingStrip()->isVisible());
        shoot(window, "chat-pending-strip.png");

        screen->state()->clearFilePreview();
        m_server.sendError = QStringLiteral("网络不可用");
        screen->state()->setMessageText("这条消息发不出去 😢");
        QCoro::waitFor(screen->state()->sendMessageWithFiles());
        QTRY_COMPARE(screen->messageModel()->rowCount(), 5);
        QCOMPARE(screen->state()->messages().last().value("status").toString(), QString("failed"));
        QCOMPARE(screen->state()->messages().last().value("text").toString(), QString("这条消息发不出去 😢"));
        FloatingNotice *notice = FloatingNotice::current(screen);
        QVERIFY(notice);
        QCOMPARE(notice->tone(), NoticeTone::error);
        QTest::qWait(300);
        shoot(window, "chat-failed-send.png");
    }

    void placeholderWaitsForTheFirstLoad_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("loadFails");
        QTest::addColumn<bool>("placeholder"); // once the load answered
        QTest::newRow("stored conversation") << 3 << false << false;
        QTest::newRow("empty conversation") << 0 << false << true;
        QTest::newRow("failed load") << 3 << true << true;
    }

    // The empty-conversation placeholder says there is nothing here: while the first
    // load runs the list stays plain, and only a load that leaves it empty shows it.
    void placeholderWaitsForTheFirstLoad()
    {
        QFETCH(int, stored);
        QFETCH(bool, loadFails);
        QFETCH(bool, placeholder);
        ChatMessageList records;
        for (int i = 0; i < stored; ++i)
            records.append(QJsonObject{{"id", QString::number(i + 1)},
                                       {"text", QStringLiteral("第%1条").arg(i + 1)},
                                       {"timestamp", QStringLiteral("2024-05-01T07:00:0%1.000Z").arg(i)}});
        if (stored > 0)
            storeConversation(records);
        m_server.loadFails = loadFails;
        QPromise<void> gate;
        gate.start();
        ChatScreenState::Backend backend = scripted(&m_server);
        backend.loadConversation = [server = &m_server, released = gate.future()](
                                       QString conversationId, LocalStorageService::ReadRecordsWork besideRead) {
            return loadOnceReleased(released, server, conversationId, std::move(besideRead));
        };
        QWidget window;
        window.resize(900, 640);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *screen = new ChatScreen(new ChatScreenState(conversation(), std::move(backend)), &window);
        layout->addWidget(screen);
        QSignalSpy finished(screen->state(), &ChatScreenState::firstLoadFinished);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(50);
        QVERIFY(!screen->state()->firstLoadDone());
        QCOMPARE(screen->messageModel()->rowCount(), 0);
        QVERIFY(!screen->emptyState()->isVisible());
        shoot(window, QStringLiteral("chat-loading-%1.png").arg(QTest::currentDataTag()).replace(' ', '-'));

        gate.finish();
        QTRY_VERIFY(screen->state()->firstLoadDone());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(screen->messageModel()->rowCount(), loadFails ? 0 : stored);
        QCOMPARE(screen->emptyState()->isVisible(), placeholder);
        shoot(window, QStringLiteral("chat-loaded-%1.png").arg(QTest::currentDataTag()).replace(' ', '-'));

        // A later load is no first load: nothing more is told.
        QCoro::waitFor(screen->state()->loadLocalMessages());
        QCOMPARE(finished.size(), 1);
    }

    // A long conversation shows its newest messages before the rest is read, at the end of
    // the list; the whole list then takes their place with the rows where they were. A
    // screen built for a new window takes the tail the reading thread has ready while it
    // is built, so the window's first frame shows it.
    void aLongConversationShowsItsEndFirst_data()
    {
        QTest::addColumn<bool>("newWindow");
        QTest::newRow("shown window") << false;
        QTest::newRow("new window") << true;
    }

    void aLongConversationShowsItsEndFirst()
    {
        QFETCH(bool, newWindow);
        const int count = 3000;
        // Among the newest, pictures received and kept here, which the rows draw.
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        const QString picturePath = QDir(m_files.path()).filePath("海边.png");
        QVERIFY(picture.save(picturePath));
        ChatMessageList records;
        for (int i = 0; i < count; ++i) {
            QJsonObject record{
                {"id", QString::number(i + 1)},
                {"text", QStringLiteral("第%1条：今天的会议记录已经整理好了，请查收附件并回复确认。").arg(i + 1)},
                {"timestamp", IsoTime::toUtcIso(qint64(1714550400000 + i) * 1000)}};
            if (i == count - 2 || i == count - 5) {
                record.insert("text", QString());
                record.insert("fileType", "image");
                record.insert("fileName", QStringLiteral("海边.png"));
                record.insert("fileUrl", QStringLiteral("/api/files/%1").arg(i));
                record.insert("filePath", picturePath);
                record.insert("localFilePath", picturePath);
                record.insert("downloadCompleted", true);
            }
            records.append(record);
        }
        storeConversation(records);
        QWidget window;
        window.resize(900, 640);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        ChatScreenState::Backend backend = scripted(&m_server);
        // The whole list waits for the gate, so the tail's frames come first however slow
        // the machine is: the reading thread waits only a short while for the tail's frame
        // before it reads on.
        QPromise<void> wholeGate;
        wholeGate.start();
        backend.loadConversation = [server = &m_server, whole = wholeGate.future(), newWindow](
                                       QString conversationId, LocalStorageService::ReadRecordsWork besideRead) {
            auto answered = std::make_shared<QSemaphore>();
            besideRead.withTail = [withTail = std::move(besideRead.withTail), answered](const ChatMessageList &tail) {
                withTail(tail);
                answered->release();
            };
            besideRead.withRecords = [withRecords = std::move(besideRead.withRecords),
                                      whole](const ChatMessageList &read) {
                QFuture<void>(whole).waitForFinished();
                if (withRecords)
                    withRecords(read);
            };
            QCoro::Task<ChatMessageList> loading = loadOrFail(server, conversationId, std::move(besideRead));
            // The store's read, as on a machine with a core to spare: in a new window its
            // thread has answered about the tail before the screen is built, so the
            // window's first frame can only show the tail.
            if (newWindow)
                answered->tryAcquire(1, 30000);
            return loading;
        };
        if (!newWindow) {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        }

        // As the conversation pane opens it: in a new window at the program's start, later
        // in the window shown already.
        auto *screen = new ChatScreen(new ChatScreenState(conversation(), std::move(backend)), &window);
        if (newWindow)
            QCOMPARE(screen->messageModel()->rowCount(), int(ChatScreenState::shownTailRecords));
        layout->addWidget(screen);
        screen->show();
        // A frame as drawn: its rows, how far the list stands from its end, and where the
        // newest row ends in the viewport.
        struct Frame
        {
            int rows = 0;
            int aboveEnd = 0;
            int lastBottom = 0;
            QImage shot;
        };
        QList<Frame> frames;
        MessageListView *list = screen->messageList();
        const MessageListModel *model = screen->messageModel();
        AfterEveryPaint painted(list->viewport(), [&]() {
            const int rows = model->rowCount();
            // A list changed since the paint and not laid out again is no frame drawn.
            if (rows > 0 && !list->visualRect(model->index(rows - 1, 0)).isValid())
                return;
            Frame frame{rows,
                        list->maxScrollOffset() - list->scrollOffset(),
                        rows > 0 ? list->visualRect(model->index(rows - 1, 0)).bottom() : 0,
                        {}};
            if (rows > 0)
                frame.shot = window.grab().toImage();
            frames.append(frame);
        });
        if (newWindow) {
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QTRY_VERIFY(!frames.isEmpty());
            QCOMPARE(frames.constFirst().rows, int(ChatScreenState::shownTailRecords));
        }
        // The tail's pictures are decoded off the window's thread, their tiles spinning
        // meanwhile; the whole list comes once a frame shows them, so the frames either
        // side of the swap differ only by what the swap itself changes.
        QTRY_VERIFY(std::any_of(frames.cbegin(), frames.cend(), [](const Frame &frame) { return frame.rows > 0; }));
        QVERIFY(screen->previewImages()->waitIdle(30000));
        const qsizetype beforePictures = frames.size();
        list->viewport()->update();
        QTRY_VERIFY(frames.size() > beforePictures);
        wholeGate.finish();
        QTRY_VERIFY(screen->state()->firstLoadDone());
        QTRY_VERIFY(!frames.isEmpty() && frames.constLast().rows == count);
        QTest::qWait(200);

        // The first frame with rows shows the tail at the end (as the scroll to the end
        // counts it, within 10 px), and every later frame has the newest row where it was.
        const auto first =
            std::find_if(frames.cbegin(), frames.cend(), [](const Frame &frame) { return frame.rows > 0; });
        QCOMPARE(first->rows, int(ChatScreenState::shownTailRecords));
        QVERIFY2(first->aboveEnd <= 10, qPrintable(QString::number(first->aboveEnd)));
        QCOMPARE(model->rowKey(count - 1), QString::number(count));
        for (auto frame = first; frame != frames.cend(); ++frame) {
            QCOMPARE(frame->lastBottom, first->lastBottom);
            QCOMPARE(frame->aboveEnd, first->aboveEnd);
        }
        // The swap draws nothing new: the frame before it and the one after it are alike,
        // but for the scroll bar.
        const auto whole =
            std::find_if(frames.cbegin(), frames.cend(), [](const Frame &frame) { return frame.rows == count; });
        const auto beforeSwap = std::prev(whole);
        const QRect content(0, 0, list->viewport()->mapTo(&window, QPoint(list->viewport()->width(), 0)).x(),
                            window.height());
        QCOMPARE(whole->shot.copy(content), beforeSwap->shot.copy(content));
        const QString where = newWindow ? QStringLiteral("new") : QStringLiteral("shown");
        saveShot(first->shot, QStringLiteral("chat-long-%1-end-first.png").arg(where));
        saveShot(beforeSwap->shot, QStringLiteral("chat-long-%1-before-swap.png").arg(where));
        saveShot(whole->shot, QStringLiteral("chat-long-%1-whole.png").arg(where));
        saveShot(frames.constLast().shot, QStringLiteral("chat-long-%1-settled.png").arg(where));
    }

private:
    static void shoot(QWidget &window, const QString &name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        QCoreApplication::processEvents();
        if (!dir.isEmpty())
            window.grab().save(QDir(dir).filePath(name));
    }

    static void saveShot(const QImage &shot, const QString &name)
    {
        const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            shot.save(QDir(dir).filePath(name));
    }

    // Advances the manual clock in small steps. Before each step the work on the thread
    // pools (file reads, conversation writes) ends and what it sends back is handled, so
    // the clock moves on with the program however slow the machine is.
    void run(qint64 ms, qint64 step = 10)
    {
        for (qint64 done = 0; done < ms; done += step) {
            settlePools();
            m_harness->clock().advance(std::min(step, ms - done));
        }
        settlePools();
    }

    // Refuses (404) every transfer that has started, as they start, until `count` records
    // of the conversation are failed; false when they are not within 30 s.
    bool refuseUntilEveryFileFailed(const QList<QPointer<ScriptedTransfer>> &transfers, int count)
    {
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            // A refusal starts the next queued transfer, which joins the list.
            for (qsizetype i = 0; i < transfers.size(); ++i) {
                if (const QPointer<ScriptedTransfer> transfer = transfers.at(i); transfer && !transfer->ended)
                    transfer->finish(DownloadFailure::HttpStatus, 404);
            }
            const auto failed = std::count_if(m_state->messages().cbegin(), m_state->messages().cend(),
                                              [](const ChatMessageRecord &record) {
                                                  return record.value("downloadFailed").toBool();
                                              });
            if (failed == count)
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    // Runs the clock on, step by step, until done() holds or budgetMs of clock time have
    // passed; answers done().
    bool runUntil(const std::function<bool()> &done, qint64 budgetMs)
    {
        for (qint64 ran = 0; !done() && ran < budgetMs; ran += 10)
            run(10);
        return done();
    }

    static void settlePools()
    {
        const auto busy = []() {
            return WorkPool::instance()->activeThreadCount() > 0
                   || QThreadPool::globalInstance()->activeThreadCount() > 0;
        };
        const QDeadlineTimer patience(30000);
        do {
            QTest::qWait(1);
        } while (busy() && !patience.hasExpired());
        // What the last task posted before it ended.
        QCoreApplication::processEvents();
    }

    void openState(QStringList *clipboardFiles = nullptr, std::optional<QString> *clipboardText = nullptr,
                   std::optional<QStringList> *clipboardFormats = nullptr)
    {
        m_state = std::make_unique<ChatScreenState>(conversation(),
                                                    scripted(&m_server, clipboardFiles, clipboardText, clipboardFormats));
        m_state->initState();
        QCoreApplication::processEvents();
    }

    static void storeConversation(const ChatMessageList &records)
    {
        QVERIFY(ChatStateSetUp::storeConversation(records));
    }

    static void connectSocket() { QVERIFY(ChatStateSetUp::connectSocket()); }

    void deliver(const QJsonObject &message)
    {
        m_state->liveEvents().handleChatEvent(ChatStateSetUp::groupMessageEvent(message));
    }

    std::unique_ptr<SocketManagerHarness> m_harness;
    std::unique_ptr<ChatScreenState> m_state;
    ScriptedServer m_server;
    QTemporaryDir m_files;
};

VELMORA_TEST(ChatScreenStateTest)
#include "ChatScreenStateTest.moc"
