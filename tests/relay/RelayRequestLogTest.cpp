/*
 * Sends requests to the shared relay with one registered device and reads back what the relay
 * recorded about them. The log is emptied before each test and each data row, so a row can expect
 * exactly one entry and compare its method, path and body with what it sent. The last test scripts
 * a reply and checks that it answers one request, after which the route answers again.
 */
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

// The relay's request log, which the client tests read to see what the client sent: it
// holds a request to each of the routes it covers, whichever module of the relay answers
// it, and a scripted reply stands in for any of them.
class RelayRequestLogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("request-log"), QStringLiteral("桌面"));
        QVERIFY(!m_device.token.isEmpty());
    }

    // Qt Test calls this before each data row too, not only once per function. Without it the
    // second row would find the entry of the first and fail the size check.
    void init() { RelayDevices::clearRequestLog(m_relay); }

    void everyRouteIsLogged_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("body");
        // The device id differs from the one used in setup, so this row registers another device.
        QTest::newRow("registration") << QByteArray("POST") << "/api/device-auth/register"
                                      << QJsonObject{{"deviceId", "request-log-2"}, {"name", "书房"}};
        QTest::newRow("profile") << QByteArray("GET") << "/api/device-auth/profile" << QJsonObject{};
        QTest::newRow("groups") << QByteArray("GET") << "/api/device-auth/groups" << QJsonObject{};
        // The group id is known here because Qt Test runs initTestCase() before it asks for the
        // data rows.
        QTest::newRow("group history") << QByteArray("GET") << "/api/messages/group/" + m_device.groupId()
                                       << QJsonObject{};
    }
    void everyRouteIsLogged()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QJsonObject, body);
        int status = 0;
        m_relay.request(method, path, body, m_device.token, &status);
        QCOMPARE(status, 200);
        const QJsonArray log = RelayDevices::requestLog(m_relay);
        // Exactly one entry also means that clearing and reading the log leave no entries of their
        // own.
        QCOMPARE(log.size(), 1);
        const QJsonObject entry = log.first().toObject();
        QCOMPARE(entry.value("method").toString(), QString::fromLatin1(method));
        QCOMPARE(entry.value("path").toString(), path);
        QVERIFY(entry.value("authorized").toBool());
        // The entry tells that the request was authorized through a flag and leaves the header
        // itself out, so the token does not appear among the logged headers.
        QVERIFY(!entry.value("headers").toObject().contains("authorization"));
        // toObject() gives an empty object for an absent value, so the GET rows compare equal
        // whether or not their entry has a body field.
        QCOMPARE(entry.value("body").toObject(), body);
    }

    // A scripted reply answers the profile request in place of its route.
    void scriptedProfileReply()
    {
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/device-auth/profile"}, {"status", 503},
                                            {"body", QJsonObject{{"success", false}, {"message", "scripted"}}}});
        int status = 0;
        const QJsonObject reply = m_relay.request("GET", "/api/device-auth/profile", {}, m_device.token, &status);
        QCOMPARE(status, 503);
        QCOMPARE(reply.value("message").toString(), QStringLiteral("scripted"));
        // The same request a second time: the scripted 503 was used up by the first one, so the
        // route replies with 200.
        m_relay.request("GET", "/api/device-auth/profile", {}, m_device.token, &status);
        QCOMPARE(status, 200);
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
};

VELMORA_TEST(RelayRequestLogTest)
#include "RelayRequestLogTest.moc"
