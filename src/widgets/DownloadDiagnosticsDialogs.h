#pragma once

#include "models/ChatDiagnostics.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

class ModalDialog;
class QWidget;

// The chat screen's two maintenance dialogs. Each action closes its dialog first, then
// runs; both dialogs are opened (not awaited).
namespace DownloadDiagnosticsDialogs {

struct StorageActions
{
    std::function<void()> resetDownloads;
    std::function<void()> clearDeduplicationRecords;
};

struct DetailsActions
{
    std::function<void()> resetDownloads;
    std::function<void()> retryDownload;
};

// The lines of the storage dialog, top to bottom (for the dialog and its tests).
QStringList storageLines(const StorageDiagnostics &figures, const QDateTime &now);

ModalDialog *showStorageInfo(QWidget *context, const StorageDiagnostics &figures, StorageActions actions);
ModalDialog *showDownloadErrorDetails(QWidget *context, const DownloadErrorDetails &details, DetailsActions actions);

// The maintenance sheet of the input area: reset all downloads, the diagnostics, and
// clearing the duplicate records.
struct MaintenanceActions
{
    std::function<void()> resetDownloads;
    std::function<void()> showDiagnostics;
    std::function<void()> clearDuplicates;
};
ModalDialog *showMaintenanceSheet(QWidget *context, MaintenanceActions actions);

} // namespace DownloadDiagnosticsDialogs
