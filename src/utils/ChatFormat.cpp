#include "utils/ChatFormat.h"

#include "utils/Clock.h"
#include "utils/FileKind.h"

namespace ChatFormat {

QString getFileType(const QString &fileName)
{
    // One rule for every place that names a file's kind (storage and the sync merge use
    // the same one).
    return fileKindOfName(fileName);
}

QString formatBytes(qint64 bytes)
{
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * 1024;
    constexpr qint64 gib = mib * 1024;
    if (bytes < kib)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < mib)
        return QString::number(double(bytes) / double(kib), 'f', 1) + QStringLiteral(" KB");
    if (bytes < gib)
        return QString::number(double(bytes) / double(mib), 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / double(gib), 'f', 1) + QStringLiteral(" GB");
}

QString formatTime(const QDateTime &time, const QDateTime &now)
{
    // Whole units cut toward zero, so 59.9 s is still "59秒前" and a time a little
    // ahead of the clock reads as a negative number of seconds.
    const qint64 seconds = time.msecsTo(now) / 1000;
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral("秒前");
    const qint64 minutes = seconds / 60;
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral("分钟前");
    return QString::number(minutes / 60) + QStringLiteral("小时前");
}

QString formatTime(const QDateTime &time)
{
    return formatTime(time, Clock::currentDateTime());
}

QString formatEta(qint64 seconds)
{
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral("秒");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QStringLiteral("分钟");
    return QString::number(seconds / 3600) + QStringLiteral("小时") + QString::number(seconds % 3600 / 60)
           + QStringLiteral("分钟");
}

QString formatTransferSpeed(double kilobytesPerSecond)
{
    if (kilobytesPerSecond >= 1024)
        return QString::number(kilobytesPerSecond / 1024, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(kilobytesPerSecond, 'f', 1) + QStringLiteral(" KB/s");
}

} // namespace ChatFormat
