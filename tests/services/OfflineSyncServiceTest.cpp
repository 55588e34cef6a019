/*
 * Checks how a device catches up on messages sent while it was away, through the offline sync and
 * through the group history. One device sends and the other, joined to the same group, syncs; init
 * makes the away device the acting one, so a test that sends must switch to the sender and back.
 * Real exchanges check which messages come back, and scripted replies check refusals, defaults and
 * the timeout. Failed calls are read through failureOf, which gives the error text, or nothing if
 * the call succeeded.
 */
#include "services/ChatService.h"
#include "services/OfflineSyncService.h"
#include "support/ManualClock.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QTest>
#include <QThread>

using RestTest::await;
using RestTest::failureOf;

class OfflineSyncServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The service instance holds its own base address, so it is set after the relay has become the
    // server. The second device then joins the sender's group with its own token, so that messages
    // sent there are ones it can sync.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        OfflineSyncService::instance().baseUrl = AppSettings::instance().restBase();
        m_sender = RelayDevices::registerDevice(m_relay, QStringLiteral("sync-a"), QStringLiteral("电脑"));
        m_away = RelayDevices::registerDevice(m_relay, QStringLiteral("sync-b"), QStringLiteral("平板"));
        int status = 0;
        m_relay.request("POST", QStringLiteral("/api/device-auth/join-group"),
                        {{QStringLiteral("joinCode"), m_sender.group.value(QStringLiteral("joinCode"))}},
                        m_away.token, &status);
        QCOMPARE(status, 200);
    }

    // The wipe comes before actAs because the sync needs the device record and token in the
    // preferences, which refusesBeforeAsking removes one at a time.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_away);
        RelayDevices::clearRequestLog(m_relay);
    }

    void returnsWhatArrivedWhileAway()
    {
        RelayDevices::actAs(m_sender);
        ChatService chat;
        await(chat.sendGroupMessage(m_sender.groupId(), MessageText(QStringLiteral("离开之前"))));
        // The pauses put wentAway clearly between the first message and the next two. Without
        // them, messages could share a millisecond with the cut-off and the expected count of 2
        // would be unreliable.
        QThread::msleep(20);
        const QDateTime wentAway = QDateTime::currentDateTime();
        QThread::msleep(20);
        // The ids are kept in sending order and compared as a list, so the sync must return the
        // oldest message first as well as leave out the one sent before wentAway.
        QStringList sent;
        for (const QString &text : {QStringLiteral("第一条"), QStringLiteral("第二条")})
            sent.append(idText(await(chat.sendGroupMessage(m_sender.groupId(), MessageText(text))).value("messageId")));

        RelayDevices::actAs(m_away);
        const OfflineMessagesResult result = await(OfflineSyncService::instance().syncOfflineMessages(wentAway));
        QStringList received;
        for (const QJsonObject &message : result.messages)
            received.append(idText(message.value("id")));
        QCOMPARE(received, sent);
        QCOMPARE(result.deviceId, m_away.id());
        QCOMPARE(result.syncInfo.total, 2);
        QCOMPARE(result.syncInfo.returned, 2);

        // The history is asked from the same moment and must agree with the offline sync. Two
        // messages fit well within the page of 50 that requestLine shows, so there is no further
        // page.
        const GroupHistoryResult history =
            await(OfflineSyncService::instance().syncGroupHistory(wentAway, m_sender.groupId()));
        QCOMPARE(history.messages.size(), 2);
        QCOMPARE(history.groupName, m_sender.group.value("name").toString());
        QCOMPARE(history.pagination.total, 2);
        QVERIFY(!history.pagination.hasMore);
    }

    // The relay keeps what a device may see between requests; a message sent after one
    // sync must be in the next, in the offline sync and in the group history alike.
    void aLaterSyncSeesWhatArrivedSince()
    {
        // Earlier tests send into the same group, so the pause keeps their messages on the far
        // side of wentAway.
        QThread::msleep(20);
        const QDateTime wentAway = QDateTime::currentDateTime();
        QThread::msleep(20);
        RelayDevices::actAs(m_sender);
        ChatService chat;
        const QString first =
            idText(await(chat.sendGroupMessage(m_sender.groupId(), MessageText(QStringLiteral("早")))).value("messageId"));
        RelayDevices::actAs(m_away);
        // These first syncs matter beyond their counts: they give the relay the chance to remember
        // a result that would be out of date once the second message is sent.
        QCOMPARE(await(OfflineSyncService::instance().syncOfflineMessages(wentAway)).messages.size(), 1);
        QCOMPARE(await(OfflineSyncService::instance().syncGroupHistory(wentAway, m_sender.groupId())).messages.size(),
                 1);

        RelayDevices::actAs(m_sender);
        const QString second =
            idText(await(chat.sendGroupMessage(m_sender.groupId(), MessageText(QStringLiteral("晚")))).value("messageId"));
        RelayDevices::actAs(m_away);
        // The same wentAway is passed again, so the answer must hold both messages and not just
        // the one that arrived since the last sync.
        const OfflineMessagesResult again = await(OfflineSyncService::instance().syncOfflineMessages(wentAway));
        QStringList received;
        for (const QJsonObject &message : again.messages)
            received.append(idText(message.value("id")));
        QCOMPARE(received, QStringList({first, second}));
        QCOMPARE(await(OfflineSyncService::instance().syncGroupHistory(wentAway, m_sender.groupId())).messages.size(),
                 2);
    }

    // Pins the exact request text. The time is sent without a zone, with milliseconds and with its
    // colons encoded, and the two calls differ in limit, 200 against 50, and in parameter order.
    // The calls are awaited one after the other, so log entries 0 and 1 belong to them in that
    // order.
    void requestLine()
    {
        const QDateTime since(QDate(2024, 5, 1), QTime(10, 0));
        await(OfflineSyncService::instance().syncOfflineMessages(since));
        await(OfflineSyncService::instance().syncGroupHistory(since, m_sender.groupId()));
        const QJsonArray log = RelayDevices::requestLog(m_relay);
        // QString::arg fills the lowest-numbered marker, here %1, so the %3 inside the encoded
        // colon %3A is left alone.
        QCOMPARE(log.at(0).toObject().value("url").toString(),
                 QStringLiteral("/api/messages/sync/offline/%1?fromTime=2024-05-01T10%3A00%3A00.000&limit=200")
                     .arg(m_away.id()));
        QCOMPARE(log.at(1).toObject().value("url").toString(),
                 QStringLiteral("/api/messages/group/%1?limit=50&fromTime=2024-05-01T10%3A00%3A00.000")
                     .arg(m_sender.groupId()));
        const QJsonObject headers = log.at(0).toObject().value("headers").toObject();
        QCOMPARE(headers.value("x-device-id").toString(), m_away.id());
        QCOMPARE(headers.value("content-type").toString(), QStringLiteral("application/json"));
    }

    void refusesBeforeAsking_data()
    {
        QTest::addColumn<bool>("deviceRecord");
        QTest::addColumn<bool>("token");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no device record") << false << true << QStringLiteral("无法获取设备ID，请先进行设备注册");
        QTest::newRow("no token") << true << false << QStringLiteral("未找到认证令牌，请先进行设备注册");
    }
    // init leaves both the device record and the token in place, so each row takes away one
    // precondition. The empty log shows that the check happens before any request is sent.
    void refusesBeforeAsking()
    {
        QFETCH(bool, deviceRecord);
        QFETCH(bool, token);
        QFETCH(QString, failure);
        if (!deviceRecord)
            Preferences::instance().remove("server_device_data");
        if (!token)
            Preferences::instance().remove("auth_token");
        QCOMPARE(failureOf(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime())), failure);
        QVERIFY(RelayDevices::requestLog(m_relay).isEmpty());
    }

    // The two calls treat a broken device record differently. The offline sync needs the id for
    // its path and fails, while the group history logs the problem and goes on without the
    // x-device-id header. That is why the relay sees one request and each log text appears once.
    void unreadableDeviceRecord()
    {
        Preferences::instance().setString("server_device_data", QStringLiteral("no json"));
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        const auto failure = failureOf(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime()));
        const auto history = failureOf(
            OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime(), m_sender.groupId()));
        // Taken out before the checks, since a failing check returns at once and would leave the
        // sink pointing at a local list that is gone.
        Log::setCaptureSink(nullptr);
        QCOMPARE(failure, QStringLiteral("无法获取设备ID，请先进行设备注册"));
        QCOMPARE(history, std::nullopt);
        QCOMPARE(lines.filter(QStringLiteral("解析服务器设备ID失败: ")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("解析设备ID失败: ")).size(), 1);
        const QJsonArray log = RelayDevices::requestLog(m_relay);
        QCOMPARE(log.size(), 1);
        QVERIFY(!log.at(0).toObject().value("headers").toObject().contains("x-device-id"));
    }

    // Status 200 is not enough: success false is a failure, with the server's message as the
    // reason or a fixed text when there is none. Other statuses report the code and the raw body.
    // A data value that is not an object fails the whole call, unlike unreadable fields inside it.
    void serverRefusals_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("failure");
        QTest::newRow("success false") << QJsonObject{{"status", 200}, {"body", QJsonObject{{"success", false}}}}
                                       << QStringLiteral("服务器返回错误: 未知错误");
        QTest::newRow("success false with reason")
            << QJsonObject{{"status", 200}, {"body", QJsonObject{{"success", false}, {"message", "维护中"}}}}
            << QStringLiteral("服务器返回错误: 维护中");
        QTest::newRow("500") << QJsonObject{{"status", 500}, {"raw", "oops"}} << QStringLiteral("HTTP请求失败: 500, oops");
        QTest::newRow("data not an object")
            << QJsonObject{{"status", 200}, {"body", QJsonObject{{"success", true}, {"data", "none"}}}}
            << QStringLiteral("TypeError: \"data\" 不是对象");
    }
    void serverRefusals()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, failure);
        // The path contains the away device's id, so the scripted reply meets the offline sync
        // that this device sends.
        reply.insert("method", "GET");
        reply.insert("path", "/api/messages/sync/offline/" + m_away.id());
        RelayDevices::scriptReply(m_relay, reply);
        QCOMPARE(failureOf(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime())), failure);
    }

    // An empty data object is a valid answer with no messages, zero counts and both times set to
    // now. For the history, the total falls back to the number of messages, here 2, and the group
    // name to a fixed text.
    void absentFieldsTakeDefaults()
    {
        // The clock is held at a fixed moment so that defaulted times can be compared exactly. The
        // calls below pass the real current time, so a match with clock.now() shows that the
        // default comes from the application's clock and not from the argument.
        ManualClock clock(QDateTime(QDate(2024, 3, 3), QTime(8, 30)));
        ManualClock::Scope scope(clock);
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/messages/sync/offline/" + m_away.id()},
                                            {"body", QJsonObject{{"success", true}, {"data", QJsonObject{}}}}});
        const OfflineMessagesResult offline =
            await(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime()));
        QVERIFY(offline.messages.isEmpty());
        QCOMPARE(offline.syncInfo.total, 0);
        QCOMPARE(offline.syncInfo.returned, 0);
        QCOMPARE(offline.syncInfo.fromTime, clock.now());
        QCOMPARE(offline.syncInfo.syncedAt, clock.now());

        const QJsonArray two{QJsonObject{{"id", 1}}, QJsonObject{{"id", 2}}};
        // This reply has no success key and keeps its messages at the top level, and the history
        // call still accepts it.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/messages/group/" + m_sender.groupId()},
                                            {"body", QJsonObject{{"messages", two}}}});
        const GroupHistoryResult history =
            await(OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime(), m_sender.groupId()));
        QCOMPARE(history.messages.size(), 2);
        QCOMPARE(history.groupName, QStringLiteral("Unknown Group"));
        QCOMPARE(history.pagination.total, 2);
        QVERIFY(!history.pagination.hasMore);
        QVERIFY(!history.pagination.nextCursor);
        QCOMPARE(history.syncInfo.syncedAt, clock.now());
    }

    // A field or element that is there but unreadable costs only itself: the server
    // keeps such a record, and failing the call would fail every later start-up.
    void unreadableFieldsTakeDefaults_data()
    {
        // Besides the reply's data, each row gives the expected number of messages, the expected
        // total, and whether fromTime is taken from the reply instead of from the clock.
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<int>("messages");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("fromTimeRead");
        const QJsonObject one{{"id", 1}};
        // A number sent as text is not converted: "3" gives 0, and the total is not replaced by
        // the message count either, unlike in the group history.
        QTest::newRow("total not an integer")
            << QJsonObject{{"messages", QJsonArray{one}}, {"syncInfo", QJsonObject{{"total", "3"}, {"returned", 1}}}}
            << 1 << qint64(0) << false;
        // Two of the four elements are not objects and are dropped, leaving ids 1 and 2.
        QTest::newRow("one message not an object")
            << QJsonObject{{"messages", QJsonArray{one, 1, "x", QJsonObject{{"id", 2}}}},
                           {"syncInfo", QJsonObject{{"total", 2}, {"fromTime", "2024-05-01T10:00:00.000Z"}}}}
            << 2 << qint64(2) << true;
        // The fields are judged separately, so the total of 5 stands although the message list is
        // unreadable and comes out empty.
        QTest::newRow("messages not a list")
            << QJsonObject{{"messages", "many"}, {"syncInfo", QJsonObject{{"total", 5}}}} << 0 << qint64(5) << false;
        QTest::newRow("unreadable fromTime")
            << QJsonObject{{"messages", QJsonArray{one}}, {"syncInfo", QJsonObject{{"total", 1}, {"fromTime", "soon"}}}}
            << 1 << qint64(1) << false;
        // Losing all of syncInfo still leaves the one message readable, and a deviceId of the
        // wrong type does not fail the call.
        QTest::newRow("syncInfo not an object")
            << QJsonObject{{"messages", QJsonArray{one}}, {"syncInfo", QJsonArray{}}, {"deviceId", QJsonArray{}}}
            << 1 << qint64(0) << false;
    }
    void unreadableFieldsTakeDefaults()
    {
        QFETCH(QJsonObject, data);
        QFETCH(int, messages);
        QFETCH(qint64, total);
        QFETCH(bool, fromTimeRead);
        // The fixed moment is in March 2024 and the one readable fromTime is in May, so the
        // comparison below cannot confuse a value that was read with the default.
        ManualClock clock(QDateTime(QDate(2024, 3, 3), QTime(8, 30)));
        ManualClock::Scope scope(clock);
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/messages/sync/offline/" + m_away.id()},
                                            {"body", QJsonObject{{"success", true}, {"data", data}}}});
        const OfflineMessagesResult offline =
            await(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime()));
        QCOMPARE(offline.messages.size(), messages);
        QCOMPARE(offline.syncInfo.total, total);
        QCOMPARE(offline.syncInfo.fromTime == clock.now(), !fromTimeRead);
        QCOMPARE(offline.syncInfo.syncedAt, clock.now());
    }

    // The same tolerance for the group history: the 7 is dropped from the list, the numeric name
    // gives way to the fixed one, and "yes" and true are accepted neither as a flag nor as a
    // cursor. The readable total of 9 is kept even though one message remains.
    void unreadableHistoryFieldsTakeDefaults()
    {
        const QJsonObject body{{"messages", QJsonArray{QJsonObject{{"id", 1}}, 7}},
                               {"groupName", 42},
                               {"pagination", QJsonObject{{"total", 9}, {"hasMore", "yes"}, {"nextCursor", true}}}};
        RelayDevices::scriptReply(
            m_relay, {{"method", "GET"}, {"path", "/api/messages/group/" + m_sender.groupId()}, {"body", body}});
        const GroupHistoryResult history =
            await(OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime(), m_sender.groupId()));
        QCOMPARE(history.messages.size(), 1);
        QCOMPARE(history.groupName, QStringLiteral("Unknown Group"));
        QCOMPARE(history.pagination.total, 9);
        QVERIFY(!history.pagination.hasMore);
        QVERIFY(!history.pagination.nextCursor);
    }

    // Shrinking the client's timeouts to a hundredth makes the relay's 2000 ms delay long enough
    // to trigger one quickly. The scale is global, so it is put back before the comparison, which
    // could return early and leave later tests with tiny timeouts.
    void groupHistoryTimesOut()
    {
        HttpClient::setTimeoutScale(0.01);
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", "/api/messages/group/" + m_sender.groupId()},
                                            {"delayMs", 2000},
                                            {"body", QJsonObject{}}});
        const auto failure =
            failureOf(OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime(), m_sender.groupId()));
        HttpClient::setTimeoutScale(1.0);
        QCOMPARE(failure, QStringLiteral("请求超时"));
    }

    // Nothing stored is a normal state and gives an empty optional. A stored time without a zone
    // is read as local time. Text that is not a time is an error, so callers can tell a first
    // start from a damaged value.
    void lastOnlineTime()
    {
        QCOMPARE(await(OfflineSyncService::instance().getLastOnlineTime()), std::nullopt);
        Preferences::instance().setString("last_online_time", "2024-05-01T10:00:00.000");
        QCOMPARE(await(OfflineSyncService::instance().getLastOnlineTime()),
                 std::optional<QDateTime>(QDateTime(QDate(2024, 5, 1), QTime(10, 0))));
        Preferences::instance().setString("last_online_time", "gestern");
        QVERIFY(failureOf(OfflineSyncService::instance().getLastOnlineTime()).has_value());
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_sender;
    RelayDevice m_away;
};

VELMORA_TEST(OfflineSyncServiceTest)
#include "OfflineSyncServiceTest.moc"
