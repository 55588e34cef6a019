#include "support/TestRegistry.h"
#include "utils/WorkAtExit.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>

// The end of the program waits for a goodbye still on its way to a server (a socket's
// last packets), until it is delivered or its holder is gone, and never longer than the
// goodbye limit, so a server that stopped answering does not hold the exit.
class WorkAtExitGoodbyeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endWaitsForTheGoodbye_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("endsAfterMs");
        QTest::newRow("delivered") << "delivered" << 200;
        QTest::newRow("its holder deleted") << "deleted" << 200;
        QTest::newRow("never answered") << "never" << WorkAtExit::goodbyeLimitMs;
    }
    void endWaitsForTheGoodbye()
    {
        QFETCH(QString, ending);
        QFETCH(int, endsAfterMs);
        auto *goodbye = new QObject;
        goodbye->setObjectName(QStringLiteral("test goodbye"));
        WorkAtExit::awaitGoodbye(goodbye);
        QCOMPARE(WorkAtExit::goodbyesUnderWay(), 1);
        if (ending == QLatin1String("delivered")) {
            QTimer::singleShot(endsAfterMs, goodbye, [goodbye]() { WorkAtExit::goodbyeDelivered(goodbye); });
        } else if (ending == QLatin1String("deleted")) {
            QTimer::singleShot(endsAfterMs, goodbye, &QObject::deleteLater);
        }
        QPointer<QObject> held(goodbye);
        QElapsedTimer elapsed;
        elapsed.start();
        // The drain's own limit is far above the goodbye's: ending before it shows the
        // goodbye's limit (or its end) ended the wait.
        const int drainLimitMs = 8000;
        WorkAtExit::finishWorkUnderWay(drainLimitMs);
        const qint64 waited = elapsed.elapsed();
        QVERIFY2(waited >= endsAfterMs - 5, qPrintable(QString::number(waited)));
        QVERIFY2(waited < drainLimitMs, qPrintable(QString::number(waited)));
        // Its end, not its limit, ended the wait.
        if (ending != QLatin1String("never"))
            QVERIFY2(waited < WorkAtExit::goodbyeLimitMs, qPrintable(QString::number(waited)));
        QCOMPARE(WorkAtExit::goodbyesUnderWay(), 0);
        delete held.data();
    }

    // A goodbye that ended long before the program does holds nothing.
    void deliveredGoodbyeHoldsNothing()
    {
        QObject goodbye;
        WorkAtExit::awaitGoodbye(&goodbye);
        WorkAtExit::goodbyeDelivered(&goodbye);
        QCOMPARE(WorkAtExit::goodbyesUnderWay(), 0);
        QElapsedTimer elapsed;
        elapsed.start();
        WorkAtExit::finishWorkUnderWay(8000);
        QVERIFY2(elapsed.elapsed() < WorkAtExit::goodbyeLimitMs, qPrintable(QString::number(elapsed.elapsed())));
    }
};

VELMORA_TEST(WorkAtExitGoodbyeTest)
#include "WorkAtExitGoodbyeTest.moc"
