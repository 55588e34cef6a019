/*
 * Checks by probing whether names resolve, whether the server's host resolves and whether the
 * server replies at /health. The server check chains the last two and stops at the first failure.
 * A repeating timer drives monitorTick, which runs the network check and then the server check and
 * drops both answers. The look-up result and its time sit in two hashes with the host as key,
 * which have to be filled and cleared together.
 */
#include "services/NetworkOptimizationService.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/HostLookup.h"
#include "services/RestSupport.h"
#include "utils/Clock.h"

#include <QUrl>

namespace {

// With the four default targets a round waits at most 4 x 3 + 5 + 8 = 25 s when each limit holds,
// well inside the 120 s interval. A longer configured list stretches this.
constexpr int targetLookupTimeoutMs = 3000;
constexpr int serverLookupTimeoutMs = 5000;
constexpr int httpProbeTimeoutMs = 8000;
constexpr int monitorIntervalMs = 120000;
// With a tick every 120 s, a look-up made at 0 s serves the ticks at 120 s and 240 s; the one at
// 360 s looks up again.
constexpr qint64 dnsCacheLifetimeMs = 300000;

} // namespace

NetworkOptimizationService &NetworkOptimizationService::instance()
{
    return SharedInstance<NetworkOptimizationService>::get();
}

void NetworkOptimizationService::resetInstance()
{
    SharedInstance<NetworkOptimizationService>::reset();
}

NetworkOptimizationService::NetworkOptimizationService() = default;

QStringList NetworkOptimizationService::defaultProbeTargets()
{
    // Two well-known host names and two public resolver addresses, alternating, so that
    // a broken resolver and a broken route are both noticed.
    return {QStringLiteral("www.cloudflare.com"), QStringLiteral("1.1.1.1"), QStringLiteral("dns.google"),
            QStringLiteral("8.8.8.8")};
}

QStringList NetworkOptimizationService::probeTargets() const
{
    // A configured list replaces the defaults entirely; the two are not merged.
    const QStringList configured = AppSettings::instance().probeHosts();
    return configured.isEmpty() ? defaultProbeTargets() : configured;
}

QCoro::Task<bool> NetworkOptimizationService::resolve(const QString &host, int timeoutMs)
{
    QCoro::Task<HostLookupResult> resolving = HostLookup::lookUp(host, timeoutMs);
    const HostLookupResult result = co_await resolving;
    co_return result == HostLookupResult::Resolved;
}

QCoro::Task<bool> NetworkOptimizationService::checkNetworkConnectivity()
{
    const QStringList targets = probeTargets();
    for (const QString &target : targets) {
        QCoro::Task<bool> resolving = resolve(target, targetLookupTimeoutMs);
        const bool resolved = co_await resolving;
        if (resolved)
            co_return true;
    }
    co_return false;
}

QCoro::Task<bool> NetworkOptimizationService::checkServerConnectivity()
{
    QCoro::Task<bool> resolving = checkDnsResolution();
    const bool resolved = co_await resolving;
    // An unresolved host ends the check, so no HTTP request is sent.
    if (!resolved)
        co_return false;
    QCoro::Task<bool> requesting = checkHttpConnectivity();
    const bool answered = co_await requesting;
    co_return answered;
}

QCoro::Task<bool> NetworkOptimizationService::checkDnsResolution()
{
    const QString host = QUrl(AppSettings::instance().serverUrl()).host();
    if (host.isEmpty())
        co_return false;
    const QDateTime now = Clock::currentDateTime();
    const auto cachedAt = m_dnsCacheTime.constFind(host);
    // Failures are cached like successes, so a false answer also stands for up to five minutes
    // unless clearDnsCache is called. An entry exactly 300 s old is already looked up again.
    if (cachedAt != m_dnsCacheTime.constEnd() && cachedAt->msecsTo(now) < dnsCacheLifetimeMs)
        co_return m_dnsCache.value(host);

    QCoro::Task<bool> resolving = resolve(host, serverLookupTimeoutMs);
    const bool resolved = co_await resolving;
    m_dnsCache.insert(host, resolved);
    // The time is taken after the wait, so the lifetime counts from the answer and not from the
    // start of the look-up.
    m_dnsCacheTime.insert(host, Clock::currentDateTime());
    co_return resolved;
}

QCoro::Task<bool> NetworkOptimizationService::checkHttpConnectivity()
{
    const QUrl url(AppSettings::instance().serverUrl() + QStringLiteral("/health"));
    QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(
        {.url = url, .headers = {{"User-Agent", "Velmora/1.0"}}, .timeoutMs = httpProbeTimeoutMs});
    const HttpResponse response = co_await exchanging;
    // Any answer below the server's own failures counts, 404 included.
    co_return response.hasStatus() && response.status < 500;
}

void NetworkOptimizationService::startNetworkMonitoring()
{
    // Stopping first keeps a second start from leaving two timers running.
    stopNetworkMonitoring();
    m_monitorTimer = Clock::instance()->createTimer(this);
    m_monitorTimer->setSingleShot(false);
    // The returned task is dropped: a QCoro task starts at once and runs on without being awaited.
    // The first tick comes one full interval after the start.
    connect(m_monitorTimer, &ClockTimer::timeout, this, [this]() { monitorTick(); });
    m_monitorTimer->start(monitorIntervalMs);
}

QCoro::Task<> NetworkOptimizationService::monitorTick()
{
    QCoro::Task<bool> checkingNetwork = checkNetworkConnectivity();
    co_await checkingNetwork;
    QCoro::Task<bool> checkingServer = checkServerConnectivity();
    co_await checkingServer;
}

void NetworkOptimizationService::stopNetworkMonitoring()
{
    if (m_monitorTimer) {
        m_monitorTimer->stop();
        // Deletion is deferred to the event loop, so the timer outlives a stop made from within
        // its own timeout signal.
        m_monitorTimer->deleteLater();
    }
    m_monitorTimer = nullptr;
}

bool NetworkOptimizationService::isMonitoring() const
{
    return m_monitorTimer && m_monitorTimer->isActive();
}

void NetworkOptimizationService::clearDnsCache()
{
    m_dnsCache.clear();
    m_dnsCacheTime.clear();
}
