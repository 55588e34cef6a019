#include "config/AppSettings.h"
#include "models/ConversationRepair.h"
#include "models/FilePathRepair.h"
#include "services/LocalStorageService.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <thread>

#include <qcoro/qcorotask.h>

namespace {

using TestFiles::makeFile;

// The records of the list whose downloads are to start again, asked one record at a time.
ChatMessageList withoutLocalCopy(const ChatMessageList &records)
{
    ChatMessageList missing;
    for (const ChatMessageRecord &record : records) {
        if (FilePathRepair::needsDownload(record))
            missing.append(record);
    }
    return missing;
}

QString dataDir()
{
    return LocalStorageService::instance().getPermanentStoragePath();
}

QString cacheDir()
{
    return dataDir() + QStringLiteral("/files_cache");
}

std::optional<ConversationRepair::Result> repaired(ChatMessageList records, bool withIds = false, int cacheLimit = 100)
{
    QObject owner;
    return QCoro::waitFor(ConversationRepair::run(std::move(records), withIds, cacheLimit, &owner));
}

QString timeAt(int second)
{
    return QStringLiteral("2024-05-01T07:%1:%2.000Z")
        .arg(second / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(second % 60, 2, 10, QLatin1Char('0'));
}

// Records of every kind the repair meets, count of them: downloaded, never fetched, sent
// from here, a copy the cache has under its cache name, text; with gone (unless empty),
// one record every 9973 that names that copy of ours, gone now.
ChatMessageList mixedRecords(int count, const QString &here, const QString &gone)
{
    ChatMessageList records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        QJsonObject record{{"id", QString::number(i)}, {"timestamp", timeAt(i)}};
        switch (i % 10) {
        case 1: // downloaded
            record.insert("fileName", "a.pdf");
            record.insert("fileUrl", QStringLiteral("/api/files/%1").arg(i));
            record.insert("localFilePath", here);
            record.insert("downloadCompleted", true);
            break;
        case 3: // never fetched
            record.insert("fileName", "b.pdf");
            record.insert("fileUrl", QStringLiteral("/api/files/%1").arg(i));
            break;
        case 5: // sent from here
            record.insert("fileName", "c.pdf");
            record.insert("fileUrl", QStringLiteral("/api/files/%1").arg(i));
            record.insert("filePath", here);
            record.insert("isMe", true);
            record.insert("isLocalSent", true);
            break;
        case 7: // a copy the cache still has under its cache name
            record.insert("fileName", "found.pdf");
            record.insert("filePath", dataDir() + "/elsewhere/found.pdf");
            break;
        default:
            record.insert("text", "t");
        }
        if (!gone.isEmpty() && i % 9973 == 0) { // the same gone copy, named from every slice
            record.insert("fileName", "gone.pdf");
            record.insert("fileUrl", "http://h/api/files/gone");
            record.insert("filePath", gone);
        }
        records << record;
    }
    return records;
}

} // namespace

