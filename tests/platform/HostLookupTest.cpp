#include "platform/HostLookup.h"
#include "support/TestRegistry.h"

#include <QTest>

#include <qcoro/qcorotask.h>

// The system resolver behind the one look-up seam answers addresses and names.
class HostLookupTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void systemResolverAnswersAddresses()
    {
        HostLookup::setResolver({});
        QCOMPARE(QCoro::waitFor(HostLookup::lookUp("127.0.0.1", 3000)), HostLookupResult::Resolved);
        QCOMPARE(QCoro::waitFor(HostLookup::lookUp("localhost", 3000)), HostLookupResult::Resolved);
    }
};

VELMORA_TEST(HostLookupTest)
#include "HostLookupTest.moc"
