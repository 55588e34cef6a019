#pragma once

#include "net/SocketIoClientInterface.h"
#include "net/SocketIoProtocol.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>
#include <optional>

class SocketIoTransport;

// Our Socket.IO v5 client over Engine.IO v4: WebSocket first, long-polling when the
// WebSocket cannot be opened. It runs on the event loop of its thread and owns no
// threads; a large packet (a server push of megabytes) is decoded on the thread pool
// while the loop goes on, and the packets behind it wait for it, so events always come
// out in the order they arrived. Its two timers are real-time precise QTimers, not the clock seam: they
// time a real peer (the connect time-out and the server's heartbeat), and a test's
// manual clock jumping minutes ahead must not declare a live link dead.
class SocketIoClient : public SocketIoClientInterface
{
    Q_OBJECT
public:
    explicit SocketIoClient(QObject *parent = nullptr);
    ~SocketIoClient() override;

    void connectToServer(const SocketIoOptions &options) override;
    void disconnectFromServer() override;
    bool emitEvent(const QString &event, const QJsonValue &data) override;
    bool isConnected() const override { return m_state == State::Connected && !m_pendingFinish; }
    QString id() const override { return isConnected() ? m_id : QString(); }

    // Socket.IO packets from this size on are decoded on the thread pool: below it,
    // decoding takes a few milliseconds and the hop would cost more than it saves.
    static constexpr qsizetype decodeAsideBytes = 256 * 1024;

    // The transport in use ("websocket" or "polling"); empty when there is none.
    QString transportName() const;
    // The Engine.IO address for a transport, credentials included: never log it.
    static QUrl engineUrl(const SocketIoOptions &options, const QString &transport);

private:
    enum class State { Idle, Opening, Handshaking, Connected, Closed };

    void openTransport(const QString &name);
    void dropTransport();
    // The link, what came on it and its timers are gone, without a word to anybody.
    void endLink();
    void sendPacket(const QByteArray &socketIoPacket);
    void onPacket(const QByteArray &packet);
    // The Socket.IO packet that starts at offset of an Engine.IO packet's text.
    void onSocketIoPacket(const QByteArray &packet, qsizetype offset);
    // A packet decoded and in its turn.
    struct Inbound;
    static Inbound decodeInbound(QByteArrayView text);
    void handleSocketIoPacket(Inbound &packet);
    QCoro::Task<> decodeAside(std::shared_ptr<Inbound> entry, QByteArray packet, qsizetype offset);
    // Hands out the decoded packets at the head of the queue, in order.
    void deliverInbound();
    void dropInbound();
    // The link is gone: what arrived before goes out first, then the end.
    void finishAfterInbound(const QString &reason);
    void onTransportFailed(bool opened);
    void onTransportClosed();
    void onConnectTimeout();
    void onPingTimeout();
    void resetPingWatchdog();
    // Ends the attempt or the connection; reason is the disconnect reason once
    // connected, else the connect error.
    void finish(const QString &reason);

    SocketIoOptions m_options;
    State m_state = State::Idle;
    QPointer<SocketIoTransport> m_transport;
    QStringList m_remainingTransports;
    QString m_id;
    QString m_engineSid;
    int m_pingWindowMs = 45000;
    quint64 m_attempt = 0; // tells a deferred open whether its attempt is still the current one
    QTimer m_connectTimer;
    QTimer m_pingWatchdog;
    // The packets received and not yet handed out, oldest first.
    std::deque<std::shared_ptr<Inbound>> m_inbound;
    bool m_delivering = false;
    // The end of the connection, reported once the packets before it are out.
    std::optional<QString> m_pendingFinish;
};
