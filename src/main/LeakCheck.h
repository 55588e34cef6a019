#pragma once

namespace LeakCheck {

// In a build with AddressSanitizer, runs its leak check now, once the threads that are
// ending have gone, instead of at exit. A no-op in other builds.
//
// The check at exit runs after the static destructors, while the threads Qt ends in them
// (the D-Bus connection's, the pools') are still on their way out: the sanitiser's
// stop-the-world step then sometimes reads a thread that is half gone and dies with a
// fatal error of its own, failing the run with no leak to show. Here, at the end of
// main, everything the program freed is freed, and what only the static destructors
// free is still reachable, so the verdict is the same.
void runBeforeExit();

} // namespace LeakCheck
