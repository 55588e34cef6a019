#pragma once

#include "services/ChatMessageRecord.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The repair of a loaded conversation's file paths. A file record whose local file is
// gone gets the cached copy back when the cache still has one: the copy the mapping
// names for its address, a file of its own name in the cache, or a copy the cache named
// after it (its name's base, "_", the copy's milliseconds, its extension). A record that
// named a copy of ours that is gone for good (the 30-day clean-up deleted it) is
// settled: it no longer names a local file, like a file not yet fetched, and is saved
// so, instead of being searched for again at every open.
//
// It looks at the file system a few times per file record, so it runs on the thread
// pool: everything it uses comes in by value.
namespace FilePathRepair {

struct Inputs
{
    QString dataDirectory;  // the data root
    QString cacheDirectory; // files_cache under it
    QString serverUrl;      // put before addresses that begin with "/api/"
    QJsonObject mapping;    // the cache mapping's entries, address to {"path", ...}
};

struct Outcome
{
    ChatMessageList records;
    // Records repaired or settled: the conversation is to be saved when there are any.
    int repaired = 0;
    // Addresses whose mapped copies are gone, or lie outside the cache.
    QStringList goneAddresses;
};

Outcome repair(ChatMessageList records, const Inputs &inputs);

} // namespace FilePathRepair
