#pragma once

// The desktop ends the program with SIGTERM at logout, a terminal with SIGINT or SIGHUP.
// Their default action ends the process at once, losing the saves and preference writes
// still under way. install() has these signals quit the application's event loops
// instead, so exec() returns and the program's normal ending runs: the window and the
// root go, and the work under way is finished (WorkAtExit). The handler only writes the
// signal's number into a pipe (all it may safely do); the event loop reads it. Each
// handler runs once: a second signal of the same kind ends the process the default way,
// for an ending that hangs.
namespace TerminationSignals {

// Needs the application object; later calls do nothing. False (with a log line) when the
// pipe or a handler cannot be set up: the signals then keep their default action.
bool install();

} // namespace TerminationSignals
