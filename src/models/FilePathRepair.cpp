#include "models/FilePathRepair.h"

#include "platform/AppPaths.h"
#include "services/LocalStorageService.h"
#include "utils/PathJoin.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

const QString kFileType = QStringLiteral("fileType");
const QString kFileUrl = QStringLiteral("fileUrl");
const QString kFileName = QStringLiteral("fileName");
const QString kFilePath = QStringLiteral("filePath");
const QString kLocalFilePath = QStringLiteral("localFilePath");
const QString kDownloadCompleted = QStringLiteral("downloadCompleted");
const QString kDownloadFailed = QStringLiteral("downloadFailed");
const QString kIsLocalSent = QStringLiteral("isLocalSent");
const QString kIsMe = QStringLiteral("isMe");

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

bool hasValue(const ChatMessageRecord &record, const QString &key)
{
    const QJsonValue value = record.value(key);
    return !value.isUndefined() && !value.isNull();
}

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
    if (!hasValue(record, kFileUrl) || record.value(kIsMe) == QJsonValue(true)
        || record.value(kDownloadFailed).toBool())
        return false;
    const QString local = record.value(kLocalFilePath).toString();
    const QString path = record.value(kFilePath).toString();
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
        if (!stored.contains(kFileType) && !stored.contains(kFileUrl) && !stored.contains(kFileName))
            continue;
        ChatMessageRecord record = stored;
        if (hasValue(record, kLocalFilePath))
            record.insert(kFilePath, record.value(kLocalFilePath));
        const QString filePath = record.value(kFilePath).toString();
        const QString fileName = record.value(kFileName).toString();
        if (!hasValue(record, kFilePath) || fileName.isEmpty() || QFileInfo::exists(filePath)) {
            records[i] = record;
            continue;
        }
        std::optional<QString> found;
        // The cache's mapping knows which copy belongs to the record's address.
        QString address = record.value(kFileUrl).toString();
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
            record.insert(kFilePath, *found);
            ++outcome.repaired;
        } else if (filePath.startsWith(inputs.dataDirectory + u'/')) {
            // A copy of ours that is gone and found nowhere: the record no longer claims a
            // local file, so the next open does not search for it again.
            record.remove(kFilePath);
            record.remove(kLocalFilePath);
            if (record.value(kDownloadCompleted) == QJsonValue(true))
                record.insert(kDownloadCompleted, false);
            ++outcome.repaired;
        }
        records[i] = record;
    }
    for (qsizetype i = 0; i < records.size(); ++i) {
        const ChatMessageRecord &record = records.at(i);
        if (!record.contains(kFileUrl))
            continue;
        if (record.value(kIsLocalSent).toBool() && hasValue(record, kFileUrl) && hasValue(record, kFilePath)) {
            const QString path = record.value(kFilePath).toString();
            if (QFileInfo::exists(path))
                outcome.localCopies.append({completeAddress(record.value(kFileUrl).toString(), inputs.serverUrl), path});
        }
        if (needsDownload(record))
            outcome.withoutLocalCopy.append(i);
    }
    outcome.records = std::move(records);
    return outcome;
}

} // namespace FilePathRepair
