#include "main/Startup.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "main/BackgroundInit.h"
#include "main/MyApp.h"
#include "models/AppRoot.h"
#include "platform/AppLinks.h"
#include "platform/DesktopShareHost.h"
#include "platform/SingleInstance.h"
#include "platform/TerminationSignals.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "services/SystemShareService.h"
#include "theme/AppTheme.h"
#include "utils/Log.h"
#include "utils/WorkAtExit.h"
#include "widgets/FocusRing.h"
#include "widgets/KeyActivation.h"

#include <QApplication>

namespace Startup {

QtMessageHandler installDebugFilter()
{
    Log::setDebugHandler([](const QString &line) { DebugConfig::globalPrint(line); });
    return qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (message.isNull())
            return;
        if (type == QtDebugMsg || type == QtInfoMsg)
            DebugConfig::globalPrint(message);
        else
            Log::print(message);
    });
}

void provideRootEntries(AppRoot &root)
{
    root.provide<AuthProvider>([](AppRoot *parent) { return new AuthProvider(parent); });
    root.provide<GroupProvider>([](AppRoot *parent) {
        auto *groups = new GroupProvider(parent);
        // Started, not awaited: the first screen asking for groups must not wait for the relay.
        groups->initialize();
        return groups;
    });
    // A plain value: the single instance, which the root does not own.
    root.provide<SystemShareService>([](AppRoot *) { return &SystemShareService::instance(); });
}

int run(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    // Video plays through GStreamer (Qt also ships an FFmpeg backend); a choice made in
    // the environment stands.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    AppSettings::instance().load(QApplication::arguments());
    installDebugFilter();

    // One instance per user and data directory: a later launch hands over what it was
    // started with and leaves.
    const QStringList arguments = QApplication::arguments();
    const DesktopShareHost::LaunchRequest launch = DesktopShareHost::parseArguments(arguments);
    switch (SingleInstance::settle(launch)) {
    case SingleInstance::Launch::handedOver:
        Log::print(QStringLiteral("📨 已转交给正在运行的实例"));
        return 0;
    case SingleInstance::Launch::leftWaiting:
        // The request is in the running instance's hands; offering it again, or sending
        // it from here, would send it twice.
        return 0;
    case SingleInstance::Launch::unreachable:
        // Another instance owns the data directory: running beside it would write the
        // same files and send this launch's share a second time.
        return 1;
    case SingleInstance::Launch::runs:
        break;
    }
    SingleInstance::instance().listen();
    // A launch with a share quits when its share is sent; a later launch waits for that
    // rather than handing its own share to an instance that is about to go.
    SingleInstance::instance().setAcceptsHandOvers(launch.share.isEmpty());

    DesktopShareHost::install(arguments, []() { QCoreApplication::quit(); });
    AppLinks::instance().setInitialLinks(launch.links);
    BackgroundInit::announceDeferredShareCheck();

    int exitCode = 0;
    {
        // The root of shared state outlives the window.
        AppRoot root;
        provideRootEntries(root);

        AppTheme::apply(app);
        FocusRing::install();
        KeyActivation::install();
        MyApp window;
        window.show();
        QObject::connect(&SingleInstance::instance(), &SingleInstance::activationRequested, &window, [&window]() {
            window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
            window.show();
            window.raise();
            window.activateWindow();
        });

        BackgroundInit::start();
        // From here a termination signal ends the program the normal way, through the
        // rest of this function. Installed just before exec(): the signal ends the event
        // loops running when it is read, which must include this one.
        TerminationSignals::install();
        exitCode = app.exec();
    }
    // Saves the window started (or ended with it) finish before the application goes.
    WorkAtExit::finishWorkUnderWay();
    return exitCode;
}

} // namespace Startup
