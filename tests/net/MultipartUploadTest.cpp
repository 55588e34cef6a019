/*
 * Checks multipart file uploads from both ends: what the client reports back, and what arrived at
 * the server. A real relay stores a file that is then fetched and compared, while scripted servers
 * supply replies, redirects and silences that are hard to get from a real one. initTestCase
 * registers a device and writes a large and a small source file, which the upload() helper uses
 * together with the device's token. Some tests change settings shared beyond themselves, such as
 * the relay's upload limit and the default TLS configuration, and put them back before checking
 * results.
 */
#include "net/HttpClient.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestPictures.h"
#include "support/TestRegistry.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

class MultipartUploadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The relay has to be running before a device can register with it. QVERIFY2 leaves the
        // method on failure, so nothing below runs without one.
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("upload-device"), QStringLiteral("上传机"));
        QVERIFY(!m_device.token.isEmpty());
        // Larger than what may wait in the socket at once, so the file goes up in many pieces.
        m_content = TestPictures::patternBytes(5 * 1024 * 1024 + 321);
        // The path on disk has non-ASCII characters as well, apart from the file name announced to
        // the server.
        m_source = m_work.filePath(QStringLiteral("源文件.bin"));
        QFile out(m_source);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(m_content);
        out.close();
        // The scripted replies need no large body.
        m_smallSource = m_work.filePath(QStringLiteral("small.bin"));
        QFile small(m_smallSource);
        QVERIFY(small.open(QIODevice::WriteOnly));
        // A prefix of the large content, so the TLS test can look for these same 65536 bytes in
        // the recorded request.
        small.write(m_content.left(64 * 1024));
    }

    // The file reaches the relay whole, under its UTF-8 name, with the text fields; progress
    // rises to the body's full length.
    void uploadsToTheRelay()
    {
        // Collects each progress call as bytes sent and bytes in total, to be checked as a
        // sequence once the upload is over.
        QList<QPair<qint64, qint64>> reports;
        // The chart symbol takes four bytes in UTF-8 and two code units in a QString, so a name
        // converted unit by unit would come back damaged.
        const HttpResponse reply = upload(relayUploadUrl(), QStringLiteral("季度报告 📊.bin"),
                                          [&reports](qint64 sent, qint64 total) { reports.append({sent, total}); });
        QCOMPARE(reply.status, 201);
        QCOMPARE(reply.failure, HttpFailure::None);
        const QJsonObject message = reply.jsonObject().value("data").toObject();
        QCOMPARE(message.value("fileName").toString(), QStringLiteral("季度报告 📊.bin"));
        QCOMPARE(message.value("fileType").toString(), QStringLiteral("document"));

        QVERIFY(!reports.isEmpty());
        // The total counts the whole multipart body, with its boundaries, part headers and text
        // fields, and is therefore larger than the file itself.
        const qint64 total = reports.last().second;
        QVERIFY(total > m_content.size());
        QCOMPARE(reports.last().first, total);
        for (qsizetype i = 1; i < reports.size(); ++i) {
            // Strictly rising: the same count reported twice would fail too. The total has to be
            // known from the first report and may not change.
            QVERIFY(reports[i].first > reports[i - 1].first);
            QCOMPARE(reports[i].second, total);
        }

        // The reply gives the stored file's address as a path, so the relay's base address goes in
        // front.
        const QUrl fileUrl(m_relay.baseUrl() + reply.jsonObject().value("fileUrl").toString());
        HttpRequest fetch;
        fetch.url = fileUrl;
        fetch.headers = {{"Authorization", "Bearer " + m_device.token.toUtf8()}};
        // With 0 here, a body of 5243201 bytes has to come back uncut.
        fetch.maxBodyBytes = 0;
        const HttpResponse stored = QCoro::waitFor(HttpClient::send(fetch));
        QCOMPARE(stored.status, 200);
        QVERIFY(stored.body == m_content);
    }

    // A server that refuses the file part-way answers before the body is all up; that
    // answer stands.
    void refusalDuringTheUploadStands()
    {
        // A limit of 1 MiB against a file of just over 5 MiB, so the relay can refuse while most
        // of the body is still to be sent.
        m_relay.control(QStringLiteral("uploadLimit"), {{"bytes", 1024 * 1024}});
        const HttpResponse reply = upload(relayUploadUrl(), QStringLiteral("太大.bin"));
        // Put back before the checks: a failing one returns at once, and the relay is shared, so
        // the limit would refuse later uploads.
        m_relay.control(QStringLiteral("uploadLimit"), {{"bytes", 0}});
        // A refusal by status is still a complete HTTP reply, so failure stays None. A connection
        // error caused by the unfinished upload would show here instead.
        QCOMPARE(reply.failure, HttpFailure::None);
        QCOMPARE(reply.status, 413);
        QVERIFY2(reply.failureDetail().contains(QStringLiteral("文件过大")), qPrintable(reply.failureDetail()));
    }

    // The enums travel as plain int columns; a networkError of 0 is QNetworkReply::NoError.
    void readsEveryReplyForm_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("failure");
        QTest::addColumn<int>("networkError");
        QTest::addColumn<QByteArray>("body");
        const int none = int(HttpFailure::None);
        QTest::newRow("length") << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"ok\":true}")
                                << 201 << none << 0 << QByteArray("{\"ok\":true}");
        // The first chunk holds 4 bytes and the second 7, which together make the 11 of the
        // expected body. The ";note=1" after the size is a chunk extension and must not leak into
        // the body.
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "4\r\n{\"ok\r\n7;note=1\r\n\":true}\r\n0\r\n\r\n")
                                 << 200 << none << 0 << QByteArray("{\"ok\":true}");
        // The 100 is an interim answer, so the status and body have to come from the 201 behind
        // it.
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}") << 201
            << none << 0 << QByteArray("{}");
        // With no length and no chunks the close is the regular end of the body, not a failure.
        QTest::newRow("body until close") << QByteArray("HTTP/1.1 200 OK\r\n\r\n{\"a\":1}") << 200 << none << 0
                                          << QByteArray("{\"a\":1}");
        QTest::newRow("failure status") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nboom") << 500
                                        << none << 0 << QByteArray("boom");
        // Only 4 of the 50 announced bytes arrive. Unlike in the row that reads until the close,
        // the early end is an error here.
        QTest::newRow("cut off") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\"") << 200
                                 << int(HttpFailure::Connection) << int(QNetworkReply::RemoteHostClosedError)
                                 << QByteArray();
        QTest::newRow("no HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << 0 << int(HttpFailure::Connection)
                                 << int(QNetworkReply::RemoteHostClosedError) << QByteArray();
        // One byte over the limit is announced but a single byte is sent, so the announcement
        // alone must lead to the refusal.
        QTest::newRow("announced too large")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: ") + QByteArray::number(kMaxJsonReplyBytes + 1)
                   + "\r\n\r\n{"
            << 200 << int(HttpFailure::TooLarge) << int(QNetworkReply::OperationCanceledError) << QByteArray();
    }

    void readsEveryReplyForm()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        QFETCH(int, failure);
        QFETCH(int, networkError);
        QFETCH(QByteArray, body);
        // Qt sends a request again on a new connection (three times more) when one ends
        // without a reply it can read: each gets the same.
        ScriptedHttpServer server(QList<QByteArray>(8, script));
        const HttpResponse reply =
            upload(QUrl(server.url(QStringLiteral("/up"))), QStringLiteral("a.bin"), {}, m_smallSource);
        QCOMPARE(int(reply.networkError), networkError);
        QCOMPARE(int(reply.failure), failure);
        // Status and body are compared only for replies that came whole; the failure rows are
        // judged by the two error values above.
        if (failure == int(HttpFailure::None)) {
            QCOMPARE(reply.status, status);
            QCOMPARE(reply.body, body);
        }
    }

    // What goes on the wire: the request line and host, the caller's headers, the
    // announced length, the parts. A header that would smuggle in a header of its own
    // refuses the whole upload before anything is sent.
    void sendsAWellFormedRequest()
    {
        // One reply is enough for two uploads, because the first is refused before it reaches the
        // server.
        ScriptedHttpServer server({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"});
        MultipartFile file;
        file.filePath = m_source;
        // A quote or line break in a file name could end the quoted value or the line in the
        // part's header. The quote is expected to arrive as an apostrophe and the CR LF to be
        // dropped.
        file.fileName = QStringLiteral("报\"告\r\n.bin");
        const QUrl url(server.url(QStringLiteral("/api/up?x=1")));
        const QList<QPair<QString, QString>> fields{{QStringLiteral("fileName"), QStringLiteral("名字")}};
        // The second header has a line break in its value. The whole upload fails for it, instead
        // of going out with that header left out.
        const HttpResponse refused = QCoro::waitFor(HttpClient::uploadFile(
            url, {{"Authorization", "Bearer t0k"}, {"X-Note", "fine\r\nX-Evil: 1"}}, fields, file));
        QVERIFY(!refused.hasStatus());
        QVERIFY(server.requests.isEmpty());
        const HttpResponse reply =
            QCoro::waitFor(HttpClient::uploadFile(url, {{"Authorization", "Bearer t0k"}}, fields, file));
        QCOMPARE(reply.status, 201);
        QCOMPARE(server.requests.size(), 1);
        const QByteArray request = server.requests.first();
        // The head is cut before the blank line, so its last header has no CR LF behind it. That
        // is why the checks below look for the line break in front of a header, not after it.
        const qsizetype headEnd = request.indexOf("\r\n\r\n");
        const QByteArray head = request.left(headEnd);
        const QByteArray body = request.mid(headEnd + 4);
        QVERIFY2(head.startsWith("POST /api/up?x=1 HTTP/1.1\r\n"), head.constData());
        QVERIFY(head.contains("\r\nHost: 127.0.0.1:"));
        QVERIFY(head.contains("\r\nAuthorization: Bearer t0k"));
        QVERIFY(!head.contains("X-Evil"));
        QVERIFY(!head.contains("X-Note"));
        // The announced length has to match the bytes that really followed, with boundaries and
        // part headers counted in.
        QVERIFY(head.contains("\r\nContent-Length: " + QByteArray::number(body.size())));
        QVERIFY(head.contains("\r\nContent-Type: multipart/form-data; boundary="));
        QVERIFY(body.contains("name=\"fileName\"\r\n\r\n" + QStringLiteral("名字").toUtf8() + "\r\n"));
        QVERIFY(body.contains("filename=\"" + QStringLiteral("报'告.bin").toUtf8() + "\""));
        QVERIFY(body.contains(m_content));
        // The closing boundary ends in two more dashes; without it a server could not tell that
        // the last part is complete.
        QVERIFY(body.endsWith("--\r\n"));
    }

    // Within the origin a 307 is followed with the body sent again; a bearer token never
    // follows one to another origin.
    void redirectsFollowTheOriginRule()
    {
        // A second server has a port of its own, which makes it another origin even on the same
        // host.
        ScriptedHttpServer elsewhere({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}"});
        // The first upload uses up two replies, the redirect and the answer at its new address;
        // the third is left for the upload to /third.
        ScriptedHttpServer server({"HTTP/1.1 307 Again\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n",
                                   "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}",
                                   "HTTP/1.1 307 Away\r\nLocation: " + elsewhere.url("/x").toUtf8()
                                       + "\r\nContent-Length: 0\r\n\r\n"});
        const HttpResponse followed = upload(QUrl(server.url(QStringLiteral("/first"))), QStringLiteral("a.bin"));
        QCOMPARE(followed.status, 201);
        QCOMPARE(server.requests.size(), 2);
        QVERIFY(server.requests[1].startsWith("POST /second "));
        // A 307 keeps the method and the body, so the file has to be read again from its start for
        // the second request.
        QVERIFY(server.requests[1].contains(m_content));

        // upload() adds the bearer token to each request, so this redirect must not be followed.
        // The other server's empty request list shows that not even a request without the token
        // went there.
        const HttpResponse refused = upload(QUrl(server.url(QStringLiteral("/third"))), QStringLiteral("a.bin"));
        QCOMPARE(refused.failure, HttpFailure::Other);
        QCOMPARE(refused.networkError, QNetworkReply::InsecureRedirectError);
        QVERIFY(elsewhere.requests.isEmpty());
    }

    void endsOnTimeCancelAndRefusal()
    {
        // With no reply scripted, the server leaves a request unanswered, so only the client can
        // end these uploads.
        ScriptedHttpServer silent({});
        QElapsedTimer clock;
        clock.start();
        MultipartFile file;
        file.filePath = m_source;
        // The deadline is 400 ms. The check below allows up to 10 seconds, which leaves room for a
        // slow machine yet still shows that the short deadline was used.
        const HttpResponse late = QCoro::waitFor(
            HttpClient::uploadFile(QUrl(silent.url(QStringLiteral("/up"))), {}, {}, file, 400));
        QCOMPARE(late.failure, HttpFailure::Timeout);
        QVERIFY(clock.elapsed() < 10000);

        HttpCancel cancel;
        // Fires while waitFor below turns the event loop. The upload's own deadline is a minute,
        // so the cancel at 200 ms comes well before it.
        QTimer::singleShot(200, &cancel, &HttpCancel::cancel);
        const HttpResponse cancelled = QCoro::waitFor(
            HttpClient::uploadFile(QUrl(silent.url(QStringLiteral("/up"))), {}, {}, file, 60000, {}, &cancel));
        // A reply that is too large gives the same network error as a cancel; the failure value
        // tells the two apart, Other here and TooLarge there.
        QCOMPARE(cancelled.failure, HttpFailure::Other);
        QCOMPARE(cancelled.networkError, QNetworkReply::OperationCanceledError);

        // Nothing is expected to listen on port 1 of the local machine, so the connection is
        // refused at once instead of running into the deadline.
        const HttpResponse refused =
            QCoro::waitFor(HttpClient::uploadFile(QUrl(QStringLiteral("http://127.0.0.1:1/up")), {}, {}, file));
        QCOMPARE(refused.failure, HttpFailure::Connection);
        QCOMPARE(refused.networkError, QNetworkReply::ConnectionRefusedError);

        // A source that does not exist is reported through the reply's networkError, just like an
        // error on the network, so callers have one place to look.
        file.filePath = m_work.filePath(QStringLiteral("missing.bin"));
        const HttpResponse missing = QCoro::waitFor(HttpClient::uploadFile(QUrl(silent.url("/up")), {}, {}, file));
        QCOMPARE(missing.networkError, QNetworkReply::ContentNotFoundError);
    }

    // Over TLS the upload needs a certificate the system trusts; then it goes up whole.
    void tlsNeedsATrustedCertificate()
    {
        const QSslConfiguration tls = ScriptedHttpServer::selfSignedTls(m_work.path());
        if (tls.localCertificate().isNull())
            QSKIP("openssl could not make a certificate");
        const QByteArray created = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}";
        ScriptedHttpServer server({created, created}, tls);
        const QUrl address(server.url(QStringLiteral("/up")));

        // The small source will do, since the handshake decides this case before any of the body
        // goes out.
        const HttpResponse untrusted = upload(address, QStringLiteral("a.bin"), {}, m_smallSource);
        QCOMPARE(untrusted.networkError, QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(untrusted.failure, HttpFailure::Connection);
        QVERIFY(server.requests.isEmpty());

        const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = before;
        trusting.addCaCertificate(tls.localCertificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        // A pooled connection keeps the configuration it was made with.
        HttpClient::manager()->clearConnectionCache();
        const HttpResponse uploaded = upload(address, QStringLiteral("a.bin"), {}, m_smallSource);
        // Restored ahead of the checks, as a failing one would leave the method with the test
        // certificate still trusted by the whole process.
        QSslConfiguration::setDefaultConfiguration(before);

        QCOMPARE(uploaded.status, 201);
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(server.requests[0].startsWith("POST /up HTTP/1.1\r\n"));
        QVERIFY(server.requests[0].contains(m_content.left(64 * 1024)));
    }

private:
    // Needs the group of the device registered in initTestCase.
    QUrl relayUploadUrl() const
    {
        return QUrl(m_relay.baseUrl() + QStringLiteral("/api/messages/group/") + m_device.groupId()
                    + QStringLiteral("/file"));
    }

    // An empty path means the large source. The name goes up twice, as the file part's name and as
    // the fileName field, and the token is sent to whatever address is given, which the redirect
    // test relies on.
    HttpResponse upload(const QUrl &url, const QString &name, std::function<void(qint64, qint64)> onProgress = {},
                        const QString &path = {})
    {
        MultipartFile file;
        file.filePath = path.isEmpty() ? m_source : path;
        file.fileName = name;
        QCoro::Task<HttpResponse> uploading =
            HttpClient::uploadFile(url, {{"Authorization", "Bearer " + m_device.token.toUtf8()}},
                                   {{QStringLiteral("fileName"), name}, {QStringLiteral("fileType"), QStringLiteral("document")}},
                                   file, 60000, std::move(onProgress));
        // Waits here until the upload is done, so the callback may refer to the caller's local
        // variables.
        return QCoro::waitFor(std::move(uploading));
    }

    // One relay serves all users of shared(), so a setting changed through it outlasts the test
    // that made it.
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    QTemporaryDir m_work;
    QString m_source;
    QString m_smallSource;
    QByteArray m_content;
};

VELMORA_TEST(MultipartUploadTest)
#include "MultipartUploadTest.moc"
