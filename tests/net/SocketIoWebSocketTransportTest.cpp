/*
 * Drives the WebSocket transport over real loopback connections, mostly against a hand-written
 * server that can send frames no proper server would. A test passes bytes to RawWebSocketServer,
 * the transport reads them in the same thread's event loop, and Events records the packets and
 * endings it reports; in the other direction the server collects the client's bytes and frames()
 * takes them apart. Because both ends share one thread, results are awaited with the QTRY macros,
 * which keep events running. Most tests first call the private open(), which finishes the upgrade
 * and clears both records, so that counts start from zero.
 */
#include "net/SocketIoWebSocketTransport.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"
#include "utils/WorkAtExit.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

namespace {

// A WebSocket server spoken by hand: it accepts the upgrade (or answers what the test
// says), writes the frames the test gives it byte for byte, and takes the client's
// frames apart.
class RawWebSocketServer : public QObject
{
public:
    struct Frame
    {
        // The low four bits of a frame's first byte: 0x1 is text, 0x8 close, 0x9 ping and 0xA
        // pong.
        quint8 opcode = 0;
        bool masked = false;
        QByteArray payload;
    };

    RawWebSocketServer()
    {
        // No port is given, so the system picks a free one and url() asks the server which it was.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            // One connection is kept at a time. The pointer is null until the client has
            // connected, so write() may be called only after that.
            peer = m_server.nextPendingConnection();
            // Without this, small writes could be held back and merged, and the tests that send
            // byte by byte would lose their purpose.
            peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(peer, &QTcpSocket::readyRead, this, &RawWebSocketServer::onReadyRead);
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/socket.io/?EIO=4").arg(m_server.serverPort())); }

    // A frame as a server writes it: unmasked unless asked, with its length in the
    // shortest form (or the one declared).
    static QByteArray frame(quint8 first, const QByteArray &payload, bool masked = false)
    {
        QByteArray out;
        // The first byte goes out as given, so tests can build frames that break the rules. Its
        // top bit marks the last frame of a message: 0x81 is a whole text message, 0x01 starts
        // one, 0x00 continues it and 0x80 ends it.
        out.append(char(first));
        const char maskBit = masked ? char(0x80) : char(0);
        const qsizetype size = payload.size();
        if (size < 126) {
            // Lengths up to 125 fit beside the mask bit; 126 and 127 announce a longer length
            // field instead.
            out.append(char(maskBit | size));
        } else if (size <= 0xFFFF) {
            // A two-byte length follows, high byte first: 1001 bytes give 126, 0x03, 0xE9.
            out.append(char(maskBit | 126));
            out.append(char(size >> 8));
            out.append(char(size & 0xFF));
        } else {
            // An eight-byte length follows, high byte first: 300001 bytes end in 0x04, 0x93, 0xE1
            // after five zero bytes.
            out.append(char(maskBit | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                out.append(char((quint64(size) >> shift) & 0xFF));
        }
        if (!masked)
            return out + payload;
        // Masking XORs the payload with four key bytes in turn, so the text 4x becomes 5z. A fixed
        // key is enough, since a masked server frame is sent only to be refused.
        const char mask[4] = {1, 2, 3, 4};
        out.append(mask, 4);
        for (qsizetype i = 0; i < size; ++i)
            out.append(char(payload.at(i) ^ mask[i & 3]));
        return out;
    }

    void write(const QByteArray &bytes, int pieceSize = 0)
    {
        if (pieceSize <= 0) {
            peer->write(bytes);
            peer->flush();
            return;
        }
        for (qsizetype at = 0; at < bytes.size(); at += pieceSize) {
            peer->write(bytes.mid(at, pieceSize));
            peer->flush();
            // Waiting runs the event loop, which lets the transport read one piece before the next
            // is written.
            QTest::qWait(1);
        }
    }

    // The client's frames so far, unmasked.
    QList<Frame> frames() const
    {
        // The whole buffer is parsed afresh on each call, so a frame keeps its index until
        // clearReceived(). An incomplete frame at the end is left out and shows up in a later
        // call, once its bytes have arrived.
        QList<Frame> out;
        qsizetype at = 0;
        const auto byte = [this](qsizetype i) { return quint8(m_received.at(i)); };
        while (at + 2 <= m_received.size()) {
            Frame frame;
            frame.opcode = byte(at) & 0x0F;
            frame.masked = (byte(at + 1) & 0x80) != 0;
            quint64 length = byte(at + 1) & 0x7F;
            qsizetype header = 2;
            if (length == 126) {
                // The length field itself may still be on its way, so its bytes are checked for
                // before they are read.
                if (at + 4 > m_received.size())
                    break;
                length = (quint64(byte(at + 2)) << 8) | byte(at + 3);
                header = 4;
            } else if (length == 127) {
                if (at + 10 > m_received.size())
                    break;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | byte(at + 2 + i);
                header = 10;
            }
            const qsizetype maskAt = at + header;
            // The four key bytes stand between the length and the payload, and only in a masked
            // frame.
            const qsizetype payloadAt = maskAt + (frame.masked ? 4 : 0);
            if (payloadAt + qsizetype(length) > m_received.size())
                break;
            for (qsizetype i = 0; i < qsizetype(length); ++i) {
                char c = m_received.at(payloadAt + i);
                if (frame.masked)
                    c = char(c ^ m_received.at(maskAt + (i & 3)));
                frame.payload.append(c);
            }
            out.append(frame);
            at = payloadAt + qsizetype(length);
        }
        return out;
    }

    // To be called only when the last frame has arrived whole; otherwise the next parse would
    // start in the middle of it.
    void clearReceived() { m_received.clear(); }

    QTcpSocket *peer = nullptr;
    QByteArray request;
    // What the upgrade is answered with; empty: the proper answer.
    QByteArray reply;
    // Set once the request head is complete, whatever the answer is. From then on incoming bytes
    // are taken as frames and no longer as HTTP.
    bool upgraded = false;

private:
    void onReadyRead()
    {
        if (upgraded) {
            m_received += peer->readAll();
            return;
        }
        // The head can arrive over several reads, so it is gathered until the blank line that ends
        // it.
        request += peer->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        QByteArray key;
        // The header name is matched in lower case, but the key is cut from the untouched line
        // because base64 depends on case. Splitting at the line feed leaves a carriage return,
        // which trimmed() removes.
        for (const QByteArray &line : request.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(int(qstrlen("sec-websocket-key:"))).trimmed();
        }
        // The proof the WebSocket standard asks of a server: the client's key with a fixed string
        // appended, hashed with SHA-1 and written in base64.
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
        upgraded = true;
        if (!reply.isEmpty()) {
            // ACCEPT in a test's reply is a placeholder for the value that fits this connection's
            // key, which the test cannot know beforehand. A reply without it goes out unchanged.
            peer->write(QByteArray(reply).replace("ACCEPT", accept));
            return;
        }
        peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: "
                    + accept + "\r\n\r\n");
    }

    QTcpServer m_server;
    QByteArray m_received;
};

// What one transport reported.
struct Events
{
    explicit Events(SocketIoTransport *transport)
    {
        QObject::connect(transport, &SocketIoTransport::packetReceived,
                         [this](const QByteArray &packet) { packets.append(packet); });
        QObject::connect(transport, &SocketIoTransport::failed,
                         [this](bool opened) { log.append(opened ? "failed:opened" : "failed"); });
        QObject::connect(transport, &SocketIoTransport::closedByPeer, [this]() { log.append("closed"); });
    }
    QList<QByteArray> packets;
    // How the link ended, in order of arrival. Comparing the whole list also shows that an ending
    // was reported once and no other came with it.
    QStringList log;
};

// The status is the first two bytes of a close frame's payload, high byte first: 0x03 0xE9 gives 3
// * 256 + 233 = 1001. A payload too short to hold one gives 0.
quint16 statusOf(const RawWebSocketServer::Frame &frame)
{
    if (frame.payload.size() < 2)
        return 0;
    return quint16((quint8(frame.payload.at(0)) << 8) | quint8(frame.payload.at(1)));
}

} // namespace

class SocketIoWebSocketTransportTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<RawWebSocketServer>();
        // Held by a QPointer because the transport deletes itself after close(); the pointer then
        // turns null, and the delete in cleanup() does nothing.
        m_transport = new SocketIoWebSocketTransport;
        m_events = std::make_unique<Events>(m_transport);
    }

