/*
 * Plays the Socket.IO client without a network. A Scope installs a factory, so sockets made
 * through the interface are of this class; their outcome, recorded events and attempt counts live
 * in function-local statics shared by all of them. connectToServer() notes the attempt and queues
 * its outcome, after which emitEvent() records what is sent and the test injects events or drops
 * the connection.
 */
#include "support/ScriptedSocket.h"

#include "utils/Clock.h"

#include <QJsonArray>

namespace {

ScriptedSocket::Outcome &outcome()
{
    static ScriptedSocket::Outcome value = ScriptedSocket::Outcome::Connect;
    return value;
}

QPointer<ScriptedSocket> &latestSocket()
{
    static QPointer<ScriptedSocket> socket;
    return socket;
}

int &attempts()
{
    static int count = 0;
    return count;
}

} // namespace

void ScriptedSocket::connectToServer(const SocketIoOptions &options)
{
    m_options = options;
    m_connected = false;
    ++attempts();
    attemptTimes().append(Clock::currentMs());
    // The outcome is fixed when the attempt is made; a later setOutcome() affects only attempts
    // that follow.
    const Outcome result = outcome();
    QPointer<ScriptedSocket> self(this);
    // Queued, so the caller gets control back before a signal arrives. Silent matches none of the
    // branches and leaves the attempt without an answer.
    QMetaObject::invokeMethod(
        this, [self, result]() {
            if (!self)
                return;
            if (result == Outcome::Connect) {
                self->m_connected = true;
                Q_EMIT self->connected();
            } else if (result == Outcome::ConnectError) {
                Q_EMIT self->connectError(QStringLiteral("xhr poll error"));
            } else if (result == Outcome::Refuse) {
                Q_EMIT self->errorReceived(QJsonObject{{QStringLiteral("message"), QStringLiteral("refused")}});
            }
        },
        Qt::QueuedConnection);
}

void ScriptedSocket::disconnectFromServer()
{
    if (!m_connected)
        return;
    // Cleared before the signal, so handlers already see isConnected() as false and an empty id(),
    // and a nested disconnect does nothing.
    m_connected = false;
    Q_EMIT disconnected(QStringLiteral("io client disconnect"));
}

bool ScriptedSocket::emitEvent(const QString &event, const QJsonValue &data)
{
    // Reserved names never reach the record: the event comes straight back to this socket's own
    // listeners, connected or not, and the call reports false.
    if (isReservedEventName(event)) {
        Q_EMIT eventReceived(event, QJsonArray{data});
        return false;
    }
    if (!m_connected)
        return false;
    // A payload that is not an object is recorded as an empty one.
    sent().append({event, data.toObject()});
    return true;
}

void ScriptedSocket::deliver(const QString &event, const QJsonValue &payload)
{
    // Does not look at the connection state, so a test can also deliver events to a socket that is
    // not connected.
    Q_EMIT eventReceived(event, QJsonArray{payload});
}

void ScriptedSocket::dropTransport(const QString &reason)
{
    if (!m_connected)
        return;
    m_connected = false;
    Q_EMIT disconnected(reason);
}

QList<QPair<QString, QJsonObject>> &ScriptedSocket::sent()
{
    static QList<QPair<QString, QJsonObject>> events;
    return events;
}

QStringList ScriptedSocket::sentNames()
{
    QStringList names;
    for (const auto &event : sent())
        names << event.first;
    return names;
}

QList<QJsonObject> ScriptedSocket::sentPayloads(const QString &event)
{
    QList<QJsonObject> payloads;
    for (const auto &entry : sent()) {
        if (entry.first == event)
            payloads.append(entry.second);
    }
    return payloads;
}

void ScriptedSocket::setOutcome(Outcome value)
{
    outcome() = value;
}

ScriptedSocket *ScriptedSocket::latest()
{
    // Null once that socket has been destroyed, since only a QPointer is kept.
    return latestSocket();
}

int ScriptedSocket::connectAttempts()
{
    return attempts();
}

QList<qint64> &ScriptedSocket::attemptTimes()
{
    static QList<qint64> times;
    return times;
}

ScriptedSocket::Scope::Scope()
{
    // The shared state outlives each test, so it is cleared at the start; after a scope ends, its
    // records can still be read until the next one begins.
    outcome() = Outcome::Connect;
    attempts() = 0;
    attemptTimes().clear();
    sent().clear();
    SocketIoClientInterface::setFactory([](QObject *parent) -> SocketIoClientInterface * {
        auto *socket = new ScriptedSocket(parent);
        latestSocket() = socket;
        return socket;
    });
}

ScriptedSocket::Scope::~Scope()
{
    SocketIoClientInterface::setFactory({});
    outcome() = Outcome::Connect;
}
