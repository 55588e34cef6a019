#include "providers/GroupProvider.h"

#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "services/RestSupport.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/OffThread.h"
#include "utils/Redact.h"
#include "utils/WorkPool.h"

#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QThreadPool>
#include <QTimerEvent>

namespace {

constexpr int groupRequestTimeoutMs = 30000;

// Presence events over this many device entries (held and received together) are worked
// out on the thread pool: an online_devices for a group of a hundred thousand devices
// costs some hundred milliseconds, which the event loop must not stand still for.
constexpr qsizetype presenceAsideEntries = 5000;

using GroupPresence::entryId;
using GroupPresence::hasId;
using GroupPresence::isTrue;

// Device lists of this many entries are let go of on the thread pool: freeing the last
// share of a list of a hundred thousand devices would hold the event loop up for some
// 15 ms, and several times that when the list was made on a pool thread and that thread
// is busy in the same heap.
constexpr qsizetype asideEntries = 5000;

bool isLargeList(const QJsonValue &devices)
{
    return devices.isArray() && devices.toArray().size() >= asideEntries;
}

void releaseAside(QJsonValue devices)
{
    if (!isLargeList(devices))
        return;
    WorkPool::instance()->start([held = std::move(devices)]() mutable { held = QJsonValue(); });
}

// How long a replaced large list is held: the listeners, told of its successor, let go
// of their own copies within that time, so that the last share is the one let go of on
// the thread pool.
constexpr int retireMs = 1000;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

GroupProvider::GroupProvider(QObject *parent)
    : GroupProvider(std::make_unique<GroupService>(AppSettings::instance().restBase(), groupRequestTimeoutMs), parent)
{
}

GroupProvider::GroupProvider(std::unique_ptr<GroupService> groupService, QObject *parent)
    : QObject(parent), m_groupService(std::move(groupService))
{
}

GroupProvider::~GroupProvider()
{
    dispose();
}

std::optional<QList<GroupRecord>> GroupProvider::groups() const
{
    if (!m_groups)
        return std::nullopt;
    QList<GroupRecord> list;
    list.reserve(m_groups->size());
    for (const SharedGroup &group : *m_groups)
        list.append(*group);
    return list;
}

std::optional<GroupRecord> GroupProvider::currentGroup() const
{
    if (!m_currentGroup)
        return std::nullopt;
    return *m_currentGroup;
}

QString GroupProvider::currentGroupId() const
{
    return m_currentGroup ? entryId(*m_currentGroup) : QString();
}

int GroupProvider::totalDevicesCount() const
{
    if (!m_currentGroup)
        return 0;
    return int(m_currentGroup->value(QStringLiteral("devices")).toArray().size());
}

QMetaObject::Connection GroupProvider::addListener(QObject *context, std::function<void()> listener)
{
    return connect(this, &GroupProvider::changed, context, std::move(listener), Qt::QueuedConnection);
}

void GroupProvider::removeListener(const QMetaObject::Connection &connection)
{
    QObject::disconnect(connection);
}

void GroupProvider::notifyListeners()
{
    Q_EMIT changed();
}

void GroupProvider::debounceNotifyListeners()
{
    m_hasPendingNotification = true;
    // One timer, restarted by each event, so a burst yields one notification 100 ms
    // after its last event; a flood of thousands of events a second made and dropped a
    // timer for each. It is made again only when another clock came into force.
    Clock *clock = Clock::instance();
    if (m_debounceTimer && m_debounceClock != clock) {
        m_debounceTimer->stop();
        m_debounceTimer->deleteLater();
        m_debounceTimer = nullptr;
    }
    if (!m_debounceTimer) {
        m_debounceClock = clock;
        m_debounceTimer = clock->createTimer(this);
        m_debounceTimer->setSingleShot(true);
        connect(m_debounceTimer, &ClockTimer::timeout, this, [this]() {
            if (m_hasPendingNotification) {
                m_hasPendingNotification = false;
                notifyListeners();
            }
        });
    }
    m_debounceTimer->stop();
    m_debounceTimer->start(debounceMs);
}

void GroupProvider::dispose()
{
    QObject::disconnect(m_deviceStatusSubscription);
    QObject::disconnect(m_managerMessageSubscription);
    m_deviceStatusSubscription = {};
    m_managerMessageSubscription = {};
    if (m_debounceTimer) {
        m_debounceTimer->stop();
        m_debounceTimer->deleteLater();
        m_debounceTimer = nullptr;
    }
    m_debounceClock = nullptr;
    m_hasPendingNotification = false;
    m_protectedFrom = QJsonArray();
    m_protectedTo = QJsonArray();
    m_pendingPresence.clear();
    m_presenceAside = false;
    ++m_presenceGeneration;
    releaseRetired();
}

void GroupProvider::retireDevices(QJsonValue devices)
{
    if (!isLargeList(devices))
        return;
    m_retired.append(std::move(devices));
    // Not restarted by later lists: a flood of them is let go of a batch a second.
    if (m_retireTimer.isActive())
        return;
    m_retireTimer.start(retireMs, Qt::PreciseTimer, this);
}

void GroupProvider::releaseRetired()
{
    m_retireTimer.stop();
    if (m_retired.isEmpty())
        return;
    WorkPool::instance()->start([held = std::exchange(m_retired, {})]() mutable { held.clear(); });
}

void GroupProvider::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_retireTimer.timerId())
        releaseRetired();
    else
        QObject::timerEvent(event);
}

