#pragma once

class QObject;

// Work the thread pool still does when the program ends (a conversation save being
// encoded, a merge, a preference write) hands its result back through the event loop,
// which no longer runs once exec() has returned: the coroutine waiting for it would never
// go on, and what it was to write next would be lost. finishWorkUnderWay runs the event
// loop until the pool is idle, no disconnect packet is on its way and several passes in
// a row find nothing more to start, at most limitMs (a step that hangs must not keep the
// program from ending).
namespace WorkAtExit {

void finishWorkUnderWay(int limitMs = 10000);

// How long the end of the program waits for one disconnect packet to reach its peer.
constexpr int disconnectPacketLimitMs = 1000;

// A Socket.IO disconnect packet on its way to a peer: a transport's last packets and its
// close, which the server must receive before the process ends and the system drops the
// link. The end of the program waits for it until disconnectPacketDelivered(transport)
// or until transport is destroyed, at most disconnectPacketLimitMs from this call, so a
// server that no longer answers never holds the exit. Thread-safe; the waiting runs the main thread's event loop.
void awaitDisconnectPacket(QObject *transport);
void disconnectPacketDelivered(QObject *transport);
// Disconnect packets not yet delivered, gone or past their limit.
int disconnectPacketsUnderWay();

} // namespace WorkAtExit
