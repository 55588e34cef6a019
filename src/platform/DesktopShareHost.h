#pragma once

#include <QStringList>
#include <QVariantMap>

#include <functional>

// The desktop's native side of the share channel. A desktop has no share sheet that
// starts programs, so a share arrives on the command line:
//   velmora --share-text TEXT        shares a text
//   velmora --share-file PATH ...    shares one file; repeat the option for several
// The host then answers "isShareIntent" true and "getSharedData" with the share
// (IncomingShareData: "type", "text" or "path"/"name", or "multiple" with "files");
// "finishShare" forgets the share and closes the application.
class DesktopShareHost
{
public:
    // The share that the arguments carry; an empty map when they carry none.
    static QVariantMap sharedDataFromArguments(const QStringList &arguments);

    // Answers the channel for this run; onFinish runs on "finishShare" (the entry quits).
    static void install(const QStringList &arguments, std::function<void()> onFinish);
};
