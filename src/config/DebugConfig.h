#pragma once

#include <QString>

// Static logging operations every subsystem uses. All of them write with the plain
// print, so the debug print filter never drops what they write.
class DebugConfig
{
public:
    DebugConfig() = delete;

    static void errorPrint(const QString &text);
    static void copyPasteDebug(const QString &text);
    // Only the copy/paste module is written; every other module name is silent.
    static void debugPrint(const QString &text, const QString &module = QStringLiteral("GENERAL"));
    // The debug print filter: passes a line only when it carries one of the two
    // markers, exactly as written.
    static void globalPrint(const QString &text);
};
