/*
 * Drives the sync manager end to end: messages go in through a shared local relay, through direct
 * batches or through socket signals, and the checks read back what landed in local storage. Each
 * test gets a wiped store, a scripted socket and a new manager, while the relay and what it holds
 * carry over from test to test. Stored preferences steer a run: credentials, sync times and the
 * current group must be written before the manager initializes or syncs. Tests about expiry, start
 * times and timed requests put a manual clock in place of the real one.
 */
#include "config/AppSettings.h"
#include "platform/Preferences.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "services/OfflineSyncService.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/ScriptedSocket.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace {

// Builds a group message as the server would send it. The id is a QJsonValue so that tests can
// pass a string, a number or even a boolean; the source device is fixed to "other".
QJsonObject groupMessage(const QJsonValue &id, const QString &groupId, const QString &createdAt,
                         const QString &content = QStringLiteral("你好"))
{
    return {{"id", id}, {"type", "group"}, {"groupId", groupId}, {"content", content},
            {"createdAt", createdAt}, {"sourceDeviceId", "other"}};
}

// Returns the ids in stored order, so comparing with a list also checks the sorting. Each id goes
// through idText, which lets a numeric 7 be compared with "7". The wait blocks until the load has
// finished.
QStringList storedIds(const QString &conversationId)
{
    QStringList ids;
    const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationId));
    for (const ChatMessageRecord &record : stored)
        ids.append(idText(record.value("id")));
    return ids;
}

} // namespace

