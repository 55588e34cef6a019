/*
 * Gives this device a stable id, registers it with a REST server, and keeps the resulting bearer
 * token and device record in the preferences, where later calls pick them up. Registration probes
 * the server, builds the device description, posts it and stores the token before the device
 * record. The profile and logout requests need that token; logging out at the server leaves it
 * stored until the separate cleanup removes it, so the server call has to come first. The
 * coroutines copy their address before waiting and afterwards use only locals, static functions
 * and the preferences store.
 */
#include "services/DeviceAuthService.h"

#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "net/HeaderText.h"
#include "net/HttpClient.h"
#include "platform/HostName.h"
#include "platform/Preferences.h"
#include "platform/Uuid.h"
#include "services/ReplyNames.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>
#include <QUrl>

namespace {

constexpr int reachabilityTimeoutMs = 10000;
constexpr int registrationTimeoutMs = 30000;
constexpr int deviceIdHistoryLimit = 10;
constexpr qint64 onlineWindowMinutes = 15;

// Shared by the failed probe and by a connection lost during the registration itself, so both read
// the same to the user.
const QString unreachableText = QStringLiteral("无法连接到服务器，请检查网络连接");

// Addresses go into log lines; a base address with user info must not leak it.
QString loggableUrl(const QString &url)
{
    return QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
}

QByteArray bearer(const QString &token)
{
    return QByteArrayLiteral("Bearer ") + token.toUtf8();
}

// The caller passes the time, so a whole profile can be judged against one instant. A value that
// is no text or doesn't parse counts as offline.
bool isRecentActivityAt(const QJsonValue &lastActivity, qint64 nowMs)
{
    if (!lastActivity.isString())
        return false;
    const std::optional<QDateTime> time = IsoTime::parse(lastActivity.toString(), IsoTime::ZonelessAs::Local);
    if (!time)
        return false;
    // Whole minutes, the fraction dropped; a time ahead of ours counts as online.
    const qint64 elapsedMinutes = (nowMs - time->toMSecsSinceEpoch()) / 60000;
    // 14 min 59 s gives 14 and is online; 15 min 0 s gives 15 and is offline.
    return elapsedMinutes < onlineWindowMinutes;
}

// A profile's groups with this device and every device's presence marked, and the ids
// whose activity time could not be read, in list order, for the log.
struct MarkedGroups
{
    QJsonArray groups;
    QStringList unreadable;
};

// Profiles with more device entries than this are marked on the thread pool: the marks
// of a group of a hundred thousand devices take some hundred milliseconds.
constexpr qsizetype markAsideEntries = 5000;

qsizetype deviceEntries(const QJsonArray &groups)
{
    // toObject() and toArray() give empty values for other types, so a malformed group adds
    // nothing to the count.
    qsizetype count = 0;
    for (const QJsonValue &group : groups)
        count += group.toObject().value(QStringLiteral("devices")).toArray().size();
    return count;
}

// Reads only what it is handed (the time included), so that it can run off the event loop.
MarkedGroups markGroupDevices(QJsonArray groups, const QString &currentId, qint64 nowMs)
{
    MarkedGroups marked;
    for (qsizetype g = 0; g < groups.size(); ++g) {
        QJsonObject group = groups.at(g).toObject();
        const QJsonValue devicesValue = group.value(QStringLiteral("devices"));
        // A group that is no object or has no device list stays in the array as it came, at its
        // old position.
        if (!groups.at(g).isObject() || !devicesValue.isArray())
            continue;
        QJsonArray devices = devicesValue.toArray();
        for (qsizetype d = 0; d < devices.size(); ++d) {
            if (!devices.at(d).isObject())
                continue;
            QJsonObject entry = devices.at(d).toObject();
            const QJsonValue lastActivity = entry.value(QStringLiteral("lastActivity"));
            const bool online = isRecentActivityAt(lastActivity, nowMs);
            // Reported only when a value is present, isn't null and can't be parsed. A valid but
            // old time is offline as well, yet it isn't logged. Testing the online flag first
            // spares recent devices the second parse.
            if (!lastActivity.isUndefined() && !lastActivity.isNull() && !online
                && !(lastActivity.isString() && IsoTime::parse(lastActivity.toString())))
                marked.unreadable.append(idText(entry.value(QStringLiteral("id"))));
            entry.insert(QStringLiteral("isOnline"), online);
            // The empty check keeps an entry whose id text is empty from passing as this device
            // when the reply named none.
            entry.insert(QStringLiteral("isCurrentDevice"),
                         !currentId.isEmpty() && idText(entry.value(QStringLiteral("id"))) == currentId);
            // The entry is a copy taken out of the JSON array, so it must be put back, as must the
            // device list and the group below; otherwise the marks would be lost.
            devices.replace(d, entry);
        }
        group.insert(QStringLiteral("devices"), devices);
        groups.replace(g, group);
    }
    marked.groups = std::move(groups);
    return marked;
}

QString jsonText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One fallback name per process: a host name that cannot be read must not make a new
// device on every call.
QString fallbackDeviceName()
{
    static const QString name = QStringLiteral("fallback_") + Uuid::random();
    return name;
}

QString prefixBeforeUnderscore(const QString &id)
{
    // An id without an underscore comes back whole: linux_box gives linux, while a plain UUID is
    // returned unchanged.
    const qsizetype index = id.indexOf(QLatin1Char('_'));
    return index < 0 ? id : id.left(index);
}

// Logs the detail and the kind, but returns the error instead of throwing it, so that the throw
// stays visible at each place that gives up.
AppError registrationFailure(const QString &detail, const QString &kind, const QString &text)
{
    Log::print(QStringLiteral("注册失败详细信息: ") + detail);
    Log::print(QStringLiteral("注册失败错误类型: ") + kind);
    return AppError(text);
}

// Judges the registration reply; throws the failure text the caller shows. Only a reply
// that says "success" and carries a token counts as a login (the caller stores it).
QJsonObject acceptRegistrationReply(const HttpResponse &response, const RestSupport::Request &request)
{
    // Transport failures come first, since without an answer there is no status or body to judge.
    // TooLarge and Other share one text that carries the failure's own wording.
    switch (response.failure) {
    case HttpFailure::Timeout:
        throw registrationFailure(response.failureText(), QStringLiteral("Timeout"),
                                  QStringLiteral("网络请求超时，请检查网络连接"));
    case HttpFailure::Connection:
        throw registrationFailure(response.failureText(), QStringLiteral("Connection"), unreachableText);
    case HttpFailure::TooLarge:
    case HttpFailure::Other:
        throw registrationFailure(response.failureText(), QStringLiteral("Other"),
                                  QStringLiteral("注册失败: ") + response.failureText());
    case HttpFailure::None:
        break;
    }
    Log::print(QStringLiteral("设备注册响应状态码: ") + QString::number(response.status));
    RestSupport::checkAccepted(response, request);

    bool valid = false;
    const QJsonObject reply = response.jsonObject(&valid);
    if (!valid)
        throw registrationFailure(QStringLiteral("回复不是JSON对象"), QStringLiteral("FormatException"),
                                  QStringLiteral("服务器响应格式错误"));
    // Compared as a JSON value: only the boolean true passes, so a missing key, the text "true" or
    // the number 1 counts as a refusal. The server's message, if it sent one, becomes the text the
    // user sees.
    if (reply.value(QStringLiteral("success")) != QJsonValue(true)) {
        const QString message = reply.value(QStringLiteral("message")).toString();
        throw registrationFailure(QStringLiteral("服务器未确认注册"), QStringLiteral("Rejected"),
                                  message.isEmpty() ? QStringLiteral("设备注册失败: 服务器未确认注册") : message);
    }
    // registerDevice() stores this token without looking at it again, so a missing, empty or
    // non-text one has to be stopped here.
    const QJsonValue token = reply.value(QStringLiteral("token"));
    if (!token.isString() || token.toString().isEmpty())
        throw registrationFailure(QStringLiteral("回复中没有认证令牌"), QStringLiteral("MissingToken"),
                                  QStringLiteral("设备注册失败: 服务器未返回认证令牌"));
    return reply;
}

} // namespace

