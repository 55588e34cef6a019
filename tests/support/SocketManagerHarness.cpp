/*
 * Brackets a test with freshly reset socket services. The scopes are members, so the manual clock
 * and the scripted sockets stay in force throughout the destructor's body, where disposal and
 * disconnection come before the clock moves 5 s on.
 */
#include "support/SocketManagerHarness.h"

#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"

namespace {

QCoro::Task<HostLookupResult> resolveEverything(QString, int)
{
    co_return HostLookupResult::Resolved;
}

} // namespace

SocketManagerHarness::SocketManagerHarness()
    : m_clock(ManualClock::freshStart()), m_clockScope(m_clock)
{
    StatusRefreshManager::instance().dispose();
    WebSocketManager::resetInstance();
    HostLookup::setResolver(resolveEverything);
}

SocketManagerHarness::~SocketManagerHarness()
{
    StatusRefreshManager::instance().dispose();
    WebSocketManager::instance().disconnect();
    m_clock.advance(5000); // let pending one-shot triggers fire while this clock is in force
    WebSocketManager::resetInstance();
}
