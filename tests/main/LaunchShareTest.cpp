#include "support/ClientProcess.h"
#include "support/TestEnvironment.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestRegistry.h"

#include "utils/IdText.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>

// The program end to end against the relay: a launch with a share sends it, shows the
// status screen and quits; a launch while the program runs hands its share or link over.
class LaunchShareTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("launch-share"), QStringLiteral("桌面"));
        QVERIFY(!m_device.token.isEmpty());
        QVERIFY(m_dir.isValid());
        groupHistory();
    }

    // Three launches at once, each a registered device's own start: a file, two files, a text.
    void launchWithAShareSendsItAndQuits()
    {
        writeFile(m_dir.filePath("report.pdf"), QByteArray(150000, 'r'));
        writeFile(m_dir.filePath("one.png"), "1");
        writeFile(m_dir.filePath("two.txt"), "2");
        const QList<QStringList> launches{{"--share-file", m_dir.filePath("report.pdf")},
                                          {"--share-file", m_dir.filePath("one.png"), "--share-file", m_dir.filePath("two.txt")},
                                          {"--share-text", "from the command line"}};
        std::vector<std::unique_ptr<ClientProcess>> clients;
        for (int i = 0; i < launches.size(); ++i) {
            const QString home = prepareHome(QStringLiteral("launch-%1").arg(i));
            clients.push_back(std::make_unique<ClientProcess>(home, m_relay.baseUrl()));
            clients.back()->start(launches.at(i));
        }
        for (const auto &client : clients) {
            // 3 s start-up check, 1.5 s of the screen and the road, the send, 5 s on the outcome.
            QTRY_VERIFY_WITH_TIMEOUT(!client->isRunning(), 60000);
            QCOMPARE(client->exitCode(), 0);
            QVERIFY2(client->output().contains("✅ 检测到分享Intent，导航到分享处理界面"), qPrintable(client->output()));
        }
        QVERIFY(clients.at(0)->output().contains("📤 分享进度: ✅ File sent successfully! | report.pdf sent to group"));
        QVERIFY(clients.at(1)->output().contains("📤 分享进度: ✅ All files sent successfully! | Sent 2 files to current group"));
        QVERIFY(clients.at(2)->output().contains("📤 分享进度: ✅ Text sent successfully! | Content sent to group"));

        QStringList arrived;
        for (const QJsonValue &message : groupHistory())
            arrived.append(message["fileName"].isString() ? message["fileName"].toString() : message["content"].toString());
        arrived.sort();
        QCOMPARE(arrived, (QStringList{"from the command line", "one.png", "report.pdf", "two.txt"}));
    }

    // A running client takes later launches' shares and links and sends them to its group.
    void runningClientTakesLaterLaunches()
    {
        const QString home = prepareHome(QStringLiteral("running"));
        ClientProcess running(home, m_relay.baseUrl());
        running.start({});
        QTRY_VERIFY2_WITH_TIMEOUT(running.output().contains("✅ 系统分享监听器设置完成"), qPrintable(running.output()),
                                  60000);

        writeFile(m_dir.filePath("later.png"), "later");
        ClientProcess second(home, m_relay.baseUrl());
        second.start({"--share-file", m_dir.filePath("later.png")});
        QTRY_VERIFY_WITH_TIMEOUT(!second.isRunning(), 20000);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(second.output().contains("📨 已转交给正在运行的实例"), qPrintable(second.output()));
        QTRY_VERIFY_WITH_TIMEOUT(arrivedNames().contains("later.png"), 20000);
        // The copy the running client made for the share is gone once it was sent.
        QTRY_VERIFY(QDir(home + "/data/velmora/documents/shared_files").entryList(QDir::Files).isEmpty());

        // A link opened through the desktop: xdg-open finds the entry in this home's own
        // data directories and starts the program with the link.
        const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (xdgOpen.isEmpty())
            QSKIP("xdg-open is not installed (scripts/install-deps.sh installs xdg-utils)");
        QProcess install;
        install.setProcessEnvironment(running.process().processEnvironment());
        install.start(TestEnvironment::sourcePath(QStringLiteral("scripts/install-desktop-entry.sh")),
                      {TestEnvironment::clientExecutable()});
        QVERIFY(install.waitForFinished(30000));
        QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());
        QVERIFY(QFile::exists(home + "/data/applications/velmora.desktop"));

        QProcess open;
        QProcessEnvironment environment = running.process().processEnvironment();
        // xdg-open's generic road: no desktop named, but a display to open links on.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            environment.remove(QString::fromLatin1(name));
        environment.insert("DISPLAY", ":0");
        environment.insert("XDG_DATA_DIRS", home + "/data:/usr/share");
        open.setProcessEnvironment(environment);
        open.setProcessChannelMode(QProcess::MergedChannels);
        open.start(xdgOpen, {"velmora:?text=hello%20world"});
        QVERIFY(open.waitForFinished(30000));
        QVERIFY2(open.exitCode() == 0, open.readAll().constData());
        QTRY_VERIFY_WITH_TIMEOUT(arrivedNames().contains("hello world"), 20000);
        QVERIFY(running.isRunning());
    }

    // A running client that stalls (stopped here; a long open on its thread alike) while
    // a later launch hands a share over sends that share once, whether the launch was
    // still waiting when it went on or had left.
    void stalledRunningClientSendsAHandOverOnce_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<QString>("report");
        QTest::newRow("5 s") << 5000 << QStringLiteral("📨 已转交给正在运行的实例");
        QTest::newRow("25 s") << 25000
                              << QStringLiteral("⚠️ 正在运行的实例没有回应：转交内容已在它那里，它恢复后会处理（未确认）");
    }
    void stalledRunningClientSendsAHandOverOnce()
    {
        QFETCH(int, stallMs);
        QFETCH(QString, report);
        const QString text = QStringLiteral("stalled %1 ms").arg(stallMs);
        const QString home = prepareHome(QStringLiteral("stalled-%1").arg(stallMs));
        ClientProcess running(home, m_relay.baseUrl());
        running.start({});
        QTRY_VERIFY2_WITH_TIMEOUT(running.output().contains("✅ 系统分享监听器设置完成"), qPrintable(running.output()),
                                  60000);

        const pid_t runningPid = pid_t(running.process().processId());
        ::kill(runningPid, SIGSTOP);
        ClientProcess second(home, m_relay.baseUrl());
        second.start({"--share-text", text});
        // The launch says it waits once its offer has gone unanswered for the hand-over
        // limit; the stall lasts until stallMs have passed since the offer.
        QTRY_VERIFY2_WITH_TIMEOUT(second.output().contains("⏳"), qPrintable(second.output()), 30000);
        QTest::qWait(stallMs - 3000);
        ::kill(runningPid, SIGCONT);

        QTRY_VERIFY_WITH_TIMEOUT(!second.isRunning(), 30000);
        QVERIFY2(second.output().contains(report), qPrintable(second.output()));
        QVERIFY2(second.exitCode() == 0, qPrintable(second.output()));
        QTRY_VERIFY_WITH_TIMEOUT(arrivedNames().contains(text), 30000);

        // A later hand-over, queued behind anything the stalled launch left, arrives
        // after it; by then a second copy would have arrived too.
        const QString after = text + QStringLiteral(", then another");
        ClientProcess third(home, m_relay.baseUrl());
        third.start({"--share-text", after});
        QTRY_VERIFY_WITH_TIMEOUT(!third.isRunning(), 30000);
        QVERIFY2(third.exitCode() == 0, qPrintable(third.output()));
        QTRY_VERIFY_WITH_TIMEOUT(arrivedNames().contains(after), 30000);
        QCOMPARE(m_arrived.count(text), 1);
        QVERIFY(running.isRunning());
    }

private:
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A data directory in which the program is the registered device, its group current.
    QString prepareHome(const QString &name)
    {
        const QString home = m_dir.filePath(name);
        ClientProcess::prepareLoggedInHome(home, m_device);
        return home;
    }

    QJsonArray groupHistory() { return RelayDevices::unseenGroupMessages(m_relay, m_device, &m_seen); }

    QStringList arrivedNames()
    {
        for (const QJsonValue &message : groupHistory())
            m_arrived.append(message["fileName"].isString() ? message["fileName"].toString() : message["content"].toString());
        return m_arrived;
    }

    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    QTemporaryDir m_dir;
    QSet<QString> m_seen;
    QStringList m_arrived;
};

VELMORA_TEST(LaunchShareTest)
#include "LaunchShareTest.moc"
