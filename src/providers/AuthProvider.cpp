/*
 * Holds the login state, this device's description and its groups, and emits changed() when they
 * are altered. Registration, profile loading and logout are coroutines that call the
 * authentication and group services, then start or end the WebSocket connection and trigger status
 * refreshes. Presence events from the socket become update functions in one queue, which are
 * applied to m_groups in the order they came, on the thread pool when the lists are large. After
 * dispose() no event is handled and no change is announced.
 */
#include "providers/AuthProvider.h"

#include "config/DebugConfig.h"
#include "services/DeviceAuthService.h"
#include "services/GroupService.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "utils/WorkPool.h"

#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <functional>

namespace {

const QString idKey = QStringLiteral("id");
const QString devicesKey = QStringLiteral("devices");
const QString isOnlineKey = QStringLiteral("isOnline");
const QString isOnlineServerKey = QStringLiteral("is_online");
const QString isCurrentDeviceKey = QStringLiteral("isCurrentDevice");
const QString isLoggedOutKey = QStringLiteral("is_logged_out");

bool isTrue(const QJsonValue &value)
{
    // Only the JSON boolean true counts: a missing field, the number 1 or the text "true" gives
    // false.
    return value.isBool() && value.toBool();
}

// Online as a server status item says: logged in and online.
bool statusItemOnline(const QJsonObject &item)
{
    // A missing is_logged_out counts as logged in, a missing is_online as offline.
    return !isTrue(item.value(isLoggedOutKey)) && isTrue(item.value(isOnlineServerKey));
}

// Decides the presence of one device entry that is not this device; none keeps its flags.
using PresenceRule = std::function<std::optional<bool>(const QJsonObject &entry)>;

// One pass over the device entries of the groups (all of them, or only the one at
// onlyGroup); answers whether any flag changed.
bool applyPresence(QJsonArray &groups, const PresenceRule &rule, int onlyGroup = -1)
{
    // Qt's JSON accessors used here return copies, so a changed entry has to be written back into
    // devices, then the group, then groups. Levels without a change are not written back.
    bool changed = false;
    for (int g = 0; g < groups.size(); ++g) {
        if (onlyGroup >= 0 && g != onlyGroup)
            continue;
        if (!groups.at(g).isObject())
            continue;
        QJsonObject group = groups.at(g).toObject();
        if (!group.value(devicesKey).isArray())
            continue;
        QJsonArray devices = group.value(devicesKey).toArray();
        bool groupChanged = false;
        for (int d = 0; d < devices.size(); ++d) {
            if (!devices.at(d).isObject())
                continue;
            QJsonObject entry = devices.at(d).toObject();
            std::optional<bool> online;
            if (isTrue(entry.value(isCurrentDeviceKey))) {
                // This device is online by definition, whatever the server last said.
                if (!isTrue(entry.value(isOnlineKey)))
                    online = true;
            } else {
                online = rule(entry);
                // A flag that already has the value is left alone, so a repeated status does not
                // count as a change and notifies nobody. An entry without isOnline differs from
                // false, so its first false is written and does count.
                if (online && entry.value(isOnlineKey) == QJsonValue(*online))
                    online.reset();
            }
            if (!online)
                continue;
            // Whenever the flag changes, both spellings get the same value, so readers of either
            // key agree.
            entry.insert(isOnlineKey, *online);
            entry.insert(isOnlineServerKey, *online);
            devices.replace(d, entry);
            groupChanged = true;
        }
        if (groupChanged) {
            group.insert(devicesKey, devices);
            groups.replace(g, group);
            changed = true;
        }
    }
    return changed;
}

// Presence updates over this many device entries (held and received together) are
// worked out on the thread pool: one status for a group of a hundred thousand devices
// costs some hundred milliseconds, which the event loop must not stand still for.
constexpr qsizetype presenceAsideEntries = 5000;

qsizetype deviceEntries(const QJsonArray &groups)
{
    // A group that is no object or has no device array adds nothing to the count.
    qsizetype count = 0;
    for (const QJsonValue &group : groups)
        count += group.toObject().value(devicesKey).toArray().size();
    return count;
}

} // namespace

