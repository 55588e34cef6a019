/*
 * Runs GroupService against a relay and checks both ends of a call: the JSON the relay logged as
 * sent, and the reply or failure text the caller receives. Two devices are registered once and
 * then shared by the tests, which switch the acting one with RelayDevices::actAs. Before each test
 * or data row, init wipes the app data, restores the owner's identity and empties the request log,
 * so what lastRequestBody returns belongs to the running test. Failure tests script a reply for
 * one method and path, and must do so before the call they check.
 */
#include "services/DeviceAuthService.h"
#include "services/GroupService.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <functional>

using RestTest::await;
using RestTest::failureOf;

namespace {

// Reads the newest log entry, so a test has to look before it sends another request. A body that
// is missing or no object comes back as an empty object.
QJsonObject lastRequestBody(RelayFixture &relay)
{
    return RelayDevices::requestLog(relay).last().toObject().value("body").toObject();
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class GroupServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The relay must be up and set as the server before the devices can register. A check that
    // fails here makes Qt Test skip the tests, which all need these two identities.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("group-a"), QStringLiteral("主机"));
        m_guest = RelayDevices::registerDevice(m_relay, QStringLiteral("group-b"), QStringLiteral("笔记本"));
        QVERIFY(!m_owner.token.isEmpty() && !m_guest.token.isEmpty());
    }

