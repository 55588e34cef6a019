#include "support/TestRegistry.h"
#include "utils/WorkAtExit.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>

// The end of the program waits for a disconnect packet still on its way to a server (a
// socket's last packets), until it is delivered or its holder is gone, and never longer
// than the packet's limit, so a server that stopped answering does not hold the exit.
class WorkAtExitDisconnectPacketTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endWaitsForTheDisconnectPacket_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("endsAfterMs");
        QTest::newRow("delivered") << "delivered" << 200;
        QTest::newRow("its holder deleted") << "deleted" << 200;
        QTest::newRow("never answered") << "never" << WorkAtExit::disconnectPacketLimitMs;
    }
    void endWaitsForTheDisconnectPacket()
    {
        QFETCH(QString, ending);
        QFETCH(int, endsAfterMs);
        auto *transport = new QObject;
        transport->setObjectName(QStringLiteral("test transport"));
        WorkAtExit::awaitDisconnectPacket(transport);
        QCOMPARE(WorkAtExit::disconnectPacketsUnderWay(), 1);
        if (ending == QLatin1String("delivered")) {
            QTimer::singleShot(endsAfterMs, transport,
                               [transport]() { WorkAtExit::disconnectPacketDelivered(transport); });
        } else if (ending == QLatin1String("deleted")) {
            QTimer::singleShot(endsAfterMs, transport, &QObject::deleteLater);
        }
        QPointer<QObject> held(transport);
        QElapsedTimer elapsed;
        elapsed.start();
        // The drain's own limit is far above the packet's: ending before it shows the
        // packet's limit (or its delivery) ended the wait.
        const int drainLimitMs = 8000;
        WorkAtExit::finishWorkUnderWay(drainLimitMs);
        const qint64 waited = elapsed.elapsed();
        QVERIFY2(waited >= endsAfterMs - 5, qPrintable(QString::number(waited)));
        QVERIFY2(waited < drainLimitMs, qPrintable(QString::number(waited)));
        // Its end, not its limit, ended the wait.
        if (ending != QLatin1String("never"))
            QVERIFY2(waited < WorkAtExit::disconnectPacketLimitMs, qPrintable(QString::number(waited)));
        QCOMPARE(WorkAtExit::disconnectPacketsUnderWay(), 0);
        delete held.data();
    }

    // A disconnect packet delivered long before the program ends holds nothing.
    void deliveredDisconnectPacketHoldsNothing()
    {
        QObject transport;
        WorkAtExit::awaitDisconnectPacket(&transport);
        WorkAtExit::disconnectPacketDelivered(&transport);
        QCOMPARE(WorkAtExit::disconnectPacketsUnderWay(), 0);
        QElapsedTimer elapsed;
        elapsed.start();
        WorkAtExit::finishWorkUnderWay(8000);
        QVERIFY2(elapsed.elapsed() < WorkAtExit::disconnectPacketLimitMs,
                 qPrintable(QString::number(elapsed.elapsed())));
    }
};

VELMORA_TEST(WorkAtExitDisconnectPacketTest)
#include "WorkAtExitDisconnectPacketTest.moc"
