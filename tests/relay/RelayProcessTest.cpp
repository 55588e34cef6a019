#include "support/TestRegistry.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The relay as a process: one started for the tests does not outlive a test binary that
// crashed (it held the terminal, ports and any lock its parent had open).
class RelayProcessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endsWhenItsParentIsGone()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log = dir.filePath(QStringLiteral("relay.log"));
        // The shell stands for the test binary: it starts the relay, then dies by SIGKILL.
        QProcess parent;
        parent.start(QStringLiteral("bash"),
                     {QStringLiteral("-c"),
                      QStringLiteral("node \"$1\" --port 0 --data \"$2\" --exit-with-parent >\"$3\" 2>&1 & echo $!; sleep 120"),
                      QStringLiteral("relay"), TestEnvironment::sourcePath(QStringLiteral("tools/relay/server.js")),
                      dir.filePath(QStringLiteral("data")), log});
        QVERIFY(parent.waitForStarted());
        QVERIFY(parent.waitForReadyRead(10000));
        const qint64 relayPid = parent.readLine().trimmed().toLongLong();
        QVERIFY(relayPid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("RELAY_LISTENING"), 15000);

        parent.kill();
        QVERIFY(parent.waitForFinished(5000));
        QTRY_VERIFY2_WITH_TIMEOUT(!isRunning(relayPid), qPrintable(readAll(log)), 10000);
        QVERIFY(readAll(log).contains("RELAY_PARENT_GONE"));
    }

private:
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Gone, or ended and waiting to be reaped by whoever adopted it.
    static bool isRunning(qint64 pid)
    {
        const QByteArray status = readAll(QStringLiteral("/proc/%1/status").arg(pid));
        return !status.isEmpty() && !status.contains("State:\tZ");
    }
};

VELMORA_TEST(RelayProcessTest)
#include "RelayProcessTest.moc"
