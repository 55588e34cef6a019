#pragma once

#include "platform/AppLifecycle.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class DeviceAuthService;
class GroupService;

// The change notifier of the device's login. It tells the screens whether the device is
// logged in and whether a login operation is under way, keeps this device's description,
// its server record and its groups, keeps the presence flags of the devices in those
// groups current from the socket bridge's device-status events, registers the device and
// logs it out when the screens ask, and reports lifecycle changes to the socket layer.
//
// changed() is the notification (no arguments); it is published after the changing call
// has returned, in subscription order. One instance lives as long as the application; its
// operations run on it, so it is torn down only once none of them is waiting.
class AuthProvider : public QObject
{
    Q_OBJECT
public:
    explicit AuthProvider(QObject *parent = nullptr);
    ~AuthProvider() override;

    bool isLoading() const { return m_isLoading; }
    bool isLoggedIn() const { return m_isLoggedIn; }
    // The LocalDeviceInfo map at first (and after registration); the ServerDeviceRecord
    // after a profile refresh. None before initialisation and after logout.
    const std::optional<QJsonObject> &deviceInfo() const { return m_deviceInfo; }
    const std::optional<QJsonObject> &serverDevice() const { return m_serverDevice; }
    // GroupRecord maps, their device entries with "isOnline"/"is_online" kept current.
    const std::optional<QJsonArray> &groups() const { return m_groups; }

    // Registers this device; failures are logged and not passed on (isLoggedIn stays false).
    QCoro::Task<> registerDevice();
    // The text form of the last registration's failure; none after a success or before
    // the first attempt. The registration screen shows it in its failure notice.
    const std::optional<QString> &lastRegistrationError() const { return m_lastRegistrationError; }
    // True when the logout ran to its end; the local clean-up runs in every case.
    QCoro::Task<bool> logout();
    // Reloads the profile: serverDevice, groups and deviceInfo replaced, a status sync and
    // a manual refresh requested, listeners notified. Failures are logged and swallowed.
    QCoro::Task<> refreshProfile();
    // This device was renamed on the server: deviceInfo and serverDevice take the new
    // name, listeners are notified.
    void adoptDeviceName(const QString &name);
    // The group's devices with "isCurrentDevice" and "isOnline" set; empty on any failure.
    QCoro::Task<QJsonArray> getGroupDevices(QString groupId);
    // Removes this device from the group, then refreshes the profile. Never raises.
    QCoro::Task<bool> leaveGroup(QString groupId);

    void didChangeAppLifecycleState(AppLifecycleState state);
    // Stops observing, ends the socket bridge (and with it the manager) and the notifier.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    // Applies one DeviceStatusEvent to the groups' presence flags.
    void handleDeviceStatusChange(const QJsonObject &event);
    void notifyListeners();
    QCoro::Task<> initialize();
    QCoro::Task<> initWebSocket();
    QCoro::Task<> performLogoutCleanup();

    void updateOnlineDevices(const QJsonArray &devices);
    void updateGroupDevices(const QString &groupId, const QJsonArray &devices);
    void updateDeviceStatuses(const QJsonArray &statuses);

    // One presence update as a step over the groups that says whether a flag changed. It
    // reads only what it captured, so that a long one can run off the event loop.
    using PresenceUpdate = std::function<bool(QJsonArray &groups)>;
    struct PendingPresence
    {
        PresenceUpdate update;
        qsizetype receivedEntries = 0;
    };
    // Queues an update; updates apply in the order they came.
    void applyPresenceUpdate(PresenceUpdate update, qsizetype receivedEntries);
    QCoro::Task<> runPresenceUpdates();

    std::unique_ptr<DeviceAuthService> m_authService;
    std::unique_ptr<GroupService> m_groupService;
    std::optional<QJsonObject> m_deviceInfo;
    std::optional<QJsonArray> m_groups;
    bool m_isLoading = false;
    bool m_isLoggedIn = false;
    std::optional<QJsonObject> m_serverDevice;
    std::optional<QString> m_lastRegistrationError;
    QMetaObject::Connection m_deviceStatusSubscription;
    QMetaObject::Connection m_lifecycleSubscription;
    bool m_disposed = false;
    std::deque<PendingPresence> m_pendingPresence;
    bool m_presenceAside = false;
};
