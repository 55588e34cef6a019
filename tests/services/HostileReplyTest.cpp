/*
 * Feeds scripted relay replies to the REST services and HttpClient, and checks what comes out: a
 * bounded failure text, a cut name or a fully decoded result. A test passes its reply to script,
 * which chooses the relay's channel by path, and then often calls run, which performs a request
 * chosen by name and returns its failure text, or nothing on success. The request names tie
 * methodOf, pathOf and run together, so a new name has to be handled in all three. Before each
 * test or row, init restores the device and empties the logs of the relay and of the second server
 * the redirect tests watch.
 */
#include "services/ChatService.h"
#include "services/DeviceAuthService.h"
#include "services/GroupService.h"
#include "services/OfflineSyncService.h"
#include "services/ReplyNames.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "utils/Log.h"
#include "utils/WorkPool.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThreadPool>
#include <QTest>

using RestTest::failureOf;

// The REST clients against a relay that answers like a hostile server: redirects to
// another origin, huge and broken bodies.
class HostileReplyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // OfflineSyncService is a shared instance that keeps its own base URL, so it is pointed at
        // the relay once here. The other services get the URL in their constructor.
        OfflineSyncService::instance().baseUrl = AppSettings::instance().restBase();
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("hostile-a"), QStringLiteral("主机"));
        QVERIFY(!m_device.token.isEmpty());
        // A control reply without a port reads as 0, which the check below turns into a failure
        // before any redirect test runs.
        m_trapPort = m_relay.control(QStringLiteral("startTrap")).value(QStringLiteral("port")).toInt();
        QVERIFY(m_trapPort > 0);
    }

    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_device);
        RelayDevices::clearRequestLog(m_relay);
        // The second server keeps its own log. Entries left from one row would otherwise be judged
        // again in the next.
        m_relay.control(QStringLiteral("clearTrapLog"));
    }

    // Five requests times four statuses give 20 rows. Under 307 and 308 a client keeps the method,
    // while 301 and 302 may turn a POST into a GET, which matters for "send text", the one POST
    // here.
    void tokenNeverFollowsARedirectToAnotherOrigin_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("status");
        // These strings are keys for methodOf, pathOf and run. A misspelt one raises no error:
        // pathOf and run fall through to the text message route, while methodOf answers GET.
        const QStringList requests{QStringLiteral("profile"), QStringLiteral("groups"), QStringLiteral("offline sync"),
                                   QStringLiteral("group history"), QStringLiteral("send text")};
        for (const QString &request : requests) {
            for (const int status : {301, 302, 307, 308})
                QTest::addRow("%s %d", qPrintable(request), status) << request << status;
        }
    }

    void tokenNeverFollowsARedirectToAnotherOrigin()
    {
        QFETCH(QString, request);
        QFETCH(int, status);
        script({{"method", methodOf(request)},
                                            {"path", pathOf(request)},
                                            {"status", status},
                                            {"location", "trap"}});
        const std::optional<QString> failure = run(request);

        // This loop only rules out requests that carried the token. One that arrived without it
        // passes here and has to be caught by the failure checks that follow.
        const QJsonArray reached = m_relay.control(QStringLiteral("trapLog")).value(QStringLiteral("requests")).toArray();
        for (const QJsonValue &entry : reached)
            QVERIFY2(!entry.toObject().value(QStringLiteral("authorized")).toBool(), "the token reached another origin");
        // The refusal is a plain failure, not a reply from the other server taken as the answer.
        QVERIFY(failure.has_value());
        // The text has to say that a redirect was the cause, but must not give the port it pointed
        // to.
        QVERIFY2(failure->contains(QStringLiteral("重定向")), qPrintable(*failure));
        QVERIFY(!failure->contains(QString::number(m_trapPort)));
    }

    void sameOriginRedirectKeepsWorking()
    {
        // A redirect within the server's own origin is followed, token and all.
        script({{"method", "GET"},
                {"path", "/api/device-auth/groups"},
                {"status", 307},
                {"location", m_relay.baseUrl() + "/api/device-auth/groups?redirected=1"}});
        const std::optional<QString> failure = run(QStringLiteral("groups"));
        QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
        // The query marker tells the followed request from the first one, which has the same path.
        // Zero would mean that the redirect was not followed or lost the token, more than one that
        // it was followed again.
        int arrived = 0;
        for (const QJsonValue &entry : RelayDevices::requestLog(m_relay)) {
            if (entry.toObject().value("url").toString().endsWith(QLatin1String("?redirected=1"))
                && entry.toObject().value("authorized").toBool())
                ++arrived;
        }
        QCOMPARE(arrived, 1);
    }

    void failureTextsCarryTheMessageOrAnExcerpt_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("expected"); // the whole failure text, or empty: only bounded
        QTest::newRow("JSON with message") << QJsonObject{{"status", 500}, {"body", QJsonObject{{"success", false}, {"message", "db down"}}}}
                                           << QStringLiteral("获取群组列表失败: db down");
        QTest::newRow("JSON without message") << QJsonObject{{"status", 500}, {"body", QJsonObject{{"success", false}}}}
                                              << QStringLiteral("获取群组列表失败: {\"success\":false}");
        // A message of 42 is valid JSON but no text, so the reply is handled like one without a
        // message and its body is quoted.
        QTest::newRow("message not a text") << QJsonObject{{"status", 500}, {"raw", "{\"message\":42}"}}
                                            << QStringLiteral("获取群组列表失败: {\"message\":42}");
        QTest::newRow("long text body") << QJsonObject{{"status", 502}, {"raw", QString(100000, QLatin1Char('x'))}}
                                        << QString();
        // Each of these characters takes three bytes in UTF-8, so the body is about 300 KB, while
        // the limits checked below count characters.
        QTest::newRow("long message") << QJsonObject{{"status", 500}, {"body", QJsonObject{{"message", QString(100000, QChar(0x4E2D))}}}}
                                      << QString();
        // The body is described, not stored: prefix, then repeat written count times, then suffix.
        // Ten bytes times 5 * 1024 * 1024 is 52,428,800 bytes.
        QTest::newRow("50 MB body") << QJsonObject{{"status", 500}, {"prefix", "{\"message\":\""}, {"repeat", "0123456789"},
                                                   {"count", 5 * 1024 * 1024}, {"suffix", "\"}"}}
                                    << QString();
    }

    void failureTextsCarryTheMessageOrAnExcerpt()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, expected);
        reply.insert("method", "GET");
        reply.insert("path", "/api/device-auth/groups");
        script(reply);
        // The log lines are collected as well, because a huge body must swell neither the failure
        // text nor the log.
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        const std::optional<QString> failure = run(QStringLiteral("groups"));
        // The sink refers to the local list, and a failing check returns from the function at
        // once. It is therefore removed before the first check.
        Log::setCaptureSink(nullptr);
        QVERIFY(failure.has_value());
        if (!expected.isEmpty())
            QCOMPARE(*failure, expected);
        // The bound applies to every row, also to those that already compared the whole text.
        QVERIFY2(failure->size() <= 600, qPrintable(QString::number(failure->size())));
        for (const QString &line : std::as_const(lines))
            QVERIFY2(line.size() <= 1000, qPrintable(line.left(100)));
    }

    // Calls HttpClient directly, because the services turn a failing reply into a text and the
    // kept body would not be visible.
    void failingReplyKeepsOnlyTheHeadOfItsBody()
    {
        // A failure's body feeds a failure text only: its first megabyte is read, the
        // status stands.
        script({{"method", "GET"}, {"path", "/api/device-auth/groups"}, {"status", 503},
                {"prefix", "<html>"}, {"repeat", "0123456789abcdef"}, {"count", 3 * 1024 * 1024}});
        const HttpResponse response = QCoro::waitFor(
            HttpClient::getJson(QUrl(m_relay.baseUrl() + "/api/device-auth/groups"), {}));
        QCOMPARE(response.status, 503);
        QVERIFY(response.hasStatus());
        // The scripted body is 6 bytes of prefix and 16 * 3 * 1024 * 1024 bytes of filler, about
        // 48 MB. What remains must be its beginning, and at most 1,048,576 bytes of it.
        QVERIFY(response.body.startsWith("<html>0123456789abcdef"));
        QVERIFY(response.body.size() <= 1024 * 1024);
    }

    // Registration has its own failure prefix, with the server's message appended to it.
    void registrationFailureShowsTheServersMessage()
    {
        script({{"method", "POST"},
                                            {"path", "/api/device-auth/register"},
                                            {"status", 500},
                                            {"body", QJsonObject{{"success", false}, {"message", "db down"}}}});
        DeviceAuthService auth(AppSettings::instance().restBase());
        QCOMPARE(failureOf(auth.registerDevice()), QStringLiteral("设备注册失败: db down"));
    }

    // The filler alone is 16 * 5 * 1024 * 1024 = 83,886,080 bytes. With its suffix the body is
    // well-formed JSON and reports success, so size is the only ground for refusing it.
    void oversizedJsonReplyIsRefused()
    {
        // A success reply far beyond any real one is dropped unread, not decoded.
        script({{"method", "GET"},
                                            {"path", "/api/device-auth/groups"},
                                            {"status", 200},
                                            {"type", "application/json"},
                                            {"prefix", "{\"success\":true,\"groups\":[],\"pad\":\""},
                                            {"repeat", "abcdefghijklmnop"},
                                            {"count", 5 * 1024 * 1024},
                                            {"suffix", "\"}"}});
        const std::optional<QString> failure = run(QStringLiteral("groups"));
        QVERIFY(failure.has_value());
        QVERIFY2(failure->contains(QStringLiteral("响应过大")), qPrintable(failure->left(200)));
    }

    void largeReplyIsDecodedOnThePool()
    {
        // A group list of a few megabytes (a server-supplied description of a million
        // characters) is decoded away from the event loop, on the thread pool: while the
        // pool is held busy the decoded list waits, though the reply has arrived.
        const int characters = 1024 * 1024;
        // The filler character takes three bytes in UTF-8, so about 3 MB are sent. It is a single
        // QChar once decoded, which is why the final size can be compared with the same count. The
        // delay leaves time to occupy the pool before the answer comes.
        script({{"method", "GET"},
                {"path", "/api/device-auth/groups"},
                {"status", 200},
                {"type", "application/json"},
                {"prefix", "{\"success\":true,\"groups\":[{\"id\":\"big\",\"devices\":[],\"description\":\""},
                {"repeat", "名"},
                {"count", characters},
                {"suffix", "\"}]}"},
                {"delayMs", 1500}});
        // The network manager's finished signal marks the arrival of the reply apart from its
        // decoding, which only shows once result is filled.
        bool replyArrived = false;
        const QMetaObject::Connection watching = connect(HttpClient::manager(), &QNetworkAccessManager::finished,
                                                         this, [&](QNetworkReply *) { replyArrived = true; });
        std::optional<QJsonObject> result;
        GroupService groups(AppSettings::instance().restBase());
        QCoro::Task<QJsonObject> loading = groups.getGroups();
        QCoro::connect(std::move(loading), this, [&](const QJsonObject &reply) { result = reply; });
        // The relay holds its answer back; once the request is there, the pool is held.
        QTRY_VERIFY_WITH_TIMEOUT(!RelayDevices::requestLog(m_relay).isEmpty(), 30000);
        // Had the reply come already, it could have been decoded before the pool was held, and the
        // test would prove nothing.
        QVERIFY(!replyArrived);
        QThreadPool *pool = WorkPool::instance();
        const int threads = pool->maxThreadCount();
        // With a single thread, and that one waiting on the semaphore, a decoding job can only
        // queue.
        pool->setMaxThreadCount(1);
        QSemaphore release;
        pool->start([&release]() { release.acquire(); });
        // The QTRY macros return on failure, so the guard has to undo the hold. It waits for the
        // blocking job to end, because that job refers to the local semaphore, and restores the
        // thread count for later tests.
        auto unhold = qScopeGuard([&]() {
            release.release();
            pool->waitForDone();
            pool->setMaxThreadCount(threads);
            disconnect(watching);
        });
        QTRY_VERIFY_WITH_TIMEOUT(replyArrived, 30000);
        // The event loop keeps running for 300 ms, long enough for a reply decoded on the loop to
        // fill result.
        QTest::qWait(300);
        // The state is sampled while the pool is held but checked only after everything is put
        // back, so a failing check leaves no blocked thread behind.
        const bool decodedOnTheLoop = result.has_value();
        // The pool is let go by hand here, since the queued decoding must go on within this
        // function. Without the dismissal the guard would release and disconnect a second time on
        // return.
        unhold.dismiss();
        release.release();
        pool->setMaxThreadCount(threads);
        disconnect(watching);
        QVERIFY2(!decodedOnTheLoop, "the reply was decoded on the event loop");
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        const QJsonArray list = result->value(QStringLiteral("groups")).toArray();
        QCOMPARE(list.size(), 1);
        // Unlike names, the description must come through at its full length.
        QCOMPARE(list.first().toObject().value(QStringLiteral("description")).toString().size(), characters);
    }

    // A name far beyond any real one is read cut to a bound, with a log line: the window
    // never holds it. The rest of the record (the device id the stored record keeps)
    // stays as sent.
    void hugeNamesAreReadCut_data()
    {
        // The first column picks the service call, the second the one name in the reply that is
        // oversized.
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("where");
        QTest::newRow("profile: this device") << "profile" << "device";
        QTest::newRow("profile: a group") << "profile" << "group";
        QTest::newRow("groups: a group") << "groups" << "group";
        QTest::newRow("groups: a group's device") << "groups" << "group device";
    }
    void hugeNamesAreReadCut()
    {
        QFETCH(QString, request);
        QFETCH(QString, where);
        // The real device id is used because the stored record is checked against it further down.
        // The text stops inside the name's opening quote, so it can either be filled by the
        // repeated character or be closed at once with a short name.
        const QString device = "\"device\":{\"id\":\"" + m_device.id() + "\",\"name\":\"";
        QString prefix = "{\"success\":true,";
        QString suffix;
        if (where == "device") {
            prefix += "\"groups\":[]," + device;
            suffix = "\"}}";
        } else if (where == "group") {
            // The device gets a short name here, which leaves the group's name as the only one to
            // cut and keeps the expected number of log lines at one.
            prefix += device + "本机\"},\"groups\":[{\"id\":\"big\",\"devices\":[],\"name\":\"";
            suffix = "\"}]}";
        } else {
            // The open name lies one level deeper, so the suffix has to close the string, the
            // device, its list, the group, the group list and the reply, in that order.
            prefix += device + "本机\"},\"groups\":[{\"id\":\"big\",\"name\":\"群\",\"devices\":[{\"id\":\"d1\",\"name\":\"";
            suffix = "\"}]}]}";
        }
        // The name has 2 * 1024 * 1024 = 2,097,152 characters, about 6 MB as sent. The reply must
        // still be accepted, with only the name shortened.
        script({{"method", "GET"}, {"path", pathOf(request)}, {"status", 200}, {"type", "application/json"},
                {"prefix", prefix}, {"repeat", "名"}, {"count", 2 * 1024 * 1024}, {"suffix", suffix}});
        QStringList logged;
        Log::setCaptureSink([&logged](const QString &line) {
            if (line.contains(QStringLiteral("名称过长")))
                logged << line;
        });
        // The sink refers to the local list. As the guard is declared after it, the sink is
        // removed before the list is destroyed, also when a check returns early.
        auto capture = qScopeGuard([]() { Log::setCaptureSink(nullptr); });
        const QString rest = AppSettings::instance().restBase();
        QJsonObject reply;
        if (request == "profile") {
            DeviceAuthService auth(rest);
            reply = QCoro::waitFor(auth.getProfile());
        } else {
            GroupService groups(rest);
            reply = QCoro::waitFor(groups.getGroups());
        }
        const QJsonObject group = reply.value("groups").toArray().first().toObject();
        const QString name = where == "device" ? reply.value("device").toObject().value("name").toString()
                             : where == "group" ? group.value("name").toString()
                                                : group.value("devices").toArray().first().toObject().value("name").toString();
        // An exact comparison: the name keeps its first maxNameLength characters with nothing
        // added, such as an ellipsis.
        QCOMPARE(name, QString(ReplyNames::maxNameLength, u'名'));
        QCOMPARE(logged.size(), 1);
        // The log line has to state the length that was sent, 2097152, not the length kept.
        QVERIFY2(logged.first().contains(QString::number(2 * 1024 * 1024)), qPrintable(logged.first()));
        if (request == "profile") {
            // Only the profile call is checked against the stored device record. If none is
            // stored, the empty text parses to an empty object and the id comparison fails.
            const QJsonObject stored = QJsonDocument::fromJson(
                Preferences::instance().getString("server_device_data").value_or(QString()).toUtf8()).object();
            QCOMPARE(stored.value("id").toString(), m_device.id());
            QVERIFY(stored.value("name").toString().size() <= ReplyNames::maxNameLength);
        }
    }

    // There is no suffix, so the string, the list and the object stay open. The filler is 16 * 64
    // * 1024 bytes, exactly one megabyte.
    void brokenLargeReplyFailsPlainly()
    {
        // A large body that is no JSON fails as a small one does, from the pool thread.
        script({{"method", "GET"},
                {"path", "/api/device-auth/groups"},
                {"status", 200},
                {"type", "application/json"},
                {"prefix", "{\"success\":true,\"groups\":[\""},
                {"repeat", "abcdefghijklmnop"},
                {"count", 64 * 1024}});
        const std::optional<QString> failure = run(QStringLiteral("groups"));
        QVERIFY(failure.has_value());
        QVERIFY2(failure->contains(QStringLiteral("FormatException")), qPrintable(failure->left(200)));
    }

    // One invalid UTF-8 sequence in one record of a history or offline-sync reply: the
    // records beside it still come through (the bad bytes read as U+FFFD).
    void oneBadSequenceSpoilsNoOtherRecord_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("group history") << QStringLiteral("history");
        QTest::newRow("offline sync") << QStringLiteral("offline");
    }
    void oneBadSequenceSpoilsNoOtherRecord()
    {
        QFETCH(QString, road);
        // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. Each is replaced on its own, which
        // is why two U+FFFD are expected in the second record.
        const QByteArray records = "[{\"id\":\"1\",\"content\":\"good\"},"
                                   "{\"id\":\"2\",\"content\":\"bad \xff\xfe here\"},"
                                   "{\"id\":\"3\",\"content\":\"also good\"}]";
        const bool history = road == QLatin1String("history");
        // The two routes wrap the same records differently: the history has messages at the top
        // level, the offline sync has them inside data.
        const QByteArray body = history
            ? "{\"success\":true,\"messages\":" + records + "}"
            : "{\"success\":true,\"data\":{\"messages\":" + records + "}}";
        // The scripted reply is itself a JSON object, whose strings cannot carry these invalid
        // bytes. Base64 brings them to the relay unchanged.
        script({{"method", "GET"},
                {"path", history ? "/api/messages/group/" + m_device.groupId()
                                 : "/api/messages/sync/offline/" + m_device.id()},
                {"status", 200},
                {"rawBase64", QString::fromLatin1(body.toBase64())}});
        QList<QJsonObject> messages;
        const QDateTime since = QDateTime::currentDateTime().addDays(-1);
        if (history)
            messages = QCoro::waitFor(OfflineSyncService::instance().syncGroupHistory(since, m_device.groupId())).messages;
        else
            messages = QCoro::waitFor(OfflineSyncService::instance().syncOfflineMessages(since)).messages;
        // All three must arrive: the damaged record is kept with its replacement characters, not
        // dropped.
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.at(0).value("content").toString(), QStringLiteral("good"));
        QCOMPARE(messages.at(1).value("content").toString(), QStringLiteral("bad \uFFFD\uFFFD here"));
        QCOMPARE(messages.at(2).value("content").toString(), QStringLiteral("also good"));
    }

    // A profile reply whose device record has the wrong types leaves the stored one.
    void mistypedProfileKeepsTheStoredDevice()
    {
        // The first call gets the relay's own answer and so puts a valid device id in place,
        // before the mistyped reply is scripted.
        DeviceAuthService auth(AppSettings::instance().restBase());
        QCoro::waitFor(auth.getProfile());
        const std::optional<QString> before = QCoro::waitFor(auth.getServerDeviceId());
        // Without this check, two missing ids would compare equal at the end and the test would
        // pass for nothing.
        QVERIFY(before.has_value());
        // The reply reports success and has the usual shape; only id and name are numbers where
        // texts belong.
        script({{"method", "GET"},
                {"path", "/api/device-auth/profile"},
                {"status", 200},
                {"body", QJsonObject{{"success", true}, {"device", QJsonObject{{"id", 5}, {"name", 7}}},
                                     {"groups", QJsonArray()}}}});
        QCoro::waitFor(auth.getProfile());
        QCOMPARE(QCoro::waitFor(auth.getServerDeviceId()), before);
    }

    // The credentials column tells whether the request carries any, since the same pair of URLs
    // may be allowed without them and refused with them.
    void redirectRuleByOrigin_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("same origin") << "http://a.test:8080/x" << "http://a.test:8080/y" << true << true;
        // 443 is the default port of https, so both URLs have one origin although their texts
        // differ.
        QTest::newRow("default port spelled out") << "https://a.test/x" << "https://a.test:443/y" << true << true;
        QTest::newRow("host case") << "http://A.test/x" << "http://a.test/y" << true << true;
        QTest::newRow("other port") << "http://a.test:8080/x" << "http://a.test:8081/x" << true << false;
        QTest::newRow("other host") << "http://a.test/x" << "http://b.test/x" << true << false;
        // Even a move from http to https changes the origin, so a request with credentials must
        // not follow it.
        QTest::newRow("other scheme") << "http://a.test/x" << "https://a.test/x" << true << false;
        // A step down from https to http is refused even without credentials, whereas the next row
        // shows that another host is then allowed.
        QTest::newRow("downgrade") << "https://a.test/x" << "http://a.test/x" << false << false;
        QTest::newRow("no credentials, other host") << "http://a.test/x" << "http://b.test/x" << false << true;
    }

    void redirectRuleByOrigin()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, credentials);
        QFETCH(bool, allowed);
        QCOMPARE(HttpClient::mayFollowRedirect(QUrl(from), QUrl(to), credentials), allowed);
    }

