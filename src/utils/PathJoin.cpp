/*
 * Reduces a name from outside to one path segment, refuses what names no entry, and only then puts
 * the directory in front.
 */
#include "utils/PathJoin.h"

namespace PathJoin {

QString lastSegment(const QString &name)
{
    // Without a separator both searches give -1, so the cut starts at 0 and keeps the whole name;
    // "dir/" gives "".
    return name.mid(qMax(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\')) + 1);
}

std::optional<QString> safeSegment(const QString &name)
{
    QString segment = lastSegment(name);
    segment.removeIf([](QChar character) {
        return character.category() == QChar::Other_Control || character.category() == QChar::Other_Format;
    });
    // Tested after the removal, because dropping control characters can itself leave "..".
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return std::nullopt;
    return segment;
}

std::optional<QString> join(const QString &directory, const QString &name)
{
    const std::optional<QString> segment = safeSegment(name);
    if (!segment)
        return std::nullopt;
    return directory + u'/' + *segment;
}

} // namespace PathJoin
