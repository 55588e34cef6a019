#include "net/SocketIoWebSocketTransport.h"

#include "net/HttpHead.h"
#include "utils/Log.h"
#include "utils/WorkAtExit.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// How long a closing socket may take to deliver what was sent before it.
constexpr int closingGraceMs = 2000;
// What the upgrade reply may take: a server that sends more is not a WebSocket server.
constexpr qint64 maxReplyLineBytes = 8 * 1024;
constexpr int maxReplyLines = 100;
// Opcodes and close statuses (RFC 6455).
constexpr quint8 opContinuation = 0x0;
constexpr quint8 opText = 0x1;
constexpr quint8 opBinary = 0x2;
constexpr quint8 opClose = 0x8;
constexpr quint8 opPing = 0x9;
constexpr quint8 opPong = 0xA;
constexpr quint16 statusNormal = 1000;
constexpr quint16 statusProtocolError = 1002;
constexpr quint16 statusInvalidText = 1007;
constexpr quint16 statusTooBig = 1009;
constexpr char acceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether a comma-separated header value holds token.
bool hasToken(const QByteArray &value, QByteArrayView token)
{
    const QList<QByteArray> tokens = value.split(',');
    return std::any_of(tokens.cbegin(), tokens.cend(),
                       [token](const QByteArray &each) { return HttpHead::sameName(each.trimmed(), token); });
}

QByteArray statusPayload(quint16 status)
{
    QByteArray payload;
    payload.append(char(status >> 8));
    payload.append(char(status & 0xFF));
    return payload;
}

} // namespace

SocketIoWebSocketTransport::SocketIoWebSocketTransport(QObject *parent) : SocketIoTransport(parent) { }

SocketIoWebSocketTransport::~SocketIoWebSocketTransport() = default;

void SocketIoWebSocketTransport::open(const QUrl &url)
{
    if (m_socket)
        return;
    m_url = url;
    const bool secure = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
    m_socket = new QSslSocket(this);
    // Certificates are always verified; an error ends the link (nothing ignores it).
    QSslConfiguration ssl = m_socket->sslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(ssl);
    connect(m_socket, &QSslSocket::sslErrors, this, [](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        Log::print(QStringLiteral("❌ [SocketIO] TLS 证书校验失败: %1").arg(texts.join(QStringLiteral("; "))));
    });
    if (secure)
        connect(m_socket, &QSslSocket::encrypted, this, &SocketIoWebSocketTransport::onConnected);
    else
        connect(m_socket, &QAbstractSocket::connected, this, &SocketIoWebSocketTransport::onConnected);
    connect(m_socket, &QAbstractSocket::readyRead, this, &SocketIoWebSocketTransport::onReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { onFailure(error == QAbstractSocket::RemoteHostClosedError); });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this]() { onFailure(true); });
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure)
        m_socket->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

void SocketIoWebSocketTransport::onConnected()
{
    if (m_phase != Phase::Connecting)
        return;
    // Engine.IO packets are small and answered one by one (a pong, an event): waiting to
    // fill a segment would add a round trip's worth of delay to each.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::global()->generate(nonce.begin(), nonce.end());
    m_key = nonce.toBase64();

    // Host names the port whenever the address does, the default one too.
    QByteArray request = HttpHead::requestStart("GET", m_url, -1);
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + m_key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n\r\n";
    m_phase = Phase::Upgrading;
    m_socket->write(request);
}

void SocketIoWebSocketTransport::onReadyRead()
{
    if (m_phase == Phase::Upgrading)
        readUpgradeReply();
    // The frames that came behind an accepted reply are read at once.
    if (m_phase == Phase::Open || m_phase == Phase::Closing)
        readFrames();
}