AuthProvider::AuthProvider(QObject *parent)
    : QObject(parent)
    , m_authService(std::make_unique<DeviceAuthService>())
    , m_groupService(std::make_unique<GroupService>())
{
    // Both coroutines run at once up to their first suspension and go on from the event loop.
    // Their tasks are dropped here, which does not stop them, so the constructor returns before
    // either has necessarily finished.
    initialize();
    initWebSocket();
    // Queued connections run the handlers from the event loop, after the emitting code has
    // returned. The connection handles are kept so that dispose() can end them.
    m_deviceStatusSubscription = connect(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange, this,
                                         &AuthProvider::handleDeviceStatusChange, Qt::QueuedConnection);
    m_lifecycleSubscription = connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                      &AuthProvider::didChangeAppLifecycleState, Qt::QueuedConnection);
}

// Defined here, where the service classes are complete types, as unique_ptr needs them to be for
// deleting its object.
AuthProvider::~AuthProvider() = default;

void AuthProvider::notifyListeners()
{
    if (m_disposed)
        return;
    // The signal is posted, so listeners hear it after the calling code has finished with its
    // fields and cannot re-enter it. The flag is tested again inside because dispose() may run
    // between posting and delivery; with this object as context, the call is dropped once the
    // object is destroyed. Calls are not merged: two give two signals.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            if (!m_disposed)
                Q_EMIT changed();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> AuthProvider::initWebSocket()
{
    try {
        // Nothing after the co_await touches a member, so this coroutine needs no check that the
        // object still lives.
        QCoro::Task<> connecting = WebSocketService::instance().connect();
        co_await connecting;
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("WebSocket初始化失败: ") + currentErrorText(std::current_exception()));
    }
}

// The constructor starts initialize() without awaiting it, and the root ends the notifier
// at exit while the work under way still runs the event loop: every operation checks after
// each co_await that the notifier still lives before touching it.
QCoro::Task<> AuthProvider::initialize()
{
    const QPointer<AuthProvider> self(this);
    m_isLoading = true;
    notifyListeners();
    try {
        QCoro::Task<bool> checking = m_authService->isLoggedIn();
        const bool loggedIn = co_await checking;
        if (!self)
            co_return;
        m_isLoggedIn = loggedIn;
        if (m_isLoggedIn) {
            QCoro::Task<LocalDeviceInfo> describing = m_authService->getDeviceInfo();
            const LocalDeviceInfo info = co_await describing;
            if (!self)
                co_return;
            // Set before the profile is asked for, so this device stays described when that
            // request is refused or throws.
            m_deviceInfo = info.toJson();
            QCoro::Task<ProfileResponse> loading = m_authService->getProfile();
            const ProfileResponse profile = co_await loading;
            if (!self)
                co_return;
            if (isTrue(profile.value(QStringLiteral("success")))) {
                m_serverDevice = profile.value(QStringLiteral("device")).toObject();
                m_groups = profile.value(QStringLiteral("groups")).toArray();
                // The name is the server's: the device may have been renamed since the
                // local description was made, which knows only the machine's name.
                const QJsonValue serverName = m_serverDevice->value(QStringLiteral("name"));
                // A missing or empty server name leaves the local one in place.
                if (serverName.isString() && !serverName.toString().isEmpty())
                    m_deviceInfo->insert(QStringLiteral("name"), serverName);
            }
            QCoro::Task<> connecting = WebSocketService::instance().connect();
            co_await connecting;
            if (!self)
                co_return;
            // Reached only when connect() came back without an exception; otherwise the catch
            // below skips both this trigger and the one set for three seconds later.
            StatusRefreshManager::instance().onAppStart();
            Clock::singleShot(3000, this, []() {
                StatusRefreshManager::instance().manualRefresh(QStringLiteral("应用启动后设备状态初始化"));
            });
            Log::print(QStringLiteral("✅ 应用初始化完成，已触发状态刷新"));
        }
    } catch (...) {
        Log::print(QStringLiteral("初始化失败: ") + currentErrorText(std::current_exception()));
    }
    if (!self)
        co_return;
    // Placed after the try block, so a finished start, a device that is not logged in and a
    // failure all end the loading state.
    m_isLoading = false;
    notifyListeners();
}

