#pragma once

// Work the thread pool still does when the program ends (a conversation save being
// encoded, a merge, a preference write) hands its result back through the event loop,
// which no longer runs once exec() has returned: the coroutine waiting for it would never
// go on, and what it was to write next would be lost. finishWorkUnderWay runs the event
// loop until the pool is idle and several passes in a row find nothing more to start, at
// most limitMs (a step that hangs must not keep the program from ending).
namespace WorkAtExit {

void finishWorkUnderWay(int limitMs = 10000);

} // namespace WorkAtExit