QJsonObject LocalDeviceInfo::toJson() const
{
    return QJsonObject{
        {QStringLiteral("deviceId"), deviceId}, {QStringLiteral("name"), name},
        {QStringLiteral("type"), type},         {QStringLiteral("platform"), platform},
        {QStringLiteral("model"), model},       {QStringLiteral("language"), language},
    };
}

QByteArray LocalDeviceInfo::toJsonText() const
{
    // QJsonObject sorts its keys; the description keeps its own order.
    const QList<QPair<QString, QString>> fields = {
        {QStringLiteral("deviceId"), deviceId}, {QStringLiteral("name"), name},
        {QStringLiteral("type"), type},         {QStringLiteral("platform"), platform},
        {QStringLiteral("model"), model},       {QStringLiteral("language"), language},
    };
    QByteArray text = "{";
    for (const auto &[key, value] : fields) {
        // Before the first field the text holds only the opening brace, so its size tells whether
        // a comma is due.
        if (text.size() > 1)
            text += ',';
        // A one-element array encodes the text with JSON's escaping; strip the brackets.
        const QByteArray keyJson = QJsonDocument(QJsonArray{key}).toJson(QJsonDocument::Compact);
        const QByteArray valueJson = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // The brackets take one byte at each end, hence the size minus two: ["type"] has 8 bytes,
        // and mid(1, 6) leaves "type" with its quotes.
        text += keyJson.mid(1, keyJson.size() - 2) + ':' + valueJson.mid(1, valueJson.size() - 2);
    }
    return text + '}';
}

