#include "main/BackgroundInit.h"
#include "main/RootNavigator.h"
#include "platform/HostName.h"
#include "platform/Preferences.h"
#include "platform/ShareMethodChannel.h"
#include "services/NetworkOptimizationService.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

class FakeNavigator : public RootNavigator
{
public:
    void showForceUpdateDialog(const VersionCheckResult &result, std::function<void()> onRetry) override
    {
        dialogs.append(result);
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
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        Log::setCaptureSink([this](const QString &line) { m_lines.append(line); });
    }

    void init()
    {
        m_relay.useAsServer();
        TestEnvironment::wipeAppData();
        HostName::setReader([](QString *) { return std::optional<QString>(QStringLiteral("testhost")); });
        m_clock = std::make_unique<ManualClock>();
        Clock::setInstance(m_clock.get());
        m_lines.clear();
    }

    void cleanup()
    {
        NetworkOptimizationService::instance()->stopNetworkMonitoring();
        RootNavigator::setCurrent(nullptr);
        ShareMethodChannel::instance().setHandler({});
        HostName::setReader({});
        Clock::setInstance(nullptr);
        m_clock.reset();
    }

    void cleanupTestCase() { Log::setCaptureSink(nullptr); }

    void runsInOrder_data()
    {
        QTest::addColumn<QString>("lastVersion");
        QTest::addColumn<bool>("token");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("markAfter");

        const QString start = QStringLiteral("🚀 开始后台初始化...");
        const QString upgrade = QStringLiteral("📱 检测到应用升级: 1.0.0 -> 1.1.0");
        const QString uuid = QStringLiteral("当前设备UUID: 83ca390e-903a-58a2-91f5-8ed72a5adc0a");
        const QString loggedIn = QStringLiteral("🔐 设备登录状态: 已登录");
        const QString loggedOut = QStringLiteral("🔐 设备登录状态: 未登录");
        const QString version = QStringLiteral("📊 [VERSION] 版本检查结果: VersionCheckResult(needsUpdate: false, "
                                               "isForceUpdate: false, currentVersion: 1.1.0, latestVersion: 1.1.0)");
        const QString latest = QStringLiteral("✅ [VERSION] 当前版本已是最新，无需更新");
        const QString missing = QStringLiteral("⚠️ 缺少认证信息，跳过WebSocket初始化和消息同步");
        const QString saved = QStringLiteral("✅ 已保存当前应用版本: 1.1.0");
        const QString done = QStringLiteral("🎉 后台初始化完成");

        QTest::newRow("first start") << QString() << false << false
                                     << QStringList{start, uuid, loggedOut, version, latest, missing, done}
                                     << QStringList{upgrade, saved} << QString();
        QTest::newRow("token only, after upgrade")
            << "1.0.0" << true << false << QStringList{start, upgrade, uuid, loggedIn, version, latest, missing, done}
            << QStringList{saved} << "1.0.0";
        QTest::newRow("device record only") << QString() << false << true
                                            << QStringList{start, uuid, loggedOut, version, missing, done}
                                            << QStringList{saved} << QString();
        QTest::newRow("logged in, after upgrade")
            << "1.0.0" << true << true << QStringList{start, upgrade, uuid, loggedIn, version, latest, saved, done}
            << QStringList{missing} << "1.1.0";
        QTest::newRow("logged in, same version") << "1.1.0" << true << true
                                                 << QStringList{start, uuid, loggedIn, version, done}
                                                 << QStringList{upgrade, saved, missing} << "1.1.0";
    }
    void runsInOrder()
    {
        QFETCH(QString, lastVersion);
        QFETCH(bool, token);
        QFETCH(bool, device);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, absent);
        QFETCH(QString, markAfter);
        Preferences &preferences = Preferences::instance();
        if (!lastVersion.isEmpty())
            preferences.setString("last_app_version", lastVersion);
        if (token)
            preferences.setString("auth_token", "stored-token-abcdef");
        if (device)
            preferences.setString("server_device_data", "{\"id\":\"7\"}");

        QCoro::waitFor(BackgroundInit::performBackgroundInitialization());

