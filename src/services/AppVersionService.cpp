/*
 * Asks the server for the latest client version, decides here whether an update is needed or
 * forced, and opens the download address. checkForUpdate() sends the query and passes an accepted
 * reply to readReply(), which judges it with compareVersions(). A missing answer, a refused status
 * or an unreadable reply ends in noUpdate(), so the caller gets a usable result in these cases
 * too. openUpdatePage() does not depend on a check having run; it takes the address and the store
 * settings from its caller. The replaceable link opener is state shared by the whole process.
 */
#include "services/AppVersionService.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "services/RestSupport.h"
#include "utils/Log.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QUrlQuery>

namespace {

constexpr int versionCheckTimeoutMs = 10000;

// A function-local static is built at first use, so start-up order does not matter. It is returned
// by reference for setUrlOpener() to assign; an empty function stands for QDesktopServices.
AppVersionService::UrlOpener &installedOpener()
{
    static AppVersionService::UrlOpener opener;
    return opener;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A reply key of the wrong type makes the whole reply unreadable.
struct ReplyReader
{
    // A reference, so the reader must not outlive the object it reads.
    const QJsonObject &reply;
    // The getters can clear this but do not set it again, so one test after the last read covers
    // the fields read before it.
    bool ok = true;

    // A missing key and a JSON null both count as absent and give an empty string with ok
    // untouched; a number under the key clears ok.
    QString text(const QString &key)
    {
        const QJsonValue value = reply.value(key);
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isString())
            ok = false;
        return value.toString();
    }
    // Absent means false. The string "true" is a wrong type, not a yes, and clears ok.
    bool flag(const QString &key)
    {
        const QJsonValue value = reply.value(key);
        if (value.isUndefined() || value.isNull())
            return false;
        if (!value.isBool())
            ok = false;
        return value.toBool();
    }
    QJsonObject object(const QString &key)
    {
        const QJsonValue value = reply.value(key);
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isObject())
            ok = false;
        return value.toObject();
    }
};

// Gives nullopt when the body is not a JSON object or a field has the wrong type; checkForUpdate()
// turns that into the no-update result.
std::optional<VersionCheckResult> readReply(const HttpResponse &response, const QString &installed)
{
    bool valid = false;
    const QJsonObject reply = response.jsonObject(&valid);
    if (!valid) {
        Log::debug(QStringLiteral("❌ [VERSION] 版本检查响应格式错误"));
        return std::nullopt;
    }
    ReplyReader reader{reply};
    VersionCheckResult result;
    result.currentVersion = installed;
    result.latestVersion = reader.text(QStringLiteral("latest_version"));
    // Read without the reader because it is used for the log line alone, so its type cannot make
    // the reply unreadable.
    const QJsonValue build = reply.value(QStringLiteral("latest_build_number"));
    const bool forced = reader.flag(QStringLiteral("force_update"));
    result.updateMessage = reader.text(QStringLiteral("update_message"));
    result.downloadUrl = reader.text(QStringLiteral("download_url"));
    const QString minimum = reader.text(QStringLiteral("min_supported_version"));
    result.appStoreConfig = reader.object(QStringLiteral("app_store_config"));
    if (!reader.ok) {
        Log::debug(QStringLiteral("❌ [VERSION] 版本检查响应字段类型错误"));
        return std::nullopt;
    }
    Log::debug(QStringLiteral("📊 [VERSION] 服务器最新版本: ") + result.latestVersion + QStringLiteral(" (build ")
               + build.toVariant().toString() + QLatin1Char(')'));
    // Needed only when the installed version is lower: 1.2.0 against 1.10.0 is true. Equal, newer
    // or unparsable versions give false, and so does a missing latest_version, since an empty text
    // does not parse.
    result.needsUpdate = AppVersionService::compareVersions(installed, result.latestVersion) == -1;
    // Independent of needsUpdate: with force_update set and equal versions this is true while
    // needsUpdate is false.
    result.isForceUpdate = forced || AppVersionService::isVersionTooOld(installed, minimum);
    return result;
}

} // namespace

// Both versions become the installed one; the remaining fields keep the defaults of the struct.
VersionCheckResult VersionCheckResult::noUpdate(const QString &installedVersion)
{
    VersionCheckResult result;
    result.currentVersion = installedVersion;
    result.latestVersion = installedVersion;
    return result;
}

QString VersionCheckResult::toString() const
{
    return QStringLiteral("VersionCheckResult(needsUpdate: ") + boolText(needsUpdate)
           + QStringLiteral(", isForceUpdate: ") + boolText(isForceUpdate) + QStringLiteral(", currentVersion: ")
           + currentVersion + QStringLiteral(", latestVersion: ") + latestVersion + QLatin1Char(')');
}

QString AppVersionService::installedVersion()
{
    // The version set on the application wins; the compiled-in one fills in when none was set.
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(VELMORA_VERSION) : version;
}

QString AppVersionService::installedBuildNumber()
{
    // A desktop build has no store build counter; the package is its version.
    return QStringLiteral("1");
}

