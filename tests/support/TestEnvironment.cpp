/*
 * Gives the test binary a home of its own and returns the program's singletons to a known state.
 * The order is prepareBeforeApplication(), then the QApplication, then prepareAfterApplication();
 * resetBetweenClasses() and wipeAppData() clear state in between, and cleanup() comes last. The
 * temporary root is shared by these functions and stays unset when VELMORA_TEST_HOME supplies the
 * directory. The remaining helpers locate files, read JSON and start the binary again as a child.
 */
#include "support/TestEnvironment.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/AppPaths.h"
#include "platform/HostLookup.h"
#include "platform/Preferences.h"
#include "platform/StorageAlerts.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "services/NetworkOptimizationService.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/RelayFixture.h"
#include "utils/Clock.h"
#include "utils/Log.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include <qcoro/qcorotask.h>

namespace {

std::unique_ptr<QTemporaryDir> &temporaryRoot()
{
    static std::unique_ptr<QTemporaryDir> root;
    return root;
}

} // namespace

namespace TestEnvironment {

void prepareBeforeApplication()
{
    // A test that runs this binary again hands it a home it reads back afterwards.
    QString root = qEnvironmentVariable("VELMORA_TEST_HOME");
    // Only a directory made here is owned, and so removed by cleanup(); one that was handed in is
    // left for the run that supplied it.
    if (root.isEmpty()) {
        temporaryRoot() = std::make_unique<QTemporaryDir>();
        root = temporaryRoot()->path();
    }
    QDir().mkpath(root + QStringLiteral("/data"));
    QDir().mkpath(root + QStringLiteral("/config"));
    // Set in the environment, so child processes inherit these paths too.
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    // Qt picks its platform plugin when the application object is created, so this must be set
    // earlier. A value from outside is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VELMORA_PROBE_HOSTS"))
        qputenv("VELMORA_PROBE_HOSTS", "127.0.0.1");
    QApplication::setApplicationName(QStringLiteral("velmora"));
}

void prepareAfterApplication()
{
    AppSettings::instance().load({});
    Preferences::instance().reload();
}

void resetBetweenClasses()
{
    Clock::setInstance(nullptr);
    Log::setCaptureSink(nullptr);
    Log::resetDebugHandler();
    HttpClient::setTimeoutScale(1.0);
    HostLookup::setResolver({});
    // Each class starts with fresh socket services; those that use others go first.
    EnhancedSyncManager::resetInstance();
    StatusRefreshManager::resetInstance();
    NetworkOptimizationService::resetInstance();
    WebSocketService::resetInstance();
    WebSocketManager::resetInstance();
    StorageAlerts::resetInstance();
}

void cleanup()
{
    // The relay ends before the temporary root is removed.
    RelayFixture::stopShared();
    temporaryRoot().reset();
}

QString sourcePath(const QString &relative)
{
    // The macro must expand to a string literal, because it is joined to the slash at compile
    // time.
    return QStringLiteral(VELMORA_SOURCE_DIR "/") + relative;
}

QString clientExecutable()
{
    return QStringLiteral(VELMORA_EXECUTABLE);
}

QString rootDir()
{
    // Without a root of its own the run was given its home; the result is empty if neither exists.
    if (!temporaryRoot())
        return qEnvironmentVariable("VELMORA_TEST_HOME");
    return temporaryRoot()->path();
}

void waitForStoredWrites()
{
    // The conversation writes first: each ends by setting its preference copy.
    QCoro::waitFor(LocalStorageService::instance().whenIdle());
    // Flushing earlier would miss the preference copies that those writes set as they end.
    Preferences::instance().flush();
}

void wipeAppData()
{
    // Nothing of the last test may land in the next one's directory: a write that ended
    // after the removal would bring its conversation back, as a file or as its copy.
    waitForStoredWrites();
    LocalStorageService &storage = LocalStorageService::instance();
    // The mapping is written out before the removal and forgotten after it, so neither a late
    // write nor the copy in memory carries it into the next test.
    QCoro::waitFor(storage.flushFileMapping());
    QDir(AppPaths::dataDir()).removeRecursively();
    Preferences::instance().reload();
    storage.forgetFileMapping();
}

void startLaterRun(QProcess &child, const QString &testClass, const QString &home, const QProcessEnvironment &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELMORA_TEST_CLASS", testClass);
    environment.insert("VELMORA_TEST_HOME", home);
    // Inserted last, so `extra` can override the inherited environment and the two values above.
    environment.insert(extra);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same binary and returns at once; waiting for the child and reading its merged
    // output is up to the caller.
    child.start(QCoreApplication::applicationFilePath(), QStringList());
}

QString findFile(const QString &root, const QString &name)
{
    QDirIterator it(root, {name}, QDir::Files, QDirIterator::Subdirectories);
    // Takes the first match in directory order, which is not sorted, so the name should be unique
    // below `root`.
    return it.hasNext() ? it.next() : QString();
}

QJsonDocument readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Invalid JSON gives a null document, just as a file that cannot be opened does, so callers
    // cannot tell the two apart.
    return QJsonDocument::fromJson(file.readAll());
}

} // namespace TestEnvironment
