#pragma once

#include "support/ManualClock.h"
#include "support/ScriptedSocket.h"

// The program's one WebSocketManager and StatusRefreshManager, set up afresh for one test:
// scripted sockets, every host resolves, and a manual clock on a fresh day, so the previous
// test's latest refresh stays out of this one's throttle windows. Create it in init() and
// destroy it in cleanup(); the refresh manager is left disposed, for the test to initialise.
class SocketManagerHarness
{
public:
    SocketManagerHarness();
    ~SocketManagerHarness();

    ManualClock &clock() { return m_clock; }

private:
    ManualClock m_clock;
    ManualClock::Scope m_clockScope;
    ScriptedSocket::Scope m_sockets;
};
