#pragma once

#include "support/RelayDevices.h"
#include "support/TestEnvironment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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

    // A data directory below home on which the program starts logged in as device, in
    // the group its registration handed back.
    static bool prepareLoggedInHome(const QString &home, const RelayDevice &device)
    {
        if (!QDir().mkpath(home + "/data/velmora") || !QDir().mkpath(home + "/config"))
            return false;
        const QJsonObject preferences{
            {"auth_token", device.token},
            {"server_device_data", QString::fromUtf8(QJsonDocument(device.device).toJson(QJsonDocument::Compact))},
            {"current_group_id", device.groupId()}};
        QFile file(home + "/data/velmora/preferences.json");
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(preferences).toJson()) > 0;
    }

    void start(const QStringList &arguments) { m_process.start(TestEnvironment::clientExecutable(), arguments); }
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
