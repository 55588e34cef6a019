/*
 * Opens an address in a matching application, or else hands the plain address to the launcher.
 * openUrl() normalizes the address, tries launchAppLink() when UrlUtils recognizes it, and
 * launches the normalized address itself when that attempt returns false. Standard exceptions are
 * logged and turned into a fallback or into false.
 */
#include "platform/UrlOpener.h"

#include "platform/LinkLauncher.h"
#include "utils/Log.h"
#include "utils/Redact.h"

#include <exception>

namespace {

QString exceptionText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

namespace UrlOpener {

// The address and the application's details are taken by value because the coroutine needs them
// after it has been suspended. The launcher is only a reference and must outlive the task.
QCoro::Task<bool> launchAppLink(QUrl parsed, AppLinkInfo info, LinkLauncher &launcher)
{
    try {
        const QString link = UrlUtils::buildAppDeepLink(parsed, info);
        if (!link.isEmpty()) {
            const QUrl deepLink(link);
            Log::print(QStringLiteral("🔗 尝试使用深度链接启动") + info.appName + QStringLiteral(": ") + Redact::address(link));
            auto check = launcher.canLaunch(deepLink);
            const bool handled = co_await check;
            // A handler that is reported but fails to launch also falls through to the bare
            // scheme; true needs both answers.
            if (handled && launcher.launch(deepLink)) {
                Log::print(QStringLiteral("✅ 成功启动") + info.appName + QStringLiteral("应用"));
                co_return true;
            }
        }
        const QUrl schemeOnly(info.scheme);
        Log::print(QStringLiteral("🔗 尝试使用基础scheme启动") + info.appName + QStringLiteral(": ") + info.scheme);
        auto check = launcher.canLaunch(schemeOnly);
        const bool handled = co_await check;
        if (handled && launcher.launch(schemeOnly)) {
            Log::print(QStringLiteral("✅ 成功启动") + info.appName + QStringLiteral("应用"));
            co_return true;
        }
        Log::print(info.appName + QStringLiteral("应用启动失败，将使用浏览器打开"));
        // False is not the end of the matter: openUrl() goes on to the browser.
        co_return false;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("❌ 启动") + info.appName + QStringLiteral("应用失败: ") + exceptionText(error));
        co_return false;
    }
}

QCoro::Task<bool> openUrl(QString address, LinkLauncher &launcher)
{
    try {
        const QString normalized = UrlUtils::normalizeUrl(address);
        const QUrl parsed(normalized);
        Log::print(QStringLiteral("🌐 正在打开URL: ") + Redact::address(normalized));
        if (const std::optional<AppLinkInfo> info = UrlUtils::getAppLinkInfo(normalized)) {
            Log::print(QStringLiteral("📱 检测到应用: ") + info->appName);
            auto attempt = launchAppLink(parsed, *info, launcher);
            const bool opened = co_await attempt;
            if (opened)
                co_return true;
            Log::print(QStringLiteral("🔄 回退到浏览器打开"));
        }
        const bool opened = launcher.launch(parsed);
        Log::print(QStringLiteral("🌐 浏览器打开结果: ") + (opened ? QStringLiteral("true") : QStringLiteral("false")));
        co_return opened;
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("❌ 打开URL失败: ") + exceptionText(error));
    }
    try {
        // Reached only when the first attempt threw. The address is normalized again, since the
        // earlier result was local to that try block, and no application is tried this time.
        co_return launcher.launch(QUrl(UrlUtils::normalizeUrl(address)));
    } catch (const std::exception &error) {
        Log::print(QStringLiteral("❌ 浏览器兜底打开也失败: ") + exceptionText(error));
        co_return false;
    }
}

QCoro::Task<bool> openUrl(QString address)
{
    auto task = openUrl(std::move(address), LinkLauncher::instance());
    co_return co_await task;
}

} // namespace UrlOpener
