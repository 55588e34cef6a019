#include "platform/Preferences.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTest>

class PreferencesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { TestEnvironment::wipeAppData(); }

    void keepsValuesAcrossReload()
    {
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("auth_token"), QStringLiteral("t")));
        QVERIFY(prefs.setStringList(QStringLiteral("list"), {QStringLiteral("a"), QStringLiteral("中文")}));
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("auth_token")).value_or(QString()), QStringLiteral("t"));
        QCOMPARE(prefs.getStringList(QStringLiteral("list")).value_or(QStringList()),
                 QStringList({QStringLiteral("a"), QStringLiteral("中文")}));
        QVERIFY(prefs.remove(QStringLiteral("auth_token")));
        prefs.reload();
        QVERIFY(!prefs.getString(QStringLiteral("auth_token")));
        QVERIFY(!prefs.getString(QStringLiteral("list"))); // wrong type reads as absent
    }

    void movesUnreadableFileAside()
    {
        auto &prefs = Preferences::instance();
        QFile file(prefs.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{not json");
        file.close();
        prefs.reload();
        QVERIFY(prefs.keys().isEmpty());
        const QStringList aside = QFileInfo(prefs.filePath()).dir().entryList({QStringLiteral("preferences.json.corrupt-*")});
        QCOMPARE(aside.size(), 1);
        QVERIFY(prefs.setString(QStringLiteral("k"), QStringLiteral("v")));
        QFile kept(QFileInfo(prefs.filePath()).dir().filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{not json"));
    }
};

VELMORA_TEST(PreferencesTest)
#include "PreferencesTest.moc"
