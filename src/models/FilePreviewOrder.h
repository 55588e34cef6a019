#pragma once

#include "services/ChatMessageRecord.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// Which preview the file part of a bubble shows, chosen from the state of the local copy
// and of its download. The first rule that applies decides:
//  1. the downloaded copy (localFilePath) exists and the record says downloadCompleted;
//  2. the first recorded copy (filePath) exists (the record is then marked as downloaded);
//  3. a received file (fileUrl, not recorded by the share road as sent from here) whose
//     complete address is downloading, or waiting in the queue (with its position);
//  4. no fileUrl: not found;
//  5. the screen's address-to-path cache names an existing file;
//  6. the storage cache's look-up: loading while it runs, then its file, else not found
//     (share road), failed (downloadFailed) or preparing the download.
enum class FilePreviewKind { present, downloading, queued, notFound, loading, prepareDownload, failed };

struct FilePreviewChoice
{
    FilePreviewKind kind = FilePreviewKind::loading;
    QString path;                      // present: the file shown
    QString address;                   // the complete address of the fileUrl, empty without one
    int queuePosition = 0;             // queued: 1 for the first waiting download
    bool markDownloaded = false;       // rule 2: the record is to get downloadCompleted and localFilePath
    bool clearDownloadingMark = false; // a "downloading" file that is already there
    bool startLookup = false;          // rule 6: the storage look-up is to start
    bool cacheLookupResult = false;    // rule 6: the look-up's file goes into the screen's cache
};

// What the choice reads besides the record; the screen state fills it from its own fields.
struct FilePreviewInputs
{
    std::function<bool(const QString &path)> fileExists;
    std::function<QString(const QString &fileUrl)> completeUrl;
    const QSet<QString> *downloadingUrls = nullptr;
    const QList<QJsonObject> *downloadQueue = nullptr; // entries with "message"
    // Where the address waits in the queue (1 first, 0 not queued); when given, it answers
    // instead of a walk through downloadQueue.
    std::function<int(const QString &address)> queuePosition;
    std::function<std::optional<QString>(const QString &address)> getFromCache;
    // The storage look-up of the address: not asked yet, under way, or its answer.
    enum class Lookup { notStarted, pending, answered };
    std::function<Lookup(const QString &address)> lookupState;
    std::function<std::optional<QString>(const QString &address)> lookupAnswer;
};

FilePreviewChoice chooseFilePreview(const ChatMessageRecord &record, const FilePreviewInputs &inputs);
