#pragma once

#include "l10n/LocaleCode.h"
#include "main/RootNavigator.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class AuthProvider;
class Navigator;
class Router;
class QTranslator;

// The application object: the window that holds the routed application. It chooses
// the locale in force, installs the theme, builds the router on the root navigator and
// re-runs its redirect whenever the login notifier changes, replacing the pages only
// when that leads to another location, so that pushed pages and open dialogs survive
// the notifier's frequent changes (every presence update notifies). It is also how
// start-up code reaches the screens (RootNavigator).
class MyApp : public QWidget, public RootNavigator
{
    Q_OBJECT
public:
    // The notifier comes from the shared state when not given.
    explicit MyApp(AuthProvider *auth = nullptr, QWidget *parent = nullptr);
    ~MyApp() override;

    Router *router() const { return m_router; }
    Navigator *rootNavigator() const { return m_rootNavigator; }

    // The locale in force for the platform's locale (none when the environment names
    // none): an exact match, then the Chinese rules, then the first locale of the same
    // language, else English.
    static LocaleCode resolveLocale(const std::optional<LocaleCode> &platform, const QList<LocaleCode> &supported);
    // Resolves the locale from the environment, makes it the catalogue's, then installs
    // the toolkit's own translations for its standard controls. Runs once.
    static void installLocale();

    // RootNavigator
    void showForceUpdateDialog(const VersionCheckResult &result, std::function<void()> onRetry) override;
    void replaceWithShareStatusScreen() override;

    // Storage failures stay on screen long enough to read a path.
    static constexpr int storageAlertDurationMs = 10000;

private:
    void onAuthChanged();
    void showStorageAlerts();

    QPointer<AuthProvider> m_auth;
    Navigator *m_rootNavigator = nullptr;
    Router *m_router = nullptr;
};
