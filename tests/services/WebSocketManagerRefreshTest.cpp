/*
 * The tests check how a reconnection of the socket leads to status requests. Each one connects,
 * lets the scripted transport drop at a chosen moment and lets the back-off bring it back, then
 * counts what ScriptedSocket recorded as sent. The refresh worker is subscribed before connecting,
 * because the first connection's refresh starts both throttle windows that the rows are measured
 * against.
 */
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "support/ScriptedSocket.h"
#include "support/SocketManagerHarness.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <memory>

namespace {

// The cast to int gives QCOMPARE the same type on both sides, since the expected counts are plain
// ints.
int sentCount(const QString &event)
{
    return int(ScriptedSocket::sentNames().count(event));
}

} // namespace

// Every established connection asks for a presence refresh; the refresher keeps
// non-manual refreshes 10 s apart and the throttled status request 60 s apart.
class WebSocketManagerRefreshTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        TestEnvironment::wipeAppData();
        m_harness = std::make_unique<SocketManagerHarness>();
        m_clock = &m_harness->clock();
        StatusRefreshManager::instance().initialize();
    }

    void cleanup() { m_harness.reset(); }

    void reconnectionRefreshesWithinTheThrottles_data()
    {
        QTest::addColumn<int>("reconnectAfterMs");
        QTest::addColumn<bool>("refreshes");
        QTest::addColumn<bool>("requestsStatusRefresh");
        QTest::newRow("8 s later: inside the 10 s spacing") << 8000 << false << false;
        QTest::newRow("23 s later: inside the 60 s window") << 23000 << true << false;
        QTest::newRow("63 s later: both windows over") << 63000 << true << true;
    }
    void reconnectionRefreshesWithinTheThrottles()
    {
        QFETCH(int, reconnectAfterMs);
        QFETCH(bool, refreshes);
        QFETCH(bool, requestsStatusRefresh);
        WebSocketManager *manager = &WebSocketManager::instance();
        QVERIFY(QCoro::waitFor(manager->initialize(QStringLiteral("5"), QStringLiteral("secret-token-value"))));
        // These 2 s are part of reconnectAfterMs. For 8000 the steps are 2000 here, 3000 before
        // the drop and 3000 of back-off.
        m_clock->advance(2000);
        QCOMPARE(sentCount("get_group_devices_status"), 1);
        QCOMPARE(sentCount("refresh_device_status"), 1);

        // The transport drops; the back-off's first attempt comes 3 s later.
        m_clock->advance(reconnectAfterMs - 2000 - 3000);
        // Leaves out the requests of the first connection, so the counts below belong to the
        // reconnection alone.
        ScriptedSocket::clearSent();
        ScriptedSocket::latest()->dropTransport();
        m_clock->advance(3000);
        QCOMPARE(manager->connectionState(), ConnectionState::Connected);
        // Gives the refresh and the burst time to send before they are counted.
        m_clock->advance(2000);
        QCOMPARE(sentCount("get_group_devices_status"), refreshes ? 1 : 0);
        QCOMPARE(sentCount("refresh_device_status"), requestsStatusRefresh ? 1 : 0);
        QCOMPARE(sentCount("sync_messages"), 1); // the connection-restored burst came all the same
    }

private:
    std::unique_ptr<SocketManagerHarness> m_harness;
    ManualClock *m_clock = nullptr;
};

VELMORA_TEST(WebSocketManagerRefreshTest)
#include "WebSocketManagerRefreshTest.moc"
