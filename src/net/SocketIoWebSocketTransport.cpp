#include "net/SocketIoWebSocketTransport.h"

#include "utils/Log.h"
#include "utils/WorkAtExit.h"

#include <QAbstractSocket>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QWebSocket>

namespace {

// How long a closing socket may take to deliver what was sent before it.
constexpr int closingGraceMs = 2000;

// A client's close frame: status 1000 (normal closure), masked as every frame from a
// client must be.
QByteArray maskedCloseFrame()
{
    const quint32 key = QRandomGenerator::global()->generate();
    const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
    const char status[2] = {char(0x03), char(0xE8)};
    QByteArray frame;
    frame.append(char(0x88));     // final fragment, opcode close
    frame.append(char(0x80 | 2)); // masked, two payload bytes
    frame.append(mask, 4);
    frame.append(char(status[0] ^ mask[0]));
    frame.append(char(status[1] ^ mask[1]));
    return frame;
}

} // namespace

SocketIoWebSocketTransport::SocketIoWebSocketTransport(QObject *parent) : SocketIoTransport(parent) { }

SocketIoWebSocketTransport::~SocketIoWebSocketTransport() = default;

void SocketIoWebSocketTransport::open(const QUrl &url)
{
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Certificates are always verified; an error ends the link (nothing ignores it).
    QSslConfiguration ssl = m_socket->sslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(ssl);

    connect(m_socket, &QWebSocket::connected, this, [this]() { m_opened = true; });
    connect(m_socket, &QWebSocket::textMessageReceived, this, &SocketIoWebSocketTransport::onTextMessage);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [](const QByteArray &message) {
        Log::print(QStringLiteral("⚠️ [SocketIO] 收到不支持的二进制帧（%1 字节），已忽略")
                       .arg(message.size()));
    });
    connect(m_socket, &QWebSocket::sslErrors, this, [](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        Log::print(QStringLiteral("❌ [SocketIO] TLS 证书校验失败: %1").arg(texts.join(QStringLiteral("; "))));
    });
    // Qt 6.4 names the error signal error(), overloaded with the getter.
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError error) { onFailure(error == QAbstractSocket::RemoteHostClosedError); });
    connect(m_socket, &QWebSocket::disconnected, this, [this]() { onFailure(true); });
    m_socket->open(url);
}

void SocketIoWebSocketTransport::send(const QList<QByteArray> &packets)
{
    if (m_finished || !m_socket)
        return;
    for (const QByteArray &packet : packets)
        m_socket->sendTextMessage(QString::fromUtf8(packet));
}

void SocketIoWebSocketTransport::close()
{
    m_finished = true;
    // Outlive the socket that dropped this transport until the close handshake has
    // carried the last frames (a DISCONNECT packet) out.
    setParent(nullptr);
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        deleteLater();
        return;
    }
    m_socket->disconnect(this);
    connect(m_socket, &QWebSocket::disconnected, this, [this]() {
        WorkAtExit::disconnectPacketDelivered(this);
        deleteLater();
    });
    QTimer::singleShot(closingGraceMs, this, &QObject::deleteLater);
    // QWebSocket::close() ends the TCP link right after its close frame. A process that
    // ends then resets a link that still has unread data in it (a ping, an event on its
    // way), and the reset can take the unsent DISCONNECT packet with it: the server
    // reports a transport error instead of the client's disconnect. So the close frame goes
    // out on the link under the socket, which stays open until the server answers it:
    // then the server has read everything sent before, and the socket, seeing the
    // answer, ends the link. The end of the program waits for that answer.
    auto *link = m_socket->findChild<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly);
    if (!link || link->state() != QAbstractSocket::ConnectedState) {
        m_socket->flush();
        m_socket->close();
        m_socket->flush();
        return;
    }
    setObjectName(QStringLiteral("SocketIO websocket 断开"));
    WorkAtExit::awaitDisconnectPacket(this);
    m_socket->flush();
    link->write(maskedCloseFrame());
    link->flush();
}

void SocketIoWebSocketTransport::onTextMessage(const QString &message)
{
    if (m_finished)
        return;
    Q_EMIT packetReceived(message.toUtf8());
}

void SocketIoWebSocketTransport::onFailure(bool remoteClosed)
{
    if (m_finished)
        return;
    m_finished = true;
    if (remoteClosed && m_opened)
        Q_EMIT closedByPeer();
    else
        Q_EMIT failed(m_opened);
}
