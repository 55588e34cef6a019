/*
 * Runs a SocketIoClient against a relay shared through a fixture and checks both ends of the link.
 * Tests set the relay up through control commands, open sockets with a recorder attached, then
 * compare what the recorder collected with what the relay reports about its sockets. Relay
 * settings, registered device and disconnect history outlive a single test, so init() restores the
 * settings and tests that read the history take its length first. Sockets and recorders are kept
 * until cleanup(), which deletes the sockets before the recorders. Log lines are captured for the
 * whole run and searched for the token at the end.
 */
#include "net/SocketIoClient.h"
#include "net/SocketIoTransport.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace {

// Used both as the handshake's query value and as the target of the control commands, so a command
// reaches the sockets a test opened without knowing their session ids.
const QString DeviceId = QStringLiteral("41");
// Characters that a careless encoding would change on the way ("+" into a space).
const QString Token = QStringLiteral("tok+en/with=odd&chars 令牌");

// Everything one socket reported, in order.
struct Recorder
{
    // Attach it before connectToServer(), or early signals are missed. The lambdas capture this
    // without a context object, so the connections last as long as the client does: the recorder
    // has to stay alive for as long as the client can still emit.
    explicit Recorder(SocketIoClientInterface *client) : socket(client)
    {
        QObject::connect(client, &SocketIoClientInterface::connected, [this]() { log.append("connected"); });
        QObject::connect(client, &SocketIoClientInterface::connectError,
                         [this](const QString &message) { log.append("connect_error:" + message); });
        // The log gets the bare word while the payload goes to errors, so a test can compare the
        // whole log without knowing the message.
        QObject::connect(client, &SocketIoClientInterface::errorReceived, [this](const QJsonValue &data) {
            log.append("error");
            errors.append(data);
        });
        QObject::connect(client, &SocketIoClientInterface::disconnected,
                         [this](const QString &reason) { log.append("disconnect:" + reason); });
        // Events stay out of the log. The log then holds link changes alone and can be compared in
        // full however many events came in between; the order of an event relative to a link
        // change is not kept.
        QObject::connect(client, &SocketIoClientInterface::eventReceived,
                         [this](const QString &event, const QJsonArray &args) { events.append({event, args}); });
    }

    // Runs the event loop until the entry is in the log or the time is up. It looks at the whole
    // log, so an entry from earlier satisfies it at once: a test that expects a second "connected"
    // waits for the log's size instead.
    bool waitFor(const QString &entry, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&]() { return log.contains(entry); }, timeoutMs);
    }
    // Satisfied by count events or more, so a test that must rule out extras compares the exact
    // list afterwards.
    bool waitForEvent(const QString &event, int count = 1, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&]() { return eventCount(event) >= count; }, timeoutMs);
    }
    int eventCount(const QString &event) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.first == event; }));
    }
    // Arguments of the first event with that name. An empty array means either no such event or an
    // event without arguments, so wait for the event before asking.
    QJsonArray argsOf(const QString &event) const
    {
        for (const auto &e : events) {
            if (e.first == event)
                return e.second;
        }
        return {};
    }

    SocketIoClientInterface *socket;
    // Link changes as short strings, with the message or reason after a colon, as in
    // "disconnect:ping timeout".
    QStringList log;
    QList<QJsonValue> errors;
    // Event name and its argument array, in order of arrival; the same name may appear many times.
    QList<QPair<QString, QJsonArray>> events;
};

} // namespace

class SocketIoClientTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The relay has to run before any control command, and the device has to be registered with
    // this token before a socket presents it: a handshake with another token is refused. The log
    // sink goes in before the first socket exists, so the final token search covers all
    // connections.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        Log::setCaptureSink([this](const QString &line) { m_logLines.append(line); });
        const QJsonObject registered =
            m_relay.control("socket-register-device", {{"deviceId", DeviceId}, {"token", Token}});
        QVERIFY(registered.value("success").toBool());
    }

    // Runs before each data row as well. A failed check returns from its test at once and may
    // leave short ping times, a reduced transport list or a refusing relay behind, so the settings
    // are put back here rather than at the end of a test. With 25 s and 20 s a link may stay
    // silent for 45 s, so heartbeats do not disturb tests that are about something else.
    void init()
    {
        m_relay.control("socket-config", {{"pingInterval", 25000}, {"pingTimeout", 20000},
                                          {"transports", QJsonArray{"polling", "websocket"}}});
        m_relay.control("socket-handshakes", {{"mode", "accept"}});
    }

    void cleanup()
    {
        // Sockets go first: their signals are connected to lambdas that point into the recorders,
        // which are released two lines below. A test that deletes its own socket must take it out
        // of this list beforehand, or it would be deleted twice here.
        qDeleteAll(m_sockets);
        m_sockets.clear();
        m_recorders.clear();
        // Let the relay see the closes before the next test counts sockets.
        (void)QTest::qWaitFor([this]() { return status().value("sockets").toArray().isEmpty(); }, 3000);
    }

    void cleanupTestCase()
    {
        // The sink holds a pointer to this object, so it is removed before the object goes away,
        // and nothing is appended while the lines are being read.
        Log::setCaptureSink(nullptr);
        for (const QString &line : std::as_const(m_logLines)) {
            // Two spellings are searched: the token as it is, and as it stands in a query string,
            // where for example "+" becomes "%2B". A logged URL would escape a search for the
            // plain form alone.
            QVERIFY2(!line.contains(Token), "a log line carries the token");
            QVERIFY2(!line.contains(QString::fromLatin1(QUrl::toPercentEncoding(Token))), "a log line carries the token");
        }
    }

    void connectsWithTheHandshakeQuery_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void connectsWithTheHandshakeQuery()
    {
        QFETCH(QString, transport);
        // With one transport in the list there is nothing to fall back to, so a connection proves
        // that this transport works.
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        QVERIFY(socket->isConnected());
        QVERIFY(!socket->id().isEmpty());
        QCOMPARE(socket->transportName(), transport);

        // The relay's own view has to agree with the client's. The exact count relies on cleanup()
        // having waited for the sockets of the previous test to go.
        const QJsonArray sockets = status().value("sockets").toArray();
        QCOMPARE(sockets.size(), 1);
        QCOMPARE(sockets.at(0)["id"].toString(), socket->id());
        QCOMPARE(sockets.at(0)["deviceId"].toString(), DeviceId);
        QCOMPARE(sockets.at(0)["transport"].toString(), transport);
        QCOMPARE(status().value("online").toArray(), QJsonArray{DeviceId});
    }

    void everySocketHasItsOwnConnection()
    {
        // Both sockets carry the same device id and token, so distinct session ids and two entries
        // at the relay show that no connection is shared between clients.
        auto [first, firstRecorder] = open();
        auto [second, secondRecorder] = open();
        QVERIFY(firstRecorder->waitFor("connected"));
        QVERIFY(secondRecorder->waitFor("connected"));
        QVERIFY(first->id() != second->id());
        QCOMPARE(status().value("sockets").toArray().size(), 2);
    }

    void startsAfreshWhenConnectedAgain()
    {
        auto [socket, recorder] = open();
        QVERIFY(recorder->waitFor("connected"));
        const QString firstId = socket->id();
        // Built by hand because open() would create another client, while the point here is a
        // second connectToServer() on the same one.
        SocketIoOptions options;
        options.url = QUrl(m_relay.baseUrl());
        options.query = {{"deviceId", DeviceId}, {"token", Token}};
        socket->connectToServer(options);
        // Checked before the event loop runs again: the call itself must already have given up the
        // old session.
        QVERIFY(!socket->isConnected());
        // Waits for the second entry by size, since waitFor("connected") would be satisfied by the
        // first.
        QVERIFY(QTest::qWaitFor([&]() { return recorder->log.size() == 2; }, 10000));
        // The old connection went without a word; the new one is another session.
        QCOMPARE(recorder->log, (QStringList{"connected", "connected"}));
        QVERIFY(socket->id() != firstId);
        // The relay may hold the old session a little longer than the client does, so the count is
        // given time to settle at one.
        QVERIFY(QTest::qWaitFor([this]() { return status().value("sockets").toArray().size() == 1; }, 5000));
    }

    void carriesEventsBothWays_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QJsonObject>("payload");
        // The texts cover different encoding hazards. Chinese characters take three bytes each in
        // UTF-8; emoji lie outside the basic plane and are surrogate pairs in a QString, some
        // joined by zero-width joiners; quotes, backslash and newline need JSON escapes. The
        // nested list adds an integer, a fraction, a boolean and null.
        const QJsonObject chinese{{"text", "你好，世界！这是一条测试消息。"}, {"groupId", "群组_1"}};
        const QJsonObject emoji{{"text", "🎉🚀 émoji 👨‍👩‍👧‍👦 and \"quotes\" \\ \n newline"},
                                {"nested", QJsonObject{{"list", QJsonArray{1, 2.5, true, QJsonValue()}}}}};
        QTest::newRow("websocket, Chinese") << "websocket" << chinese;
        QTest::newRow("websocket, emoji") << "websocket" << emoji;
        QTest::newRow("polling, Chinese") << "polling" << chinese;
        QTest::newRow("polling, emoji") << "polling" << emoji;
    }
    void carriesEventsBothWays()
    {
        QFETCH(QString, transport);
        QFETCH(QJsonObject, payload);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));

        // First the round trip, which exercises encoding and decoding together, then a push that
        // starts at the relay, which exercises decoding alone.
        QVERIFY(socket->emitEvent("__echo", payload));
        QVERIFY(recorder->waitForEvent("__echo_reply"));
        QCOMPARE(recorder->argsOf("__echo_reply"), QJsonArray{payload});

        m_relay.control("socket-emit", {{"deviceId", DeviceId}, {"event", "new_group_message"}, {"payload", payload}});
        QVERIFY(recorder->waitForEvent("new_group_message"));
        QCOMPARE(recorder->argsOf("new_group_message"), QJsonArray{payload});
    }

    void keepsReservedNamesLocal_data()
    {
        QTest::addColumn<QString>("event");
        // These names describe the connection itself. Sending one as an ordinary event would blur
        // it with protocol traffic, so the client hands it to local listeners instead.
        for (const char *name : {"ping", "pong", "connect", "disconnect", "error", "connect_error", "disconnecting",
                                 "newListener", "removeListener", "reconnect"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void keepsReservedNamesLocal()
    {
        QFETCH(QString, event);
        auto [socket, recorder] = open();
        QVERIFY(recorder->waitFor("connected"));
        const QJsonObject payload{{"timestamp", "2024-01-15T10:00:00.000"}};
        // False means that nothing went to the server, not that the event was lost: the payload
        // still comes out of this client's own eventReceived, within the call.
        QVERIFY(!socket->emitEvent(event, payload));
        // Delivered to this socket's own listeners at once.
        QCOMPARE(recorder->eventCount(event), 1);
        QCOMPARE(recorder->argsOf(event), QJsonArray{payload});

        // An echo after it: once it is back, anything sent before it has arrived.
        socket->emitEvent("__echo", QJsonObject{});
        QVERIFY(recorder->waitForEvent("__echo_reply"));
        // The relay's list of received events must hold the echo and nothing before it, which
        // proves that the reserved name never left the client.
        QCOMPARE(status().value("sockets").toArray().at(0)["received"].toArray(), QJsonArray{"__echo"});
        QVERIFY(socket->isConnected());
    }

    void dropsEventsWhileNotConnected()
    {
        // A client that was never told to connect: sending is refused, and there is no session id
        // to report.
        SocketIoClient socket;
        QVERIFY(!socket.emitEvent("__echo", QJsonObject{}));
        QVERIFY(!socket.isConnected());
        QVERIFY(socket.id().isEmpty());
    }

    void answersPingAfterPing()
    {
        // Both transports at once, a ping every 100 ms: a pong missed or a watchdog left
        // unarmed ends a link within a second, long before the fiftieth ping.
        m_relay.control("socket-config", {{"pingInterval", 100}, {"pingTimeout", 800}});
        auto [websocket, websocketRecorder] = open({"websocket"});
        auto [polling, pollingRecorder] = open({"polling"});
        QVERIFY(websocketRecorder->waitFor("connected"));
        QVERIFY(pollingRecorder->waitFor("connected"));
        // Reads both sockets' counts from one status reply, so they belong to the same moment.
        const auto heartbeats = [this]() {
            QList<int> counts;
            for (const QJsonValue &entry : status().value("sockets").toArray())
                counts.append(entry["heartbeats"].toInt());
            return counts;
        };
        // The size is tested first: if a link has gone, the list is shorter and at(1) would be out
        // of range.
        const auto enough = [&heartbeats]() {
            const QList<int> counts = heartbeats();
            return counts.size() == 2 && counts.at(0) >= 50 && counts.at(1) >= 50;
        };
        // Any entry after "connected" means a link ended. It stops the wait early, so a failure
        // shows up at once instead of after 60 s; fifty pings at 100 ms need about 5 s.
        const auto dropped = [&]() { return websocketRecorder->log.size() > 1 || pollingRecorder->log.size() > 1; };
        QTRY_VERIFY_WITH_TIMEOUT(enough() || dropped(), 60000);
        // The logs are compared before the counts, so that a dropped link is reported with its
        // reason rather than as a heartbeat count that is too low.
        QCOMPARE(websocketRecorder->log, QStringList{"connected"});
        QCOMPARE(pollingRecorder->log, QStringList{"connected"});
        QVERIFY2(enough(), qPrintable(QDebug::toString(heartbeats())));
        // Still carrying events after all those heartbeats.
        websocket->emitEvent("__echo", QJsonObject{{"n", 1}});
        polling->emitEvent("__echo", QJsonObject{{"n", 2}});
        QVERIFY(websocketRecorder->waitForEvent("__echo_reply"));
        QVERIFY(pollingRecorder->waitForEvent("__echo_reply"));
    }

    void closesASilentLinkWithPingTimeout_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void closesASilentLinkWithPingTimeout()
    {
        QFETCH(QString, transport);
        m_relay.control("socket-config", {{"pingInterval", 300}, {"pingTimeout", 300}});
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        m_relay.control("socket-pause-pings", {{"deviceId", DeviceId}, {"paused", true}});
        // Counts from the pause, not from the last ping. That ping may be up to one interval old,
        // so of the 300 + 300 = 600 ms allowed about 300 ms remain at the least; the lower bound
        // of 200 ms leaves room for scheduling delays.
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(recorder->waitFor("disconnect:ping timeout", 5000));
        // The watchdog allows pingInterval + pingTimeout after the last ping.
        QVERIFY2(elapsed.elapsed() >= 200, qPrintable(QString::number(elapsed.elapsed())));
        QCOMPARE(recorder->log, (QStringList{"connected", "disconnect:ping timeout"}));
        QVERIFY(!socket->isConnected());
    }

    void reportsHowTheLinkEnded_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason");
        // A disconnect sent by the server and a link that simply breaks must be told apart by
        // their reason, and both transports must use the same wording.
        QTest::newRow("server disconnect, websocket") << "websocket" << "socket-disconnect" << "io server disconnect";
        QTest::newRow("server disconnect, polling") << "polling" << "socket-disconnect" << "io server disconnect";
        QTest::newRow("dropped transport, websocket") << "websocket" << "socket-drop-transport" << "transport close";
        QTest::newRow("dropped transport, polling") << "polling" << "socket-drop-transport" << "transport close";
    }
    void reportsHowTheLinkEnded()
    {
        QFETCH(QString, transport);
        QFETCH(QString, command);
        QFETCH(QString, reason);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        QCOMPARE(m_relay.control(command, {{"deviceId", DeviceId}}).value("success").toBool(), true);
        QVERIFY(recorder->waitFor("disconnect:" + reason));
        QTest::qWait(300); // nothing further: no reconnection of its own
        QCOMPARE(recorder->log, (QStringList{"connected", "disconnect:" + reason}));
        QVERIFY(!socket->isConnected());
        // After the end nothing of the session may linger: the id is empty and sending is refused,
        // as on a client that never connected.
        QVERIFY(socket->id().isEmpty());
        QVERIFY(!socket->emitEvent("__echo", QJsonObject{}));
    }

    // The server hears the DISCONNECT packet, not a dropped link, also when the end comes
    // while an event is still being sent (over long-polling the packets behind it then
    // wait for its request to be answered).
    void disconnectsOnRequest_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("sending");
        QTest::newRow("websocket") << "websocket" << false;
        QTest::newRow("polling") << "polling" << false;
        QTest::newRow("websocket, an event under way") << "websocket" << true;
        QTest::newRow("polling, an event under way") << "polling" << true;
    }
    void disconnectsOnRequest()
    {
        QFETCH(QString, transport);
        QFETCH(bool, sending);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        // The relay keeps the reasons of earlier tests for the same device, so the length is noted
        // here and only what follows it is compared.
        const qsizetype earlier = disconnectReasons().size();
        if (sending)
            QVERIFY(socket->emitEvent(QStringLiteral("__echo"), QStringLiteral("last words")));
        socket->disconnectFromServer();
        // No waiting before this comparison: the client reports its own disconnect from inside
        // disconnectFromServer().
        QCOMPARE(recorder->log, (QStringList{"connected", "disconnect:io client disconnect"}));
        QVERIFY(QTest::qWaitFor([this]() { return status().value("online").toArray().isEmpty(); }, 5000));
        // The reason may be recorded later than the device goes offline, hence a wait of its own.
        QTRY_VERIFY(disconnectReasons().size() > earlier);
        QCOMPARE(disconnectReasons().mid(earlier), QStringList{"client namespace disconnect"});
        socket->disconnectFromServer(); // a second call reports nothing
        QCOMPARE(recorder->log.size(), 2);
    }

    void reportsARefusedHandshake_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("token");
        // One row is refused because of the token, the other in spite of a valid token; the client
        // has to report both alike.
        QTest::newRow("wrong token") << "accept" << "not-the-token";
        QTest::newRow("refusing server") << "refuse" << Token;
    }
    void reportsARefusedHandshake()
    {
        QFETCH(QString, mode);
        QFETCH(QString, token);
        m_relay.control("socket-handshakes", {{"mode", mode}});
        auto [socket, recorder] = open({}, token);
        QVERIFY(recorder->waitFor("error"));
        QCOMPARE(recorder->errors.at(0).toObject().value("message").toString(), QStringLiteral("认证失败"));
        // Leaves time for a second report. During the handshake a refusal is a lone "error", with
        // no connect error or disconnect behind it, unlike a refusal that reaches a connected
        // socket.
        QTest::qWait(300);
        QCOMPARE(recorder->log, QStringList{"error"});
        QVERIFY(!socket->isConnected());
    }

    // A refusal that comes once connected ends the link: the error, then a connect error
    // with the refusal's message (after which the manager connects again; a disconnect
    // by the server would keep it away), and nothing more.
    void reportsARefusalWhileConnected_data() { eachTransport(); }
    void reportsARefusalWhileConnected()
    {
        QFETCH(QString, transport);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        // In the Socket.IO protocol the leading 4 marks a CONNECT_ERROR packet; the JSON after it
        // carries the message that has to appear both in the error's data and in the connect
        // error.
        m_relay.control("socket-raw", {{"deviceId", DeviceId}, {"packet", "4{\"message\":\"会话已失效\"}"}});
        QVERIFY(recorder->waitFor("connect_error:会话已失效"));
        QTest::qWait(300);
        QCOMPARE(recorder->log, (QStringList{"connected", "error", "connect_error:会话已失效"}));
        QCOMPARE(recorder->errors.at(0).toObject().value("message").toString(), QStringLiteral("会话已失效"));
        QVERIFY(!socket->isConnected());
        QVERIFY(socket->id().isEmpty());
        QVERIFY(!socket->emitEvent("__echo", QJsonObject{}));
    }

    void fallsBackToPollingWithoutWebSocket()
    {
        m_relay.control("socket-config", {{"transports", QJsonArray{"polling"}}});
        // Keeps the client's default transport list, so it is the client that has to find out that
        // the relay takes no WebSocket and settle on polling.
        auto [socket, recorder] = open();
        QVERIFY(recorder->waitFor("connected"));
        QCOMPARE(socket->transportName(), QStringLiteral("polling"));
        QCOMPARE(status().value("sockets").toArray().at(0)["transport"].toString(), QStringLiteral("polling"));
        socket->emitEvent("__echo", QJsonObject{{"text", "回退"}});
        QVERIFY(recorder->waitForEvent("__echo_reply"));
    }

    void failsWhenNoTransportOpens()
    {
        // Lives on the stack and stays out of m_sockets, since it never reaches the relay and
        // cleanup() has nothing to delete. Although more than one transport is tried, a single
        // connect error is expected, carrying the polling failure's message.
        SocketIoClient socket;
        Recorder recorder(&socket);
        SocketIoOptions options;
        options.url = QUrl("http://127.0.0.1:1"); // nothing listens there
        socket.connectToServer(options);
        QVERIFY(recorder.log.isEmpty()); // nothing from inside the call
        QVERIFY(recorder.waitFor("connect_error:xhr poll error"));
        QCOMPARE(recorder.log.size(), 1);
    }

    void refusesAnUnverifiableCertificate()
    {
        // A TLS server whose self-signed certificate nothing trusts: neither transport
        // may open, and the server never gets a WebSocket.
        QTemporaryDir dir;
        const QString key = dir.filePath("key.pem");
        const QString certificate = dir.filePath("cert.pem");
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        // The certificate names the very address the client connects to, both as common name and
        // as alternative name. The host name check would therefore pass, and the missing trust is
        // what must stop the connection.
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                                         "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1",
                                                         "-addext", "subjectAltName=IP:127.0.0.1"});
        // Covers a missing program, a timeout, a crash and an error exit alike. The test is
        // skipped then, because without a certificate there is no TLS server to refuse.
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
            QSKIP("openssl is not available to make a certificate");
        QFile keyFile(key);
        QFile certificateFile(certificate);
        QVERIFY(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPrivateKey(QSslKey(&keyFile, QSsl::Rsa));
        ssl.setLocalCertificate(QSslCertificate(&certificateFile));
        // This is the server's side: it asks clients for no certificate, so a refusal can come
        // from the client's check alone.
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        QWebSocketServer server("untrusted", QWebSocketServer::SecureMode);
        server.setSslConfiguration(ssl);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int accepted = 0;
        // newConnection is emitted after a completed WebSocket handshake, so a count of zero means
        // that the client gave up before that point.
        connect(&server, &QWebSocketServer::newConnection, this, [&]() { ++accepted; });

        // Marks where this test's log lines begin; the TLS lines counted at the end must not
        // include those of other tests.
        const int linesBefore = int(m_logLines.size());
        SocketIoClient socket;
        Recorder recorder(&socket);
        SocketIoOptions options;
        options.url = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()));
        options.query = {{"deviceId", DeviceId}, {"token", Token}};
        socket.connectToServer(options);
        QVERIFY(recorder.waitFor("connect_error:xhr poll error"));
        QCOMPARE(accepted, 0);
        const QStringList lines = m_logLines.mid(linesBefore);
        QCOMPARE(lines.filter("TLS").size(), 2); // one per transport
    }

    void timesOutAfterEightSeconds()
    {
        // The relay opens the Engine.IO session but never answers CONNECT.
        m_relay.control("socket-handshakes", {{"mode", "hold"}});
        auto [socket, recorder] = open();
        // Starts after open() has already begun connecting, so it can read slightly less than the
        // client's own eight seconds; the lower bound of 7900 ms allows for that. The wait of 12 s
        // is longer than the upper bound, so a late timeout fails with its measured time.
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(recorder->waitFor("connect_error:timeout", 12000));
        QVERIFY2(elapsed.elapsed() >= 7900 && elapsed.elapsed() < 9500, qPrintable(QString::number(elapsed.elapsed())));
        // One entry alone: running out of time ends the whole attempt and does not start another
        // on a different transport.
        QCOMPARE(recorder->log, QStringList{"connect_error:timeout"});
    }

    void ignoresMalformedPackets_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void ignoresMalformedPackets()
    {
        QFETCH(QString, transport);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        const int linesBefore = int(m_logLines.size());
        // In turn: text that is not JSON, an array without a name, a name that is a number, an
        // object instead of an array, an unknown packet type, an empty packet, a broken
        // acknowledgement id, a binary event, another namespace, an acknowledgement without id,
        // and a second CONNECT on an open session.
        for (const char *packet : {"2garbage", "2[]", "2[1,2]", "2{\"a\":1}", "9[\"x\"]", "", "21x[\"x\"]",
                                   "51-[\"bin\",{\"_placeholder\":true,\"num\":0}]", "2/other,[\"elsewhere\"]",
                                   "3[\"ack without id\"]", "0{\"sid\":\"again\"}"})
            m_relay.control("socket-raw", {{"deviceId", DeviceId}, {"packet", QString::fromLatin1(packet)}});
        // A valid event behind the bad ones. Packets are handled in order, so once it arrives the
        // others have been dealt with and the counts below are final.
        m_relay.control("socket-raw", {{"deviceId", DeviceId}, {"packet", "2[\"after\",{\"ok\":true}]"}});
        QVERIFY(recorder->waitForEvent("after"));
        QCOMPARE(recorder->events.size(), 1); // nothing of the malformed ones came through
        QVERIFY(socket->isConnected());
        // A lower bound, as not all eleven packets have to leave a line in the log.
        QVERIFY(m_logLines.size() >= linesBefore + 6);
    }

    // A large push is decoded off the event loop: it is handed out after the signal that
    // brought it has returned, not inside it. The packets behind it (a large malformed
    // one first, which is only logged), and the end of the link, wait for it: everything
    // comes out in the order it came in.
    void decodesLargePushesAsideInOrder_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("reason");
        // Two transports times three endings give six rows; an empty ending means the link is left
        // open.
        for (const char *transport : {"websocket", "polling"}) {
            QTest::addRow("%s, link stays", transport) << transport << QString() << QString();
            QTest::addRow("%s, server disconnect", transport) << transport << "socket-disconnect" << "io server disconnect";
            QTest::addRow("%s, dropped transport", transport) << transport << "socket-drop-transport" << "transport close";
        }
    }
    void decodesLargePushesAsideInOrder()
    {
        QFETCH(QString, transport);
        QFETCH(QString, ending);
        QFETCH(QString, reason);
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));
        // Which packets the transport has handed to the socket by the time an event is
        // handed out.
        int arrived = 0;
        // Holds the value of arrived at the moment each event was handed out.
        QList<int> arrivedAtDelivery;
        // Slots run in the order they were connected, so this counter goes up after the client's
        // own handling of the packet. A push decoded inside that handling would be delivered while
        // arrived is still 0; 1 or more shows that the signal had returned first.
        if (auto *link = socket->findChild<SocketIoTransport *>())
            connect(link, &SocketIoTransport::packetReceived, this, [&arrived]() { ++arrived; });
        connect(socket, &SocketIoClientInterface::eventReceived, this,
                [&]() { arrivedAtDelivery.append(arrived); });
        const int linesBefore = int(m_logLines.size());

        // Counts characters. The fill character takes three bytes in UTF-8, so the text is 3 *
        // 2097152 = 6291456 bytes on the wire, and the check below, made on the character count,
        // is on the cautious side.
        constexpr int bigSize = 2 * 1024 * 1024;
        QVERIFY(bigSize > SocketIoClient::decodeAsideBytes);
        // The relay replaces the "__FILL__" text by count copies of chunk, which keeps the control
        // command itself small.
        m_relay.control("socket-emit", {{"deviceId", DeviceId}, {"event", "big"},
                                        {"payload", QJsonObject{{"text", "__FILL__"}, {"n", 1}}},
                                        {"fill", QJsonObject{{"chunk", "界"}, {"count", bigSize}}}});
        // The string and the array are never closed, so this cannot be parsed. Its filler alone
        // reaches decodeAsideBytes, so it takes the same path as the large push and must not hold
        // up or overtake what follows.
        m_relay.control("socket-raw", {{"deviceId", DeviceId},
                                       {"packet", "2[\"broken\",\"" + QString(SocketIoClient::decodeAsideBytes, 'y')}});
        m_relay.control("socket-emit", {{"deviceId", DeviceId}, {"event", "after"}, {"payload", QJsonObject{{"n", 2}}}});
        // Sent while the pushes may still be in decoding, so the disconnect has to queue behind
        // them.
        if (!ending.isEmpty())
            QCOMPARE(m_relay.control(ending, {{"deviceId", DeviceId}}).value("success").toBool(), true);
        QVERIFY(recorder->waitForEvent("after", 1, 60000));
        if (!ending.isEmpty())
            QVERIFY(recorder->waitFor("disconnect:" + reason, 60000));

        // The large push and the small one behind it; the broken packet between them yields no
        // event.
        QCOMPARE(recorder->events.size(), 2);
        QCOMPARE(recorder->events.at(0).first, QStringLiteral("big"));
        const QJsonObject big = recorder->events.at(0).second.at(0).toObject();
        QCOMPARE(big.value("text").toString(), QString(bigSize, QChar(0x754C)));
        QCOMPARE(big.value("n").toInt(), 1);
        QCOMPARE(recorder->events.at(1).first, QStringLiteral("after"));
        // For rows with an ending, the disconnect must be the last entry, logged after the events
        // were delivered.
        QCOMPARE(recorder->log.last(), ending.isEmpty() ? QStringLiteral("connected") : "disconnect:" + reason);
        QVERIFY(m_logLines.size() > linesBefore); // the broken one, logged
        if (transport == QLatin1String("websocket"))
            QVERIFY2(arrivedAtDelivery.value(0) >= 1, "the large push was decoded inside the signal that brought it");
        QCOMPARE(socket->isConnected(), ending.isEmpty());
    }

    // Pushes, echo replies and heartbeats cross from the link to the socket's thread, and
    // sends the other way, in the order they were made: many small ones at once, with a
    // large one (decoded aside) between two floods, while pings come every 50 ms.
    void keepsTheOrderOfManyPacketsBothWays_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void keepsTheOrderOfManyPacketsBothWays()
    {
        QFETCH(QString, transport);
        // The short interval places pings between the floods, while the 2000 ms timeout keeps a
        // busy moment from ending the link.
        m_relay.control("socket-config", {{"pingInterval", 50}, {"pingTimeout", 2000}});
        auto [socket, recorder] = open({transport});
        QVERIFY(recorder->waitFor("connected"));

        // Static, so that the flood lambda can use it without capturing it.
        static constexpr int perFlood = 150;
        constexpr int echoes = 300;
        // Pushes perFlood events numbered from first upward: flood(0) sends 0 to 149, flood(150)
        // sends 150 to 299.
        const auto flood = [this](int first) {
            QJsonArray payloads;
            for (int n = first; n < first + perFlood; ++n)
                payloads.append(QJsonObject{{"n", n}});
            return m_relay.control("socket-flood", {{"deviceId", DeviceId},
                                                    {"event", "pushed"},
                                                    {"payloads", payloads},
                                                    {"count", perFlood},
                                                    {"perSecond", 20000}});
        };
        // The first half of the echoes goes out before the first flood and the second half after
        // the large push, so sends and pushes overlap on the link.
        for (int n = 0; n < echoes / 2; ++n)
            QVERIFY(socket->emitEvent("__echo", QJsonObject{{"n", n}}));
        QCOMPARE(flood(0).value("sent").toInt(), perFlood);
        m_relay.control("socket-emit", {{"deviceId", DeviceId},
                                        {"event", "pushed"},
                                        {"payload", QJsonObject{{"n", -1}, {"text", "__FILL__"}}},
                                        {"fill", QJsonObject{{"chunk", "界"}, {"count", 1024 * 1024}}}});
        for (int n = echoes / 2; n < echoes; ++n)
            QVERIFY(socket->emitEvent("__echo", QJsonObject{{"n", n}}));
        QCOMPARE(flood(perFlood).value("sent").toInt(), perFlood);
        // Two floods of 150 and the large push make 301 events.
        QVERIFY(recorder->waitForEvent("pushed", 2 * perFlood + 1, 60000));
        QVERIFY(recorder->waitForEvent("__echo_reply", echoes, 60000));

        QList<int> pushed;
        QList<int> echoed;
        // Whatever is not "pushed" lands in echoed, so an unexpected event would spoil that
        // comparison too.
        for (const auto &[event, args] : std::as_const(recorder->events))
            (event == QLatin1String("pushed") ? pushed : echoed).append(args.at(0)["n"].toInt());
        QList<int> expectedPushes;
        for (int n = 0; n < 2 * perFlood; ++n)
            expectedPushes.append(n);
        // The large push carries n = -1 and was sent between the floods, so it belongs at index
        // 150, right after 149 and before 150. Delivered late because of its decoding, it would
        // stand further down.
        expectedPushes.insert(perFlood, -1);
        QCOMPARE(pushed, expectedPushes);
        QList<int> expectedEchoes;
        for (int n = 0; n < echoes; ++n)
            expectedEchoes.append(n);
        QCOMPARE(echoed, expectedEchoes);
        QCOMPARE(recorder->log, QStringList{"connected"});
        QVERIFY(socket->isConnected());
        QVERIFY(status().value("sockets").toArray().at(0)["heartbeats"].toInt() > 0);
    }

    // The end comes while a push of tens of megabytes is still arriving: the socket ends
    // at once and reports nothing of it, the server hears the client's disconnect, and
    // the link goes with no leak and nothing left running (the sanitised run checks).
    // The socket is disconnected (and then used again) or destroyed.
    void endsWhileALargePushArrives_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("delayMs");
        for (const char *ending : {"disconnect", "destroy"}) {
            // The delays let the end fall at different stages of the transfer; 0 ends the socket
            // almost at once after the push was requested.
            for (int delayMs : {0, 30, 150})
                QTest::addRow("%s after %d ms", ending, delayMs) << QString::fromLatin1(ending) << delayMs;
        }
    }
    void endsWhileALargePushArrives()
    {
        QFETCH(QString, ending);
        QFETCH(int, delayMs);
        auto [socket, recorder] = open({"websocket"});
        QVERIFY(recorder->waitFor("connected"));
        const qsizetype earlier = disconnectReasons().size();
        // 40 * 1024 * 1024 one-byte characters, about 42 million bytes, so that the transfer is
        // likely to be under way when the socket ends.
        m_relay.control("socket-emit", {{"deviceId", DeviceId},
                                        {"event", "big"},
                                        {"payload", QJsonObject{{"text", "__FILL__"}}},
                                        {"fill", QJsonObject{{"chunk", "x"}, {"count", 40 * 1024 * 1024}}}});
        QTest::qWait(delayMs);
        if (ending == QLatin1String("destroy")) {
            // Taken off the list first, since cleanup() deletes whatever is still in it. The
            // recorder stays alive through the shared pointers.
            m_sockets.removeOne(socket);
            delete socket;
        } else {
            socket->disconnectFromServer();
        }
        QVERIFY(QTest::qWaitFor([this]() { return status().value("sockets").toArray().isEmpty(); }, 10000));
        QTRY_VERIFY(disconnectReasons().size() > earlier);
        // Destroying a connected socket has to say goodbye just as disconnectFromServer() does, so
        // both endings expect the same reason.
        QCOMPARE(disconnectReasons().mid(earlier), QStringList{"client namespace disconnect"});
        // Time for a late delivery: a push still in transit or in decoding must not surface after
        // the end.
        QTest::qWait(300);
        QVERIFY(recorder->events.isEmpty());
        // The socket is gone in this case; everything below uses it.
        if (ending == QLatin1String("destroy"))
            return;
        QCOMPARE(recorder->log, (QStringList{"connected", "disconnect:io client disconnect"}));
        // The same socket connects again and carries events.
        SocketIoOptions options;
        options.url = QUrl(m_relay.baseUrl());
        options.query = {{"deviceId", DeviceId}, {"token", Token}};
        options.transports = {"websocket"};
        socket->connectToServer(options);
        // The log already holds two entries from the first session, so the new connection is the
        // third.
        QVERIFY(QTest::qWaitFor([&]() { return recorder->log.size() == 3; }, 10000));
        QCOMPARE(recorder->log.last(), QStringLiteral("connected"));
        QVERIFY(socket->emitEvent("__echo", QJsonObject{{"again", true}}));
        QVERIFY(recorder->waitForEvent("__echo_reply"));
        QCOMPARE(recorder->argsOf("__echo_reply"), (QJsonArray{QJsonObject{{"again", true}}}));
    }