// The start-up does not await initialize(), so the root may end the notifier while one
// of its operations waits for the relay or a preference write: each operation checks
// after every co_await that the notifier still lives before touching it.
QCoro::Task<> GroupProvider::initialize()
{
    const QPointer<GroupProvider> self(this);
    QCoro::Task<> loading = loadGroups();
    co_await loading;
    if (!self)
        co_return;
    QCoro::Task<> restoring = loadCurrentGroup();
    co_await restoring;
    subscribeToGroupChanges();
}

QCoro::Task<> GroupProvider::loadGroups()
{
    const QPointer<GroupProvider> self(this);
    m_errorMessage.reset();
    notifyListeners();
    try {
        QCoro::Task<QJsonObject> fetching = m_groupService->getGroups();
        const QJsonObject reply = co_await fetching;
        if (!self)
            co_return;
        if (isTrue(reply.value(QStringLiteral("success")))) {
            QList<SharedGroup> list;
            for (const QJsonValue &entry : reply.value(QStringLiteral("groups")).toArray()) {
                if (entry.isObject())
                    list.append(std::make_shared<GroupRecord>(entry.toObject()));
            }
            m_groups = list;
            m_loadError.reset();
            // A current group that the list no longer holds (this device left it or was
            // removed, or it was deleted) must not stay current: sends to it would only
            // be refused. The next group takes its place, as at a start without it.
            const bool currentGone = m_currentGroup && !findGroup(entryId(*m_currentGroup));
            if (currentGone) {
                Log::print(QStringLiteral("当前群组已不在群组列表中: ") + entryId(*m_currentGroup));
                m_currentGroup = nullptr;
                if (!m_groups->isEmpty()) {
                    QCoro::Task<> change = makeCurrent(m_groups->first());
                    co_await change;
                    if (!self)
                        co_return;
                }
            }
            if (!m_currentGroup && !m_groups->isEmpty()) {
                QCoro::Task<> restoring = loadCurrentGroup();
                co_await restoring;
                if (!m_currentGroup) {
                    QCoro::Task<> change = makeCurrent(m_groups->first());
                    co_await change;
                    if (!self)
                        co_return;
                }
            }
        } else {
            const QJsonValue message = reply.value(QStringLiteral("message"));
            m_errorMessage = message.isString() ? message.toString() : QStringLiteral("加载群组失败");
            m_loadError = m_errorMessage;
        }
    } catch (...) {
        const QString error = QStringLiteral("加载群组失败: ") + currentErrorText(std::current_exception());
        Log::print(error);
        if (!self)
            co_return;
        m_errorMessage = error;
        m_loadError = m_errorMessage;
    }
    notifyListeners();
}

