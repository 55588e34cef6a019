/*
 * Drives a HomeScreen's group list against one shared relay, through a failed load and through a
 * burst of presence events. Set-up registers two devices once and puts the second into the first
 * one's group, so both tests expect a single row. App data is wiped and the first device made
 * current again before each test, while the group on the relay carries over. Changes reach the
 * screen through the event loop, so the checks poll or wait before they read it.
 */
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "providers/GroupProvider.h"
#include "screens/GroupRowsProbe.h"
#include "screens/HomeScreen.h"
#include "widgets/GroupListView.h"
#include "services/WebSocketManager.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using RestTest::await;

namespace {

// The rows' texts, or the placeholder's.
bool listShows(const HomeScreen &screen, const QString &text)
{
    if (GroupRowsProbe::shows(screen, text))
        return true;
    // isVisibleTo asks whether the label would show if the screen did, so this also works in the
    // failed-load test, which never calls show().
    for (QLabel *label : screen.groupList()->findChildren<QLabel *>()) {
        if (label->isVisibleTo(&screen) && label->text().contains(text))
            return true;
    }
    return false;
}

// Matches the whole text, unlike listShows, and returns null when no button fits, so callers must
// check before clicking.
QPushButton *buttonWithText(const HomeScreen &screen, const QString &text)
{
    for (QPushButton *button : screen.groupList()->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// The home screen's group list over the real notifier and the relay, with the relay
// failing or flooding.
class HomeScreenRelayTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("home-relay-a"), QStringLiteral("主电脑"));
        m_peer = RelayDevices::registerDevice(m_relay, QStringLiteral("home-relay-b"), QStringLiteral("笔记本"));
        QVERIFY(!m_owner.token.isEmpty() && !m_peer.token.isEmpty());
        int status = 0;
        // The peer joins with its own token and the owner's code. This makes the group's size two,
        // which the "2 devices" text depends on.
        m_relay.request("POST", "/api/device-auth/join-group", {{"joinCode", m_owner.group.value("joinCode")}},
                        m_peer.token, &status);
        QCOMPARE(status, 200);
    }

    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
        RelayDevices::clearRequestLog(m_relay);
    }

    void failedLoadShowsTheFailureWithRetry()
    {
        // Scripted before the provider exists, so the failure is ready for the first load.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/device-auth/groups"},
                                            {"status", 500},
                                            {"body", QJsonObject{{"success", false}, {"message", "db down"}}}});
        GroupProvider provider;
        GroupListModel *model = GroupListModel::forProvider(&provider, &provider);
        HomeScreen screen(nullptr, nullptr, model);
        screen.state()->start();
        await(provider.loadGroups());
        QTRY_VERIFY(listShows(screen, QStringLiteral("db down")));
        // A failed load must not look like an empty group list.
        QVERIFY(!listShows(screen, QStringLiteral("No groups yet")));
        QPushButton *retry = buttonWithText(screen, QStringLiteral("Retry"));
        QVERIFY(retry);

        // The relay answers again: the retry loads the list.
        retry->click();
        // One row, not two: both devices belong to the same group.
        QTRY_COMPARE(GroupRowsProbe::count(screen), 1);
        QVERIFY(!listShows(screen, QStringLiteral("db down")));
    }

    void presenceFloodKeepsUnchangedRows()
    {
        GroupProvider provider;
        GroupListModel *model = GroupListModel::forProvider(&provider, &provider);
        await(provider.initialize());
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        HomeScreen screen(nullptr, nullptr, model);
        screen.resize(1000, 600);
        screen.show();
        screen.state()->start();
        // Waiting for the finished row here keeps its first insertion out of the spies' counts
        // below.
        QTRY_COMPARE(GroupRowsProbe::count(screen), 1);
        QTRY_VERIFY(listShows(screen, QStringLiteral("2 devices")));

        // The group's other device, its presence flipping with every event.
        const QJsonObject self{{"id", m_owner.id()}, {"name", "self"}, {"isOnline", true}, {"isCurrentDevice", true}};
        // Only the peer's online flag varies; the list holds two devices either way, so the row's
        // count text has no cause to change.
        auto status = [&](bool online) {
            const QJsonObject other{{"id", m_peer.id()}, {"name", "peer"}, {"isOnline", online}, {"is_online", online}};
            return QJsonObject{{"groupId", m_owner.groupId()}, {"devices", QJsonArray{self, other}}};
        };
        QTest::qWait(100);
        // Taken from the view, so the spies record what the view itself is told.
        const QAbstractItemModel *rows = screen.groupListView()->model();
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);

        // 2000 events at 2000 per second last about one second.
        const QJsonObject flood = m_relay.control(
            QStringLiteral("socket-flood"),
            {{"deviceId", m_owner.id()}, {"event", "group_devices_status"},
             {"payloads", QJsonArray{status(false), status(true)}}, {"count", 2000}, {"perSecond", 2000}});
        // Without this check, a flood that never went out would leave the spies empty and pass.
        QCOMPARE(flood.value("sent").toInt(), 2000);
        // Runs the event loop so late messages can still reach the model before the spies are
        // read.
        QTest::qWait(300);
        // Every event changed a device's presence, none the row's look: the row stayed.
        QVERIFY2(changed.isEmpty() && inserted.isEmpty() && removed.isEmpty() && reset.isEmpty(),
                 "an unchanged row was rebuilt");
        QVERIFY(listShows(screen, QStringLiteral("2 devices")));
        // The manager is a singleton, so its connection would otherwise outlast this test.
        WebSocketManager::instance().disconnect();
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
    RelayDevice m_peer;
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
VELMORA_TEST(HomeScreenRelayTest)
#include "HomeScreenRelayTest.moc"
