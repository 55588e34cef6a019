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

    // A copy's name keeps within a file name (255 bytes) whatever the shared name's
    // length: the stem is cut on a character boundary and marked with a hash of the whole
    // name, the stamp and the extension stay.
    void longNamesFit_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("244 ASCII characters") << QString(240, u'n') + ".pdf" << ".pdf";
        QTest::newRow("82 CJK characters") << QString(82, u'文') << "";
        QTest::newRow("CJK with an extension") << QString(80, u'季') + ".jpeg" << ".jpeg";
        QTest::newRow("emoji") << QString(60, u'x') + QString::fromUtf8("😀").repeated(48) << "";
        QTest::newRow("an extension too long to be one") << "a." + QString(300, u'e') << "";
    }
    void longNamesFit()
    {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        const QString copy = SharedFileName::copyName(name, 1718000000000);
        QVERIFY2(copy.toUtf8().size() <= SharedFileName::maxFileNameBytes, qPrintable(QString::number(copy.toUtf8().size())));
        QVERIFY(copy.endsWith("_1718000000000" + extension));
        QCOMPARE(QString::fromUtf8(copy.toUtf8()), copy); // no half character
        QVERIFY(copy != SharedFileName::copyName(name + "x", 1718000000000));
    }
};

VELMORA_TEST(SharedFileNameTest)
#include "SharedFileNameTest.moc"
