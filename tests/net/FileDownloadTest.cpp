#include "net/FileDownload.h"
#include "net/HttpClient.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestPictures.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>

Q_DECLARE_METATYPE(DownloadFailure)

// One download straight to disk against the relay: the body lands in a temporary file
// of the given directory, failures carry texts made from their cause (never the address
// or the name), the token reaches only its own origin, and the limits are timers that
// count from the last bytes.
class FileDownloadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("f15-downloader"), QStringLiteral("下载机"));
        QVERIFY(!m_device.token.isEmpty());
        m_content = TestPictures::patternBytes(300 * 1024 + 17);
        const QString source = m_sources.filePath(QStringLiteral("源文件.bin"));
        QFile out(source);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(m_content);
        out.close();
        MultipartFile file;
        file.filePath = source;
        file.fileName = QStringLiteral("机密报告.bin");
        const QUrl url(m_relay.baseUrl() + QStringLiteral("/api/messages/group/") + m_device.groupId()
                       + QStringLiteral("/file"));
        auto uploading = HttpClient::uploadFile(url, {{"Authorization", "Bearer " + m_device.token.toUtf8()}},
                                                {{QStringLiteral("fileType"), QStringLiteral("document")}}, file);
        const HttpResponse reply = QCoro::waitFor(std::move(uploading));
        QCOMPARE(reply.status, 201);
        m_fileUrl = m_relay.baseUrl() + reply.jsonObject().value("fileUrl").toString();
        m_fileId = m_fileUrl.section(u'/', -1);
        QVERIFY(!m_fileId.isEmpty());
    }

    void init()
    {
        m_relay.control(QStringLiteral("clearFileFaults"));
        RelayDevices::clearRequestLog(m_relay);
        QDir target(m_target.path());
        for (const QString &name : target.entryList(QDir::Files | QDir::Hidden))
            target.remove(name);
    }

    void streamsTheFileToDiskWithProgress()
    {
        QList<QPair<qint64, qint64>> reports;
        auto download = makeDownload(m_fileUrl);
        download->setProgressHandler([&reports](qint64 received, qint64 total) { reports.append({received, total}); });
        const FileDownloadResult result = run(*download);
        QVERIFY2(result.ok(), qPrintable(result.failureText));
        QCOMPARE(result.status, 200);
        QCOMPARE(result.bytes, qint64(m_content.size()));
        QCOMPARE(QFileInfo(result.filePath).absolutePath(), QDir(m_target.path()).absolutePath());
        QFile in(result.filePath);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(in.readAll() == m_content);
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last().first, qint64(m_content.size()));
        QCOMPARE(reports.last().second, qint64(m_content.size()));
        // Sent with the token: the relay saw an authorised request.
        QVERIFY(lastFileRequestAuthorized());
    }

    void failuresNameTheirCause_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<DownloadFailure>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("404") << QJsonObject{{"mode", "status"}, {"status", 404}} << DownloadFailure::HttpStatus
                             << QStringLiteral("下载失败: HTTP 404");
        QTest::newRow("403") << QJsonObject{{"mode", "status"}, {"status", 403}} << DownloadFailure::HttpStatus
                             << QStringLiteral("下载失败: HTTP 403");
        QTest::newRow("503") << QJsonObject{{"mode", "status"}, {"status", 503}} << DownloadFailure::HttpStatus
                             << QStringLiteral("下载失败: HTTP 503");
        QTest::newRow("204") << QJsonObject{{"mode", "status"}, {"status", 204}} << DownloadFailure::HttpStatus
                             << QStringLiteral("下载失败: HTTP 204");
        QTest::newRow("stall after 64 KiB")
            << QJsonObject{{"mode", "stall"}, {"afterBytes", 65536}} << DownloadFailure::ReceiveTimeout
            << QStringLiteral("receive timeout");
    }

    void failuresNameTheirCause()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(DownloadFailure, failure);
        QFETCH(QString, text);
        fault.insert("fileId", m_fileId);
        m_relay.control(QStringLiteral("fileFault"), fault);
        auto download = makeDownload(m_fileUrl);
        download->setLimits({2000, 2000, 400});
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, failure);
        QCOMPARE(result.failureText, text);
        QVERIFY(result.filePath.isEmpty());
        expectNoTraces(result.failureText);
    }

    void refusedConnection()
    {
        auto download = makeDownload(QStringLiteral("http://127.0.0.1:1/api/files/") + m_fileId);
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, DownloadFailure::Refused);
        QCOMPARE(result.failureText, QStringLiteral("connection refused"));
        expectNoTraces(result.failureText);
    }

    // A server that takes the request and never answers: the receive limit ends it,
    // counted from the request, not from the start.
    void silentServerTimesOut()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> held;
        connect(&silent, &QTcpServer::newConnection, this, [&]() { held.append(silent.nextPendingConnection()); });
        auto download = makeDownload(QStringLiteral("http://127.0.0.1:%1/api/files/x").arg(silent.serverPort()));
        download->setLimits({2000, 2000, 300});
        QElapsedTimer clock;
        clock.start();
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, DownloadFailure::ReceiveTimeout);
        QCOMPARE(result.failureText, QStringLiteral("receive timeout"));
        QVERIFY(clock.elapsed() >= 300);
        QVERIFY(clock.elapsed() < 1900); // the receive limit, not the connect limit
        QCOMPARE(held.size(), 1);
    }

    // A trickle that takes several receive limits in all completes: the limit counts
    // from the last bytes.
    void slowButMovingDownloadCompletes()
    {
        m_relay.control(QStringLiteral("fileFault"),
                        {{"fileId", m_fileId}, {"mode", "trickle"}, {"bytesPerSecond", 200 * 1024}});
        auto download = makeDownload(m_fileUrl);
        download->setLimits({2000, 2000, 500});
        QElapsedTimer clock;
        clock.start();
        const FileDownloadResult result = run(*download);
        QVERIFY2(result.ok(), qPrintable(result.failureText));
        QVERIFY(clock.elapsed() > 1000);
        QFile in(result.filePath);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(in.readAll() == m_content);
    }

    void abortEndsTheRequestAndLeavesNothing()
    {
        m_relay.control(QStringLiteral("fileFault"), {{"fileId", m_fileId}, {"mode", "stall"}, {"afterBytes", 4096}});
        auto download = makeDownload(m_fileUrl);
        bool progressed = false;
        download->setProgressHandler([&](qint64 received, qint64) {
            if (received > 0 && !progressed) {
                progressed = true;
                download->abort();
            }
        });
        QElapsedTimer clock;
        clock.start();
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, DownloadFailure::Aborted);
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // The abort answers at once: the waiting run has ended and its partial file is gone
    // before abort() returns, so an owner going away (or the program ending) leaves no
    // download suspended behind it.
    void abortAnswersBeforeItReturns()
    {
        m_relay.control(QStringLiteral("fileFault"), {{"fileId", m_fileId}, {"mode", "stall"}, {"afterBytes", 4096}});
        auto download = makeDownload(m_fileUrl);
        bool progressed = false;
        download->setProgressHandler([&](qint64 received, qint64) { progressed = progressed || received > 0; });
        auto running = download->run();
        QTRY_VERIFY(progressed);
        QCOMPARE(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // the partial file
        QVERIFY(!running.isReady());
        download->abort();
        QVERIFY(running.isReady());
        QVERIFY(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        const FileDownloadResult result = QCoro::waitFor(std::move(running));
        QCOMPARE(result.failure, DownloadFailure::Aborted);
    }

    void tokenStaysWithItsOrigin()
    {
        const int trapPort = m_relay.control(QStringLiteral("startTrap")).value("port").toInt();
        QVERIFY(trapPort > 0);
        m_relay.control(QStringLiteral("clearTrapLog"));
        // Another port of the same host is another origin.
        auto elsewhere = makeDownload(QStringLiteral("http://127.0.0.1:%1/api/files/%2").arg(trapPort).arg(m_fileId));
        QVERIFY(run(*elsewhere).ok());
        // A redirect from the server to another origin is not followed with the token.
        RelayDevices::scriptReply(m_relay, {{"method", "GET"}, {"path", "/api/files/" + m_fileId},
                                            {"status", 302}, {"location", "trap"}});
        auto redirected = makeDownload(m_fileUrl);
        const FileDownloadResult refused = run(*redirected);
        QCOMPARE(refused.failure, DownloadFailure::Redirect);
        const QJsonArray trapped = m_relay.control(QStringLiteral("trapLog")).value("requests").toArray();
        QCOMPARE(trapped.size(), 1);
        QCOMPARE(trapped.first().toObject().value("authorized").toBool(), false);
    }

    void sameOrigin_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("same") << "http://relay.local:8787/api/files/1" << "http://relay.local:8787" << true;
        QTest::newRow("host case") << "http://RELAY.local:8787/x" << "http://relay.local:8787" << true;
        QTest::newRow("default port") << "https://relay.local/x" << "https://relay.local:443" << true;
        QTest::newRow("other port") << "http://relay.local:8788/x" << "http://relay.local:8787" << false;
        QTest::newRow("other scheme") << "https://relay.local:8787/x" << "http://relay.local:8787" << false;
        QTest::newRow("other host") << "http://evil.example:8787/x" << "http://relay.local:8787" << false;
        QTest::newRow("suffix host") << "http://relay.local.evil.example:8787/x" << "http://relay.local:8787" << false;
        QTest::newRow("userinfo trick") << "http://relay.local:8787@evil.example/x" << "http://relay.local:8787"
                                        << false;
    }

    void sameOrigin()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(FileDownload::sameOrigin(QUrl(a), QUrl(b)), same);
    }

    void onlyHttpAddressesAreFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        QTest::newRow("qrc") << QStringLiteral("qrc:/icons/app.svg");
        QTest::newRow("data") << QStringLiteral("data:text/plain,hello");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/x");
        QTest::newRow("relative") << QStringLiteral("/api/files/abc");
    }

    void onlyHttpAddressesAreFetched()
    {
        QFETCH(QString, url);
        auto download = makeDownload(url);
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, DownloadFailure::Unsupported);
        QVERIFY(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    void unwritableDirectoryIsAStorageFailure()
    {
        auto download = std::make_unique<FileDownload>(QUrl(m_fileUrl), QStringLiteral("/proc/velmora-no-such-dir"));
        download->setBearerToken(m_device.token.toUtf8(), QUrl(m_relay.baseUrl()));
        const FileDownloadResult result = run(*download);
        QCOMPARE(result.failure, DownloadFailure::Storage);
        QVERIFY(result.failureText.contains("storage"));
    }

private:
    std::unique_ptr<FileDownload> makeDownload(const QString &url)
    {
        auto download = std::make_unique<FileDownload>(QUrl(url), m_target.path());
        download->setBearerToken(m_device.token.toUtf8(), QUrl(m_relay.baseUrl()));
        return download;
    }

    static FileDownloadResult run(FileDownload &download)
    {
        auto running = download.run();
        return QCoro::waitFor(std::move(running));
    }

    bool lastFileRequestAuthorized()
    {
        const QJsonArray log = RelayDevices::requestLog(m_relay);
        for (qsizetype i = log.size() - 1; i >= 0; --i) {
            const QJsonObject request = log.at(i).toObject();
            if (request.value("path").toString().startsWith("/api/files/"))
                return request.value("authorized").toBool();
        }
        return false;
    }

    void expectNoTraces(const QString &text)
    {
        QVERIFY2(!text.contains("127.0.0.1") && !text.contains(m_fileId) && !text.contains(QStringLiteral("机密")),
                 qPrintable(text));
        // A failed download leaves no partial file behind.
        QVERIFY(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    QTemporaryDir m_sources;
    QTemporaryDir m_target;
    QByteArray m_content;
    QString m_fileUrl;
    QString m_fileId;
};

VELMORA_TEST(FileDownloadTest)
#include "FileDownloadTest.moc"
