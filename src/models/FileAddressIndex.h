#pragma once

#include "services/ChatMessageRecord.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The ids of a list's records by the complete address of their file, made on the first
// question after the list changed. The downloads ask for the records of an address at
// every step of its transfer (progress, end, failure); a pass over the whole list for
// each of them made opening a long conversation of gone files hold the window for as
// long as thousands of transfers took.
class FileAddressIndex
{
public:
    // The list gained, lost or reordered records, or a record's id or address changed.
    void invalidate() { m_ids.reset(); }
    // The ids of the records of `records` (the list the index follows) whose file has the
    // address, in list order.
    QStringList idsFor(const ChatMessageList &records, const QString &address) const;

private:
    mutable std::optional<QHash<QString, QStringList>> m_ids;
};