// The configured address is read once, at construction; a later change of the settings reaches
// only instances made afterwards.
DeviceAuthService::DeviceAuthService() : DeviceAuthService(AppSettings::instance().restBase()) { }

DeviceAuthService::DeviceAuthService(QString baseUrl) : m_baseUrl(std::move(baseUrl)) { }

QString DeviceAuthService::deviceIdForName(const QString &name)
{
    // A name-based UUID is deterministic: the same name yields the same id in each run, which lets
    // generateStableDeviceId() recompute the id instead of relying on the stored one.
    return Uuid::nameBasedInOidNamespace(name);
}

QString DeviceAuthService::describeDeviceIdChange(const QString &oldId, const QString &newId)
{
    return QStringLiteral("平台变更: ") + prefixBeforeUnderscore(oldId) + QStringLiteral(" -> ")
           + prefixBeforeUnderscore(newId);
}

// Picks its source in a fixed order: configured machine name, host name, id already stored,
// fallback name. It only computes; getOrCreateDeviceId() does the storing. Changing the order or
// the prefix would give existing installations a new id.
QString DeviceAuthService::generateStableDeviceId()
{
    QString error;
    // A machine name set for this data directory stands in for the host name: it makes
    // a second device on the same machine.
    const QString machine = AppSettings::instance().machineName();
    const std::optional<QString> host = machine.isEmpty() ? HostName::read(&error) : std::optional<QString>(machine);
    // A host called box gives the name linux_box. A machine name set to box gives the same id,
    // since both pass through this line.
    if (host)
        return deviceIdForName(QStringLiteral("linux_") + *host);
    Log::print(QStringLiteral("获取硬件信息失败: ") + error + QStringLiteral("，使用备选方案"));
    // Without a host name the device keeps the id it already has; only a device that
    // never had one gets the fallback.
    // It goes into the group requests' "X-Device-Id": one that would split that header is not kept.
    if (const auto stored = Preferences::instance().getString(PreferenceKeys::deviceId);
        stored && !stored->isEmpty() && HeaderText::isHeaderText(stored->toUtf8()))
        return *stored;
    // The name is random per process, but getOrCreateDeviceId() stores the id made from it, so a
    // later run that can't read the host name either finds it as the stored id.
    return deviceIdForName(fallbackDeviceName());
}

QCoro::Task<QString> DeviceAuthService::getOrCreateDeviceId()
{
    Preferences &preferences = Preferences::instance();
    // Read before anything is written: the comparison and the history entry both need the old id.
    const std::optional<QString> stored = preferences.getString(PreferenceKeys::deviceId);
    const QString derived = generateStableDeviceId();
    // An unchanged id returns with nothing written, so the timestamp keeps the moment at which the
    // id was last stored.
    if (stored && *stored == derived) {
        Log::print(QStringLiteral("使用稳定设备ID: ") + derived);
        co_return derived;
    }
    // A first run has no stored id and so leaves no history entry.
    if (stored)
        handleDeviceIdChange(*stored, derived);

    preferences.setString(PreferenceKeys::deviceId, derived);
    preferences.setString(PreferenceKeys::deviceIdTimestamp, IsoTime::nowLocalIso());
    QCoro::Task<bool> storing = preferences.written();
    const bool written = co_await storing;
    // A failed write is logged but still yields an id, so callers never have to handle a missing
    // one.
    if (!written) {
        Log::print(QStringLiteral("设备ID存储失败，使用生成的设备ID: 偏好设置无法写入"));
        co_return generateStableDeviceId();
    }
    Log::print(QStringLiteral("更新设备ID: ") + derived + QStringLiteral(" (基于硬件信息)"));
    co_return derived;
}

