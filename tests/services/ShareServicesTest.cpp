/*
 * Runs two Qt test classes over the share services. The first turns command-line arguments into a
 * share, lets BackgroundShareService send it to a real relay, then compares four traces of the
 * same run: the progress reports, the relay's group history, the locally stored messages and the
 * preferences. The second hands links, data maps and channel answers to SystemShareService and
 * looks at what its receiver gets and which copies are left on disk. The services, preferences,
 * channel and clock are reached through process-wide instances, so init() and cleanup() have to
 * put them back around each test. Waits are driven by a manual clock where a test needs exact
 * times.
 */
#include "services/BackgroundShareService.h"
#include "services/LocalStorageService.h"
#include "support/RestTestSupport.h"
#include "services/SystemShareService.h"
#include "support/ManualClock.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "config/AppSettings.h"
#include "platform/AppLinks.h"
#include "platform/AppPaths.h"
#include "platform/DesktopShareHost.h"
#include "platform/Preferences.h"
#include "platform/ShareMethodChannel.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Report = QPair<QString, QString>;

// A failed QVERIFY returns from this helper only: the test is marked as failed, but its caller
// goes on to the next line. The bytes are on disk when the helper returns, because the QFile
// destructor flushes and closes the file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Gives bare names in name order, and an empty list when the directory does not exist. Hidden
// files are left out because QDir::Hidden is not asked for, so a copy whose name begins with a dot
// would not be counted here.
QStringList filesIn(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files, QDir::Name);
}

// A regular file that nobody may read, not even root: its copy fails.
QString unreadableFile()
{
    // The path exists on Linux only. The test that relies on it first checks that the file is
    // there and that opening it for reading fails.
    return QStringLiteral("/proc/sys/vm/drop_caches");
}

} // namespace

