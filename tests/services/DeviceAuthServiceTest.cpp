/*
 * Tests a device's login from its id to its logout: how the id is derived, what registration
 * stores, what a profile says about other devices, and what each failure leaves behind. The host
 * name, the clock, the time-outs and single relay replies are set by the tests, so the expected
 * ids, marks and messages are fixed values. Before each test or data row init wipes the stored
 * data and names the host "testhost". Tests put the tokens they use in m_tokens while a log sink
 * fills m_captured, and cleanup compares the two so that no token shows up in the log. Calls
 * expected to fail go through failureOf, which turns the error into its text.
 */
#include "config/AppSettings.h"
#include "net/HttpClient.h"
#include "platform/HostName.h"
#include "platform/Preferences.h"
#include "services/DeviceAuthService.h"
#include "support/ManualClock.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

// Runs the event loop until the task is done and returns its result. It is for tasks that are
// expected to succeed; one that may throw belongs in failureOf.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// The failure text of a task, or "" when it succeeded. The catch happens inside a
// coroutine: QCoro::waitFor never returns from a task that throws.
template<typename T>
QCoro::Task<QString> catchFailure(QCoro::Task<T> task)
{
    // The task's result is dropped, as just the failure matters. AppError is the one type caught
    // here, so a different exception is not turned into a text.
    try {
        co_await std::move(task);
    } catch (const AppError &error) {
        co_return error.message();
    }
    co_return QString();
}

// An empty result means success, so a test that expects a failure has to compare with the exact
// text.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(catchFailure(std::move(task)));
}

// A missing key and a stored empty text both read as "". Tests that care about a key being absent
// ask containsKey instead.
QString storedText(const QString &key)
{
    return Preferences::instance().getString(key).value_or(QString());
}

// A made-up token and not one returned by a registration, so the relay answers 401 to it. It
// stands for a login stored earlier, and it is easy to search for in the log and in the relay's
// output.
const QString oldToken = QStringLiteral("previous-token-0123456789");

} // namespace

class DeviceAuthServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // The sink stays in place from one test to the next and writes to a member, so lines
        // logged between the test functions are caught too.
        Log::setCaptureSink([this](const QString &line) { m_captured.append(line); });
    }

    void init()
    {
        TestEnvironment::wipeAppData();
        // Makes "linux_testhost" the name the device id is derived from, which is why the same
        // expected id appears in several tests below.
        HostName::setReader([](QString *) { return std::optional<QString>(QStringLiteral("testhost")); });
    }

    // Qt Test runs this after each test and data row, failed ones included, so the resets here
    // also hold when a check has left a test early. m_tokens is not emptied: tests that append
    // keep the earlier tokens under watch, while tests that assign a new list drop them.
    void cleanup()
    {
        // Nothing the tests captured may carry a token the relay issued or one we stored.
        for (const QString &token : std::as_const(m_tokens)) {
            for (const QString &line : std::as_const(m_captured))
                QVERIFY2(!line.contains(token), "a token reached the log");
        }
        // Looks at the relay's own output as well, for the made-up token that several tests send
        // to it.
        QVERIFY(!m_relay.output().contains(oldToken));
        m_captured.clear();
        HostName::setReader({});
        HttpClient::setTimeoutScale(1.0);
    }

    // The sink captures this object, so it has to go before the object does.
    void cleanupTestCase() { Log::setCaptureSink(nullptr); }

    void deviceIdIsNameBasedUuid_data()
    {
        // The expected ids are fixed values and not computed here, so a change in the derivation
        // shows up. It would give existing installations new ids.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // Reference values of UUID version 5 in the OID namespace.
        QTest::newRow("ascii") << "linux_testhost" << "83ca390e-903a-58a2-91f5-8ed72a5adc0a";
        QTest::newRow("hyphen") << "linux_velmora-ci" << "8001ad13-cba7-53c3-91cc-063c94df1bf3";
        // Pins the encoding: the hash works on bytes, so another encoding of the two Chinese
        // characters would give another id.
        QTest::newRow("utf-8") << QStringLiteral("linux_主机") << "85ab1696-d273-5104-8268-a1d6bdd927bf";
    }
    void deviceIdIsNameBasedUuid()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(DeviceAuthService::deviceIdForName(name), expected);
    }

    void deviceIdIsStableAndRecordsChanges()
    {
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        // The host is "testhost", so this is the id of the "ascii" row above. Creating the first
        // id also stores a time stamp, but no history, since nothing has changed yet.
        const QString first = await(service.getOrCreateDeviceId());
        QCOMPARE(first, QStringLiteral("83ca390e-903a-58a2-91f5-8ed72a5adc0a"));
        QCOMPARE(storedText("device_id"), first);
        QVERIFY(!Preferences::instance().containsKey("device_id_history"));
        const QString stamp = storedText("device_id_timestamp");
        QVERIFY(IsoTime::parse(stamp));

        // Emptied so that the log line looked for next can only come from the second call, which
        // must find the id unchanged and leave the time stamp as it was.
        m_captured.clear();
        QCOMPARE(await(service.getOrCreateDeviceId()), first);
        QVERIFY(m_captured.contains(QStringLiteral("使用稳定设备ID: ") + first));
        QCOMPARE(storedText("device_id_timestamp"), stamp);

        // Eleven host names after the first: the history keeps the last ten changes.
        QStringList ids{first};
        // After the loop ids holds 12 entries: the first id at index 0 and the id for "host-i" at
        // index i. A changed host name replaces the stored id in each pass.
        for (int i = 1; i <= 11; ++i) {
            const QString host = QStringLiteral("host-%1").arg(i);
            // The host name is captured by value, because the reader is still installed after this
            // pass's local is gone.
            HostName::setReader([host](QString *) { return std::optional<QString>(host); });
            ids.append(await(service.getOrCreateDeviceId()));
            QCOMPARE(ids.last(), DeviceAuthService::deviceIdForName("linux_" + host));
        }
        QCOMPARE(storedText("device_id"), ids.last());
        // Eleven changes were made, 0 to 1 up to 10 to 11, and the history keeps ten. The oldest
        // one drops out, so the first entry left is the change from 1 to 2 and the last is the
        // change from 10 to 11.
        const QJsonArray history = QJsonDocument::fromJson(storedText("device_id_history").toUtf8()).array();
        QCOMPARE(history.size(), 10);
        const QJsonObject newest = history.last().toObject();
        QCOMPARE(newest.value("oldId").toString(), ids.at(10));
        QCOMPARE(newest.value("newId").toString(), ids.at(11));
        QCOMPARE(newest.value("reason").toString(), QStringLiteral("平台变更: ") + ids.at(10) + " -> " + ids.at(11));
        QCOMPARE(newest.value("platform").toString(), QStringLiteral("linux"));
        QCOMPARE(history.first().toObject().value("oldId").toString(), ids.at(1));
    }

    void unreadableHostNameKeepsOneId()
    {
        // Stands for a system that cannot give its host name: it sets an error text and returns no
        // value.
        HostName::setReader([](QString *error) {
            *error = QStringLiteral("no host name");
            return std::optional<QString>();
        });
        DeviceAuthService service;
        const QString first = await(service.getOrCreateDeviceId());
        QCOMPARE(await(service.getOrCreateDeviceId()), first);
        // After the wipe no stored id is left to fall back on. Getting the same id again shows
        // that it is derived from something fixed and is neither random nor merely remembered.
        TestEnvironment::wipeAppData();
        QCOMPARE(await(service.getOrCreateDeviceId()), first);
        QVERIFY(!Preferences::instance().containsKey("device_id_history"));

        // A device that has an id keeps it while its host name cannot be read.
        Preferences::instance().setString("device_id", "83ca390e-903a-58a2-91f5-8ed72a5adc0a");
        // This differs from a host name that was read and is new, which replaces the id. A name
        // that cannot be read is no evidence of a change.
        QCOMPARE(await(service.getOrCreateDeviceId()), QStringLiteral("83ca390e-903a-58a2-91f5-8ed72a5adc0a"));
    }

    void registersAndKeepsToken()
    {
        // A token is already stored, so the test sees registration replace it and not just fill an
        // empty place.
        Preferences::instance().setString("auth_token", oldToken);
        m_tokens.append(oldToken);
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        const RegisterResponse reply = await(service.registerDevice());
        const QString token = reply.value("token").toString();
        m_tokens.append(token);
        QVERIFY(!token.isEmpty());
        // QVERIFY prints the expression when it fails, while QCOMPARE would print both tokens into
        // the test output.
        QVERIFY(storedText("auth_token") == token);
        QVERIFY(await(service.isLoggedIn()));
        const QString serverId = reply.value("device").toObject().value("id").toString();
        QVERIFY(!serverId.isEmpty());
        QCOMPARE(await(service.getServerDeviceId()), std::optional<QString>(serverId));

        int status = 0;
        // Asks the relay directly and not through the service, so the checks below see what the
        // server recorded for this token.
        const QJsonObject profile = m_relay.request("GET", "/api/device-auth/profile", {}, token, &status);
        QCOMPARE(status, 200);
        const QJsonObject device = profile.value("device").toObject();
        // The server keeps two ids: "deviceId" is the one derived on this machine, and "id" is its
        // own, which getServerDeviceId returned above.
        QCOMPARE(device.value("deviceId").toString(), QStringLiteral("83ca390e-903a-58a2-91f5-8ed72a5adc0a"));
        QCOMPARE(device.value("name").toString(), QStringLiteral("Linux设备"));
        QCOMPARE(device.value("platform").toString(), QStringLiteral("Linux"));
        // Registering again replaces the token: the previous one no longer opens the account.
        m_relay.request("GET", "/api/device-auth/profile", {}, oldToken, &status);
        QCOMPARE(status, 401);
    }

    // The machine name comes from its option, else its environment variable, else the
    // host name; it names the device id in place of the host name.
    void machineNameReplacesTheHostName_data()
    {
        // "arguments" starts with the program name when it is not empty. An empty "environment"
        // leaves the variable unset, and an empty "machine" means that no name is set and the host
        // name is used.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("machine");
        QTest::newRow("default") << QStringList{} << QString() << QString();
        QTest::newRow("option") << QStringList{"velmora", "--machine-name", "desk-b"} << QString() << "desk-b";
        // Both sources are given and the option wins: "desk-c" over "desk-e". The next two rows
        // show that blanks around the variable's value are trimmed and that a blank option counts
        // as none.
        QTest::newRow("option with =") << QStringList{"velmora", "--machine-name=desk-c"} << "desk-e" << "desk-c";
        QTest::newRow("environment") << QStringList{} << " desk-e " << "desk-e";
        QTest::newRow("blank option") << QStringList{"velmora", "--machine-name", " "} << "desk-e" << "desk-e";
    }
    void machineNameReplacesTheHostName()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environment);
        QFETCH(QString, machine);
        if (environment.isEmpty())
            qunsetenv("VELMORA_MACHINE_NAME");
        else
            qputenv("VELMORA_MACHINE_NAME", environment.toUtf8());
        // The variable has to be set before the settings are loaded. It is removed straight
        // afterwards, ahead of the first check, so that a failed check cannot leave it to later
        // tests.
        loadSettings(arguments);
        qunsetenv("VELMORA_MACHINE_NAME");
        QCOMPARE(AppSettings::instance().machineName(), machine);
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        const LocalDeviceInfo info = await(service.getDeviceInfo());
        // Loads the settings again without a machine name, now that the device's details have been
        // taken.
        loadSettings({});
        // With "desk-b" the id is derived from "linux_desk-b" and the name is "Linux设备 (desk-b)".
        // Without a machine name it is "linux_testhost" and the plain "Linux设备".
        QCOMPARE(info.deviceId, DeviceAuthService::deviceIdForName("linux_" + (machine.isEmpty() ? "testhost" : machine)));
        QCOMPARE(info.name, machine.isEmpty() ? QStringLiteral("Linux设备") : QStringLiteral("Linux设备 (%1)").arg(machine));
    }

    // Two data directories on one machine with two machine names are two devices: the
    // second registration leaves the first one's login alone.
    void twoMachineNamesAreTwoDevices()
    {
        QStringList tokens;
        QStringList serverIds;
        for (const QString &machine : {QStringLiteral("desk-a"), QStringLiteral("desk-b")}) {
            // The wipe gives the second pass an empty data directory of its own. The host name is
            // the same in both passes, so the machine name is what tells the two devices apart.
            TestEnvironment::wipeAppData();
            loadSettings({QStringLiteral("velmora"), QStringLiteral("--machine-name"), machine});
            DeviceAuthService service(m_relay.baseUrl() + "/api");
            const RegisterResponse reply = await(service.registerDevice());
            tokens.append(reply.value("token").toString());
            serverIds.append(reply.value("device").toObject().value("id").toString());
        }
        loadSettings({});
        m_tokens.append(tokens);
        QVERIFY(!serverIds.at(0).isEmpty());
        QVERIFY(serverIds.at(0) != serverIds.at(1));
        // Both tokens are tried after both registrations are done. Had the second one been taken
        // for the same device, the first token would have been replaced and refused here.
        for (const QString &token : std::as_const(tokens)) {
            int status = 0;
            const QJsonObject profile = m_relay.request("GET", "/api/device-auth/profile", {}, token, &status);
            QCOMPARE(status, 200);
            QVERIFY(profile.value("device").toObject().value("name").toString().startsWith(QStringLiteral("Linux设备 (desk-")));
        }
    }

    void refusedRegistrationKeepsOldToken_data()
    {
        // "script" is the relay's next reply to a matching request, "timeoutScale" shortens the
        // client's time-outs, and "expected" is the failure text.
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<double>("timeoutScale");
        QTest::addColumn<QString>("expected");
        const QString path = QStringLiteral("/api/device-auth/register");
        const auto reply = [&](int status, const QJsonValue &body) {
            return QJsonObject{{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}};
        };
        // Registration accepts 200 alone: a 201 is a failure even though its body reports success.
        QTest::newRow("201") << reply(201, QJsonObject{{"success", true}}) << 1.0
                             << QStringLiteral("设备注册失败: {\"success\":true}");
        QTest::newRow("500") << reply(500, QJsonObject{{"success", false}}) << 1.0
                             << QStringLiteral("设备注册失败: {\"success\":false}");
        QTest::newRow("200 without token")
            << reply(200, QJsonObject{{"success", true}, {"device", QJsonObject{{"id", "99"}}}}) << 1.0
            << QStringLiteral("设备注册失败: 服务器未返回认证令牌");
        // The reply contains a token next to "success": false. The server's message becomes the
        // failure text, and the token must be neither stored nor logged.
        QTest::newRow("success false")
            << reply(200, QJsonObject{{"success", false}, {"message", "设备已被禁用"}, {"token", "t-unused"}}) << 1.0
            << QStringLiteral("设备已被禁用");
        QTest::newRow("bad json") << QJsonObject{{"method", "POST"}, {"path", path}, {"raw", "{not json"}} << 1.0
                                  << QStringLiteral("服务器响应格式错误");
        // The reply comes after 3 s while the time-outs are cut to a fiftieth. That makes the
        // request run out of time as long as the full limit is below 150 s, since 150 × 0.02 = 3.
        QTest::newRow("time-out") << QJsonObject{{"method", "POST"}, {"path", path}, {"delayMs", 3000}} << 0.02
                                  << QStringLiteral("网络请求超时，请检查网络连接");
        // Registration first asks the health route. A failure there ends it with the message about
        // the connection, whatever the register route would have answered.
        QTest::newRow("health 500") << QJsonObject{{"path", "/api/health"}, {"status", 500}} << 1.0
                                    << QStringLiteral("无法连接到服务器，请检查网络连接");
        QTest::newRow("health time-out") << QJsonObject{{"path", "/api/health"}, {"delayMs", 3000}} << 0.02
                                         << QStringLiteral("无法连接到服务器，请检查网络连接");
    }
    void refusedRegistrationKeepsOldToken()
    {
        QFETCH(QJsonObject, script);
        QFETCH(double, timeoutScale);
        QFETCH(QString, expected);
        Preferences::instance().setString("auth_token", oldToken);
        // Covers the token from the "success false" row too, so cleanup also looks for the one
        // that was refused.
        m_tokens = {oldToken, QStringLiteral("t-unused")};
        m_relay.control("nextReply", script);
        HttpClient::setTimeoutScale(timeoutScale);

        DeviceAuthService service(m_relay.baseUrl() + "/api");
        QCOMPARE(failureOf(service.registerDevice()), expected);
        // A failed registration must change neither part of the login: the earlier token stays,
        // and no device record is written next to it.
        QVERIFY(storedText("auth_token") == oldToken);
        QVERIFY(!Preferences::instance().containsKey("server_device_data"));
    }

    void failedTokenStoreIsNoLogin()
    {
        // A directory where the preferences file belongs: every write fails.
        QDir().mkpath(Preferences::instance().filePath());
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        // The relay accepts this registration; it fails because the token cannot be saved.
        // Reporting success would leave the user with a login that is gone at the next read.
        QCOMPARE(failureOf(service.registerDevice()), QStringLiteral("设备注册失败: 无法保存认证令牌"));
        QVERIFY(!await(service.isLoggedIn()));
        QVERIFY(!Preferences::instance().containsKey("server_device_data"));
    }

    void loginSurvivesRelayRestart()
    {
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        const RegisterResponse reply = await(service.registerDevice());
        m_tokens = {reply.value("token").toString()};
        // The service keeps the address it was given before the restart, so this also needs the
        // relay to come back on the same one. The token must still be known to the new process.
        QVERIFY2(m_relay.restart(), qPrintable(m_relay.lastError()));
        const ProfileResponse profile = await(service.getProfile());
        QCOMPARE(profile.value("device").toObject().value("id"), reply.value("device").toObject().value("id"));
    }

    void unreachableServerFailsRegistration()
    {
        // Nothing is expected to listen on this port, so the connection itself fails and no HTTP
        // answer arrives. That is the opposite of the 404 in the next test.
        DeviceAuthService service(QStringLiteral("http://127.0.0.1:1/api"));
        QVERIFY(!await(service.testNetworkConnection()));
        QCOMPARE(failureOf(service.registerDevice()), QStringLiteral("无法连接到服务器，请检查网络连接"));
        QVERIFY(!await(service.isLoggedIn()));
    }

    void reachabilityAccepts404()
    {
        // No health route below this base: the server answers 404, which counts as reachable.
        DeviceAuthService service(m_relay.baseUrl() + "/elsewhere");
        QVERIFY(await(service.testNetworkConnection()));
    }

    // A profile of many devices is marked off the event loop, with the same marks and
    // the same log lines.
    void profileMarksPresence_data()
    {
        QTest::addColumn<int>("others");
        QTest::newRow("a small profile") << 0;
        QTest::newRow("a profile of many devices") << 6000;
    }
    void profileMarksPresence()
    {
        QFETCH(int, others);
        // The time stands still during the test. With a running clock the entries one second apart
        // around the limit could change sides before they are judged.
        ManualClock clock(QDateTime(QDate(2024, 5, 1), QTime(12, 0)));
        ManualClock::Scope scope(clock);
        Preferences::instance().setString("auth_token", oldToken);
        m_tokens = {oldToken};
        const QDateTime now = clock.now();
        // An undefined activity leaves the key out altogether, which is the "missing" case; a
        // value of the wrong type is still written.
        const auto entry = [](const QString &id, const QJsonValue &lastActivity) {
            QJsonObject device{{"id", id}, {"name", id}};
            if (!lastActivity.isUndefined())
                device.insert("lastActivity", lastActivity);
            return device;
        };
        // The limit lies at fifteen minutes: activity 14 min 59 s ago is online, and exactly 15
        // min ago is offline. A time ten minutes ahead counts as online, so a device with a fast
        // clock is not shown as gone.
        QJsonArray devices{
            entry("self", IsoTime::toUtcIso(now.addSecs(-3600))),
            entry("recent", IsoTime::toUtcIso(now.addSecs(-(14 * 60 + 59)))),
            entry("fifteen", IsoTime::toUtcIso(now.addSecs(-15 * 60))),
            entry("local-time", IsoTime::toLocalIso(now.addSecs(-60))),
            entry("future", IsoTime::toUtcIso(now.addSecs(600))),
            entry("missing", QJsonValue::Undefined),
            entry("unreadable", "yesterday-ish"),
            entry("number", 12345),
        };
        // The extra devices have no activity time. They are marked offline without a log line, so
        // the two expected lines are the same for both rows.
        for (int i = 0; i < others; ++i)
            devices.append(entry(QStringLiteral("other-%1").arg(i), QJsonValue::Undefined));
        const QJsonObject body{{"success", true},
                               {"device", QJsonObject{{"id", "self"}, {"name", "me"}}},
                               {"groups", QJsonArray{QJsonObject{{"id", "g1"}, {"devices", devices}}}}};
        m_relay.control("nextReply", {{"path", "/api/device-auth/profile"}, {"body", body}});

        DeviceAuthService service(m_relay.baseUrl() + "/api");
        QStringList unreadable;
        // Takes the place of the sink set in initTestCase and keeps just the lines about
        // unreadable times. It refers to a local list and is removed as soon as the profile has
        // arrived.
        Log::setCaptureSink([&unreadable](const QString &line) {
            if (line.startsWith(QStringLiteral("设备活动时间无法解析，视为离线: ")))
                unreadable.append(line);
        });
        const ProfileResponse profile = await(service.getProfile());
        Log::setCaptureSink(nullptr);
        // One line for the text that is no time and one for the number, in the order of the device
        // list. A missing time is not an error and logs nothing.
        QCOMPARE(unreadable, (QStringList{QStringLiteral("设备活动时间无法解析，视为离线: unreadable"),
                                          QStringLiteral("设备活动时间无法解析，视为离线: number")}));
        QCOMPARE(profile.value("groups").toArray().first().toObject().value("devices").toArray().size(),
                 devices.size());
        // The profile's own device is current and online by definition, even though its entry in
        // the group list has been idle for an hour and is marked offline there.
        QCOMPARE(profile.value("device").toObject().value("isCurrentDevice").toBool(), true);
        QCOMPARE(profile.value("device").toObject().value("isOnline").toBool(), true);
        // No registration took place in this test and init emptied the store, so this id can only
        // have been saved by getProfile.
        QCOMPARE(await(service.getServerDeviceId()), std::optional<QString>("self"));

        QHash<QString, QJsonObject> byId;
        for (const QJsonValue &value : profile.value("groups").toArray().first().toObject().value("devices").toArray())
            byId.insert(value.toObject().value("id").toString(), value.toObject());
        const QHash<QString, bool> expectedOnline{{"self", false},   {"recent", true},   {"fifteen", false},
                                                  {"local-time", true}, {"future", true}, {"missing", false},
                                                  {"unreadable", false}, {"number", false}};
        for (auto it = expectedOnline.cbegin(); it != expectedOnline.cend(); ++it) {
            // toBool() also gives false for a missing key, so without this check an offline device
            // that was not marked at all would pass.
            QVERIFY2(byId.value(it.key()).value("isOnline").isBool(), qPrintable(it.key()));
            QCOMPARE(byId.value(it.key()).value("isOnline").toBool(), it.value());
            QCOMPARE(byId.value(it.key()).value("isCurrentDevice").toBool(), it.key() == QLatin1String("self"));
        }
        if (others > 0) {
            // The last of the extra devices shows that the marking reached the end of the long
            // list. Comparing whole JSON values again tells false from a missing key.
            const QJsonObject last = byId.value(QStringLiteral("other-%1").arg(others - 1));
            QCOMPARE(last.value("isOnline"), QJsonValue(false));
            QCOMPARE(last.value("isCurrentDevice"), QJsonValue(false));
        }
    }

    void profileFailures()
    {
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        // Without a stored token the failure says that there is no login. With one that the relay
        // does not know, below, it is the relay's refusal that is passed on.
        QCOMPARE(failureOf(service.getProfile()), QStringLiteral("未登录，无法获取设备资料"));

        Preferences::instance().setString("auth_token", oldToken);
        m_tokens = {oldToken};
        // The failure carries the reply's message, not its raw body.
        QCOMPARE(failureOf(service.getProfile()), QStringLiteral("获取资料失败: 未授权，请重新登录"));
    }

    void profileOfRegisteredDevice()
    {
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        const RegisterResponse reply = await(service.registerDevice());
        m_tokens = {reply.value("token").toString()};
        const ProfileResponse profile = await(service.getProfile());
        QCOMPARE(profile.value("success").toBool(), true);
        QCOMPARE(profile.value("device").toObject().value("id"), reply.value("device").toObject().value("id"));
        QVERIFY(profile.value("groups").isArray());
    }

    void logoutRevokesToken()
    {
        DeviceAuthService service(m_relay.baseUrl() + "/api");
        const RegisterResponse reply = await(service.registerDevice());
        const QString token = reply.value("token").toString();
        m_tokens = {token};

        const LogoutResponse answer = await(service.logout());
        QCOMPARE(answer.value("success").toBool(), true);
        int status = 0;
        // The local token has not been cleaned up yet. The 401 shows that the server itself has
        // revoked it, so a copy of it is of no further use.
        m_relay.request("GET", "/api/device-auth/profile", {}, token, &status);
        QCOMPARE(status, 401);

        // Cleanup ends the local login but keeps the device's id and its server record, so the
        // machine is still the same device when it registers again.
        await(service.performLogoutCleanup());
        QVERIFY(!await(service.isLoggedIn()));
        QVERIFY(Preferences::instance().containsKey("server_device_data"));
        QVERIFY(Preferences::instance().containsKey("device_id"));

        // Logging out without a token is an answer with "success" false and not an exception, so
        // await can be used on it directly.
        const LogoutResponse withoutToken = await(service.logout());
        QCOMPARE(withoutToken.value("success").toBool(), false);
        QCOMPARE(withoutToken.value("message").toString(), QStringLiteral("未找到认证令牌"));
    }

    void logoutFailuresAreAnswers_data()
    {
        // Both rows describe failures that logout returns as an answer. Were they thrown, await
        // would not come back, as noted at catchFailure.
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<QString>("expected");
        const QString path = QStringLiteral("/api/device-auth/logout");
        QTest::newRow("500") << QJsonObject{{"method", "POST"}, {"path", path}, {"status", 500}, {"body", QJsonObject{}}}
                             << QStringLiteral("HTTP错误: 500");
        QTest::newRow("bad json") << QJsonObject{{"method", "POST"}, {"path", path}, {"raw", "<html>"}}
                                  << QStringLiteral("网络请求失败: Exception: 服务器响应格式错误");
    }
    void logoutFailuresAreAnswers()
    {
        QFETCH(QJsonObject, script);
        QFETCH(QString, expected);
        Preferences::instance().setString("auth_token", oldToken);
        m_tokens = {oldToken};
        m_relay.control("nextReply", script);
        // The temporary service lives until the end of the full expression. The wait is part of
        // that expression, so the object outlasts its coroutine.
        const LogoutResponse answer = await(DeviceAuthService(m_relay.baseUrl() + "/api").logout());
        QCOMPARE(answer.value("success").toBool(), false);
        QCOMPARE(answer.value("message").toString(), expected);
    }

    void serverDeviceIdMustBeText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        // The id is taken when it is a JSON text and refused when it is a number: "42" is returned
        // and 42 is not. Text that is not JSON gives no id either, and no failure.
        QTest::newRow("text") << "{\"id\":\"42\"}" << "42";
        QTest::newRow("number") << "{\"id\":42}" << QString();
        QTest::newRow("no id") << "{\"name\":\"x\"}" << QString();
        QTest::newRow("not json") << "not json" << QString();
    }
    void serverDeviceIdMustBeText()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        Preferences::instance().setString("server_device_data", stored);
        const std::optional<QString> id = await(DeviceAuthService().getServerDeviceId());
        QCOMPARE(id.value_or(QString()), expected);
        // Tells "no id" from an id that is an empty text; the comparison above treats the two
        // alike.
        QCOMPARE(id.has_value(), !expected.isEmpty());
    }

private:
    // Loading the settings sets the server address again: point it back at the relay.
    void loadSettings(const QStringList &arguments)
    {
        AppSettings::instance().load(arguments);
        m_relay.useAsServer();
    }

    RelayFixture &m_relay = RelayFixture::shared();
    // Log lines since the last cleanup. Tests that look for a certain line empty the list first.
    QStringList m_captured;
    // Tokens that must not appear in the log. A test adds its token as soon as it has it, because
    // cleanup can look for no others.
    QStringList m_tokens;
};

VELMORA_TEST(DeviceAuthServiceTest)
#include "DeviceAuthServiceTest.moc"