void AppVersionService::setUrlOpener(UrlOpener opener)
{
    installedOpener() = std::move(opener);
}

QCoro::Task<VersionCheckResult> AppVersionService::checkForUpdate()
{
    const QString installed = installedVersion();
    const QString build = installedBuildNumber();
    QUrl url(AppSettings::instance().serverUrl() + QStringLiteral("/api/app/version-check"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("unknown"));
    query.addQueryItem(QStringLiteral("current_version"), installed);
    query.addQueryItem(QStringLiteral("current_build"), build);
    url.setQuery(query);
    const RestSupport::Request request{.url = url,
                                       .headers = {{"Content-Type", "application/json"},
                                                   {"User-Agent", QByteArrayLiteral("Velmora/") + installed.toUtf8()}},
                                       .timeoutMs = versionCheckTimeoutMs};
    Log::debug(QStringLiteral("🔍 [VERSION] 检查应用版本: ") + installed + QStringLiteral(" (build ") + build
               + QLatin1Char(')'));

    // The task and its request are named locals, so both stay in the coroutine's frame while it is
    // suspended.
    QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(request);
    const HttpResponse response = co_await exchanging;
    // Tested before the status, which has a meaning only when the server answered.
    if (!response.hasStatus()) {
        Log::debug(QStringLiteral("❌ [VERSION] 版本检查失败: ") + response.failureText());
        co_return VersionCheckResult::noUpdate(installedVersion());
    }
    if (!RestSupport::isAccepted(response, request)) {
        Log::debug(QStringLiteral("⚠️ [VERSION] 版本检查响应状态码: ") + QString::number(response.status));
        co_return VersionCheckResult::noUpdate(installed);
    }
    const std::optional<VersionCheckResult> result = readReply(response, installed);
    co_return result ? *result : VersionCheckResult::noUpdate(installedVersion());
}

// The parameters are taken by value, so the coroutine owns them whatever happens to the caller's
// copies. The store settings are logged and have no effect on which address is opened.
QCoro::Task<bool> AppVersionService::openUpdatePage(QString downloadUrl, QJsonObject appStoreConfig)
{
    if (!appStoreConfig.isEmpty())
        Log::debug(QStringLiteral("📦 [VERSION] 应用商店配置: ")
                   + QString::fromUtf8(QJsonDocument(appStoreConfig).toJson(QJsonDocument::Compact)));
    if (downloadUrl.isEmpty())
        co_return openAppStore();

    // Strict mode rejects a malformed address, where the default tolerant mode would try to repair
    // it.
    const QUrl url(downloadUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The address is the server's; only web addresses go to the launcher, never a
    // file:, a script or another program's scheme.
    const bool launchable =
        url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    // An address without a host is refused as well, whatever its scheme.
    if (!launchable) {
        Log::debug(QStringLiteral("❌ [VERSION] 无法打开下载链接"));
        co_return false;
    }
    const bool opened = installedOpener() ? installedOpener()(url) : QDesktopServices::openUrl(url);
    if (!opened)
        Log::debug(QStringLiteral("❌ [VERSION] 无法打开下载链接"));
    co_return opened;
}

// Compares part by part as numbers, with missing parts counted as zero. 1.9 against 1.10 gives -1
// because 9 is less than 10, though as text it would sort the other way; 1.2 against 1.2.0 gives
// 0.
int AppVersionService::compareVersions(const QString &a, const QString &b)
{
    const auto parse = [](const QString &text, QList<qint64> &parts) {
        for (const QString &part : text.split(QLatin1Char('.'))) {
            bool ok = false;
            const qint64 value = part.toLongLong(&ok);
            // One bad part rejects the whole version: 1.2.0-beta fails at "0-beta", and an empty
            // text fails as a single empty part.
            if (!ok)
                return false;
            parts.append(value);
        }
        return true;
    };
    QList<qint64> left;
    QList<qint64> right;
    if (!parse(a, left) || !parse(b, right)) {
        Log::debug(QStringLiteral("❌ [VERSION] 版本号比较失败: ") + a + QStringLiteral(" / ") + b);
        return 0;
    }
    // Padding makes both lists equally long, which the shared index in the loop below relies on.
    while (left.size() < right.size())
        left.append(0);
    while (right.size() < left.size())
        right.append(0);
    for (qsizetype i = 0; i < left.size(); ++i) {
        if (left.at(i) != right.at(i))
            return left.at(i) < right.at(i) ? -1 : 1;
    }
    return 0;
}

// An empty minimum sets no limit. The minimum itself is still accepted, so 2.0.0 against 2.0.0 is
// false, and versions that cannot be compared are not too old either.
bool AppVersionService::isVersionTooOld(const QString &current, const QString &minimum)
{
    if (minimum.isEmpty())
        return false;
    return compareVersions(current, minimum) == -1;
}

bool AppVersionService::openAppStore()
{
    Log::debug(QStringLiteral("❌ [VERSION] 不支持的应用商店平台"));
    return false;
}
