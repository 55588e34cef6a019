/*
 * Drives the local store for chat messages and cached files through its public calls, then checks
 * its answers against the files, preference keys, signals and log lines it leaves behind. Tests
 * block on the store's coroutines with QCoro::waitFor, which keeps the event loop running while
 * pool threads read and write. The store is a process-wide singleton, so init wipes the data
 * directory before every row, and a test that needs a fresh start resets the instance itself.
 * Files are often planted or damaged directly on disk, which makes it matter what the store still
 * remembers at that moment. Time-dependent cases run under a manual clock.
 */
#include "config/PreferenceKeys.h"
#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "platform/StorageAlerts.h"
#include "services/LocalStorageService.h"
#include "support/ManualClock.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestRegistry.h"
#include "utils/FileKind.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/WorkPool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <stdexcept>

#include <sys/stat.h>

#include <qcoro/qcorotask.h>

namespace {

// The folder name is spelled out here instead of being asked of the store, so a store that moved
// its files would fail these tests rather than carry them along.
QString chatDir()
{
    return AppPaths::dataDir() + QStringLiteral("/chat_data");
}

QString cacheDir()
{
    return AppPaths::dataDir() + QStringLiteral("/files_cache");
}

// Gives empty bytes for a missing or unreadable file as well as for an empty one. Where the
// difference matters, the tests check QFileInfo::exists too.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders, then truncates and rewrites in place: an existing file keeps its
// inode, and a link is followed to its target. A failed QVERIFY in here returns only from this
// helper; the calling test is marked failed but runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A conversation's JSON text of records with the given ids.
QByteArray conversationJson(const QStringList &ids)
{
    // QJsonObject writes its keys sorted, so each record comes out as id, text, timestamp. The
    // rows that cut or damage the text by searching it rely on the id standing first.
    QJsonArray array;
    for (const QString &id : ids)
        array.append(QJsonObject{{"id", id}, {"text", "消息 " + id}, {"timestamp", "2024-01-15T10:00:00.000Z"}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Order and duplicates are kept, so comparing two results checks the sequence of the records and
// not just which ones are there.
QStringList idsOf(const ChatMessageList &messages)
{
    QStringList ids;
    for (const ChatMessageRecord &message : messages)
        ids.append(message.value("id").toString());
    return ids;
}

// Gives 0 when stat fails, so two equal results alone do not prove that both files exist. stat
// also follows symbolic links; the test that uses this tells a hard link apart by removing the
// file and still getting its text back.
ino_t inodeOf(const QString &path)
{
    struct stat status{};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The owner, group and other bits as the file system holds them.
QFileDevice::Permissions modeOf(const QString &path)
{
    // Qt reports the rights of the current user as well as those of the owner. A file of mode 0600
    // owned by the running user reads as ReadOwner, WriteOwner, ReadUser and WriteUser; masking
    // the user bits leaves the first two, which can be compared with a fixed value.
    constexpr QFileDevice::Permissions userBits =
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    return QFile::permissions(path) & ~userBits;
}

// Matches the set-aside files of every conversation, not of one, and gives an empty list when the
// chat directory does not exist.
QStringList asideFiles()
{
    return QDir(chatDir()).entryList({QStringLiteral("*.corrupt-*")}, QDir::Files);
}

// The store holds the mapping once read: one written underneath is read afresh.
void writeMapping(const QJsonObject &mapping)
{
    writeFile(cacheDir() + "/file_mapping.json", QJsonDocument(mapping).toJson(QJsonDocument::Compact));
    LocalStorageService::instance().forgetFileMapping();
}

// What the mapping file holds once the store's writes have landed.
QJsonObject readMapping()
{
    QCoro::waitFor(LocalStorageService::instance().flushFileMapping());
    // Text that is no JSON object comes back as an empty object, the same as an empty mapping.
    // Tests that care about a broken file read its bytes instead.
    return QJsonDocument::fromJson(readFile(cacheDir() + "/file_mapping.json")).object();
}

} // namespace

// Qt Test runs the private slots, pairing each one with the slot of the same name plus _data that
// supplies its rows; the pairing goes by name, so the two need not stand next to each other. init
// and cleanup surround every row, which is why no row may count on files or log lines of an
// earlier one.
class LocalStorageServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The sink goes in last: what the wipe itself logs does not reach m_lines, so a later
        // search of the log finds lines of the current row only.
        TestEnvironment::wipeAppData();
        StorageAlerts::instance().reset();
        m_lines.clear();
        Log::setCaptureSink([this](const QString &line) { m_lines.append(line); });
    }
    // Qt Test calls this after a failed row too. The sink holds a pointer to this object, so it
    // must not stay installed once the tests are over.
    void cleanup() { Log::setCaptureSink(nullptr); }

    // The rows fix the order in which a conversation is looked for: its file, then the
    // backup_chat_ key, then the chat_messages_ key. A damaged file does not simply lose its turn:
    // the records that still parse are kept and a copy only fills in what is missing.
    void loadPrecedence_data()
    {
        QTest::addColumn<QByteArray>("file");   // empty: no file
        QTest::addColumn<QByteArray>("backup"); // empty: no key
        QTest::addColumn<QByteArray>("legacy");
        QTest::addColumn<QStringList>("expected");
        // True when the load is expected to move the file away under a .corrupt- name before going
        // on.
        QTest::addColumn<bool>("keptAside");
        const QByteArray a = conversationJson({"a1", "a2"});
        const QByteArray b = conversationJson({"b1"});
        const QByteArray c = conversationJson({"c1", "c2", "c3"});
        QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray() << QStringList() << false;
        QTest::newRow("file wins") << a << b << c << QStringList{"a1", "a2"} << false;
        QTest::newRow("backup before legacy") << QByteArray() << b << c << QStringList{"b1"} << false;
        QTest::newRow("legacy") << QByteArray() << QByteArray() << c << QStringList{"c1", "c2", "c3"} << false;
        // The text ends inside its first record, so nothing of a1 can be saved and the answer is
        // the backup alone.
        QTest::newRow("corrupt file, backup") << QByteArray("[{\"id\":\"a1\"") << b << QByteArray()
                                              << QStringList{"b1"} << true;
        QTest::newRow("corrupt file alone") << QByteArray("not json") << QByteArray() << QByteArray() << QStringList()
                                            << true;
        // Valid JSON is not enough: an array without a single object counts as unreadable, is set
        // aside, and the search goes on to the next source.
        QTest::newRow("file of non-objects, legacy") << QByteArray("[1,2]") << QByteArray() << c
                                                     << QStringList{"c1", "c2", "c3"} << true;
        // No file exists here, so there is nothing to set aside; a preference copy that does not
        // parse is passed over.
        QTest::newRow("broken backup, legacy") << QByteArray() << QByteArray("{") << c
                                               << QStringList{"c1", "c2", "c3"} << false;
        // A long conversation cut short: what parses of it stays, the shorter copy adds
        // what the file lacks.
        QStringList many;
        for (int i = 0; i < 400; ++i)
            many.append(QStringLiteral("m%1").arg(i));
        const QByteArray full = conversationJson(many);
        // Searching for the id with both its quotes finds the id field of record 300 and not its
        // text. Keeping three more bytes ends the text at "m3 inside that id, so records m0 to
        // m299 are whole and m300 is lost.
        const QByteArray cut = full.left(full.indexOf("\"m300\"") + 3);
        // 300 records survive in the file. The backup holds m0, m1 and b1; the first two are
        // already there, so only b1 is added, at the end, which makes 301.
        QStringList recovered = many.mid(0, 300);
        QTest::newRow("truncated file, short backup")
            << cut << conversationJson({"m0", "m1", "b1"}) << QByteArray() << (recovered << "b1") << true;
        // A stretch of NULs (a damaged disk block) inside a record: that record is lost,
        // the others are kept, and nothing invalid is written back.
        QByteArray damaged = conversationJson({"n1", "n2", "n3"});
        // The two Chinese characters take three bytes each in UTF-8 and the space one, seven in
        // all. Putting seven NULs in their place keeps the length of the text and leaves the
        // neighbouring records untouched.
        damaged.replace(damaged.indexOf("消息 n2"), 7, QByteArray(7, '\0'));
        QTest::newRow("NUL-damaged file") << damaged << QByteArray() << QByteArray() << QStringList{"n1", "n3"} << true;
    }
    void loadPrecedence()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, backup);
        QFETCH(QByteArray, legacy);
        QFETCH(QStringList, expected);
        QFETCH(bool, keptAside);
        const QString id = QStringLiteral("group_7");
        const QString path = chatDir() + "/chat_group_7.json";
        // An empty column stands for a source that does not exist, so nothing is written for it;
        // an empty file or key would be a different case.
        if (!file.isEmpty())
            writeFile(path, file);
        if (!backup.isEmpty())
            Preferences::instance().setString("backup_chat_" + id, QString::fromUtf8(backup));
        if (!legacy.isEmpty())
            Preferences::instance().setString("chat_messages_" + id, QString::fromUtf8(legacy));

        // The caller's work beside the read runs on the reading thread, with the very
        // records answered, and only for records the file gave.
        struct Seen
        {
            QMutex mutex;
            ChatMessageList records;
            QThread *thread = nullptr;
        };
        // The callback shares ownership, so the record of what was seen lives as long as the store
        // holds the callback, even if the test has returned early.
        auto seen = std::make_shared<Seen>();
        const ChatMessageList loaded =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages(id, [seen](const ChatMessageList &records) {
                const QMutexLocker lock(&seen->mutex);
                seen->records = records;
                seen->thread = QThread::currentThread();
            }));
        QCOMPARE(idsOf(loaded), expected);
        // This holds for the row with nothing stored as well: a load creates the chat directory.
        // Measuring the sizes does not, as storageSizes checks.
        QVERIFY(QFileInfo(chatDir()).isDir());
        {
            const QMutexLocker lock(&seen->mutex);
            // True for the row "file wins" alone. In the others the records come from a copy or
            // from a repaired file, and the callback must not have run, which leaves the thread
            // pointer null.
            const bool fromFile = !file.isEmpty() && !keptAside;
            QCOMPARE(seen->thread != nullptr, fromFile);
            if (fromFile) {
                QVERIFY(seen->thread != QThread::currentThread());
                // Compares the addresses of the list data, not the contents. Equal addresses mean
                // that the callback and the caller share one implicitly shared list, so nothing
                // was copied or decoded twice.
                QCOMPARE(seen->records.constData(), loaded.constData());
            }
        }

