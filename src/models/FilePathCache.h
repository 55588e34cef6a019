#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// Where the local copy of each address lies, for the addresses used last: at most
// `limit` of them, the least recently used going first.
class FilePathCache
{
public:
    explicit FilePathCache(int limit) : m_limit(limit) { }

    // The path, counted as a use.
    std::optional<QString> get(const QString &address);
    void add(const QString &address, const QString &path);

    const QHash<QString, QString> &paths() const { return m_paths; }

private:
    void touch(const QString &address);

    int m_limit;
    QHash<QString, QString> m_paths;
    QStringList m_accessOrder;
};
