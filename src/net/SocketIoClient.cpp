/*
 * Runs one Socket.IO connection as a state machine: Opening until the Engine.IO handshake arrives,
 * Handshaking until the server answers CONNECT, then Connected, and Closed once it ends. Engine.IO
 * packets come from the transport into onPacket, which answers the heartbeat itself and passes
 * messages to onSocketIoPacket. From there they reach handleSocketIoPacket directly, or through
 * the m_inbound queue while a large packet is being decoded aside. Time-outs and transport
 * failures end in finish, which clears the link through endLink before it emits. If packets are
 * still queued when the link is lost, the reason waits in m_pendingFinish until they are out.
 */
#include "net/SocketIoClient.h"

#include "net/SocketIoPollingTransport.h"
#include "net/SocketIoWebSocketTransport.h"
#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QJsonObject>

using namespace SocketIoProtocol;

namespace {

// These spellings serve three purposes: matching the caller's options, comparing with a
// transport's name(), and filling the "transport" query parameter.
const QString webSocketName = QStringLiteral("websocket");
const QString pollingName = QStringLiteral("polling");

void logIgnored(const QString &what, const QString &problem, qsizetype size)
{
    Log::print(QStringLiteral("⚠️ [SocketIO] %1（%2，%3 字节），已忽略").arg(what, problem).arg(size));
}

} // namespace

// One received packet, shared between the m_inbound queue and the coroutine that may still be
// decoding it. While ready is false the entry only keeps its place, so later packets cannot
// overtake it.
struct SocketIoClient::Inbound
{
    std::optional<Packet> packet;
    // An event's name and arguments, taken apart where the packet was decoded.
    std::optional<QPair<QString, QJsonArray>> event;
    QString problem;
    qsizetype size = 0;
    bool ready = false;
    // The connection it came on has ended: a late decoding is thrown away.
    bool dropped = false;
};

// Uses no member of the client, which lets decodeAside run it on a pool thread. A text that cannot
// be decoded still comes back ready, with packet empty, so it takes its turn and is logged then
// instead of blocking what follows.
SocketIoClient::Inbound SocketIoClient::decodeInbound(QByteArrayView text)
{
    Inbound inbound;
    inbound.size = text.size();
    inbound.packet = decode(text, &inbound.problem);
    if (inbound.packet && inbound.packet->type == PacketType::Event) {
        inbound.event = eventOf(*inbound.packet);
        // The arguments are the only holder of the payload from here on.
        inbound.packet->data = QJsonValue::Undefined;
    }
    inbound.ready = true;
    return inbound;
}

SocketIoClient::SocketIoClient(QObject *parent) : SocketIoClientInterface(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_connectTimer, &QTimer::timeout, this, &SocketIoClient::onConnectTimeout);
    m_pingWatchdog.setSingleShot(true);
    m_pingWatchdog.setTimerType(Qt::PreciseTimer);
    connect(&m_pingWatchdog, &QTimer::timeout, this, &SocketIoClient::onPingTimeout);
}

// Says goodbye while there is still a transport to carry it, and emits nothing. Packets still
// queued are discarded.
SocketIoClient::~SocketIoClient()
{
    if (m_state == State::Connected)
        sendPacket(encodeDisconnect());
    dropTransport();
    dropInbound();
}

// Keeps only whether the given scheme is secure and picks the one the transport needs: https with
// the WebSocket becomes wss, ws with long-polling becomes http. A missing host or any other scheme
// gives an empty URL, which openTransport reports as "invalid address".
QUrl SocketIoClient::engineUrl(const SocketIoOptions &options, const QString &transport)
{
    QUrl url = options.url;
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    if (!url.isValid() || url.host().isEmpty()
        || (!secure && scheme != QLatin1String("http") && scheme != QLatin1String("ws")))
        return {};
    if (transport == webSocketName)
        url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    else
        url.setScheme(secure ? QStringLiteral("https") : QStringLiteral("http"));

    QString path = options.path;
    // Leaves one slash at each end: "ws", "/ws" and "/ws//" all become "/ws/".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    url.setPath(path + QLatin1Char('/'));

    // Every value fully percent-encoded: a "+" left bare would reach the server as a
    // space, and tokens are often base64.
    QString query;
    const auto add = [&query](const QString &key, const QString &value) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += QString::fromLatin1(QUrl::toPercentEncoding(key)) + QLatin1Char('=')
                 + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    for (const auto &[key, value] : options.query)
        add(key, value);
    add(QStringLiteral("EIO"), QStringLiteral("4"));
    add(QStringLiteral("transport"), transport);
    url.setQuery(query, QUrl::StrictMode);
    url.setFragment({});
    return url;
}

