#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

// What the chat screen knows of the files its records name: whether each is a regular
// file, its size and modification time. Painting asks for the same few files many times
// a second; the disk is read once and the answer kept until something says the file
// changed (a download ending, a record naming another file, a message removed, the
// download reset) or until it is a few seconds old, so a file removed behind the
// program's back is still noticed on a later paint.
class FileStateCache
{
public:
    struct State
    {
        bool isFile = false;
        qint64 size = -1;
        qint64 modifiedMs = 0;
    };

    static constexpr qint64 maxAgeMs = 3000;
    static constexpr int entryLimit = 4096;

    FileStateCache();

    // The file's state, read from the disk when it is not known or too old.
    State state(const QString &path);
    bool isFile(const QString &path) { return !path.isEmpty() && state(path).isFile; }

    void invalidate(const QString &path);
    void clear();
    // Reads of the disk so far, for tests and the benchmark.
    qint64 diskReads() const { return m_diskReads; }

private:
    struct Entry
    {
        State state;
        qint64 readAtMs = 0;
    };
    QHash<QString, Entry> m_entries;
    QElapsedTimer m_clock;
    qint64 m_diskReads = 0;
};
