#include "providers/GroupPresence.h"

#include "utils/IdText.h"

#include <QJsonObject>
#include <QJsonValue>

namespace GroupPresence {

namespace {

const QString idKey = QStringLiteral("id");
const QString isOnlineKey = QStringLiteral("isOnline");
const QString isOnlineServerKey = QStringLiteral("is_online");
const QString isCurrentDeviceKey = QStringLiteral("isCurrentDevice");

void setOnline(QJsonObject &entry, bool online)
{
    entry.insert(isOnlineKey, online);
    entry.insert(isOnlineServerKey, online);
}

// The presence the event decides for one entry that is not this device; none keeps
// its flags.
std::optional<bool> decided(const QJsonObject &entry, bool present, const OnlineDevices &event)
{
    if (event.road == Road::Bridge) {
        const bool state = event.online.value(entryId(entry), false);
        return state != present ? std::optional<bool>(state) : std::nullopt;
    }
    const auto found = event.online.constFind(entryId(entry));
    if (found == event.online.constEnd())
        return std::nullopt;
    const bool state = present || isTrue(entry.value(isOnlineServerKey));
    return state != *found ? std::optional<bool>(*found) : std::nullopt;
}

} // namespace

bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

QString entryId(const QJsonObject &entry)
{
    return idText(entry.value(idKey));
}

bool hasId(const QJsonObject &entry)
{
    const QJsonValue id = entry.value(idKey);
    return !id.isUndefined() && !id.isNull();
}

QJsonArray protectCurrentDeviceStatus(QJsonArray devices)
{
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QJsonValue value = devices.at(i);
        if (!value.isObject())
            continue;
        QJsonObject entry = value.toObject();
        if (!isTrue(entry.value(isCurrentDeviceKey)))
            continue;
        // Written only when it differs: a replace copies a list the event still shares.
        if (isTrue(entry.value(isOnlineKey)) && isTrue(entry.value(isOnlineServerKey)))
            continue;
        setOnline(entry, true);
        devices.replace(i, entry);
    }
    return devices;
}

bool hasDeviceStatusChanged(const QJsonArray &oldDevices, const QJsonArray &newDevices)
{
    if (oldDevices.size() != newDevices.size())
        return true;
    // Equal lists cannot differ in any device's state. The bridge road mostly compares
    // the very list the manager road has just stored for the same event, and lists that
    // share their data compare equal at once; other equal lists cost one plain pass.
    if (oldDevices == newDevices)
        return false;
    // The server lists a group's devices in the same order each time: entries are
    // compared pairwise while their ids match, without building a table (a list that
    // names one id twice is compared pairwise too). The table by id serves only a list
    // in another order.
    qsizetype i = 0;
    for (; i < newDevices.size(); ++i) {
        const QJsonValue newValue = newDevices.at(i);
        const QJsonValue oldValue = oldDevices.at(i);
        // An entry equal to its counterpart has the same id and state.
        if (newValue == oldValue)
            continue;
        const QJsonObject newEntry = newValue.toObject();
        const QJsonObject oldEntry = oldValue.toObject();
        const bool newCounts = newValue.isObject() && hasId(newEntry);
        const bool oldCounts = oldValue.isObject() && hasId(oldEntry);
        if (!newCounts && !oldCounts)
            continue;
        if (newCounts != oldCounts || entryId(newEntry) != entryId(oldEntry))
            break;
        if (isTrue(newEntry.value(isOnlineKey)) != isTrue(oldEntry.value(isOnlineKey)))
            return true;
    }
    if (i == newDevices.size())
        return false;
    QHash<QString, bool> old;
    for (const QJsonValue &value : oldDevices) {
        const QJsonObject entry = value.toObject();
        if (value.isObject() && hasId(entry))
            old.insert(entryId(entry), isTrue(entry.value(isOnlineKey)));
    }
    for (; i < newDevices.size(); ++i) {
        const QJsonValue value = newDevices.at(i);
        const QJsonObject entry = value.toObject();
        if (!value.isObject() || !hasId(entry))
            continue;
        const auto found = old.constFind(entryId(entry));
        if (found == old.constEnd() || *found != isTrue(entry.value(isOnlineKey)))
            return true;
    }
    return false;
}

OnlineDevices readOnlineDevices(const QJsonArray &received, Road road)
{
    OnlineDevices event;
    event.road = road;
    event.online.reserve(received.size());
    for (const QJsonValue &value : received) {
        const QJsonObject device = value.toObject();
        if (!value.isObject() || !hasId(device))
            continue;
        const bool online =
            isTrue(device.value(isOnlineKey)) || (road == Road::Manager && isTrue(device.value(isOnlineServerKey)));
        // A later item for the same id overrides an earlier one.
        event.online.insert(entryId(device), online);
    }
    return event;
}

std::optional<QJsonArray> markOnline(const QJsonArray &devices, const OnlineDevices &event)
{
    // Shares the list until the first change: an unchanged list is never copied.
    QJsonArray marked = devices;
    bool changed = false;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const QJsonValue value = devices.at(i);
        if (!value.isObject())
            continue;
        QJsonObject entry = value.toObject();
        if (event.road == Road::Bridge && !hasId(entry))
            continue;
        const bool present = isTrue(entry.value(isOnlineKey));
        std::optional<bool> online;
        if (isTrue(entry.value(isCurrentDeviceKey))) {
            // This device never shows itself offline, whatever the server lists.
            if (!present)
                online = true;
        } else {
            online = decided(entry, present, event);
        }
        if (!online)
            continue;
        setOnline(entry, *online);
        marked.replace(i, entry);
        changed = true;
    }
    if (!changed)
        return std::nullopt;
    return marked;
}

} // namespace GroupPresence
