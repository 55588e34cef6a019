#include "net/FileDownload.h"
#include "net/HttpClient.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestPictures.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

Q_DECLARE_METATYPE(DownloadFailure)
Q_DECLARE_METATYPE(ScriptedHttpServer::Stream)

namespace {

qint64 bytesIn(const QString &directory)
{
    qint64 bytes = 0;
    QDirIterator files(directory, QDir::Files | QDir::Hidden);
    while (files.hasNext()) {
        files.next();
        bytes += files.fileInfo().size();
    }
    return bytes;
}

QByteArray chunked(const QByteArray &content)
{
    QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    reply.reserve(content.size() * 6 + 64);
    for (const char byte : content) {
        reply += "1\r\n";
        reply += byte;
        reply += "\r\n";
    }
    return reply + "0\r\n\r\n";
}

} // namespace

// File downloads against a scripted server: TLS, redirects, and what a server cannot make
// a download do (fill the disk, go on for ever, busy the client with tiny chunks).
class FileDownloadHostileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_tls = ScriptedHttpServer::selfSignedTls(m_work.path());
    }

    void tlsNeedsATrustedCertificate()
    {
        if (m_tls.localCertificate().isNull())
            QSKIP("openssl could not make a certificate");
        const QByteArray file = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        ScriptedHttpServer server({file, file}, m_tls);

        QCOMPARE(download(server).failure, DownloadFailure::Network);
        QVERIFY(server.requests.isEmpty());

        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(m_tls.localCertificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        // A pooled connection keeps the configuration it was made with.
        FileDownload::network()->clearConnectionCache();
        const FileDownloadResult downloaded = download(server);
        QSslConfiguration::setDefaultConfiguration(before);

        QVERIFY2(downloaded.ok(), qPrintable(downloaded.failureText));
        QFile got(downloaded.filePath);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("hello"));
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(server.requests[0].startsWith("GET /file HTTP/1.1\r\n"));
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
        QVERIFY(server.requests[0].contains("\r\nAuthorization: Bearer t0k\r\n"));
        QVERIFY(server.requests[1].startsWith("GET /real?x=1 HTTP/1.1\r\n"));
        QVERIFY(server.requests[1].contains("\r\nAuthorization: Bearer t0k\r\n"));

        FileDownload elsewhere(address, m_work.filePath(QStringLiteral("got")));
        QCOMPARE(QCoro::waitFor(elsewhere.run()).failure, DownloadFailure::Redirect);
    }

    // A body that goes on past the size its record announced (by any framing) is cut
    // off there, and nothing of it stays on disk.
    void downloadStopsPastItsAnnouncedSize_data()
    {
        const QByteArray endless(8 * 1024 * 1024, 'z');
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<DownloadFailure>("failure");
        QTest::newRow("until the close") << "HTTP/1.1 200 OK\r\n\r\n" + endless << qint64(16)
                                         << DownloadFailure::Oversized;
        QTest::newRow("chunked") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                + QByteArray::number(endless.size(), 16) + "\r\n" + endless + "\r\n0\r\n\r\n"
                                 << qint64(16) << DownloadFailure::Oversized;
        QTest::newRow("a length past the size") << "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + endless
                                                << qint64(16) << DownloadFailure::Oversized;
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
        qint64 reported = 0;
        transfer.setProgressHandler([&reported](qint64 received, qint64) { reported = received; });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QCOMPARE(result.failure, failure);
        QVERIFY(reported <= FileDownload::sizeLimitFor(expected));
        if (failure == DownloadFailure::None) {
            QCOMPARE(result.bytes, qint64(1000));
            QFile::remove(result.filePath);
        } else {
            QCOMPARE(result.failureText, QStringLiteral("file larger than announced"));
        }
        QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // A download never eats into the space kept free on its disk; a disk whose free space
    // is unknown is no reason to refuse.
    void downloadKeepsTheFreeSpaceReserve_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("available");
        QTest::addColumn<DownloadFailure>("failure");
        const QByteArray untilClose("HTTP/1.1 200 OK\r\n\r\n");
        const QByteArray withLength("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        const qint64 plenty = 512LL * 1024 * 1024;
        const qint64 tooLittle = 65LL * 1024 * 1024; // the reserve and a check ahead do not fit
        QTest::newRow("until the close, room") << untilClose << plenty << DownloadFailure::None;
        QTest::newRow("until the close, no room") << untilClose << tooLittle << DownloadFailure::Storage;
        QTest::newRow("with a length, no room") << withLength << tooLittle << DownloadFailure::Storage;
        QTest::newRow("until the close, unknown") << untilClose << qint64(-1) << DownloadFailure::None;
        QTest::newRow("with a length, unknown") << withLength << qint64(-1) << DownloadFailure::None;
    }

    void downloadKeepsTheFreeSpaceReserve()
    {
        QFETCH(QByteArray, head);
        QFETCH(qint64, available);
        QFETCH(DownloadFailure, failure);
        const QString target = m_work.filePath(QStringLiteral("reserve"));
        ScriptedHttpServer server({head + "hello"});
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        QStringList asked;
        transfer.setFreeSpace([&](const QString &directory) {
            asked.append(directory);
            return available;
        });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QCOMPARE(result.failure, failure);
        QCOMPARE(asked.value(0), target);
        if (failure == DownloadFailure::Storage) {
            QVERIFY(result.failureText.contains(QLatin1String("storage")));
            QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
        } else {
            QCOMPARE(result.bytes, qint64(5));
            QFile::remove(result.filePath);
        }
    }

    // A body in one-byte chunks arrives whole, and its progress goes out at most once per
    // interval however many pieces it came in.
    void tinyChunksArriveWhole()
    {
        const QByteArray content = TestPictures::patternBytes(64 * 1024);
        ScriptedHttpServer server({chunked(content)});
        const QString target = m_work.filePath(QStringLiteral("tiny"));
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        int reports = 0;
        transfer.setProgressHandler([&reports](qint64, qint64) { ++reports; });
        QElapsedTimer clock;
        clock.start();
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QVERIFY2(result.ok(), qPrintable(result.failureText));
        QFile got(result.filePath);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QVERIFY(got.readAll() == content);
        QVERIFY2(reports <= 2 + clock.elapsed() / 100, qPrintable(QString::number(reports)));
        QFile::remove(result.filePath);
    }

    // Whatever the server sends, the download ends within its limits: by its size bound
    // when the record gives no usable size, by the receive limit when nothing or too
    // little of the body comes, by the head limit when the head never ends.
    void hostileRepliesEndWithinTheLimits_data()
    {
        QTest::addColumn<ScriptedHttpServer::Stream>("stream");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<DownloadFailure>("failure");
        QTest::addColumn<qint64>("bound"); // of a body whose record gives no usable size
        const qint64 bound = 4 * 1024 * 1024;
        const QByteArray ok("HTTP/1.1 200 OK\r\n\r\n");
        const QByteArray chunkedHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const QByteArray block(64 * 1024, 'e');
        for (const qint64 size : {qint64(0), qint64(-1), qint64(1e15)}) {
            QTest::addRow("endless body, size %lld", size)
                << ScriptedHttpServer::Stream{ok, block} << size << DownloadFailure::Oversized << bound;
            QTest::addRow("endless chunks, size %lld", size)
                << ScriptedHttpServer::Stream{chunkedHead, "10000\r\n" + block + "\r\n"} << size
                << DownloadFailure::Oversized << bound;
        }
        QTest::newRow("a length past the record's size")
            << ScriptedHttpServer::Stream{"HTTP/1.1 200 OK\r\nContent-Length: 900000000\r\n\r\n", block}
            << qint64(5000) << DownloadFailure::Oversized << bound;
        QTest::newRow("a length the body never reaches")
            << ScriptedHttpServer::Stream{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", QByteArray(1000, 'x'), 0, 5000}
            << qint64(0) << DownloadFailure::Closed << bound;
        QTest::newRow("a trickle of bytes")
            << ScriptedHttpServer::Stream{chunkedHead, "1\r\na\r\n", 20} << qint64(0)
            << DownloadFailure::ReceiveTimeout << bound;
        QTest::newRow("endless interim replies")
            << ScriptedHttpServer::Stream{{}, "HTTP/1.1 100 Continue\r\n\r\n"} << qint64(0)
            << DownloadFailure::ReceiveTimeout << bound;
        QTest::newRow("a head that never ends")
            << ScriptedHttpServer::Stream{"HTTP/1.1 200 OK\r\n", "X-More: " + QByteArray(200, 'h') + "\r\n"}
            << qint64(0) << DownloadFailure::ReceiveTimeout << bound;
        QTest::newRow("an endless trailer")
            << ScriptedHttpServer::Stream{chunkedHead + "5\r\nhello\r\n0\r\n", "X-Trailer: " + QByteArray(200, 't') + "\r\n"}
            << qint64(5) << DownloadFailure::None << bound;
    }

    void hostileRepliesEndWithinTheLimits()
    {
        QFETCH(ScriptedHttpServer::Stream, stream);
        QFETCH(qint64, expected);
        QFETCH(DownloadFailure, failure);
        QFETCH(qint64, bound);
        ScriptedHttpServer server({});
        server.setStream(0, stream);
        const QString target = m_work.filePath(QStringLiteral("hostile"));
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        transfer.setNetwork(floodedNetwork());
        transfer.setExpectedSize(expected);
        FileDownloadLimits limits;
        limits.receiveMs = 600;
        limits.headMs = 600;
        limits.unknownSizeBytes = bound;
        transfer.setLimits(limits);
        qint64 received = 0;
        transfer.setProgressHandler([&received](qint64 bytes, qint64) { received = qMax(received, bytes); });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QCOMPARE(result.failure, failure);
        QVERIFY2(received <= FileDownload::sizeLimitFor(expected, limits), qPrintable(QString::number(received)));
        if (result.ok())
            QFile::remove(result.filePath);
        QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // An endless body stops before the disk is full, with the reserve left free.
    void endlessBodyStopsAtTheReserve()
    {
        ScriptedHttpServer server({});
        server.setStream(0, {"HTTP/1.1 200 OK\r\n\r\n", QByteArray(64 * 1024, 'd')});
        const QString target = m_work.filePath(QStringLiteral("filling"));
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        // A disk of 80 MiB free, less what the download wrote.
        const qint64 disk = 80LL * 1024 * 1024;
        qint64 least = disk;
        transfer.setFreeSpace([&](const QString &directory) {
            least = qMin(least, disk - bytesIn(directory));
            return disk - bytesIn(directory);
        });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QCOMPARE(result.failure, DownloadFailure::Storage);
        QVERIFY2(least >= FileDownloadLimits{}.freeSpaceReserveBytes, qPrintable(QString::number(least)));
        QVERIFY(server.streamedBytes > 8 * 1024 * 1024);
        QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // An endless body of one-byte chunks ends too. Qt reads such a body so slowly that
    // it may fall below the receive minimum before it reaches its bound: either ends it.
    void endlessOneByteChunksEnd()
    {
        ScriptedHttpServer server({});
        server.setStream(0, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                             QByteArray("1\r\na\r\n").repeated(1000)});
        const QString target = m_work.filePath(QStringLiteral("one-byte"));
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), target);
        transfer.setNetwork(floodedNetwork());
        FileDownloadLimits limits;
        limits.receiveMs = 600;
        limits.unknownSizeBytes = 16 * 1024;
        transfer.setLimits(limits);
        qint64 received = 0;
        transfer.setProgressHandler([&received](qint64 bytes, qint64) { received = qMax(received, bytes); });
        const FileDownloadResult result = QCoro::waitFor(transfer.run());
        QVERIFY2(result.failure == DownloadFailure::Oversized || result.failure == DownloadFailure::ReceiveTimeout,
                 qPrintable(result.failureText));
        QVERIFY(received <= limits.unknownSizeBytes);
        QVERIFY(QDir(target).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

private:
    // A network access of its own for a download that a flood ends: Qt's thread of an
    // access goes on reading what it took in after the request has ended, and would hold
    // the next request back.
    QNetworkAccessManager *floodedNetwork() { return new QNetworkAccessManager(this); }

    FileDownloadResult download(ScriptedHttpServer &server)
    {
        FileDownload transfer(QUrl(server.url(QStringLiteral("/file"))), m_work.filePath(QStringLiteral("got")));
        return QCoro::waitFor(transfer.run());
    }

    QTemporaryDir m_work;
    QSslConfiguration m_tls;
};

VELMORA_TEST(FileDownloadHostileTest)
#include "FileDownloadHostileTest.moc"
