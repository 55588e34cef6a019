#pragma once

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// This device as the server knows it: the "device" object of the registration and
// profile replies, stored whole as JSON text under "server_device_data". Only its
// "id" (a text, the server device id) is read back.
using ServerDeviceRecord = QJsonObject;

// The registration reply: "success", "token" (the bearer token), "device"
// (ServerDeviceRecord), "group" (a group record); further keys pass through untouched.
using RegisterResponse = QJsonObject;

// The profile reply: "success", "device" (ServerDeviceRecord), "groups" (group records
// with their "devices"). The client sets "isCurrentDevice"/"isOnline" on "device" and
// "isOnline"/"isCurrentDevice" on every group device entry before handing it on.
using ProfileResponse = QJsonObject;

// The logout reply: "success" and "message"; made by the client when the server does
// not answer 200.
using LogoutResponse = QJsonObject;

// This device as registration describes it.
struct LocalDeviceInfo
{
    QString deviceId;
    QString name = QStringLiteral("Linux设备");
    QString type = QStringLiteral("Linux电脑");
    QString platform = QStringLiteral("Linux");
    QString model = QStringLiteral("PC");
    QString language;

    QJsonObject toJson() const;
    // Compact JSON with the keys in their fixed order (deviceId, name, type, platform,
    // model, language): the registration body and its log line.
    QByteArray toJsonText() const;
};

// The REST client of the device's login. It keeps no login state of its own: logged in
// means "auth_token" is stored, and everything several users need goes through the
// preferences store, so every user makes its own instance.
//
// Preference keys: "device_id", "device_id_timestamp", "device_id_history",
// "auth_token", "server_device_data".
class DeviceAuthService
{
public:
    // baseUrl is the REST base (server base address + "/api"); the default is the
    // configured one.
    DeviceAuthService();
    explicit DeviceAuthService(QString baseUrl);

    QString baseUrl() const { return m_baseUrl; }

    // The operations below that need no base address are static: the others call them
    // after a co_await, when the service that started them may be gone.

    // The local device id: a UUID derived from the host name, kept under "device_id".
    // Never fails.
    static QCoro::Task<QString> getOrCreateDeviceId();
    static QCoro::Task<LocalDeviceInfo> getDeviceInfo();
    // The stored bearer token, or none. Never fails.
    QCoro::Task<std::optional<QString>> getAuthToken();
    // True when a token is stored (the empty text included).
    QCoro::Task<bool> isLoggedIn();
    // The "id" text of the stored ServerDeviceRecord, or none. Never fails.
    QCoro::Task<std::optional<QString>> getServerDeviceId();

    // True when the server answers GET <REST base>/health with 200 or 404 within 10 s.
    QCoro::Task<bool> testNetworkConnection();
    // Registers this device. Throws AppError with the user-facing text on any failure;
    // on success the new token and the device record are stored.
    QCoro::Task<RegisterResponse> registerDevice();
    // Stores the record under "server_device_data"; failures are only logged.
    static QCoro::Task<> saveServerDeviceInfo(ServerDeviceRecord device);
    // Reloads this device's profile with its groups and presence flags. Throws AppError.
    QCoro::Task<ProfileResponse> getProfile();
    // Tells the server; never fails (failures come back as "success" false).
    QCoro::Task<LogoutResponse> logout();
    // Removes the stored token; the device records and ids stay.
    QCoro::Task<> performLogoutCleanup();

    // The language code of the platform locale ("zh" when it cannot be read).
    static QString deviceLanguage();
    // The id for a device name: UUID version 5 in the RFC 4122 OID namespace.
    static QString deviceIdForName(const QString &name);
    // The reason text of an id change: the parts before the first "_" of each id.
    static QString describeDeviceIdChange(const QString &oldId, const QString &newId);
    // The presence rule of the profile: online when lastActivity lies fewer than 15 whole
    // minutes back (or in the future); an absent or unreadable time is offline.
    static bool isRecentActivity(const QJsonValue &lastActivity);

private:
    static QString generateStableDeviceId();
    static void handleDeviceIdChange(const QString &oldId, const QString &newId);

    QString m_baseUrl;
};
