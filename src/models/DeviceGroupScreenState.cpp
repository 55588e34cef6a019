/*
 * Backs a device group's screen: it looks the group up by id, turns its record and its devices
 * into display text, and runs the load, refresh and leave actions. The screen state reaches the
 * providers only through the functions of a DeviceGroupBackend, each of which may be unset and is
 * tested before use. The group record is looked up anew on each read, while the devices are held
 * from the last load. A change in the auth notifier is passed on as changed(), and the outcome of
 * a refresh or a leave goes out as a notice.
 */
#include "models/DeviceGroupScreenState.h"

#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/WhileAlive.h"

#include <QHash>
#include <QPointer>

namespace {

// A missing key and a value of another type, such as a number, both give an empty string, so
// callers need only isEmpty() to choose their fallback text.
QString textOf(const QJsonObject &record, const QString &key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

} // namespace

DeviceGroupBackend DeviceGroupBackend::sharedState()
{
    AppRoot *root = AppRoot::instance();
    // Without an app root both pointers are null; the backend is still built, its groups function
    // answers none and groupLeft stays unset.
    return forNotifier(root ? root->find<AuthProvider>() : nullptr, root ? root->find<GroupProvider>() : nullptr);
}

DeviceGroupBackend DeviceGroupBackend::forNotifier(AuthProvider *notifier, GroupProvider *groups)
{
    // The functions below may outlive the notifier, so they capture a QPointer, which turns null
    // when the notifier is destroyed.
    QPointer<AuthProvider> auth(notifier);
    DeviceGroupBackend backend;
    backend.groups = [auth]() -> std::optional<QJsonArray> { return auth ? auth->groups() : std::nullopt; };
    backend.getGroupDevices = whileAlive(auth, &AuthProvider::getGroupDevices, QJsonArray());
    backend.refreshProfile = [auth]() -> QCoro::Task<> {
        if (!auth)
            co_return;
        auto task = auth->refreshProfile();
        co_await task;
    };
    backend.leaveGroup = whileAlive(auth, &AuthProvider::leaveGroup, false);
    backend.subscribe = [auth](QObject *context, std::function<void()> listener) -> QMetaObject::Connection {
        if (!auth)
            return {};
        // With context as the receiver, Qt also ends the connection when context is destroyed.
        return QObject::connect(auth, &AuthProvider::changed, context, std::move(listener));
    };
    if (groups) {
        // The group list is the group notifier's, not the profile's: without a reload the
        // left group stayed in the sidebar and open in the conversation pane.
        QPointer<GroupProvider> provider(groups);
        backend.groupLeft = [provider](QString) {
            if (provider)
                provider->loadGroups();
        };
    }
    return backend;
}

DeviceGroupScreenState::DeviceGroupScreenState(QString groupId, DeviceGroupBackend backend, QObject *parent)
    : QObject(parent), m_groupId(std::move(groupId)), m_backend(std::move(backend))
{
    if (m_backend.subscribe)
        m_subscription = m_backend.subscribe(this, [this]() { Q_EMIT changed(); });
}

DeviceGroupScreenState::~DeviceGroupScreenState()
{
    // Disconnecting here keeps the listener from running while the members are torn down; a
    // connection that was never made is harmless to disconnect.
    QObject::disconnect(m_subscription);
}

// None means either that no group list is available or that no record has this id. The first match
// wins, and an empty m_groupId matches nothing.
std::optional<QJsonObject> DeviceGroupScreenState::group() const
{
    const std::optional<QJsonArray> groups = m_backend.groups ? m_backend.groups() : std::nullopt;
    if (!groups)
        return std::nullopt;
    for (const QJsonValue &value : *groups) {
        const QJsonObject record = value.toObject();
        // Ids are compared in their text form: the route's parameter is always a text,
        // while a server may send the id as a number.
        if (!m_groupId.isEmpty() && idText(record.value(QStringLiteral("id"))) == m_groupId)
            return record;
    }
    return std::nullopt;
}

QString DeviceGroupScreenState::title() const
{
    const std::optional<QJsonObject> found = group();
    const QString name = found ? textOf(*found, QStringLiteral("name")) : QString();
    return name.isEmpty() ? AppLocalizations::current().deviceGroup() : name;
}

QString DeviceGroupScreenState::groupName() const
{
    const std::optional<QJsonObject> found = group();
    const QString name = found ? textOf(*found, QStringLiteral("name")) : QString();
    return name.isEmpty() ? AppLocalizations::current().unnamedGroup() : name;
}

QString DeviceGroupScreenState::createdDateText() const
{
    const std::optional<QJsonObject> found = group();
    const QString text = found ? textOf(*found, QStringLiteral("createdAt")) : QString();
    // A time without a zone counts as UTC, and the day shown is the local one:
    // "2024-05-01T20:00:00" reads as 2024-05-02 at UTC+8. Missing and unreadable times both end as
    // the unknown text.
    const std::optional<QDateTime> time =
        text.isEmpty() ? std::nullopt : IsoTime::parse(text, IsoTime::ZonelessAs::Utc);
    if (!time)
        return AppLocalizations::current().unknown();
    return time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

// Only a JSON true counts; a missing key, 1 or "true" gives false.
bool DeviceGroupScreenState::flag(const QJsonObject &device, const QString &key)
{
    const QJsonValue value = device.value(key);
    return value.isBool() && value.toBool();
}

// A device without isCurrentDevice counts as another device, but without canRemove it gets no
// button.
bool DeviceGroupScreenState::showsRemoveButton(const QJsonObject &device)
{
    return !flag(device, QStringLiteral("isCurrentDevice")) && flag(device, QStringLiteral("canRemove"));
}

QString DeviceGroupScreenState::deviceIcon(const QString &type)
{
    // The keys must be lower case, since the type is lowered before the lookup: "iPhone" finds
    // "iphone". An unlisted or empty type gets devices_other.
    static const QHash<QString, QString> icons{
        {QStringLiteral("iphone"), QStringLiteral("phone_iphone")},
        {QStringLiteral("ipad"), QStringLiteral("tablet")},
        {QStringLiteral("android"), QStringLiteral("phone_android")},
        {QStringLiteral("mac电脑"), QStringLiteral("laptop_mac")},
        {QStringLiteral("windows电脑"), QStringLiteral("laptop_windows")},
        {QStringLiteral("linux电脑"), QStringLiteral("desktop_windows")},
        {QStringLiteral("web浏览器"), QStringLiteral("web")},
    };
    return icons.value(type.toLower(), QStringLiteral("devices_other"));
}

QString DeviceGroupScreenState::deviceName(const QJsonObject &device)
{
    const QString name = textOf(device, QStringLiteral("name"));
    return name.isEmpty() ? AppLocalizations::current().unnamedDevice() : name;
}

// Each half falls back separately: type "iPad" without a platform gives "iPad · " and the unknown
// platform text.
QString DeviceGroupScreenState::deviceSubtitle(const QJsonObject &device)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const QString type = textOf(device, QStringLiteral("type"));
    const QString platform = textOf(device, QStringLiteral("platform"));
    return (type.isEmpty() ? l10n.unknownDevice() : type) + QStringLiteral(" · ")
           + (platform.isEmpty() ? l10n.unknownPlatform() : platform);
}

QCoro::Task<> DeviceGroupScreenState::loadDevices()
{
    QPointer<DeviceGroupScreenState> self(this);
    m_isLoading = true;
    Q_EMIT changed();
    // The copy lives in the coroutine, so the function being awaited survives even if this object
    // is deleted during the wait.
    const DeviceGroupBackend backend = m_backend;
    QJsonArray devices;
    if (backend.getGroupDevices) {
        auto task = backend.getGroupDevices(m_groupId);
        devices = co_await task;
    }
    // After the wait the object may be gone, so self is checked before any member is touched.
    if (!self)
        co_return;
    m_devices = devices;
    m_isLoading = false;
    Q_EMIT changed();
}

QCoro::Task<> DeviceGroupScreenState::refreshGroup()
{
    QPointer<DeviceGroupScreenState> self(this);
    const DeviceGroupBackend backend = m_backend;
    if (backend.refreshProfile) {
        auto task = backend.refreshProfile();
        co_await task;
    }
    if (!self)
        co_return;
    // Not awaited: the task starts at once and runs on by itself, so the notice does not wait for
    // the devices.
    loadDevices();
    Q_EMIT notice(ScreenNotice{AppLocalizations::current().groupInfoUpdated()});
}

QCoro::Task<> DeviceGroupScreenState::leaveGroup()
{
    QPointer<DeviceGroupScreenState> self(this);
    const DeviceGroupBackend backend = m_backend;
    // Stays false when the backend has no leaveGroup, which then reports the failure notice.
    bool left = false;
    if (backend.leaveGroup) {
        auto task = backend.leaveGroup(m_groupId);
        left = co_await task;
    }
    if (!self)
        co_return;
    const AppLocalizations &l10n = AppLocalizations::current();
    if (left) {
        if (backend.groupLeft)
            backend.groupLeft(m_groupId);
        Q_EMIT closeRequested();
        Q_EMIT notice(ScreenNotice{l10n.leaveGroupSuccess()});
    } else {
        Q_EMIT notice(ScreenNotice{l10n.leaveGroupFailed()});
    }
}

void DeviceGroupScreenState::confirmRemoveDevice(const QJsonObject &device)
{
    Q_UNUSED(device);
    Q_EMIT notice(ScreenNotice{AppLocalizations::current().removeDeviceFeatureComingSoon()});
}
