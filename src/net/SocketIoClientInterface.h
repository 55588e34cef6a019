#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// How one socket connects. Every socket gets its own Engine.IO session (a forced
// new connection) and never reconnects by itself: the caller owns reconnection.
struct SocketIoOptions
{
    // The server base address: http/https (or ws/wss), host and port. Without a
    // port, 80 or 443 by the scheme. The namespace is always "/".
    QUrl url;
    // The Engine.IO path; requested with a trailing "/" ("/ws" becomes "/ws/").
    QString path = QStringLiteral("/ws");
    // Handshake query parameters, sent URL-encoded beside Engine.IO's own. They
    // carry credentials, so the handshake URL is never logged.
    QList<QPair<QString, QString>> query;
    // Tried in this order: long-polling is used only when the WebSocket cannot be opened.
    QStringList transports{QStringLiteral("websocket"), QStringLiteral("polling")};
    // A socket not connected (Socket.IO CONNECT answered) by then reports the
    // connect error "timeout".
    int timeoutMs = 8000;
};

// A Socket.IO v5 client socket (Engine.IO v4) as the connection manager sees it.
// The real one is SocketIoClient; tests install a scripted fake through setFactory().
//
// Signals are emitted directly from the event loop, never from inside
// connectToServer(). One connection attempt ends in exactly one of:
//   connected(), later followed by at most one disconnected(reason);
//   connectError(message): the transport could not be opened, or "timeout";
//   errorReceived(data): the server refused the Socket.IO connection (CONNECT_ERROR),
//     data being the server's payload, usually {"message": ...}.
// A CONNECT_ERROR on a connected socket ends it with errorReceived(data) and then
// connectError(its "message"), never with disconnected().
// disconnected() reasons: "io server disconnect", "io client disconnect",
// "ping timeout", "transport close", "transport error".
// A handler may call any operation of the socket, but must not delete it directly
// (deleteLater() is fine): the signal is emitted from inside the socket's own code.
class SocketIoClientInterface : public QObject
{
    Q_OBJECT
public:
    using Factory = std::function<SocketIoClientInterface *(QObject *parent)>;

    using QObject::QObject;
    ~SocketIoClientInterface() override = default;

    // Starts connecting at once and returns; an earlier connection of this socket is
    // dropped without signals.
    virtual void connectToServer(const SocketIoOptions &options) = 0;
    // Sends DISCONNECT and closes the transport. When the socket was connected, emits
    // disconnected("io client disconnect") before returning; otherwise emits nothing.
    virtual void disconnectFromServer() = 0;
    // Sends an event with one argument while connected; answers whether it was sent.
    // An event under a reserved name ("connect", "disconnect", "ping", "pong",
    // "error", ... see isReservedEventName) is never sent: it is delivered at once to
    // this socket's own eventReceived listeners, connected or not (answers false).
    // Nothing is buffered: an event emitted while not connected is dropped.
    virtual bool emitEvent(const QString &event, const QJsonValue &data) = 0;
    virtual bool isConnected() const = 0;
    // The socket id the server assigned in its CONNECT reply; empty while not connected.
    virtual QString id() const = 0;

    // The names the client keeps for itself.
    static bool isReservedEventName(const QString &event);

    // A new socket from the installed factory (the real client when none is installed).
    static SocketIoClientInterface *create(QObject *parent = nullptr);
    // Tests install a fake; an empty factory restores the real client.
    static void setFactory(Factory factory);

Q_SIGNALS:
    void connected();
    void connectError(const QString &message);
    void errorReceived(const QJsonValue &data);
    void disconnected(const QString &reason);
    // A server event (namespace "/"), or a reserved-name event emitted locally.
    void eventReceived(const QString &event, const QJsonArray &args);
};
