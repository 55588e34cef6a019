/*
 * Runs the application's background start-up against a relay server and judges it mainly by its
 * log: a capture sink appends each line to m_lines, where tests look for presence, order and
 * absence. Two kinds of time are in play. Delays run on a manual clock and pass only when a test
 * advances it, while network replies take real time and are awaited with the QTRY macros. init
 * must install the clock and clear the stored data before a test touches a service, and cleanup
 * stops the services before it removes the clock.
 */
#include "models/AppRoot.h"
#include "main/BackgroundInit.h"
#include "main/RootNavigator.h"
#include "main/Startup.h"
#include "platform/HostName.h"
#include "platform/Preferences.h"
#include "platform/ShareMethodChannel.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "services/DeviceAuthService.h"
#include "services/NetworkOptimizationService.h"
#include "services/SystemShareService.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

// Records what start-up asks of the user interface without opening anything. The retry callback is
// kept so that a test can play the user who presses the button.
class FakeNavigator : public RootNavigator
{
public:
    void showForceUpdateDialog(const VersionCheckResult &result, std::function<void()> onRetry) override
    {
        dialogs.append(result);
        // Each new dialog replaces the callback of the one before.
        retry = std::move(onRetry);
    }
    void replaceWithShareStatusScreen() override { ++shareScreens; }

    QList<VersionCheckResult> dialogs;
    std::function<void()> retry;
    int shareScreens = 0;
};

} // namespace

class BackgroundInitTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The sink stays installed across all tests of the class; init only empties the list it fills.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        Log::setCaptureSink([this](const QString &line) { m_lines.append(line); });
    }

    // Runs before each table row too, so no row sees the preferences or log lines of another.
    void init()
    {
        m_relay.useAsServer();
        TestEnvironment::wipeAppData();
        // A fixed name keeps the results independent of the machine the tests run on.
        HostName::setReader([](QString *) { return std::optional<QString>(QStringLiteral("testhost")); });
        m_clock = std::make_unique<ManualClock>();
        Clock::setInstance(m_clock.get());
        // Cleared last, so that lines logged during the preparation do not count as start-up
        // output.
        m_lines.clear();
    }

    void cleanup()
    {
        // The connection and its timers end with the test that made them.
        WebSocketManager::instance().disconnect();
        NetworkOptimizationService::instance().stopNetworkMonitoring();
        // The navigators are locals of the tests, so the pointer to one must not carry over into
        // the next test.
        RootNavigator::setCurrent(nullptr);
        ShareMethodChannel::instance().setHandler({});
        HostName::setReader({});
        // The clock is installed as a bare pointer to the object m_clock owns, so it is withdrawn
        // before that object is destroyed.
        Clock::setInstance(nullptr);
        m_clock.reset();
    }

    // The sink's lambda captures this and must not outlive the test object.
    void cleanupTestCase() { Log::setCaptureSink(nullptr); }

    // "expected" lists line beginnings in the order they must appear, with other lines allowed
    // between them; "absent" lists beginnings that may not appear at all. "markAfter" is the
    // stored app version once the run is over, empty when there is none.
    void runsInOrder_data()
    {
        QTest::addColumn<QString>("lastVersion");
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("markAfter");
        QTest::addColumn<bool>("unwritable");

        const QString start = QStringLiteral("🚀 开始后台初始化...");
        const QString upgrade = QStringLiteral("📱 检测到应用升级: 1.0.0 -> 1.1.0");
        const QString uuid = QStringLiteral("当前设备UUID: 83ca390e-903a-58a2-91f5-8ed72a5adc0a");
        const QString loggedIn = QStringLiteral("🔐 设备登录状态: 已登录");
        const QString loggedOut = QStringLiteral("🔐 设备登录状态: 未登录");
        const QString version = QStringLiteral("📊 [VERSION] 版本检查结果: VersionCheckResult(needsUpdate: false, "
                                               "isForceUpdate: false, currentVersion: 1.1.0, latestVersion: 1.1.0)");
        const QString latest = QStringLiteral("✅ [VERSION] 当前版本已是最新，无需更新");
        const QString shared = QStringLiteral("✅ 系统分享服务初始化完成");
        const QString missing = QStringLiteral("⚠️ 缺少认证信息，跳过WebSocket初始化和消息同步");
        const QString saved = QStringLiteral("✅ 已保存当前应用版本: 1.1.0");
        const QString done = QStringLiteral("🎉 后台初始化完成");
        const QString managerUp = QStringLiteral("✅ WebSocket管理器连接成功");
        const QString synced = QStringLiteral("✅ 增强离线消息同步完成: 获取0条，处理0条消息");
        // This text and the next are only beginnings. Lines are matched by how they start, so what
        // follows the colon is left open.
        const QString phases = QStringLiteral("🔄 同步阶段: ");
        const QString usage = QStringLiteral("💾 存储使用情况: ");
        const QString failed = QStringLiteral("❌ 后台初始化失败: Exception: 无法保存应用版本");

        // Without credentials the connection is skipped and the version is not stored, so the mark
        // stays empty.
        QTest::newRow("first start") << QString() << false << false
                                     << QStringList{start, uuid, loggedOut, shared, version, latest, missing, usage, done}
                                     << QStringList{upgrade, saved, managerUp} << QString() << false;
        // A token alone counts as logged in but does not suffice for the connection. The mark
        // stays at 1.0.0, so the upgrade is not yet recorded as handled.
        QTest::newRow("token only, after upgrade")
            << "1.0.0" << true << false
            << QStringList{start, upgrade, uuid, loggedIn, shared, version, latest, missing, usage, done}
            << QStringList{saved, managerUp} << "1.0.0" << false;
        // The reverse case: a device record without a token is reported as logged out.
        QTest::newRow("device record only") << QString() << false << true
                                            << QStringList{start, uuid, loggedOut, shared, version, missing, usage, done}
                                            << QStringList{saved, managerUp} << QString() << false;
        // With both credentials and an older mark, the new version is saved, and only after the
        // messages were synchronised.
        QTest::newRow("logged in, after upgrade")
            << "1.0.0" << true << true
            << QStringList{start, upgrade, uuid, loggedIn, shared, version, latest, managerUp, synced, phases, saved, usage, done}
            << QStringList{missing} << "1.1.0" << false;
        // The mark already equals the running version, so neither the upgrade line nor the save
        // line may appear.
        QTest::newRow("logged in, same version")
            << "1.1.0" << true << true << QStringList{start, uuid, loggedIn, shared, version, managerUp, synced, usage, done}
            << QStringList{upgrade, saved, missing} << "1.1.0" << false;
        // The mark cannot be stored: the initialisation ends there, before the maintenance.
        QTest::newRow("mark not stored") << "1.0.0" << true << true
                                         << QStringList{start, upgrade, loggedIn, shared, managerUp, synced, failed}
                                         << QStringList{saved, usage, done} << "1.0.0" << true;
    }
    // Stores the row's starting state, runs the initialisation, then compares the log, the stored
    // mark and the connection as both the client and the relay see it.
    void runsInOrder()
    {
        QFETCH(QString, lastVersion);
        QFETCH(bool, token);
        QFETCH(bool, device);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, absent);
        QFETCH(QString, markAfter);
        QFETCH(bool, unwritable);
        // Done for each row, even those without credentials, so that such a row stays offline by
        // the client's own decision and not because the relay does not know the device.
        m_relay.control("socket-register-device", {{"deviceId", "7"}, {"token", "stored-token-abcdef"}});
        Preferences &preferences = Preferences::instance();
        // An empty column means that the key is not written at all, as on a first start.
        if (!lastVersion.isEmpty())
            preferences.setString("last_app_version", lastVersion);
        if (token)
            preferences.setString("auth_token", "stored-token-abcdef");
        if (device)
            preferences.setString("server_device_data", "{\"id\":\"7\"}");
        if (unwritable) {
            // Stored while writing still works, so the device id is already there when the file
            // becomes unwritable.
            preferences.setString("device_id", "83ca390e-903a-58a2-91f5-8ed72a5adc0a");
            // A write still under way could put the file back after its removal below.
            QVERIFY(QCoro::waitFor(preferences.written()));
            // A directory where the preferences file belongs: every later write fails.
            QFile::remove(preferences.filePath());
            QVERIFY(QDir().mkpath(preferences.filePath()));
        }

        runInitialization();

        // Gives the index of the first line at or after "from" that begins with the text, or -1.
        const auto startingWith = [this](const QString &text, qsizetype from) {
            for (qsizetype i = from; i < m_lines.size(); ++i) {
                if (m_lines.at(i).startsWith(text))
                    return i;
            }
            return qsizetype(-1);
        };
        // Each search starts behind the previous match: a hit at index 4 makes the next search
        // begin at 5. That enforces the order and keeps one log line from serving two entries.
        qsizetype from = 0;
        for (const QString &line : expected) {
            const qsizetype at = startingWith(line, from);
            QVERIFY2(at >= 0, qPrintable("missing or out of order: " + line));
            from = at + 1;
        }
        // Searched from the start of the log, since an unwanted line is wrong wherever it stands.
        for (const QString &line : absent)
            QVERIFY2(startingWith(line, 0) < 0, qPrintable("unexpected: " + line));
        // The row with the unwritable file ends in a failure line by design; in the others no line
        // may carry the failure sign.
        if (!unwritable) {
            const QStringList failures = m_lines.filter(QStringLiteral("❌"));
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        }
        // A missing key reads as empty, which is what the first rows expect. After a failed store
        // the old version must still be the one read back.
        QCOMPARE(preferences.getString("last_app_version").value_or(QString()), markAfter);
        // Without credentials start-up makes no connection attempt of its own.
        const bool loggedInStart = token && device;
        QCOMPARE(WebSocketManager::instance().connectionState(),
                 loggedInStart ? ConnectionState::Connected : ConnectionState::Disconnected);
        // The relay notices a connection a little later than the client, hence the retrying
        // comparison.
        QTRY_COMPARE(onlineDevices(), loggedInStart ? QStringList{"7"} : QStringList{});
        // The stored token must not reach the log in any line, whatever the row.
        for (const QString &line : std::as_const(m_lines))
            QVERIFY(!line.contains("stored-token-abcdef"));

        // The network probe starts 500 ms later, on its own.
        QVERIFY(!m_lines.contains(QStringLiteral("🌐 启动网络优化服务...")));
        m_clock->advance(500);
        // The clock only ends the delay; the service itself may need some turns of the event loop
        // to report that it is running.
        QTRY_VERIFY(m_lines.contains(QStringLiteral("✅ 网络优化服务已启动")));
        QVERIFY(NetworkOptimizationService::instance().isMonitoring());
    }

    // With no navigator set, the dialog is attempted at 2000 ms and then every 1000 ms. The
    // navigator installed after the attempt at 3000 ms is found by the one at 4000 ms.
    void updateDialogWaitsForNavigator()
    {
        const QJsonObject newer{{"path", "/api/app/version-check"},
                                {"body", QJsonObject{{"latest_version", "9.0.0"}, {"download_url", "https://example.com/v9"}}}};
        // Replaces a single reply. The version check after that gets the relay's normal answer,
        // which the second retry below relies on.
        m_relay.control("nextReply", newer);
        runInitialization();
        QVERIFY(m_lines.contains(QStringLiteral("📱 [VERSION] 发现新版本: 9.0.0")));
        QVERIFY(m_lines.contains(QStringLiteral("🔒 [VERSION] 强制升级: false")));
        QVERIFY(m_lines.contains(QStringLiteral("🔗 [VERSION] 下载链接: https://example.com/v9")));

        const QString waiting = QStringLiteral("❌ [VERSION] 无法获取导航上下文，延迟显示对话框...");
        // Stops one millisecond short of the first attempt, so that the next step pins the delay
        // to exactly 2000 ms.
        m_clock->advance(1999);
        QCOMPARE(m_lines.count(waiting), 0);
        m_clock->advance(1);
        QCOMPARE(m_lines.count(waiting), 1);
        m_clock->advance(1000);
        QCOMPARE(m_lines.count(waiting), 2);

        FakeNavigator navigator;
        RootNavigator::setCurrent(&navigator);
        m_clock->advance(1000);
        QCOMPARE(navigator.dialogs.size(), 1);
        QCOMPARE(navigator.dialogs.first().latestVersion, QStringLiteral("9.0.0"));
        QVERIFY(m_lines.contains(QStringLiteral("🚀 [VERSION] 准备显示强制升级对话框...")));
        // Once the dialog is open the attempts end: five more seconds bring neither a second
        // dialog nor another waiting line.
        m_clock->advance(5000);
        QCOMPARE(navigator.dialogs.size(), 1);
        QCOMPARE(m_lines.count(waiting), 2);

        // Retry: a check that still finds the newer version opens the dialog again; one
        // that does not only logs.
        m_relay.control("nextReply", newer);
        navigator.retry();
        QVERIFY(m_lines.contains(QStringLiteral("🔄 [VERSION] 用户点击重试，重新检查版本...")));
        // The repeated check goes over the network, so the second dialog appears only after the
        // reply.
        QTRY_COMPARE(navigator.dialogs.size(), 2);
        // This is the callback that came with the second dialog.
        navigator.retry();
        QTRY_VERIFY(m_lines.contains(QStringLiteral("✅ [VERSION] 当前版本已是最新")));
        QCOMPARE(navigator.dialogs.size(), 2);
    }

    // "host" names the way the platform side answers, and "none" leaves it without a handler.
    // "waitMs" is the exact clock time at which the first expected line may appear.
    void shareIntentCheck_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("navigator");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("shareScreens");
        const QString yes = QStringLiteral("🔍 延迟分享Intent检查结果: true");
        const QString no = QStringLiteral("🔍 延迟分享Intent检查结果: false");
        const QString detected = QStringLiteral("✅ 检测到分享Intent，导航到分享处理界面");
        const QString normal = QStringLiteral("❌ 未检测到分享Intent，继续正常流程");
        const QString failed = QStringLiteral("❌ 延迟检查分享Intent失败: ");
        QTest::newRow("share, navigator") << "true" << true << 3000 << QStringList{yes, detected} << 1;
        // The share is detected, but without a navigator the screen cannot be opened and the run
        // ends with an error line.
        QTest::newRow("share, no navigator")
            << "true" << false << 3000 << QStringList{yes, detected, QStringLiteral("❌ 无法获取导航上下文，分享Intent处理失败")}
            << 0;
        QTest::newRow("no share") << "false" << true << 3000 << QStringList{no, normal} << 0;
        // An empty answer counts as "no share", whereas a value of another type, as in the next
        // row, is an error.
        QTest::newRow("nothing") << "null" << true << 3000 << QStringList{no, normal} << 0;
        QTest::newRow("not a boolean") << "text" << true << 3000
                                       << QStringList{failed + "Exception: isShareIntent 的回答不是布尔值"} << 0;
        QTest::newRow("host error") << "error" << true << 3000 << QStringList{failed + "Exception: host failed"} << 0;
        QTest::newRow("no host") << "none" << true << 3000
                                 << QStringList{failed + "Exception: MissingPluginException(No implementation found for "
                                                         "method isShareIntent on channel com.velmora.app/share)"}
                                 << 0;
        // The 3000 ms pause is followed by a 10000 ms limit on the answer, hence 13000. A timeout
        // then continues as if there were no share.
        QTest::newRow("silent host") << "silent" << true << 13000
                                     << QStringList{QStringLiteral("❌ 检查分享Intent超时"), no, normal} << 0;
    }
    void shareIntentCheck()
    {
        QFETCH(QString, host);
        QFETCH(bool, navigator);
        QFETCH(int, waitMs);
        QFETCH(QStringList, expected);
        QFETCH(int, shareScreens);
        if (host != QLatin1String("none")) {
            // Stands in for the platform side. A method other than the expected one throws, so a
            // wrong call shows up as a failure line the row does not expect.
            ShareMethodChannel::instance().setHandler([host](QString method, QVariant) -> QCoro::Task<QVariant> {
                if (method != QLatin1String("isShareIntent"))
                    throw AppError(QStringLiteral("unexpected method"));
                // An hour on the manual clock lies far beyond the 13000 ms the test advances, so
                // the answer does not come in time.
                if (host == QLatin1String("silent"))
                    co_await Clock::sleep(3600 * 1000);
                if (host == QLatin1String("error"))
                    throw AppError(QStringLiteral("host failed"));
                if (host == QLatin1String("text"))
                    co_return QVariant(QStringLiteral("yes"));
                if (host == QLatin1String("null"))
                    co_return QVariant();
                // Only "true" and "false" get this far; the comparison turns the name into the
                // boolean.
                co_return QVariant(host == QLatin1String("true"));
            });
        }
        FakeNavigator fake;
        if (navigator)
            RootNavigator::setCurrent(&fake);

        BackgroundInit::checkShareIntentAfterStartup();
        QVERIFY(m_lines.contains(QStringLiteral("🔍 开始延迟检查分享Intent...")));
        // The pause is owned by the application: a program that ends within it leaves
        // nothing waiting (a wait that nothing owns would hold the check's frames for good).
        QCOMPARE(m_clock->unownedTimerCount(), 0);
        // One millisecond before the due time nothing may be logged yet; the step after it makes
        // the outcome due.
        m_clock->advance(waitMs - 1);
        QCOMPARE(m_lines.indexOf(expected.first()), -1);
        m_clock->advance(1);
        QTRY_VERIFY(m_lines.contains(expected.last()));

        // Same ordered search as in runsInOrder, but here whole lines must be equal.
        qsizetype from = 0;
        for (const QString &line : expected) {
            const qsizetype at = m_lines.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable("missing or out of order: " + line));
            from = at + 1;
        }
        // Also checked in the failing rows, where the share screen must not have been opened.
        QCOMPARE(fake.shareScreens, shareScreens);
        if (host == QLatin1String("error"))
            QVERIFY(!m_lines.filter(QStringLiteral("❌ 错误堆栈: ")).isEmpty());
    }

    // The follow-up asks its first function every 5000 ms and calls the second once when the
    // answer is true. Here the ticks at 5000 and 10000 say no and the one at 15000 says yes;
    // another minute must add neither a tick nor a call.
    void connectionFollowUpRunsOnce()
    {
        int ticks = 0;
        int resumed = 0;
        BackgroundInit::startConnectionFollowUp([&ticks]() { return ++ticks >= 3; }, [&resumed]() { ++resumed; });
        m_clock->advance(10000);
        QCOMPARE(ticks, 2);
        QCOMPARE(resumed, 0);
        m_clock->advance(5000);
        QCOMPARE(resumed, 1);
        m_clock->advance(60000);
        QCOMPARE(ticks, 3);
        QCOMPARE(resumed, 1);
    }

    // A missed message makes start-up itself ask for the unread counts once; with nothing missed
    // it does not ask.
    void followUpAfterStartupSync_data()
    {
        QTest::addColumn<int>("waiting");
        QTest::addColumn<int>("unreadRequestsAtStart");
        QTest::newRow("nothing missed") << 0 << 0;
        QTest::newRow("one message missed") << 1 << 1;
    }
    void followUpAfterStartupSync()
    {
        QFETCH(int, waiting);
        QFETCH(int, unreadRequestsAtStart);
        // Registers before start-up runs, so that the initialisation finds credentials and
        // connects.
        DeviceAuthService auth(m_relay.baseUrl() + "/api");
        const RegisterResponse registered = QCoro::waitFor(auth.registerDevice());
        // Going through QVariant accepts the id both as a JSON number and as a string.
        const QString deviceId = registered.value("device").toObject().value("id").toVariant().toString();
        QVERIFY(!deviceId.isEmpty());
        // A second device opens a group, the tested device joins it, and a text is sent while the
        // tested device is not yet connected, so start-up has one message to fetch.
        if (waiting > 0) {
            m_relay.control("socket-register-device", {{"deviceId", "901"}, {"token", "sender-token-901"}});
            const QJsonObject group = m_relay
                                          .request("POST", "/api/device-auth/create-group", {{"groupName", "home"}},
                                                   "sender-token-901")
                                          .value("group")
                                          .toObject();
            m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", group.value("joinCode")}},
                            registered.value("token").toString());
            int status = 0;
            m_relay.request("POST", "/api/messages/" + deviceId + "/text", {{"content", "while you were away"}},
                            "sender-token-901", &status);
            // Integer division accepts any 2xx status, such as 200 or 201.
            QCOMPARE(status / 100, 2);
        }

        runInitialization();
        QVERIFY(m_lines.contains(QStringLiteral("✅ WebSocket管理器连接成功")));
        QVERIFY(m_lines.contains(QStringLiteral("✅ 增强离线消息同步完成: 获取%1条，处理%1条消息").arg(waiting)));
        QVERIFY(m_lines.contains(QStringLiteral("🎉 后台初始化完成")));
        // Sets the baseline for the checks below, which expect exactly one request more.
        QTRY_COMPARE(received(deviceId, "get_unread_counts"), unreadRequestsAtStart);
        QCOMPARE(received(deviceId, "app_resumed"), 0);

        // The follow-up's first tick finds the connection up: one resume sync and one
        // unread-count request, and the timer is gone.
        m_clock->advance(4999);
        // An event that must not come cannot be waited for, so a short real pause gives a wrongly
        // sent one time to reach the relay.
        QTest::qWait(100);
        QCOMPARE(received(deviceId, "app_resumed"), 0);
        m_clock->advance(1);
        QTRY_COMPARE(received(deviceId, "app_resumed"), 1);
        QTRY_COMPARE(received(deviceId, "get_unread_counts"), unreadRequestsAtStart + 1);
        // Room for six more 5000 ms ticks; a timer still running would raise the counts.
        m_clock->advance(30000);
        QTest::qWait(200);
        QCOMPARE(received(deviceId, "app_resumed"), 1);
        QCOMPARE(received(deviceId, "get_unread_counts"), unreadRequestsAtStart + 1);
    }

    // The first look-up creates a notifier and sets its loading going, later look-ups return the
    // same object, and the root destroys both notifiers when it goes.
    void rootNotifiersStartOnFirstLookUp()
    {
        DeviceAuthService auth(m_relay.baseUrl() + "/api");
        const RegisterResponse registered = QCoro::waitFor(auth.registerDevice());
        m_relay.request("POST", "/api/device-auth/create-group", {{"groupName", "desk"}},
                        registered.value("token").toString());

        // Declared outside the block so that they outlive the root. A QPointer becomes null when
        // its object is deleted, which is what the last two checks read.
        QPointer<GroupProvider> groups;
        QPointer<AuthProvider> login;
        {
            AppRoot root;
            Startup::provideRootEntries(root);
            login = root.find<AuthProvider>();
            QVERIFY(login);
            QCOMPARE(root.find<AuthProvider>(), login.data());
            QTRY_VERIFY(login->isLoggedIn());
            groups = root.find<GroupProvider>();
            QVERIFY(groups);
            QCOMPARE(root.find<GroupProvider>(), groups.data());
            // Its initialisation runs by itself after the look-up.
            QTRY_VERIFY(groups->groups().has_value());
            QStringList names;
            // Held in a local so that the loop does not depend on how long the value behind
            // groups() lives.
            const QList<GroupRecord> loaded = *groups->groups();
            for (const GroupRecord &group : loaded)
                names.append(group.value("name").toString());
            QVERIFY2(names.contains("desk"), qPrintable(names.join(", ")));
            // Lets the loading finish before the root is destroyed at the end of the block.
            QTRY_VERIFY(!login->isLoading());
        }
        QVERIFY(!groups);
        QVERIFY(!login);
    }

    // At exit the root disposes its notifiers: the server hears the client's DISCONNECT
    // packet, not just a link that drops when the process goes.
    void rootSendsTheDisconnectPacket()
    {
        DeviceAuthService auth(m_relay.baseUrl() + "/api");
        const RegisterResponse registered = QCoro::waitFor(auth.registerDevice());
        const QString deviceId = registered.value("device").toObject().value("id").toVariant().toString();
        QVERIFY(!deviceId.isEmpty());
        // Asks the relay for the reasons it has recorded for this device, oldest ones included.
        const auto reasons = [this, &deviceId]() {
            return m_relay.control("socket-disconnect-reasons", {{"deviceId", deviceId}}).value("reasons").toArray();
        };
        // Earlier tests of this binary ran as the same device.
        const qsizetype earlier = reasons().size();
        {
            AppRoot root;
            Startup::provideRootEntries(root);
            QPointer<AuthProvider> login = root.find<AuthProvider>();
            QVERIFY(login);
            // These waits cover real network work and get 20 s instead of the 5 s that QTRY_VERIFY
            // allows.
            QTRY_VERIFY_WITH_TIMEOUT(login->isLoggedIn(), 20000);
            QPointer<GroupProvider> groups = root.find<GroupProvider>();
            QTRY_VERIFY_WITH_TIMEOUT(groups->groups().has_value(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!login->isLoading(), 20000);
            // The relay must have seen the device online first; otherwise the offline check after
            // the block would pass without a connection ever having existed.
            QTRY_VERIFY_WITH_TIMEOUT(onlineDevices().contains(deviceId), 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!onlineDevices().contains(deviceId), 20000);
        // Only reasons added by this test are compared: with 3 earlier entries, mid(3) leaves the
        // new ones, and there must be exactly one. Socket.IO gives this reason for a DISCONNECT
        // packet, and a different one when the transport just closes.
        QCOMPARE(reasons().toVariantList().mid(earlier), QVariantList{"client namespace disconnect"});
    }

private:
    // Runs the whole initialisation. The share service's 1.5 s pause runs on the manual
    // clock: nothing after it (the version check first) may start before it is over, and
    // nothing waits through it in a sleep that no object owns (a program ended within
    // the pause would leave that wait, and the start-up suspended on it, for good).
    void runInitialization()
    {
        BackgroundInit::performBackgroundInitialization();
        const QString listening = QStringLiteral("🔗 系统分享服务已开始监听app链接");
        const QString shareReady = QStringLiteral("✅ 系统分享服务初始化完成");
        const QString versionLine = QStringLiteral("📊 [VERSION] 版本检查结果: ");
        // Matches the beginning only, because the result printed after it differs between tests.
        const auto versionChecked = [this, &versionLine]() {
            for (const QString &line : std::as_const(m_lines)) {
                if (line.startsWith(versionLine))
                    return true;
            }
            return false;
        };
        // The sequence ends with its completion line or, when a step without a guard of
        // its own fails, with the failure.
        const auto finished = [this]() {
            return m_lines.contains(QStringLiteral("🎉 后台初始化完成"))
                   || !m_lines.filter(QStringLiteral("❌ 后台初始化失败: ")).isEmpty();
        };
        // Start-up either reaches the share service's pause or has ended before it. In the second
        // case there is no pause to step through.
        QTRY_VERIFY(finished() || m_lines.contains(listening));
        if (!finished()) {
            QCOMPARE(m_clock->unownedTimerCount(), 0);
            // Stops at 1499 ms of the 1500 ms pause, then leaves the event loop 50 real
            // milliseconds in which anything started too early would show.
            m_clock->advance(SystemShareService::initialLinkDelayMs - 1);
            QTest::qWait(50);
            QVERIFY(!m_lines.contains(shareReady));
            QVERIFY(!versionChecked());
            m_clock->advance(1);
            QTRY_VERIFY(m_lines.contains(shareReady));
        }
        // The steps after the pause talk to the relay in real time, hence the generous limit.
        QTRY_VERIFY_WITH_TIMEOUT(finished(), 30000);
        if (m_lines.contains(shareReady)) {
            QVERIFY(m_lines.indexOf(shareReady) > m_lines.indexOf(listening));
            // Goes through all lines before the share service's completion, since a version check
            // that ran too early would stand among them.
            for (qsizetype i = 0; i < m_lines.indexOf(shareReady); ++i)
                QVERIFY2(!m_lines.at(i).startsWith(versionLine), "the version check ran before the share service");
        }
    }

    // How often the device's sockets sent the event to the relay.
    int received(const QString &deviceId, const QString &event)
    {
        int count = 0;
        // Adds up over all the sockets the relay lists for the device, so a reconnect does not
        // hide earlier events.
        for (const QJsonValue &socket : m_relay.control("socket-status").value("sockets").toArray()) {
            if (socket["deviceId"].toVariant().toString() != deviceId)
                continue;
            for (const QJsonValue &item : socket["received"].toArray()) {
                // An entry is either an object with an "event" field or the bare event name.
                const QString name = item.isObject() ? item["event"].toString() : item.toString();
                count += name == event ? 1 : 0;
            }
        }
        return count;
    }

    // The ids of the devices the relay itself holds to be connected, as a check independent of the
    // client's own state.
    QStringList onlineDevices()
    {
        QStringList ids;
        for (const QJsonValue &id : m_relay.control("socket-status").value("online").toArray())
            ids.append(id.toString());
        return ids;
    }

    // One relay serves all tests of the class, so what it recorded for a device can still be there
    // in a later test.
    RelayFixture &m_relay = RelayFixture::shared();
    // Made anew in init and destroyed in cleanup, so each test starts with no timers left on it.
    std::unique_ptr<ManualClock> m_clock;
    // Filled by the capture sink in the order of logging, which is why positions in it can prove
    // the order of steps.
    QStringList m_lines;
};

VELMORA_TEST(BackgroundInitTest)
#include "BackgroundInitTest.moc"
