#include "models/FilePathRepair.h"

#include "platform/AppPaths.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/PathJoin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sys/stat.h>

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

// What the file system says of each path asked for, asked once: a conversation's file
// records name the same path in two keys, and the repair and the download check both
// look at it.
class PathLooks
{
public:
    bool exists(const QString &path) { return look(path) & existsBit; }
    bool isFile(const QString &path) { return look(path) & fileBit; }

private:
    static constexpr quint8 existsBit = 1;
    static constexpr quint8 fileBit = 2;
    quint8 look(const QString &path)
    {
        if (path.isEmpty())
            return 0;
        if (path == m_lastPath)
            return m_last;
        const auto known = m_seen.constFind(path);
        quint8 found = 0;
        if (known != m_seen.cend()) {
            found = *known;
        } else {
            // One stat, as QFileInfo would make it (links followed), at half its cost:
            // thousands of file records ask on every open.
            struct stat status
            { };
            if (::stat(QFile::encodeName(path).constData(), &status) == 0)
                found = quint8(existsBit | (S_ISREG(status.st_mode) ? fileBit : 0));
            m_seen.insert(path, found);
        }
        m_lastPath = path;
        m_last = found;
        return found;
    }

    QHash<QString, quint8> m_seen;
    QString m_lastPath;
    quint8 m_last = 0;
};

bool isFileRecord(const ChatMessageRecord &record)
{
    return record.contains(MessageKeys::fileType) || record.contains(MessageKeys::fileUrl)
           || record.contains(MessageKeys::fileName);
}

// A key's value as value(key).toString() answers it: the text, or empty for any other value.
QString textOf(const ChatMessageRecord &record, QLatin1String key)
{
    return record.text(key).value_or(QString());
}

bool needsDownloadBy(const ChatMessageRecord &record, PathLooks &looks)
{
    // Nearly every address is a text: that answers without the JSON value.
    if (!record.text(MessageKeys::fileUrl) && !hasValue(record, MessageKeys::fileUrl))
        return false;
    if (record.value(MessageKeys::isMe) == QJsonValue(true) || record.value(MessageKeys::downloadFailed).toBool())
        return false;
    const QString local = textOf(record, MessageKeys::localFilePath);
    if (!local.isEmpty() && looks.isFile(local))
        return false;
    const QString path = textOf(record, MessageKeys::filePath);
    return path.isEmpty() || !looks.isFile(path);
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
    PathLooks looks;
    return needsDownloadBy(record, looks);
}

qsizetype countFileRecords(const ChatMessageList &records, qsizetype enough)
{
    qsizetype count = 0;
    for (const ChatMessageRecord &record : records) {
        if (isFileRecord(record) && ++count >= enough)
            break;
    }
    return count;
}

Outcome repair(ChatMessageList records, const Inputs &inputs)
{
    Outcome outcome;
    std::optional<CacheCopies> copies; // listed at the first record that needs it
    QSet<QString> gone;
    PathLooks looks;
    const bool cacheExists = QFileInfo(inputs.cacheDirectory).isDir();
    // The record as the open keeps it: its path repaired or settled.
    const auto settle = [&](ChatMessageRecord &record) {
        QString filePath;
        const std::optional<QString> localText = record.text(MessageKeys::localFilePath);
        const std::optional<QString> pathText = record.text(MessageKeys::filePath);
        if ((localText || !record.contains(MessageKeys::localFilePath))
            && (pathText || !record.contains(MessageKeys::filePath))) {
            // Both are texts or absent, as nearly always: read once, without JSON values.
            if (localText && pathText != localText
                && !record.copyPacked(MessageKeys::localFilePath, MessageKeys::filePath))
                record.insert(MessageKeys::filePath, *localText);
            if (!localText && !pathText)
                return;
            filePath = localText ? *localText : *pathText;
        } else {
            const QJsonValue local = record.value(MessageKeys::localFilePath);
            QJsonValue pathValue = record.value(MessageKeys::filePath);
            if (!local.isUndefined() && !local.isNull() && pathValue != local) {
                record.insert(MessageKeys::filePath, local);
                pathValue = local;
            }
            if (pathValue.isUndefined() || pathValue.isNull())
                return;
            filePath = pathValue.toString();
        }
        if (looks.exists(filePath))
            return;
        const QString fileName = textOf(record, MessageKeys::fileName);
        if (fileName.isEmpty())
            return;
        std::optional<QString> found;
        // The cache's mapping knows which copy belongs to the record's address.
        QString address = textOf(record, MessageKeys::fileUrl);
        if (!address.isEmpty()) {
            if (!inputs.mapping) {
                outcome.needsMapping = true;
                return;
            }
            if (address.startsWith(QLatin1String("/api/")))
                address.prepend(inputs.serverUrl);
            const auto entry = inputs.mapping->constFind(address);
            if (entry != inputs.mapping->constEnd()) {
                const QString path = entry->toObject().value(QLatin1String("path")).toString();
                if (!path.isEmpty() && looks.isFile(path)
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
            if (direct && looks.isFile(*direct))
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
    };
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (!isFileRecord(records.at(i)))
            continue;
        ChatMessageRecord record = records.at(i);
        settle(record);
        if (outcome.needsMapping)
            return outcome;
        if (!record.sharesDataWith(records.at(i)))
            records[i] = record;
        // What the open does next with the settled record.
        if (!record.contains(MessageKeys::fileUrl))
            continue;
        if (record.value(MessageKeys::isLocalSent).toBool() && hasValue(record, MessageKeys::fileUrl)
            && hasValue(record, MessageKeys::filePath)) {
            const QString path = record.value(MessageKeys::filePath).toString();
            if (looks.exists(path))
                outcome.localCopies.append(
                    {completeAddress(record.value(MessageKeys::fileUrl).toString(), inputs.serverUrl), path});
        }
        if (needsDownloadBy(record, looks))
            outcome.withoutLocalCopy.append(i);
    }
    outcome.records = std::move(records);
    return outcome;
}

} // namespace FilePathRepair