void SocketIoWebSocketTransport::readUpgradeReply()
{
    while (m_phase == Phase::Upgrading) {
        if (!m_socket->canReadLine()) {
            if (m_socket->bytesAvailable() > maxReplyLineBytes)
                break;
            return;
        }
        const QByteArray line = m_socket->readLine(maxReplyLineBytes).trimmed();
        if (!line.isEmpty()) {
            m_head += line + '\n';
            if (m_head.count('\n') > maxReplyLines)
                break;
            continue;
        }
        const QList<QByteArray> lines = m_head.split('\n');
        const QList<QByteArray> status = lines.value(0).split(' ');
        if (status.size() < 2 || !status.at(0).startsWith("HTTP/") || status.at(1) != "101")
            break;
        bool upgrade = false;
        bool connection = false;
        bool accepted = false;
        bool extensions = false;
        const QByteArray expected = QCryptographicHash::hash(m_key + acceptGuid, QCryptographicHash::Sha1).toBase64();
        for (const QByteArray &header : lines.mid(1)) {
            const qsizetype colon = header.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = header.left(colon).trimmed();
            const QByteArray value = header.mid(colon + 1).trimmed();
            if (HttpHead::sameName(name, "Upgrade"))
                upgrade = HttpHead::sameName(value, "websocket");
            else if (HttpHead::sameName(name, "Connection"))
                connection = hasToken(value, "upgrade");
            else if (HttpHead::sameName(name, "Sec-WebSocket-Accept"))
                accepted = value == expected;
            else if (HttpHead::sameName(name, "Sec-WebSocket-Extensions") && !value.isEmpty())
                extensions = true; // none was offered
        }
        if (!upgrade || !connection || !accepted || extensions)
            break;
        m_head.clear();
        m_phase = Phase::Open;
        m_opened = true;
        return;
    }
    Log::print(QStringLiteral("❌ [SocketIO] 服务器未接受 WebSocket 升级"));
    m_phase = Phase::Ended;
    m_socket->abort();
    onFailure(false); // never opened
}

void SocketIoWebSocketTransport::readFrames()
{
    while (m_phase == Phase::Open || m_phase == Phase::Closing) {
        if (!m_inFrame) {
            // The header: two bytes, then the extended length and a mask key if any.
            if (m_head.size() < 2)
                m_head += m_socket->read(2 - m_head.size());
            if (m_head.size() < 2)
                return;
            const auto second = quint8(m_head.at(1));
            const int lengthCode = second & 0x7F;
            const qsizetype needed = 2
                                     + (lengthCode == 126   ? 2
                                        : lengthCode == 127 ? 8
                                                            : 0)
                                     + ((second & 0x80) ? 4 : 0);
            if (m_head.size() < needed)
                m_head += m_socket->read(needed - m_head.size());
            if (m_head.size() < needed)
                return;
            const auto first = quint8(m_head.at(0));
            const auto *bytes = reinterpret_cast<const quint8 *>(m_head.constData());
            quint64 length = quint64(lengthCode);
            if (lengthCode == 126) {
                length = (quint64(bytes[2]) << 8) | bytes[3];
            } else if (lengthCode == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | bytes[i];
            }
            m_head.clear();
            m_opcode = first & 0x0F;
            m_final = (first & 0x80) != 0;
            const bool control = (m_opcode & 0x8) != 0;
            if ((first & 0x70) != 0) {
                failProtocol(statusProtocolError, QStringLiteral("保留位已置位"));
                return;
            }
            // A server never masks its frames.
            if ((second & 0x80) != 0) {
                failProtocol(statusProtocolError, QStringLiteral("服务器的帧带掩码"));
                return;
            }
            if (control) {
                if ((m_opcode != opClose && m_opcode != opPing && m_opcode != opPong) || !m_final || length > 125) {
                    failProtocol(statusProtocolError, QStringLiteral("无效的控制帧"));
                    return;
                }
                m_control.clear();
            } else {
                const bool continuation = m_opcode == opContinuation;
                if ((m_opcode != opText && m_opcode != opBinary && !continuation) || continuation != m_inMessage) {
                    failProtocol(statusProtocolError, QStringLiteral("无效的数据帧"));
                    return;
                }
                if (length > quint64(maxMessageBytes) || m_message.size() + qint64(length) > maxMessageBytes) {
                    failProtocol(statusTooBig, QStringLiteral("消息过大"));
                    return;
                }
                if (!continuation) {
                    m_inMessage = true;
                    m_messageOpcode = m_opcode;
                    m_message.clear();
                    m_binaryBytes = 0;
                    m_utf8Pending = 0;
                    m_utf8Low = 0x80;
                    m_utf8High = 0xBF;
                }
                // Read in place: the message grows to what the frame announces, and at
                // least doubles when a later frame of it needs more, so a message in many
                // frames is not copied once per frame.
                const qsizetype total = m_message.size() + qsizetype(length);
                if (m_phase == Phase::Open && m_messageOpcode == opText && total > m_message.capacity())
                    m_message.reserve(m_message.isEmpty() ? total
                                                          : qMax(total, qsizetype(qMin(2 * qint64(m_message.capacity()),
                                                                                       maxMessageBytes))));
            }
            m_remaining = qint64(length);
            m_inFrame = true;
        }
        while (m_remaining > 0) {
            const qint64 available = m_socket->bytesAvailable();
            if (available <= 0)
                return;
            const qint64 take = qMin(available, m_remaining);
            qint64 got = 0;
            if ((m_opcode & 0x8) != 0) {
                const QByteArray part = m_socket->read(take);
                m_control += part;
                got = part.size();
            } else if (m_phase != Phase::Open || m_messageOpcode != opText) {
                // A closing link's messages and binary ones are not kept.
                got = m_socket->skip(take);
                m_binaryBytes += got;
            } else {
                const qsizetype old = m_message.size();
                m_message.resize(old + qsizetype(take));
                got = m_socket->read(m_message.data() + old, take);
                m_message.resize(old + qsizetype(qMax<qint64>(got, 0)));
                if (got > 0 && !checkUtf8(m_message.constData() + old, qsizetype(got))) {
                    failProtocol(statusInvalidText, QStringLiteral("文本帧不是有效的 UTF-8"));
                    return;
                }
            }
            if (got <= 0)
                return;
            m_remaining -= got;
        }
        m_inFrame = false;
        onFrameEnd();
    }
}

