/*
 * Feeds chooseFilePreview one JSON record per table row, with scripted disk contents, downloads,
 * queue, cache and look-up state, and compares the choice it returns. order_data() fills the
 * table; order() turns a row's columns into the callbacks and pointers of FilePreviewInputs, so
 * the answers come from the row and not from a disk or a relay. Each row is judged twice, first
 * with the download queue as a list, then with a function that gives positions, and both must lead
 * to the same kind, path and position.
 */
#include "models/FilePreviewOrder.h"
#include "support/TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// Text that fails to parse, or that holds no object, becomes an empty object, so a typo in a row
// shows up as a record without fields and not as a parse error.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

QString complete(const QString &url)
{
    return url.startsWith(QLatin1String("/api/")) ? QStringLiteral("http://relay") + url : url;
}

} // namespace

// The order in which a file part picks its preview, rule by rule, with the download
// bookkeeping, the screen's cache and the storage look-up scripted.
class FilePreviewOrderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void order_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QStringList>("files");       // what exists on disk
        // These go into the set exactly as written, without passing through complete(), so a row
        // has to spell out the host.
        QTest::addColumn<QStringList>("downloading"); // complete addresses
        QTest::addColumn<QStringList>("queued");      // fileUrls of the queued records, in order
        QTest::addColumn<QString>("cached");          // the screen cache's path for the address
        QTest::addColumn<int>("lookup");              // 0 not started, 1 under way, 2 answered
        QTest::addColumn<QString>("answer");          // the look-up's path
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("flags"); // m: mark downloaded, c: clear downloading, s: start look-up, a: cache answer

        using K = FilePreviewKind;
        const QStringList none;
        QTest::newRow("1 downloaded copy")
            << json(R"({"fileUrl":"/api/f/1","localFilePath":"/d/a.png","filePath":"/s/a.png","downloadCompleted":true})")
            << QStringList{"/d/a.png", "/s/a.png"} << none << none << "" << 0 << "" << int(K::present) << "/d/a.png" << 0 << "";
        QTest::newRow("1 needs downloadCompleted: falls to the first copy")
            << json(R"({"fileUrl":"/api/f/1","localFilePath":"/d/a.png","filePath":"/s/a.png"})")
            << QStringList{"/d/a.png", "/s/a.png"} << none << none << "" << 0 << "" << int(K::present) << "/s/a.png" << 0 << "m";
        QTest::newRow("2 sender's copy without downloadCompleted is marked")
            << json(R"({"filePath":"/s/a.png"})") << QStringList{"/s/a.png"} << none << none << "" << 0 << ""
            << int(K::present) << "/s/a.png" << 0 << "m";
        QTest::newRow("2 already marked")
            << json(R"({"filePath":"/s/a.png","downloadCompleted":true})") << QStringList{"/s/a.png"} << none << none << ""
            << 0 << "" << int(K::present) << "/s/a.png" << 0 << "";
        QTest::newRow("3 downloading")
            << json(R"({"fileUrl":"/api/f/1"})") << none << QStringList{"http://relay/api/f/1"} << none << "" << 0 << ""
            << int(K::downloading) << "" << 0 << "";
        // An existing file beats the entry among the running downloads; that entry is then
        // reported for clearing, with no request to mark the file as downloaded.
        QTest::newRow("3 downloading but the file is there")
            << json(R"({"fileUrl":"/api/f/1","localFilePath":"/d/a.png"})") << QStringList{"/d/a.png"}
            << QStringList{"http://relay/api/f/1"} << none << "" << 0 << "" << int(K::present) << "/d/a.png" << 0 << "c";
        // Positions count from 1 and the first match wins: the address stands third and fourth in
        // the queue, and 3 is expected. The second entry already carries its host, the others do
        // not.
        QTest::newRow("3 queued third")
            << json(R"({"fileUrl":"/api/f/3"})") << none << none
            << QStringList{"/api/f/1", "http://relay/api/f/2", "/api/f/3", "/api/f/3"} << "" << 0 << "" << int(K::queued)
            << "" << 3 << "";
        QTest::newRow("3 skipped for the share road's own file")
            << json(R"({"fileUrl":"/api/f/1","isLocalSent":true})") << none << QStringList{"http://relay/api/f/1"} << none
            << "" << 2 << "" << int(K::notFound) << "" << 0 << "";
        // The look-up has not started and no "s" is expected: without a fileUrl there is no
        // address to look up, so the choice ends at once.
        QTest::newRow("4 no address, no file") << json(R"({"fileName":"x.pdf","filePath":"/gone.pdf"})") << none << none
                                               << none << "" << 0 << "" << int(K::notFound) << "" << 0 << "";
        QTest::newRow("5 the screen's cache")
            << json(R"({"fileUrl":"/api/f/1","filePath":"/gone"})") << QStringList{"/cache/a.png"} << none << none
            << "/cache/a.png" << 0 << "" << int(K::present) << "/cache/a.png" << 0 << "";
        QTest::newRow("5 cache entry whose file is gone starts the look-up")
            << json(R"({"fileUrl":"/api/f/1"})") << none << none << none << "/cache/gone.png" << 0 << ""
            << int(K::loading) << "" << 0 << "s";
        // Unlike the row before, no "s" is expected: a look-up that is already running must not be
        // started again.
        QTest::newRow("6 look-up under way") << json(R"({"fileUrl":"/api/f/1"})") << none << none << none << "" << 1 << ""
                                             << int(K::loading) << "" << 0 << "";
        QTest::newRow("6 look-up found it")
            << json(R"({"fileUrl":"/api/f/1"})") << QStringList{"/files_cache/a.png"} << none << none << "" << 2
            << "/files_cache/a.png" << int(K::present) << "/files_cache/a.png" << 0 << "a";
        QTest::newRow("6 nothing, share road") << json(R"({"fileUrl":"/api/f/1","isLocalSent":true})") << none << none
                                               << none << "" << 2 << "" << int(K::notFound) << "" << 0 << "";
        QTest::newRow("6 nothing, failed before") << json(R"({"fileUrl":"/api/f/1","downloadFailed":true})") << none
                                                  << none << none << "" << 2 << "" << int(K::failed) << "" << 0 << "";
        QTest::newRow("6 nothing: prepare the download") << json(R"({"fileUrl":"/api/f/1"})") << none << none << none
                                                         << "" << 2 << "" << int(K::prepareDownload) << "" << 0 << "";
        // The answer is not among the files, so it counts as no answer: neither its path nor a
        // request to cache it may come back.
        QTest::newRow("6 answer names a vanished file") << json(R"({"fileUrl":"/api/f/1"})") << none << none << none << ""
                                                        << 2 << "/files_cache/gone.png" << int(K::prepareDownload) << ""
                                                        << 0 << "";
        // A number, an array and the text "true" must act like absent fields. Were 5 taken as an
        // address, the unstarted look-up would give loading instead of notFound.
        QTest::newRow("mistyped fields are not trusted")
            << json(R"({"fileUrl":5,"filePath":["x"],"downloadCompleted":"true"})") << none << none << none << "" << 0
            << "" << int(K::notFound) << "" << 0 << "";
    }
    void order()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QStringList, files);
        QFETCH(QStringList, downloading);
        QFETCH(QStringList, queued);
        QFETCH(QString, cached);
        QFETCH(int, lookup);
        QFETCH(QString, answer);
        QFETCH(int, kind);
        QFETCH(QString, path);
        QFETCH(int, position);
        QFETCH(QString, flags);

        // The inputs keep only the address of this set and of the queue, so both must outlive the
        // calls.
        const QSet<QString> downloadingSet(downloading.cbegin(), downloading.cend());
        QList<QJsonObject> queue;
        for (const QString &url : queued)
            queue.append(QJsonObject{{"message", QJsonObject{{"fileUrl", url}}}, {"priority", "normal"}});
        FilePreviewInputs inputs;
        inputs.fileExists = [&files](const QString &file) { return files.contains(file); };
        inputs.completeUrl = complete;
        inputs.downloadingUrls = &downloadingSet;
        inputs.downloadQueue = &queue;
        // An empty column stands for a cache miss. The address asked for is ignored, so a row can
        // script one cached path only.
        inputs.getFromCache = [&cached](const QString &) -> std::optional<QString> {
            if (cached.isEmpty())
                return std::nullopt;
            return cached;
        };
        // The column's number is cast straight to the enum, so the table's numbers must follow the
        // enumerators' values.
        inputs.lookupState = [lookup](const QString &) { return FilePreviewInputs::Lookup(lookup); };
        inputs.lookupAnswer = [&answer](const QString &) -> std::optional<QString> {
            if (answer.isEmpty())
                return std::nullopt;
            return answer;
        };

        const FilePreviewChoice choice = chooseFilePreview(record, inputs);
        QCOMPARE(int(choice.kind), kind);
        QCOMPARE(choice.path, path);
        QCOMPARE(choice.queuePosition, position);
        // The letters work both ways: one missing from the row demands that its flag is false.
        QCOMPARE(choice.markDownloaded, flags.contains(u'm'));
        QCOMPARE(choice.clearDownloadingMark, flags.contains(u'c'));
        QCOMPARE(choice.startLookup, flags.contains(u's'));
        QCOMPARE(choice.cacheLookupResult, flags.contains(u'a'));

        // The queue's own index of positions chooses the same.
        inputs.downloadQueue = nullptr;
        inputs.queuePosition = [&queued](const QString &address) {
            for (qsizetype i = 0; i < queued.size(); ++i) {
                if (!queued.at(i).isEmpty() && complete(queued.at(i)) == address)
                    return int(i) + 1;
            }
            return 0;
        };
        const FilePreviewChoice indexed = chooseFilePreview(record, inputs);
        QCOMPARE(int(indexed.kind), kind);
        QCOMPARE(indexed.path, path);
        QCOMPARE(indexed.queuePosition, position);
        QCOMPARE(indexed.markDownloaded, choice.markDownloaded);
        QCOMPARE(indexed.startLookup, choice.startLookup);
    }
};

VELMORA_TEST(FilePreviewOrderTest)
#include "FilePreviewOrderTest.moc"
