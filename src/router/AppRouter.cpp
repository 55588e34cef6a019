/*
 * Builds the route table, ties a Router to the login state and keeps a process-wide pointer to the
 * router in force. createRouter() hands routes() to a new Router and installs a callback that
 * reads the AuthProvider whenever a location is resolved, so the login rules stay in the pure
 * redirect(). The caller then registers the router with setCurrent(); until that happens go() has
 * nowhere to send a location and only logs it.
 */
#include "router/AppRouter.h"

#include "l10n/AppLocalizations.h"
#include "providers/AuthProvider.h"
#include "router/Router.h"
#include "screens/DeviceGroupScreen.h"
#include "screens/HomeScreen.h"
#include "screens/LoginScreen.h"
#include "screens/QrScanScreen.h"
#include "screens/SplashScreen.h"
#include "theme/AppTheme.h"
#include "utils/Log.h"
#include "widgets/Navigator.h"
#include "widgets/NavigatorKey.h"

#include <QJsonObject>
#include <QLabel>
#include <QPointer>

namespace {

// A QPointer turns null when the router is destroyed, so current() then answers null instead of a
// dangling pointer.
QPointer<Router> &currentRouter()
{
    static QPointer<Router> router;
    return router;
}

QWidget *errorPage(const RouteMatch &match)
{
    auto *label = new QLabel(AppLocalizations::current().pathError(match.path));
    label->setAlignment(Qt::AlignCenter);
    label->setFont(AppTheme::font(TextStyle::bodyLarge));
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
    return label;
}

} // namespace

NavigatorKey &AppRouter::rootNavigatorKey()
{
    static NavigatorKey key(QStringLiteral("root"));
    return key;
}

NavigatorKey &AppRouter::shellNavigatorKey()
{
    static NavigatorKey key(QStringLiteral("shell"));
    return key;
}

// Loading is asked first, so isLoggedIn decides nothing until it ends. Each answer is a path that
// the next call leaves alone: logged out, "/home/scan" gives "/login" and "/login" gives none, so
// Router::resolve() settles after one hop.
std::optional<QString> AppRouter::redirect(const QString &path, bool isLoading, bool isLoggedIn)
{
    if (isLoading)
        return std::nullopt;
    const QString login = QStringLiteral("/login");
    if (isLoggedIn) {
        if (path == QLatin1String("/") || path == login)
            return QStringLiteral("/home");
        return std::nullopt;
    }
    if (path != login)
        return login;
    return std::nullopt;
}

QList<RouteDefinition> AppRouter::routes()
{
    RouteDefinition home = RouteDefinition::route(
        QStringLiteral("/home"),
        [](const RouteMatch &) {
            auto *empty = new QWidget;
            empty->setProperty("shellPlaceholder", true);
            return empty;
        },
        {RouteDefinition::route(QStringLiteral("device-group/:groupId"),
                                [](const RouteMatch &match) -> QWidget * {
                                    return new DeviceGroupScreen(match.parameter(QStringLiteral("groupId")));
                                }),
         RouteDefinition::route(QStringLiteral("scan"), [](const RouteMatch &) -> QWidget * {
             Log::print(QStringLiteral("构建扫码页面"));
             return new QrScanScreen;
         })});
    home.navigatorLabel = QStringLiteral("shell");
    // The indices follow the order of the list above: 0 is the device group, 1 the scan page. A
    // child inserted before them shifts both.
    home.children[0].navigatorLabel = QStringLiteral("shell");
    home.children[1].navigatorLabel = QStringLiteral("shell");

    RouteDefinition splash =
        RouteDefinition::route(QStringLiteral("/"), [](const RouteMatch &) { return new SplashScreen; });
    splash.navigatorLabel = QStringLiteral("root");
    RouteDefinition login =
        RouteDefinition::route(QStringLiteral("/login"), [](const RouteMatch &) { return new LoginScreen; });
    login.navigatorLabel = QStringLiteral("root");
    // home is copied into the shell's children here, so its labels have to be set before this
    // line.
    RouteDefinition shell = RouteDefinition::shell(
        [](Navigator *shellNavigator, const RouteMatch &) { return new HomeScreen(shellNavigator); }, {home});
    shell.navigatorLabel = QStringLiteral("root");
    return {splash, login, shell};
}

Router *AppRouter::createRouter(AuthProvider *auth, Navigator *rootNavigator, QObject *parent)
{
    auto *router = new Router(routes(), rootNavigator, parent);
    router->setShellNavigatorKey(&shellNavigatorKey());
    // Once the notifier is gone both flags read false, which redirect() takes as logged out: every
    // other path then leads to "/login".
    QPointer<AuthProvider> notifier(auth);
    router->setRedirect([notifier](const RouteMatch &match) {
        return redirect(match.path, notifier && notifier->isLoading(), notifier && notifier->isLoggedIn());
    });
    router->setErrorBuilder(errorPage);
    // A screen below "/home" that closes itself goes back to "/home".
    QPointer<Router> closing(router);
    // Router::show() passes this closer to the shell navigator when it builds one, so it has to be
    // set before the first location inside the shell.
    router->setShellBasePageCloser([closing]() {
        if (closing)
            closing->go(QStringLiteral("/home"));
    });
    return router;
}

Router *AppRouter::current()
{
    return currentRouter().data();
}

void AppRouter::setCurrent(Router *router)
{
    currentRouter() = router;
}

void AppRouter::go(const QString &location)
{
    if (Router *router = current())
        router->go(location);
    else
        Log::print(QStringLiteral("Router: no router for ") + location);
}
