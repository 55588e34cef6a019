/*
 * Answers file queries from a map of timed entries and goes to the disk only for an unknown or
 * expired path.
 */
#include "utils/FileStateCache.h"

#include <QDateTime>
#include <QFileInfo>

FileStateCache::FileStateCache()
{
    m_clock.start();
}

FileStateCache::State FileStateCache::state(const QString &path)
{
    if (path.isEmpty())
        return {};
    const qint64 now = m_clock.elapsed();
    const auto found = m_entries.constFind(path);
    // An entry read at 1000 ms serves until 3999 ms and is read again from 4000 on.
    if (found != m_entries.cend() && now - found->readAtMs < maxAgeMs)
        return found->state;
    const QFileInfo info(path);
    State state;
    // A missing path or a directory keeps size -1, and that answer is cached too.
    state.isFile = info.isFile();
    if (state.isFile) {
        state.size = info.size();
        state.modifiedMs = info.lastModified().toMSecsSinceEpoch();
    }
    ++m_diskReads;
    // A conversation names far fewer files than this; a runaway set starts afresh.
    if (found == m_entries.cend() && m_entries.size() >= entryLimit)
        m_entries.clear();
    m_entries.insert(path, Entry{state, now});
    return state;
}

void FileStateCache::invalidate(const QString &path)
{
    m_entries.remove(path);
}

void FileStateCache::clear()
{
    m_entries.clear();
}
