/*
 * Tests the messages pane against a real group provider fed by a relay. One test renders the pane
 * at the start and end of its fade and compares how much is painted. The other loads a group from
 * a scripted reply, connects the socket, pushes a new device list through the relay and reads the
 * conversation back from the open chat screen. The relay and the registered owner device are
 * shared by the tests, so the data wipe and identity are redone before each one.
 */
#include "models/GroupListModel.h"
#include "providers/GroupProvider.h"
#include "screens/MessagesTab.h"
#include "services/WebSocketManager.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QImage>
#include <QJsonArray>
#include <QTest>

using RestTest::await;

namespace {

// count devices "d0", "d1", ...: those listed online, the rest offline; one may be an
// iPhone.
QJsonArray devices(int count, const QList<int> &online, int iphone = -1)
{
    QJsonArray list;
    // The id follows the index, so devices(1000, {700}) yields d0 to d999 with d700 alone online.
    // The default iphone of -1 matches no index, which leaves every entry without a "type".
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
        // Registered once for the whole class; its id and token later address the socket
        // connection and the pushed event.
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("messages-tab-a"), QStringLiteral("主电脑"));
        QVERIFY(!m_owner.token.isEmpty());
    }

    void init()
    {
        // The wipe comes first, so that the identity is set on clean data and nothing left by an
        // earlier test is carried over.
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
    }

    // The pane fades in once when it first shows: it starts as the ground behind it and
    // ends with its content drawn plainly.
    void thePaneFadesInOnce()
    {
        QWidget window;
        window.resize(600, 400);
        // The ground is plain white, because the measurement below counts whatever is not white as
        // content.
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, Qt::white);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto *tab = new MessagesTab(nullptr, &window);
        tab->setGeometry(window.rect());
        const auto inkPixels = [tab] {
            QImage image(tab->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            tab->render(&image);
            int count = 0;
            for (int y = 0; y < image.height(); ++y) {
                // The mask drops the alpha byte: opaque white 0xFFFFFFFF becomes 0xFFFFFF and adds
                // 0, while a pixel of another colour adds 1.
                for (int x = 0; x < image.width(); ++x)
                    count += (image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF;
            }
            return count;
        };
        // Before the event loop has turned once: the fade's first frame.
        const int atStart = inkPixels();
        window.show();
        // The veil is looked up by object name, and its disappearance marks the end of the fade.
        // The 10 seconds are an upper limit, not a fixed wait.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->findChild<QWidget *>(QStringLiteral("fadeVeil")), 10000);
        const int atEnd = inkPixels();
        // The floor of 500 rules out a pane that drew next to nothing at the end. With 3000 pixels
        // at the end, the start must show fewer than 300.
        QVERIFY2(atEnd > 500 && atStart < atEnd / 10, qPrintable(QStringLiteral("%1 %2").arg(atStart).arg(atEnd)));
        // Nothing is left between the pane and the window: its list paints straight there.
        QVERIFY(!tab->graphicsEffect());
    }

    // The held list is what the provider loads at first, and the sent list is what the relay
    // pushes afterwards. Long lists put the one device that matters far from the front.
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
        // Nobody is online before or after, so the avatar must change on the device type alone.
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
        // The reply is scripted before the provider initializes, so that the group is there to be
        // loaded.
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
        // Fetches the conversation anew at each call, so the later checks see the current state
        // and not a copy from before the push.
        const auto conversation = [&pane]() { return pane.chatScreen()->state()->conversation(); };
        QCOMPARE(conversation().value("isOnline").toBool(), onlineBefore);
        // No held list contains an iPhone, so the group avatar is the starting point for every
        // row.
        QCOMPARE(conversation().value("avatar").toString(), QStringLiteral("👥"));

        // Sent after the awaited socket connection, since the event is addressed to the owner's
        // device and needs an open socket to arrive.
        m_relay.control("socket-emit", {{"deviceId", m_owner.id()},
                                        {"event", "group_devices_status"},
                                        {"payload", QJsonObject{{"groupId", groupId}, {"devices", sent}}}});
        QTRY_COMPARE(provider.currentGroup()->value("devices").toArray(), sent);
        // Where the same list is sent again, the check above passes at once because held equals
        // sent. This pause gives the event time to arrive and the pane time to react.
        QTest::qWait(200);
        QCOMPARE(conversation().value("isOnline").toBool(), onlineAfter);
        QCOMPARE(conversation().value("avatar").toString(), avatarAfter);
        QCOMPARE(conversation().value("groupData").toObject().value("devices").toArray(), sent);
        // The manager is a shared instance that outlives this row, so its connection is closed
        // before the next row opens one.
        WebSocketManager::instance().disconnect();
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
};

VELMORA_TEST(MessagesTabTest)
#include "MessagesTabTest.moc"
