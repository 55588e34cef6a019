#pragma once

#include "services/VersionCheckResult.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>

// Asks the server whether a newer client exists and whether this one may still be used,
// and opens the download address when the user chooses to update. Static operations only;
// its log lines go through the debug channel with the tag "[VERSION]".
class AppVersionService
{
public:
    AppVersionService() = delete;

    // GET <server>/api/app/version-check, 10 s. Never fails: any failure is the no-update result.
    static QCoro::Task<VersionCheckResult> checkForUpdate();
    // Opens the download address in the desktop's browser; true when it was opened.
    // Only http and https addresses are opened: the address comes from the server.
    static QCoro::Task<bool> openUpdatePage(QString downloadUrl, QJsonObject appStoreConfig);

    // -1, 0 or 1; a part that is not a decimal integer makes the versions count as equal.
    static int compareVersions(const QString &a, const QString &b);
    static bool isVersionTooOld(const QString &current, const QString &minimum);
    // No application store on this desktop: always false.
    static bool openAppStore();

    // The installed package's version and build number.
    static QString installedVersion();
    static QString installedBuildNumber();

    // Tests replace the external link launcher (an empty function restores it).
    using UrlOpener = std::function<bool(const QUrl &url)>;
    static void setUrlOpener(UrlOpener opener);
};
