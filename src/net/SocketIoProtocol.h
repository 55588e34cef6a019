#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// The wire formats: Engine.IO v4 packets (one type digit, then data; long-polling
// joins several with the record separator 0x1e) and Socket.IO v5 packets inside
// Engine.IO "message" packets. Decoding never trusts its input: anything malformed
// answers nothing and a short description of what was wrong.
namespace SocketIoProtocol {

enum class EngineType : char {
    Open = '0',
    Close = '1',
    Ping = '2',
    Pong = '3',
    Message = '4',
    Upgrade = '5',
    Noop = '6',
};

enum class PacketType : int {
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    ConnectError = 4,
    BinaryEvent = 5,
    BinaryAck = 6,
};

// The data is a view into the text it was decoded from, valid as long as that text:
// a message of 50 MB is read in place, never copied out of its packet.
struct EnginePacket
{
    EngineType type = EngineType::Noop;
    QByteArrayView data;
};

struct Handshake
{
    QString sid;
    int pingInterval = 25000;
    int pingTimeout = 20000;
    qint64 maxPayload = 1000000;
};

struct Packet
{
    PacketType type = PacketType::Event;
    QString nsp = QStringLiteral("/");
    qint64 ackId = -1;
    int attachments = 0;
    QJsonValue data = QJsonValue::Undefined; // Undefined when the packet carries none
};

inline constexpr char recordSeparator = '\x1e';

std::optional<EnginePacket> decodeEngine(QByteArrayView text, QString *problem = nullptr);
QByteArray encodeEngine(EngineType type, QByteArrayView data = {});
// The long-polling payload: packets joined by the record separator.
QList<QByteArray> splitPayload(const QByteArray &payload);

std::optional<Handshake> decodeHandshake(QByteArrayView json, QString *problem = nullptr);

std::optional<Packet> decode(QByteArrayView text, QString *problem = nullptr);
// "0" / "1" for the default namespace.
QByteArray encodeConnect();
QByteArray encodeDisconnect();
// "2" followed by ["event", data].
QByteArray encodeEvent(const QString &event, const QJsonValue &data);

// An EVENT packet's name and arguments; nothing when the data is not a non-empty
// array starting with a name.
std::optional<QPair<QString, QJsonArray>> eventOf(const Packet &packet);

} // namespace SocketIoProtocol
