/*
 * Looks up a host name and answers with one of three results. An installed resolver takes the
 * whole request, limit included; otherwise a PendingLookup sets the system look-up against a timer
 * and emits one signal, which the waiting coroutine turns into its return value.
 */
#include "platform/HostLookup.h"

#include "utils/Clock.h"

#include <QHostInfo>
#include <QObject>

#include <qcoro/qcorosignal.h>

namespace {

HostLookup::Resolver &installedResolver()
{
    static HostLookup::Resolver resolver;
    return resolver;
}

// One pending look-up: reports once, on the answer or on the deadline, whichever comes first.
class PendingLookup : public QObject
{
    Q_OBJECT
public:
    void start(const QString &host, int limitMs)
    {
        // Started before the look-up so that the limit covers all of it; the timer is a child of
        // this object and goes with it.
        ClockTimer *deadline = Clock::instance()->createTimer(this);
        deadline->setSingleShot(true);
        connect(deadline, &ClockTimer::timeout, this, [this]() { report(HostLookupResult::Failed); });
        deadline->start(limitMs);
        m_lookupId = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) {
            if (info.error() != QHostInfo::NoError) {
                report(HostLookupResult::Failed);
                return;
            }
            for (const QHostAddress &address : info.addresses()) {
                // One usable address is enough. An answer without an error but with no such
                // address falls through to Empty.
                if (!address.isNull()) {
                    report(HostLookupResult::Resolved);
                    return;
                }
            }
            report(HostLookupResult::Empty);
        });
    }

Q_SIGNALS:
    void finished(HostLookupResult result);

private:
    void report(HostLookupResult result)
    {
        if (m_reported)
            return;
        // Set before the abort and the signal, so a late answer or timeout finds the flag and
        // stops at the check above.
        m_reported = true;
        // After a timeout this drops the look-up still running.
        QHostInfo::abortHostLookup(m_lookupId);
        Q_EMIT finished(result);
    }

    int m_lookupId = -1;
    bool m_reported = false;
};

QCoro::Task<HostLookupResult> systemLookUp(QString host, int limitMs)
{
    auto *lookup = new PendingLookup();
    // The answer may arrive synchronously for an address literal: listen before starting.
    auto answer = qCoro(lookup, &PendingLookup::finished);
    lookup->start(host, limitMs);
    const HostLookupResult result = co_await std::move(answer);
    // The coroutine may resume from inside this object's own signal, with report() still on the
    // stack, so a direct delete would be too early.
    lookup->deleteLater();
    co_return result;
}

} // namespace

namespace HostLookup {

QCoro::Task<HostLookupResult> lookUp(QString host, int limitMs)
{
    // A named task in each branch (CONTRIBUTING.md, coroutine rules).
    if (const Resolver resolver = installedResolver()) {
        QCoro::Task<HostLookupResult> resolving = resolver(std::move(host), limitMs);
        const HostLookupResult result = co_await resolving;
        co_return result;
    }
    QCoro::Task<HostLookupResult> resolving = systemLookUp(std::move(host), limitMs);
    const HostLookupResult result = co_await resolving;
    co_return result;
}

void setResolver(Resolver resolver)
{
    installedResolver() = std::move(resolver);
}

} // namespace HostLookup

#include "HostLookup.moc"
