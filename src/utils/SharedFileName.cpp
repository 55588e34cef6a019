#include "utils/SharedFileName.h"

namespace SharedFileName {

QString lastSegment(const QString &path)
{
    return path.mid(qMax(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
}

QString safeName(const QString &name)
{
    return PathJoin::safeSegment(name).value_or(QStringLiteral("shared_file"));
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
