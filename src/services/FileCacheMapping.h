#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// What reading the mapping file gave.
struct FileMappingRead
{
    QJsonObject entries;
    QString error; // empty when read (or when there is no file yet)
};

// The file cache's mapping from a file's server address to its local copy: the file
// "file_mapping.json" in the cache directory, one compact JSON object whose values are
// {"path", "fileName", "fileSize", "cachedAt"} entries.
//
// Opening a conversation looks up every file record in it, and one cached file must not
// cost a rewrite of ten thousand entries on the event loop: the file is read once, on
// the thread pool, and held in memory (a JSON object, its keys kept sorted, looked up by
// halving); a change is made in memory at once and the whole file written back on the
// pool, all changes of one turn of the event loop, and those made while a write runs,
// going into one write (a mapping of a few hundred entries is read on the spot). The
// file is this client's own; nothing else changes it while it runs. Lives on the
// thread that uses it (the event loop's).
class FileCacheMapping : public QObject
{
    Q_OBJECT
public:
    explicit FileCacheMapping(QObject *parent = nullptr);
    ~FileCacheMapping() override;

    // Reads the mapping of the cache directory the first time (or the first time after
    // forget(), or for another directory); later calls answer at once. False when the
    // mapping file cannot be read or is not a JSON object: it is then left as it is, as
    // good as empty, and every change is refused with a log line.
    QCoro::Task<bool> ready(QString directory);

    // The entry of an address, when it is mapped (after ready()).
    std::optional<QJsonObject> entry(const QString &fileUrl) const;
    // Every entry; a copy that shares the held object until either changes.
    QJsonObject entries() const { return m_entries; }
    // What entries() answers after ready(directory), when ready() would answer at once
    // (the mapping of that directory is read); none otherwise.
    std::optional<QJsonObject> heldEntries(const QString &directory) const;

    // Maps the address to a copy, stamped with the current local time.
    void set(const QString &fileUrl, const QString &path, const QString &fileName, qint64 fileSize);
    // Removes the addresses' entries (leaving their files alone).
    void remove(const QStringList &fileUrls);

    // Resolves once every change made so far is in the file (or its write failed).
    QCoro::Task<> flush();
    // Lets go of what is held: the next ready() reads the file again. For tests that
    // replace the data directory underneath; changes not yet written are dropped.
    void forget();

Q_SIGNALS:
    // A write ended; flush() waits for it.
    void written();

private:
    void apply(FileMappingRead read);
    void scheduleWrite();
    QCoro::Task<> writeChanges();
    bool writesPending() const { return m_dirty || m_writing || m_writeQueued; }

    enum class State { unread, reading, readable, unreadable };
    State m_state = State::unread;
    QString m_directory;
    QJsonObject m_entries;
    // The read under way, which later callers of ready() wait for.
    QFuture<void> m_reading;
    // Tells a read or a write that ends after forget() that it is stale.
    quint64 m_generation = 0;
    bool m_dirty = false;
    bool m_writing = false;
    bool m_writeQueued = false;
};
