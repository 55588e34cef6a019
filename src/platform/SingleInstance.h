#pragma once

#include "platform/DesktopShareHost.h"
#include "utils/SharedInstance.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running instance per user and data directory. A later launch hands what it was
// started with (its share, its links) to the running instance over a local socket and
// exits; the running instance gives the links to AppLinks and the share to the desktop
// share host, which passes it on as a share while running.
//
// The socket's name holds the user id and a digest of the data directory, so two
// devices of one user (two XDG_DATA_HOME) each have their own instance, and the socket
// only lets its owner's processes in.
class SingleInstance : public QObject
{
    Q_OBJECT
    friend class SharedInstance<SingleInstance>;

public:
    static constexpr int handOverLimitMs = 3000;
    // A hand-over is a few paths and a text; anything larger is not ours.
    static constexpr qint64 maximumMessageBytes = 4 * 1024 * 1024;

    static SingleInstance &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();
    static QString serverName();

    enum class HandOver {
        none,  // no instance runs: this launch is the instance
        taken, // the running instance took the request: this launch exits
        busy,  // the running instance is a launch with a share of its own and ends soon
    };
    static HandOver offerToRunning(const DesktopShareHost::LaunchRequest &request, int limitMs = handOverLimitMs);
    // Offers the request until an instance takes it or none runs any more: a busy
    // instance (one that runs a share of its own and then quits) is waited for, so a
    // second share is not lost with it. True when an instance took the request.
    static bool forwardToRunning(const DesktopShareHost::LaunchRequest &request, int limitMs = handOverLimitMs);
    static constexpr int busyRetryMs = 500;
    static constexpr int busyWaitLimitMs = 30 * 60 * 1000;

    // An instance that quits after its own launch share answers hand-overs with busy.
    void setAcceptsHandOvers(bool accepts) { m_acceptsHandOvers = accepts; }
    // The hand-over as it travels, and back (false for anything malformed).
    static QByteArray encode(const DesktopShareHost::LaunchRequest &request);
    static bool decode(const QByteArray &line, DesktopShareHost::LaunchRequest *request);

    // Starts taking hand-overs; false when the name cannot be had.
    bool listen();
    bool isListening() const;
    void close();

Q_SIGNALS:
    // A later launch asked for the window (with or without anything to share).
    void activationRequested();
    // A hand-over was accepted and delivered.
    void handedOver(const DesktopShareHost::LaunchRequest &request);

private:
    SingleInstance() = default;
    void onConnection();
    void deliver(const DesktopShareHost::LaunchRequest &request);

    QLocalServer *m_server = nullptr;
    bool m_acceptsHandOvers = true;
};
