#include "net/HttpClient.h"
#include "support/RelayFixture.h"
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
