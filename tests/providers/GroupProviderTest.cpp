/*
 * Drives a GroupProvider against a relay fixture and checks the group list, the current group, the
 * stored choice and the notifications it sends. The first half goes through its REST operations;
 * the second feeds it presence events. Those come in on two roads: the socket manager's handler,
 * which notifies at once, and the bridge's handler, which notifies after a debounce. A test
 * usually scripts the relay's next groups reply, lets the provider load it, hands in events and
 * then compares flags and signal counts. The relay, the preferences and the WebSocketManager
 * singleton are shared between tests, so init() resets the local state and tests that connect the
 * socket disconnect it at their end.
 */
#include "main/Startup.h"
#include "models/AppRoot.h"
#include "providers/GroupProvider.h"
#include "services/WebSocketManager.h"
#include "support/ManualClock.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "platform/Preferences.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/WorkPool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using RestTest::await;

namespace {

// Both spellings of the online flag get the same value, because onlineIn() takes an entry whose
// two flags disagree as having no answer.
QJsonObject device(const QString &id, bool online, bool current = false)
{
    return {{"id", id}, {"name", "设备" + id}, {"isOnline", online}, {"is_online", online}, {"isCurrentDevice", current}};
}

// Two groups: "g1" (this device "1", "2" online, "3" offline) and the numeric 7
// (this device, "4" and "5" online).
QJsonArray presenceGroups()
{
    // Device "1" is this device in both groups, so a test can see that it stays online in each.
    // The second id is a JSON number, which makes the lookups depend on idText() rather than on
    // comparing strings.
    return {QJsonObject{{"id", "g1"}, {"name", "工作"},
                        {"devices", QJsonArray{device("1", true, true), device("2", true), device("3", false)}}},
            QJsonObject{{"id", 7}, {"name", "家里"},
                        {"devices", QJsonArray{device("1", true, true), device("4", true), device("5", true)}}}};
}

// The flat form, with the list beside "type", is what the bridge's handler takes. The socket
// manager's handler gets its list inside "data", which fromManager() adds.
QJsonObject onlineDevices(const QJsonArray &devices)
{
    return {{"type", "online_devices"}, {"devices", devices}, {"timestamp", "2024-01-15T10:00:00.000"}};
}

// Wraps a payload as the socket manager hands it on. The payload may itself be a flat event: its
// own "type" is then only one more key inside "data".
QJsonObject fromManager(const QString &type, const QJsonObject &data)
{
    return {{"type", type}, {"data", data}, {"timestamp", "2024-01-15T10:00:00.000"}};
}

// The online flag of a device in a group record, or none when it is not listed.
std::optional<bool> onlineIn(const std::optional<GroupRecord> &group, const QString &deviceId)
{
    // No current group, or a lookup that found none, gives the same answer as an unlisted device,
    // so a comparison with true or false fails instead of reading an empty optional.
    if (!group)
        return std::nullopt;
    for (const QJsonValue &value : group->value("devices").toArray()) {
        const QJsonObject entry = value.toObject();
        // The id goes through idText() on the record's side only; callers pass the text form, "7"
        // for a numeric 7.
        if (idText(entry.value("id")) == deviceId) {
            // A record in which just one of the two flags was updated matches neither true nor
            // false. Every check through this helper thus also proves that the provider keeps both
            // flags in step.
            if (entry.value("isOnline") != entry.value("is_online"))
                return std::nullopt;
            return entry.value("isOnline").toBool();
        }
    }
    return std::nullopt;
}

// A group's list of many devices: this device first, then "d1", "d2", ..., every other
// one online, except that the flipped ones have the other state.
QJsonArray manyDevices(const QString &self, int count, const QList<int> &flipped = {})
{
    // This device takes index 0, so "d1" sits at index 1 and the number in an id is also its
    // index. A count of 2000 ends with "d1999".
    QJsonArray devices{QJsonObject{{"id", self}, {"isOnline", true}, {"is_online", true}, {"isCurrentDevice", true}}};
    for (int i = 1; i < count; ++i) {
        // Even numbers are online unless flipped: "d2" is true != false, so online; "d3" is false
        // != false, so offline; "d3" with 3 in the flipped list is false != true, so online.
        const bool online = (i % 2 == 0) != flipped.contains(i);
        devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)}, {"isOnline", online}, {"is_online", online}});
    }
    return devices;
}

std::optional<GroupRecord> groupWithId(const GroupProvider &provider, const QString &id)
{
    // Before the first load groups() holds nothing, which is read here as an empty list. The
    // result is a copy, so a later event does not change what a test already holds.
    for (const GroupRecord &group : provider.groups().value_or(QList<GroupRecord>{})) {
        if (idText(group.value("id")) == id)
            return group;
    }
    return std::nullopt;
}

// Which of the current group's first devices (this one, "d1" to "d5") show online, as a
// notification finds them.
QString flagsOf(const GroupProvider &provider, const QString &self)
{
    QStringList online;
    // An offline device, an unlisted one and one with disagreeing flags are all left out. An
    // untouched manyDevices() list gives "d2 d4 self", with this device last whatever its place in
    // the list.
    for (const char *id : {"d1", "d2", "d3", "d4", "d5"}) {
        if (onlineIn(provider.currentGroup(), id) == std::optional<bool>(true))
            online.append(id);
    }
    if (onlineIn(provider.currentGroup(), self) == std::optional<bool>(true))
        online.append(QStringLiteral("self"));
    return online.join(QLatin1Char(' '));
}

} // namespace

