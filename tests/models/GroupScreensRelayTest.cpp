#include "net/SocketIoClient.h"
#include "platform/CodeScanner.h"
#include "platform/FrameSource.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "models/DeviceGroupScreenState.h"
#include "models/GroupManagementScreenState.h"
#include "models/JoinGroupScreenState.h"
#include "models/QrScanScreenState.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "support/CodeImages.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QRegularExpression>

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

template <typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

void await(QCoro::Task<> task)
{
    QCoro::waitFor(std::move(task));
}

std::optional<GroupRecord> groupIn(const GroupProvider &provider, const QString &id)
{
    for (const GroupRecord &group : provider.groups().value_or(QList<GroupRecord>{})) {
        if (idText(group.value(QStringLiteral("id"))) == id)
            return group;
    }
    return std::nullopt;
}

// What an earlier step left connected goes: the status refreshes, the socket and its
// manager, so that the next provider or screen signs in as a start would.
void startOverWithoutASocket()
{
    StatusRefreshManager::instance().dispose();
    WebSocketManager::instance().disconnect();
    WebSocketManager::resetInstance();
}

QJsonObject memberWithId(const std::optional<QList<GroupMemberEntry>> &members, const QString &id)
{
    for (const GroupMemberEntry &member : members.value_or(QList<GroupMemberEntry>{})) {
        if (GroupManagementScreenState::memberDeviceId(member) == id)
            return member;
    }
    return {};
}

QJsonObject entryWithId(const std::optional<QJsonArray> &devices, const QString &id)
{
    for (const QJsonValue &device : devices.value_or(QJsonArray{})) {
        if (idText(device.toObject().value(QStringLiteral("id"))) == id)
            return device.toObject();
    }
    return {};
}

} // namespace

