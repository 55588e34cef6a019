#pragma once

#include "net/SocketIoTransport.h"

class QThread;
class SocketIoWebSocketLink;

// Engine.IO over one WebSocket: one packet per text frame.
// The WebSocket runs on a thread of its own: assembling a frame of tens of megabytes and
// turning its text into UTF-8 bytes takes a good part of a second, which must not hold
// up the event loop the socket is used from. Packets come out as UTF-8 bytes, in the
// order their frames arrived, and go out in the order they were sent.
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

private:
    void onFailure(bool remoteClosed);

    QThread *m_thread = nullptr;
    // Lives on m_thread: reached only through queued calls, deleted when the thread ends.
    SocketIoWebSocketLink *m_link = nullptr;
    bool m_opened = false;
    bool m_finished = false;
};
