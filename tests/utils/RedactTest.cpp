#include "support/TestRegistry.h"
#include "utils/Redact.h"

#include <QTest>

namespace {

// JSON texts written with single quotes, for readable tables.
QString json(const char *text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"'));
}

} // namespace

class RedactTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secret_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("code") << QStringLiteral("AB3D5FGH") << QStringLiteral("A••••••• (8)");
        QTest::newRow("short") << QStringLiteral("abc") << QStringLiteral("•••");
        QTest::newRow("empty") << QString() << QString();
    }
    void secret()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Redact::secret(text), shown);
    }

    void invitation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("invitation") << json("{'type':'velmora_group_join','joinCode':'AB3D5FGH','groupId':'g1'}")
                                    << json("{'groupId':'g1','joinCode':'A••••••• (8)','type':'velmora_group_join'}");
        QTest::newRow("numeric code") << json("{'joinCode':12345678}")
                                      << json("{'joinCode':'1••••••• (8)'}");
        QTest::newRow("bare code") << QStringLiteral("K7M2P9QX") << QStringLiteral("K••••••• (8)");
        QTest::newRow("not an object") << QStringLiteral("[1,2]") << QStringLiteral("[•••• (5)");
    }
    void invitation()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Redact::invitation(text), shown);
    }

    void joinCodesInReplies_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nested") << json("{'group':{'id':'g','joinCode':'AB3D5FGH'},'groups':[{'joinCode' : 'ZZZZ9999'}]}")
                                << json("{'group':{'id':'g','joinCode':'A••••••• (8)'},'groups':[{'joinCode' : 'Z••••••• (8)'}]}");
        QTest::newRow("number") << json("{'joinCode':1234}") << json("{'joinCode':'1••• (4)'}");
        QTest::newRow("none") << json("{'success':true}") << json("{'success':true}");
        QTest::newRow("escaped quote") << json("{'joinCode':'a\\\'bcd'}") << json("{'joinCode':'a••••• (6)'}");
    }
    void joinCodesInReplies()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Redact::joinCodes(text), shown);
    }
};

VELMORA_TEST(RedactTest)
#include "RedactTest.moc"
