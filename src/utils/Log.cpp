/*
 * Writes log lines to standard output and lets a caller redirect or copy them through two
 * replaceable sinks.
 */
#include "utils/Log.h"

#include <cstdio>

namespace {

Log::Sink &debugHandler()
{
    static Log::Sink handler;
    return handler;
}

Log::Sink &captureSink()
{
    static Log::Sink sink;
    return sink;
}

} // namespace

namespace Log {

void print(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so a line is not left in the buffer if the program aborts.
    std::fflush(stdout);
    if (captureSink())
        captureSink()(line);
}

void debug(const QString &line)
{
    // An installed handler replaces print(), so the capture sink gets no copy unless the handler
    // prints.
    if (debugHandler())
        debugHandler()(line);
    else
        print(line);
}

void setDebugHandler(Sink handler)
{
    debugHandler() = std::move(handler);
}

void resetDebugHandler()
{
    debugHandler() = nullptr;
}

void setCaptureSink(Sink sink)
{
    captureSink() = std::move(sink);
}

} // namespace Log
