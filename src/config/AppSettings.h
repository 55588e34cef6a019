#pragma once

#include <QString>
#include <QStringList>

// Settings that come from the command line and the environment. Each setting is
// taken from its option, else its environment variable, else the default:
//   --server-url URL   VELMORA_SERVER_URL   http://127.0.0.1:8787
//   --website-url URL  VELMORA_WEBSITE_URL  the server base address
//   (no option)        VELMORA_PROBE_HOSTS  the built-in public probe targets
//   --machine-name N   VELMORA_MACHINE_NAME the host name
class AppSettings
{
public:
    static AppSettings &instance();

    // Reads the options from the program's arguments (and the environment).
    void load(const QStringList &arguments);

    QString serverUrl() const { return m_serverUrl; } // without trailing "/"
    QString restBase() const { return m_serverUrl + QStringLiteral("/api"); }
    QString websiteUrl() const { return m_websiteUrl; }
    // Host names or addresses that replace the public probe targets; empty when unset.
    QStringList probeHosts() const { return m_probeHosts; }
    // The name this device's id derives from in place of the host name, so that two
    // data directories on one machine are two devices; empty when unset.
    QString machineName() const { return m_machineName; }

    // Completes a file address that begins with "/api/" with the base address.
    QString completeFileUrl(const QString &url) const;

    void setServerUrl(const QString &url);

private:
    AppSettings();

    QString m_serverUrl;
    QString m_websiteUrl;
    bool m_websiteExplicit = false;
    QStringList m_probeHosts;
    QString m_machineName;
};
