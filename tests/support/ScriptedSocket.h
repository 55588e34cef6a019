#pragma once

#include "net/SocketIoClientInterface.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QPointer>

// A socket that stands in for the Socket.IO client: it connects on the next turn of the
// event loop (or fails, or is refused by the server, as the test asks), records every
// event the program sends and lets the test deliver server events. Install with ScriptedSocket::Scope; the sockets
// the manager creates are then ScriptedSockets, the latest one in latest().
class ScriptedSocket : public SocketIoClientInterface
{
    Q_OBJECT
public:
    enum class Outcome { Connect, ConnectError, Refuse, Silent };

    using SocketIoClientInterface::SocketIoClientInterface;

    void connectToServer(const SocketIoOptions &options) override;
    void disconnectFromServer() override;
    bool emitEvent(const QString &event, const QJsonValue &data) override;
    bool isConnected() const override { return m_connected; }
    QString id() const override { return m_connected ? QStringLiteral("scripted-socket") : QString(); }

    // Test side.
    void deliver(const QString &event, const QJsonValue &payload);
    void dropTransport(const QString &reason = QStringLiteral("transport close"));
    SocketIoOptions options() const { return m_options; }

    // What every scripted socket sent, in order (event name, payload).
    static QList<QPair<QString, QJsonObject>> &sent();
    static QStringList sentNames();
    static QList<QJsonObject> sentPayloads(const QString &event);
    static void clearSent() { sent().clear(); }
    // How the next sockets' connection attempts end.
    static void setOutcome(Outcome outcome);
    static ScriptedSocket *latest();
    // Connection attempts made since the scope began.
    static int connectAttempts();
    // When those attempts were made (Clock::currentMs()); the test may clear it.
    static QList<qint64> &attemptTimes();

    class Scope
    {
    public:
        Scope();
        ~Scope();
    };

private:
    SocketIoOptions m_options;
    bool m_connected = false;
};