QCoro::Task<> AuthProvider::registerDevice()
{
    const QPointer<AuthProvider> self(this);
    m_isLoading = true;
    // Cleared first, so the error of an earlier attempt does not outlast the start of a new one.
    m_lastRegistrationError.reset();
    notifyListeners();
    try {
        QCoro::Task<RegisterResponse> registering = m_authService->registerDevice();
        const RegisterResponse reply = co_await registering;
        if (!self)
            co_return;
        if (isTrue(reply.value(QStringLiteral("success")))) {
            // Set as soon as the server has accepted the device: an exception in the steps below
            // records an error but leaves this true.
            m_isLoggedIn = true;
            QCoro::Task<LocalDeviceInfo> describing = m_authService->getDeviceInfo();
            const LocalDeviceInfo info = co_await describing;
            if (!self)
                co_return;
            m_deviceInfo = info.toJson();
            m_serverDevice = reply.value(QStringLiteral("device")).toObject();
            // The reply carries a single group, wrapped in an array to give m_groups the same
            // shape as after a profile load. Without a group the array holds one null, which
            // applyPresence() passes over.
            m_groups = QJsonArray{reply.value(QStringLiteral("group"))};
            QCoro::Task<> connecting = WebSocketService::instance().connect();
            co_await connecting;
            if (!self)
                co_return;
            StatusRefreshManager::instance().onLogin();
            Clock::singleShot(2000, this, []() {
                StatusRefreshManager::instance().manualRefresh(QStringLiteral("首次登录后延迟刷新"));
            });
            Log::print(QStringLiteral("✅ 首次登录成功，已触发状态刷新"));
        }
    } catch (...) {
        // The registration screen learns of the failure from isLoggedIn staying false.
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("注册失败: ") + error);
        // The exception may arrive after a suspension during which the object was destroyed, so
        // this check has to come before the error is stored.
        if (!self)
            co_return;
        m_lastRegistrationError = error;
    }
    m_isLoading = false;
    notifyListeners();
}

QCoro::Task<bool> AuthProvider::logout()
{
    const QPointer<AuthProvider> self(this);
    Log::print(QStringLiteral("开始登出..."));
    // The result is true once the service has answered, even with success false: the local login
    // is cleared either way, and the reply only decides the log line. False means that something
    // threw or that this object went away meanwhile.
    try {
        QCoro::Task<LogoutResponse> loggingOut = m_authService->logout();
        const LogoutResponse reply = co_await loggingOut;
        if (!self)
            co_return false;
        const QString message = reply.value(QStringLiteral("message")).toString();
        if (isTrue(reply.value(QStringLiteral("success"))))
            Log::print(QStringLiteral("登出API调用成功: ") + message);
        else
            Log::print(QStringLiteral("登出API调用失败: ") + message);
        QCoro::Task<> cleaning = performLogoutCleanup();
        // Only a singleton is used after this wait, so self is not tested again.
        co_await cleaning;
        StatusRefreshManager::instance().onLogout();
        co_return true;
    } catch (...) {
        Log::print(QStringLiteral("登出过程中发生错误: ") + currentErrorText(std::current_exception()));
    }
    if (!self)
        co_return false;
    // Reached after an exception, so a server that cannot be asked does not keep the device logged
    // in locally.
    QCoro::Task<> cleaning = performLogoutCleanup();
    co_await cleaning;
    co_return false;
}

