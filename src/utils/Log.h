#pragma once

#include <QString>

#include <functional>

// The three ways this program logs:
//  - Log::print: the plain print, always written (one UTF-8 line on standard output);
//  - Log::debug: the debug channel, which the entry replaces by DebugConfig::globalPrint,
//    so only lines carrying "[COPY/PASTE]" or "[ERROR]" get through;
//  - DebugConfig's own operations (config/DebugConfig.h), which use the plain print.
// Never hand a token, an "Authorization" value or a URL with credentials to either.
namespace Log {

using Sink = std::function<void(const QString &line)>;

void print(const QString &line);
void debug(const QString &line);

// The debug channel's handler; the default writes every line with the plain print.
void setDebugHandler(Sink handler);
void resetDebugHandler();

// Tests capture what the program writes; a sink receives each plain-print line
// in addition to standard output (nullptr removes it).
void setCaptureSink(Sink sink);

} // namespace Log
