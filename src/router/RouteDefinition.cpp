/*
 * Turns a location into a RouteMatch by walking the route table depth first, and builds locations
 * back from route names. match() splits the still encoded path into segments for matchIn(), which
 * tries the routes in table order, takes the first that uses up every segment and undoes its
 * changes to the match when a branch fails. locationOf() goes the other way: findNamed() yields
 * the full pattern, whose parameters are then filled in. The chain points into the matcher's own
 * table, so it must not be used after the matcher is gone.
 */
#include "router/RouteDefinition.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

// Empty parts are dropped, so "/" has no segments and "/home/" gives the same list as "/home".
QStringList segmentsOf(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

QString joinPattern(const QString &parent, const QString &child)
{
    if (child.startsWith(QLatin1Char('/')))
        return child;
    if (parent.isEmpty() || parent == QLatin1String("/"))
        return QLatin1Char('/') + child;
    return parent + QLatin1Char('/') + child;
}

// Matches the location's segments from `offset` against the route's own pattern;
// answers how many segments it took, or -1.
int matchSegments(const QStringList &pattern, const QStringList &location, int offset,
                  QHash<QString, QString> &parameters)
{
    if (offset + pattern.size() > location.size())
        return -1;
    // Collected apart, so a mismatch in a later segment leaves the caller's parameters untouched.
    QHash<QString, QString> found;
    for (int i = 0; i < pattern.size(); ++i) {
        const QString &part = pattern.at(i);
        const QString &actual = location.at(offset + i);
        if (part.startsWith(QLatin1Char(':'))) {
            if (actual.isEmpty())
                return -1;
            found.insert(part.mid(1), QUrl::fromPercentEncoding(actual.toUtf8()));
        } else if (part != actual) {
            return -1;
        }
    }
    for (auto it = found.constBegin(); it != found.constEnd(); ++it)
        parameters.insert(it.key(), it.value());
    return pattern.size();
}

// A shell uses up no segments and adds nothing to the pattern. For "/home/device-group/7", "/home"
// takes one of the three segments, then "device-group/:groupId" takes two from offset 1; 3 of 3
// ends the search.
bool matchIn(const QList<RouteDefinition> &routes, const QStringList &location, int offset,
             const QString &parentPattern, RouteMatch &match)
{
    for (const RouteDefinition &route : routes) {
        if (route.isShell()) {
            match.chain.append(&route);
            if (matchIn(route.children, location, offset, parentPattern, match))
                return true;
            match.chain.removeLast();
            continue;
        }
        QHash<QString, QString> parameters = match.parameters;
        const bool absolute = route.path.startsWith(QLatin1Char('/'));
        const int start = absolute ? 0 : offset;
        const int taken = matchSegments(segmentsOf(route.path), location, start, parameters);
        if (taken < 0)
            continue;
        const QString pattern = joinPattern(parentPattern, route.path);
        const int next = start + taken;
        const QHash<QString, QString> before = match.parameters;
        match.parameters = parameters;
        match.chain.append(&route);
        // A route "/" takes no segments, so it fits the start of every location but completes only
        // "/" itself; without children it lets "/login" fall through to the next route.
        if (next == location.size()) {
            match.pattern = pattern;
            return true;
        }
        if (matchIn(route.children, location, next, pattern, match))
            return true;
        match.chain.removeLast();
        match.parameters = before;
    }
    return false;
}

bool findNamed(const QList<RouteDefinition> &routes, const QString &name, const QString &parentPattern,
               QString &pattern)
{
    for (const RouteDefinition &route : routes) {
        const QString own = route.isShell() ? parentPattern : joinPattern(parentPattern, route.path);
        if (!route.isShell() && route.name == name) {
            pattern = own;
            return true;
        }
        if (findNamed(route.children, name, own, pattern))
            return true;
    }
    return false;
}

} // namespace

RouteMatch RouteMatcher::match(const QString &location) const
{
    RouteMatch match;
    match.location = location;
    const QUrl url(location);
    // Kept encoded until the split, so a "%2F" inside a parameter does not cut it in two;
    // matchSegments() decodes each parameter on its own.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        path = QStringLiteral("/");
    match.path = path;
    const QUrlQuery query(url);
    // A key that repeats in the query keeps its last value.
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        match.query.insert(item.first, item.second);
    match.matched = matchIn(m_routes, segmentsOf(path), 0, QString(), match);
    if (!match.matched) {
        match.chain.clear();
        match.parameters.clear();
        match.pattern.clear();
    }
    if (match.pattern.isEmpty() && match.matched)
        match.pattern = QStringLiteral("/");
    // Decoded only now that matching is over; the redirect and the error page get this readable
    // form.
    match.path = QUrl::fromPercentEncoding(path.toUtf8());
    return match;
}

QString RouteMatcher::locationOf(const QString &name, const QHash<QString, QString> &parameters) const
{
    QString pattern;
    if (!findNamed(m_routes, name, QString(), pattern))
        return {};
    QStringList parts = segmentsOf(pattern);
    for (QString &part : parts) {
        if (part.startsWith(QLatin1Char(':'))) {
            const QString value = parameters.value(part.mid(1));
            if (value.isEmpty())
                return {};
            // Encoding keeps the value within one segment: "a/b" becomes "a%2Fb", which match()
            // decodes back.
            part = QString::fromUtf8(QUrl::toPercentEncoding(value));
        }
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}