private:
    // A table of one row per transport.
    static void eachTransport()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }

    // Creates a client with a recorder and starts connecting; it returns before the connection is
    // up, so callers wait on the recorder. The client belongs to m_sockets and is deleted in
    // cleanup(). An empty list leaves the client's default transports in place.
    QPair<SocketIoClient *, std::shared_ptr<Recorder>> open(const QStringList &transports = {},
                                                             const QString &token = Token)
    {
        auto *socket = new SocketIoClient;
        m_sockets.append(socket);
        // Attached before connectToServer(), so that no signal of the attempt is missed.
        auto recorder = std::make_shared<Recorder>(socket);
        SocketIoOptions options;
        options.url = QUrl(m_relay.baseUrl());
        options.query = {{"deviceId", DeviceId}, {"token", token}};
        if (!transports.isEmpty())
            options.transports = transports;
        socket->connectToServer(options);
        m_recorders.append(recorder);
        return {socket, recorder};
    }

    // Asks the relay afresh on each call, so it can be polled inside a wait.
    QJsonObject status() { return m_relay.control("socket-status"); }

    // The relay's reasons for this device, oldest first and including those of earlier tests;
    // callers compare what lies beyond a length they noted before.
    QStringList disconnectReasons()
    {
        QStringList reasons;
        for (const QJsonValue &reason :
             m_relay.control("socket-disconnect-reasons", {{"deviceId", DeviceId}}).value("reasons").toArray())
            reasons.append(reason.toString());
        return reasons;
    }

    // A reference to the one shared relay, whose settings and records therefore carry over from
    // test to test.
    RelayFixture &m_relay = RelayFixture::shared();
    QList<SocketIoClient *> m_sockets;
    // Keeps the recorders alive until the sockets that signal into them have been deleted, even
    // when a failed check leaves the test early.
    QList<std::shared_ptr<Recorder>> m_recorders;
    QStringList m_logLines;
};

// The class declares Q_OBJECT in a source file rather than a header, so its generated moc code is
// included below, after the class definition.
VELMORA_TEST(SocketIoClientTest)
#include "SocketIoClientTest.moc"
