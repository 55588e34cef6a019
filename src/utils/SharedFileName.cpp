#include "utils/SharedFileName.h"

namespace SharedFileName {

QString lastSegment(const QString &path)
{
    return path.mid(qMax(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
}

QString safeName(const QString &name)
{
    QString segment;
    const QString last = lastSegment(name);
    segment.reserve(last.size());
    for (const QChar character : last) {
        // Control characters (newlines, escapes, the NUL that ends a C path) and the
        // Unicode format controls that turn a name around on screen.
        if (character.category() == QChar::Other_Control || character.category() == QChar::Other_Format)
            continue;
        segment.append(character);
    }
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return QStringLiteral("shared_file");
    return segment;
}

QString copyName(const QString &name, qint64 epochMillis)
{
    const QString safe = safeName(name);
    const qsizetype dot = safe.lastIndexOf(u'.');
    const QString extension = dot > 0 ? safe.mid(dot) : QString();
    const QString stem = dot > 0 ? safe.left(dot) : safe;
    return stem + u'_' + QString::number(epochMillis) + extension;
}

} // namespace SharedFileName
