/*
 * Pins down the text forms of the Socket.IO and Engine.IO protocols, and the address a client
 * connects to, by calling the functions directly on literal input. A message has two layers: an
 * Engine.IO type digit, then a Socket.IO packet with its own type digit, an optional namespace, an
 * optional ack id and JSON data. The decoding tests take the layers separately, and the encoding
 * test puts them together. Qt Test runs a function ending in _data first, then its namesake once
 * per row, so columns and QFETCH must agree in name and type.
 */
#include "net/SocketIoClient.h"
#include "net/SocketIoProtocol.h"
#include "support/TestRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

using namespace SocketIoProtocol;

class SocketIoProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodesPackets_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("nsp");
        // An ackId of -1 marks a packet that carries no ack id.
        QTest::addColumn<qint64>("ackId");
        QTest::addColumn<QByteArray>("data"); // compact JSON of the data, empty when none

        QTest::newRow("connect reply") << QByteArray("0{\"sid\":\"abc\"}") << 0 << "/" << qint64(-1)
                                       << QByteArray("{\"sid\":\"abc\"}");
        QTest::newRow("disconnect") << QByteArray("1") << 1 << "/" << qint64(-1) << QByteArray();
        QTest::newRow("event") << QByteArray("2[\"new_message\",{\"t\":\"你好\"}]") << 2 << "/" << qint64(-1)
                               << QByteArray("[\"new_message\",{\"t\":\"你好\"}]");
        // Only the first digit is the type; the digits after it are the ack id, so 212 reads as
        // type 2 and id 12.
        QTest::newRow("event with ack id") << QByteArray("212[\"e\"]") << 2 << "/" << qint64(12)
                                           << QByteArray("[\"e\"]");
        // A namespace runs from its slash to the comma, so the 3 behind the comma is the ack id
        // and not part of the name.
        QTest::newRow("other namespace") << QByteArray("2/admin,3[\"e\",1]") << 2 << "/admin" << qint64(3)
                                         << QByteArray("[\"e\",1]");
        QTest::newRow("refusal object") << QByteArray("4{\"message\":\"认证失败\"}") << 4 << "/" << qint64(-1)
                                        << QByteArray("{\"message\":\"认证失败\"}");
        QTest::newRow("refusal text") << QByteArray("4\"nope\"") << 4 << "/" << qint64(-1)
                                      << QByteArray("[\"nope\"]");
        QTest::newRow("ack") << QByteArray("37[true]") << 3 << "/" << qint64(7) << QByteArray("[true]");
    }
    void decodesPackets()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, type);
        QFETCH(QString, nsp);
        QFETCH(qint64, ackId);
        QFETCH(QByteArray, data);
        const std::optional<Packet> packet = decode(text);
        // A failed QVERIFY leaves the function, so the packet is dereferenced only when decoding
        // gave one.
        QVERIFY(packet);
        QCOMPARE(int(packet->type), type);
        QCOMPARE(packet->nsp, nsp);
        QCOMPARE(packet->ackId, ackId);
        if (data.isEmpty()) {
            // Missing data must come out as undefined, which QJsonValue keeps apart from a null
            // that was really sent.
            QVERIFY(packet->data.isUndefined());
        } else {
            // Scalars are compared inside a one-element array.
            const QJsonValue value = packet->data;
            // A QJsonDocument takes only an object or an array at its top level, hence the
            // wrapping of anything else.
            const QJsonDocument document = value.isObject() ? QJsonDocument(value.toObject())
                                           : value.isArray() ? QJsonDocument(value.toArray())
                                                             : QJsonDocument(QJsonArray{value});
            QCOMPARE(document.toJson(QJsonDocument::Compact), data);
        }
    }

    void refusesMalformedPackets_data()
    {
        QTest::addColumn<QByteArray>("text");
        // An event needs a non-empty array that starts with a string, an ack needs an id, and a
        // disconnect takes no data. The last text has an ack id beyond the qint64 maximum of
        // 9223372036854775807, which must be refused and not wrapped around.
        for (const char *text : {"", "7", "x[\"e\"]", "2", "2[]", "2[1]", "2{\"e\":1}", "2[\"e\"", "1{\"a\":1}",
                                 "0[1]", "3[1]", "5[\"e\"]", "5x-[\"e\"]", "4[1]",
                                 "29999999999999999999[\"e\"]"})
            QTest::newRow(text[0] ? text : "empty") << QByteArray(text);
    }
    void refusesMalformedPackets()
    {
        QFETCH(QByteArray, text);
        QString problem;
        QVERIFY(!decode(text, &problem));
        QVERIFY(!problem.isEmpty());
    }

    // An Engine.IO packet is its type digit and its data, the data read in place from
    // the text it came in.
    void readsEnginePackets_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");

        QTest::newRow("open") << QByteArray("0{\"sid\":\"s\"}") << true << int('0') << QByteArray("{\"sid\":\"s\"}");
        QTest::newRow("ping with data") << QByteArray("2probe") << true << int('2') << QByteArray("probe");
        QTest::newRow("message") << QByteArray("42[\"e\",\"界\"]") << true << int('4') << QByteArray("2[\"e\",\"界\"]");
        QTest::newRow("noop") << QByteArray("6") << true << int('6') << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << 0 << QByteArray();
        QTest::newRow("unknown type") << QByteArray("7x") << false << 0 << QByteArray();
        QTest::newRow("binary") << QByteArray("b4AAA") << false << 0 << QByteArray();
    }
    void readsEnginePackets()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QString problem;
        const std::optional<EnginePacket> engine = decodeEngine(text, &problem);
        // Rows that are not valid hold filler for type and data, so they must return before the
        // comparisons below.
        if (!valid) {
            QVERIFY(!engine);
            QVERIFY(!problem.isEmpty());
            return;
        }
        QVERIFY(engine);
        QCOMPARE(int(engine->type), type);
        QCOMPARE(QByteArray(engine->data.data(), engine->data.size()), data);
        // Equal addresses prove that data is a view one byte into text and not a copy, so text has
        // to outlive the packet. This holds for the lone 6 as well, whose empty data still points
        // just behind the digit.
        QCOMPARE(static_cast<const void *>(engine->data.data()), static_cast<const void *>(text.constData() + 1));
    }

    void splitsPollingPayloads()
    {
        // The literals are broken up after \x1e because a hex escape swallows the hex digits that
        // follow it: \x1e2 would be a single escape. The neighbouring character \x1f is no
        // separator and stays in its packet.
        QCOMPARE(splitPayload("0{\"sid\":\"s\"}\x1e" "2\x1e" "42[\"e\",\"a\x1f\"]"),
                 (QList<QByteArray>{"0{\"sid\":\"s\"}", "2", "42[\"e\",\"a\x1f\"]"}));
        QCOMPARE(splitPayload(""), QList<QByteArray>{});
        // Separators with nothing before them yield no packets, rather than empty ones.
        QCOMPARE(splitPayload("\x1e\x1e" "6"), QList<QByteArray>{"6"});
    }

    void readsTheHandshake()
    {
        const auto handshake =
            decodeHandshake(R"({"sid":"S1","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":5000000})");
        QVERIFY(handshake);
        QCOMPARE(handshake->sid, QStringLiteral("S1"));
        QCOMPARE(handshake->pingInterval, 300);
        QCOMPARE(handshake->pingTimeout, 200);
        QCOMPARE(handshake->maxPayload, qint64(5000000));
        // Absurd values fall back to the defaults rather than disabling the watchdog.
        const auto odd = decodeHandshake(R"({"sid":"S2","pingInterval":-5,"pingTimeout":"x"})");
        QVERIFY(odd);
        QCOMPARE(odd->pingInterval, 25000);
        QCOMPARE(odd->pingTimeout, 20000);
        // The S2 answer above does without upgrades and maxPayload, but a missing sid is refused
        // even in valid JSON.
        QVERIFY(!decodeHandshake(R"({"upgrades":[]})"));
        QVERIFY(!decodeHandshake("not json"));
    }

    void encodesEvents()
    {
        QCOMPARE(encodeEvent("message", QJsonObject{{"type", "message_received"}}),
                 QByteArray(R"(2["message",{"type":"message_received"}])"));
        // The 4 is the Engine.IO message type, and the 0 is the Socket.IO connect packet inside
        // it.
        QCOMPARE(encodeEngine(EngineType::Message, encodeConnect()), QByteArray("40"));
    }

    void buildsTheEngineAddress_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("expected"); // scheme://host:port/path
        QTest::newRow("http websocket") << "http://127.0.0.1:8787" << "websocket" << "ws://127.0.0.1:8787/ws/";
        QTest::newRow("https websocket") << "https://relay.example" << "websocket" << "wss://relay.example/ws/";
        QTest::newRow("https polling") << "https://relay.example:8443" << "polling"
                                       << "https://relay.example:8443/ws/";
        // The transport decides the scheme's family and the base only whether it is encrypted, so
        // wss turns into https for polling.
        QTest::newRow("wss polling") << "wss://relay.example" << "polling" << "https://relay.example/ws/";
    }
    void buildsTheEngineAddress()
    {
        QFETCH(QString, base);
        QFETCH(QString, transport);
        QFETCH(QString, expected);
        SocketIoOptions options;
        options.url = QUrl(base);
        options.query = {{"deviceId", "12"}, {"token", "a+b/c=d&e f"}};
        const QUrl url = SocketIoClient::engineUrl(options, transport);
        QCOMPARE(url.adjusted(QUrl::RemoveQuery).toString(), expected);
        // The query survives encoding exactly, "+" included.
        const QUrlQuery query(url.query(QUrl::FullyEncoded));
        QCOMPARE(query.queryItemValue("token", QUrl::FullyDecoded), QStringLiteral("a+b/c=d&e f"));
        // The decoded comparison alone would also pass with a bare plus sign, which QUrlQuery
        // leaves as it is but many servers read as a space. Checking the encoded text makes sure
        // it is sent as %2B.
        QVERIFY(url.query(QUrl::FullyEncoded).contains("token=a%2Bb%2Fc%3Dd%26e%20f"));
        QCOMPARE(query.queryItemValue("deviceId"), QStringLiteral("12"));
        QCOMPARE(query.queryItemValue("EIO"), QStringLiteral("4"));
        QCOMPARE(query.queryItemValue("transport"), transport);
    }

    void refusesAddressesItCannotUse_data()
    {
        QTest::addColumn<QString>("base");
        // A scheme cannot begin with a digit, so the host in front of the colon is not mistaken
        // for one.
        QTest::newRow("no scheme") << "127.0.0.1:8787";
        QTest::newRow("ftp") << "ftp://relay.example";
        QTest::newRow("empty") << "";
    }
    void refusesAddressesItCannotUse()
    {
        QFETCH(QString, base);
        SocketIoOptions options;
        options.url = QUrl(base);
        // An empty address is how engineUrl() reports a base it cannot use.
        QVERIFY(SocketIoClient::engineUrl(options, "websocket").isEmpty());
    }
};

// The moc output is included because a class with Q_OBJECT is defined in this source file and not
// in a header.
VELMORA_TEST(SocketIoProtocolTest)
#include "SocketIoProtocolTest.moc"
