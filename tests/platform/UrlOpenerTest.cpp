/*
 * Checks how an address is opened by running the opener against a fake launcher and comparing the
 * answer and the exact sequence of calls. The fake writes questions ("can ...") and launches
 * ("open ...") into one list, so a missing, extra or swapped step fails the comparison. A table
 * covers the normal routes with a new launcher per row; the failure cases set the fake's fields by
 * hand. The coroutine is run to its end before the list is read.
 */
#include "platform/LinkLauncher.h"
#include "platform/UrlOpener.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <stdexcept>

namespace {

// Answers "handled" for the schemes it was given and records every question and launch.
class RecordingLauncher : public LinkLauncher
{
public:
    QStringList handledSchemes{QStringLiteral("http"), QStringLiteral("https")};
    bool launchAnswer = true;
    QString throwOnCheckOf;  // a scheme whose check throws
    // Counted down per launch: 1 fails the first try and lets the second through, 2 fails both.
    int launchThrowsLeft = 0; // the first n launches throw
    QStringList events;

    // As this is a coroutine, an exception thrown in it is kept in the task and comes out where
    // the task is awaited.
    QCoro::Task<bool> canLaunch(QUrl url) override
    {
        // Recorded before the possible throw, so a check that fails still appears in the list.
        events.append(QStringLiteral("can ") + url.toString(QUrl::FullyEncoded));
        if (!throwOnCheckOf.isEmpty() && url.scheme() == throwOnCheckOf)
            throw std::runtime_error("no handler database");
        co_return handledSchemes.contains(url.scheme());
    }
    bool launch(const QUrl &url) override
    {
        events.append(QStringLiteral("open ") + url.toString(QUrl::FullyEncoded));
        if (launchThrowsLeft > 0) {
            --launchThrowsLeft;
            throw std::runtime_error("launcher gone");
        }
        return launchAnswer;
    }
};


} // namespace

class UrlOpenerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // What the launcher is asked and handed, in order, for each kind of address.
    void openOrder_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QStringList>("handled");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QStringList>("events");
        const QStringList web{"http", "https"};
        QTest::newRow("unknown site: the browser")
            << "example.com/x" << web << true << QStringList{"open https://example.com/x"};
        // The first check succeeds, so neither the bare scheme nor the browser may follow.
        QTest::newRow("deep link handled")
            << "youtu.be/abc" << QStringList{"https", "youtube"} << true
            << QStringList{"can youtube://watch?v=abc", "open youtube://watch?v=abc"};
        QTest::newRow("deep link unhandled, bare scheme unhandled: the browser")
            << "youtu.be/abc" << web << true
            << QStringList{"can youtube://watch?v=abc", "can youtube://", "open https://youtu.be/abc"};
        QTest::newRow("spotify unhandled: the browser")
            << "https://open.spotify.com/track/1a" << web << true
            << QStringList{"can spotify:track:1a", "can spotify://", "open https://open.spotify.com/track/1a"};
        QTest::newRow("address as deep link goes to the browser")
            << "https://www.netflix.com/title/1" << web << true
            << QStringList{"can https://www.netflix.com/title/1", "open https://www.netflix.com/title/1"};
        // Both checks answer false, yet the result is true because launchAnswer does not depend on
        // handledSchemes.
        QTest::newRow("nothing handles anything: still the browser")
            << "https://www.netflix.com/title/1" << QStringList{} << true
            << QStringList{"can https://www.netflix.com/title/1", "can nflx://", "open https://www.netflix.com/title/1"};
    }
    void openOrder()
    {
        QFETCH(QString, address);
        QFETCH(QStringList, handled);
        QFETCH(bool, opened);
        QFETCH(QStringList, events);
        RecordingLauncher launcher;
        launcher.handledSchemes = handled;
        QCOMPARE(QCoro::waitFor(UrlOpener::openUrl(address, launcher)), opened);
        QCOMPARE(launcher.events, events);
    }

    void openFailures()
    {
        {
            // A check that throws leaves the service's application and goes to the browser.
            RecordingLauncher launcher;
            launcher.throwOnCheckOf = QStringLiteral("youtube");
            QVERIFY(QCoro::waitFor(UrlOpener::openUrl(QStringLiteral("youtu.be/a"), launcher)));
            QCOMPARE(launcher.events,
                     (QStringList{"can youtube://watch?v=a", "open https://youtu.be/a"}));
        }
        {
            // A browser launch that throws is tried once more.
            RecordingLauncher launcher;
            launcher.launchThrowsLeft = 1;
            QVERIFY(QCoro::waitFor(UrlOpener::openUrl(QStringLiteral("a.com"), launcher)));
            QCOMPARE(launcher.events, (QStringList{"open https://a.com", "open https://a.com"}));
        }
        {
            // When that throws too the answer is false, without throwing.
            RecordingLauncher launcher;
            launcher.launchThrowsLeft = 2;
            QVERIFY(!QCoro::waitFor(UrlOpener::openUrl(QStringLiteral("a.com"), launcher)));
        }
        {
            // A browser that refuses gives false.
            RecordingLauncher launcher;
            launcher.launchAnswer = false;
            QVERIFY(!QCoro::waitFor(UrlOpener::openUrl(QStringLiteral("a.com"), launcher)));
        }
    }
};

VELMORA_TEST(UrlOpenerTest)
#include "UrlOpenerTest.moc"
