/*
 * Sends shared text and files through HomeScreenState to a group on a relay server and checks the
 * notices shown, what the relay then holds, and which copies are left on disk. Some tests hand a
 * SharedContent straight to handleSharedContent; others let SystemShareService build it from a
 * share map, either into a collecting receiver or into a started home screen. The relay, the
 * registered device and the temporary folder are set up once and last for the whole class. init()
 * puts the group model back and drains old messages, so counts in a test cover only its own sends.
 */
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "services/SystemShareService.h"
#include "support/ManualClock.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include "platform/Preferences.h"
#include "utils/IdText.h"

#include <QDir>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Groups as the home screen reads them; a load finds the group after `loadsBeforeFound` loads.
class ShareGroups : public GroupListModel
{
public:
    // An empty list stands for a user without groups: loadGroups() then counts the call but never
    // selects anything.
    QList<GroupRecord> list;
    QString current;
    int loads = 0;
    int loadsBeforeFound = 0;

    std::optional<QList<GroupRecord>> groups() const override { return list; }
    QString currentGroupId() const override { return current; }
    void setCurrentGroup(const GroupRecord &group) override { current = idText(group.value("id")); }
    void refreshCurrentGroup() override {}
    QCoro::Task<bool> createGroup(QString, QString) override { co_return true; }
    std::optional<QString> errorMessage() const override { return std::nullopt; }
    // Has no suspension point, so the load is over by the time the call returns. The count goes up
    // before the comparison: with loadsBeforeFound at 2, the first load leaves the current group
    // alone and the second selects the first entry, while 0 and 1 both select it on the first
    // load.
    QCoro::Task<> loadGroups() override
    {
        ++loads;
        if (loads >= loadsBeforeFound && !list.isEmpty())
            current = idText(list.first().value("id"));
        co_return;
    }
};

