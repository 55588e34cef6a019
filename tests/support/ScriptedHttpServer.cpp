/*
 * Serves scripted HTTP replies on a loopback port the system picks. Each accepted socket gets its
 * own receive buffer in serve(), which collects bytes until one request is whole, stores it in
 * `requests` and uses its position there to choose the answer. That position counts over all
 * connections, in the order the requests become complete. A stream set for the position takes over
 * the socket through pump(); otherwise the reply from the list is written and the connection
 * closed. Everything runs from signals, so the owning thread must keep its event loop turning.
 */
#include "support/ScriptedHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

ScriptedHttpServer::ScriptedHttpServer(QList<QByteArray> replies, const QSslConfiguration &tls)
    : m_replies(std::move(replies))
    , m_tls(!tls.localCertificate().isNull())
{
    // The certificate alone decides between TLS and plain HTTP, and url() follows the same flag.
    // The null configuration that selfSignedTls() returns on failure therefore gives an "http"
    // server.
    if (m_tls) {
        auto *server = new QSslServer;
        server->setSslConfiguration(tls);
        m_server.reset(server);
    } else {
        m_server = std::make_unique<QTcpServer>();
    }
    m_server->listen(QHostAddress::LocalHost);
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this]() {
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            serve(socket);
    });
}

ScriptedHttpServer::~ScriptedHttpServer() = default;

QString ScriptedHttpServer::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_server->serverPort())
        .arg(path);
}

void ScriptedHttpServer::serve(QTcpSocket *socket)
{
    // The socket would otherwise belong to the listening server; as a child of this object it
    // lives until this object goes, even after its connection has closed.
    socket->setParent(this);
    auto received = std::make_shared<QByteArray>();
    const auto take = [this, socket, received]() {
        *received += socket->readAll();
        const qsizetype headEnd = received->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = received->left(headEnd).toLower();
        const qsizetype at = head.indexOf("\r\ncontent-length: ");
        // The 18 is the length of the searched text, line break included. For "POST / HTTP/1.1"
        // followed by "Content-Length: 5", `at` is 15, the value starts at 33, and the head ends
        // at 34, so the request is whole at 34 + 4 + 5 = 43 bytes. Without the header the body
        // counts as empty.
        const qint64 length = at < 0 ? 0 : head.mid(at + 18, head.indexOf("\r\n", at + 2) - at - 18).toLongLong();
        if (received->size() < headEnd + 4 + length)
            return;
        requests.append(std::exchange(*received, {}));
        // A stream uses up its index like any reply, so the entry at the same place in the reply
        // list is passed over.
        if (m_streams.contains(requests.size() - 1)) {
            pump(socket, m_streams.value(requests.size() - 1));
            return;
        }
        // Past the end of the list value() gives an empty array, so surplus requests hang just
        // like those with an empty reply.
        const QByteArray reply = m_replies.value(requests.size() - 1);
        if (reply.isEmpty())
            return;
        socket->write(reply);
        // Closes only after the bytes still waiting in the socket have been written.
        socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::readyRead, this, take);
    // Bytes that arrived before the connection was made have already had their readyRead, so they
    // are taken here.
    if (socket->bytesAvailable() > 0)
        take();
}

void ScriptedHttpServer::pump(QTcpSocket *socket, const Stream &stream)
{
    // Detaches the request reader: whatever the client sends during the stream is not recorded as
    // a request.
    socket->disconnect(this);
    socket->write(stream.head);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto sent = std::make_shared<qint64>(0);
    // Writes while little waits in the socket; the end closes the connection.
    const auto more = [this, socket, stream, clock, sent]() {
        // With nothing to repeat, only the head is sent and the connection stays open; this also
        // keeps the division below from dividing by zero.
        if (socket->state() != QAbstractSocket::ConnectedState || stream.repeated.isEmpty())
            return;
        if (*sent >= stream.maxBytes || clock->elapsed() >= stream.maxMs) {
            socket->disconnectFromHost();
            return;
        }
        // Small pieces are written in batches of about 64 KiB: 1000 bytes give 65 copies a round,
        // while a piece above 64 KiB still gets one. A timed stream writes one copy a tick, and
        // none while 256 KiB or more are waiting. The limit is checked between rounds, so the last
        // round may pass maxBytes.
        const int times = stream.everyMs > 0 ? 1 : qMax(1, int(64 * 1024 / stream.repeated.size()));
        while (socket->bytesToWrite() < 256 * 1024) {
            for (int i = 0; i < times; ++i)
                socket->write(stream.repeated);
            *sent += qint64(times) * stream.repeated.size();
            streamedBytes += qint64(times) * stream.repeated.size();
            if (stream.everyMs > 0 || *sent >= stream.maxBytes)
                break;
        }
    };
    if (stream.everyMs > 0) {
        auto *timer = new QTimer(socket);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, socket, more);
        timer->start(stream.everyMs);
    } else {
        // Each write that drains calls `more` again; the direct call below starts the cycle.
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    }
}

QSslConfiguration ScriptedHttpServer::selfSignedTls(const QString &dir)
{
    const QString keyPath = QDir(dir).filePath(QStringLiteral("key.pem"));
    const QString certPath = QDir(dir).filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // Blocks until openssl is done. The key is written without a passphrase, which is why it can
    // be loaded below without one.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return {};
    QFile keyFile(keyPath);
    QFile certFile(certPath);
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return {};
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    // This is the server's side of the handshake: no certificate is asked of the client.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}