QCoro::Task<> AuthProvider::performLogoutCleanup()
{
    Log::print(QStringLiteral("开始执行登出清理..."));
    try {
        WebSocketService::instance().disconnect();
        // The server has revoked the token: nothing may connect with it again, not the
        // status refresh that the logout trigger runs, nor a scheduled attempt.
        WebSocketManager::instance().clearCredentials();
        // These fields are cleared before the first co_await, in one stretch with the disconnect,
        // so no other work of the event loop sees an ended connection beside the old groups. They
        // stay cleared if the service's own cleanup then throws. A presence update being worked
        // out on the pool finds no groups when it returns and is dropped.
        m_isLoggedIn = false;
        m_serverDevice.reset();
        m_groups.reset();
        m_deviceInfo.reset();
        const QPointer<AuthProvider> self(this);
        QCoro::Task<> cleaning = m_authService->performLogoutCleanup();
        co_await cleaning;
        Log::print(QStringLiteral("登出清理完成"));
        if (self)
            notifyListeners();
    } catch (...) {
        Log::print(QStringLiteral("登出清理失败: ") + currentErrorText(std::current_exception()));
    }
}

QCoro::Task<> AuthProvider::refreshProfile()
{
    const QPointer<AuthProvider> self(this);
    try {
        QCoro::Task<ProfileResponse> loading = m_authService->getProfile();
        const ProfileResponse profile = co_await loading;
        if (!self)
            co_return;
        // A refusal is thrown to share the catch below, which logs it. The earlier profile and
        // groups then stay as they were, and no change is announced.
        if (!isTrue(profile.value(QStringLiteral("success"))))
            throw AppError(profile.value(QStringLiteral("message")).toString(QStringLiteral("获取资料失败")));
        // getProfile has already marked this device and every group device's presence.
        m_serverDevice = profile.value(QStringLiteral("device")).toObject();
        // Here the server's object replaces the whole description, whereas initialize() keeps the
        // local one and takes over only the name.
        m_deviceInfo = m_serverDevice;
        m_groups = profile.value(QStringLiteral("groups")).toArray();
        // Asked for after m_groups has been replaced, so the status events that follow are applied
        // to the new list.
        WebSocketService::instance().forceSyncDeviceStatus();
        StatusRefreshManager::instance().manualRefresh(QStringLiteral("刷新资料后状态确认"));
        notifyListeners();
    } catch (...) {
        Log::print(QStringLiteral("刷新设备资料失败: ") + currentErrorText(std::current_exception()));
    }
}

void AuthProvider::adoptDeviceName(const QString &name)
{
    if (name.isEmpty())
        return;
    // Each description is changed only where it exists; none is created, so a name that comes
    // while logged out leaves no description holding just a name. The entries in m_groups are not
    // touched.
    if (m_deviceInfo)
        m_deviceInfo->insert(QStringLiteral("name"), name);
    if (m_serverDevice)
        m_serverDevice->insert(QStringLiteral("name"), name);
    notifyListeners();
}

