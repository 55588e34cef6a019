#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <optional>

class AppLocalizations;
class AuthProvider;
class QLabel;

// The settings page: this device's information (kept current with the login
// notifier), an about card with the name, the real version and the product web
// site, and the button that starts the log-out flow.
class SettingsScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsScreen(AuthProvider *auth = nullptr, QWidget *parent = nullptr);

    // The three device rows' values: name, type (platform and model), short id.
    struct DeviceRows
    {
        QString name;
        QString type;
        QString id;
    };
    static DeviceRows deviceRows(const std::optional<QJsonObject> &deviceInfo, const AppLocalizations &l10n);
    // The version the about card shows: the program's own.
    static QString versionText();

    DeviceRows shownDeviceRows() const;

private:
    QWidget *buildDeviceCard();
    QWidget *buildAboutCard();
    QWidget *buildLogoutCard();
    void updateDeviceCard();
    void launchWebsite();

    QPointer<AuthProvider> m_auth;
    QLabel *m_name = nullptr;
    QLabel *m_type = nullptr;
    QLabel *m_id = nullptr;
};