// Opening with WriteOnly truncates, so a name used again in the same folder gets fresh contents.
// The QFile destructor flushes and closes, which means the bytes can be read as soon as this
// returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Content shared into the running program, sent by the home screen to the current group.
class HomeScreenShareTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first init(). The relay has to be up before a device can be registered
    // with it, and init() needs the device's group and token.
    void initTestCase()
    {
        QVERIFY2(m_relay.start(), qPrintable(m_relay.lastError()));
        m_relay.useAsServer();
        m_device = RelayDevices::registerDevice(m_relay, QStringLiteral("home-share"), QStringLiteral("桌面"));
        QVERIFY(!m_device.token.isEmpty());
        QVERIFY(m_dir.isValid());
    }
    // Runs before each test and each data row. Wiping comes before actAs, so the test starts from
    // clean data while acting as m_device. The result of seenHistory() is dropped on purpose: the
    // call marks messages left by earlier tests as seen, and without it the size checks on later
    // calls would count them too.
    void init()
    {
        TestEnvironment::wipeAppData();
        RelayDevices::actAs(m_device);
        m_groups.list = {m_device.group};
        m_groups.current = m_device.groupId();
        m_groups.loads = 0;
        m_groups.loadsBeforeFound = 0;
        seenHistory();
    }
    // Runs after a failed test as well, so a clock installed by one test is not still set when the
    // next begins.
    void cleanup() { Clock::setInstance(nullptr); }

    // The rows cover extensions in either case, a known picture format that still counts as a
    // plain file (svg), and names without an extension. In the last row the only dot is in a
    // folder name: cutting at the last dot of the whole path would yield "folder/README" as the
    // extension.
    void fileTypeOfPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("upper-case jpg") << "/x/PHOTO.JPG" << "image";
        QTest::newRow("bmp") << "a.bmp" << "image";
        QTest::newRow("webm") << "clip.webm" << "video";
        QTest::newRow("m4a") << "voice.m4a" << "audio";
        QTest::newRow("txt") << "notes.TXT" << "document";
        QTest::newRow("pptx") << "deck.pptx" << "document";
        QTest::newRow("svg") << "drawing.svg" << "file";
        QTest::newRow("no dot") << "/tmp/README" << "file";
        QTest::newRow("dot in a folder only") << "/home/u/my.folder/README" << "file";
    }
    void fileTypeOfPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        QCOMPARE(HomeScreenState::getFileTypeFromPath(path), type);
    }

    // Calls handleSharedContent without start() or a share service, as sending needs only the
    // group model and the login check. The progress notice must come before the result, and the
    // text is read back from the relay rather than from the home screen.
    void textIsSent()
    {
        HomeScreenState state(&m_groups);
        state.setLoginCheck([]() { return true; });
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        SharedContent content;
        content.text = QStringLiteral("hello world");
        QCoro::waitFor(state.handleSharedContent(content));
        QCOMPARE(noticeTexts(notices), (QStringList{"正在发送...", "Text sent"}));
        const QJsonArray sent = seenHistory();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0)["content"].toString(), QStringLiteral("hello world"));
    }

    // Works in two stages. First the service copies the files and a collecting receiver takes the
    // content; then the test passes that content to the home screen itself. The copies can thus be
    // counted between copying and sending.
    void filesAreSentAndTheirCopiesRemoved()
    {
        const QString photo = m_dir.filePath("photo.png");
        const QString notes = m_dir.filePath("notes.txt");
        writeFile(photo, "png");
        writeFile(notes, "text");
        QList<SharedContent> received;
        SystemShareService::instance().setOnSharedContent(
            [&received](const SharedContent &content) { received.append(content); }, this);
        // A "multiple" share arrives as one SharedContent holding both files, not as one call per
        // file.
        QCoro::waitFor(SystemShareService::instance().processSharedData(
            {{"type", "multiple"},
             {"files", QVariantList{QVariantMap{{"path", photo}, {"name", "photo.png"}},
                                    QVariantMap{{"path", notes}, {"name", "notes.txt"}}}}}));
        // The receiver holds a reference to the local list, so it is removed, under the same owner
        // it was set with, before the list goes away.
        SystemShareService::instance().clearOnSharedContent(this);
        QCOMPARE(received.size(), 1);
        // Proves that the copies existed, which gives the check for an empty directory after
        // sending its meaning.
        QCOMPARE(QDir(SystemShareService::sharedFilesDirectory()).entryList(QDir::Files).size(), 2);

        HomeScreenState state(&m_groups);
        state.setLoginCheck([]() { return true; });
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        QCoro::waitFor(state.handleSharedContent(received.first()));
        QCOMPARE(noticeTexts(notices), (QStringList{"正在发送...", "2 files sent successfully"}));
        const QJsonArray sent = seenHistory();
        QCOMPARE(sent.size(), 2);
        // The files arrive in the order they were shared, and their kinds follow from the
        // extensions: png gives image, txt gives document.
        QCOMPARE(sent.at(0)["fileName"].toString(), QStringLiteral("photo.png"));
        QCOMPARE(sent.at(0)["fileType"].toString(), QStringLiteral("image"));
        QCOMPARE(sent.at(1)["fileType"].toString(), QStringLiteral("document"));
        // Only the service's copies are deleted after sending; the user's own file must survive.
        QVERIFY(QDir(SystemShareService::sharedFilesDirectory()).entryList(QDir::Files).isEmpty());
        QVERIFY(QFile::exists(photo));
    }

    // A shared file's name may be as long as a file name gets: its copy's name (with the
    // stamp) still fits, and the file is sent under the name it was shared with.
    void longNamesAreSent_data()
    {
        // The lengths count in UTF-8 bytes, where each of these CJK characters takes 3: 240 + 4 =
        // 244, 82 * 3 = 246 and 80 * 3 + 4 = 244. All fit in 255 bytes as they are, but leave just
        // 9 to 11 bytes for anything added to the copy's name.
        QTest::addColumn<QString>("name");
        QTest::newRow("244 ASCII characters") << QString(240, u'n') + ".pdf";
        QTest::newRow("82 CJK characters") << QString(82, u'文');
        QTest::newRow("CJK and an extension") << QString(80, u'季') + ".pdf";
    }
    void longNamesAreSent()
    {
        QFETCH(QString, name);
        const QString source = m_dir.filePath(name);
        writeFile(source, "long");
        QList<SharedContent> received;
        SystemShareService::instance().setOnSharedContent(
            [&received](const SharedContent &content) { received.append(content); }, this);
        QCoro::waitFor(SystemShareService::instance().processSharedData(
            {{"type", "application/pdf"}, {"path", source}, {"name", name}}));
        SystemShareService::instance().clearOnSharedContent(this);
        QCOMPARE(received.size(), 1);
        // Measured in bytes, not in characters: 82 CJK characters look short but already take 246
        // bytes.
        QVERIFY(QFileInfo(*received.first().filePath).fileName().toUtf8().size() <= 255);

        HomeScreenState state(&m_groups);
        state.setLoginCheck([]() { return true; });
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        QCoro::waitFor(state.handleSharedContent(received.first()));
        QCOMPARE(noticeTexts(notices), (QStringList{"正在发送...", "文件已发送"}));
        const QJsonArray sent = seenHistory();
        QCOMPARE(sent.size(), 1);
        // The full original name must reach the group, even where the copy on disk had to be named
        // differently.
        QCOMPARE(sent.at(0)["fileName"].toString(), name);
        QFile::remove(source);
    }

    // Two shares of one name within one millisecond get a copy each.
    void sharesOfOneNameInOneMillisecondKeepApart()
    {
        // The clock is never advanced here, so all three shares read the same time and a time
        // stamp alone cannot tell their copies apart. The clock is declared before its scope and
        // so outlives it.
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        const QString first = m_dir.filePath("a/report.pdf");
        const QString second = m_dir.filePath("b/report.pdf");
        QDir().mkpath(m_dir.filePath("a"));
        QDir().mkpath(m_dir.filePath("b"));
        writeFile(first, "first");
        writeFile(second, "second");
        QList<SharedContent> received;
        SystemShareService::instance().setOnSharedContent(
            [&received](const SharedContent &content) { received.append(content); }, this);
        // Both tasks are started before either is awaited, so the second share can pick its name
        // while the first is still being copied. Awaiting them one after the other would test only
        // the simpler case that follows.
        auto one = SystemShareService::instance().processSharedData({{"type", "application/pdf"}, {"path", first}});
        auto two = SystemShareService::instance().processSharedData({{"type", "application/pdf"}, {"path", second}});
        QCoro::waitFor(std::move(one));
        QCoro::waitFor(std::move(two));
        // Then once more, after the first copy is on disk.
        QCoro::waitFor(SystemShareService::instance().processSharedData({{"type", "application/pdf"}, {"path", first}}));
        SystemShareService::instance().clearOnSharedContent(this);
        QCOMPARE(received.size(), 3);
        QSet<QString> copies;
        QSet<QByteArray> contents;
        for (const SharedContent &content : std::as_const(received)) {
            copies.insert(*content.filePath);
            QFile copy(*content.filePath);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            contents.insert(copy.readAll());
        }
        // Three separate paths but two distinct contents, because the first file was shared twice.
        // A copy overwritten by another share would show up as a missing path or content.
        QCOMPARE(copies.size(), 3);
        QCOMPARE(contents, (QSet<QByteArray>{"first", "second"}));
        // No home screen receives these shares, so the test deletes the copies itself.
        for (const SharedContent &content : std::as_const(received))
            SystemShareService::removeCopies(content);
    }

    // A share whose file cannot be copied is not sent, and the user is told so.
    void failedCopyIsTold()
    {
        const QString source = m_dir.filePath("photo.png");
        writeFile(source, "png");
        // A file where the copies' directory should be: no copy can be made.
        const QString directory = SystemShareService::sharedFilesDirectory();
        // The order matters: the directory must be gone before a file can take its name, and its
        // parent must exist for that file to be created.
        QDir(directory).removeRecursively();
        QDir().mkpath(QFileInfo(directory).absolutePath());
        writeFile(directory, "in the way");
        SystemShareService *service = &SystemShareService::instance();
        HomeScreenState state(&m_groups);
        // The service is attached and the screen started, so the failure takes the real path from
        // the service to the installed receiver instead of a direct call.
        state.setShareService(service);
        state.setLoginCheck([]() { return true; });
        state.start();
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        QCoro::waitFor(service->processSharedData({{"type", "image/png"}, {"path", source}}));
        // Exactly one notice: the failure is reported without a "sending" notice before it.
        QCOMPARE(notices.size(), 1);
        QVERIFY2(noticeTexts(notices).first().startsWith("处理分享内容失败: "), qPrintable(noticeTexts(notices).first()));
        QVERIFY(seenHistory().isEmpty());
        // Left in place, this file would stop a later test from creating the directory.
        QFile::remove(directory);
    }

    // How large a shared file may be is the server's to say: a file over what the relay
    // takes by default (100 MiB) goes up like any other, and the server's refusal reaches
    // the user naming the file. Files before it in the share stay sent.
    void theServersRefusalNamesTheFile_data()
    {
        QTest::addColumn<bool>("afterASmallFile");
        QTest::newRow("alone") << false;
        QTest::newRow("after a small file") << true;
    }
    void theServersRefusalNamesTheFile()
    {
        QFETCH(bool, afterASmallFile);
        const QString big = m_dir.filePath("big.bin");
        {
            // The inner scope closes the file before it is shared. Its size is 104857601 bytes,
            // one more than 100 MiB.
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(100LL * 1024 * 1024 + 1)); // sparse: no disk taken
        }
        const QString small = m_dir.filePath("small.txt");
        writeFile(small, "small");
        // Lowers the relay's limit to 1 MiB, so the big file is refused while the few bytes of
        // small.txt pass. The relay is shared beyond this test, hence the guard, which sets the
        // value back to 0 even when a check returns early.
        m_relay.control(QStringLiteral("uploadLimit"), {{"bytes", 1024 * 1024}});
        auto limit = qScopeGuard([this]() { m_relay.control(QStringLiteral("uploadLimit"), {{"bytes", 0}}); });
        SystemShareService *service = &SystemShareService::instance();
        HomeScreenState state(&m_groups);
        state.setShareService(service);
        state.setLoginCheck([]() { return true; });
        state.start();
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        const QVariantMap bigEntry{{"path", big}, {"name", "big.bin"}};
        // A single file travels as "path" and "name" at the top level, several as a "files" list.
        // The big file is placed last, so the small one has already been sent when the refusal
        // comes.
        const QVariantMap share = afterASmallFile
            ? QVariantMap{{"type", "multiple"},
                          {"files", QVariantList{QVariantMap{{"path", small}, {"name", "small.txt"}}, bigEntry}}}
            : QVariantMap{{"type", "application/octet-stream"}, {"path", big}, {"name", "big.bin"}};
        QCoro::waitFor(service->processSharedData(share));
        // The test does not count on the upload being over when processSharedData finishes, so it
        // polls, with a long limit for a file of this size.
        QTRY_VERIFY_WITH_TIMEOUT(notices.size() >= 2, 60000);
        const QStringList texts = noticeTexts(notices);
        // Two notices even when the small file went through: the share ends in one failure notice,
        // with no separate success notice for the part that was sent.
        QCOMPARE(texts.size(), 2);
        QCOMPARE(texts.first(), QStringLiteral("正在发送..."));
        QVERIFY2(texts.last().startsWith(QStringLiteral("发送失败: ")), qPrintable(texts.last()));
        QVERIFY2(texts.last().contains(QStringLiteral("big.bin: 发送群组文件失败: 文件过大")), qPrintable(texts.last()));
        const QJsonArray sent = seenHistory();
        QCOMPARE(sent.size(), afterASmallFile ? 1 : 0);
        if (afterASmallFile)
            QCOMPARE(sent.at(0)["fileName"].toString(), QStringLiteral("small.txt"));
        // Copies are removed after a refusal too. This is polled because the removal may come
        // after the notice.
        QTRY_VERIFY(QDir(SystemShareService::sharedFilesDirectory()).entryList(QDir::Files).isEmpty());
        QFile::remove(big);
    }

    void refusedShareLeavesNoCopies_data()
    {
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<bool>("hasGroups");
        QTest::addColumn<QString>("notice");
        QTest::newRow("not logged in") << false << true << "请先登录应用";
        QTest::newRow("no group") << true << false << "请先创建或加入一个群组";
    }
    // A refused share never reaches the upload, so its copy has to be deleted on the refusal path
    // itself. The copy is written by hand here, without the service.
    void refusedShareLeavesNoCopies()
    {
        QFETCH(bool, loggedIn);
        QFETCH(bool, hasGroups);
        QFETCH(QString, notice);
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        const QString directory = SystemShareService::sharedFilesDirectory();
        QDir().mkpath(directory);
        writeFile(directory + "/photo_1.png", "png");
        // Both are cleared: with a group left in the list, the first load would select it and the
        // share would go out.
        if (!hasGroups) {
            m_groups.list.clear();
            m_groups.current.clear();
        }
        HomeScreenState state(&m_groups);
        state.setLoginCheck([loggedIn]() { return loggedIn; });
        QSignalSpy notices(&state, &HomeScreenState::messageRequested);
        SharedContent content;
        content.type = SharedContentType::image;
        content.filePath = directory + "/photo_1.png";
        bool done = false;
        // The wrapper sets a flag at the end, so the test can move the clock while the share is
        // still waiting; blocking in waitFor would never reach the advance. The arguments are
        // passed as parameters, which the coroutine frame keeps, rather than captured.
        auto run = [](HomeScreenState *home, SharedContent shared, bool *finished) -> QCoro::Task<> {
            co_await home->handleSharedContent(shared);
            *finished = true;
        };
        auto task = run(&state, content, &done);
        if (!hasGroups) {
            // Two loads, 2 s apart, before the share is refused.
            QTRY_COMPARE(m_groups.loads, 1);
            // Time is moved only once the first load has been seen, and by exactly the delay, so
            // the second load follows without a real wait.
            clock.advance(HomeScreenState::groupReloadDelayMs);
            QTRY_COMPARE(m_groups.loads, 2);
        }
        QTRY_VERIFY(done);
        // The refusal is the only notice; no "sending" notice precedes it.
        QCOMPARE(noticeTexts(notices), QStringList{notice});
        QVERIFY(!QFile::exists(directory + "/photo_1.png"));
        QVERIFY(seenHistory().isEmpty());
    }

    // The list still holds the group and only the selection is missing. The first load selects it
    // (1 >= 0), so the text goes out at once, without the reload delay or a second load.
    void noCurrentGroupTakesTheFirstLoad()
    {
        m_groups.current.clear();
        HomeScreenState state(&m_groups);
        state.setLoginCheck([]() { return true; });
        SharedContent content;
        content.text = QStringLiteral("after one load");
        QCoro::waitFor(state.handleSharedContent(content));
        QCOMPARE(m_groups.loads, 1);
        QCOMPARE(seenHistory().size(), 1);
    }

    // The screen installs its receiver when it starts and clears only its own when it closes.
    void receiverFollowsTheScreen()
    {
        SystemShareService *service = &SystemShareService::instance();
        auto first = std::make_unique<HomeScreenState>(&m_groups);
        first->setShareService(service);
        first->setLoginCheck([]() { return true; });
        first->start();
        QVERIFY(service->hasOnSharedContent());
        auto second = std::make_unique<HomeScreenState>(&m_groups);
        second->setShareService(service);
        second->setLoginCheck([]() { return true; });
        second->start();
        // The second screen has already replaced the receiver, so closing the first must leave it
        // installed. Clearing without regard to the owner would cut off the screen that is still
        // open.
        first.reset();
        QVERIFY(service->hasOnSharedContent());
        QSignalSpy notices(second.get(), &HomeScreenState::messageRequested);
        service->handleAppLink(QUrl("velmora://share?text=from%20a%20link"));
        // handleAppLink gives nothing to await, so the test polls for both notices, progress and
        // result. The %20 in the link must arrive as spaces.
        QTRY_COMPARE(notices.size(), 2);
        QCOMPARE(seenHistory().at(0)["content"].toString(), QStringLiteral("from a link"));
        second.reset();
        QVERIFY(!service->hasOnSharedContent());
    }

private:
    // Takes the first argument of each recorded signal, in the order of emission.
    static QStringList noticeTexts(const QSignalSpy &spy)
    {
        QStringList texts;
        for (const QList<QVariant> &arguments : spy)
            texts.append(arguments.at(0).toString());
        return texts;
    }

    // Not a plain read: messages returned once are remembered in m_seen and left out next time.
    // Tests that need the result more than once therefore keep it in a variable.
    QJsonArray seenHistory() { return RelayDevices::unseenGroupMessages(m_relay, m_device, &m_seen); }

    // A reference to the shared fixture, so settings changed on it outlast the test that changed
    // them.
    RelayFixture &m_relay = RelayFixture::shared();
    RelayDevice m_device;
    ShareGroups m_groups;
    // Kept for the whole class and not emptied by init(), so source files stay until a test
    // removes them or the class ends.
    QTemporaryDir m_dir;
    QSet<QString> m_seen;
};

VELMORA_TEST(HomeScreenShareTest)
#include "HomeScreenShareTest.moc"
