#include "net/SocketIoWebSocketTransport.h"

#include "utils/Log.h"
#include "utils/WorkAtExit.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QMutex>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <set>

namespace {

// How long a closing socket may take to deliver what was sent before it.
constexpr int closingGraceMs = 2000;
// How long the end of the application waits for a link thread that is still running.
constexpr int threadEndLimitMs = 1000;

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

// The link threads still running. A transport still closing when the application goes
// (its server never answered the close) would leave its thread running into the
// destruction of what the socket uses: the application's end stops them first.
QMutex runningThreadsMutex;
std::set<QThread *> &runningThreads()
{
    static std::set<QThread *> threads;
    return threads;
}

void stopRunningThreads()
{
    std::set<QThread *> threads;
    {
        const QMutexLocker lock(&runningThreadsMutex);
        threads.swap(runningThreads());
    }
    for (QThread *thread : threads) {
        thread->quit();
        thread->wait(QDeadlineTimer(threadEndLimitMs, Qt::PreciseTimer));
    }
}

void registerThread(QThread *thread)
{
    const QMutexLocker lock(&runningThreadsMutex);
    static const bool routineAdded = []() {
        qAddPostRoutine(stopRunningThreads);
        return true;
    }();
    Q_UNUSED(routineAdded);
    runningThreads().insert(thread);
}

void unregisterThread(QThread *thread)
{
    const QMutexLocker lock(&runningThreadsMutex);
    runningThreads().erase(thread);
}

} // namespace

// The WebSocket itself, on the transport's thread. What it reports reaches the transport
// through queued signals, so in the order it happened.
class SocketIoWebSocketLink : public QObject
{
    Q_OBJECT
public:
    void open(const QUrl &url);
    void send(const QList<QByteArray> &packets);
    // Sends the close after everything sent before; closeAnswered once the server has
    // answered it (or at once when there is no link to close).
    void close();

Q_SIGNALS:
    void opened();
    void packetReceived(const QByteArray &packet);
    void failed(bool remoteClosed);
    void closeAnswered();
    // A line for the log, written on the transport's thread.
    void notice(const QString &line);

private:
    QWebSocket *m_socket = nullptr;
};

void SocketIoWebSocketLink::open(const QUrl &url)
{
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Certificates are always verified; an error ends the link (nothing ignores it).
    QSslConfiguration ssl = m_socket->sslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(ssl);

    connect(m_socket, &QWebSocket::connected, this, &SocketIoWebSocketLink::opened);
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &message) { Q_EMIT packetReceived(message.toUtf8()); });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &message) {
        Q_EMIT notice(QStringLiteral("⚠️ [SocketIO] 收到不支持的二进制帧（%1 字节），已忽略")
                          .arg(message.size()));
    });
    connect(m_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        Q_EMIT notice(QStringLiteral("❌ [SocketIO] TLS 证书校验失败: %1").arg(texts.join(QStringLiteral("; "))));
    });
    // Qt 6.4 names the error signal error(), overloaded with the getter.
    connect(
        m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError error) { Q_EMIT failed(error == QAbstractSocket::RemoteHostClosedError); });
    connect(m_socket, &QWebSocket::disconnected, this, [this]() { Q_EMIT failed(true); });
    m_socket->open(url);
}

void SocketIoWebSocketLink::send(const QList<QByteArray> &packets)
{
    if (!m_socket)
        return;
    for (const QByteArray &packet : packets)
        m_socket->sendTextMessage(QString::fromUtf8(packet));
}

void SocketIoWebSocketLink::close()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        Q_EMIT closeAnswered();
        return;
    }
    m_socket->disconnect(this);
    connect(m_socket, &QWebSocket::disconnected, this, &SocketIoWebSocketLink::closeAnswered);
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
    m_socket->flush();
    link->write(maskedCloseFrame());
    link->flush();
}

SocketIoWebSocketTransport::SocketIoWebSocketTransport(QObject *parent) : SocketIoTransport(parent) { }

SocketIoWebSocketTransport::~SocketIoWebSocketTransport()
{
    if (!m_thread)
        return;
    unregisterThread(m_thread);
    // The link goes with its thread; at most the frame being taken apart is finished first.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void SocketIoWebSocketTransport::open(const QUrl &url)
{
    if (m_thread)
        return;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("SocketIO websocket"));
    m_link = new SocketIoWebSocketLink;
    m_link->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_link, &QObject::deleteLater);

    connect(m_link, &SocketIoWebSocketLink::opened, this, [this]() { m_opened = true; });
    connect(m_link, &SocketIoWebSocketLink::packetReceived, this, [this](const QByteArray &packet) {
        if (!m_finished)
            Q_EMIT packetReceived(packet);
    });
    connect(m_link, &SocketIoWebSocketLink::failed, this, &SocketIoWebSocketTransport::onFailure);
    connect(m_link, &SocketIoWebSocketLink::notice, this, [](const QString &line) { Log::print(line); });
    registerThread(m_thread);
    m_thread->start();
    SocketIoWebSocketLink *link = m_link;
    QMetaObject::invokeMethod(
        m_link, [link, url]() { link->open(url); }, Qt::QueuedConnection);
}

void SocketIoWebSocketTransport::send(const QList<QByteArray> &packets)
{
    if (m_finished || !m_link)
        return;
    SocketIoWebSocketLink *link = m_link;
    QMetaObject::invokeMethod(
        m_link, [link, packets]() { link->send(packets); }, Qt::QueuedConnection);
}

void SocketIoWebSocketTransport::close()
{
    // Only a link known to be up has a close handshake to wait for: before it opened, no
    // Socket.IO packet can have been sent on it.
    const bool live = m_link && m_opened && !m_finished;
    m_finished = true;
    // Outlive the socket that dropped this transport until the close handshake has
    // carried the last frames (a DISCONNECT packet) out.
    setParent(nullptr);
    if (!live) {
        deleteLater();
        return;
    }
    connect(m_link, &SocketIoWebSocketLink::closeAnswered, this, [this]() {
        WorkAtExit::disconnectPacketDelivered(this);
        deleteLater();
    });
    QTimer::singleShot(closingGraceMs, this, &QObject::deleteLater);
    setObjectName(QStringLiteral("SocketIO websocket 断开"));
    WorkAtExit::awaitDisconnectPacket(this);
    // Queued behind the packets sent before, so it goes out after them.
    SocketIoWebSocketLink *link = m_link;
    QMetaObject::invokeMethod(
        m_link, [link]() { link->close(); }, Qt::QueuedConnection);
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

#include "SocketIoWebSocketTransport.moc"
