#pragma once

#include "net/SocketIoTransport.h"

class QSslSocket;

// Engine.IO over one WebSocket: one packet per text frame.
// The WebSocket protocol is spoken here over the TCP (or TLS) socket, on the event loop
// of the thread the transport lives on. A frame is read as its bytes arrive, straight
// onto the end of its packet and checked as UTF-8 on the way, so a push of tens of
// megabytes costs each arrival only what it carried, and the packet is handed on as the
// UTF-8 bytes it came as: never decoded into a string and encoded back.
class SocketIoWebSocketTransport : public SocketIoTransport
{
    Q_OBJECT
public:
    explicit SocketIoWebSocketTransport(QObject *parent = nullptr);
    ~SocketIoWebSocketTransport() override;

    QString name() const override { return QStringLiteral("websocket"); }
    void open(const QUrl &url) override;
    void send(const QList<QByteArray> &packets) override;
    void close() override;

    // The largest message taken in; a longer one ends the link (status 1009).
    static constexpr qint64 maxMessageBytes = qint64(1) << 30;

private:
    enum class Phase { Connecting, Upgrading, Open, Closing, Ended };

    void onConnected();
    void onReadyRead();
    // These read what has arrived as far as the phase allows, and the phase alone tells
    // what came of it: the upgrade reply opens the link or ends it (the frames behind it
    // are left for readFrames), and frames are read until the link ends or the bytes run out.
    void readUpgradeReply();
    void readFrames();
    void onFrameEnd();
    // Checks the next bytes of a text message; false at the first byte that cannot be UTF-8.
    bool checkUtf8(const char *data, qsizetype size);
    void sendFrame(quint8 opcode, const QByteArray &payload);
    // The peer broke the protocol: close with status, then the link ends.
    void failProtocol(quint16 status, const QString &problem);
    void onFailure(bool remoteClosed);
    void onClosed();

    QSslSocket *m_socket = nullptr;
    QUrl m_url;
    QByteArray m_key;
    Phase m_phase = Phase::Connecting;
    bool m_opened = false;
    bool m_finished = false;
    // The upgrade reply's head, then a frame's header, as far as it has arrived.
    QByteArray m_head;
    // The frame being read.
    quint8 m_opcode = 0;
    bool m_final = false;
    qint64 m_remaining = 0;
    bool m_inFrame = false;
    // The message being put together from its frames (text), or a control frame's payload.
    QByteArray m_message;
    bool m_inMessage = false;
    quint8 m_messageOpcode = 0;
    qint64 m_binaryBytes = 0;
    QByteArray m_control;
    // UTF-8 checking of the message so far: continuation bytes still expected, and the
    // range the next byte must be in (for overlong forms and surrogates).
    int m_utf8Pending = 0;
    quint8 m_utf8Low = 0x80;
    quint8 m_utf8High = 0xBF;
};
