/*
 * Runs the relay's invite command as a separate node process against the data directory of the
 * shared relay, and checks its exit code, its text and the QR image it writes. Setup registers two
 * devices and keeps the owner's join code; later tests look for that same code in the relay's
 * output, its log file, the command's output and the decoded image. The text read from the image
 * then goes to a group provider acting as the second device, which must end up in the owner's
 * group.
 */
#include "platform/CodeDecoder.h"
#include "providers/GroupProvider.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

struct Run
{
    // Stays at -1 when the process did not finish, which matches none of the exit codes 0, 1 and 2
    // that the tests expect.
    int exitCode = -1;
    QString output;
    QString errors;
};

// `node server.js invite ...` against the relay's data directory.
Run invite(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("node"),
                  QStringList{TestEnvironment::sourcePath(QStringLiteral("tools/relay/server.js")), QStringLiteral("invite")}
                      + arguments);
    Run run;
    // False for a process that failed to start as well as for one still running after 30 seconds.
    // The early return then leaves the default Run, and the QProcess destructor kills a process
    // that still runs.
    if (!process.waitForFinished(30000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// Where the user of a second device finds an invitation: the relay tells the code of each
// group it creates, and its invite command prints the code and writes the invitation as
// a QR code that the join screen reads.
class RelayInvitationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        TestEnvironment::wipeAppData();
        m_owner = RelayDevices::registerDevice(m_relay, QStringLiteral("invite-owner"), QStringLiteral("客厅电脑"));
        m_guest = RelayDevices::registerDevice(m_relay, QStringLiteral("invite-guest"), QStringLiteral("书房电脑"));
        QVERIFY(!m_owner.token.isEmpty() && !m_guest.token.isEmpty());
        // A missing joinCode key would give an empty string, and contains() accepts an empty
        // string anywhere, so the length check also keeps the later text searches meaningful.
        m_code = m_owner.group.value(QStringLiteral("joinCode")).toString();
        QCOMPARE(m_code.size(), 8);
    }

    void createdGroupsTellTheirCode()
    {
        const QString line = QStringLiteral("join code ") + m_code;
        QVERIFY2(m_relay.output().contains(line), qPrintable(m_relay.output()));
        QFile log(m_relay.dataDir() + QStringLiteral("/relay.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logged = QString::fromUtf8(log.readAll());
        QVERIFY(logged.contains(line));
        QVERIFY(logged.contains(QStringLiteral("invite ") + m_owner.groupId()));
    }

    void inviteWritesACodeTheJoinScreenReads()
    {
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const QString png = out.filePath(QStringLiteral("invite.png"));
        const Run run = invite({m_owner.groupId(), QStringLiteral("--data"), m_relay.dataDir(), QStringLiteral("--out"), png});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.contains(QStringLiteral("invitation code: ") + m_code), qPrintable(run.output));
        QVERIFY(run.output.contains(png));

        const QImage image(png);
        QVERIFY(!image.isNull());
        const ScanReport codes = CodeDecoder::decode(image, CodeDecoder::Formats::qrOnly);
        // A mismatch leaves the test here, so the calls to codes.first() below always have an
        // element.
        QCOMPARE(codes.size(), 1);
        const QJsonObject invitation = QJsonDocument::fromJson(codes.first().text.toUtf8()).object();
        QCOMPARE(invitation.value(QStringLiteral("type")).toString(), QStringLiteral("velmora_group_join"));
        QCOMPARE(invitation.value(QStringLiteral("joinCode")).toString(), m_code);
        QCOMPARE(invitation.value(QStringLiteral("groupId")).toString(), m_owner.groupId());

        // What the scanner reads is what a join sends.
        RelayDevices::actAs(m_guest);
        GroupProvider guest;
        // The join is a coroutine, and waitFor() spins an event loop until it is done. It gets the
        // whole JSON text of the QR code, not just the joinCode field.
        QVERIFY(QCoro::waitFor(guest.joinGroup(codes.first().text)));
        QCOMPARE(guest.currentGroupId(), m_owner.groupId());
    }

    void unknownGroupIsRefused()
    {
        const Run run = invite({QStringLiteral("grp_none"), QStringLiteral("--data"), m_relay.dataDir()});
        // Exit code 1 is for a group the relay does not hold, while 2 further down is for
        // arguments that cannot be read.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(m_owner.groupId()), qPrintable(run.errors)); // the groups it does hold
        // A data option without its directory is a mistake of the command line.
        QCOMPARE(invite({QStringLiteral("--data")}).exitCode, 2);
    }

    void withoutAGroupItListsTheGroups()
    {
        const Run run = invite({QStringLiteral("--data"), m_relay.dataDir()});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.contains(m_owner.groupId()), qPrintable(run.output + run.errors));
        QVERIFY2(run.output.contains(QStringLiteral("join code ") + m_code), qPrintable(run.output));

        // A fresh directory holds no relay data. Listing it still succeeds with 0 and says so in
        // words, unlike asking for a group that is not there.
        QTemporaryDir empty;
        const Run none = invite({QStringLiteral("--data"), empty.path()});
        QCOMPARE(none.exitCode, 0);
        QVERIFY2(none.output.contains(QStringLiteral("no groups")), qPrintable(none.output + none.errors));
    }

private:
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_owner;
    RelayDevice m_guest;
    QString m_code;
};

VELMORA_TEST(RelayInvitationTest)
#include "RelayInvitationTest.moc"
