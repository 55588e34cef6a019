#include "platform/TerminationSignals.h"
#include "services/LocalStorageService.h"
#include "support/ClientProcess.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestKinds.h"
#include "support/TestRegistry.h"
#include "utils/WorkAtExit.h"
#include "utils/WorkPool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

// The desktop ends the program with SIGTERM at logout (a terminal with SIGINT or SIGHUP).
// Their default action ends the process at once: the saves and preference writes under
// way were lost. The program now leaves its event loop on them and ends the normal way,
// finishing that work.
namespace {

constexpr char signalVariable[] = "VELMORA_TERMINATION_SIGNAL";
constexpr char underWayLine[] = "save under way";
const QString conversation = QStringLiteral("group_signalled");
constexpr int savedRecords = 2000;
using TestEnvironment::findFile;
using TestEnvironment::readJson;

} // namespace

class TerminationSignalsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError())); }

    // This binary runs again with the class below, which starts a conversation save while
    // the thread pool is held, and is signalled while the save waits: it must end with
    // code 0 and the whole conversation on disk.
    void saveUnderWayWhenSignalled_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void saveUnderWayWhenSignalled()
    {
        QFETCH(int, signal);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess child;
        QByteArray output;
        connect(&child, &QProcess::readyRead, this, [&child, &output]() { output += child.readAll(); });
        QProcessEnvironment extra;
        extra.insert(signalVariable, QString::number(signal));
        TestEnvironment::startLaterRun(child, "TerminationSignalsRun", home.path(), extra);
        QTRY_VERIFY2_WITH_TIMEOUT(output.contains(underWayLine) || child.state() == QProcess::NotRunning,
                                  output.constData(), 120000);
        QVERIFY2(child.state() != QProcess::NotRunning, output.constData());
        QCOMPARE(::kill(pid_t(child.processId()), signal), 0);
        QVERIFY(child.waitForFinished(120000));
        output += child.readAll();
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            qWarning().noquote() << QString::fromUtf8(output.right(20000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QJsonArray stored = readJson(findFile(home.path(), "chat_" + conversation + ".json")).array();
        QCOMPARE(stored.size(), savedRecords);
        QCOMPARE(stored.last().toObject().value("id").toString(), QStringLiteral("m%1").arg(savedRecords - 1));
    }

    // The program itself, logged in and connected over either transport, ended by the
    // user (a launch with a share quits once the share is sent) or by SIGTERM: it leaves
    // the normal way, with code 0, and the server hears its socket's own disconnect packet,
    // not a link that dropped.
    void programSendsTheDisconnectPacketWhenItEnds_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("signalled");
        for (const QString transport : {"websocket", "polling"}) {
            QTest::addRow("%s, quit", qPrintable(transport)) << transport << false;
            QTest::addRow("%s, SIGTERM", qPrintable(transport)) << transport << true;
        }
    }
    void programSendsTheDisconnectPacketWhenItEnds()
    {
        QFETCH(QString, transport);
        QFETCH(bool, signalled);
        ClientProcess client(home(), m_relay.baseUrl());
        startConnected(client, transport, signalled ? QStringList{} : QStringList{"--share-text", "leaving"});
        if (QTest::currentTestFailed())
            return;
        if (signalled) {
            waitForStartUpEnd(client);
            client.process().terminate();
        }
        QVERIFY(client.process().waitForFinished(60000));
        verifyNormalEnd(client, signalled);
        QTRY_VERIFY2_WITH_TIMEOUT(reasons().size() > m_earlierReasons, qPrintable(client.output()), 10000);
        QCOMPARE(reasons().mid(m_earlierReasons), QStringList{"client namespace disconnect"});
    }

    // A server that is there but no longer answers (its process stopped) gets the disconnect
    // packet but never acknowledges it: the program waits for that at most its limit,
    // then ends. Without a limit the end would wait for the whole exit drain (10 s).
    void unansweringServerDoesNotHoldTheEnd_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::newRow("websocket") << "websocket";
        QTest::newRow("polling") << "polling";
    }
    void unansweringServerDoesNotHoldTheEnd()
    {
        QFETCH(QString, transport);
        ClientProcess client(home(), m_relay.baseUrl());
        startConnected(client, transport, {});
        if (QTest::currentTestFailed())
            return;
        waitForStartUpEnd(client);
        struct Paused
        {
            RelayFixture &relay;
            explicit Paused(RelayFixture &r) : relay(r) { relay.setPaused(true); }
            ~Paused() { relay.setPaused(false); }
        } paused(m_relay);
        QElapsedTimer ending;
        ending.start();
        client.process().terminate();
        QVERIFY(client.process().waitForFinished(60000));
        const qint64 endedAfterMs = ending.elapsed();
        verifyNormalEnd(client, true);
        QVERIFY2(client.output().contains(QStringLiteral("SocketIO %1 断开 未在 %2 毫秒内送达，不再等待")
                                              .arg(transport)
                                              .arg(WorkAtExit::disconnectPacketLimitMs)),
                 qPrintable(client.output()));
        // Well below the exit drain's own 10 s, on a loaded machine and a sanitised build too.
        QVERIFY2(endedAfterMs < WorkAtExit::disconnectPacketLimitMs + 6000, qPrintable(QString::number(endedAfterMs)));
    }

    void cleanup()
    {
        if (m_relay.isRunning())
            m_relay.control("socket-config", {{"transports", QJsonArray{"polling", "websocket"}}});
    }