private:
    // The device routes answer before the message and group routes' scripted replies
    // apply; the relay's early one-shot reply reaches them.
    void script(const QJsonObject &reply)
    {
        const QString path = reply.value("path").toString();
        if (path == QLatin1String("/api/device-auth/profile") || path == QLatin1String("/api/device-auth/register"))
            m_relay.control(QStringLiteral("nextReply"), reply);
        else
            RelayDevices::scriptReply(m_relay, reply);
    }

    // Must agree with the method run uses for the same name, or the scripted reply is set up for a
    // request that never comes.
    static QString methodOf(const QString &request) { return request == QLatin1String("send text") ? "POST" : "GET"; }

    // The ids in the paths come from the registered device, so this gives usable paths only after
    // initTestCase. The last line serves "send text" and any name not listed.
    QString pathOf(const QString &request) const
    {
        if (request == QLatin1String("profile"))
            return QStringLiteral("/api/device-auth/profile");
        if (request == QLatin1String("groups"))
            return QStringLiteral("/api/device-auth/groups");
        if (request == QLatin1String("offline sync"))
            return QStringLiteral("/api/messages/sync/offline/") + m_device.id();
        if (request == QLatin1String("group history"))
            return QStringLiteral("/api/messages/group/") + m_device.groupId();
        return QStringLiteral("/api/messages/group/") + m_device.groupId() + QStringLiteral("/text");
    }

    // The request's failure message; none when it completed.
    std::optional<QString> run(const QString &request)
    {
        // Services created here are locals, so a request has to be over before the function
        // returns; failureOf hands back its outcome, not a running task.
        const QString rest = AppSettings::instance().restBase();
        if (request == QLatin1String("profile")) {
            DeviceAuthService auth(rest);
            return failureOf(auth.getProfile());
        }
        if (request == QLatin1String("groups")) {
            GroupService groups(rest);
            return failureOf(groups.getGroups());
        }
        // Both sync calls ask for messages since one day ago. These tests look at how the reply is
        // handled, so the exact time has no weight.
        if (request == QLatin1String("offline sync"))
            return failureOf(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime().addDays(-1)));
        if (request == QLatin1String("group history")) {
            return failureOf(OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime().addDays(-1),
                                                                            m_device.groupId()));
        }
        ChatService chat(rest);
        return failureOf(chat.sendGroupMessage(m_device.groupId(), MessageText(QStringLiteral("hello"))));
    }

    // The same fixture serves the other test classes, so a reply scripted here but not used up
    // could answer a later request.
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    // Set once the second server runs, and used afterwards to check that a failure text does not
    // contain the port.
    int m_trapPort = 0;
};

// The Q_OBJECT class is defined in this source file and not in a header, so its generated moc code
// has to be included after it.
VELMORA_TEST(HostileReplyTest)
#include "HostileReplyTest.moc"