    // The identity is restored after the wipe, so the wipe cannot take it away again. The log is
    // cleared last, which also drops anything the steps before it sent.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
        RelayDevices::clearRequestLog(m_relay);
    }

    // Follows one group from creation to the removal of its second member; each step builds on the
    // id and join code taken from the creation reply.
    void createJoinRenameRemove()
    {
        GroupService groups;
        const QJsonObject created = await(groups.createGroup(QStringLiteral("家里的设备"), QString()));
        // The whole object is compared, so an empty description must be left out of the body and
        // not sent as an empty string.
        QCOMPARE(lastRequestBody(m_relay), (QJsonObject{{"groupName", QStringLiteral("家里的设备")}}));
        const GroupRecord group = created.value("group").toObject();
        const QString groupId = idText(group.value("id"));
        const QString code = group.value("joinCode").toString();
        QCOMPARE(code.size(), 8);
        QVERIFY(m_relay.output().contains(code));

        RelayDevices::actAs(m_guest);
        const GroupJoinResponse joined = await(groups.joinGroup(code));
        QVERIFY(joined.value("success").toBool());
        QCOMPARE(idText(joined.value("group").toObject().value("id")), groupId);
        // A bare code carries no group id, and the request must not contain an empty one.
        QCOMPARE(lastRequestBody(m_relay), (QJsonObject{{"joinCode", code}}));

        // The service trims the name before sending: the two spaces on each side are gone from the
        // request already, not only from the reply.
        const QJsonObject renamed = await(groups.renameGroup(groupId, QStringLiteral("  客厅  ")));
        QCOMPARE(lastRequestBody(m_relay).value("newName").toString(), QStringLiteral("客厅"));
        QCOMPARE(renamed.value("group").toObject().value("name").toString(), QStringLiteral("客厅"));
        QCOMPARE(renamed.value("oldName").toString(), QStringLiteral("家里的设备"));

        const QJsonObject members = await(groups.getGroupMembers(groupId));
        // Owner and guest make two. The member list has its devices at the top level, the details
        // reply has them inside the group object.
        QCOMPARE(members.value("devices").toArray().size(), 2);
        const QJsonObject details = await(groups.getGroupDetails(groupId));
        QCOMPARE(details.value("group").toObject().value("devices").toArray().size(), 2);

        RelayDevices::actAs(m_owner);
        const QJsonObject removed = await(groups.removeDevice(groupId, m_guest.id()));
        QVERIFY(removed.value("success").toBool());
        QCOMPARE(lastRequestBody(m_relay), (QJsonObject{{"groupId", groupId}, {"targetDeviceId", m_guest.id()}}));

        // Asks as the removed device, since its own list is the one that must have lost the group.
        // An empty list passes too.
        RelayDevices::actAs(m_guest);
        const QJsonArray guestGroups = await(groups.getGroups()).value("groups").toArray();
        for (const QJsonValue &entry : guestGroups)
            QVERIFY(idText(entry.toObject().value("id")) != groupId);
    }

    void joinWithInvitation()
    {
        GroupService groups;
        const GroupRecord group = await(groups.createGroup(QStringLiteral("扫码群"), QStringLiteral("说明"))).value("group").toObject();
        QCOMPARE(lastRequestBody(m_relay).value("description").toString(), QStringLiteral("说明"));
        // The id goes in as the JSON value the server sent, while the expected request holds its
        // idText form. The type entry is only part of the invitation and must not be forwarded.
        const QJsonObject invitation{{"type", "velmora_group_join"},
                                     {"joinCode", group.value("joinCode")},
                                     {"groupId", group.value("id")}};
        RelayDevices::actAs(m_guest);
        const GroupJoinResponse joined = await(groups.joinGroup(compact(invitation)));
        QVERIFY(joined.value("success").toBool());
        QCOMPARE(lastRequestBody(m_relay), (QJsonObject{{"joinCode", group.value("joinCode")},
                                                        {"groupId", idText(group.value("id"))}}));
        // The guest is a member by now, so a second join with the same code must fail.
        QCOMPARE(failureOf(groups.joinGroup(group.value("joinCode").toString())), QStringLiteral("您已在该群组中"));
    }

    void invitationTexts_data()
    {
        QTest::addColumn<QString>("invitation");
        QTest::addColumn<QJsonObject>("request");
        QTest::newRow("bare code") << QStringLiteral("AB12CD34") << QJsonObject{{"joinCode", "AB12CD34"}};
        // Digits alone would also read as a JSON number, but must be kept as the code text.
        QTest::newRow("digits only") << QStringLiteral("12345678") << QJsonObject{{"joinCode", "12345678"}};
        // Numbers inside an invitation turn into text: 12345678 becomes "12345678" and 9 becomes
        // "9".
        QTest::newRow("numeric code") << QStringLiteral("{\"joinCode\":12345678,\"groupId\":9}")
                                      << QJsonObject{{"joinCode", "12345678"}, {"groupId", "9"}};
        // Without a joinCode entry the object is not treated as an invitation, and the whole text
        // is sent as the code.
        QTest::newRow("object without code") << QStringLiteral("{\"code\":\"X\"}")
                                             << QJsonObject{{"joinCode", "{\"code\":\"X\"}"}};
    }
    void invitationTexts()
    {
        QFETCH(QString, invitation);
        QFETCH(QJsonObject, request);
        QCOMPARE(GroupJoinQrPayload::parse(invitation).toJoinRequest(), request);
    }

    void joinFailures_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("failure");
        QTest::newRow("404 without message") << QJsonObject{{"status", 404}} << QStringLiteral("群组不存在或邀请码无效");
        QTest::newRow("409 with message") << QJsonObject{{"status", 409}, {"body", QJsonObject{{"message", "已加入"}}}}
                                          << QStringLiteral("已加入");
        // A message that is not text is ignored, so the failure falls back to the status number.
        QTest::newRow("402") << QJsonObject{{"status", 402}, {"body", QJsonObject{{"message", 5}}}}
                             << QStringLiteral("服务器错误: 402");
        // Status 200 alone is no success: the body's success flag decides, and with no message a
        // fixed text is used.
        QTest::newRow("200 refused") << QJsonObject{{"status", 200}, {"body", QJsonObject{{"success", false}}}}
                                     << QStringLiteral("加入群组失败");
    }
    void joinFailures()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, failure);
        // The rows hold only what differs; method and path are the same for each of them.
        reply.insert("method", "POST");
        reply.insert("path", "/api/device-auth/join-group");
        RelayDevices::scriptReply(m_relay, reply);
        GroupService groups;
        QCOMPARE(failureOf(groups.joinGroup(QStringLiteral("ZZZZ9999"))), failure);
    }

    // An empty reply leaves the answer to the relay itself, an empty failure means the rename
    // succeeds, and sent tells whether a request may reach the relay at all.
    void renameChecks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("sent");
        QTest::newRow("blank") << QStringLiteral("   ") << QJsonObject{} << QStringLiteral("群组名称不能为空") << false;
        QTest::newRow("101") << QString(101, QChar(0x540D)) << QJsonObject{}
                             << QStringLiteral("群组名称不能超过100个字符") << false;
        // This name is 102 characters as typed and 100 once trimmed, so the limit has to be
        // applied after trimming.
        QTest::newRow("100") << QStringLiteral(" %1 ").arg(QString(100, QChar(0x540D))) << QJsonObject{} << QString()
                             << true;
        QTest::newRow("401 no body") << QStringLiteral("新名") << QJsonObject{{"status", 401}}
                                     << QStringLiteral("登录已过期，请重新登录") << true;
        QTest::newRow("502") << QStringLiteral("新名") << QJsonObject{{"status", 502}, {"raw", "bad gateway"}}
                             << QStringLiteral("群组重命名失败，服务器错误: 502") << true;
    }
    void renameChecks()
    {
        QFETCH(QString, name);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, failure);
        QFETCH(bool, sent);
        if (!reply.isEmpty()) {
            reply.insert("method", "PUT");
            reply.insert("path", "/api/device-auth/rename-group");
            RelayDevices::scriptReply(m_relay, reply);
        }
        GroupService groups;
        // A successful rename has no failure, which value_or maps to the empty string used in the
        // rows.
        QCOMPARE(failureOf(groups.renameGroup(m_owner.groupId(), name)).value_or(QString()), failure);
        QCOMPARE(!RelayDevices::requestLog(m_relay).isEmpty(), sent);
    }

    // Creation must answer 201. A 200 counts as failed even though its body says success, and the
    // failure text then quotes that body.
    void createAcceptsOnly201()
    {
        RelayDevices::scriptReply(m_relay, {{"method", "POST"}, {"path", "/api/device-auth/create-group"}, {"status", 200},
                                            {"raw", "{\"success\":true}"}, {"type", "application/json"}});
        GroupService groups;
        QCOMPARE(failureOf(groups.createGroup(QStringLiteral("x"))), QStringLiteral("创建群组失败: {\"success\":true}"));
    }

    void headersOfEveryRequest()
    {
        GroupService groups;
        await(groups.getGroups());
        await(groups.renameDevice(QStringLiteral("主机")));
        const QString localId = QCoro::waitFor(DeviceAuthService().getOrCreateDeviceId());
        const QJsonArray log = RelayDevices::requestLog(m_relay);
        // The log is read after the device id was fetched, so a count of two also shows that
        // fetching it sent nothing.
        QCOMPARE(log.size(), 2);
        for (const QJsonValue &entry : log) {
            const QJsonObject request = entry.toObject();
            QVERIFY(request.value("authorized").toBool());
            QCOMPARE(request.value("headers").toObject().value("x-device-id").toString(), localId);
            QCOMPARE(request.value("headers").toObject().value("content-type").toString(), QStringLiteral("application/json"));
        }
    }

    void missingTokenSendsNothing_data()
    {
        QTest::addColumn<int>("operation");
        // Each row is an index into the operations array below. The bound must equal the array's
        // length: a smaller one skips operations, a larger one reads past the end.
        for (int operation = 0; operation < 8; ++operation)
            QTest::newRow(qPrintable(QString::number(operation))) << operation;
    }
    void missingTokenSendsNothing()
    {
        QFETCH(int, operation);
        Preferences::instance().remove(QStringLiteral("auth_token"));
        GroupService groups;
        // The calls are wrapped in lambdas so that only the row's own operation is started.
        const std::function<QCoro::Task<QJsonObject>()> operations[] = {
            [&] { return groups.getGroups(); },
            [&] { return groups.getGroupDetails("g"); },
            [&] { return groups.getGroupMembers("g"); },
            [&] { return groups.createGroup("n"); },
            [&] { return groups.joinGroup("ABCDEFGH"); },
            [&] { return groups.renameGroup("g", "n"); },
            [&] { return groups.renameDevice("n"); },
            [&] { return groups.removeDevice("g", "d"); },
        };
        QCOMPARE(failureOf(operations[operation]()), QStringLiteral("未找到认证令牌，请重新登录"));
        QVERIFY(RelayDevices::requestLog(m_relay).isEmpty());
    }

    void unansweredRequestTimesOut()
    {
        // The relay holds its answer for 3000 ms while the service is built with a limit of 200,
        // so the call has to give up by itself.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/groups"}, {"delayMs", 3000},
                                            {"body", QJsonObject{}}});
        GroupService groups(AppSettings::instance().restBase(), 200);
        QCOMPARE(failureOf(groups.getGroups()), QStringLiteral("请求超时"));
    }

private:
    // The fixture is shared with other test classes, and so are its log and scripted replies.
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
    RelayDevice m_guest;
};

VELMORA_TEST(GroupServiceTest)
#include "GroupServiceTest.moc"