QCoro::Task<> GroupProvider::loadCurrentGroup()
{
    const auto storedId = Preferences::instance().getString(PreferenceKeys::currentGroupId);
    if (!storedId || !m_groups || m_groups->isEmpty())
        co_return;
    SharedGroup chosen = m_groups->first();
    for (const SharedGroup &group : *m_groups) {
        if (entryId(*group) == *storedId) {
            chosen = group;
            break;
        }
    }
    m_currentGroup = chosen;
}

QCoro::Task<> GroupProvider::setCurrentGroup(GroupRecord group)
{
    // The screens hand back a copy of a record they read from groups(); the current group
    // is that list entry itself, so presence written into one shows in the other.
    // The record is chosen before the co_await (CONTRIBUTING.md, coroutine rules).
    SharedGroup chosen = hasId(group) ? findGroup(entryId(group)) : nullptr;
    if (!chosen)
        chosen = std::make_shared<GroupRecord>(std::move(group));
    QCoro::Task<> change = makeCurrent(std::move(chosen));
    co_await change;
}

QCoro::Task<> GroupProvider::makeCurrent(SharedGroup group)
{
    m_currentGroup = std::move(group);
    notifyListeners();
    QCoro::Task<bool> saving = saveCurrentGroup();
    co_await saving;
}

// Answers once the choice is on disk. When it cannot be written the group stays current
// for this run (the preferences have told the user); the next start picks the group
// stored before, so the log says which choice was lost.
QCoro::Task<bool> GroupProvider::saveCurrentGroup()
{
    if (!m_currentGroup)
        co_return true;
    const QString groupId = entryId(*m_currentGroup);
    Preferences::instance().setString(PreferenceKeys::currentGroupId, groupId);
    QCoro::Task<bool> writing = Preferences::instance().written();
    const bool written = co_await writing;
    if (!written)
        Log::print(QStringLiteral("保存当前群组失败: 无法写入偏好设置，下次启动不会记得群组 ") + groupId);
    co_return written;
}

GroupProvider::SharedGroup GroupProvider::findGroup(const QString &groupId) const
{
    if (!m_groups)
        return nullptr;
    for (const SharedGroup &group : *m_groups) {
        if (entryId(*group) == groupId)
            return group;
    }
    return nullptr;
}

QCoro::Task<> GroupProvider::refreshCurrentGroup()
{
    if (!m_currentGroup)
        co_return;
    const QPointer<GroupProvider> self(this);
    const QString currentId = entryId(*m_currentGroup);
    QCoro::Task<> loading = loadGroups();
    co_await loading;
    if (!self || !m_groups)
        co_return;
    if (SharedGroup fresh = findGroup(currentId))
        m_currentGroup = fresh;
    notifyListeners();
}

QCoro::Task<bool> GroupProvider::createGroup(QString groupName, QString description)
{
    QCoro::Task<bool> change = runChange(Change::Create, std::move(groupName), std::move(description));
    co_return co_await change;
}

QCoro::Task<bool> GroupProvider::joinGroup(QString joinCode)
{
    QCoro::Task<bool> change = runChange(Change::Join, std::move(joinCode), QString());
    co_return co_await change;
}

QCoro::Task<bool> GroupProvider::renameGroup(QString groupId, QString newName)
{
    QCoro::Task<bool> change = runChange(Change::RenameGroup, std::move(groupId), std::move(newName));
    co_return co_await change;
}

QCoro::Task<bool> GroupProvider::renameDevice(QString newName)
{
    QCoro::Task<bool> change = runChange(Change::RenameDevice, std::move(newName), QString());
    co_return co_await change;
}

QCoro::Task<bool> GroupProvider::removeDevice(QString groupId, QString targetDeviceId)
{
    QCoro::Task<bool> change = runChange(Change::RemoveDevice, std::move(groupId), std::move(targetDeviceId));
    co_return co_await change;
}

