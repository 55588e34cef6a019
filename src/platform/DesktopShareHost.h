#pragma once

#include "utils/SharedInstance.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

// The desktop's native side of the share channel. A desktop has no share sheet that
// starts programs, so a share arrives on the command line (a file manager's "open
// with" and the desktop entry pass files and "velmora:" links as plain arguments):
//   velmora --share-text TEXT                 shares a text
//   velmora --share-file PATH [--share-name NAME] [--share-type MIME] ...
//                                             shares a file; repeat for several files
//   velmora PATH|file:URL ...                 shares the files
//   velmora velmora:?text=...                 an application link
// The host answers "isShareIntent" true while it holds the share the program was
// started with, and "getSharedData" with a share (IncomingShareData: "type", "text" or
// "path"/"name", or "multiple" with "files"), each share only once: the launch share
// after "isShareIntent" has announced it, and the shares that later launches handed
// to this instance. "finishShare" forgets the launch share and closes the application.
class DesktopShareHost : public QObject
{
    Q_OBJECT
    friend class SharedInstance<DesktopShareHost>;

public:
    // What a launch asked for: a share (empty when none) and application links.
    struct LaunchRequest
    {
        QVariantMap share;
        QList<QUrl> links;
    };

    static DesktopShareHost &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // Relative paths are taken from workingDirectory (the current one when empty).
    static LaunchRequest parseArguments(const QStringList &arguments, const QString &workingDirectory = {});
    // The share that the arguments carry; an empty map when they carry none.
    static QVariantMap sharedDataFromArguments(const QStringList &arguments);

    // Answers the channel for this run with the arguments' share; onFinish runs on
    // "finishShare" (the entry quits).
    static void install(const QStringList &arguments, std::function<void()> onFinish);

    // A share handed over while the program runs: kept for the next "getSharedData",
    // announced on shareWaiting.
    void offerShare(const QVariantMap &share);
    int waitingShares() const { return int(m_waiting.size()); }

Q_SIGNALS:
    void shareWaiting();

private:
    DesktopShareHost() = default;
    QVariant answer(const QString &method);

    QVariantMap m_launchShare;
    bool m_launchAnnounced = false;
    QList<QVariantMap> m_waiting;
    std::function<void()> m_onFinish;
};
