#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// The local relay (tools/relay) started on a free loopback port with its own data
// directory, once per test binary: every test class uses shared(). Test controls
// (dropping a transport, refusing handshakes, ...) are reached through control().
class RelayFixture
{
public:
    RelayFixture();
    ~RelayFixture();

    // The binary's one relay; stopShared() (at the end of the binary) ends it.
    static RelayFixture &shared();
    static void stopShared();

    // Starts the relay unless it runs, then empties it, so each test class that calls
    // this in its set-up finds a relay as fresh as a new one. Answers false (with the
    // reason in lastError()) when it does not come up within 15 s.
    bool start();
    void stop();
    // Stops and starts again on the same port with the same data; `killed`: ends it
    // with SIGKILL first, as a crash would, without a chance to write anything.
    bool restart(bool killed = false);

    // Stops the relay's process where it is (SIGSTOP) or lets it go on (SIGCONT): a server
    // still there for the system, which holds its links open, that no longer answers.
    void setPaused(bool paused);

    bool isRunning() const;
    quint16 port() const { return m_port; }
    QString baseUrl() const;
    QString dataDir() const { return m_dataDir.path(); }
    QString lastError() const { return m_lastError; }
    // Everything the relay printed so far.
    QString output() const { return m_output; }

    // POST /__test/<command> with a JSON body; answers the reply body (empty object on failure).
    QJsonObject control(const QString &command, const QJsonObject &body = {});
    // A plain request against the relay, for checking server state from a test.
    QJsonObject request(const QByteArray &method, const QString &path, const QJsonObject &body = {},
                        const QString &token = {}, int *status = nullptr);

    // Points the program's settings (server URL) at this relay.
    void useAsServer() const;

private:
    bool launch(quint16 port);

    std::unique_ptr<QProcess> m_process;
    QTemporaryDir m_dataDir;
    quint16 m_port = 0;
    QString m_lastError;
    QString m_output;
};