    void cleanup()
    {
        m_events.reset();
        delete m_transport.data();
        m_server.reset();
    }

    void upgradesWithAProperRequest()
    {
        open();
        QVERIFY(m_server->request.startsWith("GET /socket.io/?EIO=4 HTTP/1.1\r\n"));
        const QByteArray request = m_server->request.toLower();
        QVERIFY(request.contains("\r\nupgrade: websocket\r\n"));
        QVERIFY(request.contains("\r\nconnection: upgrade\r\n"));
        QVERIFY(request.contains("\r\nsec-websocket-version: 13\r\n"));
        QVERIFY(request.contains(QByteArray("\r\nhost: 127.0.0.1:") + QByteArray::number(m_server->url().port())));
        // The second packet is 40000 times four bytes, 160000 in all, which makes the client write
        // an eight-byte length.
        m_transport->send({"40", QByteArray("4界").repeated(40000)});
        QTRY_COMPARE(m_server->frames().size(), 2);
        // A client has to mask its frames, and each packet must go out as one text message of its
        // own.
        for (const RawWebSocketServer::Frame &frame : m_server->frames()) {
            QVERIFY(frame.masked);
            QCOMPARE(frame.opcode, quint8(0x1));
        }
        QCOMPARE(m_server->frames().at(0).payload, QByteArray("40"));
        QCOMPARE(m_server->frames().at(1).payload, QByteArray("4界").repeated(40000));
    }