        if (keptAside) {
            QCOMPARE(asideFiles().size(), 1);
            // What is set aside is the original file byte for byte, so nothing of a damaged
            // conversation is lost by the repair.
            QCOMPARE(readFile(chatDir() + u'/' + asideFiles().constFirst()), file);
            QVERIFY(m_lines.join('\n').contains("加载聊天消息失败: "));
        } else {
            QVERIFY(asideFiles().isEmpty());
        }
        // Covers the rows answered from a copy and those where the file was only partly readable,
        // such as the NUL-damaged one, which has no copy at all. In each of them the load writes
        // the result back, so the next load finds a readable file.
        if (!expected.isEmpty() && (file.isEmpty() || keptAside)) {
            // Restored from a copy: the file holds what was answered, the preference copy its exact text.
            const QByteArray stored = readFile(path);
            QCOMPARE(idsOf(chatMessagesFromJson(QJsonDocument::fromJson(stored).array())), expected);
            QVERIFY(chatMessagesFromJsonText(stored)); // strict JSON: no raw control characters
            QCOMPARE(Preferences::instance().getString("backup_chat_" + id).value_or(QString()).toUtf8(), stored);
        }
        // A load reads the older key but neither rewrites nor removes it, even when the
        // conversation was restored from it.
        if (!legacy.isEmpty())
            QCOMPARE(Preferences::instance().getString("chat_messages_" + id).value_or(QString()).toUtf8(), legacy);
    }

    // The last records of a conversation's text, found from its end: strings that hold
    // brackets, quotes and backslashes, nested values and white space between records
    // do not mislead the walk; a text that does not end as an array of objects gives none.
    void lastElementsOfATextAreFoundFromItsEnd_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("ids"); // of the elements from the start found; none: no start

        // A quote ends a JSON string only when an even number of backslashes stands before it. In
        // record 4 the inner quote follows three backslashes and belongs to the text, while the
        // last one follows two and closes it. Record 3 closes after two as well, and then nests an
        // object in an array in an object.
        const QByteArray tricky =
            "[{\"id\":\"1\",\"text\":\"}]{[,\"},{\"id\":\"2\",\"text\":\"a \\\"quoted\\\" },{\"},"
            "{\"id\":\"3\",\"text\":\"ends in a backslash \\\\\",\"o\":{\"k\":[1,{\"x\":\"]\"}]}},"
            "{\"id\":\"4\",\"text\":\"\\\\\\\"}\\\\\"} ]\n";
        QTest::newRow("two of four") << tricky << 2 << QStringList{"3", "4"};
        QTest::newRow("one") << tricky << 1 << QStringList{"4"};
        QTest::newRow("all four") << tricky << 4 << QStringList{"1", "2", "3", "4"};
        // Asking for more records than exist is no error: the start found is that of the first
        // record.
        QTest::newRow("more than there are") << tricky << 9 << QStringList{"1", "2", "3", "4"};
        QTest::newRow("white space between")
            << QByteArray("[ {\"id\":\"a\"} ,\n {\"id\":\"b\"}\n]") << 1 << QStringList{"b"};
        // Every byte of a multi-byte UTF-8 character is 0x80 or higher, so none of them can be
        // taken for an ASCII bracket, quote or backslash by a walk over bytes.
        QTest::newRow("Chinese and emoji")
            << QByteArray("[{\"id\":\"甲\",\"text\":\"好的👌\"},{\"id\":\"乙\",\"text\":\"」】\"}]") << 1
            << QStringList{"乙"};
        QTest::newRow("empty array") << QByteArray("[]") << 1 << QStringList();
        // These texts have no closing bracket at the end, a last element that is no object, or no
        // array at all; a count of zero finds nothing either.
        QTest::newRow("cut short") << QByteArray("[{\"id\":\"1\"},{\"id\":\"2\"") << 1 << QStringList();
        QTest::newRow("bare values") << QByteArray("[{\"id\":\"1\"},2]") << 1 << QStringList();
        QTest::newRow("an object") << QByteArray("{\"id\":\"1\"}") << 1 << QStringList();
        QTest::newRow("no count") << QByteArray("[{\"id\":\"1\"}]") << 0 << QStringList();
    }

    void lastElementsOfATextAreFoundFromItsEnd()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        QFETCH(QStringList, ids);
        const std::optional<qsizetype> start = ConversationFile::lastElementsStart(text, count);
        QCOMPARE(start.has_value(), !ids.isEmpty());
        if (!start)
            return;
        // The start is the offset of the first wanted record and the text after it still carries
        // the closing bracket, so one opening bracket in front makes it a complete array again.
        const ConversationFile::DecodedConversation tail =
            ConversationFile::decodeConversation(QByteArray("[") + text.mid(*start));
        QVERIFY2(tail.error.isEmpty(), qPrintable(tail.error));
        QCOMPARE(idsOf(tail.messages), ids);
        // The records as the whole text's decode gives them.
        const ChatMessageList whole = ConversationFile::decodeConversation(text).messages;
        // Taken from the number of ids expected, not from the count asked for: with 9 asked of 4
        // records the slice starts at 4 - 4 = 0 and covers them all.
        QCOMPARE(tail.messages, whole.mid(whole.size() - ids.size()));
    }

    // A conversation long enough to be mapped hands its last records on first, on the
    // reading thread, before the rest is decoded; a short one hands on none.
    // Every read answers about the tail once: a long conversation's tail on the reading
    // thread before its records, nothing (an empty list) for a short, missing or damaged
    // file, so that whoever waits for a tail learns at once that none comes.
    void longConversationsHandTheirTailOnFirst_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("steps");
        // A record here takes about 120 bytes, so 4000 of them make roughly 480 KB and 40 stay
        // under 5 KB. The row "long, cut short" has the size for a tail, but its text no longer
        // ends as an array, so it must answer with an empty one.
        QTest::newRow("long") << 4000 << "whole" << QStringList{"tail", "records"};
        QTest::newRow("short") << 40 << "whole" << QStringList{"no tail", "records"};
        QTest::newRow("no file") << 0 << "none" << QStringList{"no tail"};
        QTest::newRow("long, cut short") << 4000 << "cut" << QStringList{"no tail"};
    }

    void longConversationsHandTheirTailOnFirst()
    {
        QFETCH(int, count);
        QFETCH(QString, file);
        QFETCH(QStringList, steps);
        // Each text ends in a quote, a brace and a bracket, so a search for the last records that
        // did not respect strings would go wrong in every one of them.
        ChatMessageList records;
        for (int i = 0; i < count; ++i)
            records.append(ChatMessageRecord{{"id", QStringLiteral("m%1").arg(i)},
                                             {"text", QStringLiteral("第%1条：今天的会议记录已经整理好了 \"}]").arg(i)},
                                             {"timestamp", QStringLiteral("2024-05-01T07:00:00.000Z")}});
        if (file != "none")
            QVERIFY(QCoro::waitFor(LocalStorageService::instance().saveChatMessages("group_tail", records)));
        if (file == "cut") {
            QFile stored(chatDir() + "/chat_group_tail.json");
            // The stored text ends in 000Z"}] and these are the seven bytes cut off, which leaves
            // the file ending inside the last timestamp.
            QVERIFY(stored.resize(stored.size() - 7));
        }
        // The store that wrote the file may still remember its text. A fresh instance has to read
        // it from disk, and that reading is what this test is about.
        LocalStorageService::resetInstance();

        struct Seen
        {
            QMutex mutex;
            QStringList steps;
            ChatMessageList tail;
            QThread *thread = nullptr;
        };
        auto seen = std::make_shared<Seen>();
        // This callback is for the records of an intact file only. It stays silent for a missing
        // or damaged one, which is why those rows expect a single step.
        LocalStorageService::ReadRecordsWork work([seen](const ChatMessageList &) {
            const QMutexLocker lock(&seen->mutex);
            seen->steps << "records";
        });
        work.tailCount = 100;
        // Called once per load in every row. An empty list is the message that no tail will come,
        // not that the conversation is empty.
        work.withTail = [seen](const ChatMessageList &last) {
            const QMutexLocker lock(&seen->mutex);
            seen->steps << (last.isEmpty() ? "no tail" : "tail");
            seen->tail = last;
            seen->thread = QThread::currentThread();
        };
        const ChatMessageList loaded =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_tail", std::move(work)));
        if (file == "whole")
            QCOMPARE(loaded, records);
        // The load is over by now, but the fields were written on another thread, so they are
        // still read under the lock.
        const QMutexLocker lock(&seen->mutex);
        QCOMPARE(seen->steps, steps);
        if (steps.first() == "tail") {
            QVERIFY(seen->thread != QThread::currentThread());
            // With 4000 records and a tail of 100 these are m3900 to m3999, in their stored order.
            QCOMPARE(seen->tail, records.mid(count - 100));
        }
    }

    void saveKeepsEveryKeyAndAnnounces()
    {
        // The spy has to exist before the save starts, since it records only the signals sent
        // after it was connected.
        QSignalSpy saved(&LocalStorageService::instance(), &LocalStorageService::conversationSaved);
        // Chosen for what a fixed set of fields would lose: an explicit null, a key the program
        // does not know with a nested value, an id that is a number, and a fraction.
        const ChatMessageList messages = {
            QJsonObject{{"id", "local_1"}, {"text", "你好"}, {"fileType", QJsonValue::Null},
                        {"custom", QJsonObject{{"nested", true}}}},
            QJsonObject{{"id", 42}, {"fileSize", 1024}, {"downloadProgress", 0.5}},
        };
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages("group_1", messages, "tester"));
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.at(0).at(0).toString(), QStringLiteral("group_1"));
        QCOMPARE(saved.at(0).at(1).toString(), QStringLiteral("tester"));

        const QByteArray stored = readFile(chatDir() + "/chat_group_1.json");
        // The text is compact JSON on a single line; line breaks inside a message would be stored
        // as escapes.
        QVERIFY(!stored.contains('\n'));
        QCOMPARE(Preferences::instance().getString("backup_chat_group_1").value_or(QString()).toUtf8(), stored);
        // That key is the fallback of a failed save, so a save that went well must not leave it
        // behind.
        QVERIFY(!Preferences::instance().containsKey("chat_messages_group_1"));
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_1")), messages);
    }

    // The stored text, byte for byte: a file written by earlier versions loads as it
    // did, and a save writes exactly this text for the same records (keys in order,
    // escapes, numbers, keys of later versions), into the file and the copy alike.
    void storedTextIsPinned()
    {
        // Within each record the keys stand in sorted order, whole numbers have no decimal point,
        // and characters outside ASCII are stored as they are. The last record holds what the
        // program has no use for: an unknown object, a list of links, and a numeric id of 13
        // digits that must not lose precision or turn into a string.
        const QByteArray pinned =
            "[{\"fileName\":null,\"fileSize\":null,\"fileType\":null,\"fileUrl\":null,\"id\":\"msg_1\","
            "\"isMe\":true,\"sourceDeviceId\":\"17\",\"status\":\"sent\","
            "\"text\":\"第1条消息：\\\"引号\\\" \\\\ 斜杠\\n换行\\t🙂\",\"timestamp\":\"2024-01-01T00:00:01.000Z\"},"
            "{\"downloadCompleted\":false,\"downloadProgress\":1,\"eta\":\"3s\","
            "\"fileName\":\"照片 1.jpg\","
            "\"filePath\":\"/home/u/.local/share/velmora/files_cache/p_1.jpg\","
            "\"fileSize\":1048577,\"fileType\":\"image\",\"fileUrl\":\"/api/files/00ff\","
            "\"id\":\"temp_file_1704067200000\",\"isLocalSent\":true,\"isMe\":false,"
            "\"localFilePath\":\"/home/u/p.jpg\",\"sourceDeviceId\":\"23\",\"status\":\"sending\","
            "\"text\":\"\",\"timestamp\":\"2024-01-01T00:00:02.000Z\",\"transferSpeed\":\"1.2 MB/s\","
            "\"uploadProgress\":0.25},{\"custom\":{\"a\":null,\"b\":1},\"id\":1717266605123,"
            "\"links\":[\"https://example.org\"],\"text\":\"old\"}]";
        const QJsonArray objects = QJsonDocument::fromJson(pinned).array();
        QCOMPARE(objects.size(), 3);
        auto &storage = LocalStorageService::instance();

        // Records made by the program.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_pin", chatMessagesFromJson(objects))));
        QCOMPARE(readFile(chatDir() + "/chat_group_pin.json"), pinned);
        QCOMPARE(Preferences::instance().getString("backup_chat_group_pin").value_or(QString()).toUtf8(), pinned);

        // Records read from a file written before.
        writeFile(chatDir() + "/chat_group_read.json", pinned);
        const ChatMessageList loaded = QCoro::waitFor(storage.loadChatMessages("group_read"));
        QCOMPARE(loaded.size(), objects.size());
        // Compared as JSON objects, so a key that was dropped, added or changed in type while
        // loading shows up here, one record at a time.
        for (qsizetype i = 0; i < objects.size(); ++i)
            QCOMPARE(loaded.at(i).toJson(), objects.at(i).toObject());
        // Saved again after another conversation was the last one used: written anew.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_other", {loaded.first()})));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_pin", loaded)));
        QCOMPARE(readFile(chatDir() + "/chat_group_pin.json"), pinned);
        QCOMPARE(Preferences::instance().getString("backup_chat_group_pin").value_or(QString()).toUtf8(), pinned);
    }

    // The preference copy of a long conversation is a second name of its file, not a
    // second write of its text: it holds the file's text, outlives the file and follows
    // each save.
    void copyIsASecondNameOfTheFile()
    {
        auto &storage = LocalStorageService::instance();
        ChatMessageList messages;
        // Twenty characters of three bytes give each record about 80 bytes and the conversation
        // about 4 KB, which is enough for its copy to get a file of its own in preferences.d.
        for (int i = 0; i < 50; ++i)
            messages.append(QJsonObject{{"id", "m" + QString::number(i)}, {"text", QString(20, u'字')}});
        const QString path = chatDir() + "/chat_group_link.json";
        // The file of a long preference value is named after the SHA-1 of its key in hex, so its
        // name says nothing of the conversation and has a fixed length.
        const QString copy = AppPaths::dataDir() + "/preferences.d/"
            + QCryptographicHash::hash("backup_chat_group_link", QCryptographicHash::Sha1).toHex() + ".txt";
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_link", messages)));
        QCOMPARE(readFile(copy), readFile(path));
        // Equal inodes mean one file with two names: the text is on disk once, and what is written
        // into one name in place shows under the other.
        QCOMPARE(inodeOf(copy), inodeOf(path));
        QCOMPARE(modeOf(copy), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        messages.append(QJsonObject{{"id", "new"}, {"text", "新"}});
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_link", messages)));
        // Only equality is asked for. The save may have given the conversation a new file, and
        // then the copy has to be linked to that one and not stay with the old text.
        QCOMPARE(inodeOf(copy), inodeOf(path));
        QVERIFY(readFile(copy).contains("\"new\""));

        // The file gone: the copy brings it back.
        QVERIFY(QFile::remove(path));
        // A save of another conversation in between makes the store drop what it remembered of
        // this one, so the load has to go to the disk and find the file missing.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_other", {messages.first()})));
        QCOMPARE(QCoro::waitFor(storage.loadChatMessages("group_link")), messages);
        QCOMPARE(readFile(path), readFile(copy));
    }

    // Each row blocks one of the two places a save writes to. Either is enough to make the save
    // answer false, even if the other could be written.
    void failedSaveFallsBackToLegacyKey_data()
    {
        QTest::addColumn<QString>("blocked"); // a directory in place of this file
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("legacyWritten");
        QTest::newRow("conversation file") << "chat_data/chat_group_2.json" << 1 << true;
        // A long copy goes to preferences.d, so the legacy key cannot be written either.
        QTest::newRow("preference copy") << "preferences.d" << 2000 << false;
    }
    void failedSaveFallsBackToLegacyKey()
    {
        QFETCH(QString, blocked);
        QFETCH(int, records);
        QFETCH(bool, legacyWritten);
        const QString blockedPath = AppPaths::dataDir() + u'/' + blocked;
        // A folder under the name of the conversation file cannot be replaced by a file, and a
        // plain file named preferences.d cannot hold the copies. Each row needs the obstacle of
        // the opposite kind.
        if (blocked.startsWith(QLatin1String("chat_data")))
            QDir().mkpath(blockedPath);
        else
            writeFile(blockedPath, "a file, not a directory");
        ChatMessageList messages;
        for (int i = 0; i < records; ++i)
            messages.append(QJsonObject{{"id", "m" + QString::number(i)}, {"text", QString(20, u'字')}});
        QSignalSpy saved(&LocalStorageService::instance(), &LocalStorageService::conversationSaved);
        QVERIFY(!QCoro::waitFor(LocalStorageService::instance().saveChatMessages("group_2", messages)));
        // Listeners take conversationSaved to mean that the text is stored, so a failed save must
        // not send it.
        QCOMPARE(saved.size(), 0);
        QVERIFY(m_lines.join('\n').contains("保存聊天消息失败: "));
        // The user hears of it, once, not only the log.
        QCOMPARE(StorageAlerts::instance().takePending().size(), 1);
        QVERIFY(!QCoro::waitFor(LocalStorageService::instance().saveChatMessages("group_2", messages)));
        QVERIFY(StorageAlerts::instance().takePending().isEmpty());
        const std::optional<QString> legacy = Preferences::instance().getString("chat_messages_group_2");
        if (legacyWritten) {
            // The fallback key holds the whole list, so the next load finds the conversation there
            // as its last source.
            QVERIFY(legacy);
            QCOMPARE(chatMessagesFromJson(QJsonDocument::fromJson(legacy->toUtf8()).array()), messages);
        } else {
            QVERIFY(!legacy);
            QVERIFY(m_lines.join('\n').contains("备份保存也失败: "));
        }
    }

    void interruptedSavesAreRemoved()
    {
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().saveChatMessages(
            "group_3", ChatMessageList{QJsonObject{{"id", "m1"}, {"text", "x"}}})));
        // What a save killed before its rename leaves, beside what is stored.
        writeFile(chatDir() + "/chat_group_3.json.k2Lm9Q", "[{\"id\":\"par");
        writeFile(chatDir() + "/chat_group_4.json.Zz00aB", "[");
        writeFile(chatDir() + "/chat_group_3.json.corrupt-1700000000000", "x");
        LocalStorageService::instance().removeInterruptedSaves();
        // Set-aside files also carry a suffix after .json, so the clean-up has to tell the two
        // kinds apart: what is kept for the user stays, what was never completed goes.
        QCOMPARE(QDir(chatDir()).entryList(QDir::Files),
                 (QStringList{"chat_group_3.json", "chat_group_3.json.corrupt-1700000000000"}));
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_3")).size(), 1);
    }

    void updateAddsToTheStoredText_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("expected");
        // Tells whether the store may add to the existing text or has to encode the list anew. It
        // may add only if every stored record is still there, unchanged and in its place.
        QTest::addColumn<bool>("textKept"); // the new text starts with the stored one
        const QByteArray compact = conversationJson({"a1", "a2"});
        const QByteArray spaced = "[ {\"id\":\"a1\", \"text\":\"甲\"} ,\n  {\"id\":\"a2\"}\n]\n";
        QTest::newRow("compact, append") << compact << "append" << QStringList{"a1", "a2", "b1"} << true;
        QTest::newRow("spaced, append") << spaced << "append" << QStringList{"a1", "a2", "b1"} << true;
        QTest::newRow("empty, append") << QByteArray(" [ ] ") << "append" << QStringList{"b1"} << true;
        // Nothing can be kept of a text that does not exist, so this row counts as written anew
        // although nothing was lost.
        QTest::newRow("nothing stored, append") << QByteArray() << "append" << QStringList{"b1"} << false;
        QTest::newRow("unchanged") << spaced << "same" << QStringList{"a1", "a2"} << true;
        QTest::newRow("earlier record changed") << spaced << "edit first" << QStringList{"a1", "a2", "b1"} << false;
        QTest::newRow("record removed") << compact << "drop first" << QStringList{"a2"} << false;
    }
    void updateAddsToTheStoredText()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, change);
        QFETCH(QStringList, expected);
        QFETCH(bool, textKept);
        const QString path = chatDir() + "/chat_group_9.json";
        if (!stored.isEmpty())
            writeFile(path, stored);
        const QJsonObject added{{"id", "b1"}, {"text", "新消息 \"引号\""}, {"timestamp", "2024-01-15T11:00:00.000Z"}};
        const LocalStorageService::ConversationChange update = [change, added](const ChatMessageList &messages) {
            // Changing the copy detaches it from the shared list, so the records the store passed
            // in stay as they were and it can compare old with new.
            ChatMessageList next = messages;
            if (change == QLatin1String("append")) {
                next.append(added);
            } else if (change == QLatin1String("edit first")) {
                next[0].insert("text", "改过");
                next.append(added);
            } else if (change == QLatin1String("drop first")) {
                next.removeFirst();
            }
            return next;
        };
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().updateChatMessages("group_9", update, "tester")));

        const QByteArray written = readFile(path);
        const QJsonDocument decoded = QJsonDocument::fromJson(written);
        QVERIFY(decoded.isArray());
        QCOMPARE(idsOf(chatMessagesFromJson(decoded.array())), expected);
        if (expected.contains("b1"))
            QCOMPARE(chatMessagesFromJson(decoded.array()).constLast(), added);
        if (change == QLatin1String("edit first"))
            QCOMPARE(decoded.array().at(0).toObject().value("text").toString(), QStringLiteral("改过"));
        // The stored text up to its closing bracket.
        QByteArray storedStart = stored;
        // Cuts the text back to the last character before its closing bracket. For " [ ] " this
        // drops a space, the bracket and another space and leaves " [", to which the new record is
        // added directly; for the spaced text it stops at the brace of a2.
        while (!storedStart.isEmpty() && QByteArrayView(" \n]").contains(storedStart.back()))
            storedStart.chop(1);
        QCOMPARE(written.startsWith(storedStart) && !storedStart.isEmpty(), textKept);
        // A text that could not be kept is replaced by Qt's compact encoding of the whole list, so
        // the layout of the old file is gone in this case.
        if (!textKept)
            QCOMPARE(written, QJsonDocument(decoded.array()).toJson(QJsonDocument::Compact));
        QCOMPARE(Preferences::instance().getString("backup_chat_group_9").value_or(QString()).toUtf8(), written);
    }

    void savesOfAGrowingListKeepTheirText()
    {
        auto &storage = LocalStorageService::instance();
        const auto record = [](const QString &id) {
            // The line break and the fraction have to be encoded the same way whether the record
            // is added to a text or the whole list is written at once.
            return ChatMessageRecord{{"id", id}, {"text", "消息\n" + id}, {"fileSize", 1.5}};
        };
        // Compares the file with a fresh encoding of the whole list, so a text grown over several
        // saves must not differ by a single byte from one written in one go.
        const auto expectStored = [](const QString &conversationId, const ChatMessageList &messages) {
            const QByteArray written =
                readFile(chatDir() + u'/' + LocalStorageService::conversationFileName(conversationId));
            QCOMPARE(written, QJsonDocument(chatMessagesToJson(messages)).toJson(QJsonDocument::Compact));
            QCOMPARE(Preferences::instance().getString("backup_chat_" + conversationId).value_or(QString()).toUtf8(),
                     written);
        };
        ChatMessageList first = {record("a1"), record("a2")};
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", first)));
        first.append(record("a3"));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", first)));
        expectStored("group_g", first);

        // Another conversation in between, then the first one grows again.
        const ChatMessageList other = {record("b1")};
        // The store now remembers group_h, and group_g has to grow correctly without its
        // remembered text.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_h", other)));
        first.append(record("a4"));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", first)));
        expectStored("group_g", first);
        expectStored("group_h", other);

        // An earlier record changed, one removed, then a load and one more.
        first[1].insert("text", "改过");
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", first)));
        expectStored("group_g", first);
        first.removeFirst();
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", first)));
        expectStored("group_g", first);
        ChatMessageList loaded = QCoro::waitFor(storage.loadChatMessages("group_g"));
        QCOMPARE(loaded, first);
        loaded.append(record("a5"));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", loaded)));
        expectStored("group_g", loaded);

        // A failed write leaves nothing remembered: the next save encodes the whole list.
        QVERIFY(QFile::remove(chatDir() + "/chat_group_g.json"));
        QDir().mkpath(chatDir() + "/chat_group_g.json");
        loaded.append(record("a6"));
        QVERIFY(!QCoro::waitFor(storage.saveChatMessages("group_g", loaded)));
        QVERIFY(QDir(chatDir() + "/chat_group_g.json").removeRecursively());
        // The list now differs from the last stored text by a6 and a7. A store that took a6 for
        // written would add only a7 and lose the other.
        loaded.append(record("a7"));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_g", loaded)));
        expectStored("group_g", loaded);

        // A text of another layout, read and then saved with one more record, keeps its layout.
        const QByteArray spaced = "[\n  {\"id\": \"c1\"}\n]\n";
        writeFile(chatDir() + "/chat_group_k.json", spaced);
        ChatMessageList kept = QCoro::waitFor(storage.loadChatMessages("group_k"));
        kept.append(record("c2"));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_k", kept)));
        const QByteArray written = readFile(chatDir() + "/chat_group_k.json");
        // The new record follows the last brace after a comma. The line break before the closing
        // bracket goes, while the indentation and the space after the colon stay.
        QVERIFY(written.startsWith("[\n  {\"id\": \"c1\"},{"));
        QCOMPARE(chatMessagesFromJson(QJsonDocument::fromJson(written).array()), kept);
    }

    // A conversation of a few hundred KiB is read the same way (its text left in the file):
    // each save that adds to it copies the file and adds, the second one as the first.
    void midSizeSavesAfterALoadKeepAddingToTheFile()
    {
        auto &storage = LocalStorageService::instance();
        QJsonArray array;
        // 60 texts of 2100 characters at three bytes each make 378,000 bytes, which lies between
        // the 256 KiB and 4 MiB checked below. Every record uses a different character, so a
        // mix-up of records would not go unnoticed.
        for (int i = 0; i < 60; ++i)
            array.append(QJsonObject{{"id", QStringLiteral("mid_%1").arg(i)}, {"text", QString(2100, QChar(0x4e00 + i))}});
        const QByteArray indented = QJsonDocument(array).toJson(QJsonDocument::Indented);
        QVERIFY(indented.size() > 256 * 1024 && indented.size() < 4 * 1024 * 1024);
        const QString path = chatDir() + "/chat_group_mid.json";
        writeFile(path, indented);
        QByteArray storedStart = indented;
        while (QByteArrayView(" \n]").contains(storedStart.back()))
            storedStart.chop(1);

        ChatMessageList messages = QCoro::waitFor(storage.loadChatMessages("group_mid"));
        QCOMPARE(messages.size(), 60);
        // Twice, because the first save follows a load and the second follows a save: the store
        // knows the file in a different way each time, and both must keep the original text at the
        // front.
        for (const char *id : {"new_1", "new_2"}) {
            messages.append(QJsonObject{{"id", id}});
            QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_mid", messages)));
            const QByteArray written = readFile(path);
            QCOMPARE(chatMessagesFromJson(QJsonDocument::fromJson(written).array()), messages);
            QVERIFY2(written.startsWith(storedStart), id);
        }
    }

    // A conversation of more than 4 MiB read from a file of a layout of its own: the saves
    // and updates that follow the load add to that text (so they neither read the file
    // again nor encode every record), and are stored right; once the store has been
    // quiet for a while the copy is gone and a save encodes the whole list.
    void largeSavesAfterALoadAddToTheStoredText()
    {
        // Time stands still unless the test advances it, so a slow machine cannot make the store
        // let go of its copy halfway through.
        ManualClock clock(QDateTime(QDate(2024, 5, 1), QTime(9, 0)));
        ManualClock::Scope scope(clock);
        auto &storage = LocalStorageService::instance();
        QJsonArray array;
        // 700 texts of 6300 bytes make 4,410,000 bytes, just over the 4,194,304 of 4 MiB.
        for (int i = 0; i < 700; ++i)
            array.append(QJsonObject{{"id", QStringLiteral("big_%1").arg(i)}, {"text", QString(2100, QChar(0x4e00 + i))}});
        const QByteArray indented = QJsonDocument(array).toJson(QJsonDocument::Indented);
        QVERIFY(indented.size() > 4 * 1024 * 1024);
        const QString path = chatDir() + "/chat_group_big.json";
        writeFile(path, indented);
        QByteArray storedStart = indented;
        while (QByteArrayView(" \n]").contains(storedStart.back()))
            storedStart.chop(1);
        // Checks three things at once: the file decodes to the expected records, it starts with
        // the given text or does not, and the preference copy equals the file. The start is handed
        // in because the text to build on changes during the test.
        const auto expectStored = [&path](const ChatMessageList &messages, bool textKept, const QByteArray &start) {
            const QByteArray written = readFile(path);
            QCOMPARE(chatMessagesFromJson(QJsonDocument::fromJson(written).array()), messages);
            QCOMPARE(written.startsWith(start), textKept);
            QCOMPARE(Preferences::instance().getString("backup_chat_group_big").value_or(QString()).toUtf8(), written);
        };

        ChatMessageList messages = QCoro::waitFor(storage.loadChatMessages("group_big"));
        QCOMPARE(messages.size(), 700);
        messages.append(QJsonObject{{"id", "new_1"}, {"text", "刚发的"}});
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_big", messages)));
        expectStored(messages, true, storedStart);

        const QJsonObject synced{{"id", "new_2"}, {"text", "同步来的"}};
        const LocalStorageService::ConversationChange append = [synced](const ChatMessageList &stored) {
            ChatMessageList next = stored;
            next.append(synced);
            return next;
        };
        // An update decodes nothing new here: it goes on from the text the save before it left, so
        // the original layout is still at the front.
        QVERIFY(QCoro::waitFor(storage.updateChatMessagesInBackground("group_big", append, "sync")));
        messages.append(synced);
        expectStored(messages, true, storedStart);

        // An earlier record changed: the whole list is encoded, and stored right.
        messages[3].insert("text", "改过");
        // A change in the fourth record cannot be expressed by adding at the end, so the indented
        // layout is given up and the file becomes compact.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_big", messages)));
        expectStored(messages, false, storedStart);
        const QByteArray compact = readFile(path);
        messages.append(QJsonObject{{"id", "new_3"}});
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_big", messages)));
        // From here on the compact text is the one to build on, without its closing bracket.
        expectStored(messages, true, compact.left(compact.size() - 1));

        // Quiet for a few seconds: the copy is let go; the file stands in for it again.
        clock.advance(3000);
        // Puts the original text back behind the store. That is sound only after the quiet time,
        // when the store no longer works from the text it held.
        writeFile(path, indented);
        ChatMessageList reloaded = QCoro::waitFor(storage.loadChatMessages("group_big"));
        QCOMPARE(reloaded.size(), 700);
        QVERIFY(QCoro::waitFor(storage.updateChatMessages("group_big", append, "sync")));
        reloaded.append(synced);
        expectStored(reloaded, true, storedStart);
        // After this pause the store holds no copy, and the save has only the list it is given. It
        // encodes all of it, which the comparison with the compact text below confirms.
        clock.advance(3000);
        reloaded.append(QJsonObject{{"id", "new_4"}});
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_big", reloaded)));
        expectStored(reloaded, false, storedStart);
        QCOMPARE(readFile(path), QJsonDocument(chatMessagesToJson(reloaded)).toJson(QJsonDocument::Compact));

        // Read again, then the file is rewritten behind the store: the save that follows
        // adds to no text but the one the file holds now.
        clock.advance(3000);
        writeFile(path, indented);
        ChatMessageList again = QCoro::waitFor(storage.loadChatMessages("group_big"));
        QCOMPARE(again.size(), 700);
        // The same records in a different layout. A store that trusted its copy from the load
        // would bring the indented text back, and the check for the old start would catch it.
        const QByteArray rewritten = QJsonDocument(chatMessagesToJson(again)).toJson(QJsonDocument::Compact);
        writeFile(path, rewritten);
        again.append(QJsonObject{{"id", "new_5"}});
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_big", again)));
        expectStored(again, false, storedStart);
    }

    void updateReadsAFileChangedByAnotherWriter()
    {
        auto &storage = LocalStorageService::instance();
        const auto append = [](const QString &id) {
            return LocalStorageService::ConversationChange([id](const ChatMessageList &messages) {
                ChatMessageList next = messages;
                next.append(QJsonObject{{"id", id}});
                return next;
            });
        };
        // The save and the update leave the store with m1 and m2 in memory, so the test can show
        // that this knowledge is not used once the file has changed.
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_w", {QJsonObject{{"id", "m1"}}})));
        QVERIFY(QCoro::waitFor(storage.updateChatMessages("group_w", append("m2"), "sync")));
        // Another process of this client replaces the file, or something rewrites it in place.
        writeFile(chatDir() + "/chat_group_w.json", conversationJson({"x1", "x2", "x3"}));
        QVERIFY(QCoro::waitFor(storage.updateChatMessages("group_w", append("m3"), "sync")));
        // The update was given the records now in the file and added m3 to them. Neither m1 nor m2
        // returns, so the other writer's text is not overwritten by a remembered one.
        QCOMPARE(idsOf(QCoro::waitFor(storage.loadChatMessages("group_w"))), (QStringList{"x1", "x2", "x3", "m3"}));
    }

    // A change in the background leaves the event loop free: here the loop's own timer
    // is what lets the change finish.
    void backgroundChangeLeavesTheEventLoopFree()
    {
        auto &storage = LocalStorageService::instance();
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_bg", {QJsonObject{{"id", "b1"}}})));
        // Starts without a permit: the change blocks until the timer below gives it one.
        auto released = std::make_shared<QSemaphore>();
        QThread *const eventLoopThread = QThread::currentThread();
        auto ranOn = std::make_shared<QThread *>(nullptr);
        const LocalStorageService::ConversationChange change = [released, ranOn](const ChatMessageList &messages) {
            *ranOn = QThread::currentThread();
            // The wait is bounded at ten seconds. A change run on the event loop thread would keep
            // the timer from firing, and the limit turns that into an exception instead of a test
            // that hangs for ever.
            if (!released->tryAcquire(1, 10000))
                throw std::runtime_error("the event loop did not run");
            ChatMessageList next = messages;
            next.append(QJsonObject{{"id", "b2"}});
            return next;
        };
        // The timer belongs to this thread and fires only while waitFor runs its event loop, so
        // its release proves that the loop was not blocked by the change.
        QTimer::singleShot(50, [released]() { released->release(); });
        QVERIFY(QCoro::waitFor(storage.updateChatMessagesInBackground("group_bg", change, "sync")));
        QVERIFY(*ranOn != eventLoopThread);
        QCOMPARE(idsOf(QCoro::waitFor(storage.loadChatMessages("group_bg"))), (QStringList{"b1", "b2"}));
    }

    // Letters, digits, the underscore and the hyphen stay; other characters become the percent
    // codes of their UTF-8 bytes, as in E7 BB 84 for one Chinese character. Encoding the dot keeps
    // an id from naming a parent folder. Encoding the percent sign keeps "group_%2F" and "group_/"
    // apart, as %252F and %2F.
    void conversationFileNames_data()
    {
        QTest::addColumn<QString>("conversationId");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("group") << "group_abc-1" << "chat_group_abc-1.json";
        QTest::newRow("private") << "private_a_b" << "chat_private_a_b.json";
        QTest::newRow("slash") << "group_a/b" << "chat_group_a%2Fb.json";
        QTest::newRow("dot dot") << "../../x" << "chat_%2E%2E%2F%2E%2E%2Fx.json";
        QTest::newRow("percent") << "group_%2F" << "chat_group_%252F.json";
        QTest::newRow("chinese") << "group_组" << "chat_group_%E7%BB%84.json";
        QTest::newRow("blank") << "group 1" << "chat_group%201.json";
    }
    void conversationFileNames()
    {
        QFETCH(QString, conversationId);
        QFETCH(QString, fileName);
        QCOMPARE(LocalStorageService::conversationFileName(conversationId), fileName);

        const ChatMessageList messages = {QJsonObject{{"id", "m-" + conversationId}}};
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationId, messages));
        QVERIFY(QFileInfo::exists(chatDir() + u'/' + fileName));
        // Lists folders as well as files: an id with a slash must give one file in the chat
        // directory, not a folder with a file in it.
        QCOMPARE(QDir(chatDir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList{fileName});
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationId)), messages);
    }

    // Ids too long for a file name once encoded still save and load; two that share a
    // long beginning keep files of their own.
    void longConversationIdsFitAFileName_data()
    {
        QTest::addColumn<QString>("conversationId");
        // The encoded length is what counts. "chat_", 306 characters and ".json" make 316 bytes.
        // The 40 Chinese characters would be 120 bytes as plain UTF-8, but nine each once encoded,
        // 360 in all. An emoji takes twelve.
        QTest::newRow("300 characters") << "group_" + QString(300, u'a');
        QTest::newRow("40 CJK characters") << "group_" + QString(40, u'组');
        QTest::newRow("emoji") << "group_" + QString(60, u'x') + QString::fromUtf8("😀").repeated(40);
    }
    void longConversationIdsFitAFileName()
    {
        QFETCH(QString, conversationId);
        const QString other = conversationId + QStringLiteral("2");
        const QString fileName = LocalStorageService::conversationFileName(conversationId);
        // 255 bytes is the usual limit for one name on Linux file systems.
        QVERIFY(fileName.toUtf8().size() <= 255);
        QVERIFY(fileName.startsWith("chat_group_") && fileName.endsWith(".json"));
        // The second id equals the first with one more character at its end, so a name that was
        // merely cut would be the same for both and mix the two conversations.
        QVERIFY(fileName != LocalStorageService::conversationFileName(other));
        auto &storage = LocalStorageService::instance();
        const ChatMessageList messages = {QJsonObject{{"id", "m1"}}};
        const ChatMessageList others = {QJsonObject{{"id", "o1"}}};
        QVERIFY(QCoro::waitFor(storage.saveChatMessages(conversationId, messages)));
        QVERIFY(QCoro::waitFor(storage.saveChatMessages(other, others)));
        QVERIFY(QFileInfo::exists(chatDir() + u'/' + fileName));
        // A save that could not create its file would have fallen back to this key, so its absence
        // shows that the long name really worked.
        QVERIFY(!Preferences::instance().containsKey(PreferenceKeys::legacyChatMessages(conversationId)));
        QCOMPARE(QCoro::waitFor(storage.loadChatMessages(conversationId)), messages);
        QCOMPARE(QCoro::waitFor(storage.loadChatMessages(other)), others);
    }

    void writesOfOneConversationRunInOrder()
    {
        auto &storage = LocalStorageService::instance();
        QStringList announced;
        const auto connection = connect(&storage, &LocalStorageService::conversationSaved, this,
                                        [&announced](const QString &, const QString &writer) { announced.append(writer); });
        ChatMessageList big;
        // The texts alone come to 20,000 times 600 bytes, about 12 MB, so this save is still busy
        // when the next two calls are made.
        for (int i = 0; i < 20000; ++i)
            big.append(QJsonObject{{"id", QString::number(i)}, {"text", QString(200, u'字')}});
        const ChatMessageList small = {QJsonObject{{"id", "last"}}};
        // Started together: the large save takes longer, but the later call must win.
        auto first = storage.saveChatMessages("group_race", big, "first");
        auto second = storage.saveChatMessages("group_race", small, "second");
        // Called before either save was waited for. It has to queue behind both and answer with
        // what the second one stored.
        auto load = storage.loadChatMessages("group_race");
        QCoro::waitFor(first);
        QCoro::waitFor(second);
        QCOMPARE(idsOf(QCoro::waitFor(load)), QStringList{"last"});
        QCOMPARE(announced, (QStringList{"first", "second"}));
        QCOMPARE(idsOf(chatMessagesFromJson(QJsonDocument::fromJson(readFile(chatDir() + "/chat_group_race.json")).array())),
                 QStringList{"last"});
        disconnect(connection);
    }

    // The store is idle only once the writes under way and those queued behind them have
    // ended, whatever the pool's speed; a data directory removed after that sees none of
    // them land in it later (as the file, its preference copy or the fallback key).
    void idleWaitsForTheWritesUnderWay()
    {
        auto &storage = LocalStorageService::instance();
        const ChatMessageList records = {QJsonObject{{"id", "5"}, {"text", "迟到的"}}};
        // Shared with the held tasks, which may still be leaving it when the test ends; a
        // test that fails midway lets them go too.
        const auto gate = std::make_shared<QSemaphore>();
        QThreadPool *pool = WorkPool::instance();
        const int threads = pool->maxThreadCount();
        // The pool is held twice in this test, so twice the number of threads is released. Permits
        // beyond those needed do no harm, while too few would leave pool threads blocked for the
        // tests that follow.
        const auto letGo = qScopeGuard([gate, threads] { gate->release(2 * threads); });
        // One blocking task per thread fills the pool, so whatever the store hands to it waits in
        // the queue until the gate opens.
        const auto holdThePool = [gate, pool, threads]() {
            for (int i = 0; i < threads; ++i)
                pool->start([gate] { gate->acquire(); });
        };

        holdThePool();
        auto saving = storage.saveChatMessages("group_late", records, "test");
        auto updating = storage.updateChatMessages(
            "group_late", [](const ChatMessageList &stored) { return stored + ChatMessageList{QJsonObject{{"id", "6"}}}; },
            "test");
        auto idle = storage.whenIdle();
        // Gives an idle task that ended too early the chance to show it; without handling events
        // the check below could pass by accident.
        QCoreApplication::processEvents();
        QVERIFY(!idle.isReady());
        gate->release(threads);
        QCoro::waitFor(idle);
        QVERIFY(saving.isReady());
        QVERIFY(updating.isReady());
        // The update was queued while the save had not yet started, and still found record 5 to
        // add 6 to.
        QCOMPARE(idsOf(chatMessagesFromJson(QJsonDocument::fromJson(readFile(chatDir() + "/chat_group_late.json")).array())),
                 (QStringList{"5", "6"}));
        QVERIFY(Preferences::instance().containsKey(PreferenceKeys::chatBackup("group_late")));

        // The pool goes on only once the wipe has begun.
        holdThePool();
        auto late = storage.saveChatMessages("group_late2", records, "test");
        // Fires once something runs the event loop, here the wipe while it waits for the store. A
        // wipe that did not wait would remove the directory first and let the save land in it
        // afterwards.
        QTimer::singleShot(0, [gate, threads] { gate->release(threads); });
        TestEnvironment::wipeAppData();
        QCOMPARE(QCoro::waitFor(storage.loadChatMessages("group_late2")).size(), 0);
        QVERIFY(!QFileInfo::exists(chatDir() + "/chat_group_late2.json"));
        // The filter matches both conversations of this test and both kinds of key, the copy as
        // well as the fallback of a failed save.
        QVERIFY(Preferences::instance().keys().filter("group_late").isEmpty());
        QVERIFY(late.isReady());
    }

    // The stamp goes before the last extension, and a leading dot starts no extension. Folders are
    // cut off at either kind of slash, control characters are dropped, and a name with nothing
    // left, such as ".." or "dir/", becomes "file".
    void cacheFileNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("cached");
        QTest::newRow("two dots") << "report.final.pdf" << "report.final_1000.pdf";
        QTest::newRow("no extension") << "README" << "README_1000";
        QTest::newRow("archive") << "archive.tar.gz" << "archive.tar_1000.gz";
        QTest::newRow("leading dot") << ".bashrc" << ".bashrc_1000";
        QTest::newRow("chinese") << "照片.JPG" << "照片_1000.JPG";
        QTest::newRow("path") << "../../etc/passwd" << "passwd_1000";
        QTest::newRow("backslash path") << "..\\..\\evil.sh" << "evil_1000.sh";
        QTest::newRow("dot dot") << ".." << "file_1000";
        QTest::newRow("trailing slash") << "dir/" << "file_1000";
        QTest::newRow("empty") << "" << "file_1000";
        // The literal is split because a hex escape takes as many hex digits as follow: written in
        // one piece, the c after \x01 would become part of the character.
        QTest::newRow("control characters") << QString::fromUtf8("a\tb\x01" "c.txt") << "abc_1000.txt";
        // The length is given because the string would otherwise end at the NUL: five letters, the
        // NUL and "one.jpg" make 13 bytes.
        QTest::newRow("NUL") << QString::fromUtf8("photo\0one.jpg", 13) << "photoone_1000.jpg";
    }

    // Names too long for a file name (250 bytes and a stamp) are cut on a character
    // boundary with a hash of the whole name; the extension stays, and the copy is
    // cached under the bounded name while the mapping keeps the full one.
    void longCachedNamesFitAFileName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("extension");
        // With the stamp 1000 this name comes to exactly 255 bytes. With a millisecond stamp of 13
        // digits, as in copyIntoCache, it would be 250 + 1 + 13 = 264 and has to be cut.
        QTest::newRow("250 bytes") << QString(246, u'n') + ".pdf" << ".pdf";
        // 90 characters of three bytes and the extension make 275 bytes, too long even before the
        // stamp is added.
        QTest::newRow("CJK") << QString(90, u'照') + ".jpeg" << ".jpeg";
        // An extension that is itself too long for a name cannot be kept, so the cached name ends
        // with the stamp.
        QTest::newRow("long extension") << "a." + QString(300, u'e') << "";
    }
    void longCachedNamesFitAFileName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, extension);
        const QString cached = LocalStorageService::cacheFileName(fileName, 1000);
        QVERIFY2(cached.toUtf8().size() <= 255, qPrintable(QString::number(cached.toUtf8().size())));
        QVERIFY(cached.endsWith("_1000" + extension));
        QVERIFY(QString::fromUtf8(cached.toUtf8()) == cached); // no half character
        QVERIFY(cached != LocalStorageService::cacheFileName(fileName + "x", 1000));

        auto &storage = LocalStorageService::instance();
        const QString url = QStringLiteral("/api/files/long");
        const std::optional<QString> path = QCoro::waitFor(storage.saveFileToCache(url, QByteArray("data"), fileName));
        QVERIFY(path);
        QCOMPARE(readFile(*path), QByteArray("data"));
        QCOMPARE(QCoro::waitFor(storage.getFileFromCache(url)).value_or(QString()), *path);
        const QJsonObject mapping = readMapping();
        // The full name survives here only, since the name on disk may have been shortened.
        QCOMPARE(mapping.value(url).toObject().value("fileName").toString(), fileName);
    }
    void cacheFileNames()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, cached);
        QCOMPARE(LocalStorageService::cacheFileName(fileName, 1000), cached);
    }

    void copyIntoCache()
    {
        // The stamp in the cached name is the clock's time in milliseconds, so a fixed clock makes
        // the whole path predictable.
        ManualClock clock(QDateTime(QDate(2024, 3, 1), QTime(12, 0)));
        ManualClock::Scope scope(clock);
        auto &storage = LocalStorageService::instance();
        const QString source = TestEnvironment::rootDir() + "/source.bin";
        writeFile(source, QByteArray(1500, 'x'));
        const QString ms = QString::number(clock.nowMs());

        const auto mapped = QCoro::waitFor(storage.copyFileToPermanentStorage(source, "../视频.mp4", "/api/files/1"));
        QCOMPARE(mapped.value_or(QString()), cacheDir() + "/视频_" + ms + ".mp4");
        QCOMPARE(readFile(*mapped).size(), 1500);
        const QJsonObject entry = readMapping().value("/api/files/1").toObject();
        QCOMPARE(entry.value("path").toString(), *mapped);
        // The mapping keeps the name exactly as it was given, folder part included, while the file
        // on disk uses just its last component.
        QCOMPARE(entry.value("fileName").toString(), QStringLiteral("../视频.mp4"));
        QCOMPARE(entry.value("fileSize").toInteger(), 1500);
        QCOMPARE(entry.value("cachedAt").toString(), IsoTime::toLocalIso(clock.now()));
        QCOMPARE(QCoro::waitFor(storage.getFileFromCache("/api/files/1")), mapped);

        clock.advance(1);
        // Without an address the file is copied but not mapped, so only the returned path leads to
        // it; the mapping still holds one entry.
        const auto unmapped = QCoro::waitFor(storage.copyFileToPermanentStorage(source, "plain.txt"));
        QVERIFY(unmapped && QFileInfo::exists(*unmapped));
        QCOMPARE(readMapping().size(), 1);

        // A missing source is answered with nothing and a log line, and leaves no empty file
        // behind, as the count below shows.
        QVERIFY(!QCoro::waitFor(storage.copyFileToPermanentStorage(source + ".missing", "x.txt", "/api/files/2")));
        QVERIFY(m_lines.join('\n').contains("源文件不存在: "));
        QCOMPARE(QDir(cacheDir()).entryList(QDir::Files).size(), 3); // two copies and the mapping
    }

    void receivedBytesAndVanishedFiles()
    {
        auto &storage = LocalStorageService::instance();
        const auto path = QCoro::waitFor(storage.saveFileToCache("http://h/api/f/9", QByteArray("hello"), "a.txt"));
        QVERIFY(path);
        QCOMPARE(readFile(*path), QByteArray("hello"));
        QCOMPARE(readMapping().value("http://h/api/f/9").toObject().value("fileSize").toInteger(), 5);

        FileCacheInfo info = QCoro::waitFor(storage.getFileCacheInfo());
        QCOMPARE(info.toJson(), (QJsonObject{{"totalFiles", 1}, {"validFiles", 1}, {"totalSize", 5}, {"invalidFiles", 0}}));

        // Removes the file behind the store's back, so that the mapping names something that no
        // longer exists.
        QFile::remove(*path);
        info = QCoro::waitFor(storage.getFileCacheInfo());
        QCOMPARE(info.invalidFiles, 1);
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache("http://h/api/f/9")));
        // An address whose file is gone is dropped from the mapping, not just answered with
        // nothing.
        QVERIFY(!readMapping().contains("http://h/api/f/9"));
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache("never mapped")));
    }

    void brokenMappingIsLeftAlone()
    {
        // Valid JSON, but an array instead of an object, so no entry can be added to it.
        writeFile(cacheDir() + "/file_mapping.json", "[1]");
        auto &storage = LocalStorageService::instance();
        // The file is cached and its path returned although the mapping cannot be updated. The
        // broken file stays as it is; once a mapping has been read, later damage is overwritten
        // instead, as mappingIsReadOnce shows.
        QVERIFY(QCoro::waitFor(storage.saveFileToCache("/api/f/1", "x", "x.bin")));
        QCOMPARE(readFile(cacheDir() + "/file_mapping.json"), QByteArray("[1]"));
        QVERIFY(m_lines.join('\n').contains("更新文件映射表失败: "));
        QCOMPARE(QCoro::waitFor(storage.getFileCacheInfo()).totalFiles, 0);
    }

    void cacheExpiry()
    {
        ManualClock clock(QDateTime(QDate(2024, 6, 1), QTime(8, 0)));
        ManualClock::Scope scope(clock);
        const QDateTime now = clock.now();
        const auto cachedFile = [](const QString &name) {
            const QString path = cacheDir() + u'/' + name;
            writeFile(path, "data");
            return path;
        };
        const QString old = cachedFile("old_1.bin");
        const QString recent = cachedFile("recent_1.bin");
        const QString undated = cachedFile("undated_1.bin");
        const QString boundary = cachedFile("boundary_1.bin");
        // Thirty days are 2,592,000 seconds. The entry one second older goes and the one exactly
        // that old stays, so the limit itself still counts as fresh.
        writeMapping({
            {"old", QJsonObject{{"path", old}, {"cachedAt", IsoTime::toLocalIso(now.addSecs(-2592001))}}},
            {"recent", QJsonObject{{"path", recent}, {"cachedAt", IsoTime::toLocalIso(now.addDays(-29))}}},
            {"boundary", QJsonObject{{"path", boundary}, {"cachedAt", IsoTime::toLocalIso(now.addSecs(-2592000))}}},
            {"undated", QJsonObject{{"path", undated}}},
            {"vanished", QJsonObject{{"path", cacheDir() + "/gone.bin"}, {"cachedAt", IsoTime::toLocalIso(now)}}},
        });

        QCoro::waitFor(LocalStorageService::instance().cleanupFileCache());
        // readMapping waits for the pending write, so the modification time read further down
        // belongs to a finished file.
        QCOMPARE(readMapping().keys(), (QStringList{"boundary", "recent"}));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(recent));
        QVERIFY(QFileInfo::exists(undated)); // removed from the mapping without deleting anything
        // The three are old, undated and vanished: an entry without a date or without a file is
        // cleared like an expired one.
        QVERIFY(m_lines.join('\n').contains("清理了3个过期文件缓存"));

        // Nothing expired: the mapping file is not rewritten.
        const QDateTime written = QFileInfo(cacheDir() + "/file_mapping.json").lastModified();
        // Real time has to pass here, whatever the manual clock says, or a rewrite could get the
        // same modification time and go unnoticed.
        QTest::qWait(20);
        QCoro::waitFor(LocalStorageService::instance().cleanupFileCache());
        QCOMPARE(QFileInfo(cacheDir() + "/file_mapping.json").lastModified(), written);
    }

    void oversizedFilesAtStartup()
    {
        // Sets the length without writing any data, so files of over 100 MiB take almost no time
        // or space on file systems that support holes.
        const auto sparse = [](const QString &path, qint64 size) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        };
        // The limit is 100 MiB, 104,857,600 bytes. One byte more is too large and exactly that
        // size is not, which limit.bin shows. A large chat file is reported and kept; a large file
        // in memory_data is deleted.
        sparse(chatDir() + "/chat_big.json", 104857601);
        sparse(chatDir() + "/nested/chat_deep.json", 104857601);
        sparse(AppPaths::dataDir() + "/memory_data/m.bin", 104857601);
        sparse(AppPaths::dataDir() + "/memory_data/limit.bin", 104857600);
        QCoro::waitFor(LocalStorageService::instance().cleanupOldData());
        QVERIFY(QFileInfo::exists(chatDir() + "/chat_big.json"));
        QVERIFY(QFileInfo::exists(chatDir() + "/nested/chat_deep.json"));
        QVERIFY(!QFileInfo::exists(AppPaths::dataDir() + "/memory_data/m.bin"));
        QVERIFY(QFileInfo::exists(AppPaths::dataDir() + "/memory_data/limit.bin"));
        const QString log = m_lines.join('\n');
        QVERIFY(log.contains("聊天文件过大，已保留: " + chatDir() + "/chat_big.json (100.0MB)"));
        QVERIFY(log.contains("删除过大的记忆文件: "));
        // Sub-directories are not measured either.
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().getStorageInfo()).chatSize, 104857601);
    }

    // A conversation over 100 MiB stays what it is across starts: not deleted (which
    // lost it until its preference copy brought it back at the next load, to be deleted
    // again at the next start), not restored, not rewritten.
    void oversizedConversationStaysAcrossStarts()
    {
        auto &storage = LocalStorageService::instance();
        const QString id = QStringLiteral("group_big");
        QVERIFY(QCoro::waitFor(storage.saveChatMessages(id, chatMessagesFromJson(
                                                                QJsonDocument::fromJson(conversationJson({"1", "2"})).array()))));
        const QString path = chatDir() + "/chat_group_big.json";
        {
            // The records and then white space past the limit: a large conversation as
            // far as the clean-up can tell, and one that still reads quickly.
            QFile file(path);
            // JSON allows white space after the closing bracket, so the text stays valid and still
            // decodes to two records. With 1 MiB a turn, the short text and 100 blocks are just
            // past the limit.
            QVERIFY(file.open(QIODevice::Append));
            const QByteArray spaces(1 << 20, ' ');
            while (file.size() <= 104857600)
                QCOMPARE(file.write(spaces), spaces.size());
        }
        const qint64 size = QFileInfo(path).size();
        // Taken after the padding and before the starts, so a rewrite with the same content would
        // still show in the comparison at the end.
        const QDateTime written = QFileInfo(path).lastModified();
        LocalStorageService::resetInstance();
        // Two rounds, because a conversation deleted at one start and restored by the load after
        // it would look intact at first and shrink to its bare text.
        for (int start = 0; start < 2; ++start) {
            QCoro::waitFor(LocalStorageService::instance().cleanupOldData());
            QCOMPARE(QFileInfo(path).size(), size);
            QCOMPARE(idsOf(QCoro::waitFor(LocalStorageService::instance().loadChatMessages(id))), (QStringList{"1", "2"}));
            LocalStorageService::resetInstance();
        }
        QCOMPARE(QFileInfo(path).lastModified(), written);
        // The message logged when a conversation is restored from a copy; without it the records
        // must have come from the file.
        QVERIFY(!m_lines.join('\n').contains("从备份存储恢复了"));
    }

    // A copy made for an upload is named by nothing until the server has taken the file:
    // kept, it moves into the cache; refused, it goes; left by a stopped run, the next
    // start removes it. The copies a record or the mapping names stay.
    void uploadCopiesLiveOnlyUntilTheUploadIsAnswered()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("shared.bin");
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 's'));
        }
        LocalStorageService &storage = LocalStorageService::instance();
        const std::optional<QString> mapped =
            QCoro::waitFor(storage.copyFileToPermanentStorage(source, "mapped.bin", QStringLiteral("http://h/api/m")));
        // Copied without an address, so the mapping does not know it. The message saved next names
        // it in filePath, and that alone has to protect it.
        const std::optional<QString> recorded = QCoro::waitFor(storage.copyFileToPermanentStorage(source, "rec.bin"));
        QVERIFY(mapped && recorded);
        QVERIFY(QCoro::waitFor(storage.saveChatMessages(
            "group_1", {ChatMessageRecord{{"id", "1"}, {"filePath", *recorded}}}, QStringLiteral("test"))));

        const std::optional<QString> accepted = QCoro::waitFor(storage.copyFileForUpload(source, "sent.bin"));
        const std::optional<QString> refused = QCoro::waitFor(storage.copyFileForUpload(source, "refused.bin"));
        const std::optional<QString> cut = QCoro::waitFor(storage.copyFileForUpload(source, "cut.bin"));
        QVERIFY(accepted && refused && cut);
        const QString cache = QFileInfo(*mapped).absolutePath();
        // Until the server has answered, the copies lie in a folder other than the cache, so a
        // leftover can be recognised by its place.
        for (const QString &copy : {*accepted, *refused, *cut})
            QVERIFY2(QFileInfo(copy).absolutePath() != cache && QFile::exists(copy), qPrintable(copy));
        const std::optional<QString> kept = storage.keepUploadedCopy(*accepted);
        QVERIFY(kept);
        QCOMPARE(QFileInfo(*kept).absolutePath(), cache);
        QVERIFY(!QFile::exists(*accepted));
        storage.discardUploadCopy(*refused);
        QVERIFY(!QFile::exists(*refused));
        // The new instance reads the mapping from disk, so pending changes have to be written
        // before the old one is given up.
        QCoro::waitFor(storage.flushFileMapping());

        // The next start.
        LocalStorageService::resetInstance();
        LocalStorageService &next = LocalStorageService::instance();
        // The leftover is gone as soon as the new instance has been obtained; no clean-up call is
        // needed for it.
        QVERIFY(!QFile::exists(*cut));
        for (const QString &stays : {*mapped, *recorded, *kept})
            QVERIFY2(QFile::exists(stays), qPrintable(stays));
        // Nothing outside the folder of unfinished copies is removed by hand.
        next.discardUploadCopy(*kept);
        QVERIFY(QFile::exists(*kept));
    }

    // Each unreadable load sets its file aside; the newest three per conversation stay.
    void setAsideCopiesAreBounded()
    {
        ManualClock clock(QDateTime(QDate(2024, 3, 1), QTime(12, 0)));
        ManualClock::Scope scope(clock);
        const QString now = QString::number(clock.nowMs());
        // The stamps have to be compared as numbers. Of 300, 1000, 5000, 40000 and the new one of
        // 13 digits, the newest three are the new one, 40000 and 5000. Compared as text, 300 would
        // rank above the new one and push it out.
        for (const char *stamp : {"1000", "5000", "300", "40000"})
            writeFile(chatDir() + "/chat_group_7.json.corrupt-" + stamp, "old");
        // The name shares its beginning with group_7 but belongs to group_70, so it must be
        // neither counted nor removed.
        writeFile(chatDir() + "/chat_group_70.json.corrupt-1", "another conversation's");
        writeFile(chatDir() + "/chat_group_7.json", "not json");
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_7")).isEmpty());
        QStringList kept = asideFiles();
        QStringList expected{"chat_group_70.json.corrupt-1", "chat_group_7.json.corrupt-" + now,
                             "chat_group_7.json.corrupt-40000", "chat_group_7.json.corrupt-5000"};
        // Both lists are sorted the same way, so the order in which the directory lists its files
        // plays no part.
        kept.sort();
        expected.sort();
        QCOMPARE(kept, expected);
        QVERIFY(m_lines.join('\n').contains("无法读取的聊天文件只保留最新的3个: chat_group_7.json"));
    }

    // What is held of the mapping is answered at once; before it is read, nothing is.
    void heldMappingIsWhatWasRead()
    {
        auto &storage = LocalStorageService::instance();
        // No value at all means that the mapping has not been read, which a caller must be able to
        // tell from a mapping that was read and is empty.
        QVERIFY(!storage.heldFileMappingEntries());
        QVERIFY(QCoro::waitFor(storage.saveFileToCache("/api/f/1", QByteArray("one"), "one.txt")));
        const std::optional<QJsonObject> held = storage.heldFileMappingEntries();
        QVERIFY(held);
        QCOMPARE(*held, QCoro::waitFor(storage.fileMappingEntries()));
        QCOMPARE(held->keys(), QStringList{"/api/f/1"});
        // What is held may be ahead of the file, so it is written out before it is forgotten.
        QCoro::waitFor(storage.flushFileMapping());
        storage.forgetFileMapping();
        QVERIFY(!storage.heldFileMappingEntries());
    }

    // The mapping is read once and held: opening a conversation looks up every file of it.
    void mappingIsReadOnce()
    {
        auto &storage = LocalStorageService::instance();
        const auto path = QCoro::waitFor(storage.saveFileToCache("/api/f/1", QByteArray("one"), "one.txt"));
        QVERIFY(path);
        // Reading it this way also waits for the store's own write, which could otherwise land on
        // top of the text planted next.
        QCOMPARE(readMapping().keys(), QStringList{"/api/f/1"});
        // Written without telling the store, unlike writeMapping, so an answer that still comes
        // shows that the file is not read again.
        writeFile(cacheDir() + "/file_mapping.json", "unreadable now");
        QCOMPARE(QCoro::waitFor(storage.getFileFromCache("/api/f/1")), path);
        // Changes go on from what is held, and replace the file as a whole.
        QVERIFY(QCoro::waitFor(storage.saveFileToCache("/api/f/2", QByteArray("two"), "two.txt")));
        QCOMPARE(readMapping().keys(), (QStringList{"/api/f/1", "/api/f/2"}));
    }

    // Paths read from the mapping lead into the cache or nowhere: an entry edited to
    // point outside is no cached copy, and neither the look-up nor the expiry deletes
    // what it points at; a link inside the cache is removed itself, never its target.
    void mappingPathsStayInTheCache()
    {
        ManualClock clock(QDateTime(QDate(2024, 6, 1), QTime(8, 0)));
        ManualClock::Scope scope(clock);
        const QString outside = AppPaths::dataDir() + "/outside.txt";
        const QString outsideToo = AppPaths::dataDir() + "/outside-too.txt";
        writeFile(outside, "keep me");
        writeFile(outsideToo, "keep me too");
        QDir().mkpath(cacheDir());
        const QString link = cacheDir() + "/link_1.txt";
        // The link lies in the cache by its name, but opening it leads outside; the entries that
        // use it test the difference between the two.
        QVERIFY(QFile::link(outsideToo, link));
        const QString old = IsoTime::toLocalIso(clock.now().addDays(-31));
        const QString fresh = IsoTime::toLocalIso(clock.now());
        // The climbing path starts with the cache folder as text and leaves it through "..", so
        // comparing the beginnings of paths would let it pass. The two older entries are 31 days
        // old and reach the expiry, where the danger is deleting the wrong file.
        writeMapping({
            {"/api/f/fresh", QJsonObject{{"path", outside}, {"cachedAt", fresh}}},
            {"/api/f/climbing", QJsonObject{{"path", cacheDir() + "/../outside.txt"}, {"cachedAt", fresh}}},
            {"/api/f/link", QJsonObject{{"path", link}, {"cachedAt", fresh}}},
            {"/api/f/old", QJsonObject{{"path", outside}, {"cachedAt", old}}},
            {"/api/f/oldlink", QJsonObject{{"path", link}, {"cachedAt", old}}},
        });
        auto &storage = LocalStorageService::instance();
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache("/api/f/fresh")));
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache("/api/f/climbing")));
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache("/api/f/link")));
        QCoro::waitFor(storage.cleanupFileCache());
        QCOMPARE(readFile(outside), QByteArray("keep me"));
        QCOMPARE(readFile(outsideToo), QByteArray("keep me too"));
        // Also true when nothing is left under that name, which is what is expected: the link is
        // gone and its target was compared just above.
        QVERIFY(!QFileInfo(link).isSymLink());
        // All five entries are gone after the look-ups and the expiry, including the fresh ones
        // that pointed outside.
        QVERIFY(readMapping().isEmpty());
    }

    // A conversation file or the mapping that is a link is replaced by the save, and what
    // it pointed at stays as it was.
    void savesReplaceLinks()
    {
        const QString outside = AppPaths::dataDir() + "/outside.json";
        const QString outsideMapping = AppPaths::dataDir() + "/outside-mapping.json";
        writeFile(outside, "[]");
        writeFile(outsideMapping, "{}");
        QDir().mkpath(chatDir());
        QDir().mkpath(cacheDir());
        QVERIFY(QFile::link(outside, chatDir() + "/chat_group_7.json"));
        QVERIFY(QFile::link(outsideMapping, cacheDir() + "/file_mapping.json"));
        // Forgotten after the links are in place, so the mapping is read through its link and then
        // written over it.
        LocalStorageService::instance().forgetFileMapping();
        auto &storage = LocalStorageService::instance();
        QVERIFY(QCoro::waitFor(storage.saveChatMessages("group_7", {QJsonObject{{"id", "1"}}})));
        QVERIFY(QCoro::waitFor(storage.saveFileToCache("/api/f/1", QByteArray("x"), "x.bin")));
        QCOMPARE(readMapping().keys(), QStringList{"/api/f/1"});
        // Opening a link for writing would change the file it points to. A finished file renamed
        // over the link replaces the link itself, so both outside files keep their text.
        QCOMPARE(readFile(outside), QByteArray("[]"));
        QCOMPARE(readFile(outsideMapping), QByteArray("{}"));
        QVERIFY(!QFileInfo(chatDir() + "/chat_group_7.json").isSymLink());
        QVERIFY(!QFileInfo(cacheDir() + "/file_mapping.json").isSymLink());
        QCOMPARE(idsOf(QCoro::waitFor(storage.loadChatMessages("group_7"))), QStringList{"1"});
    }

    // A named pipe (or anything but a file) where a conversation or the mapping belongs
    // is told in the log and read as nothing; a plain open would wait on it for ever.
    void onlyRegularFilesAreRead_data()
    {
        QTest::addColumn<bool>("mapping");
        QTest::newRow("a conversation") << false;
        QTest::newRow("the file mapping") << true;
    }
    void onlyRegularFilesAreRead()
    {
        QFETCH(bool, mapping);
        QDir().mkpath(chatDir());
        QDir().mkpath(cacheDir());
        const QString path = mapping ? cacheDir() + "/file_mapping.json" : chatDir() + "/chat_group_p.json";
        // Opening a named pipe for reading normally blocks until something opens it for writing,
        // which nothing does here. The store has to look at the kind of file before it opens it.
        const TestFiles::UnwrittenPipe pipe(path);
        QVERIFY(pipe.isValid());
        auto &storage = LocalStorageService::instance();
        storage.forgetFileMapping();
        if (mapping)
            QVERIFY(!QCoro::waitFor(storage.getFileFromCache("/api/f/1")));
        else
            QVERIFY(QCoro::waitFor(storage.loadChatMessages("group_p")).isEmpty());
        // An empty answer is not enough: the pipe itself confirms that it was never opened for
        // reading.
        QVERIFY(!pipe.heldAReader());
        QVERIFY2(!m_lines.filter(path + QStringLiteral(": 不是普通文件")).isEmpty(), qPrintable(m_lines.join('\n')));
    }

    // A file address that carries the token in its query never brings it into the log,
    // whether the file is mapped, found or dropped.
    void fileAddressesAreLoggedWithoutTheirToken()
    {
        const QString secret = QStringLiteral("s3cr3t-token");
        const QString address = QStringLiteral("/api/files/download/f1?token=") + secret;
        auto &storage = LocalStorageService::instance();
        QVERIFY(QCoro::waitFor(storage.saveFileToCache(address, QByteArray("x"), "x.bin")));
        const std::optional<QString> path = QCoro::waitFor(storage.getFileFromCache(address));
        QVERIFY(path);
        // Removing the cached file makes the next look-up drop the entry, which is the third case
        // that writes the address to the log.
        QVERIFY(QFile::remove(*path));
        QVERIFY(!QCoro::waitFor(storage.getFileFromCache(address)));
        // One masked line is expected for each of the three cases. Without this check, a store
        // that logged nothing at all would also pass the search for the token.
        QVERIFY2(m_lines.filter(QStringLiteral("/api/files/download/f1?token=•••")).size() >= 3,
                 qPrintable(m_lines.join('\n')));
        QVERIFY2(m_lines.filter(secret).isEmpty(), qPrintable(m_lines.filter(secret).join('\n')));
    }

    void storageSizes()
    {
        auto &storage = LocalStorageService::instance();
        QCOMPARE(QCoro::waitFor(storage.getStorageInfo()).toJson(),
                 (QJsonObject{{"chatSize", 0}, {"memorySize", 0}, {"userDataSize", 0}, {"fileCacheSize", 0},
                              {"totalSize", 0}}));
        // Measuring an absent folder counts as zero and must not create it.
        QVERIFY(!QFileInfo::exists(chatDir()));
        writeFile(AppPaths::dataDir() + "/user_data/u.bin", QByteArray(7, 'u'));
        writeFile(AppPaths::dataDir() + "/memory_data/m.bin", QByteArray(3, 'm'));
        QCoro::waitFor(storage.saveFileToCache("/api/f/1", QByteArray(10, 'f'), "f.bin"));
        QCoro::waitFor(storage.saveChatMessages("group_1", {QJsonObject{{"id", "1"}}}));
        const StorageInfo info = QCoro::waitFor(storage.getStorageInfo());
        QCOMPARE(info.chatSize, QFileInfo(chatDir() + "/chat_group_1.json").size());
        // The mapping file lies in the cache folder and counts towards its size, so the total is
        // more than the ten bytes that were cached.
        QCOMPARE(info.fileCacheSize, 10 + QFileInfo(cacheDir() + "/file_mapping.json").size());
        QCOMPARE(info.userDataSize, 7);
        QCOMPARE(info.memorySize, 3);
        // The last ten bytes are the seven of user_data and the three of memory_data.
        QCOMPARE(info.totalSize, info.chatSize + info.fileCacheSize + 10);
    }

    // The last extension decides, in upper or lower case, so archive.tar.gz is judged by gz. A
    // name without a dot is itself taken as the extension, which makes the bare word png an image.
    void fileKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("image") << "a.JPEG" << "image";
        QTest::newRow("video") << "clip.webm" << "video";
        QTest::newRow("document") << "notes.txt" << "document";
        QTest::newRow("audio") << "song.m4a" << "audio";
        QTest::newRow("other") << "archive.tar.gz" << "other";
        QTest::newRow("bare extension word") << "png" << "image";
        QTest::newRow("empty") << "" << "other";
    }
    void fileKinds()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QCOMPARE(fileKindOfName(name), kind);
    }

private:
    // Filled by the sink that init installs. Tests join or filter these lines to check that a
    // problem was reported.
    QStringList m_lines;
};

// The .moc file has to be included below because a class with Q_OBJECT is defined in this source
// file and not in a header; without it the meta-object code would be missing.
VELMORA_TEST(LocalStorageServiceTest)
#include "LocalStorageServiceTest.moc"
