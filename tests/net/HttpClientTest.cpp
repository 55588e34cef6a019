#include "net/HeaderText.h"
#include "net/HttpClient.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

// Runs a task to completion on the event loop (tests only).
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

} // namespace

class HttpClientTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError())); }

    void getsJson()
    {
        const HttpResponse response = await(HttpClient::getJson(QUrl(m_relay.baseUrl() + "/api/health"), {}));
        QCOMPARE(response.status, 200);
        QVERIFY(response.hasStatus());
        QCOMPARE(response.jsonObject().value("status").toString(), QStringLiteral("ok"));
    }

    void classifiesFailures()
    {
        const HttpResponse missing = await(HttpClient::getJson(QUrl(m_relay.baseUrl() + "/nope"), {}));
        QCOMPARE(missing.status, 404);
        QCOMPARE(missing.failure, HttpFailure::None);
        QCOMPARE(missing.failureText(), QStringLiteral("HTTP 404"));

        const HttpResponse refused = await(HttpClient::getJson(QUrl("http://127.0.0.1:1/x"), {}));
        QCOMPARE(refused.failure, HttpFailure::Connection);
        QVERIFY(!refused.failureText().contains("127.0.0.1"));
    }

    // A body of megabytes comes in many pieces, with its length announced or chunked:
    // every byte arrives, in order, and nothing more.
    void largeBodyArrivesWhole_data()
    {
        QTest::addColumn<int>("chunkBytes");
        QTest::newRow("announced length") << 0;
        // Pieces of whole repetitions: the relay starts the pattern anew in each.
        QTest::newRow("chunked") << 37 * 2700;
    }

    void largeBodyArrivesWhole()
    {
        QFETCH(int, chunkBytes);
        const QString path = QStringLiteral("/api/messages/group/large-body");
        // A repeated piece whose length does not divide the read buffer, so piece borders
        // fall anywhere in it.
        const QString repeat = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz-");
        const int count = 3 * 1024 * 1024 / int(repeat.size());
        RelayDevices::scriptReply(m_relay, {{"method", "GET"},
                                            {"path", path},
                                            {"status", 200},
                                            {"prefix", "{\"text\":\""},
                                            {"repeat", repeat},
                                            {"count", count},
                                            {"suffix", "\"}"},
                                            {"chunkBytes", chunkBytes}});
        const HttpResponse response = await(HttpClient::getJson(QUrl(m_relay.baseUrl() + path), {}));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.failure, HttpFailure::None);
        const QByteArray expected = "{\"text\":\"" + repeat.toLatin1().repeated(count) + "\"}";
        QCOMPARE(response.body.size(), expected.size());
        QVERIFY(response.body == expected);
    }

    // A large body cut off before its end is a failure, never a shorter success.
    void largeBodyCutMidwayFails_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<HttpFailure>("failure");
        const QByteArray half(2 * 1024 * 1024, 'x');
        QTest::newRow("announced length")
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                   + QByteArray::number(4 * 1024 * 1024) + "\r\n\r\n{\"messages\":[\"" + half
            << HttpFailure::Connection;
        QTest::newRow("chunked")
            << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + QByteArray::number(half.size() + 14, 16) + "\r\n{\"messages\":[\"" + half + "\r\n"
            << HttpFailure::Timeout;
    }

    void largeBodyCutMidwayFails()
    {
        QFETCH(QByteArray, reply);
        QFETCH(HttpFailure, failure);
        ScriptedHttpServer server({reply});
        // Qt does not end a chunked body that stops at a chunk's border when the
        // connection closes: the deadline does (shortened here).
        HttpClient::setTimeoutScale(0.1);
        const HttpResponse response = await(HttpClient::getJson(QUrl(server.url("/api/messages/group/g1")), {}));
        HttpClient::setTimeoutScale(1.0);
        QVERIFY(!response.hasStatus());
        QCOMPARE(response.failure, failure);
    }

    // A header that would split into lines of its own never leaves: the request fails
    // before anything is sent. A tab is a header's own character.
    void headersThatSplitAreNeverSent_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("sent");
        QTest::newRow("CR LF in a value") << QByteArray("X-Device-Id") << QByteArray("d1\r\nX-Injected: 1") << false;
        QTest::newRow("LF alone") << QByteArray("Authorization") << QByteArray("Bearer t\nX-Injected: 1") << false;
        QTest::newRow("CR alone") << QByteArray("X-Device-Id") << QByteArray("d1\rX-Injected: 1") << false;
        QTest::newRow("NUL") << QByteArray("X-Device-Id") << QByteArray("d1\0x", 4) << false;
        QTest::newRow("CR LF in a name") << QByteArray("X-A\r\nX-Injected") << QByteArray("1") << false;
        QTest::newRow("a tab") << QByteArray("X-Device-Id") << QByteArray("d1\tx") << true;
    }
    void headersThatSplitAreNeverSent()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(bool, sent);
        ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"});
        const HttpResponse response =
            await(HttpClient::sendJson("POST", QUrl(server.url("/api/messages/group/g1/text")), {{name, value}}, QJsonObject{}));
        if (sent) {
            QCOMPARE(response.status, 200);
            QCOMPARE(server.requests.size(), 1);
            return;
        }
        QVERIFY(!response.hasStatus());
        QCOMPARE(response.failure, HttpFailure::Other);
        QVERIFY2(response.failureText().contains(QStringLiteral("请求头含有换行或控制字符，未发送")),
                 qPrintable(response.failureText()));
        QVERIFY(server.requests.isEmpty());
        QVERIFY(!HeaderText::areSafe({{name, value}}));
    }

    void describeHeadersLeavesOutAuthorization()
    {
        const QString text = HttpClient::describeHeaders({{"Authorization", "Bearer secret"}, {"X-Device-Id", "d1"}});
        QVERIFY(!text.contains("secret"));
        QVERIFY(text.contains("X-Device-Id: d1"));
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
};

VELMORA_TEST(HttpClientTest)
#include "HttpClientTest.moc"