QCoro::Task<QJsonArray> AuthProvider::getGroupDevices(QString groupId)
{
    const QPointer<AuthProvider> self(this);
    try {
        QCoro::Task<QJsonObject> listing = m_groupService->getGroupMembers(groupId);
        const QJsonObject reply = co_await listing;
        // A refusal gives the same empty array as a group without members, and so does an
        // exception, which is logged as well.
        if (!self || !isTrue(reply.value(QStringLiteral("success"))))
            co_return QJsonArray();
        QCoro::Task<std::optional<QString>> identifying = m_authService->getServerDeviceId();
        // From here on only local values are read, so self is not tested a second time.
        const std::optional<QString> serverDeviceId = co_await identifying;
        QJsonArray devices;
        for (const QJsonValue &item : reply.value(devicesKey).toArray()) {
            if (!item.isObject())
                continue;
            QJsonObject entry = item.toObject();
            // While the server's id for this device is unknown, every entry is marked as another
            // device.
            entry.insert(isCurrentDeviceKey,
                         serverDeviceId.has_value() && idText(entry.value(idKey)) == *serverDeviceId);
            // Presence in this list comes from the time of the last activity, not from the flags
            // that socket events keep up to date in m_groups. The list goes to the caller and is
            // not stored.
            entry.insert(isOnlineKey, DeviceAuthService::isRecentActivity(entry.value(QStringLiteral("lastActivity"))));
            devices.append(entry);
        }
        co_return devices;
    } catch (...) {
        Log::print(QStringLiteral("获取群组设备失败: ") + currentErrorText(std::current_exception()));
    }
    co_return QJsonArray();
}

QCoro::Task<bool> AuthProvider::leaveGroup(QString groupId)
{
    const QPointer<AuthProvider> self(this);
    m_isLoading = true;
    notifyListeners();
    bool left = false;
    try {
        QCoro::Task<std::optional<QString>> identifying = m_authService->getServerDeviceId();
        const std::optional<QString> serverDeviceId = co_await identifying;
        // Without the server's id the request cannot name this device. The throw takes the common
        // failure path, which logs it and still ends the loading state.
        if (!serverDeviceId)
            throw AppError(QStringLiteral("未找到服务器设备ID"));
        QCoro::Task<QJsonObject> removing = m_groupService->removeDevice(groupId, *serverDeviceId);
        const QJsonObject reply = co_await removing;
        if (!self)
            co_return false;
        if (isTrue(reply.value(QStringLiteral("success")))) {
            // Loads the groups anew, which brings the list without the one just left.
            // refreshProfile() catches its own failures, so left becomes true even if the reload
            // fails: the server has already removed the device.
            QCoro::Task<> refreshing = refreshProfile();
            co_await refreshing;
            left = true;
        } else {
            Log::print(QStringLiteral("退出群组失败: ") + reply.value(QStringLiteral("message")).toString());
        }
    } catch (...) {
        Log::print(QStringLiteral("退出群组失败: ") + currentErrorText(std::current_exception()));
    }
    // The value of left is returned, not a plain false, because the object may have gone during
    // the reload, after the device had left the group.
    if (!self)
        co_return left;
    m_isLoading = false;
    notifyListeners();
    co_return left;
}

void AuthProvider::didChangeAppLifecycleState(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Resumed:
        WebSocketService::instance().notifyDeviceActivityChange();
        WebSocketService::instance().forceSyncDeviceStatus();
        StatusRefreshManager::instance().onAppResume();
        break;
    case AppLifecycleState::Paused:
        WebSocketService::instance().notifyDeviceActivityChange();
        break;
    // Nothing is sent for these states. They are listed in place of a default, which lets the
    // compiler warn about a state added later.
    case AppLifecycleState::Inactive:
    case AppLifecycleState::Hidden:
    case AppLifecycleState::Detached:
        break;
    }
}

void AuthProvider::handleDeviceStatusChange(const QJsonObject &event)
{
    // Disconnecting does not take back a queued event that is already posted, so one can still
    // arrive after dispose().
    if (m_disposed)
        return;
    // The event types differ in what a missing device means. In online_devices a device that is
    // not listed is offline, in whichever group it stands. In group_devices_status, which covers
    // one group, and in device_status_update, which covers all groups, a device that is not listed
    // keeps its flags. Other types and lists of the wrong shape are ignored.
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("online_devices")) {
        if (event.value(devicesKey).isArray())
            updateOnlineDevices(event.value(devicesKey).toArray());
    } else if (type == QLatin1String("group_devices_status")) {
        const QJsonValue groupId = event.value(QStringLiteral("groupId"));
        if (groupId.isString() && event.value(devicesKey).isArray())
            updateGroupDevices(groupId.toString(), event.value(devicesKey).toArray());
    } else if (type == QLatin1String("device_status_update")) {
        // The list lies two "data" objects deep. toObject() gives an empty object for a missing
        // level, so an incomplete event ends as a value that is no array and is ignored.
        const QJsonValue statuses = event.value(QStringLiteral("data"))
                                        .toObject()
                                        .value(QStringLiteral("data"))
                                        .toObject()
                                        .value(QStringLiteral("device_statuses"));
        if (statuses.isArray())
            updateDeviceStatuses(statuses.toArray());
    }
}

