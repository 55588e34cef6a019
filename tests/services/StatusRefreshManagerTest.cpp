/*
 * The tests drive the StatusRefreshManager instance on a hand-moved clock, so spacings of seconds
 * or a minute cost no real time. A call such as onAppStart() publishes a StatusRefreshTrigger
 * through onRefreshTriggered; once initialize() has subscribed a worker, the worker carries the
 * refresh out and refreshFinished reports it. Signal spies count both ends of that path, while
 * ScriptedSocket stands in for the network and records connection attempts and sent events. The
 * order inside a test matters: connecting before initialize() keeps the connection's own trigger
 * from starting a refresh, and spies must exist before the call they observe.
 */
#include "platform/Preferences.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/ScriptedSocket.h"
#include "support/SocketManagerHarness.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

class StatusRefreshManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The reconnection tests store an auth_token and one of them ends with it still stored, so
        // each test begins by wiping the app data, before the harness is built.
        TestEnvironment::wipeAppData();
        m_harness = std::make_unique<SocketManagerHarness>();
        // Borrowed from the harness, so the pointer is good only until cleanup() resets it; init()
        // fetches it anew for the next test.
        m_clock = &m_harness->clock();
        m_manager = &StatusRefreshManager::instance();
    }

    void cleanup() { m_harness.reset(); }

    void textForm_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QJsonObject>("data");
        // A separate flag is needed because an empty QJsonObject is still an object: the first row
        // passes one with false, which textForm() turns into std::nullopt and the text shows as
        // "data: null".
        QTest::addColumn<bool>("hasData");
        QTest::addColumn<QString>("expected");
        QTest::newRow("without data")
            << "app_start" << QString::fromUtf8("应用启动") << QJsonObject() << false
            << QString::fromUtf8("StatusRefreshTrigger(trigger: app_start, reason: 应用启动, data: null, "
                                 "timestamp: 2024-05-06 07:08:09.010)");
        QTest::newRow("with a group id")
            << "group_changed" << QString::fromUtf8("群组切换") << QJsonObject{{"groupId", "g-7"}} << true
            << QString::fromUtf8("StatusRefreshTrigger(trigger: group_changed, reason: 群组切换, data: {groupId: g-7}, "
                                 "timestamp: 2024-05-06 07:08:09.010)");
        // The key is present but its value is null, which must read "{groupId: null}" and not
        // collapse into the "data: null" of absent data.
        QTest::newRow("with a missing group id")
            << "group_changed" << QString::fromUtf8("群组切换") << QJsonObject{{"groupId", QJsonValue()}} << true
            << QString::fromUtf8("StatusRefreshTrigger(trigger: group_changed, reason: 群组切换, data: {groupId: null}, "
                                 "timestamp: 2024-05-06 07:08:09.010)");
    }
    void textForm()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, reason);
        QFETCH(QJsonObject, data);
        QFETCH(bool, hasData);
        QFETCH(QString, expected);
        // The last QTime argument is 10 ms, so the expected ".010" also checks that milliseconds
        // are padded to three digits.
        const StatusRefreshTrigger value{trigger, reason, hasData ? std::optional(data) : std::nullopt,
                                         QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10))};
        QCOMPARE(value.toString(), expected);
    }

    void operationsPublishTheirTriggers()
    {
        // initialize() is not called here, so this checks publishing alone. The count is read
        // without returning to the event loop, which means each operation has to emit its trigger
        // before it returns.
        QSignalSpy published(m_manager, &StatusRefreshManager::onRefreshTriggered);
        m_manager->onAppStart();
        m_manager->onAppResume();
        m_manager->onLogout();
        m_manager->onWebSocketConnected();
        m_manager->onGroupChanged("42");
        m_manager->manualRefresh(QString::fromUtf8("用户交互"));
        QCOMPARE(published.count(), 6);
        const QStringList expected{"app_start|应用启动", "app_resume|从后台恢复", "logout|用户登出",
                                   "websocket_connected|WebSocket连接建立", "group_changed|群组切换",
                                   "manual_refresh|用户交互"};
        // A failed QCOMPARE returns from the test, so the count check above also protects the
        // indexing of both lists here.
        for (int i = 0; i < published.count(); ++i) {
            const auto trigger = published.at(i).at(0).value<StatusRefreshTrigger>();
            QCOMPARE(trigger.trigger + "|" + trigger.reason, expected.at(i));
            // The clock stands still through the six calls, so all the timestamps must equal the
            // current manual time exactly.
            QCOMPARE(trigger.timestamp, m_clock->now());
        }
        // Index 4 is the onGroupChanged("42") call. Absent data becomes an empty object through
        // value_or(), which makes the comparison fail instead of reading an empty optional.
        const auto group = published.at(4).at(0).value<StatusRefreshTrigger>();
        QCOMPARE(group.data.value_or(QJsonObject()), (QJsonObject{{"groupId", "42"}}));
    }

    void withoutWorkerNothingIsDroppedOrRun()
    {
        QSignalSpy published(m_manager, &StatusRefreshManager::onRefreshTriggered);
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        const auto before = m_manager->lastRefreshTime();
        // Five triggers one second apart all fall inside the 10 s spacing, yet all five are
        // published: the spacing is applied where refreshes are run, not where triggers are sent
        // out. With no worker subscribed, nothing finishes and the last refresh time stays as it
        // was.
        for (int i = 0; i < 5; ++i) {
            m_manager->onWebSocketConnected();
            m_clock->advance(1000);
        }
        QCOMPARE(published.count(), 5);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(m_manager->lastRefreshTime(), before);
    }

    void spacingOfTriggers_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<bool>("runs");
        QTest::newRow("resume 5 s after a refresh") << "app_resume" << 5000 << false;
        // Same 5 s gap as the row above, but a manual refresh is exempt from the spacing and must
        // run.
        QTest::newRow("manual 5 s after a refresh") << "manual_refresh" << 5000 << true;
        // This row and the next pin the limit to the millisecond: 9999 ms is still too early,
        // 10000 ms already counts as far enough apart.
        QTest::newRow("resume just under 10 s") << "app_resume" << 9999 << false;
        QTest::newRow("resume exactly 10 s") << "app_resume" << 10000 << true;
        QTest::newRow("connection 12 s after") << "websocket_connected" << 12000 << true;
    }
    void spacingOfTriggers()
    {
        QFETCH(QString, trigger);
        QFETCH(int, afterMs);
        QFETCH(bool, runs);
        m_manager->initialize();
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        // The first refresh sets the reference time for the spacing. The clock has not moved
        // since, so lastRefreshTime() must equal now(); a missing time becomes an invalid
        // QDateTime and fails the comparison.
        m_manager->onAppStart();
        QVERIFY(finished.wait(2000));
        QCOMPARE(m_manager->lastRefreshTime().value_or(QDateTime()), m_clock->now());

        m_clock->advance(afterMs);
        m_manager->triggerRefresh(trigger, "test");
        // Moving by zero gives work that is due now its turn while the gap under test stays
        // exactly afterMs.
        m_clock->advance(0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), runs ? 2 : 1, 1000);
        // When no second refresh is expected, the count is already 1 and the check above passes at
        // once. The extra 20 ms of event loop would let an unwanted refresh show up before the
        // count is read again.
        QTest::qWait(20);
        QCOMPARE(finished.count(), runs ? 2 : 1);
    }

    void loginRefreshesNowAndThreeSecondsLater()
    {
        m_manager->initialize();
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        m_manager->onLogin();
        QVERIFY(finished.wait(2000));
        QCOMPARE(finished.at(0).at(0).value<StatusRefreshTrigger>().trigger, QStringLiteral("login"));

        // 2999 ms and then 1 ms show that the follow-up comes at 3000 ms and not earlier.
        m_clock->advance(2999);
        QCOMPARE(finished.count(), 1);
        m_clock->advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 1000);
        const auto delayed = finished.at(1).at(0).value<StatusRefreshTrigger>();
        // The follow-up comes 3 s after the first refresh, well inside the 10 s spacing; being a
        // manual refresh is what lets it run all the same.
        QCOMPARE(delayed.trigger, QStringLiteral("manual_refresh"));
        QCOMPARE(delayed.reason, QString::fromUtf8("登录后延迟状态确认"));
    }

    // The home screen subscribes on every opening; neither a repeated subscription nor
    // leaving and re-entering it may leave more than one worker.
    void oneWorkerWhateverTheHomeScreenDoes_data()
    {
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("initialize twice") << QStringList{"initialize", "initialize"};
        QTest::newRow("leave and re-enter") << QStringList{"initialize", "dispose", "initialize"};
        // Two subscriptions followed by one dispose() and another initialize(): had the first two
        // left separate workers, one would survive here beside the new one.
        QTest::newRow("re-enter without leaving") << QStringList{"initialize", "initialize", "dispose", "initialize"};
    }
    void oneWorkerWhateverTheHomeScreenDoes()
    {
        QFETCH(QStringList, calls);
        for (const QString &call : calls) {
            if (call == "initialize")
                m_manager->initialize();
            else
                m_manager->dispose();
        }
        QVERIFY(m_manager->isWorkerSubscribed());
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        m_manager->manualRefresh("test");
        QVERIFY(finished.wait(2000));
        // The first finish has already ended the wait above, so the additional 50 ms are there for
        // a second worker, which would answer the same trigger with a finish of its own.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);

        // A single dispose() must end the subscription even after "initialize twice", so calls to
        // initialize() are not counted against calls to dispose().
        m_manager->dispose();
        QVERIFY(!m_manager->isWorkerSubscribed());
        m_manager->manualRefresh("test");
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
    }

    void refreshOnLiveConnectionSendsTheStatusRequests()
    {
        // Connected before initialize(), so the trigger sent by the new connection meets no worker
        // and the refresh below is the first one to run.
        connectManager();
        m_manager->initialize();
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        // Drops what the connection itself has sent, leaving only the requests of the refresh to
        // be compared.
        ScriptedSocket::clearSent();
        m_manager->manualRefresh(QString::fromUtf8("用户交互"));
        QVERIFY(finished.wait(2000));
        // The list is read one second of manual time after the refresh finished, so requests that
        // follow within that second are part of the expected order.
        m_clock->advance(1000);
        const QStringList statusSync{"force_status_sync", "request_device_status", "request_group_devices_status",
                                     "get_online_devices"};
        // The four status sync requests go out twice, with the activity update between them: 2 + 4
        // + 1 + 4 makes 11 names, compared in exact order.
        const QStringList expected = QStringList{"get_group_devices_status", "refresh_device_status"} + statusSync
            + QStringList{"device_activity_update"} + statusSync;
        QCOMPARE(ScriptedSocket::sentNames(), expected);
        // The request carries a fixed reason and not the one given to manualRefresh().
        QCOMPARE(ScriptedSocket::sent().at(0).second.value("reason").toString(), QStringLiteral("status_refresh_manager"));

        // A second refresh within the minute leaves out only the throttled request.
        ScriptedSocket::clearSent();
        // Together with the second above, 21 s have passed since the first refresh, which is
        // inside the 60 s window of the throttled request.
        m_clock->advance(20000);
        m_manager->manualRefresh("again");
        QVERIFY(finished.wait(2000));
        QCOMPARE(ScriptedSocket::sentNames().count("refresh_device_status"), 0);
        QCOMPARE(ScriptedSocket::sentNames().count("get_group_devices_status"), 1);
    }

    // A refresh brings a lost connection back only while the device is logged in and the
    // connection was not closed on purpose; logging out must not reconnect with the
    // revoked token.
    void reconnectsOnlyWhenMeantToBeConnected_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("transport dropped, still logged in") << "drop" << true;
        QTest::newRow("closed by hand") << "manual" << false;
        QTest::newRow("token removed") << "token" << false;
        QTest::newRow("logged out") << "logout" << false;
    }
    void reconnectsOnlyWhenMeantToBeConnected()
    {
        QFETCH(QString, how);
        QFETCH(bool, reconnects);
        // Stored before connecting because the refresh takes the device as logged in by this
        // preference; the "token" row removes nothing but this entry.
        Preferences::instance().setString("auth_token", "secret-token-value");
        connectManager();
        WebSocketManager *socketManager = &WebSocketManager::instance();
        if (how == "drop") {
            ScriptedSocket::latest()->dropTransport();
        } else if (how == "manual") {
            // The stored token stays, so the deliberate closing alone has to hold the refresh back
            // from reconnecting.
            WebSocketService::instance().disconnect();
        } else if (how == "token") {
            // The link is lost just as in the "drop" row; the missing token is the one difference,
            // and it must be enough to prevent a reconnection.
            ScriptedSocket::latest()->dropTransport();
            Preferences::instance().remove("auth_token");
        } else {
            WebSocketService::instance().disconnect();
            socketManager->clearCredentials();
            Preferences::instance().remove("auth_token");
        }
        // The loss has to be noticed before the refresh starts, or the refresh would still see a
        // live connection. The attempts so far are taken as the base for the difference checked at
        // the end.
        QTRY_VERIFY(!socketManager->isConnected());
        const int attemptsBefore = ScriptedSocket::connectAttempts();

        m_manager->initialize();
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        if (how == "logout")
            m_manager->onLogout();
        else
            m_manager->manualRefresh("test");
        // The manual reconnection waits 500 ms before it connects again; the scheduled
        // back-off attempt (3 s) must not be what brings the connection back.
        for (int i = 0; i < 20 && finished.isEmpty(); ++i)
            m_clock->advance(100);
        // Twenty steps of 100 ms end at 2 s, enough for the 500 ms wait and short of the 3 s
        // back-off. The refresh must finish in the rows without a reconnection too.
        QVERIFY(!finished.isEmpty());
        QCOMPARE(socketManager->isConnected(), reconnects);
        QCOMPARE(ScriptedSocket::connectAttempts() - attemptsBefore, reconnects ? 1 : 0);
    }

    void secondReconnectionWhenTheFirstFails()
    {
        Preferences::instance().setString("auth_token", "secret-token-value");
        connectManager();
        ScriptedSocket::latest()->dropTransport();
        QTRY_VERIFY(!WebSocketManager::instance().isConnected());
        // Set only after the first connection, which needs an answer; from here on, connection
        // attempts get none.
        ScriptedSocket::setOutcome(ScriptedSocket::Outcome::Silent);
        ScriptedSocket::clearSent();
        const int attemptsBefore = ScriptedSocket::connectAttempts();

        m_manager->initialize();
        QSignalSpy finished(m_manager, &StatusRefreshManager::refreshFinished);
        m_manager->manualRefresh("test");
        // Small steps let each wait begin after the one before it has run out; a single jump of 60
        // s could pass before the second attempt has set its own wait.
        for (int i = 0; i < 60 && finished.isEmpty(); ++i)
            m_clock->advance(1000);
        QVERIFY(!finished.isEmpty());
        // The difference covers attempts from any source, so a back-off attempt on top of the two
        // reconnections would fail the check.
        QCOMPARE(ScriptedSocket::connectAttempts() - attemptsBefore, 2);
        // The refresh reports its end even though both attempts failed, but it must not send its
        // requests without a connection.
        QVERIFY(ScriptedSocket::sent().isEmpty());
    }

private:
    void connectManager()
    {
        // waitFor() keeps the event loop running until the coroutine has ended, so callers
        // continue with an established connection.
        QVERIFY(QCoro::waitFor(WebSocketManager::instance().initialize("5", "secret-token-value")));
        // The connection reports itself to the refresh manager; that trigger is not
        // what these tests look at.
        m_clock->advance(0);
    }

    // Owns the clock that m_clock points to; the refresh manager is a singleton and is not owned
    // here.
    std::unique_ptr<SocketManagerHarness> m_harness;
    ManualClock *m_clock = nullptr;
    StatusRefreshManager *m_manager = nullptr;
};

VELMORA_TEST(StatusRefreshManagerTest)
#include "StatusRefreshManagerTest.moc"