// Qt Test calls initTestCase once, and init and cleanup around each test function and again for
// each data row, so rows do not share a manager. A slot whose name ends in _data fills the table
// for the slot of the same name without that ending.
class EnhancedSyncManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // The offline sync service holds its own base address, so it is set here, after the relay
        // has been made the server; read earlier, restBase would not yet reflect the relay.
        OfflineSyncService::instance().baseUrl = AppSettings::instance().restBase();
    }

    void init()
    {
        // Wiping comes first so that the managers created below start from empty preferences and
        // storage, not from what the previous test or row left.
        TestEnvironment::wipeAppData();
        m_sockets = std::make_unique<ScriptedSocket::Scope>();
        m_socketManager = std::make_unique<WebSocketManager>();
        // Each host lookup reports success at once, so the tests do not depend on the name
        // resolution of the machine they run on.
        HostLookup::setResolver(
            [](QString, int) -> QCoro::Task<HostLookupResult> { co_return HostLookupResult::Resolved; });
        m_manager = std::make_unique<EnhancedSyncManager>(m_socketManager.get());
    }

    void cleanup()
    {
        // The manager was given a plain pointer to the socket manager, so it has to go first.
        // Pending events are then handled while the scripted socket scope still exists, and the
        // scope is dropped last.
        m_manager.reset();
        m_socketManager.reset();
        QCoreApplication::processEvents();
        m_sockets.reset();
    }

    void startTimes_data()
    {
        QTest::addColumn<QString>("lastClose");
        QTest::addColumn<QString>("lastFullSync");
        QTest::addColumn<qint64>("secondsBeforeNow");
        // With neither time stored the sync reaches back one day, 86400 s.
        QTest::newRow("nothing stored") << QString() << QString() << qint64(86400);
        // The last full sync is taken with a 15 minute margin: 09:00 is 3600 s before the clock's
        // 10:00, plus 900 s, which gives a start of 08:45.
        QTest::newRow("last full sync") << QString() << "2024-01-15T09:00:00.000" << qint64(3600 + 900);
        // With both times stored, the result comes from the close time with a 30 minute margin:
        // 08:00 is 7200 s back, plus 1800 s, which gives 07:30. The full sync alone would have
        // given 08:45.
        QTest::newRow("both") << "2024-01-15T08:00:00.000" << "2024-01-15T09:00:00.000" << qint64(7200 + 1800);
        // This close time has no milliseconds and must be read all the same: 07:00 less 30 minutes
        // is 06:30, or 12600 s before 10:00.
        QTest::newRow("last close") << "2024-01-15T07:00:00" << QString() << qint64(10800 + 1800);
    }
    void startTimes()
    {
        QFETCH(QString, lastClose);
        QFETCH(QString, lastFullSync);
        QFETCH(qint64, secondsBeforeNow);
        // The clock is set in local time, matching the stored strings, which carry no zone. The
        // expected differences therefore hold whatever zone the machine is in.
        ManualClock clock(QDateTime(QDate(2024, 1, 15), QTime(10, 0)));
        ManualClock::Scope scope(clock);
        if (!lastClose.isEmpty())
            Preferences::instance().setString("last_app_close_time", lastClose);
        if (!lastFullSync.isEmpty())
            Preferences::instance().setString("last_full_sync_time", lastFullSync);
        QCOMPARE(m_manager->startupSyncStart(), clock.now().addSecs(-secondsBeforeNow));
    }

    // A stored time that does not parse (here also a local time that a change of zone
    // would put into a gap) counts as absent: the run goes on and stores a readable one.
    void unreadableStoredTimeCountsAsAbsent_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        QTest::newRow("last full sync") << "last_full_sync_time" << "yesterday";
        QTest::newRow("last close") << "last_app_close_time" << "2024-13-45T99:00:00.000";
    }
    void unreadableStoredTimeCountsAsAbsent()
    {
        QFETCH(QString, key);
        QFETCH(QString, stored);
        storeCredentials(registerDevice("sync-unreadable-" + key));
        Preferences::instance().setString(key, stored);
        const QDateTime before = QDateTime::currentDateTime();
        // The real clock runs here, so the start may be computed a moment after "before" was
        // taken; one second of tolerance covers that. The 86400 s is the same fallback as with
        // nothing stored.
        QVERIFY(std::abs(m_manager->startupSyncStart().secsTo(before) - 86400) <= 1);
        const EnhancedSyncResult result = QCoro::waitFor(m_manager->performAppStartupSync());
        QVERIFY2(result.succeeded, qPrintable(result.errorMessage.value_or(QString())));
        QCOMPARE(result.phases.size(), 3);
        const auto lastFull = IsoTime::parse(Preferences::instance().getString("last_full_sync_time").value_or(QString()));
        // The unreadable text must have been replaced by the time of this run, with a second of
        // slack for the comparison.
        QVERIFY(lastFull && *lastFull >= before.addSecs(-1));
        QVERIFY(!m_manager->isSyncing());
    }

    // A device away while thousands of messages arrived: the offline sync asks page
    // after page (a relay killed and started again in between keeps them all) until
    // none remain, and every message is stored exactly once.
    void longAbsenceBringsEveryMessageOnce_data()
    {
        QTest::addColumn<int>("backlog");
        QTest::addColumn<int>("stepMs");
        QTest::newRow("two pages and a bit") << 450 << 1;
        // Ten messages a millisecond: page boundaries fall between messages of one time.
        QTest::newRow("shared times") << 1000 << 0;
        QTest::newRow("10,000") << 10000 << 1;
    }
    void longAbsenceBringsEveryMessageOnce()
    {
        QFETCH(int, backlog);
        QFETCH(int, stepMs);
        const Device me = registerDevice("sync-away-" + QString::number(backlog));
        const Device other = registerDevice("sync-busy-" + QString::number(backlog));
        int status = 0;
        // The second device joins the first one's group with its join code, so messages seeded
        // under the second device's id belong to a group that the first one syncs.
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", me.joinCode}}, other.token, &status);
        QCOMPARE(status, 200);
        // Two hours back lies inside the period the sync asks for: the last full sync is set below
        // to three hours ago, and the margin moves the start further back still.
        const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - 7200000;
        // stepMs 0: ten messages share each millisecond.
        for (int done = 0; done < backlog; done += 1000) {
            const int count = std::min(1000, backlog - done);
            const QJsonObject seeded = m_relay.control(
                "seedMessages", {{"groupId", me.groupId}, {"sourceDeviceId", other.id}, {"count", count},
                                 {"startMs", double(startMs + (stepMs ? done * stepMs : done / 10))},
                                 {"stepMs", stepMs ? stepMs : 0.1}});
            QVERIFY(!seeded.value("last").isUndefined());
        }
        QVERIFY2(m_relay.restart(true), qPrintable(m_relay.lastError()));

        storeCredentials(me);
        Preferences::instance().setString("last_full_sync_time",
                                          IsoTime::toLocalIso(QDateTime::currentDateTime().addSecs(-3 * 3600)));
        QCoro::waitFor(m_manager->initialize());
        const EnhancedSyncResult result = QCoro::waitFor(m_manager->performAppStartupSync());
        QVERIFY2(result.succeeded, qPrintable(result.errorMessage.value_or(QString())));
        // No current_group_id is stored in this test, and the fetched count is expected to be the
        // backlog itself. A message fetched twice at a page boundary would raise it, and one
        // skipped there would lower it.
        QCOMPARE(result.fetchedCount, backlog);
        QCOMPARE(result.processedCount, backlog);
        const QStringList ids = storedIds("group_" + me.groupId);
        QCOMPARE(ids.size(), backlog);
        // The list size alone could hide one lost message behind one duplicate; the set shows that
        // the ids are also distinct.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), backlog);
    }

    // The group history pages the same way, by its "pagination" "hasMore".
    void groupHistoryIsPaged()
    {
        const Device me = registerDevice("sync-history-pages");
        const QJsonObject seeded = m_relay.control(
            "seedMessages", {{"groupId", me.groupId}, {"sourceDeviceId", "someone"}, {"count", 120},
                             {"startMs", double(QDateTime::currentMSecsSinceEpoch() - 3600000)}, {"stepMs", 1}});
        QVERIFY(!seeded.value("last").isUndefined());
        // The offline sync brings nothing here, so all of them come through the history.
        m_relay.control("scriptReply", {{"method", "GET"},
                                        {"path", "/api/messages/sync/offline/" + me.id},
                                        {"body", QJsonObject{{"success", true}, {"data", QJsonObject{}}}}});
        storeCredentials(me);
        // The group history phase works on the current group, so this has to be stored before the
        // run; otherwise the 120 messages would have no way in.
        Preferences::instance().setString("current_group_id", me.groupId);
        QCoro::waitFor(m_manager->initialize());
        const EnhancedSyncResult result = QCoro::waitFor(m_manager->performAppStartupSync());
        QVERIFY2(result.succeeded, qPrintable(result.errorMessage.value_or(QString())));
        QCOMPARE(result.fetchedCount, 120);
        QCOMPARE(storedIds("group_" + me.groupId).size(), 120);
        // The relay is shared with other tests, so the requests logged here are cleared rather
        // than left for them.
        m_relay.control("clearRequestLog");
    }

    // Two devices share a group on the relay; what the other one sent while this one
    // was away comes back through the offline sync and lands in the stored conversation.
    void offlineSyncBringsWhatArrivedWhileAway()
    {
        const Device me = registerDevice("sync-me");
        const Device other = registerDevice("sync-other");
        QVERIFY(!other.joinCode.isEmpty() && !me.groupId.isEmpty());
        int status = 0;
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", me.joinCode}}, other.token, &status);
        // Without the join the posts below would not reach a shared group, so a refusal is caught
        // here instead of showing up later as an empty conversation.
        QCOMPARE(status, 200);
        // Sent while this device is away (not connected, no sync running).
        const QStringList texts = {"第一条", "second", "第三条 🎉"};
        for (const QString &text : texts) {
            m_relay.request("POST", "/api/messages/group/" + me.groupId + "/text", {{"content", text}}, other.token,
                            &status);
            QVERIFY(status == 200 || status == 201);
        }

        storeCredentials(me);
        Preferences::instance().setString("current_group_id", me.groupId);
        const QDateTime before = QDateTime::currentDateTime();
        Preferences::instance().setString("last_full_sync_time", IsoTime::toLocalIso(before.addSecs(-3600)));
        QCoro::waitFor(m_manager->initialize());
        // The id written by storeCredentials must be known after initialize; later it decides
        // which messages count as this device's own.
        QCOMPARE(m_manager->cachedDeviceId().value_or(QString()), me.id);

        EnhancedSyncResult result = QCoro::waitFor(m_manager->performAppStartupSync());
        QVERIFY2(result.succeeded, qPrintable(result.errorMessage.value_or(QString())));
        QCOMPARE(result.phases, (QStringList{"offline_sync", "group_history", "websocket_request"}));
        // The group history phase fetches the same three again; only the first copies count.
        QCOMPARE(result.fetchedCount, 6);
        QCOMPARE(result.processedCount, 3);

        const ChatMessageList stored =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_" + me.groupId));
        QCOMPARE(stored.size(), 3);
        QStringList storedTexts;
        for (const ChatMessageRecord &record : stored) {
            storedTexts.append(record.value("text").toString());
            // The default of true makes an absent or non-boolean value fail the check, not just a
            // wrong one.
            QCOMPARE(record.value("isMe").toBool(true), false);
            QCOMPARE(record.value("sourceDeviceId").toString(), other.id);
            QVERIFY(record.value("timestamp").toString().endsWith(u'Z'));
        }
        QCOMPARE(storedTexts, texts);
        const auto lastFull = IsoTime::parse(Preferences::instance().getString("last_full_sync_time").value_or(QString()));
        QVERIFY(lastFull && *lastFull >= before.addSecs(-1));

        // Across runs: the same ids are not stored or counted again.
        result = QCoro::waitFor(m_manager->performAppStartupSync());
        QCOMPARE(result.processedCount, 0);
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_" + me.groupId)).size(), 3);
    }

    // A failed run must leave the last full sync time alone. If it moved forward, the next run
    // would start after messages that this one never fetched.
    void failedRunKeepsTheLastFullSyncTime()
    {
        const Device me = registerDevice("sync-refused");
        storeCredentials(me);
        // Overwrites the valid token that storeCredentials has just written, so the order of these
        // two steps matters. The device id stays valid and only the token is refused, with a 401.
        Preferences::instance().setString("auth_token", "not-a-token");
        const QString stored = IsoTime::toLocalIso(QDateTime::currentDateTime().addSecs(-600));
        Preferences::instance().setString("last_full_sync_time", stored);
        QCoro::waitFor(m_manager->initialize());
        const EnhancedSyncResult result = QCoro::waitFor(m_manager->performAppStartupSync());
        QVERIFY(!result.succeeded);
        QVERIFY2(result.errorMessage.value_or(QString()).startsWith("Exception: HTTP请求失败: 401"),
                 qPrintable(result.errorMessage.value_or(QString())));
        QCOMPARE(Preferences::instance().getString("last_full_sync_time").value_or(QString()), stored);
    }

    void secondRunWhileOneRunsIsSkipped()
    {
        const Device me = registerDevice("sync-skip");
        storeCredentials(me);
        // A QCoro task starts running when it is called, up to its first suspension. The syncing
        // flag is therefore already set on the next line, before any event loop has turned.
        auto first = m_manager->performAppStartupSync();
        QVERIFY(m_manager->isSyncing());
        const EnhancedSyncResult skipped = QCoro::waitFor(m_manager->performAppStartupSync());
        // A skipped run reports success together with a message, so callers cannot tell it from a
        // full run by "succeeded" alone; the empty phases and zero counts show the difference.
        QVERIFY(skipped.succeeded);
        QCOMPARE(skipped.errorMessage.value_or(QString()), QStringLiteral("同步已在进行中"));
        QCOMPARE(skipped.fetchedCount + skipped.processedCount, 0);
        QVERIFY(skipped.phases.isEmpty());
        // The first run has to finish before the test ends, since cleanup destroys the manager it
        // is running on.
        QVERIFY(QCoro::waitFor(first).succeeded);
        QVERIFY(!m_manager->isSyncing());
    }

    void deduplicatesWithinAndAcrossBatches()
    {
        const QString t = QStringLiteral("2024-01-15T10:00:00.000Z");
        const QList<QJsonObject> first = {
            groupMessage("m1", "g1", "2024-01-15T10:00:02Z"),
            groupMessage("m1", "g1", "2024-01-15T10:00:02Z"),
            groupMessage(7, "g1", "2024-01-15T10:00:01Z"),
            {{"id", "p1"}, {"senderId", "b"}, {"recipientId", "a"}, {"content", "私聊"}, {"createdAt", t}},
        };
        // Four messages go in but m1 appears twice, so 3 count. Storage orders by time: 7 at
        // 10:00:01 comes before m1 at 10:00:02.
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(first)), 3);
        QCOMPARE(storedIds("group_g1"), (QStringList{"7", "m1"}));
        // The conversation name does not depend on who sent the message: sender b and recipient a
        // still give private_a_b, so both directions share one conversation.
        QCOMPARE(storedIds("private_a_b"), QStringList{"p1"});

        // The same ids again, with one new message: only the new one counts.
        const QList<QJsonObject> second = {groupMessage("m1", "g1", t), groupMessage("7", "g1", t),
                                           groupMessage("m2", "g1", "2024-01-15T09:00:00Z")};
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(second)), 1);
        QCOMPARE(storedIds("group_g1"), (QStringList{"m2", "7", "m1"}));
    }

    // Covers an id that is in storage but unknown to the processed ids: it counts as 1 because
    // this manager has not seen it, but the stored record wins over the incoming one.
    void storedButUnprocessedIdIsCountedOnce()
    {
        // Written straight to storage, past the manager, so its processed ids know nothing of it.
        // The id is the number 5 here and the string "5" in the incoming message.
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(
            "group_g2", {QJsonObject{{"id", 5}, {"text", "kept"}, {"timestamp", "2024-01-15T10:00:00.000Z"}}}));
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(
                     {groupMessage("5", "g2", "2024-01-15T10:00:00Z", "again")})),
                 1);
        const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_g2"));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.constFirst().value("text").toString(), QStringLiteral("kept"));
    }

    // One bad message must not cost the rest of its batch. Four of the six are dropped, for having
    // no id, a boolean id, no recipient or no group id, and the two good ones around them are
    // stored.
    void malformedMessagesAreSkippedAlone()
    {
        const QString t = QStringLiteral("2024-01-15T10:00:00Z");
        const QList<QJsonObject> batch = {
            groupMessage("ok1", "g3", t),
            {{"type", "group"}, {"groupId", "g3"}, {"content", "no id"}},
            groupMessage(true, "g3", t),
            {{"id", "lonely"}, {"senderId", "a"}, {"content", "no recipient"}},
            {{"id", "nogroup"}, {"type", "group"}, {"content", "group without id"}},
            groupMessage("ok2", "g3", t),
        };
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(batch)), 2);
        QCOMPARE(storedIds("group_g3"), (QStringList{"ok1", "ok2"}));
        // A dropped message must not leave its id among the processed ones, where it would make a
        // later complete copy look like a duplicate.
        QVERIFY(!m_manager->isProcessed("lonely"));
        QVERIFY(!m_manager->isProcessed("nogroup"));
    }

    void conversionOfServerMessages()
    {
        ManualClock clock(QDateTime(QDate(2024, 1, 15), QTime(10, 0), Qt::UTC));
        ManualClock::Scope scope(clock);
        Preferences::instance().setString("server_device_data", R"({"id": 12})");
        QCoro::waitFor(m_manager->initialize());
        // The first message gives each optional field and the second leaves most of them out.
        // Neither has a "type", so the groupId alone makes them group messages, and the number 9
        // becomes group_9.
        const QList<QJsonObject> batch = {
            {{"id", "f1"}, {"groupId", 9}, {"content", ""}, {"fileName", "报告.PDF"}, {"fileUrl", "/api/files/abc"},
             {"fileSize", 2048}, {"createdAt", "2024-01-15 11:30:00.123456+02:00"}, {"sourceDeviceId", 12},
             {"status", "read"}},
            {{"id", "t1"}, {"groupId", 9}, {"content", "无时间"}, {"sourceDeviceId", "13"}},
        };
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(batch)), 2);
        const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_9"));
        QCOMPARE(stored.size(), 2);
        const ChatMessageRecord file = stored.at(0);
        QCOMPARE(file.value("fileType").toString(), QStringLiteral("document"));
        // The server's time has a space in place of "T", microseconds and an offset. 11:30 at
        // +02:00 becomes 09:30 in UTC, and all six decimals are kept.
        QCOMPARE(file.value("timestamp").toString(), QStringLiteral("2024-01-15T09:30:00.123456Z"));
        QCOMPARE(file.value("isMe").toBool(), true);
        QCOMPARE(file.value("status").toString(), QStringLiteral("read"));
        const ChatMessageRecord text = stored.at(1);
        QVERIFY(text.value("fileType").isNull());
        // A text message keeps the fileName key with a null value instead of leaving the key out.
        QVERIFY(text.contains("fileName") && text.value("fileName").isNull());
        // With no createdAt the clock's current time is used, 10:00 UTC, which also places this
        // record after the file from 09:30.
        QCOMPARE(text.value("timestamp").toString(), QStringLiteral("2024-01-15T10:00:00.000Z"));
        // The device id is 12 from the stored device data, so "13" is someone else's, while the
        // number 12 in the first message was this device's own.
        QCOMPARE(text.value("isMe").toBool(true), false);
        QCOMPARE(text.value("status").toString(), QStringLiteral("sent"));
    }

    void processedIdsAreTrimmed_data()
    {
        QTest::addColumn<int>("accepted");
        QTest::addColumn<int>("kept");
        QTest::newRow("1000 stay") << 1000 << 1000;
        // The limit is 1000 ids; one more cuts the list to the newest 800 rather than back to
        // 1000, so trimming does not happen again on each new message.
        QTest::newRow("1001 keep the newest 800") << 1001 << 800;
    }
    void processedIdsAreTrimmed()
    {
        QFETCH(int, accepted);
        QFETCH(int, kept);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QList<QJsonObject> batch;
        for (int i = 1; i <= accepted; ++i)
            batch.append(groupMessage(QString::number(i), "g4", "2024-01-15T10:00:00Z"));
        QCOMPARE(QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication(batch)), accepted);
        QCOMPARE(m_manager->processedMessageIds().size(), kept);
        QVERIFY(m_manager->isProcessed(QString::number(accepted)));
        // Checks both sides of the cut. With 1001 accepted and 800 kept, id 201 is gone and 202 is
        // the oldest left. With 1000 nothing is cut: id 0 was never sent, and id 1 is still there.
        QCOMPARE(m_manager->isProcessed(QString::number(accepted - kept)), false);
        QVERIFY(m_manager->isProcessed(QString::number(accepted - kept + 1)));
    }

    void processedIdsExpireAfterTwoHours()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        Preferences::instance().setString("processed_message_ids", R"(["loaded"])");
        QCoro::waitFor(m_manager->initialize());
        QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication({groupMessage("old", "g5", "2024-01-15T10:00:00Z")}));
        // One millisecond short of two hours (7,200,000 ms) "old" must survive. One more makes its
        // age exactly two hours, and that already counts as expired, while "a" is then 1 ms old. A
        // batch is processed before each check so that expiry gets its chance to run.
        clock.advance(7199999);
        QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication({groupMessage("a", "g5", "2024-01-15T10:00:00Z")}));
        QVERIFY(m_manager->isProcessed("old"));
        clock.advance(1);
        QCoro::waitFor(m_manager->processMessagesWithEnhancedDeduplication({groupMessage("b", "g5", "2024-01-15T10:00:00Z")}));
        QVERIFY(!m_manager->isProcessed("old"));
        QVERIFY(m_manager->isProcessed("a"));
        QVERIFY(m_manager->isProcessed("loaded")); // loaded ids carry no time and stay
    }

    void socketListsAreMerged()
    {
        QCoro::waitFor(m_manager->initialize());
        QSignalSpy updates(m_manager.get(), &EnhancedSyncManager::uiUpdate);
        const QJsonArray messages = {groupMessage("s1", "g6", "2024-01-15T10:00:00Z"),
                                     groupMessage("s2", "g6", "2024-01-15T10:00:01Z")};
        // Three signals arrive in a row: a list, a single message without an id, and the same list
        // under another type. Storage must end with each message once, and only two updates are
        // expected.
        Q_EMIT m_socketManager->onMessageReceived(
            {{"type", "group_messages_synced"}, {"data", QJsonObject{{"messages", messages}}}});
        Q_EMIT m_socketManager->onMessageReceived({{"type", "message"}, {"content", "no id"}});
        Q_EMIT m_socketManager->onMessageReceived({{"type", "recent_messages"},
                                                   {"data", QJsonObject{{"messages", messages}}}});
        QTRY_COMPARE(storedIds("group_g6"), (QStringList{"s1", "s2"}));
        QTRY_COMPARE(updates.size(), 2);
        QCOMPARE(updates.at(0).at(0).value<SyncUIUpdateEvent>().toString(),
                 QStringLiteral("SyncUIUpdateEvent(type: sync_completed, conversationId: null, messageCount: 2, "
                                "syncType: id_based_deduplication)"));
        QCOMPARE(updates.at(1).at(0).value<SyncUIUpdateEvent>().type, QStringLiteral("force_refresh_all"));
    }

    // Sync replies that arrive while their conversation is being merged go out together:
    // far fewer writes than replies, and every message stored exactly once, even when a
    // reply repeats what an earlier one brought or what the processed ids forgot (more
    // than they keep).
    void socketRepliesArrivingTogetherAreMergedTogether()
    {
        QCoro::waitFor(m_manager->initialize());
        QSignalSpy saves(&LocalStorageService::instance(), &LocalStorageService::conversationSaved);
        // Replies alternate between two conversations, so each gets 150 replies of ten new
        // messages, 1500 in all. Together that is 3000 ids, well above the 1000 the processed ids
        // hold, so the early ones are forgotten.
        const int replies = 300;
        const int perReply = 10;
        // The number is padded to five digits, as in c0_00007. Times grow with n, so the stored
        // order by time is also the order by n that the expected lists use.
        const auto idOf = [](int conversation, int n) { return QStringLiteral("c%1_%2").arg(conversation).arg(n, 5, 10, QLatin1Char('0')); };
        const auto timeOf = [](int n) { return IsoTime::toUtcIso(qint64(1705312800000 + n) * 1000); };
        for (int reply = 0; reply < replies; ++reply) {
            const int conversation = reply % 2;
            // Reply 5 belongs to conversation 1 and has first = 2 * 10 = 20, so it carries
            // messages 19 to 29, of which 19 is a repeat. The first reply of each conversation
            // starts at 0 and has nothing to repeat.
            const int first = (reply / 2) * perReply;
            QJsonArray messages;
            // The last message of this conversation's previous reply comes again.
            for (int n = std::max(0, first - 1); n < first + perReply; ++n)
                messages.append(groupMessage(idOf(conversation, n), "gc" + QString::number(conversation), timeOf(n)));
            Q_EMIT m_socketManager->onMessageReceived(
                {{"type", "group_messages_synced"}, {"data", QJsonObject{{"messages", messages}}}});
        }
        QList<QStringList> expected(2);
        for (int conversation = 0; conversation < 2; ++conversation) {
            for (int n = 0; n < replies / 2 * perReply; ++n)
                expected[conversation].append(idOf(conversation, n));
            QTRY_COMPARE_WITH_TIMEOUT(storedIds("group_gc" + QString::number(conversation)), expected[conversation], 20000);
        }
        // Leaves time for late writes to happen before they are counted; otherwise a write still
        // on its way would escape the limit.
        QTest::qWait(100);
        QVERIFY2(saves.size() <= 10, qPrintable(QString::number(saves.size()) + " writes"));

        // Forgotten by the processed ids by now, already stored: the merge refuses them.
        QVERIFY(!m_manager->isProcessed(idOf(0, 0)));
        const qsizetype before = saves.size();
        Q_EMIT m_socketManager->onMessageReceived(
            {{"type", "group_messages_synced"},
             {"data", QJsonObject{{"messages", QJsonArray{groupMessage(idOf(0, 0), "gc0", timeOf(0)),
                                                          groupMessage(idOf(0, 1), "gc0", timeOf(1))}}}}});
        // Waits for another write before comparing. The list is already as expected beforehand, so
        // without this the check would pass before the merge had run at all.
        QTRY_VERIFY(saves.size() > before);
        QCOMPARE(storedIds("group_gc0"), expected[0]);
    }

    void requestsWhileConnected()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        Preferences::instance().setString("server_device_data", R"({"id": "dev-1"})");
        Preferences::instance().setString("last_online_time", "2024-01-15T09:00:00.000");
        QCoro::waitFor(m_manager->initialize());

        // Not connected: the quick sync asks nothing.
        clock.advance(EnhancedSyncManager::quickSyncIntervalMs);
        QVERIFY(ScriptedSocket::sentPayloads("quick_sync").isEmpty());

        QVERIFY(QCoro::waitFor(m_socketManager->initialize("dev-1", "token")));
        // The restore sync 2 s after the connection.
        clock.advance(EnhancedSyncManager::restoreDelayMs);
        QTRY_COMPARE(ScriptedSocket::sentPayloads("sync_global_state").size(), 1);
        const QList<QJsonObject> since = ScriptedSocket::sentPayloads("sync_messages_since");
        QCOMPARE(since.size(), 1);
        // The stored time is sent exactly as it was saved, with no margin taken off and no
        // conversion.
        QCOMPARE(since.constFirst().value("since").toString(), QStringLiteral("2024-01-15T09:00:00.000"));
        QCOMPARE(since.constFirst().value("device_id").toString(), QStringLiteral("dev-1"));
        // The manual clock stands still between advances, so the time in the request can be
        // compared exactly.
        QCOMPARE(since.constFirst().value("timestamp").toString(), IsoTime::toLocalIso(clock.now()));

        clock.advance(EnhancedSyncManager::quickSyncIntervalMs);
        const QList<QJsonObject> quick = ScriptedSocket::sentPayloads("quick_sync");
        QCOMPARE(quick.size(), 1);
        // QJsonObject returns its keys sorted, so this comparison is exact and also fails if a
        // further field is added to the payload.
        QCOMPARE(quick.constFirst().keys(), (QStringList{"device_id", "timestamp"}));
    }

    // Readable times come first in ascending order, then the record without a timestamp, then
    // those whose timestamp cannot be read. A sort needs a comparison that stays consistent for
    // such records too.
    void sortIsStrictWithUnreadableTimes()
    {
        ManualClock clock(QDateTime(QDate(2024, 1, 15), QTime(12, 0), Qt::UTC));
        ManualClock::Scope scope(clock);
        ChatMessageList list = {
            {{"id", "bad1"}, {"timestamp", "garbage"}},
            {{"id", "late"}, {"timestamp", "2024-01-15T11:00:00Z"}},
            {{"id", "none"}},
            {{"id", "early"}, {"timestamp", "2024-01-15T10:00:00.000Z"}},
            {{"id", "bad2"}, {"timestamp", 5}},
            {{"id", "same-as-early"}, {"timestamp", "2024-01-15T12:00:00+02:00"}},
        };
        sortChatMessagesByTimestamp(list);
        QStringList ids;
        for (const ChatMessageRecord &record : list)
            ids.append(record.value("id").toString());
        QCOMPARE(ids, (QStringList{"early", "same-as-early", "late", "none", "bad1", "bad2"}));
    }