QString SocketIoClient::transportName() const
{
    return m_transport ? m_transport->name() : QString();
}

// Only prepares the attempt; the transport is opened later by the queued call. The connect timer
// starts here and is not restarted on the way, so it covers every transport tried, the handshake
// and the CONNECT reply together.
void SocketIoClient::connectToServer(const SocketIoOptions &options)
{
    endLink();
    m_options = options;
    m_id.clear();
    m_engineSid.clear();
    m_remainingTransports.clear();
    // Unknown names and repeats are dropped and the order is kept: "polling", "foo", "polling"
    // leaves just "polling". If nothing usable remains, both transports are tried.
    for (const QString &name : options.transports) {
        if ((name == webSocketName || name == pollingName) && !m_remainingTransports.contains(name))
            m_remainingTransports.append(name);
    }
    if (m_remainingTransports.isEmpty())
        m_remainingTransports = {webSocketName, pollingName};
    m_state = State::Opening;
    m_connectTimer.start(qMax(1, options.timeoutMs));
    // Opened from the event loop, so that no signal comes out of this call and the
    // caller can bind its handlers first.
    const quint64 attempt = ++m_attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt]() {
            // The attempt may have been cancelled or replaced before this runs. Two connects in a
            // row on a new client queue attempts 1 and 2; the first finds m_attempt at 2 and does
            // nothing.
            if (attempt == m_attempt && m_state == State::Opening && !m_transport)
                openTransport(m_remainingTransports.takeFirst());
        },
        Qt::QueuedConnection);
}

// Must be called with no transport in place, since m_transport is simply overwritten;
// onTransportFailed drops the old one first.
void SocketIoClient::openTransport(const QString &name)
{
    const QUrl url = engineUrl(m_options, name);
    if (url.isEmpty()) {
        Log::print(QStringLiteral("❌ [SocketIO] 服务器地址无效，无法连接"));
        finish(QStringLiteral("invalid address"));
        return;
    }
    SocketIoTransport *transport = nullptr;
    if (name == webSocketName)
        transport = new SocketIoWebSocketTransport(this);
    else
        transport = new SocketIoPollingTransport(this);
    // Stored and connected before open(), so a signal raised while opening already finds its
    // handlers and the current transport.
    m_transport = transport;
    connect(transport, &SocketIoTransport::packetReceived, this, &SocketIoClient::onPacket);
    connect(transport, &SocketIoTransport::failed, this, &SocketIoClient::onTransportFailed);
    connect(transport, &SocketIoTransport::closedByPeer, this, &SocketIoClient::onTransportClosed);
    transport->open(url);
}

// Lets go of the transport without waiting for it. The member is cleared and the signals are cut
// before the last send, so a failure while closing cannot come back into onTransportFailed. The
// polling transport leaves its parent in close() and deletes itself once its last packets are
// answered or its grace time is over.
void SocketIoClient::dropTransport()
{
    if (!m_transport)
        return;
    SocketIoTransport *transport = m_transport;
    m_transport = nullptr;
    disconnect(transport, nullptr, this, nullptr);
    // Long-polling has no link to close: the server learns of the end from a close packet.
    if (transport->name() == pollingName && !m_engineSid.isEmpty())
        transport->send({encodeEngine(EngineType::Close)});
    transport->close();
}