// Best effort: nothing that goes wrong in here holds up the id change, since the caller stores the
// new id in any case.
void DeviceAuthService::handleDeviceIdChange(const QString &oldId, const QString &newId)
{
    Log::print(QStringLiteral("🔄 检测到设备ID变化: ") + oldId + QStringLiteral(" -> ") + newId);
    const QString reason = describeDeviceIdChange(oldId, newId);
    Log::print(QStringLiteral("📊 设备ID变化原因: ") + reason);

    Preferences &preferences = Preferences::instance();
    const QString storedHistory = preferences.getString(PreferenceKeys::deviceIdHistory).value_or(QStringLiteral("[]"));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(storedHistory.toUtf8(), &parseError);
    // A missing history starts from the text [] and parses. Text that is no JSON list is left as
    // it is, and this change goes unrecorded.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        Log::print(QStringLiteral("处理设备ID变化失败: 设备ID历史不是JSON列表"));
        return;
    }
    QJsonArray history = document.array();
    history.append(QJsonObject{
        {QStringLiteral("oldId"), oldId},
        {QStringLiteral("newId"), newId},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("timestamp"), IsoTime::nowLocalIso()},
        {QStringLiteral("platform"), QStringLiteral("linux")},
    });
    // The oldest entries stand first, so trimming at the front keeps the latest ten: an eleventh
    // change drops the first.
    while (history.size() > deviceIdHistoryLimit)
        history.removeFirst();
    if (!preferences.setString(PreferenceKeys::deviceIdHistory,
                               QString::fromUtf8(QJsonDocument(history).toJson(QJsonDocument::Compact))))
        Log::print(QStringLiteral("处理设备ID变化失败: 偏好设置无法写入"));
}

QString DeviceAuthService::deviceLanguage()
{
    const QLocale locale = QLocale::system();
    // The "C" locale names no language; registration then announces the default.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) {
        Log::print(QStringLiteral("获取设备语言失败: 系统区域设置未指定语言"));
        return QStringLiteral("zh");
    }
    // Gives the language without the region: a de_AT locale yields de. registerDevice() sends it
    // both in the body and as Accept-Language.
    return QLocale::languageToCode(locale.language());
}

QCoro::Task<LocalDeviceInfo> DeviceAuthService::getDeviceInfo()
{
    LocalDeviceInfo info;
    QCoro::Task<QString> identifying = getOrCreateDeviceId();
    info.deviceId = co_await identifying;
    info.language = deviceLanguage();
    // Devices that share a machine are told apart by their machine names.
    if (const QString machine = AppSettings::instance().machineName(); !machine.isEmpty())
        info.name += QStringLiteral(" (") + machine + QLatin1Char(')');
    // The name is complete by now, so this logs the text that registerDevice() will post: with the
    // machine name lab, the name reads Linux设备 (lab).
    Log::print(QStringLiteral("设备信息: ") + QString::fromUtf8(info.toJsonText()));
    co_return info;
}

QCoro::Task<std::optional<QString>> DeviceAuthService::getAuthToken()
{
    // Asked anew on each call and not cached in the service, because other instances may have
    // stored or removed the token in the meantime.
    const std::optional<QString> token = RestSupport::storedToken();
    if (!token) {
        Log::print(QStringLiteral("未找到认证令牌"));
        co_return std::nullopt;
    }
    Log::print(QStringLiteral("找到已保存的认证令牌"));
    co_return token;
}

QCoro::Task<bool> DeviceAuthService::isLoggedIn()
{
    QCoro::Task<std::optional<QString>> reading = getAuthToken();
    const std::optional<QString> token = co_await reading;
    co_return token.has_value();
}

