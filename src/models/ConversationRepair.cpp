#include "models/ConversationRepair.h"

#include "config/AppSettings.h"
#include "models/FilePathRepair.h"
#include "services/LocalStorageService.h"
#include "utils/OffThread.h"

#include <QSet>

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

} // namespace

QCoro::Task<std::optional<ConversationRepair::Result>> ConversationRepair::run(ChatMessageList records, bool withIds,
                                                                               int cacheLimit,
                                                                               std::function<bool()> stillWanted)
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
        if (!stillWanted())
            co_return std::nullopt;
        // A few looks at the file system per file record: thousands of them are the pool's
        // work, not the window's; a few dozen take less than the pool's round trip.
        if (fileRecords <= inlineRepairRecords) {
            outcome = FilePathRepair::repair(std::move(records), inputs);
        } else {
            const OffThread<FilePathRepair::Outcome> repairing = offThread(
                [records = std::move(records), inputs]() { return FilePathRepair::repair(records, inputs); });
            outcome = co_await repairing;
            if (!stillWanted())
                co_return std::nullopt;
        }
        LocalStorageService::instance().forgetCachedFiles(outcome.goneAddresses);
    }

    Result result;
    if (indexing) {
        result.ids = co_await *indexing;
        if (!stillWanted())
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
