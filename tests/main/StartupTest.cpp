/*
 * Checks which debug messages reach the log and how the application root makes, shares and ends
 * its objects. A capture sink set before each test and removed after it gathers the written lines
 * in one list, which the two logging tests compare whole, so an extra, missing or reordered line
 * fails them. The root test leaves that list alone and works on local objects.
 */
#include "config/DebugConfig.h"
#include "main/Startup.h"
#include "models/AppRoot.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"

#include <QPointer>
#include <QTest>

namespace {

class Notifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
};

class SingleInstance : public QObject
{
    Q_OBJECT
};

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Qt Test runs all tests and data rows on one object, so lines kept from an earlier row
        // would spoil the next comparison.
        m_lines.clear();
        Log::setCaptureSink([this](const QString &line) { m_lines.append(line); });
    }
    void cleanup()
    {
        // The sink's lambda holds this object's pointer, so it must not stay set after the test.
        Log::setCaptureSink(nullptr);
        Log::resetDebugHandler();
    }

    void debugPrintIsFiltered_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("written");
        QTest::newRow("plain") << "🔄 [SYNC] 同步开始" << false;
        QTest::newRow("error marker inside") << "sync [ERROR] failed here" << true;
        QTest::newRow("copy/paste marker") << "[COPY/PASTE] pasted 3 files" << true;
        QTest::newRow("lower-case marker") << "[error] lower case" << false;
        QTest::newRow("empty") << "" << false;
    }
    void debugPrintIsFiltered()
    {
        // Each message goes out twice, through qDebug and Log::debug, so a written one is expected
        // twice. Without noquote() the first copy would carry quotation marks. The previous
        // handler returns before QCOMPARE, which leaves the function on failure.
        QFETCH(QString, message);
        QFETCH(bool, written);
        const QtMessageHandler previous = Startup::installDebugFilter();
        qDebug().noquote() << message;
        Log::debug(message);
        qInstallMessageHandler(previous);
        const QStringList expected = written ? QStringList{message, message} : QStringList{};
        QCOMPARE(m_lines, expected);
    }

    void debugConfigOperations()
    {
        DebugConfig::debugPrint("skipped", "SYNC");
        DebugConfig::debugPrint("skipped");
        DebugConfig::debugPrint("kept", "COPY_PASTE");
        DebugConfig::errorPrint("broken");
        DebugConfig::copyPasteDebug("copied");
        QCOMPARE(m_lines, QStringList({"[COPY/PASTE] kept", "[ERROR] broken", "[COPY/PASTE] copied"}));
    }

    void rootMakesEntriesOnFirstLookUp()
    {
        // Declared outside the block to outlive the root; being on the stack, it must never be
        // deleted by it.
        SingleInstance shared;
        int made = 0;
        QPointer<Notifier> notifier;
        {
            AppRoot root;
            QCOMPARE(AppRoot::instance(), &root);
            root.provide<Notifier>([&made](AppRoot *parent) {
                ++made;
                return new Notifier(parent);
            });
            root.provide<SingleInstance>([&shared](AppRoot *) { return &shared; });
            QCOMPARE(made, 0);
            notifier = root.find<Notifier>();
            QVERIFY(notifier);
            QCOMPARE(root.find<Notifier>(), notifier.data());
            QCOMPARE(made, 1);
            QCOMPARE(root.find<SingleInstance>(), &shared);
            QCOMPARE(root.find<QObject>(), nullptr);
        }
        // The root ends the notifiers it made; single instances live on.
        QVERIFY(!notifier);
        QCOMPARE(AppRoot::instance(), nullptr);
        QCOMPARE(shared.parent(), nullptr);
    }

private:
    QStringList m_lines;
};

VELMORA_TEST(StartupTest)
#include "StartupTest.moc"
