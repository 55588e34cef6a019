/*
 * Decides which cached copies have to go and deletes them. sweepCache() walks the mapping and
 * calls removeCachedCopy() for the copies to drop; it leaves the mapping itself unchanged and
 * hands back the keys to remove and the lines to log.
 */
#include "services/FileCacheSweep.h"

#include "utils/AppError.h"
#include "utils/IsoTime.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

namespace FileCacheSweep {

QString removeCachedCopy(const QString &directory, const QString &path)
{
    const QFileInfo info(path);
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    // A missing directory has an empty canonical path, so without the first test two missing ones
    // would compare equal. With the cache at /c, /c/a passes and /c/sub/a is refused.
    if (parent.isEmpty() || parent != QFileInfo(directory).canonicalFilePath() || info.fileName() == QLatin1String("..")
        || info.fileName() == QLatin1String(".")) {
        return QStringLiteral("删除文件失败: ") + path + QStringLiteral(", ") + QStringLiteral("不在缓存目录中");
    }
    QFile file(path);
    if (file.remove())
        return QStringLiteral("删除文件: ") + path;
    return QStringLiteral("删除文件失败: ") + path + QStringLiteral(", ") + file.errorString();
}

CacheSweep sweepCache(const QJsonObject &mapping, const QString &directory, qint64 limitMicros)
{
    CacheSweep sweep;
    for (auto entry = mapping.constBegin(); entry != mapping.constEnd(); ++entry) {
        const QJsonObject record = entry.value().toObject();
        const std::optional<qint64> cachedAt =
            IsoTime::parseMicros(record.value(QLatin1String("cachedAt")).toString(), IsoTime::ZonelessAs::Local);
        if (!cachedAt) {
            sweep.lines.append(QStringLiteral("处理文件缓存项失败: ") + entry.key() + QStringLiteral(", ")
                               + AppError(QStringLiteral("缓存时间无效")).text());
            sweep.expired.append(entry.key());
            continue;
        }
        const QString path = record.value(QLatin1String("path")).toString();
        // A stamp equal to the limit stays: with a limit of 1000, 1000 is kept and 999 goes.
        if (*cachedAt >= limitMicros && !path.isEmpty() && QFileInfo(path).isFile())
            continue;
        sweep.lines.append(removeCachedCopy(directory, path));
        // Listed even when the deletion failed.
        sweep.expired.append(entry.key());
    }
    return sweep;
}

} // namespace FileCacheSweep
