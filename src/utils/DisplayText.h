#pragma once

#include <QString>

// Bounds on texts from the server before a widget measures them. Laying out a text
// costs time in proportion to its length, wherever it goes (label, tooltip, accessible
// name); a device or group name of some megabytes held the window for minutes, while
// a line of the sidebar shows a few dozen characters.
namespace DisplayText {

// More than any one-line label can show at any width.
constexpr qsizetype kOneLineChars = 300;
// A wrapped paragraph of a notice or dialog.
constexpr qsizetype kBlockChars = 2000;

// The text cut to at most maxChars characters (a surrogate pair is never split),
// with "…" added when something was cut.
QString cut(const QString &text, qsizetype maxChars);

// A name as one line reads it: line breaks, tabs and other control characters become
// spaces, and the explicit direction controls (embeddings, overrides, isolates) are
// dropped, so that the characters read in the order they are stored ("\u202Etxt.exe"
// shows as "txt.exe", never as a name ending in ".txt").
QString singleLine(const QString &text);

inline QString oneLine(const QString &text)
{
    return cut(text, kOneLineChars);
}

inline QString block(const QString &text)
{
    return cut(text, kBlockChars);
}

} // namespace DisplayText
