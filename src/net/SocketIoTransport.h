#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

// One Engine.IO transport of a socket. It carries encoded Engine.IO packets and
// reports what happened to the link; the socket interprets the packets.
// After close() it emits nothing more.
class SocketIoTransport : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QString name() const = 0;
    // url: the complete Engine.IO address (path, query, EIO, transport).
    virtual void open(const QUrl &url) = 0;
    virtual void send(const QList<QByteArray> &packets) = 0;
    // The session id from the open packet (long-polling needs it on every request).
    virtual void setSessionId(const QString &) { }
    virtual void setMaxPayload(qint64) { }
    // Closes without any further signal; what was sent before is still delivered.
    virtual void close() = 0;

Q_SIGNALS:
    void packetReceived(const QByteArray &packet);
    // The link broke (error) or the peer closed it (closedByPeer).
    // opened tells whether the link had been established before.
    void failed(bool opened);
    void closedByPeer();
};
