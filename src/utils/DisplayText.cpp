/*
 * Bounds and flattens texts for display, counting in UTF-16 units.
 */
#include "utils/DisplayText.h"

namespace DisplayText {

QString cut(const QString &text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // One place is kept for "…": a limit of 300 keeps 299 units, or 298 when the last one would be
    // half a surrogate pair.
    qsizetype keep = qMax<qsizetype>(0, maxChars - 1);
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

QString singleLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    bool lastWasBreak = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool directionControl = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        if (directionControl)
            continue;
        const bool lineBreak = u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029 || u == 0x85;
        // "\r\n" is one break, one space.
        if (lastWasBreak && u == u'\n') {
            // Cleared here so that only one "\n" joins its "\r": "\r\n\n" gives two spaces.
            lastWasBreak = false;
            continue;
        }
        lastWasBreak = u == u'\r';
        if (lineBreak || u < 0x20 || (u >= 0x7F && u < 0xA0))
            line.append(u' ');
        else
            line.append(c);
    }
    return line;
}

} // namespace DisplayText
