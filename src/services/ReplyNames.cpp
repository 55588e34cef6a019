/*
 * Shortens overlong names inside a decoded server reply, in place, and collects one log line per
 * cut. Qt hands nested JSON objects and arrays out as copies, so each changed level has to be
 * written back into its parent: a device into its array, the array into its group, the group into
 * the list, the list into the reply. Read-only checks run ahead of the copying, so a reply with
 * nothing to cut is not rewritten.
 */
#include "services/ReplyNames.h"

#include <QJsonArray>
#include <QJsonValue>

namespace ReplyNames {

namespace {

const QString nameKey = QStringLiteral("name");

bool tooLong(const QJsonObject &record)
{
    const QJsonValue name = record.value(nameKey);
    return name.isString() && name.toString().size() > maxNameLength;
}

// Cuts the record's name in place; the record is copied only when it has one to cut.
void boundName(QJsonObject &record, const QString &what, QStringList &lines)
{
    if (!tooLong(record))
        return;
    const QString name = record.value(nameKey).toString();
    // The bound counts UTF-16 units: a name of 1500 units keeps 1000, or 999 when the 1000th is
    // the first half of a pair.
    QString cut = name.left(maxNameLength);
    // A cut between the two halves of a surrogate pair would leave half a character.
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    record.insert(nameKey, cut);
    lines.append(QStringLiteral("⚠️ 服务器返回的%1名称过长 (%2 个字符)，只读取前 %3 个字符")
                     .arg(what)
                     .arg(name.size())
                     .arg(cut.size()));
}

bool devicesNeedCut(const QJsonArray &devices)
{
    for (const QJsonValue &device : devices) {
        if (tooLong(device.toObject()))
            return true;
    }
    return false;
}

void boundDevices(QJsonObject &group, QStringList &lines)
{
    const QJsonValue value = group.value(QStringLiteral("devices"));
    if (!value.isArray() || !devicesNeedCut(value.toArray()))
        return;
    QJsonArray devices = value.toArray();
    for (qsizetype i = 0; i < devices.size(); ++i) {
        // Entries that are not objects stay where they are, so the indexes used by replace()
        // remain right.
        if (!devices.at(i).isObject() || !tooLong(devices.at(i).toObject()))
            continue;
        QJsonObject device = devices.at(i).toObject();
        boundName(device, QStringLiteral("设备"), lines);
        devices.replace(i, device);
    }
    group.insert(QStringLiteral("devices"), devices);
}

bool groupNeedsCut(const QJsonObject &group)
{
    // A missing or non-array "devices" converts to an empty array and so needs no cut.
    return tooLong(group) || devicesNeedCut(group.value(QStringLiteral("devices")).toArray());
}

} // namespace

QStringList boundNames(QJsonObject &reply)
{
    QStringList lines;
    if (reply.value(QStringLiteral("device")).isObject()) {
        QJsonObject device = reply.value(QStringLiteral("device")).toObject();
        if (tooLong(device)) {
            boundName(device, QStringLiteral("设备"), lines);
            reply.insert(QStringLiteral("device"), device);
        }
    }
    const QJsonValue groupsValue = reply.value(QStringLiteral("groups"));
    if (!groupsValue.isArray())
        return lines;
    QJsonArray groups = groupsValue.toArray();
    bool changed = false;
    for (qsizetype i = 0; i < groups.size(); ++i) {
        if (!groups.at(i).isObject() || !groupNeedsCut(groups.at(i).toObject()))
            continue;
        QJsonObject group = groups.at(i).toObject();
        boundName(group, QStringLiteral("群组"), lines);
        boundDevices(group, lines);
        groups.replace(i, group);
        changed = true;
    }
    // Without this insert the cuts would stay in the local copy of the array.
    if (changed)
        reply.insert(QStringLiteral("groups"), groups);
    return lines;
}

} // namespace ReplyNames
