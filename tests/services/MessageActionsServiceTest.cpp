/*
 * Exercises deleting, revoking, batch deleting, favouriting, forwarding and copying messages,
 * checking both the result handed back and the requests the relay logged. Two devices are
 * registered once for the whole run; before each test the app data is wiped, the owner becomes the
 * acting device and the request log is emptied. A test that reads the last log entry or expects an
 * empty log therefore sees its own traffic. Some tests post a real message first, while others
 * script the relay's reply to reach errors that are hard to provoke.
 */
#include "services/ChatService.h"
#include "services/MessageActionsService.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "config/AppSettings.h"
#include "platform/Preferences.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTest>

using RestTest::await;

// Qt Test runs initTestCase once and init before each test function and each data row. A slot
// whose name ends in _data supplies the rows for the slot of the same name.
class MessageActionsServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The relay must be running and set as the server before a device can register with it. A
    // failed check here makes Qt Test skip the test functions, so they can rely on both tokens
    // being present.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("actions-a"), QStringLiteral("台式机"));
        m_stranger = RelayDevices::registerDevice(m_relay, QStringLiteral("actions-b"), QStringLiteral("外人"));
        QVERIFY(!m_owner.token.isEmpty() && !m_stranger.token.isEmpty());
    }

    // The wipe comes before actAs so that the identity set there survives into the test. The log
    // is cleared last, so nothing done in the setup counts as a request of the test.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_owner);
        RelayDevices::clearRequestLog(m_relay);
    }

    void deleteRemovesFromHistory()
    {
        const QString id = sendText(QStringLiteral("要删除的消息"));
        MessageActionsService actions;
        const ActionResult result = await(actions.deleteMessage(id));
        QVERIFY2(result.success, qPrintable(result.error));
        QVERIFY(result.data.isObject());

        // Read before the history is fetched below, because that fetch would become the last entry
        // in the log.
        const QJsonObject request = RelayDevices::requestLog(m_relay).last().toObject();
        QCOMPARE(request.value("method").toString(), QStringLiteral("DELETE"));
        QCOMPARE(request.value("url").toString(), QStringLiteral("/api/messages/%1?force=false").arg(id));
        QVERIFY(!request.value("headers").toObject().contains("x-device-id"));

        // The reply to the delete alone would not show that the message is gone, so the history is
        // read back. idText gives each JSON id the same text form that sendText returned.
        ChatService chat;
        const QJsonArray messages = await(chat.getGroupMessages(m_owner.groupId(), 100)).value("messages").toArray();
        for (const QJsonValue &message : messages)
            QVERIFY(idText(message.toObject().value("id")) != id);

        // Deleting the same id again is reported as a failure with its own text, not as a silent
        // success.
        const ActionResult again = await(actions.deleteMessage(id));
        QVERIFY(!again.success);
        QCOMPARE(again.error, QStringLiteral("消息不存在或已被删除"));
    }

    // An empty id is refused locally. Comparing the whole JSON object also shows that a failure
    // carries no keys besides success and error, and the empty log shows that no request went out.
    void emptyIdSendsNothing()
    {
        MessageActionsService actions;
        const ActionResult result = await(actions.deleteMessage(QString()));
        QCOMPARE(result.toJson(), (QJsonObject{{"success", false}, {"error", QStringLiteral("消息ID为空")}}));
        QVERIFY(RelayDevices::requestLog(m_relay).isEmpty());
    }

    // The rows fix the order in which an error text is chosen. 401 and 403 have fixed texts, and
    // the 403 text depends on the action. Other statuses use the body's message, then the body
    // itself, then the bare status.
    void failureTexts_data()
    {
        QTest::addColumn<bool>("revoke");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("error");
        // The body's message "x" must lose to the fixed 401 text.
        QTest::newRow("401") << false << QJsonObject{{"status", 401}, {"body", QJsonObject{{"message", "x"}}}}
                             << QStringLiteral("未授权，请重新登录");
        QTest::newRow("403 delete") << false << QJsonObject{{"status", 403}} << QStringLiteral("无权限删除此消息");
        QTest::newRow("403 revoke") << true << QJsonObject{{"status", 403}} << QStringLiteral("无权限撤回此消息");
        QTest::newRow("500 with message") << false
                                          << QJsonObject{{"status", 500}, {"body", QJsonObject{{"message", "数据库忙"}}}}
                                          << QStringLiteral("数据库忙");
        // A JSON body without a message is shown whole in compact form, so code 7 becomes
        // {"code":7}.
        QTest::newRow("500 without message") << false
                                             << QJsonObject{{"status", 500}, {"body", QJsonObject{{"code", 7}}}}
                                             << QStringLiteral("{\"code\":7}");
        QTest::newRow("500 text") << true << QJsonObject{{"status", 500}, {"raw", "busy"}} << QStringLiteral("busy");
        QTest::newRow("500 empty") << false << QJsonObject{{"status", 500}} << QStringLiteral("HTTP 500");
    }
    // The row leaves out method and path; they are added here so that the scripted reply matches
    // the one request the row triggers, for example POST /api/messages/77/revoke when revoke is
    // true.
    void failureTexts()
    {
        QFETCH(bool, revoke);
        QFETCH(QJsonObject, reply);
        QFETCH(QString, error);
        reply.insert("method", revoke ? "POST" : "DELETE");
        reply.insert("path", revoke ? "/api/messages/77/revoke" : "/api/messages/77");
        RelayDevices::scriptReply(m_relay, reply);
        MessageActionsService actions;
        const ActionResult result = await(revoke ? actions.revokeMessage("77") : actions.deleteMessage("77"));
        QVERIFY(!result.success);
        QCOMPARE(result.error, error);
    }

    // The address given to the constructor replaces the configured server, and a refused
    // connection has no HTTP status to report. The wording is left open, but it must not be empty
    // or show the host address to the user.
    void noConnection()
    {
        MessageActionsService actions(QStringLiteral("http://127.0.0.1:1"));
        const ActionResult result = await(actions.deleteMessage("5"));
        QVERIFY(!result.success);
        QVERIFY(!result.error.isEmpty());
        QVERIFY(!result.error.contains("127.0.0.1"));
    }

    // A missing token does not stop the request on the client. It goes out unauthorised, and the
    // error is the same text as in the 401 row of failureTexts.
    void missingTokenStillAsks()
    {
        Preferences::instance().remove(QStringLiteral("auth_token"));
        MessageActionsService actions;
        const ActionResult result = await(actions.deleteMessage("5"));
        QCOMPARE(result.error, QStringLiteral("未授权，请重新登录"));
        const QJsonObject request = RelayDevices::requestLog(m_relay).last().toObject();
        QVERIFY(!request.value("authorized").toBool());
    }

    void revokeOnlyBySender()
    {
        const QString id = sendText(QStringLiteral("撤回我"));
        MessageActionsService actions;
        // The service was built while the owner was acting, yet the switch takes effect, so the
        // identity is taken per call and not at construction.
        RelayDevices::actAs(m_stranger);
        QCOMPARE(await(actions.revokeMessage(id)).error, QStringLiteral("无权限撤回此消息"));
        RelayDevices::actAs(m_owner);
        // The same id is used again, which shows that the refused attempt left the message in
        // place to be revoked.
        const ActionResult result = await(actions.revokeMessage(id));
        QVERIFY2(result.success, qPrintable(result.error));
        QCOMPARE(RelayDevices::requestLog(m_relay).last().toObject().value("path").toString(),
                 QStringLiteral("/api/messages/%1/revoke").arg(id));
    }

    // Tests both sides of the limit: 101 ids are refused as a whole, without being cut down to
    // 100, and exactly 100 are accepted.
    void batchLimit()
    {
        MessageActionsService actions;
        QStringList ids;
        for (int i = 0; i < 101; ++i)
            ids.append(QString::number(100000 + i));
        const ActionResult refused = await(actions.batchDeleteMessages(ids, QStringLiteral("清理")));
        QCOMPARE(refused.toJson(),
                 (QJsonObject{{"success", false}, {"error", QStringLiteral("一次最多只能删除100条消息")}}));
        // Checked before sendText below, which adds a request of its own to the log.
        QVERIFY(RelayDevices::requestLog(m_relay).isEmpty());

        // Dropping the last id leaves 100, and the first is swapped for a real message. The other
        // 99 are made-up numbers, so deletedCount is 1 although 100 ids are sent.
        ids.removeLast();
        ids.replace(0, sendText(QStringLiteral("批量")));
        const ActionResult sent = await(actions.batchDeleteMessages(ids, QStringLiteral("清理")));
        QVERIFY2(sent.success, qPrintable(sent.error));
        QCOMPARE(sent.data.toObject().value("deletedCount").toInt(), 1);
        const QJsonObject body = RelayDevices::requestLog(m_relay).last().toObject().value("body").toObject();
        QCOMPARE(body.value("messageIds").toArray().size(), 100);
        QCOMPARE(body.value("reason").toString(), QStringLiteral("清理"));
    }

    // Favouriting the same record twice stores two entries, since duplicates are not merged. A
    // field the record lacks, here fileName, is stored as an explicit null. The numeric id 42 is
    // found by the text "42".
    void favourites()
    {
        MessageActionsService actions;
        const QJsonObject record{{"id", 42}, {"text", QStringLiteral("收藏")}, {"timestamp", "2024-05-01T10:00:00.000Z"}};
        QVERIFY(await(actions.favoriteMessage(record)));
        QVERIFY(await(actions.favoriteMessage(record)));
        QStringList stored = Preferences::instance().getStringList("favorite_messages").value();
        QCOMPARE(stored.size(), 2);
        const QJsonObject entry = QJsonDocument::fromJson(stored.first().toUtf8()).object();
        QCOMPARE(entry.value("fileName"), QJsonValue(QJsonValue::Null));
        QVERIFY(entry.value("favoriteTime").isString());
        QVERIFY(await(actions.isMessageFavorited("42")));

        // An entry that cannot be parsed must survive: removing 42 takes out both of its copies
        // and leaves "{broken" alone, and the look-up afterwards copes with it too.
        stored.append(QStringLiteral("{broken"));
        Preferences::instance().setStringList("favorite_messages", stored);
        QVERIFY(await(actions.unfavoriteMessage("42")));
        QCOMPARE(Preferences::instance().getStringList("favorite_messages").value(), QStringList{"{broken"});
        QVERIFY(!await(actions.isMessageFavorited("42")));
    }

    // A change to the favourites that cannot be stored answers false with its own log
    // line, and the list stays as it was.
    void favouritesThatCannotBeStored_data()
    {
        QTest::addColumn<bool>("adding");
        QTest::addColumn<QString>("line");
        QTest::newRow("favourite") << true << QStringLiteral("收藏消息失败: 无法写入偏好设置");
        QTest::newRow("unfavourite") << false << QStringLiteral("取消收藏失败: 无法写入偏好设置");
    }
    void favouritesThatCannotBeStored()
    {
        QFETCH(bool, adding);
        QFETCH(QString, line);
        MessageActionsService actions;
        const QJsonObject record{{"id", 7}, {"text", QStringLiteral("留着")}};
        QVERIFY(await(actions.favoriteMessage(record)));
        // One favourite is stored first, so the unfavourite row has something to remove and the
        // final comparison is not between two empty lists.
        const QStringList before = Preferences::instance().getStringList("favorite_messages").value();
        // A directory where the preferences file belongs: the write fails.
        const QString path = Preferences::instance().filePath();
        // The file must go before a directory can take its path. The removal also proves that the
        // first favourite reached the disk.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(path));
        // The guard clears the directory even when a check returns early; otherwise later tests
        // could not write their preferences.
        const auto removeDirectory = qScopeGuard([&path]() { QDir(path).removeRecursively(); });
        QStringList lines;
        // The sink refers to the local list, so it is taken out before the first check that could
        // leave the function.
        Log::setCaptureSink([&lines](const QString &text) { lines.append(text); });
        const bool stored = adding ? await(actions.favoriteMessage(record)) : await(actions.unfavoriteMessage("7"));
        Log::setCaptureSink(nullptr);
        QVERIFY(!stored);
        QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
        QCOMPARE(Preferences::instance().getStringList("favorite_messages").value(), before);
    }

    // A file line comes first, then the text, then a closing line if there is a timestamp. A
    // timestamp that cannot be parsed, such as "昨天", keeps the closing line but drops the time;
    // with no timestamp the line is absent.
    void forwardText_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("text");
        QTest::newRow("text only") << QJsonObject{{"text", "你好"}} << QStringLiteral("你好");
        QTest::newRow("file, bad time")
            << QJsonObject{{"text", "看看"}, {"fileName", "a.pdf"}, {"timestamp", "昨天"}}
            << QStringLiteral("📎 文件: a.pdf\n看看\n\n--- 转发消息 ---");
        QTest::newRow("with time") << QJsonObject{{"text", "hi"}, {"timestamp", "2024-05-01T10:00:00.000Z"}}
                                   << QStringLiteral("hi\n\n--- 转发于 2024-05-01 10:00:00 ---");
    }
    void forwardText()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, text);
        QCOMPARE(MessageActionsService::formatMessageForForward(record), text);
    }

    void copyPutsTextOnClipboard()
    {
        MessageActionsService actions;
        QVERIFY(await(actions.copyMessageText(QStringLiteral("复制这段"))));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("复制这段"));
    }

private:
    // Sends as whichever device is acting, into the owner's group, and returns the id as text. The
    // post is logged by the relay, so it affects tests that look at the log.
    QString sendText(const QString &text)
    {
        ChatService chat;
        return idText(await(chat.sendGroupMessage(m_owner.groupId(), MessageText(text))).value("messageId"));
    }

    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
    RelayDevice m_stranger;
};

VELMORA_TEST(MessageActionsServiceTest)
#include "MessageActionsServiceTest.moc"
