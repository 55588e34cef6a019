/*
 * Holds the cache directory's address-to-copy mapping in memory and carries changes back to its
 * JSON file. ready() has to answer true before set() or remove() accepts a change; its entries
 * come from readMappingFile() by way of apply(), on the spot for a small file and on a worker
 * otherwise. Changes pass through scheduleWrite() to writeChanges(), which hands a snapshot to
 * writeMappingFile() on a worker. The dirty, queued and writing flags together tell flush()
 * whether work is left, and the generation number lets forget() disown reads and writes already
 * under way.
 */
#include "services/FileCacheMapping.h"

#include "platform/AppPaths.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "utils/Redact.h"
#include "utils/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QPromise>
#include <QSaveFile>
#include <QSet>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

namespace {

const QString mappingFileName = QStringLiteral("file_mapping.json");

// A mapping file smaller than this is read on the spot (a few hundred entries).
constexpr qint64 inlineReadBytes = 64 * 1024;
// Up to this many removals are erased one by one.
constexpr qsizetype fewRemovals = 16;

FileMappingRead readMappingFile(const QString &directory)
{
    const QString path = directory + u'/' + mappingFileName;
    // No file yet counts as a good read of an empty mapping, so a first run can accept changes; a
    // file that exists but is empty or holds a JSON array is an error instead.
    if (!QFileInfo::exists(path))
        return {};
    QFile file(path);
    QString problem;
    if (!RegularFile::openForReading(file, &problem))
        return {{}, QStringLiteral("无法读取文件 ") + path + QStringLiteral(": ") + problem};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, QStringLiteral("无法读取文件 ") + path + QStringLiteral(": ") + file.errorString()};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {{}, QStringLiteral("文件映射表不是JSON对象")};
    return {document.object(), {}};
}

// The whole file replaced: a crash or a full disk leaves the previous mapping.
QString writeMappingFile(const QString &directory, const QJsonObject &entries)
{
    const QString path = directory + u'/' + mappingFileName;
    // Has to come before the save: QSaveFile resolves a link at its path and would replace the
    // link's target.
    if (!AppPaths::dropSymbolicLink(path))
        return QStringLiteral("无法替换文件 ") + path;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("无法写入文件 ") + path + QStringLiteral(": ") + file.errorString();
    const QByteArray bytes = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    // The new bytes take the real name only in commit(); returning after a short write discards
    // the temporary file.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("无法写入文件 ") + path + QStringLiteral(": ") + file.errorString();
    return {};
}

QString unreadableText()
{
    return QStringLiteral("Exception: 文件映射表不是JSON对象");
}

} // namespace

FileCacheMapping::FileCacheMapping(QObject *parent) : QObject(parent) { }

FileCacheMapping::~FileCacheMapping() = default;

std::optional<QJsonObject> FileCacheMapping::heldEntries(const QString &directory) const
{
    // An unreadable mapping answers with an empty object, not with none, since ready() would not
    // read it again either.
    if ((m_state == State::readable || m_state == State::unreadable) && m_directory == directory)
        return m_entries;
    return std::nullopt;
}

QCoro::Task<bool> FileCacheMapping::ready(QString directory)
{
    QPointer<FileCacheMapping> self(this);
    // Starting over for another directory also makes a read still running for the old one stale.
    if (m_state != State::unread && m_directory != directory)
        forget();
    if (m_state == State::readable)
        co_return true;
    if (m_state == State::unreadable)
        co_return false;
    if (m_state == State::reading) {
        // A copy, because forget() may replace m_reading during the wait. The state is checked
        // only afterwards, as the read may have failed or been forgotten.
        const QFuture<void> reading = m_reading;
        co_await reading;
        co_return self &&m_state == State::readable;
    }
    m_directory = directory;
    // A small mapping is read at once: the pool's round trip would cost more than the read.
    if (QFileInfo(directory + u'/' + mappingFileName).size() < inlineReadBytes) {
        // A missing file has size 0 and takes this way too. Nothing is awaited here, so other
        // callers don't see the reading state.
        apply(readMappingFile(directory));
        co_return m_state == State::readable;
    }
    m_state = State::reading;
    // Taken after any forget() above, so it stands for this read: if it is 3 here and forget()
    // makes it 4 during the wait, the result is discarded.
    const quint64 generation = m_generation;
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    m_reading = done->future();
    const QCoro::Task<FileMappingRead> reading = offThread([directory]() { return readMappingFile(directory); });
    FileMappingRead read = co_await reading;
    const bool current = self && generation == m_generation;
    if (current)
        apply(std::move(read));
    // Finished even for a stale read, or its waiters would hang, and only after apply(), so that
    // they find the final state.
    done->finish();
    co_return current &&m_state == State::readable;
}

