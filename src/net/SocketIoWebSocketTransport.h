#pragma once

#include "net/SocketIoTransport.h"

#include <QPointer>

class QWebSocket;

// Engine.IO over one WebSocket: one packet per text frame.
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
    void onTextMessage(const QString &message);
    void onFailure(bool remoteClosed);

    QPointer<QWebSocket> m_socket;
    bool m_opened = false;
    bool m_finished = false;
};
