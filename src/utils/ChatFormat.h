#pragma once

#include <QDateTime>
#include <QString>

// The chat screen's small texts: the file-type word of a name, byte counts and
// "how long ago". Free functions so the input strip, the bubbles, the diagnostics
// dialog and the screen's state all give the same answer.
namespace ChatFormat {

// The file-type word of a file name by the lower-cased text after its last ".":
// "image", "video", "document", "audio", or "other" for any other ending and for an
// empty (missing) name.
QString getFileType(const QString &fileName);

// "512 B", "1.5 KB", "2.0 MB", "1.2 GB": below 1024 the count itself, then KB, MB and
// GB with one decimal (binary units, as the file sizes on disk are counted).
QString formatBytes(qint64 bytes);

// How long before now a time was: whole seconds below a minute ("59秒前"), whole
// minutes below an hour ("59分钟前"), whole hours beyond ("1小时前"). A time in the
// future gives a negative count of seconds.
QString formatTime(const QDateTime &time, const QDateTime &now);
// The same against the clock in force.
QString formatTime(const QDateTime &time);

// A transfer's remaining time: "59秒" below a minute, whole minutes below an hour
// ("59分钟"), else whole hours and the minutes left over ("1小时2分钟").
QString formatEta(qint64 seconds);
// A speed given in kilobytes per second: "1.0 MB/s" from 1024 on, else "1023.9 KB/s".
QString formatTransferSpeed(double kilobytesPerSecond);

} // namespace ChatFormat
