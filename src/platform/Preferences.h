#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

// The persistent key-value preferences store: one JSON object in preferences.json in
// the application's data directory. A file that cannot be read is moved aside (never
// overwritten) and the store starts empty.
//
// Reads come from memory. A setter takes the value at once (a read right after it sees
// it) and leaves the encoding and the writing to the thread pool: changes that arrive
// while a write is under way go out together in the next one, so the event loop never
// waits for the disk, however much is stored. Each write replaces the file atomically.
// written() answers once everything set before it is on disk; when that write fails,
// the changes it carried are undone (unless changed again since), as a refused setter
// would have left them, and written() answers false.
//
// Long texts (1 KiB and more, such as the copy of a stored conversation) are kept in a
// file of their own in preferences.d/ beside preferences.json, which holds only a marker
// for them: writing one long text then writes just that file, and preferences.json stays
// small however many conversations are stored. Reading is the same for both kinds, and
// values stored inline by earlier versions read as before.
class Preferences
{
public:
    static Preferences &instance();
    ~Preferences();

    std::optional<QString> getString(const QString &key) const;
    std::optional<QStringList> getStringList(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    bool containsKey(const QString &key) const;
    QStringList keys() const;

    // Each takes the change and starts writing it; true once taken (callers that must
    // know it reached the disk await written()).
    bool setString(const QString &key, const QString &value);
    // The same for a text already encoded as UTF-8 (spares the conversions of a long one).
    bool setUtf8String(const QString &key, const QByteArray &utf8);
    // The same, answering once the value is on disk (false: not written, not kept).
    QCoro::Task<bool> setUtf8StringInBackground(QString key, QByteArray utf8);
    // The same for a long text (longTextBytes and more) that the file at `path` holds,
    // `size` bytes, which the caller has just written durably and does not replace
    // before this answers: the value's own file becomes a second name of that file, so
    // that the text is neither written twice nor held in memory (a read meanwhile reads
    // that file). Where no link can be made the text is copied from that file.
    QCoro::Task<bool> setLongTextOfFileInBackground(QString key, QString path, qint64 size);
    bool setStringList(const QString &key, const QStringList &value);
    bool setInt(const QString &key, qint64 value);
    bool setBool(const QString &key, bool value);
    bool remove(const QString &key);

    // Answers once every change made before the call is on disk: true when it was
    // written, false when that write failed (its changes are then undone).
    QCoro::Task<bool> written();
    // Writes what is pending now, on this thread, after any write under way (at exit,
    // and before the data directory goes away in tests).
    void flush();

    QString filePath() const;

    // Reads the file again, after writing what is pending (tests point XDG_DATA_HOME
    // elsewhere, then reload).
    void reload();

    static constexpr qsizetype longTextBytes = 1024;

private:
    Preferences();

    // A key's value as a write brings it to disk; none: the key is removed.
    using Change = std::pair<QString, std::optional<QJsonValue>>;
    using Changes = QList<Change>;

    // What one write puts on disk: the keys changed since the write before it, not the
    // whole store. A copy of all values taken for each write would leave the event loop's
    // values shared, and the next setter would copy every key to change one.
    // A long text that another file holds.
    struct LinkedText
    {
        QString path;
        qint64 size = 0;
        quint64 serial = 0; // tells one setting of the key from the next
    };
    struct Job
    {
        quint64 generation = 0;
        QString filePath;
        QString longTextDir;
        Changes changes;
        QHash<QString, QByteArray> longTexts;       // file name -> text
        QHash<QString, LinkedText> linkedLongTexts; // file name -> the file holding its text
        QStringList obsoleteLongTexts;
    };
    struct Waiter
    {
        quint64 generation = 0;
        std::coroutine_handle<> handle;
        bool *result = nullptr;
    };
    struct WriteAwaiter
    {
        Preferences *preferences;
        quint64 generation;
        bool result = false;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            preferences->m_waiters.append({generation, handle, &result});
        }
        bool await_resume() const noexcept { return result; }
    };

    // A write on the thread pool. It ends on this store's thread when the pool's work is
    // done, or in flush() when that comes first: at exit the event loop that would deliver
    // the ending no longer runs, and nothing of the write may be left waiting then.
    struct WriteInFlight;

    void store(const QString &key, const QJsonValue &value);
    void changed(const QString &key);
    void scheduleWrite();
    Job takeJob();
    void startWrite(Job job);
    void endWrite(const std::shared_ptr<WriteInFlight> &write);
    // On the thread pool (or in flush): brings the job's changes into the values on disk
    // and writes them. Answers the failure's text, or empty; after a failure the values
    // on disk are as before and `before` holds them for the job's keys.
    QString performWrite(const Job &job, Changes *before);
    static QString writeFiles(const Job &job, const QJsonObject &values);
    void finishWrite(const Job &job, const QString &error, const Changes &before);
    QString longTextDir() const;
    // Temporary files of writes that a kill interrupted; only while no write runs.
    void removeStaleTemporaryFiles();
    static QString longTextFileName(const QString &key);
    // The file name of a key kept as a long text, or empty.
    static QString longTextFileOf(const QJsonObject &values, const QString &key);

    QJsonObject m_values;
    // What the file holds, kept by the writes alone (under the disk lock): each write
    // changes only what its job carries. Right after a read it is still the text read,
    // parsed by the first write, so the event loop's values share nothing with it.
    QJsonObject m_diskValues;
    QByteArray m_diskText;
    bool m_diskValuesParsed = true;
    // Long texts set but not yet on disk (file name -> text); reads come from here.
    QHash<QString, QByteArray> m_pendingLongTexts;
    // Of those, the ones another file holds (file name -> that file's path).
    QHash<QString, LinkedText> m_pendingLinks;
    quint64 m_linkSerial = 0;
    QStringList m_obsoleteLongTexts;
    // Keys changed since they were last on disk, with the change count of their change.
    QHash<QString, quint64> m_changedAt;
    quint64 m_generation = 0;
    quint64 m_writtenGeneration = 0;
    bool m_lastWriteOk = true;
    bool m_writeQueued = false;
    std::shared_ptr<WriteInFlight> m_inFlight;
    QList<Waiter> m_waiters;
};