    // Frames come in pieces of any size, messages in several frames (cut inside a
    // character), with control frames between them: each message comes out whole, as
    // the UTF-8 bytes it was, in order.
    void assemblesMessagesFromFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<QList<QByteArray>>("packets");
        const QByteArray text = "4[\"界🎉é\"]";
        const QByteArray one = RawWebSocketServer::frame(0x81, text);
        QTest::newRow("one frame") << one << 0 << QList<QByteArray>{text};
        // Two messages back to back show that the end of one frame is found exactly and the next
        // one is read from there.
        QTest::newRow("byte by byte") << one + one << 1 << QList<QByteArray>{text, text};
        // The text begins with three one-byte characters, then one of three bytes and one of four.
        // The cuts after byte 4 and byte 8 therefore fall inside the three-byte and the four-byte
        // character.
        const QByteArray split = RawWebSocketServer::frame(0x01, text.left(4))
                                 + RawWebSocketServer::frame(0x00, text.mid(4, 4))
                                 + RawWebSocketServer::frame(0x80, text.mid(8));
        QTest::newRow("three frames, cut inside characters") << split << 0 << QList<QByteArray>{text};
        QTest::newRow("three frames, byte by byte") << split << 1 << QList<QByteArray>{text};
        const QByteArray ping = RawWebSocketServer::frame(0x89, "hb");
        QTest::newRow("a ping between frames")
            << RawWebSocketServer::frame(0x01, "4a") + ping + RawWebSocketServer::frame(0x80, "b") << 0
            << QList<QByteArray>{"4ab"};
        const QByteArray medium = "4" + QByteArray(1000, 'm');
        const QByteArray large = "4" + QByteArray("界").repeated(100000);
        // Pieces of 7001 bytes do not line up with the frames: the first holds the whole medium
        // message, 1005 bytes with its header, and the start of the large one.
        QTest::newRow("16- and 64-bit lengths")
            << RawWebSocketServer::frame(0x81, medium) + RawWebSocketServer::frame(0x81, large) << 7001
            << QList<QByteArray>{medium, large};
        // The binary payload is no valid UTF-8, yet the link must stay open, and the continuation
        // frame has to be skipped along with its start.
        QTest::newRow("a binary message is skipped")
            << RawWebSocketServer::frame(0x02, "\x01\xff") + RawWebSocketServer::frame(0x80, "\x02")
                   + RawWebSocketServer::frame(0x81, "4after")
            << 0 << QList<QByteArray>{"4after"};
        // The first and last code points around the changes in encoded length and around the
        // surrogate gap: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10000 and U+10FFFF.
        const QByteArray edges =
            "4\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
        QTest::newRow("UTF-8 at its edges") << RawWebSocketServer::frame(0x81, edges) << 1 << QList<QByteArray>{edges};
        // An empty text message is still a message and comes out as an empty packet.
        QTest::newRow("empty message") << RawWebSocketServer::frame(0x81, {}) << 0 << QList<QByteArray>{QByteArray()};
    }
    void assemblesMessagesFromFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, pieceSize);
        QFETCH(QList<QByteArray>, packets);
        open();
        m_server->write(bytes, pieceSize);
        QTRY_COMPARE(m_events->packets.size(), packets.size());
        QCOMPARE(m_events->packets, packets);
        // Leaves time for a late ending to be reported, which an immediate check of the log would
        // miss.
        QTest::qWait(50);
        QCOMPARE(m_events->log, QStringList{});
        // A ping is answered with its own payload.
        if (bytes.contains(RawWebSocketServer::frame(0x89, "hb"))) {
            QTRY_COMPARE(m_server->frames().size(), 1);
            QCOMPARE(m_server->frames().at(0).opcode, quint8(0xA));
            QCOMPARE(m_server->frames().at(0).payload, QByteArray("hb"));
        }
    }

    // A server that breaks the protocol gets the status the protocol names, and the link
    // ends as when the server closes it; nothing of the faulty message comes out.
    void endsALinkThatBreaksTheProtocol_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        // Status 1007 stands for text that is not valid UTF-8, 1002 for a broken protocol rule and
        // 1009 for a message that is too big.
        QTest::newRow("invalid byte") << RawWebSocketServer::frame(0x81, "4\xff") << 1007;
        QTest::newRow("overlong form") << RawWebSocketServer::frame(0x81, "4\xc0\x80") << 1007;
        // The bytes would decode to U+D800, a surrogate, which UTF-8 does not allow.
        QTest::newRow("surrogate") << RawWebSocketServer::frame(0x81, "4\xed\xa0\x80") << 1007;
        QTest::newRow("past U+10FFFF") << RawWebSocketServer::frame(0x81, "4\xf4\x90\x80\x80") << 1007;
        // Each frame is a valid beginning, so the missing third byte can be noticed only where the
        // message ends. The bytes of the next message must not be used to complete the character.
        QTest::newRow("character cut at the end")
            << RawWebSocketServer::frame(0x01, "4\xe7") + RawWebSocketServer::frame(0x80, "\x95")
                   + RawWebSocketServer::frame(0x81, "4\xe7\x95")
            << 1007;
        QTest::newRow("masked frame") << RawWebSocketServer::frame(0x81, "4x", true) << 1002;
        // 0xC1 is a final text frame with the first reserved bit set, which only an agreed
        // extension may use.
        QTest::newRow("reserved bit") << RawWebSocketServer::frame(0xC1, "4x") << 1002;
        QTest::newRow("continuation first") << RawWebSocketServer::frame(0x80, "4x") << 1002;
        QTest::newRow("new message inside one")
            << RawWebSocketServer::frame(0x01, "4x") + RawWebSocketServer::frame(0x81, "4y") << 1002;
        // 0x09 is a ping without the final bit, but control frames may not be split.
        QTest::newRow("fragmented ping") << RawWebSocketServer::frame(0x09, "x") << 1002;
        QTest::newRow("unknown opcode") << RawWebSocketServer::frame(0x83, "x") << 1002;
        // The length is passed explicitly, and 0x7F selects the eight-byte length field. No
        // payload follows, so the refusal has to come from the announced size alone.
        QByteArray huge("\x81\x7f", 2);
        huge += QByteArray::fromHex("0000010000000000"); // 1 TiB announced
        QTest::newRow("message too large") << huge << 1009;
    }
    void endsALinkThatBreaksTheProtocol()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        open();
        m_server->write(bytes);
        QTRY_COMPARE(m_events->log, QStringList{"closed"});
        QVERIFY(m_events->packets.isEmpty());
        // The close must be the only frame the client sends in return.
        QTRY_COMPARE(m_server->frames().size(), 1);
        QCOMPARE(m_server->frames().at(0).opcode, quint8(0x8));
        QCOMPARE(statusOf(m_server->frames().at(0)), quint16(status));
        QTRY_COMPARE(m_server->peer->state(), QAbstractSocket::UnconnectedState);
    }

    void answersTheServersClose()
    {
        open();
        m_server->write(RawWebSocketServer::frame(0x81, "4before")
                        + RawWebSocketServer::frame(0x88, QByteArray("\x03\xe9", 2)));
        QTRY_COMPARE(m_events->log, QStringList{"closed"});
        QCOMPARE(m_events->packets, QList<QByteArray>{"4before"});
        QTRY_COMPARE(m_server->frames().size(), 1);
        QCOMPARE(m_server->frames().at(0).opcode, quint8(0x8));
        QCOMPARE(statusOf(m_server->frames().at(0)), quint16(1001));
        // Sending after the end is dropped silently: the close stays the only frame the server
        // receives.
        m_transport->send({"4late"});
        QTest::qWait(50);
        QCOMPARE(m_server->frames().size(), 1);
    }

    // Nothing is read past the end of the link: frames that came in the same read as the
    // server's close, or behind a frame that broke the protocol, never come out.
    void readsNothingPastTheEnd_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<int>("status");
        QTest::newRow("the server's close") << RawWebSocketServer::frame(0x88, QByteArray("\x03\xe9", 2)) << 1001;
        QTest::newRow("a masked frame") << RawWebSocketServer::frame(0x81, "4x", true) << 1002;
        QTest::newRow("a text frame that is no UTF-8") << RawWebSocketServer::frame(0x81, "4\xff") << 1007;
    }
    void readsNothingPastTheEnd()
    {
        QFETCH(QByteArray, end);
        QFETCH(int, status);
        open();
        // Everything goes out in one write, so the frames behind the ending are likely to be in
        // the transport's buffer already when it stops.
        m_server->write(RawWebSocketServer::frame(0x81, "4before") + end + RawWebSocketServer::frame(0x81, "4after")
                        + RawWebSocketServer::frame(0x89, "hb"));
        QTRY_COMPARE(m_events->log, QStringList{"closed"});
        QTest::qWait(50);
        QCOMPARE(m_events->packets, QList<QByteArray>{"4before"});
        // The close is the last frame sent: the ping behind it is not answered.
        QCOMPARE(m_server->frames().size(), 1);
        QCOMPARE(m_server->frames().at(0).opcode, quint8(0x8));
        QCOMPARE(statusOf(m_server->frames().at(0)), quint16(status));
    }

    // An upgrade's answer is read whatever the case of its names and tokens, and the frames
    // that arrive together with it are read with it, not left waiting for more bytes.
    void readsFramesThatCameWithTheUpgrade_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("as usually written")
            << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: ACCEPT\r\n\r\n");
        // Connection is a list here, so the upgrade token must be found among others. The
        // extensions header is present but names none, which is no reason to refuse.
        QTest::newRow("in any case") << QByteArray(
            "HTTP/1.1 101 Switching Protocols\r\nUPGRADE: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
            "sec-websocket-accept: ACCEPT\r\nSEC-WEBSOCKET-EXTENSIONS:\r\n\r\n");
    }
    void readsFramesThatCameWithTheUpgrade()
    {
        QFETCH(QByteArray, head);
        // Head and frames leave in a single write. The helper open() is not used, as it would send
        // a frame of its own and hide a transport that waits for more bytes.
        m_server->reply = head + RawWebSocketServer::frame(0x81, "0open") + RawWebSocketServer::frame(0x81, "40");
        m_transport->open(m_server->url());
        QTRY_COMPARE(m_events->packets, (QList<QByteArray>{"0open", "40"}));
        QCOMPARE(m_events->log, QStringList{});
        m_transport->send({"2probe"});
        QTRY_COMPARE(m_server->frames().size(), 1);
        QCOMPARE(m_server->frames().at(0).payload, QByteArray("2probe"));
    }

    // close(): what was sent before goes out first, then the close frame; the transport
    // stays until the server answers it (or a while), reports nothing more, and the end
    // of the program waits for it meanwhile.
    void closesAfterWhatWasSent_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("pushing");
        QTest::newRow("answered") << true << false;
        QTest::newRow("never answered") << false << false;
        QTest::newRow("answered while a large message arrives") << true << true;
    }
    void closesAfterWhatWasSent()
    {
        QFETCH(bool, answered);
        QFETCH(bool, pushing);
        open();
        // The start of an 8 MB message, whose rest comes after the close.
        const QByteArray message = RawWebSocketServer::frame(0x81, "4" + QByteArray(8 * 1024 * 1024, 'x'));
        if (pushing)
            m_server->write(message.left(1024 * 1024));
        m_transport->send({"4one", "4two"});
        m_transport->close();
        // The two packets come first and the close last, which shows that close() does not
        // overtake what is still queued.
        QTRY_COMPARE(m_server->frames().size(), 3);
        QCOMPARE(m_server->frames().at(0).payload, QByteArray("4one"));
        QCOMPARE(m_server->frames().at(1).payload, QByteArray("4two"));
        QCOMPARE(m_server->frames().at(2).opcode, quint8(0x8));
        QCOMPARE(statusOf(m_server->frames().at(2)), quint16(1000));
        // Nothing has answered the close yet, so the transport must still exist and be counted as
        // unfinished work.
        QVERIFY(m_transport);
        QVERIFY(WorkAtExit::disconnectPacketsUnderWay() >= 1);
        if (answered) {
            // The server's close stands behind the rest of the message, so the transport has to
            // keep reading through those megabytes to reach it.
            if (pushing)
                m_server->write(message.mid(1024 * 1024), 1024 * 1024);
            m_server->write(RawWebSocketServer::frame(0x88, QByteArray("\x03\xe8", 2)));
            QTRY_VERIFY_WITH_TIMEOUT(!m_transport, 1500);
        } else {
            // With no answer at all, the transport must give up by itself within this time.
            QTRY_VERIFY_WITH_TIMEOUT(!m_transport, 4000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(WorkAtExit::disconnectPacketsUnderWay(), 0, 1500);
        // The large message was completed only after close(), so it must not come out, and an
        // ending the program asked for is not reported either.
        QVERIFY(m_events->packets.isEmpty());
        QCOMPARE(m_events->log, QStringList{});
    }

    // An answer that is not a WebSocket upgrade fails the link as never opened.
    void refusesAnythingButAnUpgrade_data()
    {
        QTest::addColumn<QByteArray>("reply");
        const QByteArray good = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n";
        // The other headers are right in this row, so the status line alone must cause the
        // refusal.
        QTest::newRow("not 101") << "HTTP/1.1 200 OK\r\n" + good + "\r\n";
        // The value is well formed but does not belong to the key this client sent.
        QTest::newRow("wrong accept") << QByteArray(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        QTest::newRow("no upgrade header") << QByteArray(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n\r\n");
        QTest::newRow("an extension never offered")
            << "HTTP/1.1 101 Switching Protocols\r\n" + good + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
        // The server neither ends this line nor closes the connection, so the transport itself
        // must stop at some size.
        QTest::newRow("endless header line") << "HTTP/1.1 101 Switching Protocols\r\nX: " + QByteArray(20000, 'a');
        QTest::newRow("closed before the end") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n");
    }
    void refusesAnythingButAnUpgrade()
    {
        QFETCH(QByteArray, reply);
        m_server->reply = reply;
        m_transport->open(m_server->url());
        QTRY_VERIFY(m_server->upgraded);
        // Applies only to the row that is closed before the end: the other heads end in a blank
        // line, and the endless one is over 1000 bytes and must be refused with the connection
        // still open.
        if (!reply.endsWith("\r\n\r\n") && reply.size() < 1000)
            m_server->peer->disconnectFromHost();
        // Plain failed, without opened, because the upgrade never went through.
        QTRY_COMPARE(m_events->log, QStringList{"failed"});
        QVERIFY(m_events->packets.isEmpty());
    }

    // Against Qt's own WebSocket server: it sends a large message in frames of its
    // choosing and pings; the close ends its side with status 1000.
    void talksWithAnotherImplementation()
    {
        QWebSocketServer server(QStringLiteral("other"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QPointer<QWebSocket> peer;
        QByteArray pong;
        QStringList received;
        // The handlers write to local variables by reference, so the peer must not outlive them.
        connect(&server, &QWebSocketServer::newConnection, this, [&]() {
            peer = server.nextPendingConnection();
            connect(peer, &QWebSocket::pong, this, [&](quint64, const QByteArray &payload) { pong = payload; });
            connect(peer, &QWebSocket::textMessageReceived, this, [&](const QString &text) { received.append(text); });
        });
        m_transport->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/socket.io/?EIO=4").arg(server.serverPort())));
        QTRY_VERIFY(peer && peer->state() == QAbstractSocket::ConnectedState);
        // Deletes the peer before the locals its handlers use go away, also when a failed check
        // leaves the function early. The QPointer makes this harmless if the peer is already gone.
        const auto release = qScopeGuard([&peer]() { delete peer.data(); });
        // The repeated character takes three bytes in UTF-8, so the message is 6 MiB and one byte
        // long.
        const QString large = QLatin1Char('4') + QString(2 * 1024 * 1024, QChar(0x754C));
        peer->sendTextMessage(large);
        peer->ping("hb");
        peer->sendTextMessage(QStringLiteral("4after"));
        QTRY_COMPARE_WITH_TIMEOUT(m_events->packets.size(), 2, 20000);
        // The packets are compared as UTF-8 bytes, since the transport passes text on undecoded.
        QCOMPARE(m_events->packets, (QList<QByteArray>{large.toUtf8(), "4after"}));
        QTRY_COMPARE(pong, QByteArray("hb"));
        m_transport->send({"4back", QStringLiteral("4回").toUtf8()});
        QTRY_COMPARE(received, (QStringList{"4back", "4回"}));
        m_transport->close();
        QTRY_VERIFY(!m_transport);
        // A peer that is already gone counts as disconnected too.
        QTRY_VERIFY(!peer || peer->state() == QAbstractSocket::UnconnectedState);
        if (peer)
            QCOMPARE(peer->closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(m_events->log, QStringList{});
    }

private:
    void open()
    {
        m_transport->open(m_server->url());
        QTRY_VERIFY(m_server->upgraded);
        // The server has answered the upgrade, but the client may not have read that answer
        // yet, and it sends nothing before: a frame behind the answer shows it has.
        m_server->write(RawWebSocketServer::frame(0x81, "0open"));
        QTRY_COMPARE(m_events->packets, QList<QByteArray>{"0open"});
        m_events->packets.clear();
        // Opened once the upgrade is through: a frame the client sends then arrives.
        m_transport->send({"2probe"});
        QTRY_COMPARE(m_server->frames().size(), 1);
        QCOMPARE(m_server->frames().at(0).payload, QByteArray("2probe"));
        m_server->clearReceived();
    }

    std::unique_ptr<RawWebSocketServer> m_server;
    QPointer<SocketIoWebSocketTransport> m_transport;
    std::unique_ptr<Events> m_events;
};

// The moc output has to come after the class, whose definition it needs.
VELMORA_TEST(SocketIoWebSocketTransportTest)
#include "SocketIoWebSocketTransportTest.moc"
