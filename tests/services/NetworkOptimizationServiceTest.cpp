#include "config/AppSettings.h"
#include "platform/HostLookup.h"
#include "services/NetworkOptimizationService.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <qcoro/qcorotask.h>

class NetworkOptimizationServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
    }

    // The cache is cleared because a remembered answer would keep a look-up from reaching the
    // recorder. The host list starts empty, so each look-up fails until a test names a host.
    void init()
    {
        m_lookups.clear();
        m_resolvable.clear();
        service()->clearDnsCache();
        // The resolver is installed globally and captures this, so cleanup must take it out before
        // the test object goes away.
        HostLookup::setResolver([this](QString host, int timeoutMs) -> QCoro::Task<HostLookupResult> {
            m_lookups.append(qMakePair(host, timeoutMs));
            co_return m_resolvable.contains(host) ? HostLookupResult::Resolved : HostLookupResult::Failed;
        });
    }

    void cleanup()
    {
        service()->stopNetworkMonitoring();
        HostLookup::setResolver({});
        service()->clearDnsCache();
        // The order counts: the variable is set before the settings are loaded, and the relay is
        // named as the server afterwards so that the load cannot undo it.
        qputenv("VELMORA_PROBE_HOSTS", "127.0.0.1");
        AppSettings::instance().load({});
        m_relay.useAsServer();
    }

    void generalProbeStopsAtFirstAnswer()
    {
        qputenv("VELMORA_PROBE_HOSTS", "first.test,192.0.2.1,third.test,192.0.2.4");
        AppSettings::instance().load({});
        m_relay.useAsServer();
        m_resolvable = {QStringLiteral("third.test")};
        QVERIFY(QCoro::waitFor(service()->checkNetworkConnectivity()));
        QCOMPARE(hosts(), QStringList({"first.test", "192.0.2.1", "third.test"}));
        QCOMPARE(m_lookups.first().second, 3000);

        m_lookups.clear();
        m_resolvable.clear();
        QVERIFY(!QCoro::waitFor(service()->checkNetworkConnectivity()));
        QCOMPARE(m_lookups.size(), 4);
    }

    void publicTargetsUnlessReplaced()
    {
        qunsetenv("VELMORA_PROBE_HOSTS");
        AppSettings::instance().load({});
        QCOMPARE(service()->probeTargets(), NetworkOptimizationService::defaultProbeTargets());
        QCOMPARE(service()->probeTargets().size(), 4);
    }

    void serverLookupIsCached_data()
    {
        QTest::addColumn<bool>("resolvable");
        QTest::newRow("resolved") << true;
        QTest::newRow("not resolved") << false;
    }
    // Failures are cached as well as successes. An entry 60000 ms old is still used, so one
    // look-up is recorded; after another 240001 ms it is 300001 ms old and the host is asked
    // again.
    void serverLookupIsCached()
    {
        QFETCH(bool, resolvable);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        if (resolvable)
            m_resolvable = {QStringLiteral("127.0.0.1")};

        QCOMPARE(QCoro::waitFor(service()->checkDnsResolution()), resolvable);
        clock.advance(60000);
        QCOMPARE(QCoro::waitFor(service()->checkDnsResolution()), resolvable);
        QCOMPARE(hosts(), QStringList({"127.0.0.1"}));
        QCOMPARE(m_lookups.first().second, 5000);

        clock.advance(240001);
        QCOMPARE(QCoro::waitFor(service()->checkDnsResolution()), resolvable);
        QCOMPARE(m_lookups.size(), 2);
    }

    void httpProbe_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("404") << 404 << true;
        QTest::newRow("503") << 503 << false;
    }
    // A 404 still counts as reachable because the server answered, while a 503 does not. The
    // scripted reply serves one request, so the second call gets the relay's own answer and is
    // true in each row.
    void httpProbe()
    {
        QFETCH(int, status);
        QFETCH(bool, reachable);
        m_resolvable = {QStringLiteral("127.0.0.1")};
        m_relay.control("nextReply", {{"path", "/health"}, {"status", status}, {"body", QJsonObject{}}});
        QCOMPARE(QCoro::waitFor(service()->checkServerConnectivity()), reachable);
        // The look-up result stays cached whatever the server answered.
        QCOMPARE(QCoro::waitFor(service()->checkServerConnectivity()), true);
        QCOMPARE(m_lookups.size(), 1);
    }

    // The relay is running, but the host list is empty, so the failed look-up alone decides the
    // result.
    void unresolvedServerIsUnreachable()
    {
        QVERIFY(!QCoro::waitFor(service()->checkServerConnectivity()));
    }

    void monitoringRunsOneTimer()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        m_resolvable = {QStringLiteral("127.0.0.1")};
        service()->startNetworkMonitoring();
        service()->startNetworkMonitoring();
        QCOMPARE(clock.activeTimerCount(), 1);
        QCOMPARE(clock.nextDeadlineInMs(), 120000);
        QVERIFY(m_lookups.isEmpty());

        clock.advance(120000);
        // One tick: the general probe's target, then the server's host.
        QTRY_COMPARE(m_lookups.size(), 2);
        clock.advance(120000);
        // The server's look-up is still cached; the general probe asks again.
        QTRY_COMPARE(m_lookups.size(), 3);
        QVERIFY(service()->isMonitoring());
    }

private:
    static NetworkOptimizationService *service() { return &NetworkOptimizationService::instance(); }
    // Keeps the order in which hosts were asked, repeats included, so tests can compare the
    // sequence.
    QStringList hosts() const
    {
        QStringList list;
        for (const auto &lookup : m_lookups)
            list.append(lookup.first);
        return list;
    }

    RelayFixture &m_relay = RelayFixture::shared();
    // Host and timeout in milliseconds for each look-up since the list was last cleared.
    QList<QPair<QString, int>> m_lookups;
    QStringList m_resolvable;
};

VELMORA_TEST(NetworkOptimizationServiceTest)
#include "NetworkOptimizationServiceTest.moc"
