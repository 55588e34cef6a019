/*
 * Sends texts and files through the chat service to a shared relay and checks three things: what
 * the caller gets back, what the relay logged of the request, and what the other device then
 * reads. Two devices are registered once and put in one group; before each test or data row, init
 * wipes the app's stored data, makes the first device the current one and empties the request log.
 * A test thus starts as the sender and switches to the reader when it needs the other view.
 * Nothing here clears the relay's messages between tests, so group checks look at the last message
 * or match by id.
 */
#include "services/ChatService.h"
#include "services/WebSocketManager.h"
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
#include <QSignalSpy>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using RestTest::failureOf;

class ChatServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The relay must be up and set as the server before the devices register. A failure here
        // makes Qt Test skip the test functions, which all rest on these two devices.
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_sender = RelayDevices::registerDevice(m_relay, QStringLiteral("chat-a"), QStringLiteral("书房电脑"));
        m_reader = RelayDevices::registerDevice(m_relay, QStringLiteral("chat-b"), QStringLiteral("手机"));
        QVERIFY(!m_sender.token.isEmpty() && !m_reader.token.isEmpty());
        m_groupId = m_sender.groupId();
        int status = 0;
        // The reader joins with its own token and the join code from the sender's group record.
        // The tests that read the group's history as m_reader, and the push test, depend on this
        // membership.
        m_relay.request("POST", QStringLiteral("/api/device-auth/join-group"),
                        {{QStringLiteral("joinCode"), m_sender.group.value(QStringLiteral("joinCode"))}},
                        m_reader.token, &status);
        QCOMPARE(status, 200);
    }

    void init()
    {
        // The wipe comes first so that it cannot remove the identity that actAs sets up. The log
        // is cleared last, so tests that expect an empty log or exactly one entry count their own
        // requests alone.
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_sender);
        RelayDevices::clearRequestLog(m_relay);
    }

    void groupTextReachesHistory()
    {
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        ChatService chat;
        const QString text = QStringLiteral("晚上八点开会 📅");
        const MessageSendResponse sent =
            RestTest::await(chat.sendGroupMessage(m_groupId, MessageText(text)));
        // The sink holds a reference to the local list, so it is taken out before the first check:
        // a failed QVERIFY returns at once and would leave the sink pointing at a destroyed list.
        Log::setCaptureSink(nullptr);
        const QString messageId = idText(sent.value(QStringLiteral("messageId")));
        QVERIFY(!messageId.isEmpty());

        // One call was made since init cleared the log, so the last entry is that send. The header
        // names are looked up in lower case.
        const QJsonObject request = RelayDevices::requestLog(m_relay).last().toObject();
        QCOMPARE(request.value("path").toString(), QStringLiteral("/api/messages/group/%1/text").arg(m_groupId));
        QCOMPARE(request.value("headers").toObject().value("x-device-id").toString(), m_sender.id());
        QVERIFY(request.value("authorized").toBool());
        // Checks the log text of the whole send, joined into one string, so the token may not turn
        // up in any captured line.
        QVERIFY(!lines.join('\n').contains(m_sender.token));

        // The same service object is used on both sides of the switch; the reader's view is what
        // shows that the message reached the relay and not just the sender.
        RelayDevices::actAs(m_reader);
        const MessageHistoryResponse history = RestTest::await(chat.getGroupMessages(m_groupId, 50));
        const QJsonObject last = history.value("messages").toArray().last().toObject();
        QCOMPARE(idText(last.value("id")), messageId);
        QCOMPARE(last.value("content").toString(), text);
        QCOMPARE(idText(last.value("sourceDeviceId")), m_sender.id());
    }

    void groupFileReachesHistory_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        // The explicit length keeps the NUL byte, at which a plain C string would end: 9
        // characters up to the space, 2 bytes for \x00 and \x01, and 7 for " binary" make 18.
        QTest::newRow("chinese name") << QStringLiteral("季度报告 2024.pdf") << QByteArray("%PDF-1.4 \x00\x01 binary", 18);
        QTest::newRow("plain name") << QStringLiteral("photo.jpg") << QByteArray(70000, 'j');
    }
    void groupFileReachesHistory()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closing flushes the buffered bytes to disk. Without it the upload could read a shorter
        // file, as the QFile object lives until the end of the test.
        file.close();

        ChatService chat;
        const MessageSendResponse sent =
            RestTest::await(chat.sendGroupFile({path, fileName, QStringLiteral("document")}, m_groupId));
        QCOMPARE(sent.value("fileName").toString(), fileName);
        QCOMPARE(sent.value("fileSize").toInteger(), bytes.size());
        // The address is a path on the server, not a full URL; completeFileUrl below makes the URL
        // from it. The display name travels in its own field and must not show up in the path.
        const QString fileUrl = sent.value("fileUrl").toString();
        QVERIFY(fileUrl.startsWith(QStringLiteral("/api/")));
        QVERIFY(!fileUrl.contains(fileName));

        RelayDevices::actAs(m_reader);
        const QJsonArray messages =
            RestTest::await(chat.getGroupMessages(m_groupId, 100)).value("messages").toArray();
        const QJsonObject last = messages.last().toObject();
        QCOMPARE(idText(last.value("id")), idText(sent.value("messageId")));
        QCOMPARE(last.value("fileName").toString(), fileName);
        QCOMPARE(last.value("fileUrl").toString(), fileUrl);

        // getJson hands back the raw body whatever its type, so it serves as a download here. The
        // bytes are compared whole, which covers the NUL in the first row and the 70000 bytes of
        // the second.
        const HttpResponse download = RestTest::await(HttpClient::getJson(
            QUrl(AppSettings::instance().completeFileUrl(fileUrl)), {{"Authorization", "Bearer " + m_reader.token.toUtf8()}}));
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, bytes);
        // The same URL without an Authorization header must be refused, so knowing the address of
        // a file is not enough to read it.
        const HttpResponse anonymous =
            RestTest::await(HttpClient::getJson(QUrl(AppSettings::instance().completeFileUrl(fileUrl)), {}));
        QCOMPARE(anonymous.status, 401);
    }

    // Without a "fileName" field the relay names the file from the part itself, whose
    // name travels as raw UTF-8.
    void partNameKeepsUtf8()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("照片-日落.png"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("png");
        file.close();
        // Just the path is set, and the form fields passed below are empty. The name in the reply
        // can therefore come from nowhere but the uploaded part.
        MultipartFile part;
        part.filePath = path;
        const HttpResponse response = RestTest::await(HttpClient::uploadFile(
            QUrl(AppSettings::instance().restBase() + "/messages/group/" + m_groupId + "/file"),
            ChatService::getAuthHeaders(false), {}, part));
        QCOMPARE(response.status, 201);
        QCOMPARE(response.jsonObject().value("fileName").toString(), QStringLiteral("照片-日落.png"));
    }

    // The relay pushes a group message to the group's other devices over Socket.IO and
    // confirms it to the sender.
    void groupSendIsPushed()
    {
        // Both sockets are connected before the message is sent, so neither event can pass by
        // unheard. Each manager gets its device's id and token directly, so the stored identity
        // stays the sender's throughout.
        WebSocketManager reader;
        QVERIFY(RestTest::await(reader.initialize(m_reader.id(), m_reader.token)));
        WebSocketManager sender;
        QVERIFY(RestTest::await(sender.initialize(m_sender.id(), m_sender.token)));
        QList<QJsonObject> readerEvents;
        QList<QJsonObject> senderEvents;
        connect(&reader, &WebSocketManager::onMessageReceived, this, [&](const QJsonObject &e) { readerEvents.append(e); });
        connect(&sender, &WebSocketManager::onMessageReceived, this, [&](const QJsonObject &e) { senderEvents.append(e); });

        ChatService chat;
        const QString id = idText(
            RestTest::await(chat.sendGroupMessage(m_groupId, MessageText(QStringLiteral("推送")))).value("messageId"));
        // Looks through the events received so far for the one of the right type and message id,
        // and gives an empty text until it is there. It is a function because QTRY_COMPARE
        // evaluates its expression again and again while the event loop delivers events; a value
        // computed once would never change.
        auto pushed = [&readerEvents, &id]() {
            for (const QJsonObject &event : readerEvents) {
                const QJsonObject message = event.value("data").toObject().value("message").toObject();
                if (event.value("type") == QStringLiteral("new_group_message") && idText(message.value("id")) == id)
                    return message.value("content").toString();
            }
            return QString();
        };
        QTRY_COMPARE(pushed(), QStringLiteral("推送"));
        // The confirmation carries the id straight under "data" as "messageId", whereas the pushed
        // event carries a whole message with its own "id".
        auto confirmed = [&senderEvents, &id]() {
            for (const QJsonObject &event : senderEvents) {
                if (event.value("type") == QStringLiteral("message_sent_confirmation")
                    && idText(event.value("data").toObject().value("messageId")) == id)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY(confirmed());
        // The event lists are declared after the managers and so are destroyed before them;
        // disconnecting comes ahead of that.
        reader.disconnect();
        sender.disconnect();
    }

    void privateTextReachesHistory()
    {
        ChatService chat;
        const MessageSendResponse sent =
            RestTest::await(chat.sendPrivateMessage(m_reader.id(), MessageText(QStringLiteral("只给你"))));
        RelayDevices::actAs(m_reader);
        // Each side asks for a private history by the other device's id, so the reader passes the
        // sender's.
        const QJsonArray messages = RestTest::await(chat.getPrivateMessages(m_sender.id(), 50)).value("messages").toArray();
        // This is the one private text the class gets through to the relay; the other private send
        // uses the id "..", which is refused. Another one between these two devices would break
        // the count.
        QCOMPARE(messages.size(), 1);
        const QJsonObject message = messages.first().toObject();
        QCOMPARE(idText(message.value("id")), idText(sent.value("messageId")));
        QCOMPARE(idText(message.value("senderId")), m_sender.id());
        QCOMPARE(idText(message.value("recipientId")), m_reader.id());
    }

    void numericGroupIds()
    {
        // Numeric ids are switched on just for the creation of this group and off again before the
        // first check, so a failed check cannot leave the shared relay in that mode.
        m_relay.control(QStringLiteral("idMode"), {{QStringLiteral("numeric"), true}});
        const QJsonObject created = m_relay.request("POST", QStringLiteral("/api/device-auth/create-group"),
                                                    {{QStringLiteral("groupName"), QStringLiteral("数字群")}},
                                                    m_sender.token);
        m_relay.control(QStringLiteral("idMode"), {{QStringLiteral("numeric"), false}});
        const QJsonValue rawId = created.value("group").toObject().value("id");
        // The id has to arrive as a JSON number, or the test would not cover the conversion. From
        // here on idText's form of it is used, both in the calls and in the comparison with the
        // message's groupId.
        QVERIFY(rawId.isDouble());
        const QString groupId = idText(rawId);
        ChatService chat;
        RestTest::await(chat.sendGroupMessage(groupId, MessageText(QStringLiteral("编号"))));
        const QJsonObject last =
            RestTest::await(chat.getGroupMessages(groupId, 1)).value("messages").toArray().last().toObject();
        QCOMPARE(idText(last.value("groupId")), groupId);
        QCOMPARE(last.value("content").toString(), QStringLiteral("编号"));
    }

    void missingTokenSendsNothing()
    {
        // init has just stored the sender's login, so the token is taken out again. Sending and
        // reading must both fail with the same text, and the empty log shows that they failed
        // before a request went out.
        Preferences::instance().remove(QStringLiteral("auth_token"));
        ChatService chat;
        QCOMPARE(failureOf(chat.sendGroupMessage(m_groupId, MessageText(QStringLiteral("x")))),
                 QStringLiteral("未找到认证令牌"));
        QCOMPARE(failureOf(chat.getGroupMessages(m_groupId, 1)), QStringLiteral("未找到认证令牌"));
        QVERIFY(RelayDevices::requestLog(m_relay).isEmpty());
    }

    void unreadableDeviceRecordLeavesOutDeviceHeader()
    {
        // The token is still there, so the request is sent; what is lost is the device header. The
        // broken record costs one log line and no failure.
        Preferences::instance().setString(QStringLiteral("server_device_data"), QStringLiteral("{not json"));
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        ChatService chat;
        RestTest::await(chat.getGroupMessages(m_groupId, 1));
        Log::setCaptureSink(nullptr);
        QVERIFY(lines.filter(QStringLiteral("解析设备ID失败: ")).size() == 1);
        const QJsonObject headers = RelayDevices::requestLog(m_relay).last().toObject().value("headers").toObject();
        QVERIFY(!headers.contains("x-device-id"));
    }

    // A stored token or device id with a line break would add a header line of its own
    // to every request: it is refused where it is read, with a log line.
    void storedValuesThatSplitAHeaderAreRefused_data()
    {
        // "key" is the preference to spoil and "line" is a text that one of the captured log lines
        // must contain.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        QTest::newRow("token") << QStringLiteral("auth_token") << QStringLiteral("❌ 存储的认证令牌含有换行或控制字符，已忽略");
        QTest::newRow("device id") << QStringLiteral("server_device_data")
                                   << QStringLiteral("解析设备ID失败: FormatException: 设备ID含有换行或控制字符");
    }
    void storedValuesThatSplitAHeaderAreRefused()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        if (key == QLatin1String("auth_token")) {
            Preferences::instance().setString(key, m_sender.token + QStringLiteral("\r\nX-Injected: 1"));
        } else {
            QJsonObject device = m_sender.device;
            device.insert("id", m_sender.id() + QStringLiteral("\r\nX-Injected: 1"));
            // toJson escapes the line break inside the string, so the stored record is still valid
            // JSON. The break comes back when the id is decoded, which makes this case different
            // from a record that cannot be parsed.
            Preferences::instance().setString(key, QString::fromUtf8(QJsonDocument(device).toJson(QJsonDocument::Compact)));
        }
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &text) { lines.append(text); });
        ChatService chat;
        // std::nullopt means that the call succeeded, and a text is the failure's message.
        const std::optional<QString> failure = failureOf(chat.getGroupMessages(m_groupId, 1));
        Log::setCaptureSink(nullptr);
        QVERIFY2(!lines.filter(line).isEmpty(), qPrintable(lines.join('\n')));
        const QJsonArray seen = RelayDevices::requestLog(m_relay);
        // Holds for both rows, though the token row has no requests to look at; the checks below
        // pin down how many there must be.
        for (const QJsonValue &request : seen)
            QVERIFY(!request.toObject().value("headers").toObject().contains("x-injected"));
        // The two refusals end differently. A refused token counts as a missing one, so nothing is
        // sent; a refused device id costs the request its header alone.
        if (key == QLatin1String("auth_token")) {
            QCOMPARE(failure, QStringLiteral("未找到认证令牌"));
            QVERIFY(seen.isEmpty());
        } else {
            // Sent without the device's header, as with any unreadable device record.
            QCOMPARE(failure, std::nullopt);
            QCOMPARE(seen.size(), 1);
            QVERIFY(!seen.first().toObject().value("headers").toObject().contains("x-device-id"));
        }
    }

    // An id "." or ".." would be folded away with the segment before it, and the request
    // would reach another route ("/api/messages/group/../text" is "/api/messages/text"):
    // it is never sent. Other ids with dots reach their own route.
    void dotSegmentIdsAreNeverSent_data()
    {
        // An empty "seenPath" means that no request may reach the relay; otherwise it is the path
        // the relay must have logged.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("seenPath");
        QTest::newRow("group text, ..") << "group text" << ".." << QString();
        QTest::newRow("group text, .") << "group text" << "." << QString();
        QTest::newRow("private text, ..") << "private text" << ".." << QString();
        QTest::newRow("group history, ..") << "group history" << ".." << QString();
        QTest::newRow("group text, ...") << "group text" << "..." << "/api/messages/group/.../text";
    }
    void dotSegmentIdsAreNeverSent()
    {
        QFETCH(QString, call);
        QFETCH(QString, id);
        QFETCH(QString, seenPath);
        ChatService chat;
        std::optional<QString> failure;
        if (call == QLatin1String("group text"))
            failure = failureOf(chat.sendGroupMessage(id, MessageText(QStringLiteral("x"))));
        else if (call == QLatin1String("private text"))
            failure = failureOf(chat.sendPrivateMessage(id, MessageText(QStringLiteral("x"))));
        else
            failure = failureOf(chat.getGroupMessages(id, 1));
        const QJsonArray seen = RelayDevices::requestLog(m_relay);
        // A refused id has to fail with the message about the path segment and leave the log
        // empty. Checking the failure alone would not do, since a request folded onto another
        // route could fail as well.
        if (seenPath.isEmpty()) {
            QVERIFY2(failure.value_or(QString()).contains(QStringLiteral("路径段，未发送")), qPrintable(failure.value_or("none")));
            QVERIFY2(seen.isEmpty(), QJsonDocument(seen).toJson().constData());
        } else {
            // For "..." it matters that one request arrived under its own path. Whether the call
            // succeeded is left open, as the test made no group of that id.
            QCOMPARE(seen.size(), 1);
            QCOMPARE(seen.first().toObject().value("path").toString(), seenPath);
        }
    }

    void acceptedStatuses_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");
        // The scripted body says "success": false in all four rows, so the status alone decides:
        // both calls accept 200, sending refuses 202 and reading refuses 201. The failure text is
        // a fixed prefix followed by this body.
        const QString body = QStringLiteral("{\"success\":false}");
        QTest::newRow("send 200") << QByteArray("POST") << 200 << QString();
        QTest::newRow("send 202") << QByteArray("POST") << 202 << QStringLiteral("发送群组消息失败: ") + body;
        QTest::newRow("history 200") << QByteArray("GET") << 200 << QString();
        QTest::newRow("history 201") << QByteArray("GET") << 201 << QStringLiteral("获取群组消息历史失败: ") + body;
    }
    void acceptedStatuses()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(QString, failure);
        const bool send = method == "POST";
        // Has to be the path the service will ask for, or the scripted reply would not be the one
        // it gets: sending posts to the group's "/text", reading gets the group's path itself.
        const QString path = QStringLiteral("/api/messages/group/") + m_groupId + (send ? QStringLiteral("/text") : QString());
        RelayDevices::scriptReply(m_relay, {{"method", QString::fromLatin1(method)}, {"path", path}, {"status", status},
                                            {"raw", QStringLiteral("{\"success\":false}")},
                                            {"type", QStringLiteral("application/json")}});
        ChatService chat;
        const auto outcome = send ? failureOf(chat.sendGroupMessage(m_groupId, MessageText(QStringLiteral("x"))))
                                  : failureOf(chat.getGroupMessages(m_groupId, 5));
        // Success becomes an empty text here, which is what the rows with status 200 expect.
        QCOMPARE(outcome.value_or(QString()), failure);
    }

    void failuresCarryTheReplyBody()
    {
        ChatService chat;
        // No group has this id, so the relay itself refuses the message and the failure must carry
        // the relay's wording behind the service's prefix.
        const auto missing = failureOf(chat.sendGroupMessage(QStringLiteral("grp_missing"), MessageText(QStringLiteral("x"))));
        QVERIFY(missing && missing->startsWith(QStringLiteral("发送群组消息失败: ")));
        QVERIFY(missing->contains(QStringLiteral("群组不存在")));

        // A limit of 16 bytes makes the 64-byte file below too large without a big upload.
        m_relay.control(QStringLiteral("uploadLimit"), {{QStringLiteral("bytes"), 16}});
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("big.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64, 'x'));
        file.close();
        const auto tooLarge = failureOf(chat.sendGroupFile({file.fileName(), QStringLiteral("big.bin"), QStringLiteral("other")}, m_groupId));
        // Put back before the checks, because a failed check leaves the function and the 16-byte
        // limit would then hit later uploads to the shared relay.
        m_relay.control(QStringLiteral("uploadLimit"), {{QStringLiteral("bytes"), 0}});
        QVERIFY(tooLarge && tooLarge->startsWith(QStringLiteral("发送群组文件失败: ")));
        QVERIFY(tooLarge->contains(QStringLiteral("文件过大")));
    }

private:
    // The relay is shared with other test classes, so settings changed through control() must be
    // put back by the test that changed them.
    RelayFixture &m_relay = RelayFixture::shared();
    // Both devices and the group id are filled once in initTestCase and not changed afterwards;
    // tests that need a spoiled record work on a copy.
    RelayDevice m_sender;
    RelayDevice m_reader;
    QString m_groupId;
};

// The .moc file has to be included after the class, because the Q_OBJECT class is defined in this
// .cpp file and the generated meta-object code needs its definition.
VELMORA_TEST(ChatServiceTest)
#include "ChatServiceTest.moc"
