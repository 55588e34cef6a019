#pragma once

#include "platform/DesktopShareHost.h"
#include "utils/SharedInstance.h"

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;
class QLocalSocket;

// One running instance per user and data directory. A later launch hands what it was
// started with (its share, its links) to the running instance over a local socket and
// exits; the running instance gives the links to AppLinks and the share to the desktop
// share host, which passes it on as a share while running.
//
// Whatever the socket does, a lock file in the data directory, held for the life of the
// running instance, keeps a second one from starting on it: a launch that cannot hand
// over while the lock is held waits, and gives up (sending nothing itself) rather than
// run beside the holder with its own connection and the same conversation files.
//
// A request is written to the running instance once. One that does not answer (stopped,
// or busy for seconds) still has it waiting in its socket and takes it when it goes on:
// offering it again would queue a second copy behind the first, and both would be sent.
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
        none,       // the request reached no instance: this launch may run, or offer again
        taken,      // the running instance took the request: this launch exits
        busy,       // the running instance is a launch with a share of its own and ends soon
        unanswered, // the request is in the running instance's socket, unanswered: never offer it again
    };
    // Connects and writes within limitMs each, then waits up to answerLimitMs (limitMs
    // when less) for the answer.
    static HandOver offerToRunning(const DesktopShareHost::LaunchRequest &request, int limitMs = handOverLimitMs,
                                   int answerLimitMs = 0);
    static constexpr int busyRetryMs = 500;
    static constexpr int busyWaitLimitMs = 30 * 60 * 1000;

    enum class Launch {
        handedOver,  // the running instance took the request: this launch exits
        leftWaiting, // the request waits in the running instance's socket, unanswered: exit
        runs,        // this launch holds the lock, or no lock can be made here: it is the instance
        unreachable, // an instance holds the lock but never took the request: exit, send nothing
    };
    // Hands the request over, or takes the lock when no instance holds it. A holder that
    // has not started listening yet is offered again until `unreachableLimitMs` has passed;
    // one that has the request but does not answer is waited for as long, and then left
    // with it. One that answers busy (it runs a share of its own and then quits) is
    // waited for, up to busyWaitLimitMs, so a second share is not lost with it.
    static Launch settle(const DesktopShareHost::LaunchRequest &request, int limitMs = handOverLimitMs,
                         int unreachableLimitMs = unreachableWaitMs);
    static constexpr int unreachableWaitMs = 20000;
    static QString lockFilePath();
    enum class Lock {
        taken,       // this process holds it until close()
        held,        // another process holds it
        unavailable, // it cannot be made (read-only or full disk, its path taken by a directory)
    };
    // Takes the data directory's instance lock; close() gives it back. For unavailable,
    // lockProblem() says why.
    Lock lock();
    bool holdsLock() const;
    QString lockProblem() const { return m_lockProblem; }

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
    SingleInstance();
    ~SingleInstance() override;
    void onConnection();
    void deliver(const DesktopShareHost::LaunchRequest &request);

    QLocalServer *m_server = nullptr;
    std::unique_ptr<QLockFile> m_lock;
    QString m_lockProblem;
    bool m_acceptsHandOvers = true;
};
