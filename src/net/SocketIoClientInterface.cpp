/*
 * Decides which client the program gets: create() asks the installed factory if there is one and
 * otherwise builds a SocketIoClient, so callers need to know only the interface.
 */
#include "net/SocketIoClientInterface.h"

#include "net/SocketIoClient.h"

#include <QSet>

namespace {

// Held inside a function so that it exists by its first use, even from another file's static
// initialiser.
SocketIoClientInterface::Factory &installedFactory()
{
    static SocketIoClientInterface::Factory factory;
    return factory;
}

} // namespace

bool SocketIoClientInterface::isReservedEventName(const QString &event)
{
    // The client's own events (those of the Socket.IO clients this one stands in for).
    static const QSet<QString> reserved{
        QStringLiteral("connect"),
        QStringLiteral("connect_error"),
        QStringLiteral("connect_timeout"),
        QStringLiteral("connecting"),
        QStringLiteral("disconnect"),
        QStringLiteral("disconnecting"),
        QStringLiteral("error"),
        QStringLiteral("reconnect"),
        QStringLiteral("reconnect_attempt"),
        QStringLiteral("reconnect_failed"),
        QStringLiteral("reconnect_error"),
        QStringLiteral("reconnecting"),
        QStringLiteral("ping"),
        QStringLiteral("pong"),
        QStringLiteral("newListener"),
        QStringLiteral("removeListener"),
    };
    // The match is exact and case-sensitive: "error" is reserved, "Error" is not.
    return reserved.contains(event);
}

SocketIoClientInterface *SocketIoClientInterface::create(QObject *parent)
{
    if (installedFactory())
        return installedFactory()(parent);
    return new SocketIoClient(parent);
}

// Affects later create() calls only; sockets already made stay as they are.
void SocketIoClientInterface::setFactory(Factory factory)
{
    installedFactory() = std::move(factory);
}