void SocketIoWebSocketTransport::onFrameEnd()
{
    switch (m_opcode) {
    case opPing:
        if (m_phase == Phase::Open)
            sendFrame(opPong, m_control);
        return;
    case opPong:
        return;
    case opClose:
        if (m_phase == Phase::Closing) {
            // The answer to ours: the server has read everything sent before it.
            onClosed();
            return;
        }
        // The server ends the link: answered with its own status, as the protocol asks.
        sendFrame(opClose, m_control.size() >= 2 ? m_control.left(2) : QByteArray());
        m_socket->disconnectFromHost();
        onFailure(true);
        return;
    default:
        break;
    }
    if (!m_final)
        return;
    m_inMessage = false;
    if (m_phase != Phase::Open)
        return;
    if (m_messageOpcode == opBinary) {
        Log::print(QStringLiteral("⚠️ [SocketIO] 收到不支持的二进制帧（%1 字节），已忽略")
                       .arg(m_binaryBytes));
        return;
    }
    if (m_utf8Pending != 0) {
        failProtocol(statusInvalidText, QStringLiteral("文本帧不是有效的 UTF-8"));
        return;
    }
    // The socket keeps no share of what it hands on: a push of 50 MB is released by the
    // last one who reads it.
    const QByteArray packet = std::exchange(m_message, QByteArray());
    if (!m_finished)
        Q_EMIT packetReceived(packet);
}

