#pragma once

#include "support/RelayFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

// A device registered with the relay through its registration route.
struct RelayDevice
{
    QString token;
    QJsonObject device; // the server's record; "id" is the server device id
    QJsonObject group;  // the group the registration handed back
    QString id() const;
    QString groupId() const;
};

namespace RelayDevices {

// POST /api/device-auth/register with the given local id and name; an empty token on failure.
RelayDevice registerDevice(RelayFixture &relay, const QString &localId, const QString &name);

// Makes the program act as this device: stores "auth_token" and "server_device_data".
void actAs(const RelayDevice &device);

// The requests the relay logged for the device, group, message and file routes (never the token),
// and clearing that log together with any scripted replies.
QJsonArray requestLog(RelayFixture &relay);
void clearRequestLog(RelayFixture &relay);
// The device's group messages that `seen` does not hold yet (by id), which it then holds:
// what arrived since the last call.
QJsonArray unseenGroupMessages(RelayFixture &relay, const RelayDevice &device, QSet<QString> *seen);

// The next request(s) to method+path get this reply instead of the route's.
void scriptReply(RelayFixture &relay, const QJsonObject &reply);

} // namespace RelayDevices