QCoro::Task<std::optional<QString>> DeviceAuthService::getServerDeviceId()
{
    const std::optional<QString> stored = Preferences::instance().getString(PreferenceKeys::serverDeviceData);
    if (!stored)
        co_return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        Log::print(QStringLiteral("解析服务器设备ID失败: 设备记录不是JSON对象"));
        co_return std::nullopt;
    }
    const QJsonValue id = document.object().value(QStringLiteral("id"));
    // A record without an id is an ordinary "none" and passes silently. An id of another type,
    // such as a number, gives none too but is logged, since the result is promised to be the
    // record's own text.
    if (id.isUndefined() || id.isNull())
        co_return std::nullopt;
    if (!id.isString()) {
        Log::print(QStringLiteral("解析服务器设备ID失败: 设备ID不是文本"));
        co_return std::nullopt;
    }
    co_return id.toString();
}

// The record is taken by value, so the coroutine holds its own copy while it waits for the write.
// Callers aren't told of a failure: losing the record doesn't undo a login.
QCoro::Task<> DeviceAuthService::saveServerDeviceInfo(ServerDeviceRecord device)
{
    Preferences::instance().setString(PreferenceKeys::serverDeviceData, jsonText(device));
    QCoro::Task<bool> storing = Preferences::instance().written();
    const bool stored = co_await storing;
    if (!stored) {
        Log::print(QStringLiteral("保存服务器设备信息失败: 偏好设置无法写入"));
        co_return;
    }
    Log::print(QStringLiteral("已保存服务器设备信息: ID=") + idText(device.value(QStringLiteral("id"))));
}

QCoro::Task<bool> DeviceAuthService::testNetworkConnection()
{
    Log::print(QStringLiteral("测试网络连接到: ") + loggableUrl(m_baseUrl));
    // A 404 passes too, because it still proves that a server answers, even one without this
    // route. A status such as 500 makes the test fail.
    const RestSupport::Request probe{.url = QUrl(m_baseUrl + QStringLiteral("/health")),
                                     .headers = {{"Content-Type", "application/json"}},
                                     .timeoutMs = reachabilityTimeoutMs,
                                     .acceptedStatuses = {200, 404}};
    QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(probe);
    const HttpResponse response = co_await exchanging;
    if (!response.hasStatus()) {
        Log::print(QStringLiteral("网络连接测试失败: ") + response.failureText());
        co_return false;
    }
    Log::print(QStringLiteral("网络测试响应: ") + QString::number(response.status));
    co_return RestSupport::isAccepted(response, probe);
}

QCoro::Task<RegisterResponse> DeviceAuthService::registerDevice()
{
    // Read before the first co_await: the owner may end the service while this waits.
    const QString url = m_baseUrl + QStringLiteral("/device-auth/register");
    // The probe waits 10 s at most, against 30 s for the registration, so a dead connection is
    // reported sooner. Failing here also leaves the device id and the preferences untouched.
    QCoro::Task<bool> testing = testNetworkConnection();
    const bool reachable = co_await testing;
    if (!reachable)
        throw AppError(unreachableText);

    // The old token stays until a new one is stored: a refused or broken registration
    // must not log the device out.
    const bool hadToken = Preferences::instance().containsKey(PreferenceKeys::authToken);

    // This stores the device id when it is new or changed, so the id outlives a registration that
    // the server then refuses.
    QCoro::Task<LocalDeviceInfo> describing = getDeviceInfo();
    const LocalDeviceInfo info = co_await describing;
    Log::print(QStringLiteral("设备注册请求地址: ") + loggableUrl(url));
    // acceptRegistrationReply() is handed over as the judge of the reply: a refusal leaves the
    // await below as an AppError, and the code after it can count on a confirmed reply with a
    // token.
    QCoro::Task<QJsonObject> registering = RestSupport::fetchObject(
        {.verb = "POST",
         .url = QUrl(url),
         .headers = {{"Content-Type", "application/json"}, {"Accept-Language", info.language.toUtf8()}},
         .bodyText = info.toJsonText(),
         .timeoutMs = registrationTimeoutMs,
         .requestLogPrefix = QStringLiteral("设备注册信息: "),
         .failurePrefix = QStringLiteral("设备注册失败: "),
         .accept = acceptRegistrationReply});
    const RegisterResponse reply = co_await registering;
    Preferences::instance().setString(PreferenceKeys::authToken, reply.value(QStringLiteral("token")).toString());
    QCoro::Task<bool> storingToken = Preferences::instance().written();
    const bool tokenStored = co_await storingToken;
    // An unsaved token fails the whole registration, because being logged in means having it
    // stored. The device record is then not saved either.
    if (!tokenStored)
        throw registrationFailure(QStringLiteral("偏好设置无法写入"), QStringLiteral("StorageFailure"),
                                  QStringLiteral("设备注册失败: 无法保存认证令牌"));
    // The flag was read before the new token was set; asked now, the store would have the key in
    // either case.
    Log::print(hadToken ? QStringLiteral("认证令牌已保存（替换旧令牌）") : QStringLiteral("认证令牌已保存"));
    // The device object is optional: without it the registration still succeeds, and getProfile()
    // can store the record later.
    const QJsonValue device = reply.value(QStringLiteral("device"));
    if (device.isObject()) {
        QCoro::Task<> saving = saveServerDeviceInfo(device.toObject());
        co_await saving;
    }
    co_return reply;
}

