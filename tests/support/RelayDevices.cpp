/*
 * Registers devices with the relay, makes the program take on the identity of one of them, and
 * reads or scripts the relay's side of a test. Device calls go through request() with the device's
 * token, while the request log and scripted replies go through control(). A RelayDevice is just
 * the parts of the registration reply, so its ids are read from the stored JSON whenever they are
 * asked for.
 */
#include "support/RelayDevices.h"

#include "platform/Preferences.h"
#include "utils/IdText.h"

#include <QJsonDocument>

QString RelayDevice::id() const
{
    return idText(device.value(QStringLiteral("id")));
}

QString RelayDevice::groupId() const
{
    return idText(group.value(QStringLiteral("id")));
}

namespace RelayDevices {

RelayDevice registerDevice(RelayFixture &relay, const QString &localId, const QString &name)
{
    const QJsonObject reply = relay.request("POST", QStringLiteral("/api/device-auth/register"),
                                            {{QStringLiteral("deviceId"), localId},
                                             {QStringLiteral("name"), name},
                                             {QStringLiteral("type"), QStringLiteral("Linux电脑")},
                                             {QStringLiteral("platform"), QStringLiteral("Linux")},
                                             {QStringLiteral("model"), QStringLiteral("PC")},
                                             {QStringLiteral("language"), QStringLiteral("zh")}});
    RelayDevice device;
    // Absent fields turn into an empty string or object, so after a failed registration the token
    // is empty; callers check that before using the device.
    device.token = reply.value(QStringLiteral("token")).toString();
    device.device = reply.value(QStringLiteral("device")).toObject();
    device.group = reply.value(QStringLiteral("group")).toObject();
    return device;
}

void actAs(const RelayDevice &device)
{
    // The token and the device record are written together, so that the two always describe the
    // same device. The record is stored as compact JSON text because the preference holds a
    // string.
    Preferences::instance().setString(QStringLiteral("auth_token"), device.token);
    Preferences::instance().setString(QStringLiteral("server_device_data"),
                                      QString::fromUtf8(QJsonDocument(device.device).toJson(QJsonDocument::Compact)));
}

QJsonArray requestLog(RelayFixture &relay)
{
    return relay.control(QStringLiteral("requestLog")).value(QStringLiteral("requests")).toArray();
}

void clearRequestLog(RelayFixture &relay)
{
    relay.control(QStringLiteral("clearRequestLog"));
}

// Returns the messages whose ids are not yet in `seen`, which must not be null, and adds them to
// it. With 1 and 2 seen and 1, 2, 3 in the reply it returns only 3, and the same call repeated
// returns nothing. Each call asks for at most 200 messages.
QJsonArray unseenGroupMessages(RelayFixture &relay, const RelayDevice &device, QSet<QString> *seen)
{
    const QJsonObject reply = relay.request("GET", QStringLiteral("/api/messages/group/") + device.groupId()
                                                       + QStringLiteral("?limit=200"),
                                            {}, device.token);
    QJsonArray fresh;
    for (const QJsonValue &message : reply.value(QStringLiteral("messages")).toArray()) {
        const QString id = idText(message[QStringLiteral("id")]);
        if (!seen->contains(id)) {
            seen->insert(id);
            fresh.append(message);
        }
    }
    return fresh;
}

void scriptReply(RelayFixture &relay, const QJsonObject &reply)
{
    relay.control(QStringLiteral("scriptReply"), reply);
}

} // namespace RelayDevices