QCoro::Task<bool> GroupProvider::runChange(Change change, QString first, QString second)
{
    // The failure text without a server message; a caught failure follows it after ": ".
    QString fallback;
    switch (change) {
    case Change::Create:
        fallback = QStringLiteral("创建群组失败");
        break;
    case Change::Join:
        fallback = QStringLiteral("加入群组失败");
        break;
    case Change::RenameGroup:
        fallback = QStringLiteral("重命名群组失败");
        break;
    case Change::RenameDevice:
        fallback = QStringLiteral("设备重命名失败");
        break;
    case Change::RemoveDevice:
        fallback = QStringLiteral("移除设备失败");
        break;
    }
    const QString prefix = fallback + QStringLiteral(": ");

    const QPointer<GroupProvider> self(this);
    m_errorMessage.reset();
    notifyListeners();
    try {
        QJsonObject reply;
        switch (change) {
        case Change::Create: {
            QCoro::Task<QJsonObject> creating = m_groupService->createGroup(first, second);
            reply = co_await creating;
            break;
        }
        case Change::Join: {
            QCoro::Task<GroupJoinResponse> joining = m_groupService->joinGroup(first);
            reply = co_await joining;
            Log::print(QStringLiteral("加入群组响应: ") + Redact::joinCodes(compact(reply)));
            break;
        }
        case Change::RenameGroup: {
            QCoro::Task<QJsonObject> renaming = m_groupService->renameGroup(first, second);
            reply = co_await renaming;
            break;
        }
        case Change::RenameDevice: {
            QCoro::Task<QJsonObject> renaming = m_groupService->renameDevice(first);
            reply = co_await renaming;
            break;
        }
        case Change::RemoveDevice: {
            QCoro::Task<QJsonObject> removing = m_groupService->removeDevice(first, second);
            reply = co_await removing;
            break;
        }
        }
        if (!self)
            co_return false;
        if (!isTrue(reply.value(QStringLiteral("success")))) {
            const QJsonValue message = reply.value(QStringLiteral("message"));
            m_errorMessage = message.isString() ? message.toString() : fallback;
            notifyListeners();
            co_return false;
        }
        QCoro::Task<> reloading = loadGroups();
        co_await reloading;
        if (!self)
            co_return false;
        // Only a group the reply names (an object with an id) becomes current: a null or
        // id-less "group" must not replace the current one or store an empty id.
        const QJsonValue named = reply.value(QStringLiteral("group"));
        if ((change == Change::Create || change == Change::Join) && named.isObject() && hasId(named.toObject())) {
            // The list entry itself when the reload brought it, so presence written into
            // one shows in the other.
            const GroupRecord record = named.toObject();
            SharedGroup chosen = findGroup(entryId(record));
            if (!chosen)
                chosen = std::make_shared<GroupRecord>(record);
            QCoro::Task<> made = makeCurrent(std::move(chosen));
            co_await made;
            if (!self)
                co_return false;
        }
        if (change == Change::RenameGroup && m_currentGroup && entryId(*m_currentGroup) == first)
            m_currentGroup->insert(QStringLiteral("name"), second);
        notifyListeners();
        co_return true;
    } catch (...) {
        const QString error = prefix + currentErrorText(std::current_exception());
        Log::print(error);
        if (self) {
            m_errorMessage = error;
            notifyListeners();
        }
        co_return false;
    }
}

