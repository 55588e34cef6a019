#include "platform/AppLinks.h"
#include "support/TestEnvironment.h"
#include "platform/DesktopShareHost.h"
#include "platform/ShareMethodChannel.h"
#include "platform/SingleInstance.h"
#include "platform/StorageAlerts.h"
#include "support/TestRegistry.h"

#include <QLocalSocket>
#include <QLockFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <unistd.h>

class SingleInstanceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QFile file(m_dir.filePath("photo.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("png");
    }
    void cleanup()
    {
        SingleInstance::instance().close();
        SingleInstance::instance().setAcceptsHandOvers(true);
    }

    void nameFollowsTheDataDirectory()
    {
        const QString name = SingleInstance::serverName();
        QVERIFY(name.startsWith(QStringLiteral("velmora-%1-").arg(::getuid())));
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
        const QString other = SingleInstance::serverName();
        qputenv("XDG_DATA_HOME", saved);
        QVERIFY(other != name);
        QCOMPARE(SingleInstance::serverName(), name);
    }

    void handOverTravelsWhole()
    {
        DesktopShareHost::LaunchRequest request;
        request.share = {{"type", "multiple"},
                         {"files", QVariantList{QVariantMap{{"path", "/tmp/a b.png"}, {"name", "a b.png"}}}}};
        request.links = {QUrl("velmora:?text=hello%20world")};
        DesktopShareHost::LaunchRequest decoded;
        QVERIFY(SingleInstance::decode(SingleInstance::encode(request), &decoded));
        QCOMPARE(decoded.share, request.share);
        QCOMPARE(decoded.links, request.links);
    }

    void refusesMalformedHandOvers_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("not JSON") << QByteArray("hello\n");
        QTest::newRow("a list") << QByteArray("[1,2]\n");
        QTest::newRow("no links") << QByteArray("{\"share\":{}}");
        QTest::newRow("share not a map") << QByteArray("{\"share\":\"x\",\"links\":[]}");
        QTest::newRow("a link of another scheme") << QByteArray("{\"share\":{},\"links\":[\"https://example.com\"]}");
        QTest::newRow("a link not a text") << QByteArray("{\"share\":{},\"links\":[3]}");
    }
    void refusesMalformedHandOvers()
    {
        QFETCH(QByteArray, line);
        DesktopShareHost::LaunchRequest request;
        QVERIFY(!SingleInstance::decode(line, &request));
    }

    // The launch that finds nobody becomes the instance and holds the data directory's lock.
    void withoutARunningInstanceTheLaunchGoesOn()
    {
        QCOMPARE(SingleInstance::settle({}, 500), SingleInstance::Launch::runs);
        QVERIFY(SingleInstance::instance().holdsLock());
        QLockFile other(SingleInstance::lockFilePath());
        QVERIFY(!other.tryLock(0));
        SingleInstance::instance().close();
        QVERIFY(other.tryLock(0));
    }

    // A running instance that does not answer (stopped here; busy for seconds alike) keeps
    // a later launch from running beside it: the launch leaves its request with it and
    // sends nothing itself.
    void silentInstanceIsNeverJoinedByASecond()
    {
        QProcess first;
        first.start(TestEnvironment::clientExecutable(), {});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(answers(), 30000);
        QVERIFY(QFile::exists(SingleInstance::lockFilePath()));
        ::kill(pid_t(first.processId()), SIGSTOP);

        QSignalSpy waiting(&DesktopShareHost::instance(), &DesktopShareHost::shareWaiting);
        const DesktopShareHost::LaunchRequest share{{{"type", "text/plain"}, {"text", "only once"}}, {}};
        const SingleInstance::Launch launch = SingleInstance::settle(share, 300, 1500);
        ::kill(pid_t(first.processId()), SIGCONT);
        first.kill();
        first.waitForFinished(10000);
        QCOMPARE(launch, SingleInstance::Launch::leftWaiting);
        QVERIFY(!SingleInstance::instance().holdsLock());
        QVERIFY(!SingleInstance::instance().isListening());
        QVERIFY(waiting.isEmpty());

        // Its holder gone (killed, the lock file left behind), the next launch runs.
        QCOMPARE(SingleInstance::settle({}, 300, 1500), SingleInstance::Launch::runs);
    }

    // A second launch of the program hands its share and link to this process and exits.
    void secondLaunchHandsOver()
    {
        DesktopShareHost::install({"velmora"}, {});
        QVERIFY(SingleInstance::instance().listen());
        QSignalSpy links(&AppLinks::instance(), &AppLinks::linkReceived);
        QSignalSpy waiting(&DesktopShareHost::instance(), &DesktopShareHost::shareWaiting);
        QSignalSpy activation(&SingleInstance::instance(), &SingleInstance::activationRequested);

        QProcess second;
        second.setWorkingDirectory(m_dir.path());
        second.start(TestEnvironment::clientExecutable(), {"photo.png", "velmora:?text=hello%20world"});
        QVERIFY(second.waitForStarted(10000));
        // The hand-over answers while the test's event loop runs.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 20000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);

        QTRY_COMPARE(links.size(), 1);
        QCOMPARE(links.at(0).at(0).toUrl(), QUrl("velmora:?text=hello%20world"));
        QCOMPARE(waiting.size(), 1);
        QCOMPARE(activation.size(), 1);
        QCOMPARE(DesktopShareHost::instance().waitingShares(), 1);
        const QVariantMap share = QCoro::waitFor(ShareMethodChannel::instance().invokeMethod("getSharedData")).toMap();
        QCOMPARE(share.value("path").toString(), m_dir.filePath("photo.png"));
        QCOMPARE(share.value("type").toString(), QStringLiteral("image/png"));
    }

    // An instance that runs a share of its own (and quits after it) makes a later launch
    // wait, and once it has gone the later launch runs by itself with its own share.
    void busyInstanceIsWaitedFor()
    {
        DesktopShareHost::install({"velmora"}, {});
        QVERIFY(SingleInstance::instance().listen());
        SingleInstance::instance().setAcceptsHandOvers(false);
        QSignalSpy waiting(&DesktopShareHost::instance(), &DesktopShareHost::shareWaiting);

        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        QByteArray output;
        connect(&second, &QProcess::readyRead, this, [&]() { output += second.readAll(); });
        second.start(TestEnvironment::clientExecutable(), {"--share-text", "later"});
        QVERIFY(second.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(output.contains("⏳"), 20000);
        QTest::qWait(3 * SingleInstance::busyRetryMs);
        QCOMPARE(second.state(), QProcess::Running);
        QVERIFY(waiting.isEmpty());

        // The busy instance ends: the later launch becomes the instance.
        SingleInstance::instance().close();
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(output).contains(QStringLiteral("📤 分享Intent检查将在应用启动后进行")),
                                 20000);
        // It listens before it logs that line but answers only once its event loop runs,
        // which takes a while for a slow (sanitised) build: offer until it answers.
        const DesktopShareHost::LaunchRequest offer{{{"type", "text/plain"}, {"text", "x"}}, {}};
        SingleInstance::HandOver answer = SingleInstance::HandOver::none;
        // An offer it has not answered yet waits in its socket; the next one is answered.
        const auto answered = [](SingleInstance::HandOver handOver) {
            return handOver != SingleInstance::HandOver::none && handOver != SingleInstance::HandOver::unanswered;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(answer = SingleInstance::offerToRunning(offer, 1000)), 30000);
        QCOMPARE(answer, SingleInstance::HandOver::busy);
        second.kill();
        second.waitForFinished(5000);
        QVERIFY(waiting.isEmpty());
    }

    // A lock that cannot be made for another reason than another instance (its path
    // taken by a directory, a read-only or full disk) is told as what it is, and the
    // launch runs without it. Read-only and full data directories are small file
    // systems mounted for the test (root only).
    void lockThatCannotBeMadeLetsTheLaunchRun_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("alert");
        QTest::newRow("a directory at the lock's path") << "directory" << QStringLiteral("无法保存实例锁: 实例锁的位置不是普通文件: ");
        QTest::newRow("read-only data directory") << "read-only" << QStringLiteral("无法保存实例锁: Read-only file system");
        QTest::newRow("full disk") << "full" << QStringLiteral("无法保存实例锁: 设备存储空间不足，请清理空间后重试");
    }
    void lockThatCannotBeMadeLetsTheLaunchRun()
    {
        QFETCH(QString, kind);
        QFETCH(QString, alert);
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        const QString home = m_dir.filePath(QStringLiteral("lock-") + kind);
        const QString dataDir = home + QStringLiteral("/velmora");
        QVERIFY(QDir().mkpath(dataDir));
        qputenv("XDG_DATA_HOME", home.toUtf8());
        bool mounted = false;
        const auto restore = qScopeGuard([&]() {
            SingleInstance::instance().close();
            if (mounted)
                QProcess::execute(QStringLiteral("umount"), {dataDir});
            qputenv("XDG_DATA_HOME", saved);
        });
        if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(SingleInstance::lockFilePath()));
        } else {
            const QString options = kind == QLatin1String("read-only") ? QStringLiteral("ro,size=1m") : QStringLiteral("size=64k");
            mounted = QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", options, "tmpfs", dataDir}) == 0;
            if (!mounted)
                QSKIP("mounting a small file system needs root");
            if (kind == QLatin1String("full")) {
                QFile filler(dataDir + QStringLiteral("/filler"));
                QVERIFY(filler.open(QIODevice::WriteOnly));
                const QByteArray block(4096, 'f');
                while (filler.write(block) == block.size() && filler.flush()) { }
            }
        }
        StorageAlerts::instance().reset();
        QCOMPARE(SingleInstance::settle({}, 300, 1500), SingleInstance::Launch::runs);
        QVERIFY(!SingleInstance::instance().holdsLock());
        const QStringList alerts = StorageAlerts::instance().takePending();
        QCOMPARE(alerts.size(), 1);
        QVERIFY2(alerts.first().startsWith(alert), qPrintable(alerts.first()));
        // It still takes hand-overs: the socket lies outside the data directory.
        QVERIFY(SingleInstance::instance().listen());
    }

    // A running instance that stalls (a long open on its thread, or stopped) while a
    // later launch hands over takes the request once when it goes on, whether the
    // launch was still waiting for the answer or had already left.
    void stalledInstanceTakesAHandOverOnce_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<QString>("report");
        QTest::newRow("5 s, answered while the launch waits") << 5000 << QStringLiteral("📨 已转交给正在运行的实例");
        QTest::newRow("25 s, after the launch left")
            << 25000 << QStringLiteral("⚠️ 正在运行的实例没有回应：转交内容已在它那里，它恢复后会处理（未确认）");
    }
    void stalledInstanceTakesAHandOverOnce()
    {
        QFETCH(int, stallMs);
        QFETCH(QString, report);
        DesktopShareHost::install({"velmora"}, {});
        QVERIFY(SingleInstance::instance().listen());
        QSignalSpy handed(&SingleInstance::instance(), &SingleInstance::handedOver);
        QSignalSpy waiting(&DesktopShareHost::instance(), &DesktopShareHost::shareWaiting);

        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(TestEnvironment::clientExecutable(), {"--share-text", "only once"});
        QVERIFY(second.waitForStarted(10000));
        // This thread stalls from here: nothing answers until it returns to its event
        // loop. The launch says it is waiting once its first offer went unanswered; the
        // stall then lasts until stallMs have passed since that offer.
        QByteArray output;
        QElapsedTimer stalled;
        stalled.start();
        while (!output.contains("⏳") && stalled.elapsed() < 60000)
            output += readWithin(second, 100);
        QVERIFY2(output.contains("⏳"), output.constData());
        QElapsedTimer sinceOffer;
        sinceOffer.start();
        while (sinceOffer.elapsed() < stallMs - SingleInstance::handOverLimitMs)
            output += readWithin(second, 100);

        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 30000);
        output += second.readAll();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY2(QString::fromUtf8(output).contains(report), output.constData());
        QCOMPARE(second.exitCode(), 0);
        // Every connection the launch made is taken and done with before this one, which
        // queued behind them, is answered.
        QLocalSocket behind;
        behind.connectToServer(SingleInstance::serverName());
        QVERIFY(behind.waitForConnected(1000));
        behind.write("not a hand-over\n");
        QTRY_VERIFY(behind.readAll().contains("refused") || behind.state() != QLocalSocket::ConnectedState);
        QTRY_VERIFY(SingleInstance::instance().findChildren<QLocalSocket *>().isEmpty());
        QCOMPARE(handed.size(), 1);
        QCOMPARE(waiting.size(), 1);
        const QVariantMap share = QCoro::waitFor(ShareMethodChannel::instance().invokeMethod("getSharedData")).toMap();
        QCOMPARE(share.value("text").toString(), QStringLiteral("only once"));
    }

private:
    // What the process wrote within ms, without this thread's event loop running.
    static QByteArray readWithin(QProcess &process, int ms)
    {
        if (process.state() == QProcess::NotRunning)
            QThread::msleep(ms);
        else
            process.waitForReadyRead(ms);
        return process.readAll();
    }

    static bool answers()
    {
        QLocalSocket probe;
        probe.connectToServer(SingleInstance::serverName());
        return probe.waitForConnected(200);
    }

    QTemporaryDir m_dir;
};

VELMORA_TEST(SingleInstanceTest)
#include "SingleInstanceTest.moc"
