#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The program started as the user or the desktop starts it, on a data directory of its
// own (home/data, home/config), against the given server, on the offscreen platform.
// Extra environment entries (a machine name, a test's snapshot file) go in `extra`.
class ClientProcess
{
public:
    ClientProcess(const QString &home, const QString &serverUrl, const QProcessEnvironment &extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("VELMORA_SERVER_URL", serverUrl);
        environment.insert("VELMORA_PROBE_HOSTS", "127.0.0.1");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert(extra);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this]() { m_output += m_process.readAll(); });
    }
    ~ClientProcess() { stop(); }

    void start(const QStringList &arguments) { m_process.start(QStringLiteral(VELMORA_EXECUTABLE), arguments); }
    // Ends the program as the desktop does at logout (SIGTERM), killing it if it hangs.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int exitCode() const { return m_process.exitCode(); }
    QString output() const { return QString::fromUtf8(m_output); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};
