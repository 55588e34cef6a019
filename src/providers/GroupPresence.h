#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The group notifier's presence rules as pure steps over device lists (GroupDeviceEntry
// maps). They read only what they are handed, so that a step over a very large group
// can run off the event loop while the notifier keeps its records.
namespace GroupPresence {

// A flag of an entry: true only as a JSON true.
bool isTrue(const QJsonValue &value);
// A device entry's "id" as text, and whether it has one (neither missing nor null).
QString entryId(const QJsonObject &entry);
bool hasId(const QJsonObject &entry);

// Every entry with "isCurrentDevice" true gets "isOnline" and "is_online" true: this
// device never shows itself offline, whatever the server reports.
QJsonArray protectCurrentDeviceStatus(QJsonArray devices);

// True when the lists differ in length, or when an entry of newDevices with an "id" is
// missing from oldDevices or differs from it in "isOnline". Names and other keys are
// not compared.
bool hasDeviceStatusChanged(const QJsonArray &oldDevices, const QJsonArray &newDevices);

// The two roads an "online_devices" event reaches the notifier by; they read it
// differently. The socket manager's road changes only listed devices and takes a device
// as online when either flag says so; the bridge's road marks an unlisted device
// offline and reads "isOnline" alone.
enum class Road { Manager, Bridge };

// What one "online_devices" event says, by device id.
struct OnlineDevices
{
    Road road = Road::Manager;
    QHash<QString, bool> online;
};

// Reads the event's "devices" list into a table by id; items that are not objects with
// an "id" are passed over.
OnlineDevices readOnlineDevices(const QJsonArray &received, Road road);

// The device list with the event's presence written into it, or none when no flag
// changes: an unchanged list is neither copied nor replaced.
std::optional<QJsonArray> markOnline(const QJsonArray &devices, const OnlineDevices &event);

} // namespace GroupPresence
