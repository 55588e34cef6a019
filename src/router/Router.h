#pragma once

#include "router/RouteDefinition.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class Navigator;
class NavigatorKey;

// Our small router: shows the page of the current location in a root navigator,
// follows a redirect on every navigation and whenever refresh() is called, and
// keeps a shell route's widget while the location moves between its children.
//
// go() replaces the root navigator's pages by the location's page (pages that screens
// pushed on top are dropped). refresh() re-runs the redirect on the current location
// and navigates only when that leads somewhere else, so pushed pages survive a
// change of state that leaves the user where they are.
class Router : public QObject
{
    Q_OBJECT
public:
    // Answers the location to go to instead, or nothing to stay.
    using Redirect = std::function<std::optional<QString>(const RouteMatch &match)>;

    Router(QList<RouteDefinition> routes, Navigator *rootNavigator, QObject *parent = nullptr);
    ~Router() override;

    void setRedirect(Redirect redirect) { m_redirect = std::move(redirect); }
    // The page for a location that matches no route.
    void setErrorBuilder(RouteDefinition::PageBuilder builder) { m_errorBuilder = std::move(builder); }
    // The key that the shell route's navigator is attached to.
    void setShellNavigatorKey(NavigatorKey *key) { m_shellKey = key; }
    // What a screen at a location inside the shell does when it closes itself
    // (Navigator::closeScreen on the shell navigator's base page).
    void setShellBasePageCloser(std::function<void()> closer) { m_shellBasePageCloser = std::move(closer); }

    void go(const QString &location);
    void goNamed(const QString &name, const QHash<QString, QString> &parameters = {});
    void refresh();

    // Where a location ends up after the redirects (at most five in a row).
    QString resolve(const QString &location) const;

    QString location() const { return m_location; }
    RouteMatch currentMatch() const { return m_matcher.match(m_location); }
    const RouteMatcher &matcher() const { return m_matcher; }
    Navigator *rootNavigator() const { return m_root.data(); }
    Navigator *shellNavigator() const { return m_shellNavigator.data(); }

Q_SIGNALS:
    void locationChanged(const QString &location);

private:
    void show(const RouteMatch &match);

    RouteMatcher m_matcher;
    QPointer<Navigator> m_root;
    Redirect m_redirect;
    RouteDefinition::PageBuilder m_errorBuilder;
    NavigatorKey *m_shellKey = nullptr;
    std::function<void()> m_shellBasePageCloser;
    QString m_location;
    bool m_started = false;
    const RouteDefinition *m_shellRoute = nullptr;
    QPointer<QWidget> m_shellWidget;
    QPointer<Navigator> m_shellNavigator;
};
