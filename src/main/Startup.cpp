#include "main/Startup.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "main/AppRoot.h"
#include "main/BackgroundInit.h"
#include "main/MyApp.h"
#include "platform/DesktopShareHost.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "theme/AppTheme.h"
#include "utils/Log.h"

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
    // The SystemShareService instance joins here, last.
}

int run(int argc, char *argv[])
{
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    QApplication app(argc, argv);
    AppSettings::instance().load(QApplication::arguments());
    installDebugFilter();
    DesktopShareHost::install(QApplication::arguments(), []() { QCoreApplication::quit(); });
    BackgroundInit::announceDeferredShareCheck();

    // The root of shared state outlives the window.
    AppRoot root;
    provideRootEntries(root);

    AppTheme::apply(app);
    MyApp window;
    window.show();

    BackgroundInit::start();
    return app.exec();
}

} // namespace Startup
