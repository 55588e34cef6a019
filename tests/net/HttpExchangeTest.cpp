/*
 * Drives uploads, file downloads and a bare exchange against a local server that plays back
 * prepared replies, then checks the outcome, the bytes that came through and the requests the
 * server recorded. initTestCase first puts a certificate and the upload's source file into a
 * temporary directory that the later tests share. The transfers run to completion on the event
 * loop through QCoro::waitFor, so each test reads as plain sequential code. The last pair of
 * methods needs no server: it compares the opening of a request head with exact bytes.
 */
#include "net/FileDownload.h"
#include "net/HttpClient.h"
#include "net/HttpExchange.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestPictures.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

// Makes the enum a meta type, so that addColumn, the rows and QFETCH can carry it as a test data
// column.
Q_DECLARE_METATYPE(DownloadFailure)

// The transfers' own connections (uploads and file downloads): TLS, redirects, and what
// a server cannot make a download do (fill the disk, busy the client with tiny chunks).
class HttpExchangeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The source file is closed when out leaves scope, which flushes its 307200 bytes before a
    // test uploads them.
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
        // selfSignedTls hands back a configuration with a null certificate when it could make
        // none. Without one neither half of this test means anything, so it is skipped rather than
        // failed.
        if (m_tls.localCertificate().isNull())
            QSKIP("openssl could not make a certificate");
        const QByteArray created = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}";
        const QByteArray file = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        ScriptedHttpServer server({created, file, created, file}, m_tls);

        // The default configuration does not know the self-signed certificate, so these three
        // transfers end in the handshake. Upload runs twice: once to check the network error, once
        // to check the failure class it maps to. The empty request list shows that no HTTP text
        // got through before the certificate was refused.
        QCOMPARE(upload(server).networkError, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(upload(server).failure, HttpFailure::Connection);
        QCOMPARE(download(server).failure, DownloadFailure::Network);
        QVERIFY(server.requests.isEmpty());

        // The default configuration belongs to the whole process, so a copy is kept to put back
        // afterwards.
        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(m_tls.localCertificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        // Both transfers run before anything is checked: a failing QCOMPARE returns from the
        // method at once, and the trusting configuration would then stay in force for later tests.
        const HttpResponse uploaded = upload(server);
        const FileDownloadResult downloaded = download(server);
        QSslConfiguration::setDefaultConfiguration(before);

        QCOMPARE(uploaded.status, 201);
        QVERIFY2(downloaded.ok(), qPrintable(downloaded.failureText));
        QFile got(downloaded.filePath);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("hello"));
        // Still only two: the three failed handshakes above left no request behind.
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(server.requests[0].startsWith("POST /up HTTP/1.1\r\n"));
        QVERIFY(server.requests[0].contains(QByteArray(300 * 1024, 'x')));
        QVERIFY(server.requests[1].startsWith("GET /file HTTP/1.1\r\n"));
    }

    // Within its origin a download follows a redirect with its token; never to another scheme.
    void downloadFollowsARedirectWithinItsOrigin()
    {
        // The first two replies serve the followed download, the third serves the one after it.
        // The redirect has a body of its own, "abc", which must not end up in the file: the result
        // counts 4 bytes, those of "body" alone.
        ScriptedHttpServer server({"HTTP/1.1 302 Found\r\nLocation: /real?x=1\r\nContent-Length: 3\r\n\r\nabc",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
                                   "HTTP/1.1 301 Moved\r\nLocation: file:///etc/passwd\r\n\r\n"});
        const QUrl address(server.url(QStringLiteral("/file")));
        FileDownload followed(address, m_work.filePath(QStringLiteral("got")));
        // The token is given together with the address it belongs to. The relative Location stays
        // on that server, so the second request must still carry it.
        followed.setBearerToken("t0k", address);
        const FileDownloadResult result = QCoro::waitFor(followed.run());
        QVERIFY2(result.ok(), qPrintable(result.failureText));
        QCOMPARE(result.bytes, qint64(4));
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(server.requests[1].startsWith("GET /real?x=1 HTTP/1.1\r\n"));
        QVERIFY(server.requests[1].contains("\r\nAuthorization: Bearer t0k\r\n"));

        // Reuses the address and gets the 301 to a file: address. That ends as a Redirect failure
        // instead of opening a local file.
        FileDownload elsewhere(address, m_work.filePath(QStringLiteral("got")));
        QCOMPARE(QCoro::waitFor(elsewhere.run()).failure, DownloadFailure::Redirect);
    }

    // A body that goes on past the size its record announced (by any framing) is cut
    // off there, and nothing of it stays on disk.
    void downloadStopsPastItsAnnouncedSize_data()
    {
        // 8 MiB is 8388608 bytes, the number written out in the Content-Length row below and
        // 800000 as the hexadecimal chunk size.
        const QByteArray endless(8 * 1024 * 1024, 'z');
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<DownloadFailure>("failure");
        // Neither a length nor chunks: only the close of the connection would end this body, so
        // the client has to count for itself.
        QTest::newRow("until the close") << "HTTP/1.1 200 OK\r\n\r\n" + endless << qint64(16)
                                         << DownloadFailure::Oversized;
        QTest::newRow("chunked") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                + QByteArray::number(endless.size(), 16) + "\r\n" + endless + "\r\n0\r\n\r\n"
                                 << qint64(16) << DownloadFailure::Oversized;
        // Here the head alone already tells that the body is too long for the 16 bytes expected.
        QTest::newRow("a length past the size") << "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + endless
                                                << qint64(16) << DownloadFailure::Oversized;
        // The announced size is not an exact bound: 1000 bytes pass where 16 were expected, while
        // 8388608 do not.
        QTest::newRow("within the margin") << "HTTP/1.1 200 OK\r\n\r\n" + endless.left(1000) << qint64(16)
                                           << DownloadFailure::None;
    }

    void downloadStopsPastItsAnnouncedSize()
    {
        QFETCH(QByteArray, reply);
        QFETCH(qint64, expected);
        QFETCH(DownloadFailure, failure);
        ScriptedHttpServer server({reply});
        const QString target = m_work.filePath(QStringLiteral("sized"));
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        transfer.setExpectedSize(expected);
        // Keeps the latest count the progress handler was given. The check below holds it to the
        // limit, so progress may not report bytes past the cut-off either.
        qint64 reported = 0;
        transfer.setProgressHandler([&reported](qint64 received, qint64) { reported = received; });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QCOMPARE(result.failure, failure);
        QVERIFY(reported <= FileDownload::sizeLimitFor(expected));
        if (failure == DownloadFailure::None) {
            QCOMPARE(result.bytes, qint64(1000));
            // The accepted file is removed by hand, because the check after this branch expects an
            // empty directory for every row, and the rows share that directory.
            QFile::remove(result.filePath);
        } else {
            QCOMPARE(result.failureText, QStringLiteral("file larger than announced"));
        }
        // Hidden files are listed too, so a partial file under a dotted name would be noticed.
        QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // A download never eats into the space kept free on its disk.
    void downloadKeepsTheFreeSpaceReserve()
    {
        const QString target = m_work.filePath(QStringLiteral("reserve"));
        // The directory has to exist before QStorageInfo can tell which disk it lies on.
        QVERIFY(QDir().mkpath(target));
        const qint64 available = QStorageInfo(target).bytesAvailable();
        QVERIFY(available > 0);
        // One head leaves the size unknown and the other announces 5 bytes, so the reserve must
        // hold whether or not the length is known beforehand.
        for (const QByteArray &head : {QByteArray("HTTP/1.1 200 OK\r\n\r\n"),
                                       QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")}) {
            ScriptedHttpServer server({head + "hello"});
            FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
            FileDownloadLimits limits;
            // The reserve is 1 GiB more than the disk has free, so even a 5-byte body is too much.
            // The extra GiB keeps the case valid if other programs free some space in the
            // meantime.
            limits.freeSpaceReserveBytes = available + 1024LL * 1024 * 1024;
            transfer.setLimits(limits);
            const FileDownloadResult result = QCoro::waitFor(transfer.run());
            QCOMPARE(result.failure, DownloadFailure::Storage);
            QVERIFY(result.failureText.contains(QLatin1String("storage")));
            QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
        }
    }

    // A body in one-byte chunks reaches its reader in a few large pieces, not one per
    // chunk (each piece costs the download a write and a progress step).
    void tinyChunksArriveInFewPieces()
    {
        const QByteArray content = TestPictures::patternBytes(2 * 1024 * 1024);
        QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Each content byte takes 6 on the wire: "1", CR, LF, the byte, CR, LF. The 64 more cover
        // the head and the closing chunk.
        reply.reserve(content.size() * 6 + 64);
        for (const char byte : content) {
            reply += "1\r\n";
            reply += byte;
            reply += "\r\n";
        }
        reply += "0\r\n\r\n";
        ScriptedHttpServer server({reply});
        const QUrl address(server.url(QStringLiteral("/file")));
        // Uses the exchange directly, below the download, because only its onBody callback shows
        // how the body was divided.
        HttpExchange::Owned exchange(new HttpExchange(address, HttpExchange::requestHead("GET", address, {}, {})));
        QByteArray received;
        int pieces = 0;
        exchange->onBody = [&](const QByteArray &piece) {
            received += piece;
            ++pieces;
        };
        // The callback above is set before this call, since runToEnd starts the exchange and body
        // pieces may come from then on.
        QCoro::waitFor(runToEnd(exchange.get()));
        QCOMPARE(exchange->outcome(), QNetworkReply::NoError);
        QCOMPARE(received.size(), content.size());
        QVERIFY(received == content);
        // At most one piece per read of the socket (12 MiB on the wire).
        QVERIFY2(pieces <= 12 * 1024 * 1024 / 4096, qPrintable(QString::number(pieces)));
    }

    // The request line and Host of a head written by hand: the target as the address
    // spells it, and Host with the port unless it is the given default (-1: whenever the
    // address names one). requestHead takes the scheme's own default.
    void startsARequestWithTargetAndHost_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<int>("defaultPort");
        QTest::addColumn<QByteArray>("start");
        // The escaped %2B has to stay as it is: decoded, it would be a plus sign, which servers
        // often read as a space in a query.
        QTest::newRow("http, its own port") << QUrl("http://example.com:80/a/b?c=d%2Be&f") << 80
                                            << QByteArray("GET /a/b?c=d%2Be&f HTTP/1.1\r\nHost: example.com\r\n");
        QTest::newRow("https, no path") << QUrl("https://example.com:443") << 443
                                        << QByteArray("GET / HTTP/1.1\r\nHost: example.com\r\n");
        QTest::newRow("http, another port")
            << QUrl("http://example.com:8443/") << 80 << QByteArray("GET / HTTP/1.1\r\nHost: example.com:8443\r\n");
        // Port 80 is left out only where it is the default given, so an https address has to name
        // it.
        QTest::newRow("https on port 80")
            << QUrl("https://example.com:80/x") << 443 << QByteArray("GET /x HTTP/1.1\r\nHost: example.com:80\r\n");
        QTest::newRow("IPv6") << QUrl("http://[::1]:3000/up") << 80
                              << QByteArray("GET /up HTTP/1.1\r\nHost: [::1]:3000\r\n");
        // Host carries the ASCII form of the name, since the raw letters do not belong in a
        // header.
        QTest::newRow("international name")
            << QUrl("http://bücher.example/") << 80 << QByteArray("GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n");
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
        QCOMPARE(HttpExchange::requestStart("GET", url, defaultPort), start);
        // The prefix takes in https as well. The ws and wss rows use -1, which requestHead has no
        // parameter for, so they are checked through requestStart alone.
        if (url.scheme().startsWith(QLatin1String("http")))
            QVERIFY(HttpExchange::requestHead("GET", url, {}, {}).startsWith(start));
    }

private:
    // The task borrows the pointer, so the exchange must outlive it; the caller's waitFor holds on
    // until the task is done.
    static QCoro::Task<> runToEnd(HttpExchange *exchange)
    {
        exchange->start();
        HttpExchange::Ended ended = exchange->ended();
        co_await ended;
    }

    // Sends the 300 KiB source without headers or text fields, with a deadline of 20 seconds.
    HttpResponse upload(ScriptedHttpServer &server)
    {
        MultipartFile file;
        file.filePath = m_source;
        return QCoro::waitFor(HttpClient::uploadFile(QUrl(server.url(QStringLiteral("/up"))), {}, {}, file, 20000));
    }

    // Saves below "got" in the shared directory. Where the file really landed is read from the
    // result's filePath, not assumed.
    FileDownloadResult download(ScriptedHttpServer &server)
    {
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), m_work.filePath(QStringLiteral("got")));
        return QCoro::waitFor(transfer.run());
    }

    // Removes itself and all that the tests stored in it when the test object goes.
    QTemporaryDir m_work;
    QSslConfiguration m_tls;
    QString m_source;
};

VELMORA_TEST(HttpExchangeTest)
#include "HttpExchangeTest.moc"