// Qt Test calls each slot with init() before it, and before each row of a slot that has a _data
// partner. Groups made on the relay by one test are not deleted by it, so the tests compare with
// what was loaded or use lower bounds instead of fixed totals.
class GroupProviderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once. The two registered devices serve all tests: the first is the device under test,
    // the second supplies foreign groups and comes and goes as a member.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("provider-a"), QStringLiteral("主电脑"));
        m_other = RelayDevices::registerDevice(m_relay, QStringLiteral("provider-b"), QStringLiteral("副电脑"));
        // Without tokens every later request would fail in its own way, so the run stops here with
        // one clear cause.
        QVERIFY(!m_owner.token.isEmpty() && !m_other.token.isEmpty());
        // Tests that take the list entry at index 1 need the owner to be in at least two groups;
        // registration is not relied on for the second.
        m_relay.request("POST", "/api/device-auth/create-group", {{"groupName", QStringLiteral("第二个群")}}, m_owner.token);
    }

    // The wipe comes before the identity is set, so that nothing actAs() stores is lost again.
    // Setting the owner each time also undoes a test that acted as the other device.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
        RelayDevices::clearRequestLog(m_relay);
    }

    // With no stored id the first group of the list becomes current and its id is written to the
    // preferences. Compare staleStoredIdKeepsTheKey(), where the same fallback is not written.
    void firstStartPicksFirstGroup()
    {
        GroupProvider provider;
        await(provider.loadGroups());
        const auto groups = provider.groups();
        QVERIFY(groups && groups->size() >= 2);
        QCOMPARE(provider.currentGroupId(), idText(groups->first().value("id")));
        QCOMPARE(Preferences::instance().getString("current_group_id"), provider.currentGroupId());
        QCOMPARE(provider.totalDevicesCount(), 1);
    }

    void storedGroupIsRestored()
    {
        // This provider only serves to learn a real id. Its load stores the first group's id,
        // which is why the key is overwritten afterwards.
        GroupProvider first;
        await(first.loadGroups());
        // The second entry is used because the first would also be chosen without any stored id
        // and so would prove nothing.
        const QString second = idText(first.groups()->at(1).value("id"));
        Preferences::instance().setString("current_group_id", second);
        GroupProvider provider;
        await(provider.initialize());
        QCOMPARE(provider.currentGroupId(), second);
    }

    // An id that the list does not hold leads to the first group for this run, but the key keeps
    // its old value. Code that stored the fallback would lose the user's earlier choice after a
    // single load without that group.
    void staleStoredIdKeepsTheKey()
    {
        Preferences::instance().setString("current_group_id", "grp_gone");
        GroupProvider provider;
        await(provider.loadGroups());
        QCOMPARE(provider.currentGroupId(), idText(provider.groups()->first().value("id")));
        QCOMPARE(Preferences::instance().getString("current_group_id"), QStringLiteral("grp_gone"));
    }

    void noGroups()
    {
        // The scripted body answers the provider's request in place of the relay's own group list,
        // since the owner does have groups there.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", QJsonArray{}}}}});
        GroupProvider provider;
        await(provider.loadGroups());
        // A successful empty reply leaves an engaged optional with an empty list, which differs
        // from the state before any load. value() throws if it is not engaged.
        QCOMPARE(provider.groups().value().size(), 0);
        QVERIFY(!provider.currentGroup());
        QCOMPARE(provider.totalDevicesCount(), 0);
        // With no group to choose, no key is created, not even an empty one.
        QVERIFY(!Preferences::instance().containsKey("current_group_id"));
    }

    // Switching back and forth between list entries keeps every entry alive: the row
    // click hands back a copy, and the provider picks the list entry it came from.
    void switchingGroupsKeepsTheListIntact()
    {
        GroupProvider provider;
        await(provider.loadGroups());
        const QList<GroupRecord> groups = provider.groups().value_or(QList<GroupRecord>{});
        QVERIFY(groups.size() >= 2);
        // The index runs 0, 1, 0, 1, 0, 1, so each of the two entries becomes current three times
        // and is left twice or more while the other is chosen.
        for (int round = 0; round < 6; ++round) {
            const GroupRecord chosen = groups.at(round % 2);
            await(provider.setCurrentGroup(chosen));
            QCOMPARE(provider.currentGroupId(), idText(chosen.value("id")));
            const auto listed = groupWithId(provider, idText(chosen.value("id")));
            QVERIFY(listed);
            // The name is compared besides the id, because an entry that was moved out of the list
            // or emptied could still leave the count right.
            QCOMPARE(listed->value("name"), chosen.value("name"));
            QCOMPARE(provider.groups()->size(), groups.size());
        }
        // A record the list does not hold becomes current on its own.
        await(provider.setCurrentGroup(GroupRecord{{"id", "grp_elsewhere"}, {"name", QStringLiteral("别处")}}));
        QCOMPARE(provider.currentGroupId(), QStringLiteral("grp_elsewhere"));
        QCOMPARE(provider.groups()->size(), groups.size());
    }

    // A chosen group is on disk once the choice is done; a write that fails keeps it
    // current for this run and says in the log which choice the next start will not know.
    void chosenGroupIsWritten_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::newRow("written") << true;
        QTest::newRow("write fails") << false;
    }
    void chosenGroupIsWritten()
    {
        QFETCH(bool, writable);
        GroupProvider provider;
        await(provider.loadGroups());
        // The load stores the first group's id by itself. That write has to be finished before the
        // file is swapped for a directory, or it could fail in place of the one under test.
        QVERIFY(QCoro::waitFor(Preferences::instance().written()));
        const QString second = idText(provider.groups()->at(1).value("id"));
        const QString path = Preferences::instance().filePath();
        if (!writable) {
            // A directory at the file's own path cannot be opened for writing as a file, which
            // makes the write fail without touching permissions.
            QVERIFY(QFile::remove(path));
            QVERIFY(QDir().mkpath(path));
        }
        QStringList lines;
        // The sink refers to a local list, so it has to be taken out again before the function
        // ends; it is removed right after the awaited choice.
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        await(provider.setCurrentGroup(provider.groups()->at(1)));
        Log::setCaptureSink(nullptr);
        // The choice holds for this run in both rows, whether the write succeeded or not.
        QCOMPARE(provider.currentGroupId(), second);
        const QString failure = QStringLiteral("保存当前群组失败: 无法写入偏好设置，下次启动不会记得群组 ") + second;
        if (writable) {
            // The file itself is read, since asking Preferences would not tell whether the value
            // has reached the disk.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("current_group_id").toString(), second);
            QVERIFY(!lines.contains(failure));
        } else {
            QVERIFY2(lines.contains(failure), qPrintable(lines.join('\n')));
            // The directory is removed so that later tests can write their preferences at this
            // path again.
            QVERIFY(QDir(path).removeRecursively());
        }
    }

    // The start-up starts the first load without awaiting it, so the root may end the
    // notifier (at exit, or a test's root) while the load waits for the device id to be
    // written and then for the relay: neither step may go on into the ended notifier or
    // its group client. Both used to, a use after free.
    void deletedWhileLoading()
    {
        // With no stored device id the load first has to make and write one, which gives it a
        // point to be suspended at before the request goes out.
        Preferences::instance().remove("device_id");
        QPointer<GroupProvider> provider;
        {
            // The root lives only in this block and the event loop is not run inside it, so the
            // provider is destroyed while its load is still under way. The QPointer then reads
            // null.
            AppRoot root;
            Startup::provideRootEntries(root);
            provider = root.find<GroupProvider>();
            QVERIFY(provider);
        }
        QVERIFY(!provider);
        QVERIFY(QCoro::waitFor(Preferences::instance().written()));
        // init() cleared the log, so a groups request found here was sent by what the ended root
        // had started, not by an earlier test.
        const auto groupsRequested = [this]() {
            for (const QJsonValue &request : RelayDevices::requestLog(m_relay)) {
                if (request.toObject().value("path").toString() == "/api/device-auth/groups")
                    return true;
            }
            return false;
        };
        // Waiting runs the event loop, which lets the suspended load go on past the provider's
        // end. A use after free would show at this point.
        QTRY_VERIFY(groupsRequested());
        // A later notifier's load is answered after the ended one's.
        GroupProvider later;
        await(later.loadGroups());
        QVERIFY(later.groups());
    }

    // A reply with success false and no message gives a fixed error text, and the list from the
    // earlier load stays instead of being emptied.
    void refusedLoadKeepsGroups()
    {
        GroupProvider provider;
        await(provider.loadGroups());
        const int count = int(provider.groups()->size());
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", false}}}});
        await(provider.loadGroups());
        QCOMPARE(provider.errorMessage(), QStringLiteral("加载群组失败"));
        QCOMPARE(provider.groups()->size(), count);
    }

    void joinMakesTheJoinedGroupCurrent()
    {
        // The other device creates the group, so the owner is not yet a member and the join has
        // something to do.
        const QJsonObject created = m_relay.request("POST", "/api/device-auth/create-group",
                                                    {{"groupName", QStringLiteral("邀请群")}}, m_other.token);
        const QJsonObject group = created.value("group").toObject();
        const QJsonObject invitation{{"type", "velmora_group_join"}, {"joinCode", group.value("joinCode")},
                                     {"groupId", group.value("id")}};
        GroupProvider provider;
        await(provider.loadGroups());
        QSignalSpy notified(&provider, &GroupProvider::changed);
        // joinGroup() is given the whole invitation as JSON text here and the bare code further
        // down, so both forms have to be read.
        QVERIFY(await(provider.joinGroup(QString::fromUtf8(QJsonDocument(invitation).toJson()))));
        QCOMPARE(provider.currentGroupId(), idText(group.value("id")));
        QCOMPARE(Preferences::instance().getString("current_group_id"), idText(group.value("id")));
        QVERIFY(groupWithId(provider, idText(group.value("id"))));
        // A lower bound: the join notifies at several stages, and the test does not fix how many.
        QVERIFY(notified.size() >= 3);

        // The second attempt shows that a refusal returns false and puts the relay's own reason
        // behind the prefix. It reaches that reason only if the bare code was accepted as input.
        QVERIFY(!await(provider.joinGroup(group.value("joinCode").toString())));
        QCOMPARE(provider.errorMessage(), QStringLiteral("加入群组失败: Exception: 您已在该群组中"));
    }

    void createRenameRemove()
    {
        GroupProvider provider;
        await(provider.loadGroups());
        // The created group becomes current without a separate setCurrentGroup(), so its id can be
        // read from the provider right after.
        QVERIFY(await(provider.createGroup(QStringLiteral("新建群"), QString())));
        const QString groupId = provider.currentGroupId();
        QCOMPARE(provider.currentGroup()->value("name").toString(), QStringLiteral("新建群"));
        QVERIFY(groupWithId(provider, groupId));

        QVERIFY(await(provider.renameGroup(groupId, QStringLiteral("改名群"))));
        // The current group and the list entry are both checked, as a rename that reaches only one
        // of them would leave the two showing different names.
        QCOMPARE(provider.currentGroup()->value("name").toString(), QStringLiteral("改名群"));
        QCOMPARE(groupWithId(provider, groupId)->value("name").toString(), QStringLiteral("改名群"));

        // The other device was never added to this new group, so the relay refuses. Only the start
        // of the text is compared, which leaves the relay's own wording open.
        QVERIFY(!await(provider.removeDevice(groupId, m_other.id())));
        QVERIFY(provider.errorMessage()->startsWith(QStringLiteral("移除设备失败: Exception: 移除设备失败: ")));

        QVERIFY(await(provider.renameDevice(QStringLiteral("主电脑"))));
        // The failed removal had set an error; a later operation that succeeds clears it.
        QCOMPARE(provider.errorMessage(), std::nullopt);
    }

    // A create or join reply whose "group" is null or has no id keeps the current group.
    void replyWithoutUsableGroupKeepsTheCurrentOne_data()
    {
        QTest::addColumn<QString>("path");
        // The column is a QJsonValue because the rows hold both a JSON null and an object.
        QTest::addColumn<QJsonValue>("group");
        QTest::newRow("create, null") << "/api/device-auth/create-group" << QJsonValue(QJsonValue::Null);
        QTest::newRow("create, no id") << "/api/device-auth/create-group" << QJsonValue(QJsonObject{{"name", "x"}});
        QTest::newRow("join, null") << "/api/device-auth/join-group" << QJsonValue(QJsonValue::Null);
    }
    void replyWithoutUsableGroupKeepsTheCurrentOne()
    {
        QFETCH(QString, path);
        QFETCH(QJsonValue, group);
        GroupProvider provider;
        await(provider.initialize());
        const QString current = provider.currentGroupId();
        // The test is about keeping a group, so there has to be one before the odd reply arrives.
        QVERIFY(!current.isEmpty());
        // The scripted reply stands in for the relay's check, so the join code used below need not
        // exist.
        RelayDevices::scriptReply(m_relay, {{"method", "POST"}, {"path", path}, {"status", 200},
                                            {"body", QJsonObject{{"success", true}, {"group", group}}}});
        // The group service may refuse such a reply itself; either way nothing changes here.
        if (path.endsWith("create-group"))
            await(provider.createGroup(QStringLiteral("x")));
        else
            QVERIFY(await(provider.joinGroup(QStringLiteral("ABCDEF"))));
        QCOMPARE(provider.currentGroupId(), current);
        QCOMPARE(Preferences::instance().getString("current_group_id").value_or(QString()), current);
    }

    // The status 201 alone would read as success; the body decides. With no message in the reply
    // the provider uses its fixed text, and no earlier load is needed for that.
    void createRefusedWithoutMessage()
    {
        RelayDevices::scriptReply(m_relay, {{"method", "POST"}, {"path", "/api/device-auth/create-group"},
                                            {"status", 201}, {"body", QJsonObject{{"success", false}}}});
        GroupProvider provider;
        QVERIFY(!await(provider.createGroup(QStringLiteral("x"))));
        QCOMPARE(provider.errorMessage(), QStringLiteral("创建群组失败"));
    }

    void readingOperations()
    {
        GroupProvider provider;
        await(provider.loadGroups());
        const QString groupId = provider.currentGroupId();
        QCOMPARE(idText(await(provider.getGroupDetails(groupId)).value().value("id")), groupId);
        QCOMPARE(await(provider.getGroupMembers(groupId)).value().size(), 1);

        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups/" + groupId + "/devices"},
                                            {"body", QJsonObject{{"success", false}}}});
        // A refused member list gives an empty optional and leaves the error message unset,
        // whereas the failed details request below does set one. A caller has to look at the
        // result here, not at errorMessage().
        QVERIFY(!await(provider.getGroupMembers(groupId)));
        QCOMPARE(provider.errorMessage(), std::nullopt);

        QVERIFY(!await(provider.getGroupDetails("grp_gone")));
        QVERIFY(provider.errorMessage()->startsWith(QStringLiteral("获取群组详情失败: Exception: ")));
    }

    // --- presence -----------------------------------------------------------------

    void managerGroupStatusKeepsThisDeviceOnline()
    {
        auto provider = presenceProvider();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        // The list claims that this device is offline, but its entry is marked as the current one,
        // so that claim must not be adopted. The other two entries swap their states and are
        // adopted.
        const QJsonObject status{{"groupId", "g1"},
                                 {"devices", QJsonArray{device("1", false, true), device("2", false), device("3", true)}}};
        provider->handleWebSocketManagerMessage(fromManager("group_devices_status", status));
        // The count is checked without letting any time pass: the manager road notifies within the
        // call.
        QCOMPARE(notified.size(), 1);
        QCOMPARE(onlineIn(provider->currentGroup(), "1"), true);
        QCOMPARE(onlineIn(provider->currentGroup(), "2"), false);
        QCOMPARE(onlineIn(groupWithId(*provider, "g1"), "3"), true);

        // The bridge then hands on the same event: nothing differs any more.
        ManualClock clock;
        // The manual clock takes over before the bridge's event is handled, so a debounce it
        // started would fire in the advance below and show as a second notification.
        ManualClock::Scope scope(clock);
        provider->handleDeviceStatusUpdate(QJsonObject{{"type", "group_devices_status"}, {"groupId", "g1"},
                                                       {"devices", status.value("devices")}});
        clock.advance(500);
        QCOMPARE(notified.size(), 1);
        // No timer is left running, so the repeated status did not even start a debounce.
        QCOMPARE(clock.activeTimerCount(), 0);
    }

    void identicalBridgeStatusChangesNothing()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto provider = presenceProvider();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        QJsonArray same = presenceGroups().at(0).toObject().value("devices").toArray();
        QJsonObject renamed = same.at(2).toObject();
        renamed.insert("name", QStringLiteral("别名")); // names are not compared
        same.replace(2, renamed);
        provider->handleDeviceStatusUpdate(QJsonObject{{"type", "group_devices_status"}, {"groupId", "g1"}, {"devices", same}});
        clock.advance(500);
        QCOMPARE(notified.size(), 0);
        // The held record still has its old name: a list without any compared difference is
        // dropped whole, not merged or stored.
        QCOMPARE(groupWithId(*provider, "g1")->value("devices").toArray().at(2).toObject().value("name").toString(),
                 QStringLiteral("设备3"));
    }

    void onlineDevicesRoadsDiffer()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        // The entry carries only "isOnline". onlineIn() needs both flags to agree, so the checks
        // also show that each road writes the second flag.
        const QJsonObject event = onlineDevices(QJsonArray{QJsonObject{{"id", "3"}, {"isOnline", true}}});

        // Each road gets its own provider, so that the result of the first does not become the
        // starting point of the second.
        auto manager = presenceProvider();
        manager->handleWebSocketManagerMessage(fromManager("online_devices", event));
        QCOMPARE(onlineIn(manager->currentGroup(), "2"), true); // not listed: unchanged
        QCOMPARE(onlineIn(manager->currentGroup(), "3"), true);

        auto bridge = presenceProvider();
        QSignalSpy notified(bridge.get(), &GroupProvider::changed);
        bridge->handleDeviceStatusUpdate(event);
        QCOMPARE(onlineIn(bridge->currentGroup(), "2"), false); // not listed: offline
        QCOMPARE(onlineIn(bridge->currentGroup(), "3"), true);
        QCOMPARE(onlineIn(bridge->currentGroup(), "1"), true);
        // The lists have already changed at this point and only the signal is held back. It is due
        // 100 ms after the event: silent at 99, sent at 100.
        QCOMPARE(notified.size(), 0);
        clock.advance(99);
        QCOMPARE(notified.size(), 0);
        clock.advance(1);
        QCOMPARE(notified.size(), 1);
    }

    void otherGroupOnlyOnTheBridgeRoad()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        // For "g1" this event states what is already held, "2" online and "3" offline. Only the
        // group with id 7 could change, which separates the two roads.
        const QJsonObject event = onlineDevices(QJsonArray{QJsonObject{{"id", "4"}, {"isOnline", false}},
                                                           QJsonObject{{"id", "2"}, {"isOnline", true}},
                                                           QJsonObject{{"id", "3"}, {"isOnline", false}}});
        auto provider = presenceProvider();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        provider->handleWebSocketManagerMessage(fromManager("online_devices", event));
        QCOMPARE(onlineIn(groupWithId(*provider, "7"), "4"), true);
        // The manager road works on the current group alone. "4" belongs to the other one, so
        // nothing changes and nothing is sent.
        QCOMPARE(notified.size(), 0);

        provider->handleDeviceStatusUpdate(event);
        QCOMPARE(onlineIn(groupWithId(*provider, "7"), "4"), false);
        // "5" is not listed at all, which counts as offline on the bridge road, in groups that are
        // not current too. "1" is also unlisted but stays online as this device.
        QCOMPARE(onlineIn(groupWithId(*provider, "7"), "5"), false);
        QCOMPARE(onlineIn(groupWithId(*provider, "7"), "1"), true);
        clock.advance(100);
        QCOMPARE(notified.size(), 1);
    }

    void burstYieldsOneNotification()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto provider = presenceProvider();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        // Each round swaps the states of "2" and "3", so each event is a real change. "4" and "5"
        // are listed as online to keep the other group still.
        for (int i = 0; i < 10; ++i) {
            const bool online = i % 2 == 0;
            provider->handleDeviceStatusUpdate(onlineDevices(
                QJsonArray{QJsonObject{{"id", "2"}, {"isOnline", !online}}, QJsonObject{{"id", "3"}, {"isOnline", online}},
                           QJsonObject{{"id", "4"}, {"isOnline", true}}, QJsonObject{{"id", "5"}, {"isOnline", true}}}));
            // 90 ms is shorter than the debounce, so each event starts the wait again. After the
            // last one 90 + 9 = 99 ms stay silent and the next millisecond sends the only signal,
            // though 900 ms have gone by in all.
            clock.advance(90);
        }
        QCOMPARE(notified.size(), 0);
        clock.advance(9);
        QCOMPARE(notified.size(), 0);
        clock.advance(1);
        QCOMPARE(notified.size(), 1);
        clock.advance(1000);
        QCOMPARE(notified.size(), 1);
    }

    void floodRestartsOneDebounceTimer()
    {
        // A presence flood restarts one timer: it used to make one per event and leave
        // the dropped ones to the event loop, thousands a second.
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto provider = presenceProvider();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        // The clock does not move between the 500 events, so no timer can run out and disappear
        // before the count below.
        for (int i = 0; i < 500; ++i) {
            const bool online = i % 2 == 0;
            provider->handleDeviceStatusUpdate(QJsonObject{
                {"type", "group_devices_status"}, {"groupId", "g1"},
                {"devices", QJsonArray{device("1", true, true), device("2", online), device("3", !online)}}});
        }
        QCOMPARE(provider->findChildren<ClockTimer *>().size(), 1);
        // The last round has i = 499, which is odd: "2" goes offline and "3" online. The lists
        // follow each event even while the signal waits.
        QCOMPARE(onlineIn(provider->currentGroup(), "3"), true);
        clock.advance(99);
        QCOMPARE(notified.size(), 0);
        clock.advance(1);
        QCOMPARE(notified.size(), 1);
    }

    void malformedPresenceIsIgnored_data()
    {
        // Each row leaves out or spoils something the handlers need: the group id, the list or its
        // type. The last row is a kind of event that changes no presence here.
        QTest::addColumn<QJsonObject>("event");
        QTest::newRow("status without group") << QJsonObject{{"type", "group_devices_status"}, {"devices", QJsonArray{}}};
        QTest::newRow("status without list") << QJsonObject{{"type", "group_devices_status"}, {"groupId", "g1"}, {"devices", 3}};
        QTest::newRow("online without list") << QJsonObject{{"type", "online_devices"}};
        QTest::newRow("status update") << QJsonObject{{"type", "device_status_update"}, {"data", QJsonObject{}}};
    }
    void malformedPresenceIsIgnored()
    {
        QFETCH(QJsonObject, event);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto provider = presenceProvider();
        const auto before = provider->groups();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        provider->handleDeviceStatusUpdate(event);
        // The same event goes through the other road as well, where its faulty content lies inside
        // "data".
        provider->handleWebSocketManagerMessage(fromManager(event.value("type").toString(), event));
        clock.advance(500);
        QCOMPARE(notified.size(), 0);
        // Comparing the whole lists catches a change that was made without a signal, such as an
        // empty list stored in "g1".
        QCOMPARE(provider->groups(), before);
    }

    // The subscriptions: one server event reaches the notifier on both roads, the
    // socket manager's first.
    void streamsFeedBothRoads()
    {
        auto provider = presenceProvider();
        // initialize() loads the groups once more besides subscribing, so the crafted list has to
        // be scripted for that load as well.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", presenceGroups()}}}});
        await(provider->initialize());
        QCOMPARE(provider->currentGroupId(), QStringLiteral("g1"));
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        const QJsonObject payload{{"devices", QJsonArray{QJsonObject{{"id", "3"}, {"isOnline", true}}}}};
        // The signal is raised on the singleton directly, so no socket connection is needed to
        // test the subscriptions.
        Q_EMIT WebSocketManager::instance().onMessageReceived(fromManager("online_devices", payload));
        QTRY_COMPARE(onlineIn(provider->currentGroup(), "3"), std::optional<bool>(true));
        // The manager road changed "3" at once; the bridge road then marks the unlisted "2"
        // offline and notifies after the debounce.
        QTRY_COMPARE(onlineIn(provider->currentGroup(), "2"), std::optional<bool>(false));
        // One signal comes from each road: the manager's for "3" at once, and the bridge's for "2"
        // after its debounce.
        QTRY_COMPARE(notified.size(), 2);
        provider->dispose();
        Q_EMIT WebSocketManager::instance().onMessageReceived(
            fromManager("online_devices", QJsonObject{{"devices", QJsonArray{QJsonObject{{"id", "2"}, {"isOnline", true}}}}}));
        // Longer than the 100 ms debounce on the real clock, so a subscription that outlived
        // dispose() would have had time to mark "2" online again.
        QTest::qWait(200);
        QCOMPARE(onlineIn(provider->currentGroup(), "2"), false);
    }

    // A group of many devices, its status pushed by the relay: the few devices that
    // changed show their new state and every other keeps its own, whether the list comes
    // in the order the notifier holds or not, or names a device it did not hold.
    void fewChangesAmongManyDevices_data()
    {
        QTest::addColumn<QList<int>>("flipped");
        QTest::addColumn<bool>("swapped");
        QTest::addColumn<int>("count");
        // Even with no difference in the list the test expects one notification, since the manager
        // road sends one for a status of the current group without comparing.
        QTest::newRow("the same list") << QList<int>{} << false << 2000;
        QTest::newRow("the first other device") << QList<int>{1} << false << 2000;
        QTest::newRow("the last device") << QList<int>{1999} << false << 2000;
        QTest::newRow("three apart") << QList<int>{5, 1000, 1998} << false << 2000;
        QTest::newRow("another order") << QList<int>{} << true << 2000;
        QTest::newRow("another order, one changed") << QList<int>{1500} << true << 2000;
        // One entry more than the held 2000 adds "d2000", which the provider has not seen before.
        QTest::newRow("a device more") << QList<int>{} << false << 2001;
    }
    void fewChangesAmongManyDevices()
    {
        QFETCH(QList<int>, flipped);
        QFETCH(bool, swapped);
        QFETCH(int, count);
        const QString groupId = QStringLiteral("many-devices");
        const QJsonObject group{
            {"id", groupId}, {"name", QStringLiteral("大群")}, {"devices", manyDevices(m_owner.id(), 2000)}};
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", QJsonArray{group}}}}});
        GroupProvider provider;
        await(provider.initialize());
        QCOMPARE(provider.currentGroupId(), groupId);
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        // The relay's own statuses name its groups, which this list does not hold.
        QTest::qWait(300);
        // Confirms that nothing the relay sent on connecting has touched the crafted list;
        // otherwise the counts below would start from a wrong state.
        QCOMPARE(provider.currentGroup()->value("devices").toArray(), group.value("devices").toArray());

        QJsonArray sent = manyDevices(m_owner.id(), count, flipped);
        if (swapped) {
            // Indexes 10 and 1900 are both even, so both devices are online and only their ids
            // trade places. Code that compared states by position, without looking at the ids,
            // would see no difference.
            const QJsonValue first = sent.at(10);
            sent.replace(10, sent.at(1900));
            sent.replace(1900, first);
        }
        QSignalSpy notified(&provider, &GroupProvider::changed);
        m_relay.control("socket-emit", {{"deviceId", m_owner.id()},
                                        {"event", "group_devices_status"},
                                        {"payload", QJsonObject{{"groupId", groupId}, {"devices", sent}}}});
        // The manager road notifies at once; the bridge road then finds nothing new.
        QTRY_COMPARE(notified.size(), 1);
        // Leaves room for the bridge's debounce, so a second signal from a falsely found
        // difference would be counted.
        QTest::qWait(300);
        QCOMPARE(notified.size(), 1);
        // The list is adopted as sent, its order included, both in the current group and in the
        // list entry.
        QCOMPARE(provider.currentGroup()->value("devices").toArray(), sent);
        QCOMPARE(groupWithId(provider, groupId)->value("devices").toArray(), sent);
        // A flipped device has the opposite of its usual state: "d5" is usually offline and is now
        // online, while "d1000" goes offline.
        for (const int i : flipped)
            QCOMPARE(onlineIn(provider.currentGroup(), QStringLiteral("d%1").arg(i)), i % 2 != 0);
        QCOMPARE(onlineIn(provider.currentGroup(), m_owner.id()), true);
        // The manager is a singleton and outlives this provider; left connected, it would pass
        // relay events to the providers of later tests.
        WebSocketManager::instance().disconnect();
    }

    // The bridge road alone, on a list of many devices: a change anywhere in it is
    // found, and a list that differs only in what is not compared changes nothing.
    void bridgeRoadFindsOneChangeAmongMany_data()
    {
        QTest::addColumn<int>("changed");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("differs");
        QTest::newRow("state of the first") << 1 << "isOnline" << true;
        QTest::newRow("state of the last") << 1999 << "isOnline" << true;
        QTest::newRow("name of the last") << 1999 << "name" << false;
        // Index 0 is this device. Its claimed offline state is not counted as a difference, so
        // neither the list nor the signal moves.
        QTest::newRow("this device marked offline") << 0 << "isOnline" << false;
    }
    void bridgeRoadFindsOneChangeAmongMany()
    {
        QFETCH(int, changed);
        QFETCH(QString, key);
        QFETCH(bool, differs);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        const QJsonArray held = manyDevices("1", 2000);
        RelayDevices::scriptReply(
            m_relay, {{"method", "GET"},
                      {"path", "/api/device-auth/groups"},
                      {"body", QJsonObject{{"success", true},
                                           {"groups", QJsonArray{QJsonObject{{"id", "g1"}, {"devices", held}}}}}}});
        GroupProvider provider;
        await(provider.loadGroups());
        QSignalSpy notified(&provider, &GroupProvider::changed);
        QJsonArray sent = held;
        QJsonObject entry = sent.at(changed).toObject();
        const bool wasOnline = entry.value("isOnline").toBool();
        // Only "isOnline" is inverted and "is_online" keeps its old value. The change is still
        // found, as the bridge road goes by the first of the two.
        entry.insert(key,
                     key == QLatin1String("isOnline") ? QJsonValue(!wasOnline) : QJsonValue(QStringLiteral("别名")));
        sent.replace(changed, entry);
        provider.handleDeviceStatusUpdate(
            QJsonObject{{"type", "group_devices_status"}, {"groupId", "g1"}, {"devices", sent}});
        clock.advance(100);
        QCOMPARE(notified.size(), differs ? 1 : 0);
        const QJsonArray now = provider.currentGroup()->value("devices").toArray();
        // For index 1999 the held state is offline, so a found change reads online. In the rows
        // without a difference the old state has to remain.
        QCOMPARE(now.at(changed).toObject().value("isOnline").toBool(), differs ? !wasOnline : wasOnline);
        QCOMPARE(now.size(), held.size());
    }

    // A status of a group the notifier does not hold changes nothing and tells nobody.
    void statusOfAnUnknownGroupIsIgnored()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto provider = presenceProvider();
        const auto before = provider->groups();
        const auto current = provider->currentGroup();
        QSignalSpy notified(provider.get(), &GroupProvider::changed);
        // The list itself is well formed and has a flipped device, so the unknown group id is the
        // only reason for it to be ignored.
        const QJsonObject status{{"groupId", "no-such-group"}, {"devices", manyDevices("1", 100, {3})}};
        provider->handleWebSocketManagerMessage(fromManager("group_devices_status", status));
        provider->handleDeviceStatusUpdate(QJsonObject{
            {"type", "group_devices_status"}, {"groupId", "no-such-group"}, {"devices", status.value("devices")}});
        clock.advance(500);
        QCOMPARE(notified.size(), 0);
        QCOMPARE(provider->groups(), before);
        QCOMPARE(provider->currentGroup(), current);
    }

    // A large group's online_devices is worked out off the event loop: a status the
    // relay pushes right behind it still lands after it, each notification shows the
    // lists as the events so far left them, and the last word is the status's.
    void largeOnlineDevicesKeepTheirOrder()
    {
        const QString groupId = QStringLiteral("many-online");
        // The size has to be large enough for the provider to work the event out aside; a short
        // list could be handled within the call and would not test the order.
        constexpr int count = 20000;
        const QJsonObject group{
            {"id", groupId}, {"name", QStringLiteral("大群")}, {"devices", manyDevices(m_owner.id(), count)}};
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", QJsonArray{group}}}}});
        GroupProvider provider;
        await(provider.initialize());
        QCOMPARE(provider.currentGroupId(), groupId);
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        // The relay's own presence names its own groups; it is in before the test's.
        QSignalSpy relayed(&WebSocketManager::instance(), &WebSocketManager::onMessageReceived);
        // Goes on until 300 ms pass without a new message. Starting at -1 makes sure that at least
        // one wait takes place, even when nothing has been heard yet.
        for (qsizetype heard = -1; heard != relayed.count();) {
            heard = relayed.count();
            QTest::qWait(300);
        }
        QCOMPARE(provider.currentGroup()->value("devices").toArray(), group.value("devices").toArray());
        QStringList seen;
        // The flags are read inside the signal, so each entry is what a listener would see at that
        // moment, not the state at the end.
        connect(&provider, &GroupProvider::changed, this, [&]() { seen.append(flagsOf(provider, m_owner.id())); });

        // The manager road marks only the listed devices, by either flag; the bridge road
        // then reads "isOnline" alone and marks every unlisted device offline.
        const QJsonArray online{QJsonObject{{"id", "d1"}, {"isOnline", true}},
                                QJsonObject{{"id", "d3"}, {"is_online", true}}};
        m_relay.control(
            "socket-emit",
            {{"deviceId", m_owner.id()}, {"event", "online_devices"}, {"payload", QJsonObject{{"devices", online}}}});
        // The group shrinks to three devices, which the relay tells right behind it.
        const QJsonArray status{
            QJsonObject{{"id", m_owner.id()}, {"isOnline", true}, {"is_online", true}, {"isCurrentDevice", true}},
            QJsonObject{{"id", "d1"}, {"isOnline", false}, {"is_online", false}},
            QJsonObject{{"id", "d5"}, {"isOnline", true}, {"is_online", true}}};
        m_relay.control("socket-emit", {{"deviceId", m_owner.id()},
                                        {"event", "group_devices_status"},
                                        {"payload", QJsonObject{{"groupId", groupId}, {"devices", status}}}});
        // Two signals come from the manager road, one for each event, and one from the bridge's
        // debounce. The wait after it would reveal a fourth.
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 3, 10000);
        QTest::qWait(300);
        QCOMPARE(seen.size(), 3);
        // From "d2 d4 self" the first event adds "d1" and "d3". The middle entry is not compared,
        // because it depends on whether the debounce ends before or after the status is applied.
        QCOMPARE(seen.first(), QStringLiteral("d1 d2 d3 d4 self"));
        QCOMPARE(seen.last(), QStringLiteral("d5 self"));
        QCOMPARE(provider.currentGroup()->value("devices").toArray(), status);
        WebSocketManager::instance().disconnect();
    }

    // The same order, fed to both roads at once: while the first long event is worked
    // out aside, the events behind it wait for it, and one that a disposal overtakes is
    // never adopted.
    void presenceBehindALongOneWaits_data()
    {
        QTest::addColumn<bool>("disposed");
        QTest::newRow("in the order they came") << false;
        QTest::newRow("disposed meanwhile") << true;
    }
    void presenceBehindALongOneWaits()
    {
        QFETCH(bool, disposed);
        constexpr int count = 6000;
        const QJsonArray held = manyDevices("1", count);
        // Both groups start with the same devices. Only the first is current, so the second later
        // shows what the bridge road did by itself.
        const QJsonArray groups{QJsonObject{{"id", "g1"}, {"devices", held}},
                                QJsonObject{{"id", "g2"}, {"devices", held}}};
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", groups}}}});
        GroupProvider provider;
        await(provider.loadGroups());
        QCOMPARE(provider.currentGroupId(), QStringLiteral("g1"));
        QStringList seen;
        connect(&provider, &GroupProvider::changed, this, [&]() { seen.append(flagsOf(provider, "1")); });

        const QJsonObject online = onlineDevices(QJsonArray{QJsonObject{{"id", "d1"}, {"isOnline", true}}});
        // Against the held list only "d5" differs, now online; "d1" is offline in both. The status
        // thus also takes back what the online_devices event does to "d1".
        const QJsonArray status = manyDevices("1", count, {5});
        const QJsonObject statusData{{"groupId", "g1"}, {"devices", status}};
        // The pool is held while the events come, so the first one is still worked out
        // aside when the others (and the disposal) follow it: a pool thread that is done
        // first has it adopted at once. Shared with the held tasks; a test that fails
        // midway lets them go too.
        const auto gate = std::make_shared<QSemaphore>();
        QThreadPool *pool = WorkPool::instance();
        const int threads = pool->maxThreadCount();
        // A failed check returns from the function at once. Without this guard the pool's threads
        // would stay blocked for good and hang whatever uses the pool next.
        auto letGo = qScopeGuard([gate, threads] { gate->release(threads); });
        // One task for each thread, each blocking in acquire(), so work queued after them cannot
        // begin.
        for (int i = 0; i < threads; ++i)
            pool->start([gate] { gate->acquire(); });
        provider.handleWebSocketManagerMessage(fromManager("online_devices", online));
        provider.handleDeviceStatusUpdate(online);
        provider.handleWebSocketManagerMessage(fromManager("group_devices_status", statusData));
        provider.handleDeviceStatusUpdate(
            QJsonObject{{"type", "group_devices_status"}, {"groupId", "g1"}, {"devices", status}});
        // Even the manager road, which otherwise notifies within the call, has sent nothing: its
        // status waits behind the long event instead of overtaking it.
        QCOMPARE(seen, QStringList{});
        if (disposed)
            provider.dispose();
        // The guard is called off because the release now happens here in the normal course,
        // before the waiting starts.
        letGo.dismiss();
        // One permit for each held task, so all of them end and the queued work gets its threads.
        gate->release(threads);
        if (disposed) {
            // The work aside ends and its result is let go of.
            QVERIFY(pool->waitForDone(30000));
            // The pool being done does not mean that its result has been delivered. The event loop
            // is run for a while so that a wrongly adopted result would show.
            QTest::qWait(500);
            QCOMPARE(seen, QStringList{});
            QCOMPARE(provider.currentGroup()->value("devices").toArray(), held);
            return;
        }
        QTRY_COMPARE(seen.size(), 3);
        QTest::qWait(300);
        // From "d2 d4 self" the manager adds "d1"; the bridge then turns "d2" and "d4" off and
        // waits to notify; the status sets "d2 d4 d5 self" and notifies. The bridge's status finds
        // nothing new, and its earlier debounce sends the third entry, which reads the same.
        QCOMPARE(seen, (QStringList{"d1 d2 d4 self", "d2 d4 d5 self", "d2 d4 d5 self"}));
        QCOMPARE(provider.currentGroup()->value("devices").toArray(), status);
        // The other group heard only the bridge road: this device and "d1" online.
        QCOMPARE(onlineIn(groupWithId(provider, "g2"), "d1"), true);
        QCOMPARE(onlineIn(groupWithId(provider, "g2"), "d2"), false);
        QCOMPARE(onlineIn(groupWithId(provider, "g2"), "1"), true);
    }

    // End to end: a device joining the current group is pushed by the relay and shows
    // up through the socket manager's road, without a reload.
    void joiningDeviceShowsUp()
    {
        // No reply is scripted here: the group, the join and the push all come from the relay
        // itself.
        GroupProvider provider;
        await(provider.initialize());
        QCOMPARE(provider.currentGroupId(), m_owner.groupId());
        QCOMPARE(provider.totalDevicesCount(), 1);
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        int status = 0;
        // The other device joins by a plain request, so this provider can learn of it only through
        // its socket.
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", m_owner.group.value("joinCode")}},
                        m_other.token, &status);
        QCOMPARE(status, 200);
        QTRY_COMPARE(provider.totalDevicesCount(), 2);
        QCOMPARE(groupWithId(provider, m_owner.groupId())->value("devices").toArray().size(), 2);
        QCOMPARE(onlineIn(provider.currentGroup(), m_owner.id()), true);
        // The removal tests the way back and also leaves the owner's group with one member, as
        // other tests expect it.
        m_relay.request("DELETE", "/api/device-auth/remove-device",
                        {{"groupId", m_owner.groupId()}, {"targetDeviceId", m_other.id()}}, m_owner.token, &status);
        QTRY_COMPARE(provider.totalDevicesCount(), 1);
        WebSocketManager::instance().disconnect();
    }

    // Removed by the owner, a device hears of it from the relay: the group leaves its list
    // and is no longer current, and the user is told. Leaving by itself tells nothing.
    void removedDeviceLeavesTheGroup()
    {
        // The group is made by the owner and joined by the other device, since it takes a second
        // member to be removed by someone else.
        int status = 0;
        const QJsonObject created = m_relay.request("POST", "/api/device-auth/create-group",
                                                    {{"groupName", QStringLiteral("要移出的群")}}, m_owner.token, &status);
        QCOMPARE(status, 201);
        const QJsonObject group = created.value("group").toObject();
        const QString groupId = idText(group.value("id"));
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", group.value("joinCode")}}, m_other.token,
                        &status);
        QCOMPARE(status, 200);

        // From here the provider runs as the device that will be removed.
        RelayDevices::actAs(m_other);
        GroupProvider provider;
        await(provider.initialize());
        QVERIFY(groupWithId(provider, groupId));
        // The group is made current first, so that its removal also forces a new choice. The
        // lookup may be dereferenced because the check above has found it.
        await(provider.setCurrentGroup(*groupWithId(provider, groupId)));
        QCOMPARE(provider.currentGroupId(), groupId);
        QVERIFY(await(WebSocketManager::instance().initialize(m_other.id(), m_other.token)));
        QSignalSpy removed(&provider, &GroupProvider::removedFromGroup);

        m_relay.request("DELETE", "/api/device-auth/remove-device",
                        {{"groupId", groupId}, {"targetDeviceId", m_other.id()}}, m_owner.token, &status);
        QCOMPARE(status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 1, 10000);
        // The signal carries the id and the name, as the group can no longer be looked up in the
        // list once it has left it.
        QCOMPARE(removed.first().at(0).toString(), groupId);
        QCOMPARE(removed.first().at(1).toString(), QStringLiteral("要移出的群"));
        QVERIFY(!groupWithId(provider, groupId));
        QCOMPARE(provider.currentGroupId(), m_other.groupId());
        // The new choice is stored too, unlike the fallback at load time, which leaves a stale key
        // alone.
        QCOMPARE(Preferences::instance().getString(QStringLiteral("current_group_id")).value_or(QString()),
                 m_other.groupId());

        // Leaving a group of its own accord: reloaded, not told.
        const QJsonObject second = m_relay.request("POST", "/api/device-auth/create-group",
                                                   {{"groupName", QStringLiteral("自己退出的群")}}, m_owner.token);
        const QString secondId = idText(second.value("group").toObject().value("id"));
        m_relay.request("POST", "/api/device-auth/join-group",
                        {{"joinCode", second.value("group").toObject().value("joinCode")}}, m_other.token);
        // The join went straight to the relay and not through the provider, so the list is loaded
        // again before the group is looked up.
        await(provider.loadGroups());
        await(provider.setCurrentGroup(*groupWithId(provider, secondId)));
        // The request carries the leaving device's own token, which makes it a departure and not a
        // removal by the owner.
        m_relay.request("DELETE", "/api/device-auth/remove-device",
                        {{"groupId", secondId}, {"targetDeviceId", m_other.id()}}, m_other.token, &status);
        QCOMPARE(status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(!groupWithId(provider, secondId), 10000);
        QCOMPARE(provider.currentGroupId(), m_other.groupId());
        QTest::qWait(200);
        // The one signal is still that of the first half; the short wait before it gives a late
        // second one time to arrive.
        QCOMPARE(removed.size(), 1);
        WebSocketManager::instance().disconnect();
    }

private:
    // A notifier whose groups are the crafted presence groups, "g1" current.
    std::unique_ptr<GroupProvider> presenceProvider()
    {
        // init() has wiped the preferences, so no stored id competes and the first scripted group,
        // "g1", becomes current.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups"},
                                            {"body", QJsonObject{{"success", true}, {"groups", presenceGroups()}}}});
        auto provider = std::make_unique<GroupProvider>();
        // Loading is enough for tests that call the handlers themselves; a test of the
        // subscriptions calls initialize() on the result.
        await(provider->loadGroups());
        RelayDevices::clearRequestLog(m_relay);
        return provider;
    }

    // A reference to the shared fixture, not a relay of this class's own, so its groups outlast a
    // single test.
    RelayFixture &m_relay = RelayFixture::shared();
    // The identities are filled in once by initTestCase() and only read afterwards. init() acts as
    // this one before each test.
    RelayDevice m_owner;
    RelayDevice m_other;
};

// Registers the class with the test runner. The moc file is included after it because a class with
// Q_OBJECT declared in a source file needs its generated code in the same translation unit.
VELMORA_TEST(GroupProviderTest)
#include "GroupProviderTest.moc"
