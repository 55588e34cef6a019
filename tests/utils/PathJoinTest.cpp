/*
 * Checks that a file name from elsewhere is reduced to one plain segment below a directory, or
 * refused when nothing usable is left.
 */
#include "support/TestRegistry.h"
#include "utils/PathJoin.h"

#include <QTest>

class PathJoinTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void joins_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("joined"); // empty: refused
        QTest::newRow("plain") << "photo.png" << "/cache/photo.png";
        QTest::newRow("unicode") << "季度报告 2024.pdf" << "/cache/季度报告 2024.pdf";
        // Only the part after the last separator is kept, and a backslash counts as one on this
        // platform too.
        QTest::newRow("climbing up") << "../../../.ssh/id_rsa" << "/cache/id_rsa";
        QTest::newRow("absolute") << "/etc/passwd" << "/cache/passwd";
        QTest::newRow("backslashes") << "..\\..\\boot.ini" << "/cache/boot.ini";
        QTest::newRow("control characters") << "a\nb\tc\x01.txt" << "/cache/abc.txt";
        // The length is given because the NUL would otherwise end the string after "x".
        QTest::newRow("NUL") << QString::fromUtf8("x\0.txt", 6) << "/cache/x.txt";
        QTest::newRow("direction override") << QString("evil\u202Egpj.exe") << "/cache/evilgpj.exe";
        QTest::newRow("leading dot") << ".bashrc" << "/cache/.bashrc";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("ends in dot dot") << "a/b/.." << "";
        QTest::newRow("ends in a separator") << "folder/" << "";
        QTest::newRow("only controls") << "\n\r" << "";
        // Removing the newline leaves "..", so the check for dots has to follow the removal.
        QTest::newRow("controls around dot dot") << ".\n." << "";
    }
    void joins()
    {
        QFETCH(QString, name);
        QFETCH(QString, joined);
        QCOMPARE(PathJoin::join(QStringLiteral("/cache"), name).value_or(QString()), joined);
        // join's refusal and an empty result look alike above; this checks that safeSegment itself
        // returns no value.
        QCOMPARE(PathJoin::safeSegment(name).has_value(), !joined.isEmpty());
    }
};

VELMORA_TEST(PathJoinTest)
#include "PathJoinTest.moc"