bool DeviceAuthService::isRecentActivity(const QJsonValue &lastActivity)
{
    return isRecentActivityAt(lastActivity, Clock::currentMs());
}

// The device is handled before the groups, because its id decides which group entries are marked
// as the current device.
QCoro::Task<ProfileResponse> DeviceAuthService::getProfile()
{
    const QString failureLogPrefix = QStringLiteral("获取设备资料失败: ");
    // Read before the first co_await: the owner may end the service while this waits.
    const QUrl url(m_baseUrl + QStringLiteral("/device-auth/profile"));
    QCoro::Task<std::optional<QString>> reading = getAuthToken();
    const std::optional<QString> token = co_await reading;
    if (!token) {
        // Logged by hand, since logFailure() wraps only the request further down.
        const AppError failure(QStringLiteral("未登录，无法获取设备资料"));
        Log::print(failureLogPrefix + failure.text());
        throw failure;
    }

    QCoro::Task<QJsonObject> fetching =
        RestSupport::fetchObject({.url = url,
                                  .headers = {{"Authorization", bearer(*token)}},
                                  .failurePrefix = QStringLiteral("获取资料失败: "),
                                  .malformedText = QStringLiteral("服务器响应格式错误"),
                                  .tidy = ReplyNames::boundNames});
    // The task is moved into logFailure(), so from here on only the wrapping task may be awaited.
    QCoro::Task<QJsonObject> logged = RestSupport::logFailure(failureLogPrefix, std::move(fetching));
    ProfileResponse reply = co_await logged;

    // Stays empty when the reply has no device object; markGroupDevices() then marks no entry as
    // current.
    QString currentId;
    const QJsonValue deviceValue = reply.value(QStringLiteral("device"));
    if (deviceValue.isObject()) {
        QJsonObject device = deviceValue.toObject();
        // The stored record names this device on the server (its id a text): a reply of
        // the wrong types must not replace it.
        const QJsonValue id = device.value(QStringLiteral("id"));
        if (id.isString() && !id.toString().isEmpty()) {
            // Saved before the two flags go in below, so the stored record holds the reply's
            // fields without the client's marks.
            QCoro::Task<> saving = saveServerDeviceInfo(device);
            co_await saving;
        } else {
            Log::print(QStringLiteral("服务器设备信息格式错误，保留已保存的记录"));
        }
        // idText() is applied here and to the group entries alike, so the ids are compared in the
        // same form. This also runs when the record was not stored, so the marks don't depend on
        // the id being a text.
        currentId = idText(device.value(QStringLiteral("id")));
        device.insert(QStringLiteral("isCurrentDevice"), true);
        device.insert(QStringLiteral("isOnline"), true);
        reply.insert(QStringLiteral("device"), device);
    }

    if (reply.value(QStringLiteral("groups")).isArray()) {
        // Taken out of the reply so that, for a large profile, the work aside holds the
        // only share of the old lists and lets go of them there.
        QJsonArray groups = reply.take(QStringLiteral("groups")).toArray();
        // One reading serves the whole profile, so two devices with the same activity time can't
        // end up on different sides of the limit.
        const qint64 nowMs = Clock::currentMs();
        MarkedGroups marked;
        // Both branches run the same function and differ only in where: 4999 entries are marked
        // right here, 5000 already go to offThread().
        if (deviceEntries(groups) < markAsideEntries) {
            marked = markGroupDevices(std::move(groups), currentId, nowMs);
        } else {
            // The lambda owns the groups and has copies of the id and the time, so the work needs
            // nothing from this coroutine. It has to be mutable: in a const call operator the
            // captured groups would be const, and the inner move would become a copy.
            const QCoro::Task<MarkedGroups> marking = offThread([groups = std::move(groups), currentId, nowMs]() mutable {
                return markGroupDevices(std::move(groups), currentId, nowMs);
            });
            marked = co_await marking;
        }
        // markGroupDevices() only collects these ids, which keeps the logging out of the work done
        // aside.
        for (const QString &id : std::as_const(marked.unreadable))
            Log::print(QStringLiteral("设备活动时间无法解析，视为离线: ") + id);
        // take() removed the key, so the marked list has to go back in, or the caller would get a
        // reply without groups.
        reply.insert(QStringLiteral("groups"), marked.groups);
    }
    co_return reply;
}

