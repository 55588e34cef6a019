/*
 * Feeds addresses and default ports to HttpHead::requestStart and compares the bytes it returns
 * with the exact opening of a request, from the method to the end of the Host line. The data
 * method supplies the rows and the test method runs once for each; no server or connection takes
 * part.
 */
#include "net/HttpHead.h"
#include "support/TestRegistry.h"

#include <QTest>

// The request line and Host of a head written by hand.
class HttpHeadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The target as the address spells it, and Host with the port unless it is the
    // given default (-1: whenever the address names one).
    void startsARequestWithTargetAndHost_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<int>("defaultPort");
        QTest::addColumn<QByteArray>("start");
        // The query must come through undecoded: %2B turned into a plus sign would mean something
        // else to many servers.
        QTest::newRow("http, its own port") << QUrl("http://example.com:80/a/b?c=d%2Be&f") << 80
                                            << QByteArray("GET /a/b?c=d%2Be&f HTTP/1.1\r\nHost: example.com\r\n");
        // An address without a path still needs a target, so "/" is put in.
        QTest::newRow("https, no path") << QUrl("https://example.com:443") << 443
                                        << QByteArray("GET / HTTP/1.1\r\nHost: example.com\r\n");
        QTest::newRow("http, another port")
            << QUrl("http://example.com:8443/") << 80 << QByteArray("GET / HTTP/1.1\r\nHost: example.com:8443\r\n");
        QTest::newRow("https on port 80")
            << QUrl("https://example.com:80/x") << 443 << QByteArray("GET /x HTTP/1.1\r\nHost: example.com:80\r\n");
        QTest::newRow("IPv6") << QUrl("http://[::1]:3000/up") << 80
                              << QByteArray("GET /up HTTP/1.1\r\nHost: [::1]:3000\r\n");
        QTest::newRow("international name")
            << QUrl("http://bücher.example/") << 80 << QByteArray("GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n");
        // Port 80 is the usual one for ws, yet it stays in Host: with -1 no port counts as the
        // default.
        QTest::newRow("every port named") << QUrl("ws://example.com:80/socket.io/?EIO=4&transport=websocket") << -1
                                          << QByteArray("GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n"
                                                        "Host: example.com:80\r\n");
        QTest::newRow("none named") << QUrl("wss://example.com/socket.io/") << -1
                                    << QByteArray("GET /socket.io/ HTTP/1.1\r\nHost: example.com\r\n");
    }
    void startsARequestWithTargetAndHost()
    {
        QFETCH(QUrl, url);
        QFETCH(int, defaultPort);
        QFETCH(QByteArray, start);
        // Compares the whole result, so a further header after Host would fail the row.
        QCOMPARE(HttpHead::requestStart("GET", url, defaultPort), start);
    }
};

VELMORA_TEST(HttpHeadTest)
#include "HttpHeadTest.moc"
