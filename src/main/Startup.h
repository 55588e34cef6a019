#pragma once

// The program entry: prepares the toolkit, installs the debug print filter, builds the
// root of shared state and the application window, then starts the background work.
namespace Startup {

int run(int argc, char *argv[]);

} // namespace Startup