private:
    struct Device
    {
        QString id;
        QString token;
        QString groupId;
        QString joinCode;
    };

    // Registers a device on the relay and collects what later requests need from the reply. The
    // status is not checked here: a refused registration shows up as an empty token and join code.
    // The relay outlives the single tests, so each one uses its own local ids.
    Device registerDevice(const QString &localId)
    {
        const QJsonObject reply = m_relay.request("POST", "/api/device-auth/register",
                                                  {{"deviceId", localId}, {"name", localId}, {"type", "Linux电脑"}});
        const QJsonObject group = reply.value("group").toObject();
        return {idText(reply.value("device").toObject().value("id")), reply.value("token").toString(),
                idText(group.value("id")), group.value("joinCode").toString()};
    }

    // Writes the token and device id under the preference keys the manager reads. Call it before
    // initialize or a sync; init wipes the preferences, so each test has to do it again.
    void storeCredentials(const Device &device)
    {
        Preferences::instance().setString("auth_token", device.token);
        Preferences::instance().setString(
            "server_device_data",
            QString::fromUtf8(QJsonDocument(QJsonObject{{"id", device.id}}).toJson(QJsonDocument::Compact)));
    }

    // A reference to the one shared relay, not owned here. The three pointers below are declared
    // in order of dependence, so destruction in reverse order matches what cleanup does.
    RelayFixture &m_relay = RelayFixture::shared();
    std::unique_ptr<ScriptedSocket::Scope> m_sockets;
    std::unique_ptr<WebSocketManager> m_socketManager;
    std::unique_ptr<EnhancedSyncManager> m_manager;
};

// Registers the class with the test runner. The moc file is included after it because a Q_OBJECT
// class defined in a .cpp file needs its generated code in the same translation unit.
VELMORA_TEST(EnhancedSyncManagerTest)
#include "EnhancedSyncManagerTest.moc"
