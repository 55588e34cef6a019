#pragma once

#include <QJsonObject>
#include <QString>

// The outcome of the version check that the update dialog shows.
struct VersionCheckResult
{
    bool needsUpdate = false;   // the server's latest version is higher than the installed one
    bool isForceUpdate = false; // demanded by the server, or the installed one is below the minimum
    QString currentVersion;     // the installed version
    QString latestVersion;      // "" when the reply has none
    QString updateMessage;      // "" when none
    QString downloadUrl;        // "" when none
    QJsonObject appStoreConfig; // empty when none

    // Both flags false, both versions the installed one.
    static VersionCheckResult noUpdate(const QString &installedVersion);

    QString toString() const;
};
