#pragma once

#include "providers/GroupPresence.h"
#include "services/GroupService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QBasicTimer>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClockTimer;

// The change notifier of this device's groups: the group list, the current group
// (its id kept under "current_group_id"), the last failure text, the group operations
// for the screens, and the merge of device presence from the socket layer.
//
// Records are shared the way the screens expect: the current group, when it was taken
// from the list, is the same record as that list entry, so a presence change written
// into one shows in the other. Listeners hear changed(); addListener() delivers it
// queued, in the order listeners were added.
class GroupProvider : public QObject
{
    Q_OBJECT
public:
    explicit GroupProvider(QObject *parent = nullptr);
    // For tests and special set-ups: a client of one's own.
    GroupProvider(std::unique_ptr<GroupService> groupService, QObject *parent = nullptr);
    ~GroupProvider() override;

    // Loads the groups, restores the current group, subscribes to the socket streams.
    QCoro::Task<> initialize();
    QCoro::Task<> loadGroups();
    QCoro::Task<> setCurrentGroup(GroupRecord group);
    QCoro::Task<> refreshCurrentGroup();

    // True when the server reported success; false leaves the reason in errorMessage().
    QCoro::Task<bool> createGroup(QString groupName, QString description = {});
    QCoro::Task<bool> joinGroup(QString joinCode);
    QCoro::Task<bool> renameGroup(QString groupId, QString newName);
    QCoro::Task<bool> renameDevice(QString newName);
    QCoro::Task<bool> removeDevice(QString groupId, QString targetDeviceId);

    // None when the server refused or the request failed.
    QCoro::Task<std::optional<GroupRecord>> getGroupDetails(QString groupId);
    QCoro::Task<std::optional<QList<GroupMemberEntry>>> getGroupMembers(QString groupId);

    // None until the first successful load.
    std::optional<QList<GroupRecord>> groups() const;
    std::optional<GroupRecord> currentGroup() const;
    // The current group's id in its one text form; empty without a current group.
    QString currentGroupId() const;
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    // Why the last load of the group list failed; none once one succeeded. Unlike
    // errorMessage(), no other operation touches it, so the screens can tell "no
    // groups" from "the list could not be loaded".
    std::optional<QString> loadError() const { return m_loadError; }
    int totalDevicesCount() const;

    // A queued listener of changed(); end it with removeListener().
    QMetaObject::Connection addListener(QObject *context, std::function<void()> listener);
    static void removeListener(const QMetaObject::Connection &connection);

    // Ends the subscriptions and the debounce timer.
    void dispose();

    // The two presence roads, as the subscriptions feed them: the socket manager's
    // SocketStreamEvent maps and the bridge's DeviceStatusEvent maps.
    void handleWebSocketManagerMessage(const QJsonObject &event);
    void handleDeviceStatusUpdate(const QJsonObject &event);

    static constexpr int debounceMs = 100;

Q_SIGNALS:
    void changed();
    // Another device removed this one from a group (name: the group's name as last
    // loaded); the groups have been reloaded.
    void removedFromGroup(const QString &groupId, const QString &name);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    using SharedGroup = std::shared_ptr<GroupRecord>;

    void notifyListeners();
    void debounceNotifyListeners();
    QCoro::Task<> loadCurrentGroup();
    QCoro::Task<> makeCurrent(SharedGroup group);
    QCoro::Task<bool> saveCurrentGroup();
    void subscribeToGroupChanges();
    SharedGroup findGroup(const QString &groupId) const;

    void handleGroupDevicesStatusFromManager(const QJsonObject &data);
    QCoro::Task<> handleDeviceLeftGroup(QJsonObject data);
    void adoptDetails(const GroupRecord &details);
    void handleGroupDevicesStatusUpdate(const QJsonObject &event);

    // A presence event of either road. Presence applies in the order it came: while a
    // long online_devices is worked out on the thread pool, those behind it wait.
    struct PendingPresence
    {
        bool fromManager = false;
        QString type;
        QJsonObject payload;
    };
    void takePresence(PendingPresence presence);
    QCoro::Task<> runPresence();
    void applyPresence(const PendingPresence &presence);

    // The device lists one online_devices event walks, as they were when its turn came:
    // on the manager road the current group's, on the bridge road every group's.
    struct OnlineStep
    {
        GroupPresence::Road road = GroupPresence::Road::Manager;
        QJsonArray received;
        QList<SharedGroup> records;
        QList<QJsonArray> lists;
        qsizetype entries() const;
    };
    using MarkedLists = QList<std::optional<QJsonArray>>;
    // None unless the event is an online_devices with a list.
    std::optional<OnlineStep> onlineStep(const PendingPresence &presence) const;
    static MarkedLists markLists(GroupPresence::Road road, const QJsonArray &received, const QList<QJsonArray> &lists);
    bool stillHolds(const OnlineStep &step, const MarkedLists &marked) const;
    void adoptOnline(const OnlineStep &step, MarkedLists marked);
    // Holds a replaced device list of a large group until the listeners have moved on,
    // then lets go of it on the thread pool; a small one is let go of at once.
    void retireDevices(QJsonValue devices);
    void releaseRetired();

    // GroupPresence::protectCurrentDeviceStatus, answered at once for the list the
    // manager road has just protected: the bridge road then hands on that very list.
    QJsonArray protectedDevices(const QJsonArray &devices);

    enum class Change { Create, Join, RenameGroup, RenameDevice, RemoveDevice };
    QCoro::Task<bool> runChange(Change change, QString first, QString second);

    std::unique_ptr<GroupService> m_groupService;
    std::optional<QList<SharedGroup>> m_groups;
    SharedGroup m_currentGroup;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_loadError;
    QMetaObject::Connection m_deviceStatusSubscription;
    QMetaObject::Connection m_managerMessageSubscription;
    ClockTimer *m_debounceTimer = nullptr;
    Clock *m_debounceClock = nullptr; // the clock that made m_debounceTimer
    bool m_hasPendingNotification = false;
    // The manager road's last list before and after protectCurrentDeviceStatus, until
    // the bridge road has used it.
    QJsonArray m_protectedFrom;
    QJsonArray m_protectedTo;
    // Replaced large device lists, held a moment and then let go of on the thread pool.
    QList<QJsonValue> m_retired;
    QBasicTimer m_retireTimer;
    std::deque<PendingPresence> m_pendingPresence;
    bool m_presenceAside = false;
    // Counts the disposals: work that was aside across one is not adopted.
    int m_presenceGeneration = 0;
};
