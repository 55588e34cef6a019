#include "net/FileDownload.h"
#include "net/HttpClient.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestRegistry.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

// The transfers' own connections (uploads and file downloads): TLS, redirects.
class HttpExchangeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_tls = ScriptedHttpServer::selfSignedTls(m_work.path());
        m_source = m_work.filePath(QStringLiteral("up.bin"));
        QFile out(m_source);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(300 * 1024, 'x'));
    }

    void tlsNeedsATrustedCertificate()
    {
        if (m_tls.localCertificate().isNull())
            QSKIP("openssl could not make a certificate");
        const QByteArray created = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}";
        const QByteArray file = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        ScriptedHttpServer server({created, file, created, file}, m_tls);

        QCOMPARE(upload(server).networkError, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(upload(server).failure, HttpFailure::Connection);
        QCOMPARE(download(server).failure, DownloadFailure::Network);
        QVERIFY(server.requests.isEmpty());

        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(m_tls.localCertificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        const HttpResponse uploaded = upload(server);
        const FileDownloadResult downloaded = download(server);
        QSslConfiguration::setDefaultConfiguration(before);

        QCOMPARE(uploaded.status, 201);
        QVERIFY2(downloaded.ok(), qPrintable(downloaded.failureText));
        QFile got(downloaded.filePath);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("hello"));
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(server.requests[0].startsWith("POST /up HTTP/1.1\r\n"));
        QVERIFY(server.requests[0].contains(QByteArray(300 * 1024, 'x')));
        QVERIFY(server.requests[1].startsWith("GET /file HTTP/1.1\r\n"));
    }

    // Within its origin a download follows a redirect with its token; never to another scheme.
    void downloadFollowsARedirectWithinItsOrigin()
    {
        ScriptedHttpServer server({"HTTP/1.1 302 Found\r\nLocation: /real?x=1\r\nContent-Length: 3\r\n\r\nabc",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
                                   "HTTP/1.1 301 Moved\r\nLocation: file:///etc/passwd\r\n\r\n"});
        const QUrl address(server.url(QStringLiteral("/file")));
        FileDownload followed(address, m_work.filePath(QStringLiteral("got")));
        followed.setBearerToken("t0k", address);
        const FileDownloadResult result = QCoro::waitFor(followed.run());
        QVERIFY2(result.ok(), qPrintable(result.failureText));
        QCOMPARE(result.bytes, qint64(4));
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(server.requests[1].startsWith("GET /real?x=1 HTTP/1.1\r\n"));
        QVERIFY(server.requests[1].contains("\r\nAuthorization: Bearer t0k\r\n"));

        FileDownload elsewhere(address, m_work.filePath(QStringLiteral("got")));
        QCOMPARE(QCoro::waitFor(elsewhere.run()).failure, DownloadFailure::Redirect);
    }

private:
    HttpResponse upload(ScriptedHttpServer &server)
    {
        MultipartFile file;
        file.filePath = m_source;
        return QCoro::waitFor(HttpClient::uploadFile(QUrl(server.url(QStringLiteral("/up"))), {}, {}, file, 20000));
    }

    FileDownloadResult download(ScriptedHttpServer &server)
    {
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), m_work.filePath(QStringLiteral("got")));
        return QCoro::waitFor(transfer.run());
    }

    QTemporaryDir m_work;
    QSslConfiguration m_tls;
    QString m_source;
};

VELMORA_TEST(HttpExchangeTest)
#include "HttpExchangeTest.moc"
