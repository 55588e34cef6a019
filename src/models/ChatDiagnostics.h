#pragma once

#include "services/LocalStorageService.h"

#include <QDateTime>
#include <QString>

#include <optional>

// What the chat screen's storage and diagnostics dialog shows: the data directory, the
// stored sizes, the file-cache counts and the screen's duplicate-detection counters.
struct StorageDiagnostics
{
    QString storagePath;
    StorageInfo storage;
    FileCacheInfo fileCache;
    int processedMessageIds = 0;
    int timestampRecords = 0;
    int interfaceMessages = 0;
    bool websocketConnected = false;
    std::optional<QDateTime> lastMessageAt; // the last new-message event, when there was one
};

// What the download-error details dialog shows of one failed file.
struct DownloadErrorDetails
{
    QString fileName;      // "unknown_file" when the record has none
    QString failureReason; // "未知错误" when the record has none
    int retryCount = 0;
    std::optional<QDateTime> lastRetryAt;
};