// The open's work on a loaded conversation: the file paths found again in the cache (by
// the mapping, the file's own name or a copy the cache named after it, nothing outside
// the cache), copies gone for good settled and their mapping entries dropped, the local
// copies and the downloads to restart, and a long list's table by id.
class ConversationRepairTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        TestEnvironment::wipeAppData();
        QVERIFY(QDir().mkpath(cacheDir()));
    }

    void usesTheCacheOnly_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("cached"); // files in files_cache
        QTest::addColumn<QString>("expected");   // the repaired name, empty: left alone

        QTest::newRow("own name") << "a.txt" << QStringList{"a.txt"} << "a.txt";
        QTest::newRow("cache copy name") << "photo.jpg" << QStringList{"photo_1714550400000.jpg"}
                                         << "photo_1714550400000.jpg";
        QTest::newRow("unrelated name containing the stem") << "photo.jpg" << QStringList{"myphoto_album.jpg"} << "";
        QTest::newRow("dot file matches nothing else") << ".bashrc" << QStringList{"report.pdf"} << "";
        QTest::newRow("name without dot") << "README" << QStringList{"README_17.x", "README_17"} << "README_17";
        // The name is the sender's: it may name nothing outside the cache.
        QTest::newRow("name climbing out of the cache") << "../outside.txt" << QStringList{} << "";
        QTest::newRow("name climbing to a cached copy") << "../../x/a.txt" << QStringList{"a.txt"} << "a.txt";
    }

    void usesTheCacheOnly()
    {
        QFETCH(QString, fileName);
        QFETCH(QStringList, cached);
        QFETCH(QString, expected);
        for (const QString &name : cached)
            makeFile(QDir(cacheDir()), name, 3);
        makeFile(QDir(dataDir()), "outside.txt", 3);
        const auto result = repaired({QJsonObject{{"id", "1"},
                                                  {"fileName", fileName},
                                                  {"fileType", "other"},
                                                  {"filePath", "/nonexistent/" + fileName},
                                                  {"timestamp", timeAt(0)}}});
        QVERIFY(result);
        QCOMPARE(result->records.size(), 1);
        const QString path = result->records.first().value("filePath").toString();
        QCOMPARE(path, expected.isEmpty() ? "/nonexistent/" + fileName : cacheDir() + "/" + expected);
        QCOMPARE(result->repaired, expected.isEmpty() ? 0 : 1);
    }

    // The mapping names the copy of the record's address, whatever the record's name;
    // an entry whose copy is gone leaves the mapping, and the record that named a copy
    // of ours is settled: no local file, not downloaded, its address kept.
    void followsTheMappingAndSettlesGoneCopies()
    {
        LocalStorageService &storage = LocalStorageService::instance();
        const QString copy = makeFile(QDir(cacheDir()), "x_1.bin", 3);
        QVERIFY(QCoro::waitFor(storage.recordCachedFile("http://h/api/files/1", copy, "x.bin")));
        const QString gone = cacheDir() + "/report_1714550400000.pdf";
        QVERIFY(QCoro::waitFor(
            storage.mapFileToCache("http://h/api/files/2", makeFile(QDir(cacheDir()), "report_1714550400000.pdf", 3),
                                   "report.pdf")));
        QVERIFY(QFile::remove(gone));
        const auto result = repaired({QJsonObject{{"id", "1"},
                                                  {"fileName", "renamed.bin"},
                                                  {"fileUrl", "http://h/api/files/1"},
                                                  {"filePath", "/gone/x.bin"},
                                                  {"timestamp", timeAt(0)}},
                                      QJsonObject{{"id", "2"},
                                                  {"fileName", "report.pdf"},
                                                  {"fileUrl", "http://h/api/files/2"},
                                                  {"filePath", gone},
                                                  {"localFilePath", gone},
                                                  {"downloadCompleted", true},
                                                  {"isMe", true},
                                                  {"timestamp", timeAt(1)}}});
        QVERIFY(result);
        QCOMPARE(result->repaired, 2);
        QCOMPARE(result->records.at(0).value("filePath").toString(), copy);
        const ChatMessageRecord settled = result->records.at(1);
        QVERIFY(!settled.contains("filePath"));
        QVERIFY(!settled.contains("localFilePath"));
        QCOMPARE(settled.value("downloadCompleted"), QJsonValue(false));
        QCOMPARE(settled.value("fileUrl").toString(), QStringLiteral("http://h/api/files/2"));
        const QJsonObject mapping = QCoro::waitFor(storage.fileMappingEntries());
        QVERIFY(mapping.contains("http://h/api/files/1"));
        QVERIFY(!mapping.contains("http://h/api/files/2"));
    }

    // Received files without a local copy come back in list order, the copies of files
    // sent from here as complete addresses, only the last ones an address cache of the
    // given size keeps.
    void answersLocalCopiesAndMissingFiles()
    {
        const QString here = makeFile(QDir(cacheDir()), "here.pdf", 3);
        ChatMessageList records;
        int second = 0;
        for (int i = 0; i < 5; ++i) {
            const QString copy = makeFile(QDir(cacheDir()), QStringLiteral("sent%1.pdf").arg(i), 3);
            records << QJsonObject{{"id", QStringLiteral("s%1").arg(i)},
                                   {"fileName", QStringLiteral("sent%1.pdf").arg(i)},
                                   {"fileUrl", QStringLiteral("/api/files/s%1").arg(i)},
                                   {"filePath", copy},
                                   {"isMe", true},
                                   {"isLocalSent", true},
                                   {"timestamp", timeAt(second++)}};
        }
        records << QJsonObject{{"id", "m1"}, {"fileName", "a.pdf"}, {"fileUrl", "/api/files/m1"},
                               {"isMe", false}, {"timestamp", timeAt(second++)}};
        records << QJsonObject{{"id", "d1"}, {"fileName", "b.pdf"}, {"fileUrl", "/api/files/d1"},
                               {"localFilePath", here}, {"downloadCompleted", true},
                               {"isMe", false}, {"timestamp", timeAt(second++)}};
        records << QJsonObject{{"id", "f1"}, {"fileName", "c.pdf"}, {"fileUrl", "/api/files/f1"},
                               {"downloadFailed", true}, {"isMe", false}, {"timestamp", timeAt(second++)}};
        records << QJsonObject{{"id", "m2"}, {"fileName", "e.pdf"}, {"fileUrl", "/api/files/m2"},
                               {"isMe", false}, {"timestamp", timeAt(second++)}};
        const auto result = repaired(records, false, 3);
        QVERIFY(result);
        QStringList missing;
        for (const ChatMessageRecord &record : result->withoutLocalCopy)
            missing << record.idText();
        QCOMPARE(missing, (QStringList{"m1", "m2"}));
        QCOMPARE(withoutLocalCopy(result->records), result->withoutLocalCopy);
        QCOMPARE(result->localCopies.size(), 3);
        const QString server = AppSettings::instance().serverUrl();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(result->localCopies.at(i).first, server + QStringLiteral("/api/files/s%1").arg(i + 2));
            QCOMPARE(result->localCopies.at(i).second, cacheDir() + QStringLiteral("/sent%1.pdf").arg(i + 2));
        }
        // The downloaded copy is what the record shows.
        QCOMPARE(result->records.at(6).value("filePath").toString(), here);
    }

    void countsOnlyFilesAsLocalCopies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("missing");
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("a file of a name in Chinese") << "chinese" << false;
        QTest::newRow("a link to a file") << "link" << false;
        QTest::newRow("a directory") << "directory" << true;
        QTest::newRow("a link to nothing") << "dangling" << true;
    }

    // What the file system holds at a downloaded record's local path: only a file (a link
    // to one as well) spares the download.
    void countsOnlyFilesAsLocalCopies()
    {
        QFETCH(QString, kind);
        QFETCH(bool, missing);
        const QString file = makeFile(QDir(dataDir()), "copy.pdf", 3);
        QString local = dataDir() + QStringLiteral("/local_copy");
        if (kind == "file")
            local = file;
        else if (kind == "chinese")
            local = makeFile(QDir(dataDir()), QStringLiteral("报告_七月.pdf"), 3);
        else if (kind == "link")
            QVERIFY(QFile::link(file, local));
        else if (kind == "directory")
            QVERIFY(QDir().mkpath(local));
        else
            QVERIFY(QFile::link(dataDir() + QStringLiteral("/nothing.pdf"), local));
        ChatMessageList records;
        records << QJsonObject{{"id", "d1"}, {"fileName", "b.pdf"}, {"fileUrl", "/api/files/d1"},
                               {"localFilePath", local}, {"downloadCompleted", true},
                               {"isMe", false}, {"timestamp", timeAt(0)}};
        const auto result = repaired(records);
        QVERIFY(result);
        QCOMPARE(result->withoutLocalCopy.size(), missing ? 1 : 0);
        QCOMPARE(withoutLocalCopy(result->records).size(), missing ? 1 : 0);
    }

    void makesTheTableByIdOfALongList_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("withIds");
        QTest::addColumn<bool>("expected");
        QTest::newRow("short list") << 100 << true << false;
        QTest::newRow("long list") << int(ConversationRepair::pooledIndexRecords) << true << true;
        QTest::newRow("long list, not asked") << int(ConversationRepair::pooledIndexRecords) << false << false;
    }

    // The table answers as the list's own (the last record holding an id answers).
    void makesTheTableByIdOfALongList()
    {
        QFETCH(int, count);
        QFETCH(bool, withIds);
        QFETCH(bool, expected);
        ChatMessageList records;
        for (int i = 0; i < count; ++i)
            records << QJsonObject{{"id", QString::number(i % (count - 1))}, {"text", "t"}, {"timestamp", timeAt(i)}};
        const auto result = repaired(records, withIds);
        QVERIFY(result);
        QCOMPARE(result->records, records);
        QCOMPARE(result->ids.has_value(), expected);
        if (expected) {
            QCOMPARE(result->ids->find(result->records, u"0"), count - 1);
            QCOMPARE(result->ids->find(result->records, u"1"), 1);
            QCOMPARE(result->ids->find(result->records, u"none"), -1);
        }
    }

    // A long conversation is repaired in slices side by side: the answer is the one a
    // single pass over the whole list gives, also for an address whose copy is gone that
    // records in several slices name, and for positions in later slices.
    void slicesAnswerAsOnePass()
    {
        LocalStorageService &storage = LocalStorageService::instance();
        const QString here = makeFile(QDir(cacheDir()), "here.pdf", 3);
        const QString gone = makeFile(QDir(cacheDir()), "gone_1714550400000.pdf", 3);
        QVERIFY(QCoro::waitFor(storage.mapFileToCache("http://h/api/files/gone", gone, "gone.pdf")));
        QVERIFY(QFile::remove(gone));
        makeFile(QDir(cacheDir()), "found_1714550400000.pdf", 3);
        const int count = 60000;
        const ChatMessageList records = mixedRecords(count, here, gone);
        FilePathRepair::Inputs inputs;
        inputs.dataDirectory = dataDir();
        inputs.cacheDirectory = cacheDir();
        inputs.serverUrl = AppSettings::instance().serverUrl();
        inputs.mapping = QCoro::waitFor(storage.fileMappingEntries());
        const FilePathRepair::Outcome expected = FilePathRepair::repair(records, inputs);
        QCOMPARE(expected.goneAddresses, QStringList{"http://h/api/files/gone"});

        const auto result = repaired(records, true, 100000);
        QVERIFY(result);
        QCOMPARE(result->records.size(), qsizetype(count));
        QVERIFY(result->records == expected.records);
        QCOMPARE(result->repaired, expected.repaired);
        QCOMPARE(result->localCopies, expected.localCopies);
        ChatMessageList missing;
        for (const qsizetype position : expected.withoutLocalCopy)
            missing << expected.records.at(position);
        QVERIFY(result->withoutLocalCopy == missing);
        QVERIFY(!QCoro::waitFor(storage.fileMappingEntries()).contains("http://h/api/files/gone"));
    }

    // The repair of a first load on the thread that read it answers what one pass over
    // the list gives (and the table by id its own list makes), with the mapping the store
    // holds; without one, it answers only a list that never needed the mapping, and
    // leaves the rest to run().
    void besideTheReadAnswersAsOnePass_data()
    {
        QTest::addColumn<bool>("mappingHeld");
        QTest::addColumn<bool>("mappingNeeded"); // a record whose copy only the mapping knows
        QTest::addColumn<bool>("answers");
        QTest::newRow("mapping held") << true << true << true;
        QTest::newRow("mapping not read, not needed") << false << false << true;
        QTest::newRow("mapping not read, needed") << false << true << false;
    }
    void besideTheReadAnswersAsOnePass()
    {
        QFETCH(bool, mappingHeld);
        QFETCH(bool, mappingNeeded);
        QFETCH(bool, answers);
        LocalStorageService &storage = LocalStorageService::instance();
        const QString here = makeFile(QDir(cacheDir()), "here.pdf", 3);
        const QString gone = makeFile(QDir(cacheDir()), "gone_1714550400000.pdf", 3);
        QVERIFY(QCoro::waitFor(storage.mapFileToCache("http://h/api/files/gone", gone, "gone.pdf")));
        QVERIFY(QFile::remove(gone));
        makeFile(QDir(cacheDir()), "found_1714550400000.pdf", 3);
        const ChatMessageList records = mixedRecords(12000, here, mappingNeeded ? gone : QString());

        FilePathRepair::Inputs inputs;
        inputs.dataDirectory = dataDir();
        inputs.cacheDirectory = cacheDir();
        inputs.serverUrl = AppSettings::instance().serverUrl();
        inputs.mapping = QCoro::waitFor(storage.fileMappingEntries());
        const FilePathRepair::Outcome expected = FilePathRepair::repair(records, inputs);
        QCOMPARE(expected.goneAddresses.size(), mappingNeeded ? 1 : 0);
        if (!mappingHeld) {
            QCoro::waitFor(storage.flushFileMapping());
            storage.forgetFileMapping();
        }

        ConversationRepair::BesideRead beside(100000);
        const std::function<void(const ChatMessageList &)> work = beside.work();
        std::thread reader([&work, &records]() { work(records); });
        reader.join();
        // Only the records it was made from take it.
        ChatMessageList equal = records;
        equal.detach();
        QVERIFY(!beside.take(equal));
        std::optional<ConversationRepair::Result> result = beside.take(records);
        QCOMPARE(result.has_value(), answers);
        if (!answers) {
            QVERIFY(QCoro::waitFor(storage.fileMappingEntries()).contains("http://h/api/files/gone"));
            return;
        }
        QVERIFY(!beside.take(records));
        QVERIFY(result->records == expected.records);
        QCOMPARE(result->repaired, expected.repaired);
        QCOMPARE(result->localCopies, expected.localCopies);
        ChatMessageList missing;
        for (const qsizetype position : expected.withoutLocalCopy)
            missing << expected.records.at(position);
        QVERIFY(result->withoutLocalCopy == missing);
        QVERIFY(result->ids);
        RecordIdTable ids(RecordIdTable::Holder::last);
        ids.rebuild(records);
        for (const QString id : {"0", "4999", "11999", "none"})
            QCOMPARE(result->ids->find(result->records, id), ids.find(records, id));
        // The entry whose copy is gone leaves the mapping when the repair is taken.
        QCOMPARE(QCoro::waitFor(storage.fileMappingEntries()).contains("http://h/api/files/gone"), !mappingNeeded);
    }

    // A caller gone meanwhile gets nothing, and nothing more is done for it.
    void stopsWhenNoLongerWanted()
    {
        ChatMessageList records;
        for (int i = 0; i < 100; ++i)
            records << QJsonObject{{"id", QString::number(i)}, {"fileName", "a.pdf"}, {"filePath", "/gone/a.pdf"},
                                   {"timestamp", timeAt(i)}};
        makeFile(QDir(cacheDir()), "a.pdf", 3);
        auto owner = std::make_unique<QObject>();
        auto repairing = ConversationRepair::run(records, true, 100, owner.get());
        owner.reset();
        QVERIFY(!QCoro::waitFor(std::move(repairing)));
    }
};

VELMORA_TEST(ConversationRepairTest)
#include "ConversationRepairTest.moc"
