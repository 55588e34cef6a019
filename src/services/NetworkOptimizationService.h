#pragma once

#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

class ClockTimer;

// Probes, at start-up and then every 120 s, whether names resolve at all, whether the
// server's host name resolves and whether the server answers plain HTTP. Nothing reads
// the answers; the lasting effects are the requests and the small cache of the server
// host's look-up. Writes no log lines of its own.
class NetworkOptimizationService : public QObject
{
    Q_OBJECT
    friend class SharedInstance<NetworkOptimizationService>;

public:
    static NetworkOptimizationService &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // The public targets, in look-up order, unless VELMORA_PROBE_HOSTS replaces them.
    static QStringList defaultProbeTargets();
    QStringList probeTargets() const;

    // True at the first target that resolves (3 s each). Never fails.
    QCoro::Task<bool> checkNetworkConnectivity();
    // The server host's look-up, then GET <server>/health. Never fails.
    QCoro::Task<bool> checkServerConnectivity();
    // (Re)starts the 120 s probe; exactly one timer runs afterwards.
    void startNetworkMonitoring();

    QCoro::Task<bool> checkDnsResolution();
    QCoro::Task<bool> checkHttpConnectivity();
    void stopNetworkMonitoring();

    bool isMonitoring() const;
    // Forgets the cached look-up results (tests, and a changed server address).
    void clearDnsCache();

private:
    NetworkOptimizationService();
    // True when the name yields an address within the limit (platform/HostLookup).
    QCoro::Task<bool> resolve(const QString &host, int timeoutMs);
    QCoro::Task<> monitorTick();

    QPointer<ClockTimer> m_monitorTimer;
    QHash<QString, bool> m_dnsCache;
    QHash<QString, QDateTime> m_dnsCacheTime;
};
