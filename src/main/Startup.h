#pragma once

// The program entry: prepares the toolkit, installs the debug print filter, builds the
// root of shared state and the application window, then starts the background work.
#include <QtGlobal>

class AppRoot;

namespace Startup {

int run(int argc, char *argv[]);

// Replaces the toolkit's debug print (and the debug channel) by the filter of
// DebugConfig::globalPrint; answers the message handler it replaced.
QtMessageHandler installDebugFilter();

// The root's entries, in root order: each made on its first look-up.
void provideRootEntries(AppRoot &root);

} // namespace Startup
