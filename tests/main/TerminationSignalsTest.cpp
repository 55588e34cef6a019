#include "platform/TerminationSignals.h"
#include "services/LocalStorageService.h"
#include "support/ClientProcess.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QDir>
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

    // The program itself, logged in and connected, ended by SIGTERM: it leaves the normal
    // way, through the end of its event loop, with code 0.
    void programEndsNormallyOnSigterm()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        const RelayDevice device =
            RelayDevices::registerDevice(m_relay, QStringLiteral("signalled-client"), QStringLiteral("桌面"));
        QVERIFY(!device.token.isEmpty());
        const QString deviceId = device.id();
        const auto online = [this, &deviceId]() {
            return m_relay.control("socket-status").value("online").toArray().contains(deviceId);
        };
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString home = dir.path();
        QVERIFY(QDir().mkpath(home + "/data/velmora") && QDir().mkpath(home + "/config"));
        QFile file(home + "/data/velmora/preferences.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"auth_token", device.token},
                                             {"server_device_data", QString::fromUtf8(QJsonDocument(device.device).toJson(
                                                                        QJsonDocument::Compact))},
                                             {"current_group_id", device.groupId()}})
                       .toJson());
        file.close();

        ClientProcess client(home, m_relay.baseUrl());
        client.start({});
        QTRY_VERIFY2_WITH_TIMEOUT(online(), qPrintable(client.output()), 60000);
        // Once its start-up has run to its end, as at a logout.
        QTRY_VERIFY2_WITH_TIMEOUT(client.output().contains(QString::fromUtf8("🎉 后台初始化完成"))
                                      && client.output().contains(QString::fromUtf8("🔍 延迟分享Intent检查结果")),
                                  qPrintable(client.output()), 60000);
        client.process().terminate();
        QVERIFY(client.process().waitForFinished(60000));
        if (client.process().exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            qWarning().noquote() << client.output().right(20000);
        QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(client.output().contains(QString::fromUtf8("收到结束信号 SIGTERM")), qPrintable(client.output()));
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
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
        if (qEnvironmentVariableIsEmpty(signalVariable))
            QSKIP("run by TerminationSignalsTest");
    }

    void saveThenWaitForTheSignal()
    {
        QVERIFY(TerminationSignals::install());
        auto gate = std::make_shared<QSemaphore>();
        QThreadPool *pool = QThreadPool::globalInstance();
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

VELMORA_TEST(TerminationSignalsTest)
VELMORA_TEST(TerminationSignalsRun)
#include "TerminationSignalsTest.moc"
