/*
 * Tests version comparison, the update check against the relay, and the opening of download pages.
 * Comparison and the minimum rule are checked as plain functions; the check itself sends a real
 * request whose reply each row scripts. The application version is fixed at 1.1.0 for the class,
 * and a recording opener stands in for the desktop's, so no browser starts. Both the opener and
 * the time-out scale are global settings that the cleanup functions put back.
 */
#include "net/HttpClient.h"
#include "services/AppVersionService.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"

#include <QCoreApplication>
#include <QTest>

#include <qcoro/qcorotask.h>

// The relay connection and the opener are set up once for the class, while the recorded addresses
// and the time-out scale are reset after each row.
class AppVersionServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        // Serves as the current version in the server checks, so the expected results there are
        // all relative to 1.1.0.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1.0"));
        // Records the address and reports success. It captures this, so it must be removed before
        // the test object goes away.
        AppVersionService::setUrlOpener([this](const QUrl &url) {
            m_opened.append(url);
            return true;
        });
    }

    void cleanupTestCase() { AppVersionService::setUrlOpener({}); }

    void cleanup()
    {
        // Runs after a failed row too, so a shortened time-out does not leak into other tests, and
        // the count of opened addresses starts at zero again.
        HttpClient::setTimeoutScale(1.0);
        m_opened.clear();
    }

    // The result is -1, 0 or 1. Zero stands for equal versions and also for versions that cannot
    // be read.
    void comparesVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::newRow("patch below") << "1.0.9" << "1.1.0" << -1;
        QTest::newRow("missing part is zero") << "1.2" << "1.2.0" << 0;
        // Parts compare as numbers: 9 is below 10, whereas a text comparison would put "1.9" above
        // "1.10".
        QTest::newRow("numeric, not textual") << "1.9" << "1.10" << -1;
        QTest::newRow("above") << "2.0" << "1.9.9" << 1;
        QTest::newRow("equal") << "1.1.0" << "1.1.0" << 0;
        // Without the suffix, 1.2.3 would be below 1.2.4 and give -1. The part "3+4" is not a
        // number, so the comparison yields 0 instead.
        QTest::newRow("build suffix") << "1.2.3+4" << "1.2.4" << 0;
        QTest::newRow("empty") << "" << "1.0" << 0;
        QTest::newRow("word") << "1.x" << "0.1" << 0;
    }
    void comparesVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(AppVersionService::compareVersions(a, b), expected);
    }

    void minimumVersion_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<bool>("tooOld");
        QTest::newRow("below") << "1.2.3" << "1.3" << true;
        QTest::newRow("at") << "1.3" << "1.3.0" << false;
        QTest::newRow("no minimum") << "0.1" << "" << false;
        // A version that cannot be read is not treated as too old, so the user is not locked out
        // by an odd version string; plain 1.2.3 would be below 1.3.
        QTest::newRow("unreadable") << "1.2.3+4" << "1.3" << false;
    }
    void minimumVersion()
    {
        QFETCH(QString, current);
        QFETCH(QString, minimum);
        QFETCH(bool, tooOld);
        QCOMPARE(AppVersionService::isVersionTooOld(current, minimum), tooOld);
    }

    void checksWithServer_data()
    {
        QTest::addColumn<QJsonObject>("script");
        QTest::addColumn<bool>("needsUpdate");
        QTest::addColumn<bool>("isForceUpdate");
        QTest::addColumn<QString>("latestVersion");
        // Scripts a JSON body for the version check path; the rows with a status, raw text or
        // delay build their script by hand.
        const auto reply = [](const QJsonObject &body) {
            return QJsonObject{{"path", "/api/app/version-check"}, {"body", body}};
        };
        QTest::newRow("relay default") << QJsonObject{} << false << false << "1.1.0";
        QTest::newRow("newer") << reply({{"latest_version", "1.2.0"}, {"download_url", "https://example.com/v"}})
                               << true << false << "1.2.0";
        // The force flag is passed on by itself, even though the offered version equals the
        // current one and no update is due.
        QTest::newRow("forced, not newer") << reply({{"latest_version", "1.1.0"}, {"force_update", true}}) << false
                                           << true << "1.1.0";
        // No force flag is sent: 1.1.0 lies below the minimum 1.2, and that alone makes the update
        // forced.
        QTest::newRow("below minimum") << reply({{"latest_version", "1.3.0"}, {"min_supported_version", "1.2"}})
                                       << true << true << "1.3.0";
        // A readable reply without a version gives an empty latestVersion. The failing replies
        // below fall back to the current 1.1.0 instead.
        QTest::newRow("no keys") << reply({}) << false << false << "";
        QTest::newRow("404") << QJsonObject{{"path", "/api/app/version-check"}, {"status", 404}, {"body", QJsonObject{}}}
                             << false << false << "1.1.0";
        QTest::newRow("not json") << QJsonObject{{"path", "/api/app/version-check"}, {"raw", "oops"}} << false
                                  << false << "1.1.0";
        QTest::newRow("wrong type") << reply({{"latest_version", 2}}) << false << false << "1.1.0";
        // The reply is held for 2000 ms, longer than the scaled-down time-out, so the check ends
        // as a failed request.
        QTest::newRow("time-out") << QJsonObject{{"path", "/api/app/version-check"}, {"delayMs", 2000}} << false
                                  << false << "1.1.0";
    }
    void checksWithServer()
    {
        QFETCH(QJsonObject, script);
        QFETCH(bool, needsUpdate);
        QFETCH(bool, isForceUpdate);
        QFETCH(QString, latestVersion);
        // An empty script leaves the relay to answer with its own default.
        if (!script.isEmpty())
            m_relay.control("nextReply", script);
        // Set before the request so that it applies to it, cutting time-outs to a twentieth and
        // keeping the delayed row short.
        HttpClient::setTimeoutScale(0.05);
        const VersionCheckResult result = QCoro::waitFor(AppVersionService::checkForUpdate());
        QCOMPARE(result.needsUpdate, needsUpdate);
        QCOMPARE(result.isForceUpdate, isForceUpdate);
        QCOMPARE(result.currentVersion, QStringLiteral("1.1.0"));
        QCOMPARE(result.latestVersion, latestVersion);
    }

    void textForm()
    {
        // noUpdate() supplies the current version and leaves the force flag false; the two fields
        // changed by hand show that the text follows the object's present values.
        VersionCheckResult result = VersionCheckResult::noUpdate("1.1.0");
        result.needsUpdate = true;
        result.latestVersion = "1.2.0";
        QCOMPARE(result.toString(), QStringLiteral("VersionCheckResult(needsUpdate: true, isForceUpdate: false, "
                                                   "currentVersion: 1.1.0, latestVersion: 1.2.0)"));
    }

    // Only http and https addresses may reach the opener; local files, scripts, custom schemes and
    // malformed text are turned down.
    void opensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("empty: no store on this desktop") << "" << false;
        QTest::newRow("https") << "https://example.com/velmora.tar.gz" << true;
        QTest::newRow("http") << "http://127.0.0.1:8787/download" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("other scheme") << "velmora://group/1" << false;
        QTest::newRow("not an address") << "::::" << false;
    }
    void opensOnlyWebAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        QCOMPARE(QCoro::waitFor(AppVersionService::openUpdatePage(address, QJsonObject{{"store", "x"}})), opened);
        // Checks the opener as well as the return value: a refused address must not reach it at
        // all, and an accepted one reaches it exactly once.
        QCOMPARE(m_opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(m_opened.first(), QUrl(address));
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    QList<QUrl> m_opened;
};

VELMORA_TEST(AppVersionServiceTest)
#include "AppVersionServiceTest.moc"
