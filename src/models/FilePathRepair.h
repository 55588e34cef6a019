#pragma once

#include "services/ChatMessageRecord.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The repair of a loaded conversation's file paths. A file record whose local file is
// gone gets the cached copy back when the cache still has one: the copy the mapping
// names for its address, a file of its own name in the cache, or a copy the cache named
// after it (its name's base, "_", the copy's milliseconds, its extension). A record that
// named a copy of ours that is gone for good (the 30-day clean-up deleted it) is
// settled: it no longer names a local file, like a file not yet fetched, and is saved
// so, instead of being searched for again at every open.
//
// It also answers what the open does next with the file records, which needs the same
// looks at the file system: the local copies of files sent from here (for the screen's
// address cache), and the received files without a local copy (whose downloads start
// again).
//
// It looks at the file system a few times per file record, so it runs on the thread
// pool: everything it uses comes in by value.
namespace FilePathRepair {

struct Inputs
{
    QString dataDirectory;  // the data root
    QString cacheDirectory; // files_cache under it
    QString serverUrl;      // put before addresses that begin with "/api/"
    // The cache mapping's entries, address to {"path", ...}. None when it was not at hand:
    // a record that the mapping would answer for then stops the repair (needsMapping).
    std::optional<QJsonObject> mapping;
};

struct Outcome
{
    ChatMessageList records;
    // Records repaired or settled: the conversation is to be saved when there are any.
    int repaired = 0;
    // Addresses whose mapped copies are gone, or lie outside the cache.
    QStringList goneAddresses;
    // Files sent from here whose copy exists: complete address and path, in list order.
    QList<std::pair<QString, QString>> localCopies;
    // Received files with an address, not failed for good, that have no local copy: the
    // positions in records, in list order.
    QList<qsizetype> withoutLocalCopy;
    // The repair stopped at a record whose file address the mapping would answer for, and
    // no mapping was given: nothing else here counts.
    bool needsMapping = false;
};

// The complete address of a record's file address ("/api/..." gets the server base).
QString completeAddress(const QString &fileUrl, const QString &serverUrl);
// Whether the record names a received file whose download is to start again: it has an
// address, is not this device's, did not fail for good, and neither its downloaded copy
// nor its recorded path is a file.
bool needsDownload(const ChatMessageRecord &record);
// How many records have a file ("fileType", "fileUrl" or "fileName"), counted up to
// enough: enough when there are at least as many.
qsizetype countFileRecords(const ChatMessageList &records, qsizetype enough);

Outcome repair(ChatMessageList records, const Inputs &inputs);

} // namespace FilePathRepair