// Callers that need to know whether the socket was connected read m_state before this, as it is
// Closed afterwards. m_id keeps its old value, which id() hides while not connected.
void SocketIoClient::endLink()
{
    dropTransport();
    dropInbound();
    m_connectTimer.stop();
    m_pingWatchdog.stop();
    m_state = State::Closed;
}

// While a lost link waits for its queued packets, isConnected() is already false but m_state is
// still Connected. In that case no packet is sent, the queued events and the waiting reason are
// dropped, and "io client disconnect" is reported instead.
void SocketIoClient::disconnectFromServer()
{
    const bool wasConnected = m_state == State::Connected;
    if (isConnected())
        sendPacket(encodeDisconnect());
    endLink();
    if (wasConnected)
        Q_EMIT disconnected(QStringLiteral("io client disconnect"));
}

bool SocketIoClient::emitEvent(const QString &event, const QJsonValue &data)
{
    if (isReservedEventName(event)) {
        Q_EMIT eventReceived(event, QJsonArray{data});
        return false;
    }
    if (!isConnected())
        return false;
    // True means the event was handed to the transport, not that the server has received it.
    sendPacket(encodeEvent(event, data));
    return true;
}

void SocketIoClient::sendPacket(const QByteArray &socketIoPacket)
{
    if (m_transport)
        m_transport->send({encodeEngine(EngineType::Message, socketIoPacket)});
}

// A packet that cannot be read is logged and skipped; it does not end the connection.
void SocketIoClient::onPacket(const QByteArray &packet)
{
    if (packet.startsWith('b')) {
        logIgnored(QStringLiteral("收到二进制数据包"), QStringLiteral("不支持"), packet.size());
        return;
    }
    QString problem;
    const std::optional<EnginePacket> engine = decodeEngine(packet, &problem);
    if (!engine) {
        logIgnored(QStringLiteral("收到无法解析的 Engine.IO 数据包"), problem, packet.size());
        return;
    }
    switch (engine->type) {
    case EngineType::Open: {
        // Only the first handshake counts: a later one would change the session id under a running
        // connection.
        if (m_state != State::Opening)
            return;
        const std::optional<Handshake> handshake = decodeHandshake(engine->data, &problem);
        if (!handshake) {
            logIgnored(QStringLiteral("收到无法解析的握手数据"), problem, packet.size());
            return;
        }
        m_engineSid = handshake->sid;
        // The server must ping within its interval plus its timeout: 25000 and 20000 give a window
        // of 45000 ms. The sum is made in 64 bits and capped, because it has to fit an int.
        m_pingWindowMs = int(qMin<qint64>(qint64(handshake->pingInterval) + handshake->pingTimeout, INT_MAX));
        // The session id is set before CONNECT is sent, as long-polling posts nothing until it has
        // one.
        m_transport->setSessionId(handshake->sid);
        m_transport->setMaxPayload(handshake->maxPayload);
        m_state = State::Handshaking;
        resetPingWatchdog();
        sendPacket(encodeConnect());
        return;
    }
    case EngineType::Close:
        onTransportClosed();
        return;
    case EngineType::Ping:
        if (m_transport)
            m_transport->send({encodeEngine(EngineType::Pong, engine->data)});
        resetPingWatchdog();
        return;
    case EngineType::Message:
        // Handed on as it came, with where its payload starts: the decoding aside holds
        // the packet itself, not a copy of its payload.
        onSocketIoPacket(packet, engine->data.data() - packet.constData());
        return;
    case EngineType::Pong:
    case EngineType::Upgrade:
    case EngineType::Noop:
        return;
    }
}

