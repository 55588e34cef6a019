#include "platform/Preferences.h"
#include "services/LocalStorageService.h"
#include "support/TestEnvironment.h"
#include "support/TestKinds.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

// Work still under way on the thread pool when the program ends (a conversation save, a
// merge, a preference write). The application waits for the pool's work when it goes,
// but no event loop runs after that to take the results in: what waits for them must
// neither be lost nor left waiting. Each case runs this binary again with the class
// below, which starts the work just before the binary ends; the case then reads what
// reached the disk. Under the sanitizers a frame or job left waiting is a leak report,
// and the later run fails.
namespace {

constexpr char kindVariable[] = "VELMORA_WORK_AT_EXIT";
const QString conversation = QStringLiteral("group_exit");
using TestEnvironment::findFile;
using TestEnvironment::readJson;

ChatMessageList records(int first, int count)
{
    ChatMessageList list;
    for (int i = first; i < first + count; ++i)
        list.append(QJsonObject{{"id", QStringLiteral("m%1").arg(i)}, {"content", QStringLiteral("text %1").arg(i)}});
    return list;
}

} // namespace

class WorkAtExitTest : public QObject
{
    Q_OBJECT

private slots:
    void workUnderWayWhenTheProgramEnds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("records");
        QTest::newRow("conversation save") << "save" << 2000;
        QTest::newRow("merge on the thread pool") << "merge" << 2001;
        QTest::newRow("preference write") << "preference" << 0;
    }

    void workUnderWayWhenTheProgramEnds()
    {
        QFETCH(QString, kind);
        QFETCH(int, records);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess child;
        QProcessEnvironment extra;
        extra.insert(kindVariable, kind);
        TestEnvironment::startLaterRun(child, "WorkAtExitRun", home.path(), extra);
        QVERIFY(child.waitForFinished(300000));
        const QString output = QString::fromUtf8(child.readAll());
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            qWarning().noquote() << output.right(20000);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        if (kind == QLatin1String("preference")) {
            const QJsonObject values = readJson(findFile(home.path(), "preferences.json")).object();
            QCOMPARE(values.value("exit_key").toString(), QStringLiteral("written at exit"));
            return;
        }
        const QJsonArray stored = readJson(findFile(home.path(), "chat_group_exit.json")).array();
        QCOMPARE(stored.size(), records);
        QCOMPARE(stored.last().toObject().value("id").toString(), QStringLiteral("m%1").arg(records - 1));
    }
};

// The later run's part: starts the work and returns at once; nothing awaits it.
class WorkAtExitRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Run only when named, by WorkAtExitTest, which says what to do.
        QVERIFY2(!qEnvironmentVariableIsEmpty(kindVariable), "run by WorkAtExitTest");
    }

    void startWorkAndEnd()
    {
        const QString kind = qEnvironmentVariable(kindVariable);
        auto &storage = LocalStorageService::instance();
        if (kind == QLatin1String("save")) {
            storage.saveChatMessages(conversation, records(0, 2000), "exit");
        } else if (kind == QLatin1String("merge")) {
            QVERIFY(QCoro::waitFor(storage.saveChatMessages(conversation, records(0, 2000), "exit")));
            storage.updateChatMessagesInBackground(
                conversation, [](const ChatMessageList &stored) { return stored + records(2000, 1); }, "exit");
        } else {
            Preferences::instance().setUtf8StringInBackground("exit_key", "written at exit");
        }
    }
};

VELMORA_TEST(WorkAtExitTest)
VELMORA_CHILD_TEST(WorkAtExitRun)
#include "WorkAtExitTest.moc"
