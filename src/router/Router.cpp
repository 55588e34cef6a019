/*
 * Navigates in steps: go() lets resolve() follow the redirect, records the resulting location, has
 * show() put its page into a navigator and then emits locationChanged(). A location whose chain
 * starts with a shell gets its page in the shell's own navigator, any other in the root one. The
 * navigators and the shell widget are held weakly, so a destroyed one reads as null.
 */
#include "router/Router.h"

#include "utils/Log.h"
#include "widgets/Navigator.h"

#include <QLabel>

namespace {

constexpr int redirectLimit = 5;

QWidget *defaultErrorPage(const RouteMatch &match)
{
    auto *label = new QLabel(match.location);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

Router::Router(QList<RouteDefinition> routes, Navigator *rootNavigator, QObject *parent)
    : QObject(parent), m_matcher(std::move(routes)), m_root(rootNavigator)
{
}

Router::~Router() = default;

// A redirect that still wants to move on after the last allowed hop is only logged, and the
// location reached by then is used, so a loop cannot hang navigation. Without a redirect the
// location comes back as it is.
QString Router::resolve(const QString &location) const
{
    QString current = location;
    for (int hop = 0; hop < redirectLimit && m_redirect; ++hop) {
        const std::optional<QString> next = m_redirect(m_matcher.match(current));
        if (!next || *next == current)
            return current;
        current = *next;
    }
    if (m_redirect && m_redirect(m_matcher.match(current)).value_or(current) != current)
        Log::print(QStringLiteral("Router: redirect loop at %1").arg(current));
    return current;
}

void Router::go(const QString &location)
{
    const QString target = resolve(location);
    // The query counts in this comparison: "/home" and "/home?a=1" are two locations, and going
    // from one to the other builds the page anew.
    if (m_started && target == m_location && m_root) {
        // Already there: only the pages pushed on top go.
        while (m_root->depth() > 1)
            m_root->pop();
        return;
    }
    m_location = target;
    m_started = true;
    show(m_matcher.match(target));
    Q_EMIT locationChanged(target);
}

void Router::goNamed(const QString &name, const QHash<QString, QString> &parameters)
{
    const QString location = m_matcher.locationOf(name, parameters);
    if (location.isEmpty()) {
        Log::print(QStringLiteral("Router: no route named %1").arg(name));
        return;
    }
    go(location);
}

void Router::refresh()
{
    if (!m_started)
        return;
    const QString target = resolve(m_location);
    if (target != m_location)
        go(target);
}

// Only the last route of the chain builds a page: "/home/scan" shows the scan page without
// building the one for "/home".
void Router::show(const RouteMatch &match)
{
    Navigator *root = m_root.data();
    if (!root)
        return;
    if (!match.matched) {
        m_shellRoute = nullptr;
        root->setBasePage(m_errorBuilder ? m_errorBuilder(match) : defaultErrorPage(match));
        return;
    }
    const RouteDefinition *top = match.chain.first();
    if (!top->isShell()) {
        // Forgetting the shell route makes the next location inside the shell build a new shell
        // widget.
        m_shellRoute = nullptr;
        const RouteDefinition *route = match.route();
        root->setBasePage(route->builder ? route->builder(match) : new QWidget);
        return;
    }
    // A location inside the shell: keep the shell's widget when it is already the
    // base page, otherwise build it with a fresh navigator of its own.
    const bool keepShell =
        m_shellRoute == top && m_shellWidget && m_shellNavigator && root->basePage() == m_shellWidget;
    if (keepShell) {
        while (root->depth() > 1)
            root->pop();
    } else {
        auto *shellNavigator = new Navigator(m_shellKey);
        shellNavigator->setBasePageCloser(m_shellBasePageCloser);
        QWidget *shell = top->shellBuilder(shellNavigator, match);
        // A navigator that the builder left without a parent is tied to the shell, so it is
        // deleted together with it.
        if (!shellNavigator->parent())
            shellNavigator->setParent(shell);
        m_shellRoute = top;
        m_shellWidget = shell;
        m_shellNavigator = shellNavigator;
        root->setBasePage(shell);
    }
    const RouteDefinition *route = match.route();
    m_shellNavigator->setBasePage(route && route->builder ? route->builder(match) : new QWidget);
}
