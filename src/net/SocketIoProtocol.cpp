/*
 * Translates between Engine.IO or Socket.IO wire text and typed values. A long-polling body is cut
 * up by splitPayload, decodeEngine takes the type digit off one packet, and the text left over is
 * in the form that decodeHandshake or decode reads; eventOf then takes the name and arguments out
 * of a decoded event. The encoders go the other way. Nothing is kept between calls, and a decoder
 * that refuses its input returns nullopt after storing a short reason where the caller asked for
 * one.
 */
#include "net/SocketIoProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace SocketIoProtocol {

namespace {

void setProblem(QString *problem, const QString &text)
{
    // The public decoders default this pointer to null, so a caller that needs no reason passes
    // nothing. It is written only on refusal and keeps its old text on success.
    if (problem)
        *problem = text;
}

// Any JSON value, scalars included (QJsonDocument reads only arrays and objects at
// the top level, so the value is read as the one element of an array).
std::optional<QJsonValue> parseValue(QByteArrayView json, QString *problem)
{
    QByteArray wrapped;
    wrapped.reserve(json.size() + 2);
    wrapped.append('[').append(json.data(), json.size()).append(']');
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    // The size check catches text that is valid only inside the brackets: "1,2" becomes [1,2] with
    // two elements, and empty text becomes [] with none.
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        setProblem(problem, QStringLiteral("invalid JSON"));
        return std::nullopt;
    }
    return document.array().at(0);
}

} // namespace

std::optional<EnginePacket> decodeEngine(QByteArrayView text, QString *problem)
{
    if (text.isEmpty()) {
        setProblem(problem, QStringLiteral("empty packet"));
        return std::nullopt;
    }
    const char type = text.at(0);
    // The digits '0' to '6' are exactly the enumerators of EngineType, so the cast below cannot
    // yield an unnamed value.
    if (type < '0' || type > '6') {
        setProblem(problem, QStringLiteral("unknown Engine.IO packet type"));
        return std::nullopt;
    }
    return EnginePacket{EngineType(type), text.sliced(1)};
}

QByteArray encodeEngine(EngineType type, QByteArrayView data)
{
    QByteArray packet;
    packet.reserve(data.size() + 1);
    packet.append(char(type)).append(data.data(), data.size());
    return packet;
}

QList<QByteArray> splitPayload(const QByteArray &payload)
{
    QList<QByteArray> packets;
    qsizetype start = 0;
    // Empty pieces are dropped. With "2", two separators and "3" (size 4), start goes 0, 2, 3, 5
    // and the result is "2" and "3". The step past end also stops the loop once end is the payload
    // size.
    while (start <= payload.size()) {
        qsizetype end = payload.indexOf(recordSeparator, start);
        if (end < 0)
            end = payload.size();
        if (end > start)
            packets.append(payload.mid(start, end - start));
        start = end + 1;
    }
    return packets;
}

std::optional<Handshake> decodeHandshake(QByteArrayView json, QString *problem)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray());
    const QJsonObject object = document.object();
    const QString sid = object.value(QStringLiteral("sid")).toString();
    // A parse failure gives a null document and a sid that is not a string reads as empty, so this
    // one test covers both.
    if (!document.isObject() || sid.isEmpty()) {
        setProblem(problem, QStringLiteral("invalid handshake"));
        return std::nullopt;
    }
    Handshake handshake;
    handshake.sid = sid;
    // Values outside sane bounds would make the watchdog fire at once or never.
    const auto bounded = [&](const char *key, qint64 fallback, qint64 low, qint64 high) {
        const QJsonValue value = object.value(QLatin1String(key));
        const qint64 number = value.isDouble() ? qint64(value.toDouble()) : fallback;
        // An out-of-range number is replaced by the fallback, not clamped: a pingInterval of
        // 7200000 gives 25000, not 3600000.
        return number < low || number > high ? fallback : number;
    };
    handshake.pingInterval = int(bounded("pingInterval", 25000, 1, 3600000));
    handshake.pingTimeout = int(bounded("pingTimeout", 20000, 1, 3600000));
    handshake.maxPayload = bounded("maxPayload", 1000000, 1, qint64(1) << 40);
    return handshake;
}