// The launch road against the relay: detection, identity, group, sending, recording.
class LaunchShareRoadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // One device is registered for the whole class and kept in m_device, and init() takes on its
    // identity again for each test. If a check fails here, Qt Test runs none of the test
    // functions.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("share-a"), QStringLiteral("书房电脑"));
        QVERIFY(!m_device.token.isEmpty());
        QVERIFY(m_dir.isValid());
    }

    // The order matters: wiping comes first because it also removes the identity and the chosen
    // group, which the next two steps put back. The last call throws its result away on purpose.
    // It marks what earlier tests sent to the relay as seen, so a test that expects one message
    // counts only its own.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_device);
        Preferences::instance().setString(QStringLiteral("current_group_id"), m_device.groupId());
        RelayDevices::clearRequestLog(m_relay);
        m_reports.clear();
        groupHistory();
    }
    // Qt Test calls this even when a test has failed halfway, so a handler or a clock that a test
    // installed does not reach the next one. A ManualClock is a local of its test and must not
    // stay installed once that test has returned.
    void cleanup()
    {
        ShareMethodChannel::instance().setHandler({});
        Clock::setInstance(nullptr);
    }

    // Pins the words stored as a message's fileType. Image, video and audio follow the part before
    // the slash, while text and the office types listed here become "document". The plain
    // "application/msword" stays "file", and that is the very type extensionTable() expects for
    // "letter.docx", so a type derived from a .docx name gives "file".
    void fileTypeWords_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("word");
        QTest::newRow("image") << "image/png" << "image";
        QTest::newRow("video") << "video/mp4" << "video";
        QTest::newRow("audio") << "audio/flac" << "audio";
        QTest::newRow("text") << "text/plain" << "document";
        QTest::newRow("pdf") << "application/pdf" << "document";
        QTest::newRow("word processor") << "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
                                        << "document";
        QTest::newRow("spreadsheet") << "application/vnd.oasis.opendocument.spreadsheet" << "document";
        QTest::newRow("slides") << "application/vnd.ms-powerpoint.presentation" << "document";
        QTest::newRow("zip") << "application/zip" << "file";
        QTest::newRow("msword is a file") << "application/msword" << "file";
        QTest::newRow("empty") << "" << "file";
    }
    void fileTypeWords()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, word);
        QCOMPARE(BackgroundShareService::getFileTypeFromMimeType(mimeType), word);
    }

    // The text after the last dot decides, whatever its case: "a.b.webp" is looked up as webp and
    // "HOLIDAY.JPG" as jpg. The jpg ending keeps its own "image/jpg" beside "image/jpeg". A name
    // without a dot is looked up whole, and an ending outside the table, or an empty name, gives
    // the octet-stream type.
    void extensionTable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mimeType");
        QTest::newRow("upper-case jpg") << "HOLIDAY.JPG" << "image/jpg";
        QTest::newRow("jpeg") << "a.jpeg" << "image/jpeg";
        QTest::newRow("webp") << "a.b.webp" << "image/webp";
        QTest::newRow("mkv") << "film.mkv" << "video/mkv";
        QTest::newRow("flac") << "song.flac" << "audio/flac";
        QTest::newRow("pdf") << "report.pdf" << "application/pdf";
        QTest::newRow("docx") << "letter.docx" << "application/msword";
        QTest::newRow("xlsx") << "sheet.xlsx" << "application/vnd.ms-excel";
        QTest::newRow("svg") << "drawing.svg" << "application/octet-stream";
        QTest::newRow("no dot: the whole name") << "png" << "image/png";
        QTest::newRow("no name") << "" << "application/octet-stream";
    }
    void extensionTable()
    {
        QFETCH(QString, name);
        QFETCH(QString, mimeType);
        QCOMPARE(BackgroundShareService::mimeTypeFromFileName(name), mimeType);
    }

    // The limit has two steps, and the boundary belongs to the lower one: 10 * 1024 * 1024 =
    // 10485760 bytes still get 60000 ms, one byte more gets 300000 ms. Above that the limit does
    // not grow with the size, as the gigabyte row shows.
    void uploadLimitBySize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("limitMs");
        // The casts are needed because Qt Test requires a row's value to have exactly the type of
        // its column, and a plain 0 would be an int.
        QTest::newRow("empty") << qint64(0) << 60000;
        QTest::newRow("exactly 10 MiB") << qint64(10485760) << 60000;
        QTest::newRow("one byte more") << qint64(10485761) << 300000;
        QTest::newRow("a gigabyte") << qint64(1) * 1024 * 1024 * 1024 << 300000;
    }
    void uploadLimitBySize()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, limitMs);
        QCOMPARE(BackgroundShareService::uploadTimeLimitMs(bytes), limitMs);
    }

    // A missing file in the middle must not stop the files after it. The share as a whole then
    // counts as not successful, although two files have reached the group.
    void threeFilesSecondMissing()
    {
        const QString first = m_dir.filePath("first.png");
        const QString third = m_dir.filePath("third.pdf");
        writeFile(first, QByteArray(2048, 'p'));
        writeFile(third, QByteArray(4096, 'd'));
        // "gone.txt" is never written, so the second entry points to nothing. The option is
        // repeated for each file, and the order of the arguments gives the file numbers used in
        // the reports.
        DesktopShareHost::install({"velmora", "--share-file", first, "--share-file", m_dir.filePath("gone.txt"),
                                   "--share-file", third},
                                  {});
        const bool sent = QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder()));
        QVERIFY(!sent);
        // A report names a file by its place in the share but counts successes separately: the
        // third file is "File 3", yet it completes "2/3" because the second one did not count.
        QVERIFY(m_reports.contains(Report("File 2 not found", "gone.txt file path invalid")));
        QVERIFY(m_reports.contains(Report("✅ File 1 sent successfully", "Completed 1/3 files")));
        QVERIFY(m_reports.contains(Report("✅ File 3 sent successfully", "Completed 2/3 files")));
        // The wait for the server is reported once for the whole share, not once for each file
        // sent.
        QCOMPARE(m_reports.count(Report("Waiting for server processing...", "Ensuring file is completely uploaded")), 1);
        QCOMPARE(m_reports.last(), Report("⚠️ Some files sent successfully", "Success: 2/3 files"));

        // The result is kept in a variable because groupHistory() returns just the messages it has
        // not returned before, so a second call would not give these two again.
        const QJsonArray history = groupHistory();
        QCOMPARE(history.size(), 2);
        QCOMPARE(history.at(0)["fileName"].toString(), QStringLiteral("first.png"));
        QCOMPARE(history.at(0)["fileType"].toString(), QStringLiteral("image"));
        QCOMPARE(history.at(1)["fileName"].toString(), QStringLiteral("third.pdf"));
        QCOMPARE(history.at(1)["fileType"].toString(), QStringLiteral("document"));
        for (const QJsonValue &request : RelayDevices::requestLog(m_relay))
            QVERIFY(!request["headers"].toObject().contains("x-device-id"));

        // Stored messages are looked up by conversation, whose key is "group_" followed by the
        // group id. The file that was not found must leave no record, hence two records for three
        // files.
        const ChatMessageList stored =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_" + m_device.groupId()));
        QCOMPARE(stored.size(), 2);
        for (const ChatMessageRecord &record : stored) {
            QVERIFY(record.value("isLocalSent").toBool());
            // Compared with a real false and not read through toBool(), which would also give
            // false if the field were absent.
            QCOMPARE(record.value("isTemporary"), QJsonValue(false));
            QCOMPARE(record.value("status").toString(), QStringLiteral("sent"));
            QCOMPARE(record.value("sourceDeviceId").toString(), m_device.id());
        }
        // The local record must carry the id the server gave the message, since that id is how a
        // later save recognises it as already stored, as textShareIsRecordedOnce() shows.
        QCOMPARE(idText(stored.at(0).value("id")), idText(history.at(0)["id"]));
        QCOMPARE(Preferences::instance().getString("last_shared_file_group").value_or(QString()), m_device.groupId());
        QVERIFY(Preferences::instance().getString("last_shared_file_time").has_value());
    }

    // The file cache maps the server's address to the uploaded copy itself: no second
    // copy is made, and the file is never read into memory for it.
    void uploadedCopyIsTheCacheEntry()
    {
        // Follows one file from the share to the cache: the stored record gives the path of the
        // copy and the server's address, and looking up that address in the cache must lead back
        // to the same path.
        const QString photo = m_dir.filePath("photo.png");
        writeFile(photo, QByteArray(300000, 'x'));
        DesktopShareHost::install({"velmora", "--share-file", photo}, {});
        QVERIFY(QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder())));
        QCOMPARE(m_reports.last(), Report("✅ File sent successfully!", "photo.png sent to group"));

        const ChatMessageList stored =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_" + m_device.groupId()));
        QCOMPARE(stored.size(), 1);
        const ChatMessageRecord record = stored.first();
        const QString filePath = record.value("filePath").toString();
        QVERIFY(filePath.contains("/files_cache/photo_"));
        QCOMPARE(record.value("fileSize").toInteger(), 300000);
        QCOMPARE(record.value("fileType").toString(), QStringLiteral("image"));
        // The record's fileUrl is completed to a full address first, because the cache is asked by
        // full address.
        const QString address = AppSettings::instance().completeFileUrl(record.value("fileUrl").toString());
        QVERIFY(address.startsWith("http://"));
        QCOMPARE(QCoro::waitFor(LocalStorageService::instance().getFileFromCache(address)).value_or(QString()), filePath);
        // Counts the files named after the photo in the directory of the cached copy. A second
        // copy made for the cache would raise the count to two.
        const QStringList cached = filesIn(QFileInfo(filePath).absolutePath()).filter("photo_");
        QCOMPARE(cached.size(), 1);
    }

    // Names as long as a file name gets go out under their own name; the cache copy's
    // name keeps within a file name.
    void longNamesAreSent_data()
    {
        // Both names lie just under 255 bytes: 240 + 4 = 244 bytes for the ASCII one, and 82 * 3 =
        // 246 bytes in UTF-8 for the CJK one. That leaves 11 and 9 bytes, so a longer addition to
        // the name of the cache copy fits only if the name itself is cut.
        QTest::addColumn<QString>("name");
        QTest::newRow("244 ASCII characters") << QString(240, u'n') + ".pdf";
        QTest::newRow("82 CJK characters") << QString(82, u'文');
    }
    void longNamesAreSent()
    {
        QFETCH(QString, name);
        const QString source = m_dir.filePath(name);
        writeFile(source, "long");
        DesktopShareHost::install({"velmora", "--share-file", source}, {});
        QVERIFY(QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder())));
        QVERIFY(m_reports.last().first.startsWith("✅"));
        const QJsonArray history = groupHistory();
        QCOMPARE(history.size(), 1);
        // The shortening may touch the cache copy alone; the group has to see the full name.
        QCOMPARE(history.at(0)["fileName"].toString(), name);
        const ChatMessageList stored =
            QCoro::waitFor(LocalStorageService::instance().loadChatMessages("group_" + m_device.groupId()));
        QCOMPARE(stored.size(), 1);
        // Measured in UTF-8 bytes and not in characters, because Linux file systems commonly limit
        // a name to 255 bytes. The 82 characters of the second row would look harmless if
        // characters were counted.
        QVERIFY(QFileInfo(stored.first().value("filePath").toString()).fileName().toUtf8().size() <= 255);
        QFile::remove(source);
    }

    // Sends a text, checks that the stored message matches the one on the relay, then saves the
    // same server reply a second time to show that the id prevents a duplicate.
    void textShareIsRecordedOnce()
    {
        DesktopShareHost::install({"velmora", "--share-text", "从分享来的文字"}, {});
        QVERIFY(QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder())));
        QCOMPARE(m_reports.last(), Report("✅ Text sent successfully!", "Content sent to group"));
        const QJsonArray history = groupHistory();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.at(0)["content"].toString(), QStringLiteral("从分享来的文字"));

        const QString conversation = "group_" + m_device.groupId();
        ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversation));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(idText(stored.at(0).value("id")), idText(history.at(0)["id"]));
        QVERIFY(stored.at(0).value("isSharedText").toBool());
        // isNull() is true for a JSON null but not for an absent key, so a text message has to
        // store fileName explicitly as null.
        QVERIFY(stored.at(0).value("fileName").isNull());

        // The same reply again: the record is already stored and is not appended twice.
        const QByteArray reply = QJsonDocument(QJsonObject{{"id", history.at(0)["id"]}}).toJson();
        // The text "again" differs from the first one, so only the id in the reply can tell that
        // the message is already there.
        QCoro::waitFor(BackgroundShareService::saveSharedTextAsLocalMessage(m_device.groupId(), "again", reply));
        stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversation));
        QCOMPARE(stored.size(), 1);
    }

    // The second wipe undoes what init() prepared, so the share starts with neither an identity
    // nor a chosen group. Both must be obtained on the way, reported, and left in the preferences
    // for later use.
    void registersAndChoosesTheFirstGroup()
    {
        TestEnvironment::wipeAppData();
        DesktopShareHost::install({"velmora", "--share-text", "new device"}, {});
        QVERIFY(QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder())));
        QVERIFY(m_reports.contains(Report("Registering device...", "Setting up authentication")));
        QVERIFY(m_reports.contains(Report("Group selected automatically", "Using first available group")));
        const QString chosen = Preferences::instance().getString("current_group_id").value_or(QString());
        QVERIFY(!chosen.isEmpty());
        QVERIFY(Preferences::instance().getString("auth_token").has_value());
        QVERIFY(Preferences::instance().getString("server_device_data").has_value());
    }

    // The full list of reports is compared, which also shows that an empty answer is not retried:
    // the "2/3" and "3/3" lines of channelFailuresTryThreeTimes() must not appear.
    void noShareEndsAtOnce()
    {
        DesktopShareHost::install({"velmora"}, {});
        QVERIFY(!QCoro::waitFor(BackgroundShareService::handleShareIntent(recorder())));
        QCOMPARE(m_reports,
                 (QList<Report>{{"正在检测分享内容...", "检查是否为分享Intent"},
                                {"❌ No share content detected", "Please try sharing again"}}));
    }

    // An error from the channel, unlike an empty answer, is tried again until three attempts have
    // been made. Only the last failure is reported to the user, with the text of the exception.
    void channelFailuresTryThreeTimes()
    {
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception therefore travels in the task and comes out where the caller awaits it, not at
        // the call itself.
        ShareMethodChannel::instance().setHandler([](QString, QVariant) -> QCoro::Task<QVariant> {
            throw AppError(QStringLiteral("host gone"));
            co_return QVariant();
        });
        bool done = false;
        bool answer = true;
        // The pointers are passed as parameters, not captured, because a coroutine copies its
        // parameters into its own frame while captures stay in the lambda object.
        auto run = [](ShareProgressCallback onProgress, bool *finished, bool *result) -> QCoro::Task<> {
            *result = co_await BackgroundShareService::handleShareIntent(onProgress);
            *finished = true;
        };
        auto task = run(recorder(), &done, &answer);
        // Each short real wait lets the event loop bring the coroutine to its next sleep before
        // the manual time moves on; advancing too early would not help a sleep that has not
        // started. The three steps pass 5000 ms of manual time in about 60 ms of real waiting.
        for (const int step : {1000, 2000, 2000}) {
            QTest::qWait(20);
            clock.advance(step);
        }
        QTRY_VERIFY(done);
        QVERIFY(!answer);
        QCOMPARE(m_reports, (QList<Report>{{"正在检测分享内容...", "检查是否为分享Intent"},
                                           {"正在检测分享内容...", "重新检测中 (2/3)"},
                                           {"正在检测分享内容...", "重新检测中 (3/3)"},
                                           {"❌ Share processing failed", "Error: Exception: host gone"}}));
    }

    // Entries already delivered in this run are counted, not sent again.
    void deliveredEntriesAreNotSentAgain()
    {
        const QString first = m_dir.filePath("one.png");
        const QString second = m_dir.filePath("two.png");
        writeFile(first, "1");
        writeFile(second, "2");
        // The paths are given without an option here, and the arguments are turned into share data
        // directly, so detection plays no part in this test.
        const QVariantMap share = DesktopShareHost::sharedDataFromArguments({"velmora", first, second});
        // The list holds places in the share, counted from 0. Starting with 0 means "one.png"
        // counts as sent: the relay gets "two.png" alone, the final report still speaks of 2
        // files, and the call adds 1 to the list through the pointer.
        QList<int> delivered{0};
        // The clock is never advanced in this test, so the call has to finish without any manual
        // time passing.
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        QVERIFY(QCoro::waitFor(BackgroundShareService::handleShareInBackground(share, recorder(), &delivered)));
        QCOMPARE(m_reports.last(), Report("✅ All files sent successfully!", "Sent 2 files to current group"));
        const QJsonArray history = groupHistory();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.at(0)["fileName"].toString(), QStringLiteral("two.png"));
        QCOMPARE(delivered, (QList<int>{0, 1}));
    }

