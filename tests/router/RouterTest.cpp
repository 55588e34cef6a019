/*
 * Tests route matching, the lookup of locations by route name, and a router that fills navigators
 * with pages. All but the last test work on one small table whose pages are labels named after
 * their route and parameters, so a test tells which page is shown by comparing an object name.
 * Pages under the shell live in an inner navigator, which the tests reach through a NavigatorKey
 * given to the router before the first go(). The closing and key tests cover what happens when a
 * page or a navigator goes away.
 */
#include "router/Router.h"
#include "support/TestRegistry.h"
#include "widgets/Navigator.h"
#include "widgets/NavigatorKey.h"

#include <QLabel>
#include <QTest>

namespace {

QWidget *labelPage(const QString &text)
{
    auto *label = new QLabel(text);
    label->setObjectName(text);
    return label;
}

// Two plain routes, "/" and "/login", and a shell around "/home" with its two children. The child
// paths are relative: "scan" under "/home" matches "/home/scan".
QList<RouteDefinition> table()
{
    // Makes a page builder for a name. The inner lambda copies the name because it runs long after
    // this call has returned.
    auto page = [](const QString &name) {
        return [name](const RouteMatch &match) {
            QString text = name;
            // Appends each parameter as " key=value", so the group page for "/home/device-group/5"
            // is named "group groupId=5".
            for (auto it = match.parameters.constBegin(); it != match.parameters.constEnd(); ++it)
                text += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
            return labelPage(text);
        };
    };
    RouteDefinition home = RouteDefinition::route(QStringLiteral("/home"), page(QStringLiteral("home")),
        {RouteDefinition::route(QStringLiteral("device-group/:groupId"), page(QStringLiteral("group"))),
         RouteDefinition::route(QStringLiteral("scan"), page(QStringLiteral("scan")))});
    // The index relies on the device-group route being the first child above; namedLocation()
    // looks it up by this name.
    home.children[0].name = QStringLiteral("group");
    return {RouteDefinition::route(QStringLiteral("/"), page(QStringLiteral("splash"))),
            RouteDefinition::route(QStringLiteral("/login"), page(QStringLiteral("login"))),
            RouteDefinition::shell(
                [](Navigator *inner, const RouteMatch &) {
                    auto *shell = new QWidget;
                    shell->setObjectName(QStringLiteral("shell"));
                    // The builder has to put the inner navigator into the widget it returns. As a
                    // child it is shown inside the shell and is deleted with it.
                    inner->setParent(shell);
                    return shell;
                },
                {home})};
}

} // namespace

class RouterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void matching_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("groupId");
        QTest::newRow("root") << "/" << true << "/" << "";
        QTest::newRow("login") << "/login" << true << "/login" << "";
        QTest::newRow("home in shell") << "/home" << true << "/home" << "";
        QTest::newRow("parameter") << "/home/device-group/42" << true << "/home/device-group/:groupId" << "42";
        // The pattern is matched on the encoded path, and the parameter comes out decoded: "a%20b"
        // becomes "a b".
        QTest::newRow("encoded parameter") << "/home/device-group/a%20b" << true << "/home/device-group/:groupId" << "a b";
        QTest::newRow("query ignored") << "/login?from=x" << true << "/login" << "";
        // A parameter segment is required. The location neither matches with an empty groupId nor
        // falls back to the parent "/home".
        QTest::newRow("missing parameter") << "/home/device-group" << false << "" << "";
        QTest::newRow("unknown") << "/nowhere" << false << "" << "";
        QTest::newRow("scan") << "/home/scan" << true << "/home/scan" << "";
        // A route has to cover the whole path; "/login" as a mere beginning is not enough.
        QTest::newRow("too long") << "/login/extra" << false << "" << "";
    }
    void matching()
    {
        QFETCH(QString, location);
        QFETCH(bool, matched);
        QFETCH(QString, pattern);
        QFETCH(QString, groupId);
        const RouteMatcher matcher(table());
        const RouteMatch match = matcher.match(location);
        QCOMPARE(match.matched, matched);
        QCOMPARE(match.pattern, pattern);
        QCOMPARE(match.parameter(QStringLiteral("groupId")), groupId);
    }

    void namedLocation()
    {
        const RouteMatcher matcher(table());
        QCOMPARE(matcher.locationOf(QStringLiteral("group"), {{QStringLiteral("groupId"), QStringLiteral("7")}}),
                 QStringLiteral("/home/device-group/7"));
        // Without a value for :groupId there is no location at all, rather than one with a gap. An
        // unknown name gives the same empty string.
        QCOMPARE(matcher.locationOf(QStringLiteral("group")), QString());
        QCOMPARE(matcher.locationOf(QStringLiteral("nothing")), QString());
    }

    void shellStaysWhileMovingInside()
    {
        // The keys are declared before the navigator and the router that take their addresses, so
        // they are destroyed after them.
        NavigatorKey rootKey(QStringLiteral("root"));
        NavigatorKey shellKey(QStringLiteral("shell"));
        Navigator root(&rootKey);
        Router router(table(), &root);
        router.setShellNavigatorKey(&shellKey);
        router.go(QStringLiteral("/home"));
        // Kept to compare pointers after the second go(): moving from "/home" to a group must
        // reuse this very widget and change only the page inside it.
        QWidget *shell = root.basePage();
        QCOMPARE(shell->objectName(), QStringLiteral("shell"));
        QVERIFY(shellKey.currentNavigator());
        QCOMPARE(shellKey.currentNavigator()->basePage()->objectName(), QStringLiteral("home"));
        router.go(QStringLiteral("/home/device-group/5"));
        QCOMPARE(root.basePage(), shell);
        QCOMPARE(shellKey.currentNavigator()->basePage()->objectName(), QStringLiteral("group groupId=5"));
        QCOMPARE(rootKey.currentNavigator(), &root);
    }

    void goDropsPushedPagesRefreshKeepsThem()
    {
        Navigator root;
        Router router(table(), &root);
        // The redirect captures this by reference, so changing it below alters the answer of the
        // next refresh() without setting a new redirect.
        bool loggedIn = true;
        router.setRedirect([&loggedIn](const RouteMatch &match) -> std::optional<QString> {
            if (loggedIn && (match.path == QLatin1String("/") || match.path == QLatin1String("/login")))
                return QStringLiteral("/home");
            if (!loggedIn && match.path != QLatin1String("/login"))
                return QStringLiteral("/login");
            return std::nullopt;
        });
        // "/" is redirected to "/home", for which the redirect returns nullopt, and the router
        // settles there.
        router.go(QStringLiteral("/"));
        QCOMPARE(router.location(), QStringLiteral("/home"));
        root.push(labelPage(QStringLiteral("settings")));
        router.refresh();
        // The base page and the pushed settings page. The redirect lets "/home" stand, so
        // refresh() leaves the stack alone.
        QCOMPARE(root.depth(), 2);
        // Now "/home" leads to "/login". This refresh changes the location, so the settings page
        // is dropped and the depth falls from 2 to 1.
        loggedIn = false;
        router.refresh();
        QCOMPARE(router.location(), QStringLiteral("/login"));
        QCOMPARE(root.depth(), 1);
        QCOMPARE(root.basePage()->objectName(), QStringLiteral("login"));
    }

    void unknownLocationShowsErrorPage()
    {
        Navigator root;
        Router router(table(), &root);
        router.setErrorBuilder([](const RouteMatch &match) { return labelPage(QStringLiteral("error ") + match.path); });
        router.go(QStringLiteral("/nowhere"));
        // The builder still gets the requested path in a match that found no route.
        QCOMPARE(root.basePage()->objectName(), QStringLiteral("error /nowhere"));
    }

    // A screen that closes itself: a pushed page goes alone, a routed page inside the
    // shell hands over to the router's closer, and a page of a navigator without a
    // closer stays.
    void screensCloseThroughTheirNavigator()
    {
        NavigatorKey shellKey(QStringLiteral("shell"));
        Navigator root;
        Router router(table(), &root);
        router.setShellNavigatorKey(&shellKey);
        router.setShellBasePageCloser([&router]() { router.go(QStringLiteral("/home")); });
        router.go(QStringLiteral("/home/device-group/5"));
        Navigator *shell = shellKey.currentNavigator();
        QVERIFY(shell);
        QWidget *pushed = labelPage(QStringLiteral("pushed"));
        QWidget *above = labelPage(QStringLiteral("above"));
        shell->push(pushed);
        shell->push(above);
        // The stack is base, pushed, above. Closing the middle page takes out that page alone, so
        // the depth goes from 3 to 2 and the top page stays.
        QVERIFY(Navigator::closeScreen(pushed));
        QCOMPARE(shell->depth(), 2);
        QCOMPARE(shell->topPage(), above);

        // The base page is not popped. The closer set above runs instead and goes to "/home",
        // which replaces the base page within the same shell, so the shell pointer remains usable.
        QVERIFY(Navigator::closeScreen(shell->basePage()));
        QCOMPARE(router.location(), QStringLiteral("/home"));
        QCOMPARE(shell->basePage()->objectName(), QStringLiteral("home"));

        // The closer was set for the shell's navigator only, so the root has none: the call
        // returns false and its page stays.
        QVERIFY(!Navigator::closeScreen(root.basePage()));
        QCOMPARE(root.basePage()->objectName(), QStringLiteral("shell"));
        // A widget that sits in no navigator, and a null pointer, are both answered with false.
        QLabel loose;
        QVERIFY(!Navigator::closeScreen(&loose));
        QVERIFY(!Navigator::closeScreen(nullptr));
    }

    void keyLosesItsNavigator()
    {
        NavigatorKey key(QStringLiteral("root"));
        QVERIFY(!key.hasContext());
        {
            Navigator navigator(&key);
            navigator.setBasePage(labelPage(QStringLiteral("page")));
            QVERIFY(key.hasContext());
            // The context of a key is the page its navigator shows, not the navigator itself.
            QCOMPARE(key.currentContext()->objectName(), QStringLiteral("page"));
        }
        // The key outlives the navigator of the inner block and must report none afterwards
        // instead of keeping a dangling pointer.
        QVERIFY(!key.currentNavigator());
    }
};

VELMORA_TEST(RouterTest)
#include "RouterTest.moc"