// Two devices against the relay: the owner makes groups, the guest joins one by its
// typed code and one by its QR code held in front of the scanner; both rename, the
// owner removes the guest from one group and the guest leaves the other.
class GroupScreensRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        TestEnvironment::wipeAppData();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("screens-owner"), QStringLiteral("客厅电脑"));
        m_guest = RelayDevices::registerDevice(m_relay, QStringLiteral("screens-guest"), QStringLiteral("书房电脑"));
        QVERIFY(!m_owner.token.isEmpty() && !m_guest.token.isEmpty());
    }

    void cleanupTestCase()
    {
        FrameSources::setFactory({});
        WebSocketManager::instance().disconnect();
    }

    void twoDevicesShareAndManageGroups()
    {
        GroupProvider owner;
        GroupProvider guest;

        // The owner creates the first group.
        RelayDevices::actAs(m_owner);
        QVERIFY(await(owner.createGroup(QStringLiteral("家庭组"))));
        const QString family = owner.currentGroupId();
        const QString code = owner.currentGroup()->value(QStringLiteral("joinCode")).toString();
        QCOMPARE(code.size(), 8);

        // The guest types its code, in lower case with blanks around it.
        RelayDevices::actAs(m_guest);
        await(guest.loadGroups());
        JoinGroupScreenState typed(GroupJoinBackend::forNotifier(&guest));
        QSignalSpy typedNotices(&typed, &JoinGroupScreenState::notice);
        RelayDevices::clearRequestLog(m_relay);
        await(typed.handleManualInput(QStringLiteral("  ") + code.toLower() + QStringLiteral(" ")));
        QVERIFY(groupIn(guest, family));
        QCOMPARE(guest.currentGroupId(), family);
        QCOMPARE(typedNotices.size(), 1);

        // The owner creates a second group and shows its invitation as a QR code.
        RelayDevices::actAs(m_owner);
        QVERIFY(await(owner.createGroup(QStringLiteral("办公组"))));
        const QString office = owner.currentGroupId();
        int status = 0;
        const QJsonObject invitation = m_relay.request("GET", QStringLiteral("/api/device-auth/groups/%1/invitation").arg(office),
                                                       {}, m_owner.token, &status);
        QCOMPARE(status, 200);
        const QString qrData = invitation.value(QStringLiteral("qrData")).toString();
        QVERIFY(qrData.contains(QStringLiteral("velmora_group_join")));

        // The guest's camera sees it among other things, through the scanner.
        RelayDevices::actAs(m_guest);
        FrameSources::setFactory([qrData]() {
            return new ImageFrameSource(CodeImages::cameraScene(CodeImages::qrCode(qrData), QPoint(240, -80)));
        });
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines << line; });
        JoinGroupScreenState scanned(GroupJoinBackend::forNotifier(&guest));
        QSignalSpy scannedCloses(&scanned, &JoinGroupScreenState::closeRequested);
        scanned.switchMode();
        QVERIFY(scanned.scanner());
        scanned.scanner()->start();
        QTRY_VERIFY_WITH_TIMEOUT(groupIn(guest, office).has_value(), 15000);
        Log::setCaptureSink(nullptr);
        // The invitation is a credential: its code shows in no line about the scan or the request.
        const QString officeCode = invitation.value(QStringLiteral("joinCode")).toString();
        const QStringList about = lines.filter(QRegularExpression(QStringLiteral("扫描到二维码|joinCode|加入群组请求")));
        QVERIFY(about.size() >= 3);
        for (const QString &line : about)
            QVERIFY2(!line.contains(officeCode), qPrintable(line));
        QCOMPARE(guest.currentGroupId(), office);
        // The scanned join ends with the screen's close, after its notice was read.
        QTRY_COMPARE_WITH_TIMEOUT(scannedCloses.size(), 1, 15000);
        scanned.switchMode();
        FrameSources::setFactory({});

        // The owner renames the family group, the guest renames itself.
        RelayDevices::actAs(m_owner);
        GroupManagementScreenState ownerView(*groupIn(owner, family), GroupManagementBackend::forNotifier(&owner));
        await(ownerView.loadGroupDetails());
        QCOMPARE(ownerView.members()->size(), 2);
        QVERIFY(GroupManagementScreenState::isMe(memberWithId(ownerView.members(), m_owner.id())));
        await(ownerView.renameGroup(QStringLiteral("新家庭组")));
        QCOMPARE(ownerView.title(), QStringLiteral("新家庭组"));

        RelayDevices::actAs(m_guest);
        GroupManagementScreenState guestView(*groupIn(guest, family), GroupManagementBackend::forNotifier(&guest));
        QSignalSpy guestNotices(&guestView, &GroupManagementScreenState::notice);
        await(guestView.renameDevice(QStringLiteral("书房笔记本")));
        QCOMPARE(guestNotices.last().first().value<ScreenNotice>().text, QStringLiteral("Success"));
        // After a refresh the guest sees the new group name, the owner the new device name.
        await(guestView.loadGroupDetails());
        QCOMPARE(guestView.cardName(), QStringLiteral("新家庭组"));
        QCOMPARE(groupIn(guest, family)->value(QStringLiteral("name")).toString(), QStringLiteral("新家庭组"));
        RelayDevices::actAs(m_owner);
        await(ownerView.loadGroupDetails());
        QCOMPARE(ownerView.cardName(), QStringLiteral("新家庭组"));
        QCOMPARE(memberWithId(ownerView.members(), m_guest.id()).value(QStringLiteral("name")).toString(),
                 QStringLiteral("书房笔记本"));

        // The guest may not remove the owner; the owner removes the guest.
        RelayDevices::actAs(m_guest);
        QSignalSpy refused(&guestView, &GroupManagementScreenState::notice);
        await(guestView.performRemoveDevice(memberWithId(guestView.members(), m_owner.id())));
        QVERIFY(refused.last().first().value<ScreenNotice>().text.contains(QStringLiteral("只有群主才能移除其他设备")));
        RelayDevices::actAs(m_owner);
        QSignalSpy removed(&ownerView, &GroupManagementScreenState::notice);
        await(ownerView.performRemoveDevice(memberWithId(ownerView.members(), m_guest.id())));
        QCOMPARE(removed.first().first().value<ScreenNotice>().text, QStringLiteral("Device removed"));
        QTRY_VERIFY(!ownerView.isLoading());
        QCOMPARE(ownerView.members()->size(), 1);
        RelayDevices::actAs(m_guest);
        await(guest.loadGroups());
        QVERIFY(!groupIn(guest, family));

        // The guest leaves the office group from its device group screen.
        startOverWithoutASocket();
        AuthProvider auth;
        QTRY_VERIFY_WITH_TIMEOUT(!auth.isLoading(), 15000);
        DeviceGroupScreenState deviceView(office, DeviceGroupBackend::forNotifier(&auth, &guest));
        QVERIFY(deviceView.group());
        QCOMPARE(deviceView.title(), QStringLiteral("办公组"));
        await(deviceView.loadDevices());
        QCOMPARE(deviceView.deviceCount(), 2);
        QVERIFY(DeviceGroupScreenState::flag(entryWithId(deviceView.devices(), m_guest.id()), QStringLiteral("isCurrentDevice")));
        const QJsonObject ownerEntry = entryWithId(deviceView.devices(), m_owner.id());
        QVERIFY(DeviceGroupScreenState::flag(ownerEntry, QStringLiteral("isOwner")));
        QVERIFY(!DeviceGroupScreenState::showsRemoveButton(ownerEntry));
        QSignalSpy closes(&deviceView, &DeviceGroupScreenState::closeRequested);
        await(deviceView.leaveGroup());
        QCOMPARE(closes.size(), 1);
        QVERIFY(!deviceView.group());
        // The group list and the open conversation follow: the left group is neither listed
        // nor current any more.
        QTRY_VERIFY_WITH_TIMEOUT(!groupIn(guest, office), 5000);
        QVERIFY(!guest.currentGroupId().isEmpty());
        QVERIFY(guest.currentGroupId() != office);

        RelayDevices::actAs(m_owner);
        GroupManagementScreenState officeView(*groupIn(owner, office), GroupManagementBackend::forNotifier(&owner));
        await(officeView.loadGroupDetails());
        QCOMPARE(officeView.members()->size(), 1);
        WebSocketManager::instance().disconnect();
    }

    // A rename made on one device shows on the other in the list and the current group
    // (the sidebar row and the chat title) once the other has refreshed the group's screen.
    void renameShowsOnTheOtherDevice()
    {
        RelayDevices::actAs(m_owner);
        GroupProvider owner;
        QVERIFY(await(owner.createGroup(QStringLiteral("旧名字"))));
        const QString groupId = owner.currentGroupId();
        const QString code = owner.currentGroup()->value(QStringLiteral("joinCode")).toString();
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        QVERIFY(await(guest.joinGroup(code)));
        QCOMPARE(guest.currentGroupId(), groupId);

        RelayDevices::actAs(m_owner);
        GroupManagementScreenState ownerView(*owner.currentGroup(), GroupManagementBackend::forNotifier(&owner));
        await(ownerView.loadGroupDetails());
        await(ownerView.renameGroup(QStringLiteral("新名字")));
        QCOMPARE(ownerView.title(), QStringLiteral("新名字"));
        QCOMPARE(owner.currentGroup()->value(QStringLiteral("name")).toString(), QStringLiteral("新名字"));
        QCOMPARE(groupIn(owner, groupId)->value(QStringLiteral("name")).toString(), QStringLiteral("新名字"));

        RelayDevices::actAs(m_guest);
        GroupManagementScreenState guestView(*guest.currentGroup(), GroupManagementBackend::forNotifier(&guest));
        QSignalSpy changes(&guest, &GroupProvider::changed);
        await(guestView.loadGroupDetails());
        QCOMPARE(guestView.cardName(), QStringLiteral("新名字"));
        QCOMPARE(guest.currentGroup()->value(QStringLiteral("name")).toString(), QStringLiteral("新名字"));
        QCOMPARE(groupIn(guest, groupId)->value(QStringLiteral("name")).toString(), QStringLiteral("新名字"));
        QVERIFY(!changes.isEmpty());
    }

    // Removing itself from the management screen, this device leaves the group: the screen
    // closes instead of loading a group it is no longer in ("No devices"), and the group
    // notifier no longer has it listed or current.
    void leavingFromTheManagementScreenCloses()
    {
        RelayDevices::actAs(m_owner);
        GroupProvider owner;
        QVERIFY(await(owner.createGroup(QStringLiteral("要离开的群"))));
        const QString groupId = owner.currentGroupId();
        const QString code = owner.currentGroup()->value(QStringLiteral("joinCode")).toString();
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        QVERIFY(await(guest.joinGroup(code)));
        QCOMPARE(guest.currentGroupId(), groupId);

        GroupManagementScreenState view(*guest.currentGroup(), GroupManagementBackend::forNotifier(&guest));
        await(view.loadGroupDetails());
        QCOMPARE(view.members()->size(), 2);
        QSignalSpy closes(&view, &GroupManagementScreenState::closeRequested);
        QSignalSpy notices(&view, &GroupManagementScreenState::notice);
        await(view.performRemoveDevice(memberWithId(view.members(), m_guest.id())));
        QCOMPARE(notices.last().first().value<ScreenNotice>().text, QStringLiteral("Device removed"));
        QCOMPARE(closes.size(), 1);
        QVERIFY(!view.isLoading());
        QVERIFY(!groupIn(guest, groupId));
        QVERIFY(!guest.currentGroupId().isEmpty());
        QVERIFY(guest.currentGroupId() != groupId);
    }

    // This device's new name shows where the login notifier's description is read (the
    // header, the settings), at once and after a restart.
    void ownDeviceRenameShowsInTheHeader()
    {
        startOverWithoutASocket();
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        await(guest.loadGroups());
        QVERIFY(guest.currentGroup());
        {
            AuthProvider auth;
            QTRY_VERIFY_WITH_TIMEOUT(!auth.isLoading(), 15000);
            GroupManagementScreenState view(*guest.currentGroup(), GroupManagementBackend::forNotifier(&guest, &auth));
            await(view.renameDevice(QStringLiteral("书房的新电脑")));
            QCOMPARE(auth.deviceInfo()->value(QStringLiteral("name")).toString(), QStringLiteral("书房的新电脑"));
        }
        WebSocketManager::instance().disconnect();
        WebSocketManager::resetInstance();
        AuthProvider restarted;
        QTRY_VERIFY_WITH_TIMEOUT(!restarted.isLoading(), 15000);
        QVERIFY(restarted.deviceInfo());
        QCOMPARE(restarted.deviceInfo()->value(QStringLiteral("name")).toString(), QStringLiteral("书房的新电脑"));
        // What else the local description says stays.
        QVERIFY(restarted.deviceInfo()->contains(QStringLiteral("deviceId")));
        WebSocketManager::instance().disconnect();
    }

    // The other device's socket comes and goes: the group notifier's lists follow the
    // relay's pushes at once, and the management screen's dot follows on its next load
    // (the refresh button), both ways.
    void presenceFollowsTheOtherDevicesSocket()
    {
        startOverWithoutASocket();
        RelayDevices::actAs(m_owner);
        GroupProvider owner;
        await(owner.initialize());
        QVERIFY(await(owner.createGroup(QStringLiteral("在线组"))));
        const QString groupId = owner.currentGroupId();
        const QString code = owner.currentGroup()->value(QStringLiteral("joinCode")).toString();
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        QVERIFY(await(guest.joinGroup(code)));
        RelayDevices::actAs(m_owner);
        await(owner.loadGroups());
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        const auto shownOnline = [&owner, this]() {
            return entryWithId(owner.currentGroup()->value(QStringLiteral("devices")).toArray(), m_guest.id())
                .value(QStringLiteral("isOnline"))
                .toBool();
        };
        GroupManagementScreenState view(*owner.currentGroup(), GroupManagementBackend::forNotifier(&owner));
        await(view.loadGroupDetails());
        QVERIFY(!GroupManagementScreenState::isOnline(memberWithId(view.members(), m_guest.id())));
        QVERIFY(GroupManagementScreenState::isOnline(memberWithId(view.members(), m_owner.id())));

        SocketIoClient other;
        SocketIoOptions options;
        options.url = QUrl(m_relay.baseUrl());
        options.query = {{QStringLiteral("deviceId"), m_guest.id()}, {QStringLiteral("token"), m_guest.token}};
        other.connectToServer(options);
        QTRY_VERIFY_WITH_TIMEOUT(other.isConnected(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(shownOnline(), 10000);
        QCOMPARE(owner.currentGroupId(), groupId);
        await(view.loadGroupDetails());
        QVERIFY(GroupManagementScreenState::isOnline(memberWithId(view.members(), m_guest.id())));

        other.disconnectFromServer();
        QTRY_VERIFY_WITH_TIMEOUT(!shownOnline(), 10000);
        await(view.loadGroupDetails());
        QVERIFY(!GroupManagementScreenState::isOnline(memberWithId(view.members(), m_guest.id())));
        QVERIFY(GroupManagementScreenState::isOnline(memberWithId(view.members(), m_owner.id())));
        StatusRefreshManager::instance().dispose();
        WebSocketManager::instance().disconnect();
    }

    // The owner's device group screen offers removal of the others, never of itself.
    void ownerSeesRemovableMembers()
    {
        RelayDevices::actAs(m_owner);
        GroupProvider owner;
        QVERIFY(await(owner.createGroup(QStringLiteral("第三组"))));
        const QString groupId = owner.currentGroupId();
        const QString code = owner.currentGroup()->value(QStringLiteral("joinCode")).toString();
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        // A bare code scanned by the full-screen scanner joins as well.
        QrScanScreenState scan(GroupJoinBackend::forNotifier(&guest),
                               new CodeScanner(CodeScanner::Options{}, new ImageFrameSource(
                                   CodeImages::cameraScene(CodeImages::qrCode(code)))));
        QSignalSpy closes(&scan, &QrScanScreenState::closeRequested);
        scan.scanner()->start();
        QTRY_COMPARE_WITH_TIMEOUT(closes.size(), 1, 15000);
        QVERIFY(groupIn(guest, groupId));

        RelayDevices::actAs(m_owner);
        GroupManagementScreenState view(*groupIn(owner, groupId), GroupManagementBackend::forNotifier(&owner));
        await(view.loadGroupDetails());
        const QJsonObject guestEntry = memberWithId(view.members(), m_guest.id());
        const QJsonObject ownerEntry = memberWithId(view.members(), m_owner.id());
        QVERIFY(DeviceGroupScreenState::showsRemoveButton(guestEntry));
        QVERIFY(!DeviceGroupScreenState::flag(ownerEntry, QStringLiteral("canRemove")));
        QVERIFY(DeviceGroupScreenState::flag(ownerEntry, QStringLiteral("isOwner")));
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
    RelayDevice m_guest;
};

VELMORA_TEST(GroupScreensRelayTest)
#include "GroupScreensRelayTest.moc"
