#include "net/SocketIoPollingTransport.h"

#include "net/SocketIoProtocol.h"
#include "utils/Log.h"
#include "utils/WorkAtExit.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

namespace {

constexpr int closingGraceMs = 2000;

} // namespace

SocketIoPollingTransport::SocketIoPollingTransport(QObject *parent)
    : SocketIoTransport(parent), m_network(new QNetworkAccessManager(this))
{
    // A redirect would carry the credential-bearing query elsewhere.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Certificates are verified; an error fails the request (nothing ignores it).
    connect(m_network, &QNetworkAccessManager::sslErrors, this, [](QNetworkReply *, const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        Log::print(QStringLiteral("❌ [SocketIO] TLS 证书校验失败: %1").arg(texts.join(QStringLiteral("; "))));
    });
}

SocketIoPollingTransport::~SocketIoPollingTransport() = default;

void SocketIoPollingTransport::open(const QUrl &url)
{
    m_url = url;
    poll();
}

void SocketIoPollingTransport::setSessionId(const QString &sid)
{
    m_sid = sid;
}

QUrl SocketIoPollingTransport::requestUrl() const
{
    QString query = m_url.query(QUrl::FullyEncoded);
    // Defeats caches between us and the server, as the reference clients do.
    query += QStringLiteral("&t=") + QString::number(m_requestCounter, 36);
    if (!m_sid.isEmpty())
        query += QStringLiteral("&sid=") + QString::fromLatin1(QUrl::toPercentEncoding(m_sid));
    QUrl url = m_url;
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

static QNetworkRequest pollingRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);
    return request;
}

void SocketIoPollingTransport::poll()
{
    if (m_closed || m_poll)
        return;
    ++m_requestCounter;
    QNetworkReply *reply = m_network->get(pollingRequest(requestUrl()));
    m_poll = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { onPollFinished(reply); });
}

void SocketIoPollingTransport::onPollFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_poll)
        return;
    m_poll = nullptr;
    if (m_closed)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fail();
        return;
    }
    const QList<QByteArray> packets = SocketIoProtocol::splitPayload(reply->readAll());
    for (const QByteArray &packet : packets) {
        Q_EMIT packetReceived(packet);
        if (m_closed)
            return;
    }
    // The handshake reply holds the session id; only then can polling go on.
    m_opened = m_opened || !m_sid.isEmpty();
    if (m_opened) {
        poll();
        flush();
    }
}

void SocketIoPollingTransport::send(const QList<QByteArray> &packets)
{
    if (m_closed)
        return;
    m_queue.append(packets);
    flush();
}

void SocketIoPollingTransport::flush()
{
    if (m_post || m_queue.isEmpty() || m_sid.isEmpty())
        return;
    // As many packets as the server accepts in one request (at least one). A close packet
    // goes in a request of its own once those before it are answered: the server closes
    // the session while it reads the payload, before it has acted on the packets ahead of
    // it, so a DISCONNECT batched with it would count as a dropped link.
    static const QByteArray closePacket = SocketIoProtocol::encodeEngine(SocketIoProtocol::EngineType::Close);
    QByteArray body;
    qsizetype taken = 0;
    for (const QByteArray &packet : std::as_const(m_queue)) {
        if (taken > 0 && packet == closePacket)
            break;
        const qint64 added = packet.size() + (taken > 0 ? 1 : 0);
        if (taken > 0 && body.size() + added > m_maxPayload)
            break;
        if (taken > 0)
            body.append(SocketIoProtocol::recordSeparator);
        body.append(packet);
        ++taken;
    }
    m_queue.remove(0, taken);
    ++m_requestCounter;
    QNetworkRequest request = pollingRequest(requestUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain;charset=UTF-8"));
    QNetworkReply *reply = m_network->post(request, body);
    m_post = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { onPostFinished(reply); });
}

void SocketIoPollingTransport::onPostFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_post)
        return;
    m_post = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_closed) {
        // Closing: deliver what is left (the DISCONNECT and close packets), then go.
        if (reply->error() == QNetworkReply::NoError && status == 200 && !m_queue.isEmpty())
            flush();
        if (!m_post)
            finishClosing();
        return;
    }
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        fail();
        return;
    }
    flush();
}

void SocketIoPollingTransport::close()
{
    if (m_closed)
        return;
    m_closed = true;
    setParent(nullptr);
    if (m_sid.isEmpty())
        m_queue.clear();
    flush();
    if (!m_post) {
        finishClosing();
        return;
    }
    // The server has the last packets once it has answered their POST. The waiting GET
    // stays open until then: a GET dropped first tells the server the link broke before
    // it reads the disconnect packet. Until then the end of the program waits for it.
    setObjectName(QStringLiteral("SocketIO polling 断开"));
    WorkAtExit::awaitDisconnectPacket(this);
    QTimer::singleShot(closingGraceMs, this, &QObject::deleteLater);
}

void SocketIoPollingTransport::finishClosing()
{
    if (m_poll) {
        QNetworkReply *poll = m_poll;
        m_poll = nullptr;
        poll->abort();
    }
    WorkAtExit::disconnectPacketDelivered(this);
    deleteLater();
}

void SocketIoPollingTransport::fail()
{
    if (m_closed)
        return;
    m_closed = true;
    m_queue.clear();
    for (QNetworkReply *reply : {m_poll.data(), m_post.data()}) {
        if (reply) {
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
    m_poll = nullptr;
    m_post = nullptr;
    Q_EMIT failed(m_opened);
}