// A small packet that finds the queue empty is decoded and handled on the spot. If a 300 KB packet
// is being decoded when a 1 KB one arrives, the small one is decoded here too, but stays queued
// until the large one has gone out.
void SocketIoClient::onSocketIoPacket(const QByteArray &packet, qsizetype offset)
{
    if ((m_state != State::Handshaking && m_state != State::Connected) || m_pendingFinish)
        return;
    const QByteArrayView text = QByteArrayView(packet).sliced(offset);
    if (m_inbound.empty() && text.size() < decodeAsideBytes) {
        Inbound inbound = decodeInbound(text);
        handleSocketIoPacket(inbound);
        return;
    }
    auto entry = std::make_shared<Inbound>();
    entry->size = text.size();
    m_inbound.push_back(entry);
    if (text.size() < decodeAsideBytes) {
        *entry = decodeInbound(text);
        deliverInbound();
        return;
    }
    decodeAside(entry, packet, offset);
}

// The packet is taken by value because the coroutine goes on after its caller has returned. The
// entry is shared with the queue, so the result lands in the place reserved on arrival.
QCoro::Task<> SocketIoClient::decodeAside(std::shared_ptr<Inbound> entry, QByteArray packet, qsizetype offset)
{
    const QPointer<SocketIoClient> self(this);
    // The work holds the only reference to the text, released on the pool once decoded.
    const QCoro::Task<Inbound> decoding = offThread(
        [packet = std::move(packet), offset]() { return decodeInbound(QByteArrayView(packet).sliced(offset)); });
    Inbound decoded = co_await decoding;
    // The client may have been deleted or the link ended during the decoding, so both are checked
    // before any member is used.
    if (!self || entry->dropped)
        co_return;
    *entry = std::move(decoded);
    deliverInbound();
}

// Stops at the first entry that is not ready, even if later ones are. With A still decoding and B
// ready, nothing goes out; when A is done, its own call delivers A and then B.
void SocketIoClient::deliverInbound()
{
    // A handler that spins an event loop may let a later decoding finish meanwhile: the
    // outer delivery goes on with it, in order.
    if (m_delivering)
        return;
    m_delivering = true;
    while (!m_inbound.empty() && m_inbound.front()->ready) {
        const std::shared_ptr<Inbound> entry = m_inbound.front();
        // Taken off before it is handled, because a handler may disconnect and so clear the queue;
        // the local pointer keeps the entry alive.
        m_inbound.pop_front();
        handleSocketIoPacket(*entry);
    }
    m_delivering = false;
    if (m_inbound.empty() && m_pendingFinish) {
        // Copied out first, since finish leads to dropInbound, which resets m_pendingFinish. The
        // wait itself leaves m_state alone, so finish can still choose between disconnected() and
        // connectError().
        const QString reason = *m_pendingFinish;
        m_pendingFinish.reset();
        finish(reason);
    }
}

// Clearing the queue alone would not reach a decoding in progress, whose coroutine holds its entry
// too; the mark makes it discard the result.
void SocketIoClient::dropInbound()
{
    for (const std::shared_ptr<Inbound> &entry : m_inbound)
        entry->dropped = true;
    m_inbound.clear();
    m_pendingFinish.reset();
}

// With nothing queued the end is reported at once; otherwise deliverInbound reports it after the
// last packet. The first reason is kept and later ones are ignored.
void SocketIoClient::finishAfterInbound(const QString &reason)
{
    if (m_inbound.empty() || m_pendingFinish) {
        if (!m_pendingFinish)
            finish(reason);
        return;
    }
    // Nothing more is read or sent on this link.
    m_pendingFinish = reason;
    dropTransport();
    m_connectTimer.stop();
    m_pingWatchdog.stop();
}

