/*
 * Runs the pane's summary refresh against a scripted backend on a manual clock, so that waits of
 * minutes pass at once and to the exact millisecond. A test sets up m_server and creates the
 * state; the state's lookups go through the Backend callbacks to answerGroup and answerDevice,
 * which note each request and answer, fail or wait as told. Advancing the clock resumes the
 * waiting coroutines, after which the test checks requests, summaries, signals and captured log
 * lines. The clock must be in place before a state is made and must outlast the pending answers.
 */
#include "models/MessagesTabState.h"
#include "services/WebSocketService.h"
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// The server as the summary refresh sees it: what it was asked, when, and how it answers.
struct SummaryServer
{
    std::optional<GroupRecord> group;
    bool ownDevice = true;
    QStringList groupRequests;
    QStringList deviceRequests;
    QList<qint64> deviceRequestTimes;
    int deviceDelayMs = 0;
    int openDeviceRequests = 0;
    int mostOpenDeviceRequests = 0;
    QSet<QString> failingDevices;
    bool groupFails = false;
};

QCoro::Task<QJsonObject> answerGroup(SummaryServer *server, QString groupId)
{
    server->groupRequests << groupId;
    if (server->groupFails)
        throw AppError(QStringLiteral("组不可用"));
    co_return QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", 1}}}}};
}

// The id is taken by value, because a coroutine that suspends can outlive its caller's arguments.
// The server is a bare pointer and must exist until the answer is given, as it is used again after
// the wait.
QCoro::Task<QJsonObject> answerDevice(SummaryServer *server, QString deviceId)
{
    server->deviceRequests << deviceId;
    server->deviceRequestTimes << Clock::currentMs();
    server->mostOpenDeviceRequests = std::max(server->mostOpenDeviceRequests, ++server->openDeviceRequests);
    // The delay is read when the request comes in, so a later change of it affects later requests
    // only. With 0 nothing suspends and the answer is there without advancing the clock.
    if (server->deviceDelayMs > 0) {
        auto waiting = Clock::sleep(server->deviceDelayMs);
        co_await waiting;
    }
    --server->openDeviceRequests;
    if (server->failingDevices.contains(deviceId))
        throw AppError(QStringLiteral("超时"));
    if (deviceId == QStringLiteral("quiet"))
        co_return QJsonObject{{"messages", QJsonArray()}};
    co_return QJsonObject{{"messages", QJsonArray{QJsonObject{{"id", "m-" + deviceId}, {"content", "最新"}}}}};
}

// The callbacks keep the pointer, not a copy of the server, so a test can still change group,
// delays or failures after the state is built.
MessagesTabState::Backend scripted(SummaryServer *server)
{
    MessagesTabState::Backend backend;
    backend.currentGroup = [server]() { return server->group; };
    backend.hasOwnDevice = [server]() { return server->ownDevice; };
    backend.getGroupMessages = [server](QString groupId, int limit) {
        Q_ASSERT(limit == 1);
        return answerGroup(server, groupId);
    };
    backend.getPrivateMessages = [server](QString deviceId, int limit) {
        Q_ASSERT(limit == 1);
        return answerDevice(server, deviceId);
    };
    return backend;
}

GroupRecord groupWith(const QJsonArray &devices)
{
    return GroupRecord{{"id", 42}, {"name", "家"}, {"devices", devices}};
}

QJsonArray devicesNamed(const QStringList &ids)
{
    QJsonArray devices;
    for (const QString &id : ids)
        devices.append(QJsonObject{{"id", id}, {"name", "设备" + id}});
    return devices;
}

} // namespace