private:
    // A fresh device per case (the server's disconnect reasons are kept per device), and a
    // data directory on which the program starts logged in as it.
    QString home()
    {
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("signalled-client-%1").arg(++m_devices),
                                                QStringLiteral("桌面"));
        const QString path = m_homes.filePath(QString::number(m_devices));
        ClientProcess::prepareLoggedInHome(path, m_device);
        return path;
    }

    QStringList reasons()
    {
        QStringList list;
        const QJsonArray all =
            m_relay.control("socket-disconnect-reasons", {{"deviceId", m_device.id()}}).value("reasons").toArray();
        for (const QJsonValue &reason : all)
            list.append(reason.toString());
        return list;
    }

    // Starts the program on this transport only (the relay refuses the other) and waits
    // until the server has its socket.
    void startConnected(ClientProcess &client, const QString &transport, const QStringList &arguments)
    {
        QVERIFY(!m_device.token.isEmpty());
        m_relay.control("socket-config", {{"transports", QJsonArray{transport}}});
        // An earlier class's device may have had this server id (a reset relay counts from
        // 1 again), and its socket may have gone after the reset.
        m_earlierReasons = reasons().size();
        client.start(arguments);
        const QString deviceId = m_device.id();
        const auto socketTransport = [this, &deviceId]() {
            for (const QJsonValue &socket : m_relay.control("socket-status").value("sockets").toArray()) {
                if (socket["deviceId"].toString() == deviceId)
                    return socket["transport"].toString();
            }
            return QString();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!socketTransport().isEmpty(), qPrintable(client.output()), 60000);
        QCOMPARE(socketTransport(), transport);
    }

    // Once its start-up has run to its end, as at a logout.
    static void waitForStartUpEnd(ClientProcess &client)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(client.output().contains(QString::fromUtf8("🎉 后台初始化完成"))
                                      && client.output().contains(QString::fromUtf8("🔍 延迟分享Intent检查结果")),
                                  qPrintable(client.output()), 60000);
    }

    static void verifyNormalEnd(ClientProcess &client, bool signalled)
    {
        if (client.process().exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            qWarning().noquote() << client.output().right(20000);
        QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        if (signalled)
            QVERIFY2(client.output().contains(QString::fromUtf8("收到结束信号 SIGTERM")), qPrintable(client.output()));
    }

    RelayFixture &m_relay = RelayFixture::shared();
    QTemporaryDir m_homes;
    RelayDevice m_device;
    int m_devices = 0;
    qsizetype m_earlierReasons = 0;
};

// The later run's part: holds the thread pool, starts the save, says so and waits in an
// event loop for the parent's signal; the pool is let go only after the loop has ended,
// so the save is still to be done when the binary starts to end.
class TerminationSignalsRun : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Run only when named, by TerminationSignalsTest, which says what to do.
        QVERIFY2(!qEnvironmentVariableIsEmpty(signalVariable), "run by TerminationSignalsTest");
    }

    void saveThenWaitForTheSignal()
    {
        QVERIFY(TerminationSignals::install());
        auto gate = std::make_shared<QSemaphore>();
        QThreadPool *pool = WorkPool::instance();
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i)
            pool->start([gate] { gate->acquire(); });
        ChatMessageList list;
        for (int i = 0; i < savedRecords; ++i)
            list.append(QJsonObject{{"id", QStringLiteral("m%1").arg(i)}, {"content", QStringLiteral("text %1").arg(i)}});
        LocalStorageService::instance().saveChatMessages(conversation, list, "signalled");

        QEventLoop loop;
        // Not reached when the signal ends the loop first.
        QTimer::singleShot(100000, &loop, [&loop]() { loop.exit(1); });
        std::fputs(underWayLine, stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        const int ended = loop.exec();
        gate->release(threads);
        QCOMPARE(ended, 0);
    }
};

VELMORA_SLOW_TEST(TerminationSignalsTest)
VELMORA_CHILD_TEST(TerminationSignalsRun)
#include "TerminationSignalsTest.moc"
