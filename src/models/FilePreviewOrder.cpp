/*
 * Reads the record's paths and flags, then returns at the first rule that settles the preview,
 * asking the inputs about files, downloads, cache and look-up. The record is not changed here:
 * flags in the returned choice tell the caller what to follow up. The set of downloading
 * addresses, the queue list and queuePosition may be left unset; the other callbacks are called
 * without a check, so they must be set.
 */
#include "models/FilePreviewOrder.h"

#include "services/MessageKeys.h"

namespace {

QString textValue(const ChatMessageRecord &record, QAnyStringView key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

bool isTrue(const ChatMessageRecord &record, QAnyStringView key)
{
    // Only a JSON true counts: a missing key, the number 1 or the text "true" gives false.
    return record.value(key) == QJsonValue(true);
}

} // namespace

FilePreviewChoice chooseFilePreview(const ChatMessageRecord &record, const FilePreviewInputs &inputs)
{
    FilePreviewChoice choice;
    const QString path = textValue(record, MessageKeys::filePath);
    const QString local = textValue(record, MessageKeys::localFilePath);
    const QString fileUrl = textValue(record, MessageKeys::fileUrl);
    const bool done = isTrue(record, MessageKeys::downloadCompleted);
    const bool localSent = isTrue(record, MessageKeys::isLocalSent);
    if (!fileUrl.isEmpty())
        choice.address = inputs.completeUrl(fileUrl);

    // Returns a copy of choice, so flags such as markDownloaded must be set before this is called.
    auto present = [&choice](const QString &file) {
        choice.kind = FilePreviewKind::present;
        choice.path = file;
        return choice;
    };

    // Without downloadCompleted, an existing localFilePath is passed over here; it is tried again
    // only when the address is among the downloading ones.
    if (!local.isEmpty() && done && inputs.fileExists(local))
        return present(local);
    if (!path.isEmpty() && inputs.fileExists(path)) {
        choice.markDownloaded = !done;
        return present(path);
    }
    if (!fileUrl.isEmpty() && !localSent) {
        if (inputs.downloadingUrls && inputs.downloadingUrls->contains(choice.address)) {
            // A download that already left its file behind shows the file.
            const QString existing = !local.isEmpty() ? local : path;
            if (!existing.isEmpty() && inputs.fileExists(existing)) {
                choice.clearDownloadingMark = true;
                return present(existing);
            }
            choice.kind = FilePreviewKind::downloading;
            return choice;
        }
        // When queuePosition is given, its 0 is final: the list is not walked as well.
        if (inputs.queuePosition) {
            if (const int position = inputs.queuePosition(choice.address); position > 0) {
                choice.kind = FilePreviewKind::queued;
                choice.queuePosition = position;
                return choice;
            }
        } else if (inputs.downloadQueue) {
            for (qsizetype i = 0; i < inputs.downloadQueue->size(); ++i) {
                const QJsonObject queued = inputs.downloadQueue->at(i).value(QStringLiteral("message")).toObject();
                const QString queuedUrl = textValue(queued, MessageKeys::fileUrl);
                // The queued address is completed first, since choice.address is in complete form;
                // a match at index 2 gives position 3.
                if (!queuedUrl.isEmpty() && inputs.completeUrl(queuedUrl) == choice.address) {
                    choice.kind = FilePreviewKind::queued;
                    choice.queuePosition = int(i) + 1;
                    return choice;
                }
            }
        }
    }
    // Checked only after the recorded paths, so a record without an address can still show a file
    // it names.
    if (fileUrl.isEmpty()) {
        choice.kind = FilePreviewKind::notFound;
        return choice;
    }
    if (const std::optional<QString> cached = inputs.getFromCache(choice.address); cached && inputs.fileExists(*cached))
        return present(*cached);

    switch (inputs.lookupState(choice.address)) {
    case FilePreviewInputs::Lookup::notStarted:
        choice.startLookup = true;
        choice.kind = FilePreviewKind::loading;
        return choice;
    case FilePreviewInputs::Lookup::pending:
        choice.kind = FilePreviewKind::loading;
        return choice;
    case FilePreviewInputs::Lookup::answered:
        break;
    }
    // An answer without a path, or with a path whose file is gone, falls through to the final
    // choice below.
    if (const std::optional<QString> found = inputs.lookupAnswer(choice.address); found && inputs.fileExists(*found)) {
        choice.cacheLookupResult = true;
        return present(*found);
    }
    if (localSent)
        choice.kind = FilePreviewKind::notFound;
    else if (isTrue(record, MessageKeys::downloadFailed))
        choice.kind = FilePreviewKind::failed;
    else
        choice.kind = FilePreviewKind::prepareDownload;
    return choice;
}
