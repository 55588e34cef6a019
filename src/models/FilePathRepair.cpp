#include "models/FilePathRepair.h"

#include "platform/AppPaths.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/PathJoin.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

// Each name the cache gave a copy, by the (base, extension) it was named after: a copy
// is base + "_" + digits + extension, the extension empty or starting with a dot. The
// first entry in name order wins, as a listing would find it.
class CacheCopies
{
public:
    explicit CacheCopies(const QString &directory)
    {
        const QStringList names = QDir(directory).entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            for (qsizetype underscore = name.indexOf(u'_'); underscore >= 0;
                 underscore = name.indexOf(u'_', underscore + 1)) {
                qsizetype digitsEnd = underscore + 1;
                while (digitsEnd < name.size() && name.at(digitsEnd).isDigit() && name.at(digitsEnd).unicode() < 128)
                    ++digitsEnd;
                if (digitsEnd == underscore + 1)
                    continue;
                if (digitsEnd < name.size() && name.at(digitsEnd) != u'.')
                    continue;
                const QString key = name.left(underscore) + u'\n' + name.mid(digitsEnd);
                if (!m_byOrigin.contains(key))
                    m_byOrigin.insert(key, name);
            }
        }
    }

    // The first copy the cache named after fileName, if any.
    std::optional<QString> copyOf(const QString &fileName) const
    {
        const QString sample = LocalStorageService::cacheFileName(fileName, 0);
        const qsizetype cut = sample.lastIndexOf(QStringLiteral("_0"));
        const auto found = m_byOrigin.constFind(sample.left(cut) + u'\n' + sample.mid(cut + 2));
        if (found == m_byOrigin.cend())
            return std::nullopt;
        return *found;
    }

private:
    QHash<QString, QString> m_byOrigin;
};

} // namespace

namespace FilePathRepair {

QString completeAddress(const QString &fileUrl, const QString &serverUrl)
{
    if (fileUrl.startsWith(QLatin1String("/api/")))
        return serverUrl + fileUrl;
    return fileUrl;
}

bool needsDownload(const ChatMessageRecord &record)
{
    if (!hasValue(record, MessageKeys::fileUrl) || record.value(MessageKeys::isMe) == QJsonValue(true)
        || record.value(MessageKeys::downloadFailed).toBool())
        return false;
    const QString local = record.value(MessageKeys::localFilePath).toString();
    const QString path = record.value(MessageKeys::filePath).toString();
    return (local.isEmpty() || !QFileInfo(local).isFile()) && (path.isEmpty() || !QFileInfo(path).isFile());
}

Outcome repair(ChatMessageList records, const Inputs &inputs)
{
    Outcome outcome;
    std::optional<CacheCopies> copies; // listed at the first record that needs it
    QSet<QString> gone;
    const bool cacheExists = QFileInfo(inputs.cacheDirectory).isDir();
    for (qsizetype i = 0; i < records.size(); ++i) {
        const ChatMessageRecord &stored = records.at(i);
        if (!stored.contains(MessageKeys::fileType) && !stored.contains(MessageKeys::fileUrl)
            && !stored.contains(MessageKeys::fileName))
            continue;
        ChatMessageRecord record = stored;
        if (hasValue(record, MessageKeys::localFilePath))
            record.insert(MessageKeys::filePath, record.value(MessageKeys::localFilePath));
        const QString filePath = record.value(MessageKeys::filePath).toString();
        const QString fileName = record.value(MessageKeys::fileName).toString();
        if (!hasValue(record, MessageKeys::filePath) || fileName.isEmpty() || QFileInfo::exists(filePath)) {
            records[i] = record;
            continue;
        }
        std::optional<QString> found;
        // The cache's mapping knows which copy belongs to the record's address.
        QString address = record.value(MessageKeys::fileUrl).toString();
        if (!address.isEmpty()) {
            if (address.startsWith(QLatin1String("/api/")))
                address.prepend(inputs.serverUrl);
            const auto entry = inputs.mapping.constFind(address);
            if (entry != inputs.mapping.constEnd()) {
                const QString path = entry->toObject().value(QLatin1String("path")).toString();
                if (!path.isEmpty() && QFileInfo(path).isFile()
                    && AppPaths::resolvesDirectlyInside(path, inputs.cacheDirectory))
                    found = path;
                else if (!gone.contains(address)) {
                    gone.insert(address);
                    outcome.goneAddresses.append(address);
                }
            }
        }
        if (!found) {
            // The name came from a sender: only its last segment, inside the cache.
            const std::optional<QString> direct = PathJoin::join(inputs.cacheDirectory, fileName);
            if (direct && QFileInfo(*direct).isFile())
                found = direct;
        }
        if (!found && cacheExists) {
            // Only a copy that the cache named after this very file. A looser match would
            // give a record some unrelated file.
            if (!copies)
                copies.emplace(inputs.cacheDirectory);
            if (const std::optional<QString> copy = copies->copyOf(fileName))
                found = inputs.cacheDirectory + u'/' + *copy;
        }
        if (found) {
            record.insert(MessageKeys::filePath, *found);
            ++outcome.repaired;
        } else if (filePath.startsWith(inputs.dataDirectory + u'/')) {
            // A copy of ours that is gone and found nowhere: the record no longer claims a
            // local file, so the next open does not search for it again.
            record.remove(MessageKeys::filePath);
            record.remove(MessageKeys::localFilePath);
            if (record.value(MessageKeys::downloadCompleted) == QJsonValue(true))
                record.insert(MessageKeys::downloadCompleted, false);
            ++outcome.repaired;
        }
        records[i] = record;
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        const ChatMessageRecord &record = records.at(i);
        if (!record.contains(MessageKeys::fileUrl))
            continue;
        if (record.value(MessageKeys::isLocalSent).toBool() && hasValue(record, MessageKeys::fileUrl)
            && hasValue(record, MessageKeys::filePath)) {
            const QString path = record.value(MessageKeys::filePath).toString();
            if (QFileInfo::exists(path))
                outcome.localCopies.append(
                    {completeAddress(record.value(MessageKeys::fileUrl).toString(), inputs.serverUrl), path});
        }
        if (needsDownload(record))
            outcome.withoutLocalCopy.append(i);
    }
    outcome.records = std::move(records);
    return outcome;
}

} // namespace FilePathRepair
