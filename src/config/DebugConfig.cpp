/*
 * Puts a fixed marker before log lines for Log::print; debugPrint and globalPrint first test the
 * module name or the line's markers, case-sensitively, and silently drop what fails the test.
 */
#include "config/DebugConfig.h"

#include "utils/Log.h"

void DebugConfig::errorPrint(const QString &text)
{
    Log::print(QStringLiteral("[ERROR] ") + text);
}

void DebugConfig::copyPasteDebug(const QString &text)
{
    Log::print(QStringLiteral("[COPY/PASTE] ") + text);
}

void DebugConfig::debugPrint(const QString &text, const QString &module)
{
    if (module == QLatin1String("COPY_PASTE"))
        Log::print(QStringLiteral("[COPY/PASTE] ") + text);
}

void DebugConfig::globalPrint(const QString &text)
{
    if (text.contains(QLatin1String("[COPY/PASTE]")) || text.contains(QLatin1String("[ERROR]")))
        Log::print(text);
}
