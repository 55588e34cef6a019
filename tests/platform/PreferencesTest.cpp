#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "platform/StorageAlerts.h"
#include "utils/Log.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestRegistry.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <sys/stat.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The owner, group and other bits as the file system holds them (QFile adds "User" bits
// for whoever asks).
QFileDevice::Permissions modeOf(const QString &path)
{
    constexpr QFileDevice::Permissions userBits =
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    return QFile::permissions(path) & ~userBits;
}

ino_t inodeOf(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

} // namespace

class PreferencesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        TestEnvironment::wipeAppData();
        StorageAlerts::instance().reset();
    }

    void tokenFilesAreThisUsersOnly()
    {
        // The data directory and every file holding the token: owner only, whatever the umask.
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("auth_token"), QStringLiteral("t")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        QCOMPARE(modeOf(prefs.filePath()), ownerOnly);
        QCOMPARE(modeOf(AppPaths::dataDir()), ownerOnly | QFileDevice::ExeOwner);
        QVERIFY(prefs.setString(QStringLiteral("long"), QString(Preferences::longTextBytes, u'字')));
        QVERIFY(QCoro::waitFor(prefs.written()));
        const QDir longTexts(QFileInfo(prefs.filePath()).dir().filePath(QStringLiteral("preferences.d")));
        QCOMPARE(longTexts.entryList(QDir::Files).size(), 1);
        for (const QFileInfo &file : longTexts.entryInfoList(QDir::Files))
            QCOMPARE(modeOf(file.filePath()), ownerOnly);

        // A file left readable by an earlier version is made private when read.
        QFile::setPermissions(prefs.filePath(), ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        prefs.reload();
        QCOMPARE(modeOf(prefs.filePath()), ownerOnly);

        // The copy of an unreadable file keeps the token too.
        QFile file(prefs.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"auth_token\":\"t\"");
        file.close();
        QFile::setPermissions(prefs.filePath(), ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        prefs.reload();
        const QStringList asides = QFileInfo(prefs.filePath()).dir().entryList({QStringLiteral("preferences.json.corrupt-*")});
        QCOMPARE(asides.size(), 1);
        QCOMPARE(modeOf(QFileInfo(prefs.filePath()).dir().filePath(asides.first())), ownerOnly);
    }

    void unreadableSettingsAreAnnounced()
    {
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("auth_token"), QStringLiteral("t")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QFile file(prefs.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not json");
        file.close();
        prefs.reload();
        const QStringList alerts = StorageAlerts::instance().takePending();
        QCOMPARE(alerts.size(), 1);
        const QStringList asides = QFileInfo(prefs.filePath()).dir().entryList({QStringLiteral("preferences.json.corrupt-*")});
        QCOMPARE(asides.size(), 1);
        // The notice says where the unreadable file went.
        QVERIFY2(alerts.first().contains(asides.first()), qPrintable(alerts.first()));
    }

    // Something else than a file where a stored one belongs (a named pipe that nobody
    // writes, which a plain open waits on for ever) is told in the log and passed over;
    // the next save puts a file in its place.
    void onlyRegularFilesAreRead_data()
    {
        QTest::addColumn<bool>("longText");
        QTest::newRow("the settings") << false;
        QTest::newRow("a long text of its own") << true;
    }
    void onlyRegularFilesAreRead()
    {
        QFETCH(bool, longText);
        auto &prefs = Preferences::instance();
        const QString key = QStringLiteral("note");
        QVERIFY(prefs.setString(key, longText ? QString(100000, u'x') : QStringLiteral("short")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QString path = prefs.filePath();
        if (longText) {
            const QDir dir(QFileInfo(prefs.filePath()).dir().filePath(QStringLiteral("preferences.d")));
            const QStringList files = dir.entryList(QDir::Files);
            QCOMPARE(files.size(), 1);
            path = dir.filePath(files.first());
        }
        QVERIFY(QFile::remove(path));
        const TestFiles::UnwrittenPipe pipe(path);
        QVERIFY(pipe.isValid());

        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        prefs.reload();
        const std::optional<QString> value = prefs.getString(key);
        Log::setCaptureSink(nullptr);
        QVERIFY(!pipe.heldAReader());
        QVERIFY(!value);
        QVERIFY2(!lines.filter(QStringLiteral(": 不是普通文件")).isEmpty(), qPrintable(lines.join('\n')));
        if (!longText) {
            // The settings start anew, and the next save makes them a file again.
            QCOMPARE(StorageAlerts::instance().takePending().size(), 1);
            QVERIFY(prefs.setString(key, QStringLiteral("again")));
            QVERIFY(QCoro::waitFor(prefs.written()));
            QVERIFY(QFileInfo(path).isFile());
        }
    }

    void failingSavesAreAnnouncedOncePerCause()
    {
        // The store's file cannot be replaced (its name is taken by a directory): every
        // save fails, the user hears of it once.
        auto &prefs = Preferences::instance();
        QVERIFY(QDir().mkpath(prefs.filePath()));
        QSignalSpy alerted(&StorageAlerts::instance(), &StorageAlerts::alerted);
        prefs.setString(QStringLiteral("a"), QStringLiteral("1"));
        QVERIFY(!QCoro::waitFor(prefs.written()));
        prefs.setString(QStringLiteral("b"), QStringLiteral("2"));
        QVERIFY(!QCoro::waitFor(prefs.written()));
        prefs.setString(QStringLiteral("long"), QString(Preferences::longTextBytes, u'字'));
        prefs.setBool(QStringLiteral("c"), true);
        QVERIFY(!QCoro::waitFor(prefs.written()));
        QCOMPARE(alerted.size(), 1);
        QVERIFY(!alerted.first().first().toString().isEmpty());
        QCOMPARE(StorageAlerts::instance().takePending().size(), 1);
        QDir(prefs.filePath()).removeRecursively();
        prefs.setString(QStringLiteral("a"), QStringLiteral("1"));
        QVERIFY(QCoro::waitFor(prefs.written()));
    }

    void staleTemporaryFilesAreRemovedAtStart()
    {
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("long"), QString(Preferences::longTextBytes, u'字')));
        QVERIFY(QCoro::waitFor(prefs.written()));
        const QDir dataDir = QFileInfo(prefs.filePath()).dir();
        const QDir longTexts(dataDir.filePath(QStringLiteral("preferences.d")));
        const auto touch = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write("partial") > 0;
        };
        // What saves killed between writing and renaming leave, and what is not theirs.
        QVERIFY(touch(dataDir.filePath(QStringLiteral("preferences.json.Ab3xYz"))));
        QVERIFY(touch(longTexts.filePath(QStringLiteral("0123abcd.txt.Qw9Er1"))));
        QVERIFY(touch(dataDir.filePath(QStringLiteral("notes.txt.Ab3xYz"))));
        QVERIFY(touch(dataDir.filePath(QStringLiteral("preferences.json.corrupt-1700000000000"))));
        prefs.reload();
        QVERIFY(!dataDir.exists(QStringLiteral("preferences.json.Ab3xYz")));
        QVERIFY(!longTexts.exists(QStringLiteral("0123abcd.txt.Qw9Er1")));
        QVERIFY(dataDir.exists(QStringLiteral("notes.txt.Ab3xYz")));
        QVERIFY(dataDir.exists(QStringLiteral("preferences.json.corrupt-1700000000000")));
        QCOMPARE(longTexts.entryList(QDir::Files).size(), 1);
        QVERIFY(prefs.getString(QStringLiteral("long")).has_value());
    }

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

    void longTextsLiveInTheirOwnFile()
    {
        auto &prefs = Preferences::instance();
        const QString longText = QString(Preferences::longTextBytes, u'字') + QStringLiteral("\"end\"");
        QVERIFY(prefs.setString(QStringLiteral("backup_chat_group_a/../b"), longText));
        QVERIFY(prefs.setString(QStringLiteral("small"), QStringLiteral("v")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QVERIFY(QFileInfo(prefs.filePath()).size() < 1024);
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_group_a/../b")).value_or(QString()), longText);
        QVERIFY(prefs.containsKey(QStringLiteral("backup_chat_group_a/../b")));
        const QDir dir(QFileInfo(prefs.filePath()).dir().filePath(QStringLiteral("preferences.d")));
        QCOMPARE(dir.entryList(QDir::Files).size(), 1);

        QVERIFY(prefs.setUtf8String(QStringLiteral("backup_chat_group_a/../b"), QByteArray("short")));
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_group_a/../b")).value_or(QString()), QStringLiteral("short"));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QCOMPARE(dir.entryList(QDir::Files).size(), 0);
        QVERIFY(prefs.setString(QStringLiteral("long"), longText));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QVERIFY(prefs.remove(QStringLiteral("long")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QCOMPARE(dir.entryList(QDir::Files).size(), 0);
        QVERIFY(!prefs.getString(QStringLiteral("long")));
    }

    // A long text set again under its key writes its own file alone: preferences.json,
    // which only names that file, is not replaced again (a conversation's every save
    // sets its copy).
    void longTextSetAgainWritesOnlyItsFile()
    {
        auto &prefs = Preferences::instance();
        const QByteArray first = QString(Preferences::longTextBytes, u'甲').toUtf8();
        const QByteArray second = QString(Preferences::longTextBytes, u'乙').toUtf8();
        QVERIFY(QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("backup_chat_g"), first)));
        const QByteArray settings = readFile(prefs.filePath());
        // A replaced file is another one: a new inode, whatever its content.
        const ino_t before = inodeOf(prefs.filePath());
        QVERIFY(before != 0);

        QVERIFY(QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("backup_chat_g"), second)));
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_g")).value_or(QString()).toUtf8(), second);
        QCOMPARE(inodeOf(prefs.filePath()), before);
        QCOMPARE(readFile(prefs.filePath()), settings);
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_g")).value_or(QString()).toUtf8(), second);

        // A change of what preferences.json holds still replaces it.
        QVERIFY(QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("small"), QByteArray("v"))));
        QVERIFY(inodeOf(prefs.filePath()) != before);
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_g")).value_or(QString()).toUtf8(), second);
    }

    // A long text that a file of the caller holds becomes a second name of that file:
    // read from it meanwhile, kept after the file goes, never written a second time.
    void longTextOfAFileIsLinked()
    {
        auto &prefs = Preferences::instance();
        const QDir dataDir = QFileInfo(prefs.filePath()).dir();
        QVERIFY(dataDir.mkpath(QStringLiteral(".")));
        const QString source = dataDir.filePath(QStringLiteral("source.json"));
        const QByteArray text = QString(Preferences::longTextBytes, u'丙').toUtf8();
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        QCoro::Task<bool> setting = prefs.setLongTextOfFileInBackground(QStringLiteral("backup_chat_f"), source, text.size());
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_f")).value_or(QString()).toUtf8(), text);
        QVERIFY(QCoro::waitFor(std::move(setting)));
        const QString own = dataDir.filePath(QStringLiteral("preferences.d/"))
            + QCryptographicHash::hash("backup_chat_f", QCryptographicHash::Sha1).toHex() + QStringLiteral(".txt");
        QCOMPARE(inodeOf(own), inodeOf(source));
        QCOMPARE(modeOf(own), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(QFile::remove(source));
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_f")).value_or(QString()).toUtf8(), text);

        // A file that is not what the caller said (changed meanwhile): not kept.
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text.left(text.size() - 3));
        }
        QVERIFY(!QCoro::waitFor(prefs.setLongTextOfFileInBackground(QStringLiteral("backup_chat_g"), source, text.size())));
        QVERIFY(!prefs.containsKey(QStringLiteral("backup_chat_g")));
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_f")).value_or(QString()).toUtf8(), text);
        StorageAlerts::instance().reset();
    }

    // The file a long text lives in is named by the preferences file; a name that
    // climbs out of preferences.d reads nothing and removes nothing there.
    void longTextNamesStayInTheirDirectory()
    {
        auto &prefs = Preferences::instance();
        const QDir dataDir = QFileInfo(prefs.filePath()).dir();
        QVERIFY(dataDir.mkpath(QStringLiteral(".")));
        QFile outside(dataDir.filePath(QStringLiteral("outside.txt")));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.write("secret");
        outside.close();
        QFile file(prefs.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"k":{"$file":"../outside.txt"}})");
        file.close();
        prefs.reload();
        QVERIFY(!prefs.getString(QStringLiteral("k")));
        QVERIFY(prefs.setString(QStringLiteral("k"), QStringLiteral("v")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QCOMPARE(readFile(outside.fileName()), QByteArray("secret"));
    }

    // A save replaces a link in the settings file's place; what it pointed at stays.
    void savesReplaceALink()
    {
        auto &prefs = Preferences::instance();
        const QDir dataDir = QFileInfo(prefs.filePath()).dir();
        QVERIFY(dataDir.mkpath(QStringLiteral(".")));
        const QString outside = dataDir.filePath(QStringLiteral("outside.json"));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        QVERIFY(QFile::link(outside, prefs.filePath()));
        prefs.reload();
        QVERIFY(prefs.setString(QStringLiteral("k"), QStringLiteral("v")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QCOMPARE(readFile(outside), QByteArray("{}"));
        QVERIFY(!QFileInfo(prefs.filePath()).isSymLink());
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("k")).value_or(QString()), QStringLiteral("v"));
    }

    void longTextsWrittenInTheBackground()
    {
        auto &prefs = Preferences::instance();
        const QByteArray longText = QString(Preferences::longTextBytes, u'字').toUtf8();
        QVERIFY(QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("backup_chat_g"), longText)));
        QVERIFY(QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("small"), QByteArray("小"))));
        QVERIFY(QFileInfo(prefs.filePath()).size() < 1024);
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("backup_chat_g")).value_or(QString()).toUtf8(), longText);
        QCOMPARE(prefs.getString(QStringLiteral("small")).value_or(QString()), QStringLiteral("小"));

        // preferences.d cannot be made: the write fails and the earlier value stays.
        const QString directory = QFileInfo(prefs.filePath()).dir().filePath(QStringLiteral("preferences.d"));
        QVERIFY(QDir(directory).removeRecursively());
        QFile blocker(directory);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!QCoro::waitFor(prefs.setUtf8StringInBackground(QStringLiteral("other"), longText)));
        QVERIFY(!prefs.containsKey(QStringLiteral("other")));
    }

    // A setter neither encodes nor writes on the event loop: the value reads back at
    // once, the file follows once the loop turns, and what was set in one turn goes
    // out in one write.
    void writesLeaveTheEventLoop()
    {
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("first"), QStringLiteral("1")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        const QByteArray before = readFile(prefs.filePath());
        for (int i = 0; i < 200; ++i)
            QVERIFY(prefs.setString(QStringLiteral("key %1").arg(i), QString(200, u'値')));
        QVERIFY(prefs.setString(QStringLiteral("first"), QStringLiteral("2")));
        QCOMPARE(prefs.getString(QStringLiteral("first")).value_or(QString()), QStringLiteral("2"));
        QCOMPARE(readFile(prefs.filePath()), before);
        QVERIFY(QCoro::waitFor(prefs.written()));
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("first")).value_or(QString()), QStringLiteral("2"));
        QCOMPARE(prefs.keys().size(), 201);
        QCOMPARE(prefs.getString(QStringLiteral("key 199")).value_or(QString()), QString(200, u'値'));
    }

    // A write that fails undoes what it carried, as a refused setter would have; what
    // was already on disk stays, and written() says so.
    void failedWriteIsNotKept()
    {
        auto &prefs = Preferences::instance();
        QVERIFY(prefs.setString(QStringLiteral("kept"), QStringLiteral("old")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        QVERIFY(QFile::remove(prefs.filePath()));
        QVERIFY(QDir().mkpath(prefs.filePath()));
        QVERIFY(prefs.setString(QStringLiteral("kept"), QStringLiteral("new")));
        QVERIFY(prefs.setString(QStringLiteral("added"), QStringLiteral("v")));
        QCOMPARE(prefs.getString(QStringLiteral("added")).value_or(QString()), QStringLiteral("v"));
        QVERIFY(!QCoro::waitFor(prefs.written()));
        QCOMPARE(prefs.getString(QStringLiteral("kept")).value_or(QString()), QStringLiteral("old"));
        QVERIFY(!prefs.containsKey(QStringLiteral("added")));
        QVERIFY(QDir(prefs.filePath()).removeRecursively());
        QVERIFY(prefs.setString(QStringLiteral("added"), QStringLiteral("again")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        prefs.reload();
        QCOMPARE(prefs.getString(QStringLiteral("added")).value_or(QString()), QStringLiteral("again"));
        QCOMPARE(prefs.getString(QStringLiteral("kept")).value_or(QString()), QStringLiteral("old"));
    }

    // Each write brings just the keys changed since the one before it: what changes
    // while a write is under way (set, set again, removed) goes out in the next one,
    // with everything written earlier still in the file.
    void changesDuringAWriteReachTheFile()
    {
        auto &prefs = Preferences::instance();
        for (int i = 0; i < 50; ++i)
            QVERIFY(prefs.setString(QStringLiteral("early %1").arg(i), QStringLiteral("v%1").arg(i)));
        QVERIFY(prefs.setString(QStringLiteral("gone"), QStringLiteral("soon")));
        QVERIFY(QCoro::waitFor(prefs.written()));
        for (int round = 0; round < 20; ++round) {
            QVERIFY(prefs.setInt(QStringLiteral("round"), round));
            QVERIFY(prefs.setString(QStringLiteral("text %1").arg(round % 3), QString(round * 100, u'字')));
            if (round == 7)
                QVERIFY(prefs.remove(QStringLiteral("gone")));
            if (round == 9)
                QVERIFY(prefs.setString(QStringLiteral("gone"), QStringLiteral("back")));
            if (round == 12)
                QVERIFY(prefs.remove(QStringLiteral("gone")));
            // One turn of the event loop: the write of this round starts while the
            // previous one may still be under way.
            QCoreApplication::processEvents();
        }
        QVERIFY(QCoro::waitFor(prefs.written()));
        const QStringList keys = prefs.keys();
        prefs.reload();
        QCOMPARE(prefs.keys(), keys);
        QCOMPARE(prefs.getInt(QStringLiteral("round")).value_or(-1), 19);
        QVERIFY(!prefs.containsKey(QStringLiteral("gone")));
        for (int round = 17; round < 20; ++round)
            QCOMPARE(prefs.getString(QStringLiteral("text %1").arg(round % 3)).value_or(QString()), QString(round * 100, u'字'));
        QCOMPARE(prefs.getString(QStringLiteral("early 49")).value_or(QString()), QStringLiteral("v49"));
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
