#include "models/ConversationRepair.h"

#include "config/AppSettings.h"
#include "models/FilePathRepair.h"
#include "services/LocalStorageService.h"
#include "utils/OffThread.h"
#include "utils/WorkPool.h"

#include <QRunnable>
#include <QSemaphore>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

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

// From this many records on, a slice of its own is worth the hop to another thread.
constexpr qsizetype recordsPerSlice = 16384;
// More slices than this gain nothing: the open's other work shares the pool.
constexpr int mostSlices = 4;

int sliceCount(qsizetype records)
{
    const int threads = std::max(1, WorkPool::instance()->maxThreadCount());
    return int(std::clamp<qsizetype>(records / recordsPerSlice, 1, std::min(threads, mostSlices)));
}

// The repair of records cut into slices, each run on the pool or, when no thread has
// taken it up yet, on this one (so waiting for them never waits on a full pool), put
// together as one repair of the whole list would answer.
FilePathRepair::Outcome repairInSlices(const ChatMessageList &records, const FilePathRepair::Inputs &inputs, int slices)
{
    if (slices <= 1)
        return FilePathRepair::repair(records, inputs);
    std::vector<FilePathRepair::Outcome> outcomes(static_cast<size_t>(slices));
    const auto firstOf = [&records, slices](int slice) { return records.size() * slice / slices; };
    const auto repairSlice = [&](int slice) {
        const qsizetype first = firstOf(slice);
        outcomes[size_t(slice)] = FilePathRepair::repair(records.mid(first, firstOf(slice + 1) - first), inputs);
    };
    QThreadPool *pool = WorkPool::instance();
    QSemaphore ended;
    std::vector<std::unique_ptr<QRunnable>> others;
    for (int slice = 1; slice < slices; ++slice) {
        others.emplace_back(QRunnable::create([&repairSlice, &ended, slice]() {
            repairSlice(slice);
            ended.release();
        }));
        others.back()->setAutoDelete(false);
        pool->start(others.back().get());
    }
    repairSlice(0);
    for (const std::unique_ptr<QRunnable> &other : others) {
        if (pool->tryTake(other.get()))
            other->run();
    }
    ended.acquire(slices - 1);

    FilePathRepair::Outcome whole;
    whole.records.reserve(records.size());
    QSet<QString> gone;
    for (int slice = 0; slice < slices; ++slice) {
        FilePathRepair::Outcome &part = outcomes[size_t(slice)];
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
    return whole;
}

} // namespace

QCoro::Task<std::optional<ConversationRepair::Result>> ConversationRepair::run(ChatMessageList records, bool withIds,
                                                                               int cacheLimit,
                                                                               QPointer<const QObject> owner)
{
    // At 100,000 records the table would hold the window longer than a frame.
    std::optional<OffThread<RecordIdTable>> indexing;
    if (withIds && records.size() >= pooledIndexRecords) {
        indexing.emplace(offThread([list = records]() {
            RecordIdTable table(RecordIdTable::Holder::last);
            table.rebuild(list);
            return table;
        }));
    }

    FilePathRepair::Outcome outcome;
    const qsizetype fileRecords = FilePathRepair::countFileRecords(records, inlineRepairRecords + 1);
    if (fileRecords == 0) {
        outcome.records = std::move(records);
    } else {
        LocalStorageService *storage = &LocalStorageService::instance();
        FilePathRepair::Inputs inputs;
        inputs.dataDirectory = storage->getPermanentStoragePath();
        inputs.cacheDirectory = inputs.dataDirectory + QStringLiteral("/files_cache");
        inputs.serverUrl = AppSettings::instance().serverUrl();
        auto reading = storage->fileMappingEntries();
        inputs.mapping = co_await reading;
        if (!owner)
            co_return std::nullopt;
        // A few looks at the file system per file record: thousands of them are the pool's
        // work, not the window's; a few dozen take less than the pool's round trip. A long
        // conversation is cut into slices repaired side by side, as the open waits for it.
        if (fileRecords <= inlineRepairRecords) {
            outcome = FilePathRepair::repair(std::move(records), inputs);
        } else {
            const int slices = sliceCount(records.size());
            const OffThread<FilePathRepair::Outcome> repairing =
                offThread([records = std::move(records), inputs, slices]() {
                    return repairInSlices(records, inputs, slices);
                });
            outcome = co_await repairing;
            if (!owner)
                co_return std::nullopt;
        }
        LocalStorageService::instance().forgetCachedFiles(outcome.goneAddresses);
    }

    Result result;
    if (indexing) {
        result.ids = co_await *indexing;
        if (!owner)
            co_return std::nullopt;
    }
    result.records = std::move(outcome.records);
    result.repaired = outcome.repaired;
    result.localCopies = keptCopies(outcome.localCopies, cacheLimit);
    result.withoutLocalCopy.reserve(outcome.withoutLocalCopy.size());
    for (const qsizetype position : std::as_const(outcome.withoutLocalCopy))
        result.withoutLocalCopy.append(result.records.at(position));
    co_return result;
}

ChatMessageList ConversationRepair::withoutLocalCopy(const ChatMessageList &records)
{
    ChatMessageList missing;
    for (const ChatMessageRecord &record : records) {
        if (FilePathRepair::needsDownload(record))
            missing.append(record);
    }
    return missing;
}
