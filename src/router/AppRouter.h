#pragma once

#include "router/RouteDefinition.h"

#include <QString>

#include <optional>

class AuthProvider;
class Navigator;
class NavigatorKey;
class Router;
class QObject;

// The application's routes and the redirect that follows the login state:
//   "/"       the splash screen          (root navigator)
//   "/login"  the registration screen    (root navigator)
//   a shell route around "/home" that always shows the home screen, with its own
//   navigator (key "shell") for "/home" (an empty page), "device-group/:groupId" and "scan".
//   The home screen shows that navigator over itself while it holds one of the two
//   screens; the empty page carries the property "shellPlaceholder".
class AppRouter
{
public:
    AppRouter() = delete;

    // Process-wide keys, kept for the whole run: start-up reaches the screens through
    // the root one.
    static NavigatorKey &rootNavigatorKey();
    static NavigatorKey &shellNavigatorKey();

    // The redirect on a location's path: none while the notifier loads; a logged-in
    // device goes from "/" or "/login" to "/home"; a logged-out one goes to "/login"
    // from everywhere else.
    static std::optional<QString> redirect(const QString &path, bool isLoading, bool isLoggedIn);

    static QList<RouteDefinition> routes();

    // A router on the root navigator whose redirect reads the notifier; the caller
    // re-runs it (Router::refresh) whenever the notifier changes.
    static Router *createRouter(AuthProvider *auth, Navigator *rootNavigator, QObject *parent);

    // The router in force (the application object's), for code that moves the location
    // ("/login" after a log-out).
    static Router *current();
    static void setCurrent(Router *router);
    static void go(const QString &location);
};