QCoro::Task<std::optional<GroupRecord>> GroupProvider::getGroupDetails(QString groupId)
{
    const QPointer<GroupProvider> self(this);
    try {
        QCoro::Task<QJsonObject> fetching = m_groupService->getGroupDetails(groupId);
        const QJsonObject reply = co_await fetching;
        if (!isTrue(reply.value(QStringLiteral("success"))))
            co_return std::nullopt;
        const QJsonValue group = reply.value(QStringLiteral("group"));
        if (!group.isObject())
            co_return std::nullopt;
        const GroupRecord details = group.toObject();
        if (self)
            adoptDetails(details);
        co_return details;
    } catch (...) {
        const QString error = QStringLiteral("获取群组详情失败: ") + currentErrorText(std::current_exception());
        Log::print(error);
        if (self) {
            m_errorMessage = error;
            notifyListeners();
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QList<GroupMemberEntry>>> GroupProvider::getGroupMembers(QString groupId)
{
    const QPointer<GroupProvider> self(this);
    try {
        QCoro::Task<QJsonObject> fetching = m_groupService->getGroupMembers(groupId);
        const QJsonObject reply = co_await fetching;
        if (!isTrue(reply.value(QStringLiteral("success"))))
            co_return std::nullopt;
        QList<GroupMemberEntry> members;
        for (const QJsonValue &entry : reply.value(QStringLiteral("devices")).toArray()) {
            if (entry.isObject())
                members.append(entry.toObject());
        }
        co_return members;
    } catch (...) {
        const QString error = QStringLiteral("获取群组成员失败: ") + currentErrorText(std::current_exception());
        Log::print(error);
        if (self) {
            m_errorMessage = error;
            notifyListeners();
        }
    }
    co_return std::nullopt;
}

// What the details tell of a group's name and description also holds for the list and
// the current group: a rename made on another device shows everywhere once seen here.
void GroupProvider::adoptDetails(const GroupRecord &details)
{
    const QString id = entryId(details);
    if (id.isEmpty())
        return;
    bool changedAny = false;
    const auto adopt = [&details, &changedAny](GroupRecord &record) {
        for (const QString &key : {QStringLiteral("name"), QStringLiteral("description")}) {
            const QJsonValue value = details.value(key);
            if (value.isString() && record.value(key) != value) {
                record.insert(key, value);
                changedAny = true;
            }
        }
    };
    if (SharedGroup entry = findGroup(id))
        adopt(*entry);
    // A current group from a create or join reply is a record of its own.
    if (m_currentGroup && entryId(*m_currentGroup) == id)
        adopt(*m_currentGroup);
    if (changedAny)
        notifyListeners();
}

void GroupProvider::subscribeToGroupChanges()
{
    if (m_deviceStatusSubscription || m_managerMessageSubscription)
        return;
    // Both streams already deliver after the publishing call; queued delivery keeps the
    // manager's event ahead of the bridge's re-publication of it.
    m_deviceStatusSubscription = connect(&WebSocketService::instance(), &WebSocketService::onDeviceStatusChange, this,
                                         &GroupProvider::handleDeviceStatusUpdate, Qt::QueuedConnection);
    m_managerMessageSubscription = connect(&WebSocketManager::instance(), &WebSocketManager::onMessageReceived, this,
                                           &GroupProvider::handleWebSocketManagerMessage, Qt::QueuedConnection);
}

void GroupProvider::handleWebSocketManagerMessage(const QJsonObject &event)
{
    const QString type = event.value(QStringLiteral("type")).toString();
    const QJsonObject data = event.value(QStringLiteral("data")).toObject();
    if (type == QLatin1String("group_devices_status") || type == QLatin1String("online_devices"))
        takePresence({true, type, data});
    else if (type == QLatin1String("device_left_group"))
        handleDeviceLeftGroup(data);
}

// This device left a group or was removed from it: the groups are loaded again, so that
// the group is gone from the list and no longer current. The relay names the device
// that asked ("byDeviceId"); when that is another one, the user is told.
QCoro::Task<> GroupProvider::handleDeviceLeftGroup(QJsonObject data)
{
    QString error;
    const std::optional<QString> ownId = RestSupport::storedServerDeviceId(&error);
    if (!ownId || idText(data.value(QStringLiteral("deviceId"))) != *ownId)
        co_return;
    const QString groupId = idText(data.value(QStringLiteral("groupId")));
    const SharedGroup group = findGroup(groupId);
    const QString name = group ? group->value(QStringLiteral("name")).toString() : QString();
    const QJsonValue by = data.value(QStringLiteral("byDeviceId"));
    const bool removedByOther = !by.isUndefined() && !by.isNull() && idText(by) != *ownId;
    Log::print(QStringLiteral("本设备已离开群组: ") + groupId
               + (removedByOther ? QStringLiteral(" (由设备 ") + idText(by) + QStringLiteral(" 移除)") : QString()));
    const QPointer<GroupProvider> self(this);
    QCoro::Task<> loading = loadGroups();
    co_await loading;
    if (self && removedByOther)
        Q_EMIT removedFromGroup(groupId, name);
}

void GroupProvider::handleGroupDevicesStatusFromManager(const QJsonObject &data)
{
    if (!data.value(QStringLiteral("devices")).isArray() || !data.contains(QStringLiteral("groupId")))
        return;
    const QString groupId = idText(data.value(QStringLiteral("groupId")));
    const QJsonArray received = data.value(QStringLiteral("devices")).toArray();
    const QJsonArray devices = GroupPresence::protectCurrentDeviceStatus(received);
    m_protectedFrom = received;
    m_protectedTo = devices;
    // The replaced lists are held until the listeners have let go of them too.
    QJsonValue replacedCurrent;
    QJsonValue replacedEntry;
    if (m_currentGroup && entryId(*m_currentGroup) == groupId) {
        replacedCurrent = m_currentGroup->value(QStringLiteral("devices"));
        m_currentGroup->insert(QStringLiteral("devices"), devices);
        notifyListeners();
    }
    if (SharedGroup group = findGroup(groupId)) {
        replacedEntry = group->value(QStringLiteral("devices"));
        group->insert(QStringLiteral("devices"), devices);
    }
    retireDevices(std::move(replacedCurrent));
    retireDevices(std::move(replacedEntry));
}

QJsonArray GroupProvider::protectedDevices(const QJsonArray &devices)
{
    const bool known = !m_protectedFrom.isEmpty() && devices == m_protectedFrom;
    const QJsonArray result = known ? m_protectedTo : GroupPresence::protectCurrentDeviceStatus(devices);
    m_protectedFrom = QJsonArray();
    m_protectedTo = QJsonArray();
    return result;
}

void GroupProvider::handleDeviceStatusUpdate(const QJsonObject &event)
{
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("group_devices_status") || type == QLatin1String("online_devices"))
        takePresence({false, type, event});
}

void GroupProvider::takePresence(PendingPresence presence)
{
    m_pendingPresence.push_back(std::move(presence));
    if (!m_presenceAside)
        runPresence();
}

QCoro::Task<> GroupProvider::runPresence()
{
    // Short events apply at once, in the order they came, while no long one is aside.
    std::optional<OnlineStep> step;
    while (!m_pendingPresence.empty()) {
        step = onlineStep(m_pendingPresence.front());
        if (step && step->entries() >= presenceAsideEntries)
            break;
        const PendingPresence presence = std::move(m_pendingPresence.front());
        m_pendingPresence.pop_front();
        if (step)
            adoptOnline(*step, markLists(step->road, step->received, step->lists));
        else
            applyPresence(presence);
        step.reset();
    }
    if (!step) {
        m_presenceAside = false;
        co_return;
    }
    // A long one is worked out on the thread pool from the lists as they are now; it
    // stays first in the queue until its result is in.
    m_presenceAside = true;
    const QPointer<GroupProvider> self(this);
    const int generation = m_presenceGeneration;
    const QCoro::Task<MarkedLists> working =
        offThread([road = step->road, received = step->received, lists = step->lists]() {
            return markLists(road, received, lists);
        });
    MarkedLists marked = co_await working;
    if (!self || generation != m_presenceGeneration)
        co_return;
    if (stillHolds(*step, marked)) {
        m_pendingPresence.pop_front();
        adoptOnline(*step, std::move(marked));
    }
    // Otherwise a list changed meanwhile: the event stays first and is worked out again
    // on what is there now. The lists it started from go on the thread pool either way.
    for (QJsonArray &list : step->lists)
        releaseAside(QJsonValue(std::move(list)));
    for (std::optional<QJsonArray> &list : marked) {
        if (list)
            releaseAside(QJsonValue(*std::move(list)));
    }
    runPresence();
}

void GroupProvider::applyPresence(const PendingPresence &presence)
{
    if (presence.type != QLatin1String("group_devices_status"))
        return;
    if (presence.fromManager)
        handleGroupDevicesStatusFromManager(presence.payload);
    else
        handleGroupDevicesStatusUpdate(presence.payload);
}

void GroupProvider::handleGroupDevicesStatusUpdate(const QJsonObject &event)
{
    if (!event.contains(QStringLiteral("groupId")) || !event.value(QStringLiteral("devices")).isArray())
        return;
    const QString groupId = idText(event.value(QStringLiteral("groupId")));
    const QJsonArray devices = protectedDevices(event.value(QStringLiteral("devices")).toArray());
    bool changed = false;
    if (m_currentGroup && entryId(*m_currentGroup) == groupId) {
        QJsonValue current = m_currentGroup->value(QStringLiteral("devices"));
        if (!current.isArray() || GroupPresence::hasDeviceStatusChanged(current.toArray(), devices)) {
            m_currentGroup->insert(QStringLiteral("devices"), devices);
            retireDevices(std::move(current));
            changed = true;
        }
    }
    SharedGroup group = findGroup(groupId);
    // The current group is usually this list entry itself: compared once, above.
    if (group == m_currentGroup)
        group = nullptr;
    if (group) {
        QJsonValue stored = group->value(QStringLiteral("devices"));
        if (!stored.isArray() || GroupPresence::hasDeviceStatusChanged(stored.toArray(), devices)) {
            group->insert(QStringLiteral("devices"), devices);
            retireDevices(std::move(stored));
            debounceNotifyListeners();
            WebSocketService::instance().notifyDeviceActivityChange();
            return;
        }
    }
    if (changed) {
        debounceNotifyListeners();
        WebSocketService::instance().notifyDeviceActivityChange();
    }
}

qsizetype GroupProvider::OnlineStep::entries() const
{
    qsizetype count = received.size();
    for (const QJsonArray &list : lists)
        count += list.size();
    return count;
}

std::optional<GroupProvider::OnlineStep> GroupProvider::onlineStep(const PendingPresence &presence) const
{
    if (presence.type != QLatin1String("online_devices"))
        return std::nullopt;
    const QJsonValue received = presence.payload.value(QStringLiteral("devices"));
    if (!received.isArray())
        return std::nullopt;
    OnlineStep step;
    step.received = received.toArray();
    if (presence.fromManager) {
        // Only the current group's list: other groups are left to the bridge road.
        step.road = GroupPresence::Road::Manager;
        if (m_currentGroup)
            step.records.append(m_currentGroup);
    } else {
        // Every group, then the current group when it is a record of its own. When it
        // was taken from the list it is that entry itself, which a second pass would
        // find unchanged.
        step.road = GroupPresence::Road::Bridge;
        if (m_groups)
            step.records = *m_groups;
        if (m_currentGroup && !step.records.contains(m_currentGroup))
            step.records.append(m_currentGroup);
    }
    step.lists.reserve(step.records.size());
    for (const SharedGroup &record : step.records)
        step.lists.append(record->value(QStringLiteral("devices")).toArray());
    return step;
}

GroupProvider::MarkedLists GroupProvider::markLists(GroupPresence::Road road, const QJsonArray &received,
                                                    const QList<QJsonArray> &lists)
{
    const GroupPresence::OnlineDevices event = GroupPresence::readOnlineDevices(received, road);
    MarkedLists marked;
    marked.reserve(lists.size());
    for (const QJsonArray &list : lists)
        marked.append(GroupPresence::markOnline(list, event));
    return marked;
}

// A result worked out aside still holds when every list it changes is still the one it
// started from (presence is the only writer of the lists, and it waits in the queue).
bool GroupProvider::stillHolds(const OnlineStep &step, const MarkedLists &marked) const
{
    for (qsizetype i = 0; i < marked.size(); ++i) {
        if (marked.at(i) && step.records.at(i)->value(QStringLiteral("devices")).toArray() != step.lists.at(i))
            return false;
    }
    return true;
}

void GroupProvider::adoptOnline(const OnlineStep &step, MarkedLists marked)
{
    bool changedAny = false;
    for (qsizetype i = 0; i < marked.size(); ++i) {
        if (!marked.at(i))
            continue;
        const SharedGroup &record = step.records.at(i);
        QJsonValue replaced = record->value(QStringLiteral("devices"));
        record->insert(QStringLiteral("devices"), *std::move(marked[i]));
        retireDevices(std::move(replaced));
        changedAny = true;
    }
    if (!changedAny)
        return;
    // The manager road tells at once, the bridge road through the debounce.
    if (step.road == GroupPresence::Road::Manager)
        notifyListeners();
    else
        debounceNotifyListeners();
}
