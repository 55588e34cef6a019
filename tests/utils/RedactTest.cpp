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

    void addresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("token in the query") << QStringLiteral("/api/files/download/f1?token=s3cr3t&v=2")
                                            << QStringLiteral("/api/files/download/f1?token=•••&v=•••");
        QTest::newRow("full address") << QStringLiteral("http://127.0.0.1:3000/api/files/f1?access_token=s3cr3t")
                                      << QStringLiteral("http://127.0.0.1:3000/api/files/f1?access_token=•••");
        QTest::newRow("user and password") << QStringLiteral("https://me:s3cr3t@example.com/a/b")
                                           << QStringLiteral("https://example.com/a/b");
        QTest::newRow("bare item and fragment") << QStringLiteral("https://example.com/p?s3cr3t#access_token=s3cr3t")
                                                << QStringLiteral("https://example.com/p?•••");
        QTest::newRow("no query") << QStringLiteral("/api/files/download/f1") << QStringLiteral("/api/files/download/f1");
        QTest::newRow("at sign in the path") << QStringLiteral("/api/files/a@b.png") << QStringLiteral("/api/files/a@b.png");
    }
    void addresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Redact::address(text), shown);
    }
};

VELMORA_TEST(RedactTest)
#include "RedactTest.moc"
