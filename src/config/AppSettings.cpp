/*
 * Resolves the program's addresses, machine name and probe hosts once per process and hands them
 * out through instance(). The constructor loads from the environment alone, so the getters work
 * before main passes its arguments; a later load() starts over and replaces what setServerUrl()
 * had set.
 */
#include "config/AppSettings.h"

#include <QProcessEnvironment>

namespace {

const QString defaultServerUrl = QStringLiteral("http://127.0.0.1:8787");

QString withoutTrailingSlash(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString optionValue(const QStringList &arguments, const QString &name)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // The first match wins, as "--name value" or "--name=value". A bare option at the end has
        // no value and falls through to the empty result.
        if (argument == name && i + 1 < arguments.size())
            return arguments.at(i + 1);
        if (argument.startsWith(name + QLatin1Char('=')))
            return argument.mid(name.size() + 1);
    }
    return {};
}

} // namespace

AppSettings &AppSettings::instance()
{
    static AppSettings settings;
    return settings;
}

AppSettings::AppSettings()
{
    load({});
}

void AppSettings::load(const QStringList &arguments)
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    QString server = optionValue(arguments, QStringLiteral("--server-url"));
    if (server.isEmpty())
        server = environment.value(QStringLiteral("VELMORA_SERVER_URL"));
    m_serverUrl = withoutTrailingSlash(server.isEmpty() ? defaultServerUrl : server);

    QString website = optionValue(arguments, QStringLiteral("--website-url"));
    if (website.isEmpty())
        website = environment.value(QStringLiteral("VELMORA_WEBSITE_URL"));
    // Remembered so that setServerUrl() moves the website address along only while it still
    // follows the server.
    m_websiteExplicit = !website.isEmpty();
    m_websiteUrl = m_websiteExplicit ? website : m_serverUrl;

    QString machine = optionValue(arguments, QStringLiteral("--machine-name"));
    if (machine.trimmed().isEmpty())
        machine = environment.value(QStringLiteral("VELMORA_MACHINE_NAME"));
    m_machineName = machine.trimmed();

    // load() can run more than once, so old hosts must go before new ones are appended.
    m_probeHosts.clear();
    const QStringList hosts =
        environment.value(QStringLiteral("VELMORA_PROBE_HOSTS")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &host : hosts) {
        if (!host.trimmed().isEmpty())
            m_probeHosts.append(host.trimmed());
    }
}

QString AppSettings::completeFileUrl(const QString &url) const
{
    if (url.startsWith(QLatin1String("/api/")))
        return m_serverUrl + url;
    return url;
}

void AppSettings::setServerUrl(const QString &url)
{
    m_serverUrl = withoutTrailingSlash(url);
    if (!m_websiteExplicit)
        m_websiteUrl = m_serverUrl;
}