void AuthProvider::updateOnlineDevices(const QJsonArray &devices)
{
    // The received list is captured by value, here and in the two updates below, because the
    // function may run later and on another thread, when the event itself is gone.
    applyPresenceUpdate(
        [devices](QJsonArray &groups) {
            QSet<QString> onlineIds;
            for (const QJsonValue &item : devices) {
                if (item.isObject())
                    onlineIds.insert(idText(item.toObject().value(idKey)));
            }
            return applyPresence(groups, [&](const QJsonObject &entry) -> std::optional<bool> {
                // This rule answers for each entry it is asked about: with a and b received, an
                // entry a becomes online and an entry c offline. An empty list turns all entries
                // offline except this device's own, which applyPresence() decides without the
                // rule.
                return onlineIds.contains(idText(entry.value(idKey)));
            });
        },
        devices.size());
}

void AuthProvider::updateGroupDevices(const QString &groupId, const QJsonArray &devices)
{
    applyPresenceUpdate(
        [groupId, devices](QJsonArray &groups) {
            // The group is looked up when the update is applied, not when the event came, because
            // the list may have been replaced in between and an earlier index could point to
            // another group.
            int groupIndex = -1;
            for (int g = 0; g < groups.size(); ++g) {
                const QJsonObject group = groups.at(g).toObject();
                if (idText(group.value(idKey)) == groupId && group.value(devicesKey).isArray()) {
                    groupIndex = g;
                    break;
                }
            }
            // An unknown group changes nothing. Without this return, the index -1 would reach
            // applyPresence(), where it stands for all groups.
            if (groupIndex < 0)
                return false;
            // The first received item with an id decides for it. Read into a table once: a
            // group of a hundred thousand devices would otherwise search the whole list for
            // each of its entries.
            QHash<QString, bool> onlineById;
            onlineById.reserve(devices.size());
            for (const QJsonValue &item : devices) {
                if (!item.isObject())
                    continue;
                const QJsonObject status = item.toObject();
                const QString id = idText(status.value(idKey));
                if (!onlineById.contains(id))
                    onlineById.insert(id, statusItemOnline(status));
            }
            return applyPresence(
                groups,
                [&](const QJsonObject &entry) -> std::optional<bool> {
                    const QString id = idText(entry.value(idKey));
                    // An entry with an empty id keeps its flags; the table may hold an empty key
                    // from a received item that had no id either.
                    if (id.isEmpty())
                        return std::nullopt;
                    const auto found = onlineById.constFind(id);
                    if (found == onlineById.cend())
                        return std::nullopt;
                    return *found;
                },
                groupIndex);
        },
        devices.size());
}

void AuthProvider::updateDeviceStatuses(const QJsonArray &statuses)
{
    applyPresenceUpdate(
        [statuses](QJsonArray &groups) {
            QHash<QString, bool> onlineById;
            for (const QJsonValue &item : statuses) {
                const QJsonObject status = item.toObject();
                // Only ids sent as text are taken. insert() overwrites, so the last item for an id
                // decides: offline followed by online gives online, whereas in
                // updateGroupDevices() the first one counts.
                if (item.isObject() && status.value(idKey).isString())
                    onlineById.insert(status.value(idKey).toString(), statusItemOnline(status));
            }
            return applyPresence(groups, [&](const QJsonObject &entry) -> std::optional<bool> {
                const auto found = onlineById.constFind(idText(entry.value(idKey)));
                if (found == onlineById.cend())
                    return std::nullopt;
                return *found;
            });
        },
        statuses.size());
}

