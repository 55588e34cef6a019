/*
 * Runs the start-up work as coroutines that nobody has to wait for, with the longer pauses kept by
 * timers of the application. The sequence reads the stored version and the login data, hands them
 * to the share service inside a callback, and goes on from that callback with the version check,
 * the socket and sync steps and the storage maintenance. The share check runs beside it on a timer
 * of its own. Both paths reach the screens through the current RootNavigator, which can still be
 * missing when they ask. Exceptions end as log lines in guards within the coroutines, because no
 * caller is left to receive them.
 */
#include "main/BackgroundInit.h"

#include "config/PreferenceKeys.h"
#include "main/RootNavigator.h"
#include "platform/Preferences.h"
#include "platform/ShareMethodChannel.h"
#include "services/AppVersionService.h"
#include "services/DeviceAuthService.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "services/NetworkOptimizationService.h"
#include "services/SystemShareService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/Log.h"
#include "utils/Redact.h"

#include <QCoreApplication>
#include <QPointer>

#include <execinfo.h>

#include <memory>

namespace {

// Milliseconds, counted from the moment each wait begins and not from the program's start: the
// probe's 500 begin after the share service's pause, the dialog's 2000 after a version check that
// found an update.
constexpr int networkProbeDelayMs = 500;
constexpr int updateDialogDelayMs = 2000;
constexpr int updateDialogRetryMs = 1000;
constexpr int connectionFollowUpMs = 5000;
constexpr int shareCheckDelayMs = 3000;
constexpr int shareCheckLimitMs = 10000;

// Timers of start-up live as long as the application.
QObject *timerContext()
{
    // Null until the application object exists, so whatever arms a timer here has to be called
    // after its construction.
    return QCoreApplication::instance();
}

// Takes the exception as a pointer, so that a catch (...) block can pass on whatever was thrown
// without knowing its type.
QString errorOf(std::exception_ptr error)
{
    return currentErrorText(error);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Describes the stack at the moment of the call. Called from a catch block, it shows the handler's
// frames; those between the throw and the handler are already unwound.
QString currentStackTrace()
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    // backtrace_symbols returns one allocated block that holds the array and its texts, so a
    // single free releases both. It returns null when memory runs out; the loop then adds nothing
    // and free accepts the null.
    char **symbols = backtrace_symbols(frames, count);
    QStringList lines;
    for (int i = 0; i < count && symbols; ++i)
        lines.append(QString::fromLocal8Bit(symbols[i]));
    free(symbols);
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> runNetworkProbe()
{
    Log::print(QStringLiteral("🌐 启动网络优化服务..."));
    try {
        // The answers of the two checks are dropped: monitoring starts even when both say false,
        // and an exception from either one is what keeps it from starting.
        NetworkOptimizationService *probe = &NetworkOptimizationService::instance();
        QCoro::Task<bool> checkingNetwork = probe->checkNetworkConnectivity();
        co_await checkingNetwork;
        QCoro::Task<bool> checkingServer = probe->checkServerConnectivity();
        co_await checkingServer;
        probe->startNetworkMonitoring();
        Log::print(QStringLiteral("✅ 网络优化服务已启动"));
    } catch (...) {
        Log::print(QStringLiteral("❌ 网络优化服务启动失败: ") + errorOf(std::current_exception()));
    }
}

// Catches its own failures, so the sequence that awaits it goes on to the login steps whether or
// not the check worked.
QCoro::Task<> runVersionCheck()
{
    try {
        QCoro::Task<VersionCheckResult> checking = AppVersionService::checkForUpdate();
        const VersionCheckResult result = co_await checking;
        Log::print(QStringLiteral("📊 [VERSION] 版本检查结果: ") + result.toString());
        // needsUpdate alone decides whether the dialog is shown; isForceUpdate is merely logged
        // here and travels on inside the result.
        if (result.needsUpdate) {
            Log::print(QStringLiteral("📱 [VERSION] 发现新版本: ") + result.latestVersion);
            Log::print(QStringLiteral("🔒 [VERSION] 强制升级: ") + boolText(result.isForceUpdate));
            Log::print(QStringLiteral("📝 [VERSION] 更新消息: ") + result.updateMessage);
            Log::print(QStringLiteral("🔗 [VERSION] 下载链接: ") + Redact::address(result.downloadUrl));
            // The result is captured by copy because this coroutine has ended when the timer
            // fires. Arming the timer does not wait either, so the socket steps proceed during the
            // 2 s.
            Clock::singleShot(updateDialogDelayMs, timerContext(),
                              [result]() { BackgroundInit::showForceUpdateDialog(result); });
        } else {
            Log::print(QStringLiteral("✅ [VERSION] 当前版本已是最新，无需更新"));
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ [VERSION] 版本检查失败: ") + errorOf(std::current_exception()));
    }
}

// The steps that need the token and the server device id. Each has a guard of its own:
// a failure is logged and the next step still runs.
QCoro::Task<> runLoggedInSteps(WebSocketService *socketService, WebSocketManager *socketManager,
                               EnhancedSyncManager &syncManager, QString serverDeviceId, QString token)
{
    // The device id and the token are by-value parameters and therefore live in this coroutine's
    // frame across the awaits below, whatever happens to the caller's strings.
    try {
        QCoro::Task<> initializing = syncManager.initialize();
        co_await initializing;
    } catch (...) {
        Log::print(QStringLiteral("❌ 增强同步管理器初始化失败: ") + errorOf(std::current_exception()));
    }

    try {
        QCoro::Task<bool> connecting = socketManager->initialize(serverDeviceId, token);
        const bool connected = co_await connecting;
        if (connected) {
            Log::print(QStringLiteral("✅ WebSocket管理器连接成功"));
            // The follow-up outlives this coroutine. Should the manager be destroyed in the
            // meantime, the QPointer turns null, isConnected answers false and onConnected is not
            // reached.
            QPointer<WebSocketManager> manager(socketManager);
            BackgroundInit::startConnectionFollowUp(
                [manager]() { return manager && manager->connectionState() == ConnectionState::Connected; },
                [manager]() {
                    // Needs no null check: startConnectionFollowUp calls this right after
                    // isConnected has answered true, within the same timeout.
                    manager->performAppResumeSync();
                    manager->requestUnreadCounts();
                });
        } else {
            Log::print(QStringLiteral("❌ WebSocket管理器连接失败"));
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ WebSocket管理器初始化失败: ") + errorOf(std::current_exception()));
    }

    // Runs whatever became of the manager's connection above; the two connections do not depend on
    // each other here.
    try {
        QCoro::Task<> connecting = socketService->connect();
        co_await connecting;
    } catch (...) {
        Log::print(QStringLiteral("❌ 传统WebSocket连接失败: ") + errorOf(std::current_exception()));
    }

    try {
        QCoro::Task<EnhancedSyncResult> syncing = syncManager.performAppStartupSync();
        const EnhancedSyncResult result = co_await syncing;
        if (result.succeeded) {
            Log::print(QStringLiteral("✅ 增强离线消息同步完成: 获取") + QString::number(result.fetchedCount)
                       + QStringLiteral("条，处理") + QString::number(result.processedCount)
                       + QStringLiteral("条消息"));
            Log::print(QStringLiteral("🔄 同步阶段: ") + result.phases.join(QStringLiteral(", ")));
            // With 0 messages fetched the unread counts are not asked for at this point; with 12
            // they are, in addition to the request the connection follow-up makes by itself.
            if (result.fetchedCount > 0)
                socketManager->requestUnreadCounts();
        } else {
            Log::print(QStringLiteral("⚠️ 增强离线消息同步失败: ")
                       + result.errorMessage.value_or(QString()));
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ 增强离线消息同步出错: ") + errorOf(std::current_exception()));
    }
}

// What the first steps read, for the steps after the share service's pause.
struct StartReadings
{
    // These are values, not references, because the coroutine that reads them has finished by the
    // time the share service's callback uses them.
    std::optional<QString> lastVersion;
    std::optional<QString> token;
    std::optional<QString> serverDeviceId;
};

// Shared by both halves of the sequence, so a failure before the share service's pause and one
// after it leave the same kind of log line.
void logInitializationFailure(std::exception_ptr error)
{
    Log::print(QStringLiteral("❌ 后台初始化失败: ") + errorOf(error));
}

QCoro::Task<> initializeAfterShareService(StartReadings readings);

// The steps after the share service's pause, under the guard of the whole sequence.
QCoro::Task<> continueInitialization(StartReadings readings)
{
    // An exception from the inner coroutine comes out of the co_await and has to stop here, as the
    // timer callback that starts this one awaits nothing.
    try {
        QCoro::Task<> continuing = initializeAfterShareService(std::move(readings));
        co_await continuing;
    } catch (...) {
        logInitializationFailure(std::current_exception());
    }
}

// The sequence up to the share service; its timer runs the rest once its pause is over,
// so that no step waits suspended through the pause (a program ended within it would
// never resume it). The steps without a guard of their own (the reads, storing the
// version mark, the maintenance) end the initialisation when they fail.
QCoro::Task<> initializeInOrder()
{
    Log::print(QStringLiteral("🚀 开始后台初始化..."));
    Preferences &preferences = Preferences::instance();
    // The services are made here, in the order of the start, though most of them are
    // used only after the pause.
    LocalStorageService::instance();

    // This comparison just logs the upgrade. A stored "1.0.0" prints the change to the built-in
    // version, while a first start with nothing stored prints nothing. The new mark is written
    // much later, after the login steps.
    const std::optional<QString> lastVersion = preferences.getString(PreferenceKeys::lastAppVersion);
    if (lastVersion && *lastVersion != BackgroundInit::builtInVersion)
        Log::print(QStringLiteral("📱 检测到应用升级: ") + *lastVersion + QStringLiteral(" -> ")
                   + BackgroundInit::builtInVersion);

    // A local object of the coroutine, kept in its frame until the four reads below are done. The
    // callback captures their results and not the service.
    DeviceAuthService authService;
    WebSocketService::instance();
    WebSocketManager::instance();
    EnhancedSyncManager::instance();
    SystemShareService *shareService = &SystemShareService::instance();

    QCoro::Task<LocalDeviceInfo> describing = authService.getDeviceInfo();
    const LocalDeviceInfo deviceInfo = co_await describing;
    Log::print(QStringLiteral("当前设备UUID: ") + deviceInfo.deviceId);

    // This answer is for the log. What later decides about the sockets is whether a token and a
    // server device id were found.
    QCoro::Task<bool> checkingLogin = authService.isLoggedIn();
    const bool loggedIn = co_await checkingLogin;
    Log::print(loggedIn ? QStringLiteral("🔐 设备登录状态: 已登录") : QStringLiteral("🔐 设备登录状态: 未登录"));

    QCoro::Task<std::optional<QString>> readingToken = authService.getAuthToken();
    const std::optional<QString> token = co_await readingToken;
    QCoro::Task<std::optional<QString>> readingDeviceId = authService.getServerDeviceId();
    const std::optional<QString> serverDeviceId = co_await readingDeviceId;

    // The share service first: its link subscription must be in place before anything
    // else of the start can hand it a link, and its pause holds up the later steps.
    shareService->initialize([readings = StartReadings{lastVersion, token, serverDeviceId}]() {
        // Passes a copy of the captured readings, which the coroutine keeps in its own frame, so
        // the callback may be destroyed while the later steps are suspended.
        continueInitialization(readings);
    });
}

QCoro::Task<> initializeAfterShareService(StartReadings readings)
{
    Preferences &preferences = Preferences::instance();
    LocalStorageService &storage = LocalStorageService::instance();
    WebSocketService *socketService = &WebSocketService::instance();
    WebSocketManager *socketManager = &WebSocketManager::instance();
    EnhancedSyncManager &syncManager = EnhancedSyncManager::instance();
    // References into the by-value parameter, which stays in this coroutine's frame until the end;
    // nothing below may move from it.
    const std::optional<QString> &lastVersion = readings.lastVersion;
    const std::optional<QString> &token = readings.token;
    const std::optional<QString> &serverDeviceId = readings.serverDeviceId;

    // Not part of the fixed order: once its 500 ms are over, the probe can run while one of the
    // steps below is suspended.
    Clock::singleShot(networkProbeDelayMs, timerContext(), []() { runNetworkProbe(); });

    QCoro::Task<> checkingVersion = runVersionCheck();
    co_await checkingVersion;

    // One missing value is enough to skip the block. The version mark is skipped with it, so an
    // upgrade is reported again at each start until one has both values. The maintenance below
    // runs in either case.
    if (!token || !serverDeviceId) {
        Log::print(QStringLiteral("⚠️ 缺少认证信息，跳过WebSocket初始化和消息同步"));
    } else {
        QCoro::Task<> runningSteps =
            runLoggedInSteps(socketService, socketManager, syncManager, *serverDeviceId, *token);
        co_await runningSteps;

        // Reached even when login steps failed, since those failures were caught inside
        // runLoggedInSteps. No mark or "1.0.0" leads to a write; a mark equal to the built-in
        // version saves it.
        if (!lastVersion || *lastVersion != BackgroundInit::builtInVersion) {
            preferences.setString(PreferenceKeys::lastAppVersion, BackgroundInit::builtInVersion);
            // setString alone does not tell whether the value was stored; the awaited answer does.
            // False becomes an exception, which ends the sequence before the maintenance and is
            // logged by continueInitialization.
            QCoro::Task<bool> storing = preferences.written();
            const bool stored = co_await storing;
            if (!stored)
                throw AppError(QStringLiteral("无法保存应用版本"));
            Log::print(QStringLiteral("✅ 已保存当前应用版本: ") + BackgroundInit::builtInVersion);
        }
    }

    QCoro::Task<> cleaning = storage.cleanupOldData();
    co_await cleaning;
    // Measured after the clean-up has finished, so the logged size is what remains.
    QCoro::Task<StorageInfo> measuring = storage.getStorageInfo();
    const StorageInfo usage = co_await measuring;
    Log::print(QStringLiteral("💾 存储使用情况: ") + QString::number(usage.totalSize) + QStringLiteral(" bytes"));
    Log::print(QStringLiteral("🧹 数据维护完成"));

    Log::print(QStringLiteral("🎉 后台初始化完成"));
}

} // namespace

namespace BackgroundInit {

void start()
{
    // A QCoro task starts at once and runs to its first real suspension before this call returns,
    // so services may already have been made when the share check's 3 s begin.
    performBackgroundInitialization();
    checkShareIntentAfterStartup();
}

// Writes the log lines and arms nothing; the timer belongs to checkShareIntentAfterStartup.
void announceDeferredShareCheck()
{
    Log::print(QStringLiteral("📤 分享Intent检查将在应用启动后进行"));
    Log::print(QStringLiteral("⏳ 等待应用完成启动..."));
}

QCoro::Task<> performBackgroundInitialization()
{
    try {
        // This guard reaches as far as the share service's start. The steps after the pause run
        // outside this task, under the guard of continueInitialization.
        QCoro::Task<> initializing = initializeInOrder();
        co_await initializing;
    } catch (...) {
        logInitializationFailure(std::current_exception());
    }
}

void checkShareIntentAfterStartup()
{
    Log::print(QStringLiteral("🔍 开始延迟检查分享Intent..."));
    // The pause is a timer of the application, not a sleep inside the check: a program
    // ended within it (a share launch that is sent at once, a quit) deletes the timer with
    // the application, where a check suspended in a sleep would never be resumed and its
    // frames never freed.
    Clock::singleShot(shareCheckDelayMs, timerContext(), []() { checkShareIntent(); });
}

QCoro::Task<> checkShareIntent()
{
    // Stays false on a timeout and on an answer without a value, so both go on to the "no share"
    // branch; an exception leaves earlier, without a result line.
    bool isShare = false;
    try {
        QCoro::Task<std::optional<QVariant>> asking =
            ShareMethodChannel::instance().invokeMethodWithin(QStringLiteral("isShareIntent"), shareCheckLimitMs);
        const std::optional<QVariant> answer = co_await asking;
        // Two layers of absence: an empty optional means that the 10 s ran out, an invalid or null
        // QVariant inside it that the host answered without a value.
        if (!answer) {
            Log::print(QStringLiteral("❌ 检查分享Intent超时"));
        } else if (answer->isValid() && !answer->isNull()) {
            // toBool would also turn a number 1 or a text such as "yes" into true, so the type is
            // checked first. The exception lands in the catch below.
            if (answer->typeId() != QMetaType::Bool)
                throw AppError(QStringLiteral("isShareIntent 的回答不是布尔值"));
            isShare = answer->toBool();
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ 延迟检查分享Intent失败: ") + errorOf(std::current_exception()));
        Log::print(QStringLiteral("❌ 错误堆栈: ") + currentStackTrace());
        co_return;
    }

    Log::print(QStringLiteral("🔍 延迟分享Intent检查结果: ") + boolText(isShare));
    if (!isShare) {
        Log::print(QStringLiteral("❌ 未检测到分享Intent，继续正常流程"));
        co_return;
    }
    Log::print(QStringLiteral("✅ 检测到分享Intent，导航到分享处理界面"));
    // Looked up after the await, when the window may have come or gone. Unlike the update dialog,
    // a missing navigator is not retried here.
    if (RootNavigator *navigator = RootNavigator::current())
        navigator->replaceWithShareStatusScreen();
    else
        Log::print(QStringLiteral("❌ 无法获取导航上下文，分享Intent处理失败"));
}

void showForceUpdateDialog(const VersionCheckResult &result)
{
    RootNavigator *navigator = RootNavigator::current();
    if (!navigator) {
        Log::print(QStringLiteral("❌ [VERSION] 无法获取导航上下文，延迟显示对话框..."));
        // The parameter refers to the caller's object, which may be gone a second later, so each
        // retry carries its own copy.
        Clock::singleShot(updateDialogRetryMs, timerContext(), [result]() { showForceUpdateDialog(result); });
        return;
    }
    Log::print(QStringLiteral("🚀 [VERSION] 准备显示强制升级对话框..."));
    // The retry callback closes a loop: it checks again, and checkVersionAgain comes back here as
    // long as an update is still needed.
    navigator->showForceUpdateDialog(result, []() {
        Log::print(QStringLiteral("🔄 [VERSION] 用户点击重试，重新检查版本..."));
        checkVersionAgain();
    });
}

// Differs from the check at start-up in showing the dialog without the 2 s pause, since the user
// is waiting for the answer.
QCoro::Task<> checkVersionAgain()
{
    Log::print(QStringLiteral("🔍 [VERSION] 重新检查应用版本..."));
    try {
        QCoro::Task<VersionCheckResult> checking = AppVersionService::checkForUpdate();
        const VersionCheckResult result = co_await checking;
        if (result.needsUpdate)
            showForceUpdateDialog(result);
        else
            Log::print(QStringLiteral("✅ [VERSION] 当前版本已是最新"));
    } catch (...) {
        Log::print(QStringLiteral("❌ [VERSION] 重新检查版本失败: ") + errorOf(std::current_exception()));
    }
}

void startConnectionFollowUp(std::function<bool()> isConnected, std::function<void()> onConnected)
{
    ClockTimer *timer = Clock::instance()->createTimer(timerContext());
    timer->setSingleShot(false);
    QObject::connect(timer, &ClockTimer::timeout, timer,
                     [timer, isConnected = std::move(isConnected), onConnected = std::move(onConnected)]() {
                         // A false answer leaves the timer running, with no limit on the number of
                         // attempts.
                         if (!isConnected())
                             return;
                         // Stopped before the callback, so that an event loop run inside it cannot
                         // trigger a second call. deleteLater rather than delete, because the
                         // timer is the sender of the running signal and its connection holds this
                         // lambda with onConnected.
                         timer->stop();
                         timer->deleteLater();
                         onConnected();
                     });
    // The first question comes after 5 s and not at once: with two false answers and then a true
    // one, onConnected runs about 15 s after this call.
    timer->start(connectionFollowUpMs);
}

} // namespace BackgroundInit