// Reads the optional parts in their fixed order, with i marking the next unread character. For
// 51-/admin,7["a"] the count 1 moves i to 3, the namespace /admin to 10 and the id 7 to 11, where
// the JSON starts.
std::optional<Packet> decode(QByteArrayView text, QString *problem)
{
    if (text.isEmpty() || text.at(0) < '0' || text.at(0) > '6') {
        setProblem(problem, QStringLiteral("unknown Socket.IO packet type"));
        return std::nullopt;
    }
    Packet packet;
    packet.type = PacketType(text.at(0) - '0');
    qsizetype i = 1;
    const qsizetype size = text.size();

    if (packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) {
        const qsizetype dash = text.indexOf('-', i);
        bool ok = false;
        // A missing dash (-1) or a missing count (dash equal to i) leaves ok false. A dash found
        // later, inside the JSON, fails in toInt.
        const int count = dash > i ? text.sliced(i, dash - i).toInt(&ok) : 0;
        if (!ok || count < 0) {
            setProblem(problem, QStringLiteral("invalid attachment count"));
            return std::nullopt;
        }
        packet.attachments = count;
        i = dash + 1;
    }

    if (i < size && text.at(i) == '/') {
        // Without a comma the namespace runs to the end, so "0/admin" has no data.
        qsizetype comma = text.indexOf(',', i);
        if (comma < 0)
            comma = size;
        packet.nsp = QString::fromUtf8(text.sliced(i, comma - i));
        i = comma < size ? comma + 1 : size;
    }

    // Digits here are taken as an id whatever the type: "47" is a ConnectError with ackId 7 and no
    // data, not the number 7.
    const qsizetype idStart = i;
    while (i < size && text.at(i) >= '0' && text.at(i) <= '9')
        ++i;
    if (i > idStart) {
        bool ok = false;
        packet.ackId = text.sliced(idStart, i - idStart).toLongLong(&ok);
        // The length limit counts leading zeros too, so sixteen digits are refused even when the
        // value is small.
        if (!ok || i - idStart > 15) {
            setProblem(problem, QStringLiteral("invalid ack id"));
            return std::nullopt;
        }
    }

    if (i < size) {
        const QByteArrayView json = text.sliced(i);
        if (packet.type == PacketType::Event || packet.type == PacketType::BinaryEvent || packet.type == PacketType::Ack
            || packet.type == PacketType::BinaryAck) {
            // The common case, read without the scalar wrapper.
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
            if (error.error != QJsonParseError::NoError || !document.isArray()) {
                setProblem(problem, QStringLiteral("invalid JSON"));
                return std::nullopt;
            }
            packet.data = document.array();
        } else {
            const std::optional<QJsonValue> value = parseValue(json, problem);
            if (!value)
                return std::nullopt;
            packet.data = *value;
        }
    }

    // What each type may carry.
    bool valid = true;
    // Undefined means no data was sent, which differs from a JSON null: "1" passes, "1null" is
    // refused.
    switch (packet.type) {
    case PacketType::Connect:
        valid = packet.data.isUndefined() || packet.data.isObject();
        break;
    case PacketType::Disconnect:
        valid = packet.data.isUndefined();
        break;
    case PacketType::ConnectError:
        valid = packet.data.isUndefined() || packet.data.isObject() || packet.data.isString();
        break;
    case PacketType::Event:
    case PacketType::BinaryEvent:
        valid = packet.data.isArray() && !packet.data.toArray().isEmpty() && packet.data.toArray().at(0).isString();
        break;
    case PacketType::Ack:
    case PacketType::BinaryAck:
        // An ack needs an id, as ackId stays -1 without one: 3["ok"] is refused, while 31[] passes
        // with an empty array.
        valid = packet.ackId >= 0 && packet.data.isArray();
        break;
    }
    if (!valid) {
        setProblem(problem, QStringLiteral("payload does not fit the packet type"));
        return std::nullopt;
    }
    return packet;
}

// This is the Socket.IO part alone; encodeEngine with type Message turns it into "40".
QByteArray encodeConnect()
{
    return QByteArrayLiteral("0");
}

QByteArray encodeDisconnect()
{
    return QByteArrayLiteral("1");
}

QByteArray encodeEvent(const QString &event, const QJsonValue &data)
{
    QJsonArray array;
    array.append(event);
    // The data stays a single argument even when it is an array: event "a" with [1,2] gives
    // 2["a",[1,2]].
    array.append(data);
    const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
    QByteArray packet;
    packet.reserve(json.size() + 1);
    packet.append('2').append(json);
    return packet;
}

std::optional<QPair<QString, QJsonArray>> eventOf(const Packet &packet)
{
    if (packet.type != PacketType::Event && packet.type != PacketType::BinaryEvent)
        return std::nullopt;
    // A default Packet is an Event with Undefined data; toArray then gives an empty array, which
    // the next test refuses.
    QJsonArray args = packet.data.toArray();
    if (args.isEmpty() || !args.at(0).isString())
        return std::nullopt;
    const QString name = args.at(0).toString();
    // Only this local array loses its name; the caller's packet keeps the full one.
    args.removeFirst();
    return QPair<QString, QJsonArray>{name, args};
}

} // namespace SocketIoProtocol
