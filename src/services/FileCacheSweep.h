#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The file cache's clean-up: the copies its mapping names are deleted only where they lie
// directly in the cache directory. Plain functions that the storage runs off the event loop.
namespace FileCacheSweep {

// Deletes a copy the mapping names and answers the log line. Only an entry directly in
// the cache directory is deleted (a link there is removed itself, never what it points
// at): a path that leads out of it, edited into the mapping, is left alone.
QString removeCachedCopy(const QString &directory, const QString &path);

struct CacheSweep
{
    QStringList expired;
    QStringList lines; // logged in order on the event loop
};

// The entries older than the limit or whose copy is gone, their copies deleted; an entry
// without a readable time goes without deleting anything.
CacheSweep sweepCache(const QJsonObject &mapping, const QString &directory, qint64 limitMicros);

} // namespace FileCacheSweep
