#include "models/GroupListModel.h"
#include "providers/GroupProvider.h"
#include "screens/MessagesTab.h"
#include "services/WebSocketManager.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QTest>

using RestTest::await;

namespace {

// count devices "d0", "d1", ...: those listed online, the rest offline; one may be an
// iPhone.
QJsonArray devices(int count, const QList<int> &online, int iphone = -1)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        QJsonObject entry{{"id", QStringLiteral("d%1").arg(i)}, {"isOnline", online.contains(i)}};
        if (i == iphone)
            entry.insert("type", "iPhone 15");
        list.append(entry);
    }
    return list;
}

} // namespace

// The conversation pane over the real group notifier, with presence pushed by the relay:
// what the open chat screen's conversation says of the group's devices follows them.
class MessagesTabTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("messages-tab-a"), QStringLiteral("主电脑"));
        QVERIFY(!m_owner.token.isEmpty());
    }

    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
    }

    void conversationFollowsPresence_data()
    {
        QTest::addColumn<QJsonArray>("held");
        QTest::addColumn<QJsonArray>("sent");
        QTest::addColumn<bool>("onlineBefore");
        QTest::addColumn<bool>("onlineAfter");
        QTest::addColumn<QString>("avatarAfter");
        QTest::newRow("one of many comes online")
            << devices(1000, {}) << devices(1000, {700}) << false << true << QStringLiteral("👥");
        QTest::newRow("the last online one goes")
            << devices(1000, {999}) << devices(1000, {}) << true << false << QStringLiteral("👥");
        QTest::newRow("the same list again")
            << devices(1000, {3}) << devices(1000, {3}) << true << true << QStringLiteral("👥");
        QTest::newRow("an iPhone among many")
            << devices(1000, {}) << devices(1000, {}, 500) << false << false << QStringLiteral("📱");
    }
    void conversationFollowsPresence()
    {
        QFETCH(QJsonArray, held);
        QFETCH(QJsonArray, sent);
        QFETCH(bool, onlineBefore);
        QFETCH(bool, onlineAfter);
        QFETCH(QString, avatarAfter);
        const QString groupId = QStringLiteral("tab-group");
        RelayDevices::scriptReply(
            m_relay, {{"method", "GET"},
                      {"path", "/api/device-auth/groups"},
                      {"body", QJsonObject{{"success", true},
                                           {"groups", QJsonArray{QJsonObject{{"id", groupId}, {"devices", held}}}}}}});
        GroupProvider provider;
        GroupListModel *model = GroupListModel::forProvider(&provider, &provider);
        await(provider.initialize());
        QVERIFY(await(WebSocketManager::instance().initialize(m_owner.id(), m_owner.token)));
        // The summary refresh is not what this looks at.
        MessagesTabState::Backend quiet;
        quiet.currentGroup = []() { return std::optional<GroupRecord>(); };
        MessagesTab pane(model, quiet);
        QVERIFY(pane.chatScreen());
        const auto conversation = [&pane]() { return pane.chatScreen()->state()->conversation(); };
        QCOMPARE(conversation().value("isOnline").toBool(), onlineBefore);
        QCOMPARE(conversation().value("avatar").toString(), QStringLiteral("👥"));

        m_relay.control("socket-emit", {{"deviceId", m_owner.id()},
                                        {"event", "group_devices_status"},
                                        {"payload", QJsonObject{{"groupId", groupId}, {"devices", sent}}}});
        QTRY_COMPARE(provider.currentGroup()->value("devices").toArray(), sent);
        QTest::qWait(200);
        QCOMPARE(conversation().value("isOnline").toBool(), onlineAfter);
        QCOMPARE(conversation().value("avatar").toString(), avatarAfter);
        QCOMPARE(conversation().value("groupData").toObject().value("devices").toArray(), sent);
        WebSocketManager::instance().disconnect();
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
};

VELMORA_TEST(MessagesTabTest)
#include "MessagesTabTest.moc"
