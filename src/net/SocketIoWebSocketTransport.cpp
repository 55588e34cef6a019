#include "net/SocketIoWebSocketTransport.h"

#include "utils/Log.h"

#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QWebSocket>

namespace {

// How long a closing socket may take to deliver what was sent before it.
constexpr int closingGraceMs = 2000;

} // namespace

SocketIoWebSocketTransport::SocketIoWebSocketTransport(QObject *parent) : SocketIoTransport(parent) {}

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
        Log::print(QStringLiteral("⚠️ [SocketIO] 收到不支持的二进制帧（%1 字节），已忽略").arg(message.size()));
    });
    connect(m_socket, &QWebSocket::sslErrors, this, [](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        Log::print(QStringLiteral("❌ [SocketIO] TLS 证书校验失败: %1").arg(texts.join(QStringLiteral("; "))));
    });
    // Qt 6.4 names the error signal error(), overloaded with the getter.
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this](QAbstractSocket::SocketError error) {
        onFailure(error == QAbstractSocket::RemoteHostClosedError);
    });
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
    if (!m_socket) {
        deleteLater();
        return;
    }
    m_socket->disconnect(this);
    connect(m_socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
    QTimer::singleShot(closingGraceMs, this, &QObject::deleteLater);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        // At exit the event loop may not turn again: what was sent (the DISCONNECT
        // packet) and the close frame go to the system now, not when it next turns.
        m_socket->flush();
        m_socket->close();
        m_socket->flush();
    } else
        deleteLater();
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