void SocketIoClient::handleSocketIoPacket(Inbound &inbound)
{
    // Checked again here because the link may have changed between a packet's arrival and its
    // turn.
    if (m_state != State::Handshaking && m_state != State::Connected)
        return;
    const qsizetype size = inbound.size;
    const std::optional<Packet> &packet = inbound.packet;
    if (!packet) {
        logIgnored(QStringLiteral("收到无法解析的 Socket.IO 数据包"), inbound.problem, size);
        return;
    }
    if (packet->nsp != QLatin1String("/"))
        return;
    switch (packet->type) {
    case PacketType::Connect: {
        // A second CONNECT reply is ignored, so the id stays the same and connected() is not
        // repeated.
        if (m_state != State::Handshaking)
            return;
        const QString sid = packet->data.toObject().value(QStringLiteral("sid")).toString();
        if (sid.isEmpty()) {
            logIgnored(QStringLiteral("连接应答缺少 sid"), QStringLiteral("服务器版本不兼容"), size);
            finish(QStringLiteral("invalid connect reply"));
            return;
        }
        m_id = sid;
        m_state = State::Connected;
        m_connectTimer.stop();
        Q_EMIT connected();
        return;
    }
    case PacketType::ConnectError: {
        const bool wasConnected = m_state == State::Connected;
        // This empties the queue, but the caller still holds this packet, so its data can be read
        // below.
        endLink();
        const QJsonValue data = packet->data.isUndefined() ? QJsonValue(QJsonValue::Null) : packet->data;
        Q_EMIT errorReceived(data);
        // On a live link the server has refused the connection it had: a connect error,
        // after which the manager connects again. It is no "io server disconnect",
        // which means the device was sent away and nothing reconnects.
        if (wasConnected) {
            const QJsonValue message = data.toObject().value(QStringLiteral("message"));
            Q_EMIT connectError(message.isString() ? message.toString() : QStringLiteral("connect error"));
        }
        return;
    }
    case PacketType::Disconnect:
        finish(QStringLiteral("io server disconnect"));
        return;
    case PacketType::Event: {
        // Events that come before the CONNECT reply are dropped, not kept for later.
        if (m_state != State::Connected || !inbound.event)
            return;
        const QPair<QString, QJsonArray> event = std::move(*inbound.event);
        inbound.event.reset();
        Q_EMIT eventReceived(event.first, event.second);
        return;
    }
    case PacketType::BinaryEvent:
        logIgnored(QStringLiteral("收到带二进制附件的事件"), QStringLiteral("不支持"), size);
        return;
    case PacketType::Ack:
    case PacketType::BinaryAck:
        // This client never asks for acknowledgements.
        return;
    }
}

// Another transport is tried only if this one never opened. The time already spent counts: with
// 8000 ms in all, a WebSocket that fails after 3000 leaves long-polling 5000.
void SocketIoClient::onTransportFailed(bool opened)
{
    const QString name = m_transport ? m_transport->name() : QString();
    if (m_state == State::Opening && !opened && !m_remainingTransports.isEmpty()) {
        // The WebSocket could not be opened: fall back to long-polling.
        dropTransport();
        openTransport(m_remainingTransports.takeFirst());
        return;
    }
    if (m_state == State::Connected)
        finishAfterInbound(QStringLiteral("transport error"));
    else
        finish(name == webSocketName ? QStringLiteral("websocket error") : QStringLiteral("xhr poll error"));
}

// Reached both by the transport's signal and by an Engine.IO close packet. Before the socket is
// connected it ends in connectError("transport close"), without trying the next transport.
void SocketIoClient::onTransportClosed()
{
    finishAfterInbound(QStringLiteral("transport close"));
}

void SocketIoClient::onConnectTimeout()
{
    if (m_state == State::Opening || m_state == State::Handshaking)
        finish(QStringLiteral("timeout"));
}

// Catches a link that has gone silent without the transport noticing.
void SocketIoClient::onPingTimeout()
{
    if (m_state == State::Handshaking || m_state == State::Connected)
        finishAfterInbound(QStringLiteral("ping timeout"));
}

// Called for the handshake and for pings; other traffic does not extend the window. Starting a
// running timer begins its time anew.
void SocketIoClient::resetPingWatchdog()
{
    m_pingWatchdog.start(m_pingWindowMs);
}

// The check on the state lets one connection report its end here only once. The signal comes last,
// with everything already cleared, so a handler can connect again at once.
void SocketIoClient::finish(const QString &reason)
{
    if (m_state == State::Closed || m_state == State::Idle)
        return;
    const bool wasConnected = m_state == State::Connected;
    endLink();
    if (wasConnected)
        Q_EMIT disconnected(reason);
    else
        Q_EMIT connectError(reason);
}
