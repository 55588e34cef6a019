#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class Navigator;
class QWidget;
struct RouteMatch;

// One entry of the route table. A path route matches a path pattern: "/login",
// "/home", or below a parent "device-group/:groupId" (a ":name" segment takes one
// non-empty segment of the location as the parameter "name"). A shell route has no
// path of its own: it wraps its children in one widget that stays while the location
// moves between them, and puts their pages into its own navigator.
struct RouteDefinition
{
    using PageBuilder = std::function<QWidget *(const RouteMatch &match)>;
    using ShellBuilder = std::function<QWidget *(Navigator *shellNavigator, const RouteMatch &match)>;

    QString path;        // empty for a shell route
    QString name;        // optional; lets code ask for a location by name
    PageBuilder builder; // path routes
    ShellBuilder shellBuilder;
    QString navigatorLabel; // the key label of the navigator that shows the page
    QList<RouteDefinition> children;

    bool isShell() const { return static_cast<bool>(shellBuilder); }

    static RouteDefinition route(QString path, PageBuilder builder, QList<RouteDefinition> children = {})
    {
        RouteDefinition definition;
        definition.path = std::move(path);
        definition.builder = std::move(builder);
        definition.children = std::move(children);
        return definition;
    }
    static RouteDefinition shell(ShellBuilder builder, QList<RouteDefinition> children)
    {
        RouteDefinition definition;
        definition.shellBuilder = std::move(builder);
        definition.children = std::move(children);
        return definition;
    }
};

// The outcome of matching a location against the table.
struct RouteMatch
{
    bool matched = false;
    QString location; // as asked, with its query
    QString path;     // the location without query and fragment
    QString pattern;  // the full pattern that matched, e.g. "/home/device-group/:groupId"
    QHash<QString, QString> parameters;
    QHash<QString, QString> query;
    // The chain of definitions from the top level down to the matched route; a shell
    // route appears in it as the parent of its children.
    QList<const RouteDefinition *> chain;

    const RouteDefinition *route() const { return chain.isEmpty() ? nullptr : chain.last(); }
    QString parameter(const QString &name) const { return parameters.value(name); }
};

// Matches locations against a route table; pure, so the table and the redirect can
// be tested without widgets.
class RouteMatcher
{
public:
    explicit RouteMatcher(QList<RouteDefinition> routes) : m_routes(std::move(routes)) { }

    RouteMatch match(const QString &location) const;
    // The location of a named route with its parameters filled in; empty when unknown
    // or a parameter is missing.
    QString locationOf(const QString &name, const QHash<QString, QString> &parameters = {}) const;
    const QList<RouteDefinition> &routes() const { return m_routes; }

private:
    QList<RouteDefinition> m_routes;
};