bool SocketIoWebSocketTransport::checkUtf8(const char *data, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    qsizetype i = 0;
    while (i < size) {
        if (m_utf8Pending == 0) {
            // Plain ASCII, eight bytes at a time.
            while (i + 8 <= size) {
                quint64 word;
                std::memcpy(&word, bytes + i, 8);
                if (word & 0x8080808080808080ULL)
                    break;
                i += 8;
            }
            if (i >= size)
                break;
            const quint8 byte = bytes[i++];
            if (byte < 0x80)
                continue;
            m_utf8Low = 0x80;
            m_utf8High = 0xBF;
            if (byte >= 0xC2 && byte <= 0xDF) {
                m_utf8Pending = 1;
            } else if (byte == 0xE0) {
                m_utf8Pending = 2;
                m_utf8Low = 0xA0; // no overlong forms
            } else if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
                m_utf8Pending = 2;
            } else if (byte == 0xED) {
                m_utf8Pending = 2;
                m_utf8High = 0x9F; // no surrogates
            } else if (byte == 0xF0) {
                m_utf8Pending = 3;
                m_utf8Low = 0x90;
            } else if (byte >= 0xF1 && byte <= 0xF3) {
                m_utf8Pending = 3;
            } else if (byte == 0xF4) {
                m_utf8Pending = 3;
                m_utf8High = 0x8F; // nothing past U+10FFFF
            } else {
                return false;
            }
            continue;
        }
        const quint8 byte = bytes[i++];
        if (byte < m_utf8Low || byte > m_utf8High)
            return false;
        --m_utf8Pending;
        m_utf8Low = 0x80;
        m_utf8High = 0xBF;
    }
    return true;
}

void SocketIoWebSocketTransport::sendFrame(quint8 opcode, const QByteArray &payload)
{
    const qsizetype size = payload.size();
    QByteArray frame;
    frame.reserve(size + 14);
    frame.append(char(0x80 | opcode)); // always the final (and only) frame of its message
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(size) >> shift) & 0xFF));
    }
    // Every frame from a client is masked.
    const quint32 key = QRandomGenerator::global()->generate();
    const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    frame.append(mask, 4);
    const qsizetype start = frame.size();
    frame.resize(start + size);
    char *out = frame.data() + start;
    const char *in = payload.constData();
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(in[i] ^ mask[i & 3]);
    m_socket->write(frame);
}

void SocketIoWebSocketTransport::send(const QList<QByteArray> &packets)
{
    if (m_finished || m_phase != Phase::Open)
        return;
    for (const QByteArray &packet : packets)
        sendFrame(opText, packet);
}

void SocketIoWebSocketTransport::close()
{
    const bool live = m_phase == Phase::Open && !m_finished;
    m_finished = true;
    // Outlive the socket that dropped this transport until the close handshake has
    // carried the last frames (a DISCONNECT packet) out.
    setParent(nullptr);
    if (!live) {
        if (m_phase != Phase::Closing) {
            m_phase = Phase::Ended;
            if (m_socket)
                m_socket->abort();
        }
        deleteLater();
        return;
    }
    // A link ended right after its close frame would be reset by a process that ends
    // while it still has unread data in it (a ping, an event on its way), and the reset
    // can take the unsent DISCONNECT packet with it: the server would report a transport
    // error instead of the client's disconnect. So the link stays open until the server
    // answers the close: then it has read everything sent before. The end of the program
    // waits for that answer.
    m_phase = Phase::Closing;
    setObjectName(QStringLiteral("SocketIO websocket 断开"));
    WorkAtExit::awaitDisconnectPacket(this);
    QTimer::singleShot(closingGraceMs, this, &QObject::deleteLater);
    sendFrame(opClose, statusPayload(statusNormal));
    m_socket->flush();
}

void SocketIoWebSocketTransport::onClosed()
{
    m_phase = Phase::Ended;
    if (m_socket)
        m_socket->disconnectFromHost();
    WorkAtExit::disconnectPacketDelivered(this);
    deleteLater();
}

void SocketIoWebSocketTransport::failProtocol(quint16 status, const QString &problem)
{
    if (m_phase == Phase::Closing) {
        onClosed();
        return;
    }
    Log::print(QStringLiteral("⚠️ [SocketIO] WebSocket 协议错误（%1），连接已关闭").arg(problem));
    sendFrame(opClose, statusPayload(status));
    m_phase = Phase::Ended;
    m_socket->disconnectFromHost();
    // As when the server ends the link: the socket reports it closed.
    onFailure(true);
}

void SocketIoWebSocketTransport::onFailure(bool remoteClosed)
{
    if (m_phase == Phase::Closing) {
        onClosed();
        return;
    }
    m_phase = Phase::Ended;
    if (m_finished)
        return;
    m_finished = true;
    if (remoteClosed && m_opened)
        Q_EMIT closedByPeer();
    else
        Q_EMIT failed(m_opened);
}