void FileCacheMapping::apply(FileMappingRead read)
{
    if (read.error.isEmpty()) {
        m_entries = std::move(read.entries);
        m_state = State::readable;
    } else {
        Log::print(QStringLiteral("加载文件映射表失败: Exception: ") + read.error);
        // This state lasts until forget() or another directory; ready() makes no second attempt by
        // itself.
        m_state = State::unreadable;
    }
}

std::optional<QJsonObject> FileCacheMapping::entry(const QString &fileUrl) const
{
    const auto found = m_entries.constFind(fileUrl);
    if (found == m_entries.constEnd())
        return std::nullopt;
    // A mapped value that is not an object comes back as an empty object: mapped, but without
    // fields.
    return found->toObject();
}

void FileCacheMapping::set(const QString &fileUrl, const QString &path, const QString &fileName, qint64 fileSize)
{
    // A change before a good read is dropped, since writing the few entries held would replace the
    // whole file.
    if (m_state != State::readable) {
        Log::print(QStringLiteral("更新文件映射表失败: ") + unreadableText());
        return;
    }
    m_entries.insert(fileUrl, QJsonObject{{QStringLiteral("path"), path},
                                          {QStringLiteral("fileName"), fileName},
                                          {QStringLiteral("fileSize"), fileSize},
                                          {QStringLiteral("cachedAt"), IsoTime::nowLocalIso()}});
    Log::print(QStringLiteral("文件映射表已更新: ") + Redact::address(fileUrl));
    scheduleWrite();
}

void FileCacheMapping::remove(const QStringList &fileUrls)
{
    if (m_state != State::readable) {
        Log::print(QStringLiteral("移除文件映射失败: ") + unreadableText());
        return;
    }
    // Addresses that are unmapped or listed twice don't alter the count, so comparing it at the
    // end spares a write that would change nothing.
    const qsizetype before = m_entries.size();
    if (fileUrls.size() <= fewRemovals) {
        for (const QString &fileUrl : fileUrls) {
            const auto found = m_entries.find(fileUrl);
            if (found != m_entries.end())
                m_entries.erase(found);
        }
    } else {
        // Each erase moves the entries after it: thousands of them (an open that finds a
        // whole conversation's copies gone) are one pass that keeps the others, in order.
        const QSet<QString> removed(fileUrls.cbegin(), fileUrls.cend());
        QJsonObject kept;
        for (auto entry = m_entries.constBegin(); entry != m_entries.constEnd(); ++entry) {
            if (!removed.contains(entry.key()))
                kept.insert(entry.key(), entry.value());
        }
        m_entries = std::move(kept);
    }
    if (m_entries.size() != before)
        scheduleWrite();
}

void FileCacheMapping::scheduleWrite()
{
    // Set before the early return: a write under way looks at it when it ends and schedules the
    // next one.
    m_dirty = true;
    if (m_writing || m_writeQueued)
        return;
    // Every change of this turn goes into the one write.
    m_writeQueued = true;
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation]() {
            // forget() has cleared the queued flag and a newer change may have set it again, so a
            // stale call leaves it alone.
            if (generation != m_generation)
                return;
            m_writeQueued = false;
            writeChanges();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> FileCacheMapping::writeChanges()
{
    QPointer<FileCacheMapping> self(this);
    // Cleared before the snapshot below is taken, so a change made during the write sets it again
    // and is not lost.
    m_dirty = false;
    m_writing = true;
    const quint64 generation = m_generation;
    const QString directory = m_directory;
    const QJsonObject entries = m_entries;
    const QCoro::Task<QString> writing =
        offThread([directory, entries]() { return writeMappingFile(directory, entries); });
    const QString error = co_await writing;
    // After forget() the flags may belong to a newer write, so a stale one touches none of them.
    if (!self || generation != m_generation)
        co_return;
    // Cleared before scheduleWrite(), which returns early while it is set. A failed write is not
    // repeated by itself; the entries stay in memory and go out with the next change.
    m_writing = false;
    if (!error.isEmpty())
        Log::print(QStringLiteral("更新文件映射表失败: Exception: ") + error);
    // What changed meanwhile goes in one more write.
    if (m_dirty)
        scheduleWrite();
    // Emitted after the rescheduling, so a resumed flush() sees the next write as pending and
    // waits on.
    Q_EMIT written();
}

QCoro::Task<> FileCacheMapping::flush()
{
    QPointer<FileCacheMapping> self(this);
    if (!writesPending())
        co_return;
    auto ending = qCoro(this, &FileCacheMapping::written);
    co_await ending;
    if (!self)
        co_return;
    // Written again meanwhile: wait for that one too (no loop: CONTRIBUTING.md, coroutine rules).
    QCoro::Task<> rest = flush();
    co_await rest;
}

void FileCacheMapping::forget()
{
    ++m_generation;
    m_state = State::unread;
    m_entries = {};
    m_reading = {};
    m_dirty = false;
    m_writing = false;
    m_writeQueued = false;
    // The flags are already cleared, so callers of flush() wake up and find nothing pending.
    Q_EMIT written();
}
