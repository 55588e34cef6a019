#pragma once

#include "models/ScreenNotice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AuthProvider;
class GroupProvider;

// What the device group screen needs of the login notifier: the profile's groups, the
// group's devices, the profile reload, leaving, and its change notifications.
struct DeviceGroupBackend
{
    std::function<std::optional<QJsonArray>()> groups;
    std::function<QCoro::Task<QJsonArray>(QString groupId)> getGroupDevices;
    std::function<QCoro::Task<>()> refreshProfile;
    std::function<QCoro::Task<bool>(QString groupId)> leaveGroup;
    // Calls the listener on every change of the notifier, until the connection ends.
    std::function<QMetaObject::Connection(QObject *context, std::function<void()> listener)> subscribe;
    // After a successful leave: the rest of the program (the group list, the open
    // conversation) follows; optional.
    std::function<void(QString groupId)> groupLeft;

    static DeviceGroupBackend sharedState();
    // groups, when given, reloads its list after a leave.
    static DeviceGroupBackend forNotifier(AuthProvider *auth, GroupProvider *groups = nullptr);
};

// What the device group screen (route "device-group/:groupId") does, without pixels:
// the group looked up in the profile by its id, the device list, the refresh, leaving
// the group, and the remove confirmation that only announces the feature.
class DeviceGroupScreenState : public QObject
{
    Q_OBJECT
public:
    DeviceGroupScreenState(QString groupId, DeviceGroupBackend backend = DeviceGroupBackend::sharedState(),
                           QObject *parent = nullptr);
    ~DeviceGroupScreenState() override;

    QString groupId() const { return m_groupId; }
    // The profile's group whose id, in its text form, is the route's parameter; a
    // numeric id is found as well.
    std::optional<QJsonObject> group() const;
    bool isLoading() const { return m_isLoading; }
    const std::optional<QJsonArray> &devices() const { return m_devices; }
    int deviceCount() const { return m_devices ? int(m_devices->size()) : 0; }

    QString title() const;
    QString groupName() const;
    // The creation date, "yyyy-MM-dd" in local time, or the unknown text.
    QString createdDateText() const;

    static bool flag(const QJsonObject &device, const QString &key);
    static bool showsRemoveButton(const QJsonObject &device);
    // The icon's name for a device type, compared whole after lower-casing.
    static QString deviceIcon(const QString &type);
    static QString deviceName(const QJsonObject &device);
    static QString deviceSubtitle(const QJsonObject &device);

    QCoro::Task<> loadDevices();
    QCoro::Task<> refreshGroup();
    QCoro::Task<> leaveGroup();
    // The remove dialog's Confirm: nothing is sent.
    void confirmRemoveDevice(const QJsonObject &device);

Q_SIGNALS:
    void changed();
    void notice(const ScreenNotice &notice);
    void closeRequested();

private:
    QString m_groupId;
    DeviceGroupBackend m_backend;
    QMetaObject::Connection m_subscription;
    bool m_isLoading = false;
    std::optional<QJsonArray> m_devices;
};