QCoro::Task<LogoutResponse> DeviceAuthService::logout()
{
    // Builds the same two keys that a server reply has, so callers read both alike. It captures
    // nothing and so stays valid across the waits.
    const auto answer = [](const QString &message) {
        return LogoutResponse{{QStringLiteral("success"), false}, {QStringLiteral("message"), message}};
    };
    // Read before the first co_await: the owner may end the service while this waits.
    const QUrl url(m_baseUrl + QStringLiteral("/device-auth/logout"));
    QCoro::Task<std::optional<QString>> reading = getAuthToken();
    // Without a token there is nothing to authenticate with, so the call ends before a request is
    // sent.
    const std::optional<QString> token = co_await reading;
    if (!token)
        co_return answer(QStringLiteral("未找到认证令牌"));

    const RestSupport::Request request{
        .verb = "POST",
        .url = url,
        .headers = {{"Authorization", bearer(*token)}, {"Content-Type", "application/json"}},
        .malformedText = QStringLiteral("服务器响应格式错误")};
    QCoro::Task<HttpResponse> exchanging = RestSupport::exchange(request);
    const HttpResponse response = co_await exchanging;
    // Failures are sorted in three stages, each with its own message: no answer at all, a status
    // that isn't accepted, and a body that doesn't decode.
    if (!response.hasStatus()) {
        Log::print(QStringLiteral("登出API请求异常: ") + response.failureText());
        co_return answer(QStringLiteral("网络请求失败: ") + response.failureText());
    }
    Log::print(QStringLiteral("登出API响应状态码: ") + QString::number(response.status));
    Log::print(QStringLiteral("登出API响应内容: ") + response.bodyExcerpt());
    if (!RestSupport::isAccepted(response, request)) {
        Log::print(QStringLiteral("登出API HTTP错误: ") + QString::number(response.status));
        co_return answer(QStringLiteral("HTTP错误: ") + QString::number(response.status));
    }
    LogoutResponse reply;
    // A malformed body is reported by throwing; it is caught here because callers of logout()
    // expect an answer and no exception.
    try {
        reply = RestSupport::decodeObject(response, request);
    } catch (const AppError &failure) {
        Log::print(QStringLiteral("登出API请求异常: ") + failure.text());
        co_return answer(QStringLiteral("网络请求失败: ") + failure.text());
    }
    // This decides only the wording of the log line. The server's reply goes back unchanged, also
    // when it reports a failure.
    const bool success = reply.value(QStringLiteral("success")) == QJsonValue(true);
    Log::print((success ? QStringLiteral("登出API调用成功: ") : QStringLiteral("登出API调用失败: "))
               + reply.value(QStringLiteral("message")).toString());
    co_return reply;
}

// Sends nothing, so it works without a connection too. It must not run before logout(), which
// reads the token for its Authorization header and would otherwise end without telling the server.
QCoro::Task<> DeviceAuthService::performLogoutCleanup()
{
    Log::print(QStringLiteral("🧹 开始执行登出清理"));
    Preferences::instance().remove(PreferenceKeys::authToken);
    QCoro::Task<bool> storing = Preferences::instance().written();
    const bool stored = co_await storing;
    if (!stored)
        Log::print(QStringLiteral("清除本地存储失败，继续清理: 偏好设置无法写入"));
    Log::print(QStringLiteral("本地存储已清除"));
    Log::print(QStringLiteral("✅ 登出清理完成"));
    co_return;
}