        qsizetype from = 0;
        for (const QString &line : expected) {
            const qsizetype at = m_lines.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable("missing or out of order: " + line));
            from = at + 1;
        }
        for (const QString &line : absent)
            QVERIFY2(!m_lines.contains(line), qPrintable("unexpected: " + line));
        QCOMPARE(preferences.getString("last_app_version").value_or(QString()), markAfter);
        for (const QString &line : std::as_const(m_lines))
            QVERIFY(!line.contains("stored-token-abcdef"));

        // The network probe starts 500 ms later, on its own.
        QVERIFY(!m_lines.contains(QStringLiteral("🌐 启动网络优化服务...")));
        m_clock->advance(500);
        QTRY_VERIFY(m_lines.contains(QStringLiteral("✅ 网络优化服务已启动")));
        QVERIFY(NetworkOptimizationService::instance()->isMonitoring());
    }

    void updateDialogWaitsForNavigator()
    {
        const QJsonObject newer{{"path", "/api/app/version-check"},
                                {"body", QJsonObject{{"latest_version", "9.0.0"}, {"download_url", "https://example.com/v9"}}}};
        m_relay.control("nextReply", newer);
        QCoro::waitFor(BackgroundInit::performBackgroundInitialization());
        QVERIFY(m_lines.contains(QStringLiteral("📱 [VERSION] 发现新版本: 9.0.0")));
        QVERIFY(m_lines.contains(QStringLiteral("🔒 [VERSION] 强制升级: false")));
        QVERIFY(m_lines.contains(QStringLiteral("🔗 [VERSION] 下载链接: https://example.com/v9")));

        const QString waiting = QStringLiteral("❌ [VERSION] 无法获取导航上下文，延迟显示对话框...");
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
        m_clock->advance(5000);
        QCOMPARE(navigator.dialogs.size(), 1);
        QCOMPARE(m_lines.count(waiting), 2);

        // Retry: a check that still finds the newer version opens the dialog again; one
        // that does not only logs.
        m_relay.control("nextReply", newer);
        navigator.retry();
        QVERIFY(m_lines.contains(QStringLiteral("🔄 [VERSION] 用户点击重试，重新检查版本...")));
        QTRY_COMPARE(navigator.dialogs.size(), 2);
        navigator.retry();
        QTRY_VERIFY(m_lines.contains(QStringLiteral("✅ [VERSION] 当前版本已是最新")));
        QCOMPARE(navigator.dialogs.size(), 2);
    }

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
        QTest::newRow("share, no navigator")
            << "true" << false << 3000 << QStringList{yes, detected, QStringLiteral("❌ 无法获取导航上下文，分享Intent处理失败")}
            << 0;
        QTest::newRow("no share") << "false" << true << 3000 << QStringList{no, normal} << 0;
        QTest::newRow("nothing") << "null" << true << 3000 << QStringList{no, normal} << 0;
        QTest::newRow("not a boolean") << "text" << true << 3000
                                       << QStringList{failed + "Exception: isShareIntent 的回答不是布尔值"} << 0;
        QTest::newRow("host error") << "error" << true << 3000 << QStringList{failed + "Exception: host failed"} << 0;
        QTest::newRow("no host") << "none" << true << 3000
                                 << QStringList{failed + "Exception: MissingPluginException(No implementation found for "
                                                         "method isShareIntent on channel com.velmora.app/share)"}
                                 << 0;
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
            ShareMethodChannel::instance().setHandler([host](QString method, QVariant) -> QCoro::Task<QVariant> {
                if (method != QLatin1String("isShareIntent"))
                    throw AppError(QStringLiteral("unexpected method"));
                if (host == QLatin1String("silent"))
                    co_await Clock::sleep(3600 * 1000);
                if (host == QLatin1String("error"))
                    throw AppError(QStringLiteral("host failed"));
                if (host == QLatin1String("text"))
                    co_return QVariant(QStringLiteral("yes"));
                if (host == QLatin1String("null"))
                    co_return QVariant();
                co_return QVariant(host == QLatin1String("true"));
            });
        }
        FakeNavigator fake;
        if (navigator)
            RootNavigator::setCurrent(&fake);

        auto check = BackgroundInit::checkShareIntentAfterStartup();
        QVERIFY(m_lines.contains(QStringLiteral("🔍 开始延迟检查分享Intent...")));
        m_clock->advance(waitMs - 1);
        QCOMPARE(m_lines.indexOf(expected.first()), -1);
        m_clock->advance(1);
        QCoro::waitFor(std::move(check));

        qsizetype from = 0;
        for (const QString &line : expected) {
            const qsizetype at = m_lines.indexOf(line, from);
            QVERIFY2(at >= 0, qPrintable("missing or out of order: " + line));
            from = at + 1;
        }
        QCOMPARE(fake.shareScreens, shareScreens);
        if (host == QLatin1String("error"))
            QVERIFY(!m_lines.filter(QStringLiteral("❌ 错误堆栈: ")).isEmpty());
    }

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

private:
    RelayFixture m_relay;
    std::unique_ptr<ManualClock> m_clock;
    QStringList m_lines;
};

VELMORA_TEST(BackgroundInitTest)
#include "BackgroundInitTest.moc"