// The pane's summary refresh on the manual clock: when it asks, whom, in which order,
// and what it keeps.
class MessagesTabStateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
        m_scope = std::make_unique<ManualClock::Scope>(*m_clock);
        m_server = SummaryServer();
        m_log.clear();
        Log::setCaptureSink([this](const QString &line) { m_log << line; });
    }

    void cleanup()
    {
        // The order matters. The sink refers to this object and goes first; then the state; then
        // the sleeps still pending, while the clock and the m_server their answers write to are
        // there. The scope refers to the clock and must end before it.
        Log::setCaptureSink(nullptr);
        m_state.reset();
        m_clock->finishPendingSleeps();
        m_scope.reset();
        m_clock.reset();
    }

    void nothingIsAskedWithoutAGroupDevicesOrOwnDescription_data()
    {
        QTest::addColumn<bool>("hasGroup");
        QTest::addColumn<QJsonArray>("devices");
        QTest::addColumn<bool>("ownDevice");
        QTest::newRow("no current group") << false << devicesNamed({"a"}) << true;
        QTest::newRow("group without devices") << true << QJsonArray() << true;
        QTest::newRow("own description missing") << true << devicesNamed({"a", "b"}) << false;
    }

    void nothingIsAskedWithoutAGroupDevicesOrOwnDescription()
    {
        QFETCH(bool, hasGroup);
        QFETCH(QJsonArray, devices);
        QFETCH(bool, ownDevice);
        // Otherwise the optional stays empty, which stands for no current group, and the devices
        // column has no effect.
        if (hasGroup)
            m_server.group = groupWith(devices);
        m_server.ownDevice = ownDevice;
        start();
        m_clock->advance(1000);
        QVERIFY(m_server.groupRequests.isEmpty());
        QVERIFY(m_server.deviceRequests.isEmpty());
        // The load was accepted all the same: it holds off the next one for 10 s.
        QVERIFY(m_state->lastLoadTime().has_value());
    }

    void aBurstOfEventsWithinTenSecondsLoadsOnce()
    {
        m_server.group = groupWith(devicesNamed({"a"}));
        start();
        QCOMPARE(m_server.groupRequests, QStringList{"42"});
        // Five rounds of 1900 ms end at 9500 ms with ten events, all inside the window opened by
        // the first load. The 600 ms after the loop make it 10 100 ms, and the next event loads
        // again.
        for (int i = 0; i < 5; ++i) {
            m_clock->advance(1900);
            Q_EMIT WebSocketService::instance().onChatMessage(QJsonObject{{"type", "new_group_message"}});
            Q_EMIT WebSocketService::instance().onDeviceStatusChange(QJsonObject{{"deviceId", "a"}});
        }
        QCOMPARE(m_server.groupRequests.size(), 1);
        m_clock->advance(600); // 10 s after the first load
        Q_EMIT WebSocketService::instance().onChatMessage(QJsonObject{{"type", "new_group_message"}});
        QCOMPARE(m_server.groupRequests.size(), 2);
        QVERIFY(m_log.contains(QStringLiteral("收到聊天消息更新: new_group_message")));
        // After dispose the events no longer load.
        m_state->dispose();
        // Long enough that the ten-second window cannot be the reason why no load follows.
        m_clock->advance(20000);
        Q_EMIT WebSocketService::instance().onDeviceStatusChange(QJsonObject{{"deviceId", "a"}});
        QCOMPARE(m_server.groupRequests.size(), 2);
    }

    void devicesAreAskedAgainOnlyAfterTheirWindow_data()
    {
        QTest::addColumn<int>("firstDelayMs"); // how long the first answer takes
        QTest::addColumn<int>("laterMs");      // when the device is looked up again
        QTest::addColumn<bool>("askedAgain");
        QTest::newRow("answered 4 minutes ago") << 0 << 240000 << false;
        QTest::newRow("answered 6 minutes ago") << 0 << 360000 << true;
        QTest::newRow("answered 31 s ago") << 0 << 31000 << false;
        QTest::newRow("answered just under 5 minutes ago") << 0 << 299999 << false;
        QTest::newRow("answered 5 minutes ago") << 0 << 300000 << true;
        // An answer that takes 600 000 ms is still on its way at each of these times, so the 30 s
        // window for open requests decides, not the 5 minutes that follow an answer.
        QTest::newRow("open since 20 s") << 600000 << 20000 << false;
        QTest::newRow("open since just under 30 s") << 600000 << 29999 << false;
        QTest::newRow("open since 30 s") << 600000 << 30000 << true;
    }

    void devicesAreAskedAgainOnlyAfterTheirWindow()
    {
        QFETCH(int, firstDelayMs);
        QFETCH(int, laterMs);
        QFETCH(bool, askedAgain);
        m_state = std::make_unique<MessagesTabState>(scripted(&m_server));
        m_server.deviceDelayMs = firstDelayMs;
        m_state->loadDeviceConversation("d1", "书房电脑");
        QCOMPARE(m_server.deviceRequests.size(), 1);
        QCOMPARE(m_state->lastMessageSummaries().contains("d1"), firstDelayMs == 0);
        m_server.deviceDelayMs = 0;
        m_clock->advance(laterMs);
        m_state->loadDeviceConversation("d1", "书房电脑");
        QCOMPARE(m_server.deviceRequests.size(), askedAgain ? 2 : 1);
    }

    void sevenDevicesAreAskedThreeAtATime()
    {
        QJsonArray devices = devicesNamed({"1", "2", "3", "4", "5", "6", "7"});
        // Index 3 puts the entry without an id between 3 and 4, where it must not use up a place
        // in the second group of three.
        devices.insert(3, QJsonObject{{"name", "无编号"}});              // skipped
        devices.append(QJsonObject{{"id", "2"}, {"name", "重复"}});     // met before
        m_server.group = groupWith(devices);
        m_server.deviceDelayMs = 100;
        m_state = std::make_unique<MessagesTabState>(scripted(&m_server));
        QSignalSpy finished(m_state.get(), &MessagesTabState::loadFinished);
        QSignalSpy started(m_state.get(), &MessagesTabState::loadStarted);
        const qint64 begin = Clock::currentMs();
        m_state->initState();
        QCOMPARE(started.size(), 1);
        QCOMPARE(m_server.deviceRequests, (QStringList{"1", "2", "3"}));
        // 100 ms for the first three, a pause, the next three, a pause, the last one:
        // the load ends 700 ms after it began, not before.
        m_clock->advance(699);
        QCOMPARE(finished.size(), 0);
        m_clock->advance(1);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(m_server.deviceRequests, (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
        // Groups start 300 ms apart: 100 ms for the answers and a pause of 200 ms. The last starts
        // at 600 ms and is answered at 700 ms.
        QCOMPARE(m_server.deviceRequestTimes,
                 (QList<qint64>{begin, begin, begin, begin + 300, begin + 300, begin + 300, begin + 600}));
        QCOMPARE(m_state->lastMessageSummaries().size(), 7);
        QCOMPARE(m_state->lastMessageSummaries().value("5").value("id").toString(), QStringLiteral("m-5"));
    }

    // A status event for a group of a hundred thousand devices opens three requests at a
    // time and a bounded number in all; the next load goes on with devices not yet asked.
    void aHugeGroupIsAskedInBoundedSteps()
    {
        QStringList ids;
        for (int i = 0; i < 100000; ++i)
            ids << QString::number(i);
        m_server.group = groupWith(devicesNamed(ids));
        m_server.deviceDelayMs = 100;
        m_state = std::make_unique<MessagesTabState>(scripted(&m_server));
        QSignalSpy finished(m_state.get(), &MessagesTabState::loadFinished);
        m_state->initState();
        QCOMPARE(m_server.deviceRequests.size(), 3);
        // Stops as soon as the load is over; the bound of 40 steps, 4 s, keeps a load that does
        // not end from hanging the test.
        for (int step = 0; step < 40 && finished.isEmpty(); ++step)
            m_clock->advance(100);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(m_server.deviceRequests.size(), MessagesTabState::maxLookupsPerLoad);
        QCOMPARE(m_server.deviceRequests.last(), QString::number(MessagesTabState::maxLookupsPerLoad - 1));
        QCOMPARE(m_server.mostOpenDeviceRequests, MessagesTabState::lookupGroupSize);

        m_clock->advance(MessagesTabState::loadThrottleMs);
        QCoro::Task<> loading = m_state->loadConversations();
        for (int step = 0; step < 40 && finished.size() < 2; ++step)
            m_clock->advance(100);
        QCOMPARE(finished.size(), 2);
        QCOMPARE(m_server.mostOpenDeviceRequests, MessagesTabState::lookupGroupSize);
        // The devices of the first load were answered seconds ago and are still within their 5
        // minutes, so the second load passes over them and spends its whole allowance on new ones,
        // beginning with the id equal to maxLookupsPerLoad.
        QCOMPARE(m_server.deviceRequests.size(), 2 * MessagesTabState::maxLookupsPerLoad);
        QCOMPARE(m_server.deviceRequests.at(MessagesTabState::maxLookupsPerLoad),
                 QString::number(MessagesTabState::maxLookupsPerLoad));
    }

    void failuresAreLoggedAndStoredAsEmptySummaries()
    {
        m_server.group = groupWith(QJsonArray{QJsonObject{{"id", "a"}, {"name", "客厅"}},
                                              QJsonObject{{"id", "quiet"}, {"name", "安静"}},
                                              QJsonObject{{"id", "b"}, {"name", "卧室"}}});
        m_server.groupFails = true;
        m_server.failingDevices = {"a"};
        // With no delay and all three devices in one group, the load runs to its end within this
        // call. Neither the failed group request nor the failure of the first device may keep the
        // others from being asked.
        start();
        QVERIFY(m_log.contains(QStringLiteral("[ERROR] 获取群组最新消息失败: Exception: 组不可用")));
        QVERIFY(m_log.contains(QStringLiteral("[ERROR] 获取与设备客厅的最新消息失败: Exception: 超时")));
        QCOMPARE(m_server.deviceRequests, (QStringList{"a", "quiet", "b"}));
        QCOMPARE(m_state->lastMessageSummaries().value("a"), QJsonObject());
        QCOMPARE(m_state->lastMessageSummaries().value("quiet"), QJsonObject());
        // value() gives an empty object for a missing key as well; contains() is what shows that
        // an entry was stored.
        QVERIFY(m_state->lastMessageSummaries().contains("quiet"));
        QCOMPARE(m_state->lastMessageSummaries().value("b").value("content").toString(), QStringLiteral("最新"));
    }

    void aLoadStillWaitingWhenThePaneGoesEndsQuietly()
    {
        m_server.group = groupWith(devicesNamed({"1", "2", "3", "4"}));
        m_server.deviceDelayMs = 5000;
        start();
        QSignalSpy finished(m_state.get(), &MessagesTabState::loadFinished);
        // The object stays alive after dispose, so the load can still ask the fourth device and
        // store all four answers, but loadFinished must stay silent.
        m_state->dispose();
        // Three answers after 5 s, a pause, the fourth 5 s later: the load goes on.
        m_clock->advance(5000);
        m_clock->advance(200);
        m_clock->advance(5000);
        QCOMPARE(finished.size(), 0);
        // The answers still decide when the devices are asked again.
        QCOMPARE(m_state->lastMessageSummaries().size(), 4);
        m_server.deviceDelayMs = 60000;
        // This time the object itself is deleted with three requests open. They wake after 60 s,
        // and what resumes then must not touch the deleted state.
        auto *state = new MessagesTabState(scripted(&m_server));
        state->initState();
        delete state;
        m_clock->advance(61000);
    }

private:
    void start()
    {
        // initState loads at once, so m_server has to be set up before this call.
        m_state = std::make_unique<MessagesTabState>(scripted(&m_server));
        m_state->initState();
    }

    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_scope;
    std::unique_ptr<MessagesTabState> m_state;
    // The state's backend points to this member, which is destroyed before m_state because it is
    // declared later; cleanup has to have reset the state by then.
    SummaryServer m_server;
    QStringList m_log;
};

VELMORA_TEST(MessagesTabStateTest)
#include "MessagesTabStateTest.moc"
