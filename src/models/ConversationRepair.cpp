#include "models/ConversationRepair.h"

#include "config/AppSettings.h"
#include "models/FilePathRepair.h"
#include "services/LocalStorageService.h"
#include "utils/OffThread.h"
#include "utils/WorkPool.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRunnable>
#include <QSemaphore>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The table by id of a repaired list; of records that share an id, the last answers for it.
RecordIdTable idTableOf(const ChatMessageList &records)
{
    RecordIdTable table(RecordIdTable::Holder::last);
    table.rebuild(records);
    return table;
}

// The last copies that an address cache of limit entries keeps: of many copies, the
// most recent ones it can hold are all that would stay.
QList<std::pair<QString, QString>> keptCopies(const QList<std::pair<QString, QString>> &copies, int limit)
{
    qsizetype first = copies.size();
    QSet<QString> kept;
    while (first > 0 && kept.size() < limit)
        kept.insert(copies.at(--first).first);
    return copies.mid(first);
}

// From this many records on, a slice of its own is worth the hop to another thread: a
// conversation of 10,000 is repaired side by side, while the window draws its frame.
constexpr qsizetype recordsPerSlice = 2048;
// More slices than this gain nothing: the open's other work shares the pool.
constexpr int mostSlices = 4;

int sliceCount(qsizetype records)
{
    const int threads = std::max(1, WorkPool::instance()->maxThreadCount());
    return int(std::clamp<qsizetype>(records / recordsPerSlice, 1, std::min(threads, mostSlices)));
}

