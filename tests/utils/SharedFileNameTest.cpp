#include "support/TestRegistry.h"
#include "utils/SharedFileName.h"

#include <QTest>

class SharedFileNameTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void copyNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("copy");
        QTest::newRow("plain") << "photo.png" << "photo_1718000000000.png";
        QTest::newRow("two dots") << "report.final.pdf" << "report.final_1718000000000.pdf";
        QTest::newRow("leading dot only") << ".profile" << ".profile_1718000000000";
        QTest::newRow("no dot") << "README" << "README_1718000000000";
        QTest::newRow("trailing dot") << "odd." << "odd_1718000000000.";
        QTest::newRow("unicode") << "季度报告 2024.pdf" << "季度报告 2024_1718000000000.pdf";
        QTest::newRow("a path: last segment") << "/etc/passwd" << "passwd_1718000000000";
        QTest::newRow("climbing up") << "../../.ssh/authorized_keys" << "authorized_keys_1718000000000";
        QTest::newRow("backslashes") << "..\\..\\boot.ini" << "boot_1718000000000.ini";
        QTest::newRow("control characters") << "a\nb\tc\x01.txt" << "abc_1718000000000.txt";
        QTest::newRow("direction override") << QString("evil\u202Egpj.exe") << "evilgpj_1718000000000.exe";
        QTest::newRow("empty") << "" << "shared_file_1718000000000";
        QTest::newRow("dot") << "." << "shared_file_1718000000000";
        QTest::newRow("dot dot") << ".." << "shared_file_1718000000000";
        QTest::newRow("ends in a separator") << "folder/" << "shared_file_1718000000000";
        QTest::newRow("only controls") << "\n\r" << "shared_file_1718000000000";
    }
    void copyNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, copy);
        QCOMPARE(SharedFileName::copyName(name, 1718000000000), copy);
        QVERIFY(!SharedFileName::safeName(name).contains(u'/'));
    }
};

VELMORA_TEST(SharedFileNameTest)
#include "SharedFileNameTest.moc"