void AuthProvider::applyPresenceUpdate(PresenceUpdate update, qsizetype receivedEntries)
{
    // Short updates go through the queue too, so none overtakes a long one that is still being
    // worked out. While m_presenceAside is set, the run already under way takes up whatever is
    // added here.
    m_pendingPresence.push_back({std::move(update), receivedEntries});
    if (!m_presenceAside)
        runPresenceUpdates();
}

// Applies short updates directly until the queue is empty or a long one is in front, has that one
// worked out on the pool, and then calls itself for the rest. At most one update is aside at a
// time, since m_presenceAside stays set until the queue is empty.
QCoro::Task<> AuthProvider::runPresenceUpdates()
{
    // Short updates apply at once, in the order they came, while no long one is aside.
    while (!m_pendingPresence.empty()) {
        if (!m_groups) {
            // Nothing to update while there are no groups.
            m_pendingPresence.pop_front();
            continue;
        }
        // With 4000 entries held, an update of 999 is applied here, while one of 1000 reaches the
        // limit of 5000 and goes to the pool.
        if (deviceEntries(*m_groups) + m_pendingPresence.front().receivedEntries >= presenceAsideEntries)
            break;
        const PresenceUpdate update = std::move(m_pendingPresence.front().update);
        m_pendingPresence.pop_front();
        if (update(*m_groups))
            notifyListeners();
    }
    if (m_pendingPresence.empty()) {
        // From now on the next applyPresenceUpdate() starts a run of its own.
        m_presenceAside = false;
        co_return;
    }
    // A long one is worked out on the thread pool from a copy of the groups; it stays
    // first in the queue, and those behind it wait, until its result is in.
    m_presenceAside = true;
    // Copied, not moved out of the queue, because the same update has to run again if the groups
    // are replaced meanwhile.
    const PresenceUpdate update = m_pendingPresence.front().update;
    // QJsonArray shares its data until one side is written to, so this copy is cheap. It serves as
    // the worker's input and as the state to compare with afterwards.
    const QJsonArray before = *m_groups;
    QPointer<AuthProvider> self(this);
    const QCoro::Task<std::pair<QJsonArray, bool>> working = offThread([before, update]() {
        QJsonArray groups = before;
        const bool changed = update(groups);
        return std::make_pair(groups, changed);
    });
    // The event loop goes on during this wait: a logout, a reload or a registration can change
    // m_groups, so it has to be examined afresh below.
    std::pair<QJsonArray, bool> result = co_await working;
    if (!self || m_disposed)
        co_return;
    if (!m_groups) {
        // The groups were cleared meanwhile, so the result belongs to nothing and the update is
        // dropped.
        m_pendingPresence.pop_front();
    } else if (*m_groups == before) {
        // The comparison is by content, so a list that was loaded again with the same entries also
        // counts as unchanged; the result fits it just as well.
        m_pendingPresence.pop_front();
        std::swap(*m_groups, result.first);
        // The entries only the old list held go on the thread pool too.
        WorkPool::instance()->start([old = std::move(result.first)]() mutable { old = QJsonArray(); });
        if (result.second)
            notifyListeners();
    }
    // Otherwise the groups were replaced meanwhile (a profile reload, a registration):
    // the update stays first and is worked out again on what is there now.
    runPresenceUpdates();
}

void AuthProvider::dispose()
{
    if (m_disposed)
        return;
    disconnect(m_lifecycleSubscription);
    // A status event that the service emits while it is disposed of is only queued; by the time it
    // is delivered m_disposed is set, and the handler ignores it.
    WebSocketService::instance().dispose();
    disconnect(m_deviceStatusSubscription);
    m_disposed = true;
}