// Runs the jobs side by side: the first on this thread, the others on the pool or, when
// no thread has taken one up yet, here too (so waiting for them never waits on a full
// pool, and a pool thread may wait here). Returns once every job has ended; a failure
// of one is thrown again then.
void runSideBySide(const std::vector<std::function<void()>> &jobs)
{
    std::vector<std::exception_ptr> failures(jobs.size());
    const auto runJob = [&jobs, &failures](size_t job) {
        try {
            jobs[job]();
        } catch (...) {
            failures[job] = std::current_exception();
        }
    };
    QThreadPool *pool = WorkPool::instance();
    QSemaphore ended;
    std::vector<std::unique_ptr<QRunnable>> others;
    for (size_t job = 1; job < jobs.size(); ++job) {
        others.emplace_back(QRunnable::create([&runJob, &ended, job]() {
            runJob(job);
            ended.release();
        }));
        others.back()->setAutoDelete(false);
        pool->start(others.back().get());
    }
    if (!jobs.empty())
        runJob(0);
    for (const std::unique_ptr<QRunnable> &other : others) {
        if (pool->tryTake(other.get()))
            other->run();
    }
    ended.acquire(int(others.size()));
    for (const std::exception_ptr &failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

struct Repaired
{
    FilePathRepair::Outcome outcome;
    std::optional<RecordIdTable> ids;
};

// The repair of records cut into slices, and with withIds their table by id, run side by
// side, put together as one repair of the whole list would answer.
Repaired repairSideBySide(const ChatMessageList &records, const FilePathRepair::Inputs &inputs, int slices,
                          bool withIds)
{
    Repaired repaired;
    std::vector<FilePathRepair::Outcome> outcomes(static_cast<size_t>(slices));
    const auto firstOf = [&records, slices](int slice) { return records.size() * slice / slices; };
    std::vector<std::function<void()>> jobs;
    for (int slice = 0; slice < slices; ++slice) {
        jobs.emplace_back([&, slice]() {
            const qsizetype first = firstOf(slice);
            outcomes[size_t(slice)] =
                slices == 1 ? FilePathRepair::repair(records, inputs)
                            : FilePathRepair::repair(records.mid(first, firstOf(slice + 1) - first), inputs);
        });
    }
    if (withIds) {
        jobs.emplace_back([&]() {
            repaired.ids = idTableOf(records);
        });
    }
    runSideBySide(jobs);

    if (slices == 1) {
        repaired.outcome = std::move(outcomes.front());
        return repaired;
    }
    FilePathRepair::Outcome &whole = repaired.outcome;
    whole.records.reserve(records.size());
    QSet<QString> gone;
    for (int slice = 0; slice < slices; ++slice) {
        FilePathRepair::Outcome &part = outcomes[size_t(slice)];
        if (part.needsMapping) {
            whole = FilePathRepair::Outcome();
            whole.needsMapping = true;
            return repaired;
        }
        const qsizetype first = firstOf(slice);
        whole.records.append(std::move(part.records));
        whole.repaired += part.repaired;
        for (const QString &address : std::as_const(part.goneAddresses)) {
            if (!gone.contains(address)) {
                gone.insert(address);
                whole.goneAddresses.append(address);
            }
        }
        whole.localCopies.append(part.localCopies);
        for (const qsizetype position : std::as_const(part.withoutLocalCopy))
            whole.withoutLocalCopy.append(first + position);
    }
    return repaired;
}

// The answer of a repair, with the records of the downloads to restart and the copies an
// address cache of cacheLimit entries keeps.
ConversationRepair::Result resultOf(FilePathRepair::Outcome outcome, std::optional<RecordIdTable> ids, int cacheLimit)
{
    ConversationRepair::Result result;
    result.ids = std::move(ids);
    result.records = std::move(outcome.records);
    result.repaired = outcome.repaired;
    result.localCopies = keptCopies(outcome.localCopies, cacheLimit);
    result.withoutLocalCopy.reserve(outcome.withoutLocalCopy.size());
    for (const qsizetype position : std::as_const(outcome.withoutLocalCopy))
        result.withoutLocalCopy.append(result.records.at(position));
    return result;
}

// What the repair takes from the store and the settings, on the window's thread.
FilePathRepair::Inputs repairInputs()
{
    LocalStorageService *storage = &LocalStorageService::instance();
    FilePathRepair::Inputs inputs;
    inputs.dataDirectory = storage->getPermanentStoragePath();
    inputs.cacheDirectory = inputs.dataDirectory + QStringLiteral("/files_cache");
    inputs.serverUrl = AppSettings::instance().serverUrl();
    return inputs;
}

// The same with the file cache's mapping, which the store reads once and then holds.
QCoro::Task<FilePathRepair::Inputs> repairInputsWithMapping()
{
    FilePathRepair::Inputs inputs = repairInputs();
    auto reading = LocalStorageService::instance().fileMappingEntries();
    inputs.mapping = co_await reading;
    co_return inputs;
}

} // namespace

QCoro::Task<std::optional<ConversationRepair::Result>> ConversationRepair::run(ChatMessageList records, bool withIds,
                                                                               int cacheLimit,
                                                                               QPointer<const QObject> owner)
{
    const bool pooledIds = withIds && records.size() >= pooledIndexRecords;
    const qsizetype fileRecords = FilePathRepair::countFileRecords(records, inlineRepairRecords + 1);
    Repaired repaired;
    if (fileRecords <= inlineRepairRecords) {
        // At 100,000 records the table would hold the window longer than a frame.
        std::optional<QCoro::Task<RecordIdTable>> indexing;
        if (pooledIds) {
            indexing.emplace(offThread([list = records]() {
                return idTableOf(list);
            }));
        }
        if (fileRecords == 0) {
            repaired.outcome.records = std::move(records);
        } else {
            auto gathering = repairInputsWithMapping();
            const FilePathRepair::Inputs inputs = co_await gathering;
            if (!owner)
                co_return std::nullopt;
            // A few dozen file records take less than the pool's round trip.
            repaired.outcome = FilePathRepair::repair(std::move(records), inputs);
        }
        if (indexing) {
            repaired.ids = co_await *indexing;
            if (!owner)
                co_return std::nullopt;
        }
    } else {
        auto gathering = repairInputsWithMapping();
        const FilePathRepair::Inputs inputs = co_await gathering;
        if (!owner)
            co_return std::nullopt;
        // A few looks at the file system per file record: thousands of them are the pool's
        // work, not the window's. A long conversation is cut into slices repaired side by
        // side (with its table by id), as the open waits for it.
        const QCoro::Task<Repaired> repairing = offThread([records = std::move(records), inputs, pooledIds]() {
            return repairSideBySide(records, inputs, sliceCount(records.size()), pooledIds);
        });
        repaired = co_await repairing;
        if (!owner)
            co_return std::nullopt;
    }
    LocalStorageService::instance().forgetCachedFiles(repaired.outcome.goneAddresses);
    co_return resultOf(std::move(repaired.outcome), std::move(repaired.ids), cacheLimit);
}

struct ConversationRepair::BesideRead::Shared
{
    QMutex mutex;
    std::optional<FilePathRepair::Inputs> inputs; // none: the settings could not be had
    int cacheLimit = 0;
    // The records the work repaired (sharing their data), to know them again.
    ChatMessageList read;
    std::optional<Result> result;
    QStringList goneAddresses;
};

ConversationRepair::BesideRead::BesideRead(int cacheLimit) : m_shared(std::make_shared<Shared>())
{
    m_shared->cacheLimit = cacheLimit;
    try {
        FilePathRepair::Inputs inputs = repairInputs();
        inputs.mapping = LocalStorageService::instance().heldFileMappingEntries();
        m_shared->inputs = std::move(inputs);
    } catch (...) {
        // run() meets the failure where the load handles it.
    }
}

std::function<void(const ChatMessageList &)> ConversationRepair::BesideRead::work() const
{
    return [shared = m_shared](const ChatMessageList &records) {
        if (!shared->inputs)
            return;
        const bool withIds = records.size() >= pooledIndexRecords;
        Repaired repaired;
        if (FilePathRepair::countFileRecords(records, 1) == 0) {
            repaired.outcome.records = records;
            if (withIds) {
                repaired.ids = idTableOf(records);
            }
        } else {
            repaired = repairSideBySide(records, *shared->inputs, sliceCount(records.size()), withIds);
            if (repaired.outcome.needsMapping)
                return;
        }
        QStringList gone = std::move(repaired.outcome.goneAddresses);
        Result result = resultOf(std::move(repaired.outcome), std::move(repaired.ids), shared->cacheLimit);
        const QMutexLocker lock(&shared->mutex);
        shared->read = records;
        shared->goneAddresses = std::move(gone);
        shared->result = std::move(result);
    };
}

std::function<std::optional<ChatMessageList>(const ChatMessageList &)> ConversationRepair::BesideRead::tailWork() const
{
    return [shared = m_shared](const ChatMessageList &tail) -> std::optional<ChatMessageList> {
        if (!shared->inputs)
            return std::nullopt;
        FilePathRepair::Outcome outcome = FilePathRepair::repair(tail, *shared->inputs);
        if (outcome.needsMapping)
            return std::nullopt;
        return std::move(outcome.records);
    };
}

std::optional<ConversationRepair::Result> ConversationRepair::BesideRead::take(const ChatMessageList &records)
{
    std::optional<Result> result;
    QStringList gone;
    {
        const QMutexLocker lock(&m_shared->mutex);
        // The same list, not an equal one: the read kept its data alive, so the same
        // address is the same records.
        if (!m_shared->result || records.constData() != m_shared->read.constData()
            || records.size() != m_shared->read.size())
            return std::nullopt;
        result = std::exchange(m_shared->result, std::nullopt);
        gone = std::move(m_shared->goneAddresses);
        m_shared->read = ChatMessageList();
    }
    LocalStorageService::instance().forgetCachedFiles(gone);
    return result;
}