private:
    // Gives a callback that appends to m_reports in the order of the calls, so the last entry is
    // the final status the user sees. It holds a pointer to this object and must not be called
    // after the object is gone.
    ShareProgressCallback recorder()
    {
        return [this](const QString &status, const QString &detail) { m_reports.append({status, detail}); };
    }

    // Each call adds what it returns to m_seen and leaves out what is already there. A test should
    // therefore call it once after sending and keep the result.
    QJsonArray groupHistory() { return RelayDevices::unseenGroupMessages(m_relay, m_device, &m_seen); }

    // A reference to the shared relay, which this class starts but does not own.
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    // Lives as long as the test object, so files written by one test are still there in the next
    // ones; tests that need different contents use different names or write the file again.
    QTemporaryDir m_dir;
    QList<Report> m_reports;
    // Not cleared in init(), because the relay keeps running between tests and its older messages
    // must stay marked as seen.
    QSet<QString> m_seen;
};

// The receiver of shares while the program runs.
class SystemShareServiceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    // The receiver is registered with this object as its owner. clearOnSharedContent() must be
    // given the same owner to remove it, as receiverOfAnotherOwnerStays() shows.
    void init()
    {
        TestEnvironment::wipeAppData();
        m_received.clear();
        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
    }
    // The receiver is removed first, while the instance it was set on still exists; the reset then
    // also drops what that instance holds. The start links are kept by AppLinks and not by the
    // service, so they need their own clearing.
    void cleanup()
    {
        SystemShareService::instance().clearOnSharedContent(this);
        ShareMethodChannel::instance().setHandler({});
        Clock::setInstance(nullptr);
        // Shares a test left waiting are no later test's.
        SystemShareService::resetInstance();
        AppLinks::instance().setInitialLinks({});
    }

    void linkParsing_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QString>("text");
        QTest::newRow("text") << "velmora://share?text=hello%20world" << true << "hello world";
        QTest::newRow("no host") << "velmora:?text=hello%20world" << true << "hello world";
        QTest::newRow("text wins over url") << "velmora://x?url=https%3A%2F%2Fa.example&text=t" << true << "t";
        QTest::newRow("url only") << "velmora://x?url=https%3A%2F%2Fa.example%2Fp%3Fq%3D1" << true
                                  << "https://a.example/p?q=1";
        QTest::newRow("unicode") << "velmora:?text=%E4%BD%A0%E5%A5%BD" << true << "你好";
        QTest::newRow("plus stays") << "velmora:?text=a+b" << true << "a+b";
        QTest::newRow("empty text is text") << "velmora:?text=" << true << "";
        QTest::newRow("neither key") << "velmora://share?title=x" << false << "";
        QTest::newRow("another scheme") << "https://example.com/?text=x" << false << "";
        QTest::newRow("upper-case scheme") << "VELMORA:?text=x" << true << "x";
    }
    void linkParsing()
    {
        QFETCH(QString, link);
        QFETCH(bool, handled);
        QFETCH(QString, text);
        const std::optional<SharedContent> content = SystemShareService::contentFromLink(QUrl(link));
        QCOMPARE(content.has_value(), handled);
        if (content) {
            // A link that carries an address is delivered as text too; there is no kind of its own
            // for it.
            QCOMPARE(toString(content->type), toString(SharedContentType::text));
            QCOMPARE(content->text.value_or("<none>"), text);
        }
    }

    // This sorting has no "document" kind, unlike getFileTypeFromMimeType(): a PDF is a plain file
    // here, and so is a share without a type.
    void kindsFromMime_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("kind");
        QTest::newRow("text") << "text/plain" << "SharedContentType.text";
        QTest::newRow("image") << "image/png" << "SharedContentType.image";
        QTest::newRow("video") << "video/webm" << "SharedContentType.video";
        QTest::newRow("audio") << "audio/ogg" << "SharedContentType.audio";
        QTest::newRow("pdf") << "application/pdf" << "SharedContentType.file";
        QTest::newRow("nothing") << "" << "SharedContentType.file";
    }
    void kindsFromMime()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, kind);
        QCOMPARE(toString(SystemShareService::contentTypeFromMime(mimeType)), kind);
    }

    // With a receiver in place the content is delivered during the call itself, so the test checks
    // it without running the event loop.
    void runningLinkReachesTheReceiver()
    {
        SystemShareService::instance().handleAppLink(QUrl("velmora://share?text=hello%20world"));
        QCOMPARE(m_received.size(), 1);
        QCOMPARE(m_received.first().text.value_or(QString()), QStringLiteral("hello world"));
    }

    void oneFileIsCopied()
    {
        const QString photo = m_dir.filePath("photo.png");
        writeFile(photo, "png bytes");
        // A fixed time makes the name of the copy predictable: the stem "photo", an underscore,
        // the milliseconds since the epoch and the ending give "photo_1718000000000.png". The
        // stamp belongs to the path alone; the fileName passed on stays "photo.png".
        ManualClock clock(QDateTime::fromMSecsSinceEpoch(1718000000000));
        ManualClock::Scope scope(clock);
        QCoro::waitFor(SystemShareService::instance().processSharedData(
            {{"type", "image/png"}, {"path", photo}, {"name", "photo.png"}}));
        QCOMPARE(m_received.size(), 1);
        const SharedContent &content = m_received.first();
        QCOMPARE(toString(content.type), toString(SharedContentType::image));
        QCOMPARE(content.filePath.value_or(QString()),
                 SystemShareService::sharedFilesDirectory() + "/photo_1718000000000.png");
        QCOMPARE(content.fileName.value_or(QString()), QStringLiteral("photo.png"));
        QCOMPARE(content.mimeType.value_or(QString()), QStringLiteral("image/png"));
        QVERIFY(QFile::exists(*content.filePath));
        // The source belongs to the program that shared it, so it is copied and not moved.
        QCOMPARE(QFile::exists(photo), true);
    }

    // The column "shown" holds the expected text form of the content, or an empty string when the
    // receiver must not be called. Only paths are put together here; "a.pdf" is written in the
    // test function itself, and "missing.png" never is.
    void shareKinds_data()
    {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("shown");
        const QString pdf = m_dir.filePath("a.pdf");
        const QString missing = m_dir.filePath("missing.png");
        QTest::newRow("pdf is a file")
            << QVariantMap{{"type", "application/pdf"}, {"path", pdf}}
            << "SharedContent{type: SharedContentType.file, text: null, filePath: COPY, fileName: a.pdf, mimeType: "
               "application/pdf, files: null}";
        QTest::newRow("empty text gives nothing") << QVariantMap{{"type", "text/plain"}, {"text", ""}} << "";
        QTest::newRow("no type gives nothing") << QVariantMap{{"text", "x"}} << "";
        QTest::newRow("missing file gives nothing") << QVariantMap{{"type", "image/png"}, {"path", missing}} << "";
        // The list has four entries, and two of them drop out: the path that does not exist and
        // the string that is not a map. Neither spoils the share, so two files remain.
        QTest::newRow("three files, one gone")
            << QVariantMap{{"type", "multiple"},
                           {"files", QVariantList{QVariantMap{{"path", pdf}, {"name", "one.pdf"}, {"type", "application/pdf"}},
                                                  QVariantMap{{"path", missing}, {"name", "gone.png"}},
                                                  QString("not a map"),
                                                  QVariantMap{{"path", pdf}}}}}
            << "SharedContent{type: SharedContentType.files, text: null, filePath: null, fileName: null, mimeType: "
               "null, files: 2}";
    }
    void shareKinds()
    {
        QFETCH(QVariantMap, data);
        QFETCH(QString, shown);
        writeFile(m_dir.filePath("a.pdf"), "%PDF");
        QCoro::waitFor(SystemShareService::instance().processSharedData(data));
        if (shown.isEmpty()) {
            QVERIFY(m_received.isEmpty());
            return;
        }
        QCOMPARE(m_received.size(), 1);
        // The path of the copy varies between runs, so it is replaced by the fixed word COPY
        // before the comparison.
        QString text = m_received.first().toString();
        if (m_received.first().filePath)
            text.replace(*m_received.first().filePath, "COPY");
        QCOMPARE(text, shown);
        if (const auto &files = m_received.first().files) {
            // The remaining files keep their order. The second had neither name nor type in its
            // map: the name is then taken from the path, while the type stays unset and is not
            // derived from the ending.
            QCOMPARE(files->at(0).name, QStringLiteral("one.pdf"));
            QCOMPARE(files->at(0).mimeType.value_or(QString()), QStringLiteral("application/pdf"));
            QCOMPARE(files->at(1).name, QStringLiteral("a.pdf"));
            QVERIFY(!files->at(1).mimeType.has_value());
        }
    }

    // A share's name names its copy only through its last segment.
    void hostileNamesStayInside()
    {
        // The given name "../../../.bashrc" is reduced to ".bashrc" before the copy's path is
        // built, so the copy still lands in the shared directory.
        const QString photo = m_dir.filePath("photo.png");
        writeFile(photo, "png");
        QCoro::waitFor(SystemShareService::instance().processSharedData(
            {{"type", "image/png"}, {"path", photo}, {"name", "../../../.bashrc"}}));
        QCOMPARE(m_received.size(), 1);
        const QFileInfo copy(m_received.first().filePath.value_or(QString()));
        QCOMPARE(copy.absolutePath(), SystemShareService::sharedFilesDirectory());
        // The leading dot does not count as the start of an ending. If it did, the stem would be
        // empty and the stamp would come before ".bashrc" instead of after it.
        QVERIFY(copy.fileName().startsWith(".bashrc_"));
        QCOMPARE(m_received.first().fileName.value_or(QString()), QStringLiteral(".bashrc"));
    }

    // Before the home screen sets its receiver (a first launch still logging in) shares
    // wait for it with their copies, up to a bound; past it a share is dropped and
    // leaves no copies.
    void sharesWithoutAReceiverWaitForIt()
    {
        SystemShareService::instance().clearOnSharedContent(this);
        const QString photo = m_dir.filePath("photo.png");
        writeFile(photo, "png");
        // The same photo appears twice, so the share must produce two separate copies even though
        // both come from one name.
        const QVariantMap two{{"type", "multiple"},
                              {"files", QVariantList{QVariantMap{{"path", photo}}, QVariantMap{{"path", photo}}}}};
        QCoro::waitFor(SystemShareService::instance().processSharedData(two));
        // Counting from 1 leaves one place for the file share already waiting. With
        // maxPendingShares - 1 links added, the queue is exactly full.
        for (int i = 1; i < SystemShareService::maxPendingShares; ++i)
            SystemShareService::instance().handleAppLink(QUrl(QStringLiteral("velmora:?text=%1").arg(i)));
        QCOMPARE(filesIn(SystemShareService::sharedFilesDirectory()).size(), 2);
        QCoro::waitFor(SystemShareService::instance().processSharedData(two)); // one too many
        QVERIFY(m_received.isEmpty());
        // Still two files: the rejected share's own copies are gone, and those of the waiting
        // share are untouched.
        QCOMPARE(filesIn(SystemShareService::sharedFilesDirectory()).size(), 2);
        QVERIFY(QFile::exists(photo));

        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
        // Setting the receiver releases the queue in the order of arrival: the file share first,
        // then the links "1" up to maxPendingShares - 1. QTRY_COMPARE runs the event loop, so the
        // delivery may also come after the call has returned.
        QTRY_COMPARE(m_received.size(), SystemShareService::maxPendingShares);
        QCOMPARE(m_received.first().files.value_or(QList<SharedFile>()).size(), 2);
        QCOMPARE(m_received.at(1).text.value_or(QString()), QStringLiteral("1"));
        QCOMPARE(m_received.last().text.value_or(QString()), QString::number(SystemShareService::maxPendingShares - 1));
    }

    // A launch with several links: every one reaches the receiver that comes later.
    void everyLaunchLinkWaitsForTheReceiver()
    {
        // The eight links wait in the same bounded queue as other shares, so this test needs
        // maxPendingShares to be at least 8.
        SystemShareService::instance().clearOnSharedContent(this);
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        QList<QUrl> links;
        for (int i = 1; i <= 8; ++i)
            links << QUrl(QStringLiteral("velmora:?text=link%1").arg(i));
        AppLinks::instance().setInitialLinks(links);
        bool done = false;
        SystemShareService::instance().initialize([&done]() { done = true; });
        clock.advance(SystemShareService::initialLinkDelayMs);
        QTRY_VERIFY(done);
        // The links are taken out of AppLinks once they have been handled, so they cannot be
        // delivered a second time from there.
        QVERIFY(AppLinks::instance().initialLinks().isEmpty());
        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
        QTRY_COMPARE(m_received.size(), 8);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(m_received.at(i).text.value_or(QString()), QStringLiteral("link%1").arg(i + 1));
    }

    // How large a file may be sent is the server's to say; only a copy the disk cannot
    // hold is refused here, before anything is written, and the user learns which file
    // and why. The share's other copies go with it.
    void aCopyTheDiskCannotHoldIsRefused()
    {
        // The directory has to exist first, since QStorageInfo gives no usable figure for a path
        // that is not there.
        QVERIFY(QDir().mkpath(SystemShareService::sharedFilesDirectory()));
        const qint64 available = QStorageInfo(SystemShareService::sharedFilesDirectory()).bytesAvailable();
        QVERIFY(available > 0);
        const QString huge = m_dir.filePath("huge.bin");
        {
            QFile file(huge);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Sparse: no disk taken, yet more than the disk has free.
            QVERIFY(file.resize(available + 1024LL * 1024 * 1024));
        }
        const QString small = m_dir.filePath("small.txt");
        writeFile(small, "small");
        QSignalSpy failures(&SystemShareService::instance(), &SystemShareService::shareFailed);
        // The small file comes first, so its copy is the one that has to go when the huge file is
        // refused.
        QCoro::waitFor(SystemShareService::instance().processSharedData(
            {{"type", "multiple"}, {"files", QVariantList{QVariantMap{{"path", small}}, QVariantMap{{"path", huge}}}}}));
        // Removed before the checks, because a failing check leaves the function at once and the
        // file would stay in the directory.
        QFile::remove(huge);
        QVERIFY(m_received.isEmpty());
        QCOMPARE(failures.size(), 1);
        const QString error = failures.first().first().toString();
        QVERIFY2(error.contains("huge.bin: 磁盘空间不足"), qPrintable(error));
        QCOMPARE(filesIn(SystemShareService::sharedFilesDirectory()), QStringList{});
    }

    // A file that cannot be read drops its whole share: the user hears of it, and the
    // copies made before it go too.
    void anUnreadableFileDropsTheShare_data()
    {
        // In the second row a readable file stands on each side of the unreadable one, so a copy
        // made before the failure has to be cleaned up. The photo is written by the test function,
        // not here.
        QTest::addColumn<QVariantMap>("data");
        const QString unreadable = unreadableFile();
        const QString photo = m_dir.filePath("photo.png");
        QTest::newRow("one file") << QVariantMap{{"type", "application/octet-stream"}, {"path", unreadable}};
        QTest::newRow("the second of three")
            << QVariantMap{{"type", "multiple"},
                           {"files", QVariantList{QVariantMap{{"path", photo}}, QVariantMap{{"path", unreadable}},
                                                  QVariantMap{{"path", photo}}}}};
    }
    void anUnreadableFileDropsTheShare()
    {
        QFETCH(QVariantMap, data);
        // These two checks make sure the file is present but cannot be opened. A missing file
        // takes another path: it is skipped in silence, as shareKinds() shows, and does not report
        // a failure.
        QVERIFY(QFileInfo(unreadableFile()).isFile());
        QVERIFY(!QFile(unreadableFile()).open(QIODevice::ReadOnly));
        writeFile(m_dir.filePath("photo.png"), "png");
        QSignalSpy failures(&SystemShareService::instance(), &SystemShareService::shareFailed);
        QCoro::waitFor(SystemShareService::instance().processSharedData(data));
        // One failure is reported for the share as a whole, not one for each of its files.
        QCOMPARE(failures.size(), 1);
        QVERIFY(m_received.isEmpty());
        QCOMPARE(filesIn(SystemShareService::sharedFilesDirectory()), QStringList{});
    }

    // Copies a stopped run left in shared_files (nothing would send or remove them) go
    // at the next start; the new run's own copies stay.
    void leftoverCopiesGoAtTheNextStart()
    {
        // Starts with a fresh instance, which stands for the next start of the program. It has no
        // receiver, so the one set in init() must be set again below.
        SystemShareService::resetInstance();
        QVERIFY(QDir().mkpath(SystemShareService::sharedFilesDirectory()));
        const QString leftover = SystemShareService::sharedFilesDirectory() + "/cut_1718000000000.png";
        writeFile(leftover, "half");
        {
            QFile file(leftover);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Puts the leftover a minute into the past, so it is older than the run that is about
            // to start.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
        const QString photo = m_dir.filePath("photo.png");
        writeFile(photo, "png");
        {
            QFile file(photo);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // The source is three days old on purpose. If its age were carried over to the copy
            // and taken as a sign of a leftover, the copy made in this run would be deleted too.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
        }
        // This share is handled before initialize() is called, so the cleanup there meets an old
        // file and a current one in the same directory and has to tell them apart.
        QCoro::waitFor(SystemShareService::instance().processSharedData({{"type", "image/png"}, {"path", photo}}));
        QCOMPARE(m_received.size(), 1);
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        bool done = false;
        SystemShareService::instance().initialize([&done]() { done = true; });
        clock.advance(SystemShareService::initialLinkDelayMs);
        QTRY_VERIFY(done);
        QVERIFY(!QFile::exists(leftover));
        QVERIFY(QFile::exists(m_received.first().filePath.value_or(QString())));
    }

    void removeCopiesTouchesOnlyOurDirectory()
    {
        // The content points at a file outside the shared directory, as it would if it named the
        // user's own original. removeCopies() must leave such a path alone.
        const QString outside = m_dir.filePath("keep.png");
        writeFile(outside, "keep");
        SharedContent content;
        content.type = SharedContentType::image;
        content.filePath = outside;
        SystemShareService::removeCopies(content);
        QVERIFY(QFile::exists(outside));
    }

    void receiverOfAnotherOwnerStays()
    {
        int other = 0;
        // Replaces the receiver from init() and makes &other its owner. The clear with this object
        // as owner is then ignored, so a part of the program that goes away late cannot remove its
        // successor's receiver.
        SystemShareService::instance().setOnSharedContent([&other](const SharedContent &) { ++other; }, &other);
        SystemShareService::instance().clearOnSharedContent(this);
        SystemShareService::instance().handleAppLink(QUrl("velmora:?text=x"));
        QCOMPARE(other, 1);
        // Cleared before the function ends, because the lambda refers to the local counter.
        SystemShareService::instance().clearOnSharedContent(&other);
        QVERIFY(!SystemShareService::instance().hasOnSharedContent());
    }

    // The link the program was started with waits for the home screen's receiver.
    void initialLinkWaitsForTheReceiver()
    {
        SystemShareService::instance().clearOnSharedContent(this);
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        // The link is held by AppLinks until initialize() has waited initialLinkDelayMs and
        // handled it. No receiver exists at that moment, so the content moves on to the queue of
        // waiting shares.
        AppLinks::instance().setInitialLink(QUrl("velmora:?text=started%20with%20this"));
        bool done = false;
        SystemShareService::instance().initialize([&done]() { done = true; });
        clock.advance(SystemShareService::initialLinkDelayMs);
        QTRY_VERIFY(done);
        QVERIFY(!AppLinks::instance().initialLink());
        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
        QTRY_COMPARE(m_received.size(), 1);
        QCOMPARE(m_received.first().text.value_or(QString()), QStringLiteral("started with this"));
        // Once only: a later receiver gets nothing.
        SystemShareService::instance().setOnSharedContent(
            [this](const SharedContent &content) { m_received.append(content); }, this);
        // Gives a wrong second delivery time to arrive; checking at once could miss one that comes
        // through the event loop.
        QTest::qWait(20);
        QCOMPARE(m_received.size(), 1);
    }

    void resumeQueryHasALimit()
    {
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        QStringList lines;
        // The sink writes to a local list, so it has to be taken off again before the list goes
        // out of scope.
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        // A host that never answers.
        ShareMethodChannel::instance().setHandler([](QString, QVariant) -> QCoro::Task<QVariant> {
            // Sleeps for a day of manual time, 24 * 60 * 60 * 1000 = 86400000 ms, so in this test
            // only the limit can end the query.
            co_await Clock::sleep(24 * 60 * 60 * 1000);
            co_return QVariant(QVariantMap{{"type", "text/plain"}, {"text", "late"}});
        });
        bool done = false;
        auto run = [](bool *finished) -> QCoro::Task<> {
            co_await SystemShareService::instance().handleAndroidIntent();
            *finished = true;
        };
        auto task = run(&done);
        // Checks the limit to the millisecond: one short of it the query is still waiting, and the
        // next step of 1 ms ends it. The short real wait between them gives the coroutine the
        // chance to finish too early, if it were going to.
        clock.advance(SystemShareService::sharedDataLimitMs - 1);
        QTest::qWait(20);
        QVERIFY(!done);
        clock.advance(1);
        QTRY_VERIFY(done);
        QVERIFY(lines.contains(QStringLiteral("❌ 获取分享数据超时")));
        Log::setCaptureSink(nullptr);
        QVERIFY(m_received.isEmpty());
    }

    void failingChannelIsOnlyLogged()
    {
        QStringList lines;
        Log::setCaptureSink([&lines](const QString &line) { lines.append(line); });
        // No handler is set in this test, so the call on the channel fails. waitFor() still
        // returns normally, which shows that the error is caught inside and ends up as a single
        // log line.
        QCoro::waitFor(SystemShareService::instance().handleAndroidIntent());
        Log::setCaptureSink(nullptr);
        QCOMPARE(lines.filter(QStringLiteral("❌ 处理Android Intent失败: ")).size(), 1);
        QVERIFY(m_received.isEmpty());
    }

private:
    // Holds the source files of the shares; the copies go to the service's own directory.
    QTemporaryDir m_dir;
    // Filled by the receivers that the tests set and emptied in init(), so its size is the number
    // of deliveries within one test.
    QList<SharedContent> m_received;
};

// The .moc file is included after the classes because they use Q_OBJECT inside a .cpp file: the
// generated code needs their full definitions and would not compile above them.
VELMORA_TEST(LaunchShareRoadTest)
VELMORA_TEST(SystemShareServiceTest)
#include "ShareServicesTest.moc"
