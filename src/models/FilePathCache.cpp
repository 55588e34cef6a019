#include "models/FilePathCache.h"

std::optional<QString> FilePathCache::get(const QString &address)
{
    const auto found = m_paths.constFind(address);
    if (found == m_paths.cend())
        return std::nullopt;
    // A copy: the access update below may change the cache the found entry lies in.
    const QString path = *found; // NOLINT(performance-unnecessary-copy-initialization)
    touch(address);
    return path;
}

void FilePathCache::add(const QString &address, const QString &path)
{
    m_paths.insert(address, path);
    touch(address);
}

void FilePathCache::touch(const QString &address)
{
    m_accessOrder.removeAll(address);
    m_accessOrder.append(address);
    while (m_paths.size() > m_limit && !m_accessOrder.isEmpty())
        m_paths.remove(m_accessOrder.takeFirst());
}
