/*
 * Builds file names for copies of shared files. copyName() first makes the name a safe single
 * segment, splits off the extension, and lets fit() shorten the stem when the UTF-8 form would be
 * too long.
 */
#include "utils/SharedFileName.h"

#include <QCryptographicHash>

namespace SharedFileName {

namespace {

QString shortHash(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
}

} // namespace

QString fit(const QString &stem, const QString &suffix, const QString &mark, const QString &whole)
{
    if (stem.toUtf8().size() + suffix.toUtf8().size() <= maxFileNameBytes)
        return stem + suffix;
    const QString tail = mark + shortHash(whole);
    // For a 300-letter stem with "_", 13 digits and ".txt" the suffix takes 18 bytes and the tail
    // 13, which leaves 224 for the stem.
    const qsizetype room = maxFileNameBytes - suffix.toUtf8().size() - tail.toUtf8().size();
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < stem.size()) {
        // A surrogate pair is measured and kept as one unit, since half of it is no valid
        // character.
        const qsizetype width = stem.at(end).isHighSurrogate() && end + 1 < stem.size() ? 2 : 1;
        const qsizetype size = stem.mid(end, width).toUtf8().size();
        if (bytes + size > room)
            break;
        bytes += size;
        end += width;
    }
    return stem.left(end) + tail + suffix;
}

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
    // The count includes the dot, so at most 31 characters may follow it; dot > 0 also covers a
    // name without a dot.
    const bool hasExtension = dot > 0 && safe.size() - dot <= maxExtensionLength;
    const QString extension = hasExtension ? safe.mid(dot) : QString();
    const QString stem = hasExtension ? safe.left(dot) : safe;
    return fit(stem, u'_' + QString::number(epochMillis) + extension, QStringLiteral("~"), safe);
}

} // namespace SharedFileName
