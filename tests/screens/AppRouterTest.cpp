/*
 * Checks the application's redirect rule and its route table. The rule is a function of path,
 * loading and login state, and the table is read through a RouteMatcher, so both are tested from
 * data rows without a navigator. The last test joins the two in a real router and follows an
 * unknown path to the error page.
 */
#include "router/AppRouter.h"
#include "router/Router.h"
#include "support/TestRegistry.h"
#include "widgets/Navigator.h"

#include <QLabel>
#include <QTest>

class AppRouterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void redirectTable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("expected"); // empty: stays
        QTest::newRow("loading at root") << "/" << true << false << "";
        QTest::newRow("loading at login") << "/login" << true << false << "";
        // Loading comes before the login state: nothing is redirected until it ends, even when the
        // user counts as logged in.
        QTest::newRow("loading at home") << "/home" << true << true << "";
        QTest::newRow("loading at scan") << "/home/scan" << true << false << "";
        QTest::newRow("logged in at root") << "/" << false << true << "/home";
        QTest::newRow("logged in at login") << "/login" << false << true << "/home";
        QTest::newRow("logged in at home") << "/home" << false << true << "";
        QTest::newRow("logged in at group") << "/home/device-group/3" << false << true << "";
        // An unknown path is left alone for a logged-in user, which lets the router show its error
        // page. Logged out, the same path goes to "/login", as the last row shows.
        QTest::newRow("logged in nowhere") << "/nowhere" << false << true << "";
        QTest::newRow("logged out at root") << "/" << false << false << "/login";
        QTest::newRow("logged out at login") << "/login" << false << false << "";
        QTest::newRow("logged out at home") << "/home" << false << false << "/login";
        QTest::newRow("logged out at scan") << "/home/scan" << false << false << "/login";
        QTest::newRow("logged out nowhere") << "/nowhere" << false << false << "/login";
    }
    void redirectTable()
    {
        QFETCH(QString, path);
        QFETCH(bool, loading);
        QFETCH(bool, loggedIn);
        QFETCH(QString, expected);
        // The redirect returns nullopt to stay, and value_or() turns that into the empty string
        // used in the rows.
        QCOMPARE(AppRouter::redirect(path, loading, loggedIn).value_or(QString()), expected);
    }

    void routeTable_data()
    {
        QTest::addColumn<QString>("location");
        // Empty means that no route matches; the test derives the expected matched flag from it.
        QTest::addColumn<QString>("pattern");
        QTest::newRow("splash") << "/" << "/";
        QTest::newRow("login") << "/login" << "/login";
        QTest::newRow("home") << "/home" << "/home";
        QTest::newRow("group") << "/home/device-group/abc" << "/home/device-group/:groupId";
        QTest::newRow("group without id") << "/home/device-group" << "";
        QTest::newRow("scan") << "/home/scan" << "/home/scan";
        QTest::newRow("unknown") << "/settings" << "";
    }
    void routeTable()
    {
        QFETCH(QString, location);
        QFETCH(QString, pattern);
        const RouteMatcher matcher(AppRouter::routes());
        const RouteMatch match = matcher.match(location);
        QCOMPARE(match.matched, !pattern.isEmpty());
        QCOMPARE(match.pattern, pattern);
    }

    void unknownLocationShowsPathError()
    {
        Navigator root;
        Router *router = AppRouter::createRouter(nullptr, &root, &root);
        // Fixes the state to loaded and logged in, so the outcome depends on the path alone. For
        // "/nowhere" the rule returns nullopt and the error page appears; with a logged-out state
        // the router would go to "/login" instead.
        router->setRedirect([](const RouteMatch &match) { return AppRouter::redirect(match.path, false, true); });
        router->go(QStringLiteral("/nowhere"));
        auto *label = qobject_cast<QLabel *>(root.basePage());
        // The cast gives null when the base page is missing or is no label, so this check has to
        // come before text() is read.
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Path error: /nowhere"));
    }
};

VELMORA_TEST(AppRouterTest)
#include "AppRouterTest.moc"
