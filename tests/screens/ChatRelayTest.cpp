#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "platform/Preferences.h"
#include "models/ChatComposer.h"
#include "models/ChatHistorySync.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatScreenState.h"
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "providers/GroupProvider.h"
#include "net/HttpClient.h"
#include "services/ChatService.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/HeldWrites.h"
#include "support/RelayChatFixture.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestRegistry.h"
#include "utils/Clock.h"
#include "utils/IdText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QCoro::Task<> connectSocket()
{
    auto connecting = WebSocketService::instance().connect();
    co_await connecting;
}

// An upload by the other device, with its own token (this process stays device A).
QCoro::Task<HttpResponse> uploadAs(QString token, QString path, QString name, QString groupId)
{
    const QUrl url(AppSettings::instance().restBase() + QStringLiteral("/messages/group/") + groupId
                   + QStringLiteral("/file"));
    const HttpHeaders headers{{"Authorization", "Bearer " + token.toUtf8()}};
    const QList<QPair<QString, QString>> fields{{QStringLiteral("fileName"), name},
                                                {QStringLiteral("fileType"), QStringLiteral("document")}};
    MultipartFile file;
    file.filePath = path;
    file.fileName = name;
    auto uploading = HttpClient::uploadFile(url, headers, fields, file);
    co_return co_await uploading;
}

// The group's history from another server (base: its "/api"), noting a failure.
QCoro::Task<QJsonObject> historyFrom(QString base, QString groupId, int limit, std::shared_ptr<bool> failed)
{
    ChatService service(base);
    auto fetching = service.getGroupMessages(groupId, limit);
    try {
        co_return co_await fetching;
    } catch (...) {
        *failed = true;
        throw;
    }
}

} // namespace

// Two devices of one group against the relay: this process is device A with its chat
// screen open; device B sends through the relay's REST routes. What B sends while A
// is open arrives live; what B sends while A is stopped arrives on A's next start,
// each message exactly once, also across a restart of the relay.
class ChatRelayTest : public QObject, protected RelayChatFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = setUpDevices(QStringLiteral("c14"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // A test that failed while holding writes lets them go.
    void cleanup() { m_writes.releaseAll(); }

    void cleanupTestCase()
    {
        m_state.reset();
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
    }

    void textAndFileFromTheOtherDeviceArriveLive()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QVERIFY(sendTextAsB(QStringLiteral("你好，来自 B 😀")));
        const QString file = m_files.filePath("报告.txt");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("B 的文件内容");
        out.close();
        const HttpResponse reply = QCoro::waitFor(uploadAs(m_b.token, file, QStringLiteral("报告.txt"), m_a.groupId()));
        QVERIFY2(reply.status == 200 || reply.status == 201, reply.body.constData());

        QTRY_COMPARE_WITH_TIMEOUT(countOf(QStringLiteral("你好，来自 B 😀")), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(recordNamed(QStringLiteral("报告.txt")).has_value(), 10000);
        const ChatMessageRecord received = *recordNamed(QStringLiteral("报告.txt"));
        QCOMPARE(received.value("isMe"), QJsonValue(false));
        QCOMPARE(received.value("fileType").toString(), QString("document"));
        QVERIFY(received.value("fileUrl").toString().startsWith("/api/files/"));
        // Stored too.
        QTRY_VERIFY_WITH_TIMEOUT(storedIds().contains(idText(received.value("id"))), 5000);
        // And downloaded on its own into the file cache.
        QTRY_VERIFY_WITH_TIMEOUT(recordNamed(QStringLiteral("报告.txt"))->value("downloadCompleted").toBool(), 10000);
        QFile local(recordNamed(QStringLiteral("报告.txt"))->value("localFilePath").toString());
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("B 的文件内容"));
        QVERIFY(local.fileName().endsWith(".txt"));
    }

    // Each road of a received file's download against the relay's scripted faults: the
    // final ones (404, 403) with their red notice and the manual retry, the retried ones
    // (503, a stall ended by the receive limit) with the orange notice and a download
    // that then completes.
    void downloadRoadsShowTheirNotices_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("final");
        QTest::newRow("404") << QJsonObject{{"mode", "status"}, {"status", 404}}
                             << AppLocalizations::current().fileNotExistsOrExpired() << true;
        QTest::newRow("403") << QJsonObject{{"mode", "status"}, {"status", 403}}
                             << AppLocalizations::current().noPermissionToDownload() << true;
        QTest::newRow("503") << QJsonObject{{"mode", "status"}, {"status", 503}}
                             << QStringLiteral("下载失败，5秒后自动重试 (1/3)") << false;
        QTest::newRow("stall") << QJsonObject{{"mode", "stall"}, {"afterBytes", 1000}}
                               << QStringLiteral("下载失败，5秒后自动重试 (1/3)") << false;
    }

    void downloadRoadsShowTheirNotices()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, notice);
        QFETCH(bool, final);
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QList<ChatNotice> notices;
        connect(m_state.get(), &ChatScreenState::notice, this, [&notices](const ChatNotice &shown) { notices << shown; });
        const bool stall = fault.value("mode") == QLatin1String("stall");
        if (stall)
            HttpClient::setTimeoutScale(0.005); // the 900 s receive limit becomes 4.5 s
        relay().control(QStringLiteral("fileFault"), fault);
        RelayDevices::clearRequestLog(relay());
        const QString name = QStringLiteral("路况_%1.bin").arg(QString::fromLatin1(QTest::currentDataTag()));
        const QString file = m_files.filePath(name);
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(20000, 'd'));
        out.close();
        const HttpResponse reply = QCoro::waitFor(uploadAs(m_b.token, file, name, m_a.groupId()));
        QVERIFY(reply.status == 201);
        const auto noticeShown = [&]() {
            for (const ChatNotice &shown : std::as_const(notices)) {
                if (shown.text == notice)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(noticeShown(), 15000);
        HttpClient::setTimeoutScale(1.0);
        if (final) {
            const ChatNotice &red = notices.last();
            QCOMPARE(red.tone, ScreenNotice::Tone::error);
            QCOMPARE(red.actionLabel, QStringLiteral("手动重试"));
            QVERIFY(recordNamed(name)->value("downloadFailed").toBool());
            QVERIFY(recordNamed(name)->value("failureReason").toString().contains(fault.value("status").toVariant().toString()));
            red.action(); // the fault was for one request: the manual retry gets the file
        }
        QTRY_VERIFY_WITH_TIMEOUT(recordNamed(name)->value("downloadCompleted").toBool(), 15000);
        QCOMPARE(QFileInfo(recordNamed(name)->value("localFilePath").toString()).size(), 20000);
        QVERIFY(!recordNamed(name)->value("downloadFailed").toBool());
        // Every download request carried the token: the relay's own origin.
        for (const QJsonValue &entry : RelayDevices::requestLog(relay())) {
            if (entry.toObject().value("path").toString().startsWith("/api/files/"))
                QVERIFY(entry.toObject().value("authorized").toBool());
        }
    }

    // A file address on another origin is fetched without the token; a refused
    // connection is retried with the orange notice.
    void otherOriginsGetNoTokenAndRefusalsAreRetried()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QList<ChatNotice> notices;
        connect(m_state.get(), &ChatScreenState::notice, this, [&notices](const ChatNotice &shown) { notices << shown; });
        const int trapPort = relay().control(QStringLiteral("startTrap")).value("port").toInt();
        QVERIFY(trapPort > 0);
        relay().control(QStringLiteral("clearTrapLog"));
        const ChatMessageRecord elsewhere{{"id", "elsewhere"}, {"fileName", "外部.json"},
                                          {"fileUrl", QStringLiteral("http://127.0.0.1:%1/files/1").arg(trapPort)}};
        QCoro::waitFor(m_state->downloads().autoDownloadFile(elsewhere));
        QTRY_VERIFY_WITH_TIMEOUT(relay().control(QStringLiteral("trapLog")).value("requests").toArray().size() == 1, 10000);
        QCOMPARE(relay().control(QStringLiteral("trapLog")).value("requests").toArray().first().toObject()
                     .value("authorized").toBool(), false);

        const ChatMessageRecord refused{{"id", "refused"}, {"fileName", "拒绝.bin"},
                                        {"fileUrl", QStringLiteral("http://127.0.0.1:1/api/files/x")}};
        QCoro::waitFor(m_state->downloads().autoDownloadFile(refused));
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty() && notices.last().text == QStringLiteral("下载失败，5秒后自动重试 (1/3)"),
                                 10000);
        m_state->downloads().resetAllDownloadStates();
        QVERIFY(m_state->downloads().downloadingUrls().isEmpty());
    }

    // Four files from B while the relay holds the first three requests after 4 KiB: three
    // transfers run, one waits. Cancelling a running one removes its partial file at
    // once, the waiting one takes the slot and arrives whole, the cancelled one is never
    // cached nor fetched again; closing the screen then ends the two still held.
    void cancelledDownloadLeavesNoFileAndTheQueueGoesOn()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QList<ChatNotice> notices;
        connect(m_state.get(), &ChatScreenState::notice, this, [&notices](const ChatNotice &shown) { notices << shown; });
        const QDir cache(LocalStorageService::instance().fileCacheDirectory());
        const auto partialNames = [&cache]() {
            const QStringList names = cache.entryList({QStringLiteral(".download-*.part")}, QDir::Files | QDir::Hidden);
            return QSet<QString>(names.begin(), names.end());
        };
        const auto partialFiles = [&partialNames]() { return partialNames().size(); };
        QCOMPARE(partialFiles(), 0);
        relay().control(QStringLiteral("fileFault"), {{"mode", "stall"}, {"afterBytes", 4096}, {"times", 3}});
        QStringList names;
        for (int i = 1; i <= 4; ++i) {
            names << QStringLiteral("取消_%1.bin").arg(i);
            const QString file = m_files.filePath(names.last());
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray(60000, char('0' + i)));
            out.close();
            const HttpResponse reply = QCoro::waitFor(uploadAs(m_b.token, file, names.last(), m_a.groupId()));
            QVERIFY(reply.status == 201);
        }
        ChatDownloads &downloads = m_state->downloads();
        QTRY_VERIFY_WITH_TIMEOUT(downloads.runningTransfers() == 3 && downloads.downloadQueue().size() == 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(partialFiles(), 3, 10000);
        const QString waiting = downloads.downloadQueue().first().value("message").toObject().value("fileName").toString();
        QString cancelled;
        for (const QString &name : std::as_const(names)) {
            if (name != waiting && cancelled.isEmpty())
                cancelled = name;
        }
        const ChatMessageRecord record = *recordNamed(cancelled);
        const QString address = ChatDownloads::fullAddress(record.value("fileUrl").toString());
        QVERIFY(downloads.downloadingUrls().contains(address));

        const QSet<QString> held = partialNames();
        auto cancelling = m_state->performCancelTransfer(idText(record.value("id")), false);
        QCoro::waitFor(std::move(cancelling));
        // The waiting file may already be writing its own partial file by now: count
        // only the three that were held.
        QCOMPARE((held & partialNames()).size(), 2);
        QVERIFY(!downloads.downloadingUrls().contains(address));
        QVERIFY(!recordNamed(cancelled)->contains("downloadProgress"));
        QVERIFY(!notices.isEmpty());
        QCOMPARE(notices.last().text, AppLocalizations::current().downloadCancelled());

        // The waiting file takes the freed slot and arrives whole.
        QTRY_VERIFY_WITH_TIMEOUT(recordNamed(waiting)->value("downloadCompleted").toBool(), 15000);
        QFile arrived(recordNamed(waiting)->value("localFilePath").toString());
        QVERIFY(arrived.open(QIODevice::ReadOnly));
        QCOMPARE(arrived.readAll().size(), 60000);
        // The cancelled one stays given up: not cached, not fetched again.
        QTest::qWait(1000);
        QVERIFY(!recordNamed(cancelled)->value("downloadCompleted").toBool());
        QVERIFY(!QCoro::waitFor(LocalStorageService::instance().getFileFromCache(address)).has_value());
        int requests = 0;
        for (const QJsonValue &entry : RelayDevices::requestLog(relay()))
            requests += ChatDownloads::fullAddress(entry.toObject().value("path").toString()) == address;
        QCOMPARE(requests, 1);
        QCOMPARE(downloads.runningTransfers(), 2);

        // Closing the screen ends the two held downloads and their partial files.
        m_state.reset();
        QCOMPARE(partialFiles(), 0);
        relay().control(QStringLiteral("clearFileFaults"));
    }

    void ownSendsReachTheRelayOnce()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        m_state->setMessageText(QStringLiteral("  A 说：中文和 emoji 🎉  "));
        const QString file = m_files.filePath("photo.png");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(2048, 'p'));
        out.close();
        QCoro::waitFor(m_state->handleDroppedFiles({file}));
        QCoro::waitFor(m_state->sendMessageWithFiles());

        QStringList statuses;
        for (const ChatMessageRecord &record : m_state->messages()) {
            if (record.value("isMe") == QJsonValue(true))
                statuses << record.value("status").toString();
        }
        QVERIFY(statuses.size() >= 2);
        for (const QString &status : statuses)
            QCOMPARE(status, QString("sent"));
        // B's history holds each exactly once.
        int texts = 0;
        int files = 0;
        for (const QJsonValue &value : history(m_b.token)) {
            const QJsonObject message = value.toObject();
            texts += message.value("content").toString() == QStringLiteral("A 说：中文和 emoji 🎉");
            files += message.value("fileName").toString() == QStringLiteral("photo.png");
        }
        QCOMPARE(texts, 1);
        QCOMPARE(files, 1);
        // No two records of the screen share an id.
        const QStringList ids = idsOf(m_state->messages());
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), ids.size());
    }

    // Texts sent in quick succession reach the relay, and so the other device, in the
    // order they were sent, also when the save of an earlier one ends after a later one's.
    void quickTextsReachTheRelayInTheOrderSent()
    {
        HeldWrites &writes = m_writes;
        ChatScreenState::Backend backend = ChatScreenState::Backend::live();
        writes.install(backend);
        QVERIFY(QCoro::waitFor(connectAndOpen(std::move(backend))));
        writes.setHolding(true);
        QStringList lines;
        for (int i = 1; i <= 8; ++i)
            lines << QStringLiteral("快速 %1 🚀").arg(i, 2, 10, QLatin1Char('0'));
        std::vector<QCoro::Task<>> sends;
        for (int i = 0; i < 3; ++i)
            sends.push_back(m_state->composer().sendTextMessage(lines.at(i)));
        QVERIFY(writes.releaseOne());
        // More arrive while the next round of saves is under way.
        QTRY_COMPARE(writes.held(), 1);
        for (int i = 3; i < lines.size(); ++i)
            sends.push_back(m_state->composer().sendTextMessage(lines.at(i)));
        writes.releaseAll();
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(sends.begin(), sends.end(),
                                             [](const QCoro::Task<> &send) { return send.isReady(); }),
                                 15000);
        // The relay numbers the messages as they come in.
        QList<std::pair<qint64, QString>> numbered;
        for (const QJsonValue &value : history(m_b.token)) {
            const QJsonObject message = value.toObject();
            if (lines.contains(message.value("content").toString()))
                numbered.append({idText(message.value("id")).toLongLong(), message.value("content").toString()});
        }
        std::sort(numbered.begin(), numbered.end());
        QStringList received;
        for (const auto &message : std::as_const(numbered))
            received << message.second;
        QCOMPARE(received, lines);
        m_state.reset();
    }

    // Content shared into the running program is sent by the home screen, not by the chat
    // screen; the sender's open conversation shows each share once all the same, stored
    // once, also after a sync and a reload.
    void sharesWhileOpenShowOnceInTheOwnConversation()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        GroupProvider provider;
        QCoro::waitFor(provider.loadGroups());
        QCOMPARE(provider.currentGroupId(), m_a.groupId());
        GroupListModel *groups = GroupListModel::forProvider(&provider, this);
        HomeScreenState home(groups);
        home.setLoginCheck([]() { return true; });

        SharedContent text;
        text.text = QStringLiteral("运行中分享的文字");
        QCoro::waitFor(home.handleSharedContent(text));
        const QString file = m_files.filePath("运行中分享.txt");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("shared while running");
        out.close();
        SharedContent shared;
        shared.type = SharedContentType::file;
        shared.filePath = file;
        shared.fileName = QStringLiteral("运行中分享.txt");
        QCoro::waitFor(home.handleSharedContent(shared));

        QTRY_COMPARE_WITH_TIMEOUT(countOf(QStringLiteral("运行中分享的文字")), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(recordNamed(QStringLiteral("运行中分享.txt")).has_value(), 5000);
        const ChatMessageRecord sent = *recordNamed(QStringLiteral("运行中分享.txt"));
        QCOMPARE(sent.value("isMe"), QJsonValue(true));
        QFile kept(sent.value("filePath").toString());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("shared while running"));
        // The ids are the relay's, and B has each once.
        QStringList sentIds;
        for (const QJsonValue &value : history(m_b.token)) {
            const QJsonObject message = value.toObject();
            if (message.value("content").toString() == QStringLiteral("运行中分享的文字")
                || message.value("fileName").toString() == QStringLiteral("运行中分享.txt"))
                sentIds << idText(message.value("id"));
        }
        QCOMPARE(sentIds.size(), 2);
        for (const QString &id : std::as_const(sentIds))
            QVERIFY(storedIds().contains(id));

        QCoro::waitFor(m_state->historySync().syncLatestMessages());
        QCoro::waitFor(m_state->historySync().refreshMessagesFromStorage());
        QCOMPARE(countOf(QStringLiteral("运行中分享的文字")), 1);
        int files = 0;
        for (const ChatMessageRecord &record : m_state->messages())
            files += record.value("fileName").toString() == QStringLiteral("运行中分享.txt");
        QCOMPARE(files, 1);
        const QStringList ids = storedIds();
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), ids.size());
        delete groups;
    }

    // A history of megabytes that only the opening's fetch brings (the socket is down):
    // each text whole, once, in the order sent, in the list and stored.
    void largeHistoryOnOpeningIsTakenWholeAndInOrder()
    {
        m_state.reset();
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
        QStringList sent;
        for (int i = 0; i < 6; ++i) {
            sent << QStringLiteral("大历史 %1 ").arg(i) + QString(1024 * 1024 + i * 4099, QLatin1Char(char('a' + i)));
            QVERIFY(sendTextAsB(sent.last()));
        }
        RelayDevices::actAs(m_a);
        m_state = std::make_unique<ChatScreenState>(m_conversation, ChatScreenState::Backend::live());
        m_state->initState();
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, m_state->messages()) == QList<int>(6, 1), 20000);
        QCOMPARE(textsAmong(sent, m_state->messages()), sent);
        QTRY_VERIFY_WITH_TIMEOUT(textsAmong(sent, stored()) == sent, 10000);
        QCOMPARE(countsOf(sent, stored()), QList<int>(6, 1));
    }

    // A large history reply cut off midway brings nothing: the opened list and the
    // stored one stay as they were, without a record of the part that came.
    void largeHistoryCutMidwayChangesNothing()
    {
        m_state.reset();
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
        const QStringList before = storedIds();
        QVERIFY(!before.isEmpty());
        QJsonArray messages;
        for (int i = 0; i < 4; ++i) {
            messages.append(QJsonObject{{"id", QStringLiteral("cut-%1").arg(i)},
                                        {"content", QString(1024 * 1024, QLatin1Char('z'))},
                                        {"type", "text"},
                                        {"groupId", m_a.groupId()},
                                        {"sourceDeviceId", idText(m_b.device.value("id"))},
                                        {"createdAt", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}});
        }
        const QByteArray body = QJsonDocument(QJsonObject{{"success", true}, {"messages", messages}}).toJson();
        // Two records and a half of four.
        ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                   + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(body.size() * 5 / 8)});
        auto failed = std::make_shared<bool>(false);
        ChatScreenState::Backend backend = ChatScreenState::Backend::live();
        backend.getGroupMessages = [base = server.url("/api"), failed](QString groupId, int limit) {
            return historyFrom(base, groupId, limit, failed);
        };
        RelayDevices::actAs(m_a);
        m_state = std::make_unique<ChatScreenState>(m_conversation, std::move(backend));
        m_state->initState();
        QTRY_VERIFY_WITH_TIMEOUT(*failed, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(m_state->messages()), before, 5000);
        QTest::qWait(300);
        QCOMPARE(idsOf(m_state->messages()), before);
        QCOMPARE(storedIds(), before);
    }

    void hundredMessagesWhileAwayArriveOnceAcrossARelayRestart()
    {
        // A stops: its screen closes and its connection ends.
        m_state.reset();
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
        QStringList sent;
        for (int i = 0; i < 100; ++i) {
            const QString text = QStringLiteral("离线消息 %1 ✉️").arg(i, 3, 10, QLatin1Char('0'));
            sent << text;
            QVERIFY(sendTextAsB(text));
            if (i == 49)
                QVERIFY2(relay().restart(), qPrintable(relay().lastError()));
        }
        // A starts again.
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, m_state->messages()) == QList<int>(100, 1), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, stored()) == QList<int>(100, 1), 10000);
        // Nothing more arrives afterwards (late sync replies double nothing).
        QTest::qWait(1500);
        QVERIFY(countsOf(sent, m_state->messages()) == QList<int>(100, 1));
        QVERIFY(countsOf(sent, stored()) == QList<int>(100, 1));
    }

    void relayRestartWhileOpenLosesNothing()
    {
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QStringList sent;
        for (int i = 0; i < 10; ++i) {
            sent << QStringLiteral("重启前 %1").arg(i);
            QVERIFY(sendTextAsB(sent.last()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, m_state->messages()) == QList<int>(10, 1), 10000);
        QVERIFY2(relay().restart(), qPrintable(relay().lastError()));
        for (int i = 0; i < 10; ++i) {
            sent << QStringLiteral("重启后 %1").arg(i);
            QVERIFY(sendTextAsB(sent.last()));
        }
        // The socket comes back on its own back-off; the reconnect sync fetches the rest.
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, m_state->messages()) == QList<int>(20, 1), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(countsOf(sent, stored()) == QList<int>(20, 1), 10000);
    }

private:
    QCoro::Task<bool> connectAndOpen(ChatScreenState::Backend backend = ChatScreenState::Backend::live())
    {
        m_state.reset();
        RelayDevices::actAs(m_a);
        if (!WebSocketService::instance().isConnected()) {
            auto connecting = connectSocket();
            co_await connecting;
        }
        m_state = std::make_unique<ChatScreenState>(m_conversation, std::move(backend));
        m_state->initState();
        // The live subscription starts 500 ms after opening.
        auto waiting = Clock::sleep(ChatScreenState::startupDelayMs + 200);
        co_await waiting;
        co_return WebSocketService::instance().isConnected() && m_state->liveEvents().isSubscribed();
    }

    int countOf(const QString &text) const
    {
        int count = 0;
        for (const ChatMessageRecord &record : m_state->messages())
            count += record.value("text").toString() == text;
        return count;
    }

    std::optional<ChatMessageRecord> recordNamed(const QString &name) const
    {
        for (const ChatMessageRecord &record : m_state->messages()) {
            if (record.value("fileName").toString() == name)
                return record;
        }
        return std::nullopt;
    }

    // The texts among `texts` that the list holds, in the list's order.
    static QStringList textsAmong(const QStringList &texts, const ChatMessageList &messages)
    {
        const QSet<QString> wanted(texts.cbegin(), texts.cend());
        QStringList found;
        for (const ChatMessageRecord &record : messages) {
            if (wanted.contains(record.value("text").toString()))
                found << record.value("text").toString();
        }
        return found;
    }

    static QList<int> countsOf(const QStringList &texts, const ChatMessageList &messages)
    {
        QHash<QString, int> counts;
        for (const ChatMessageRecord &record : messages)
            ++counts[record.value("text").toString()];
        QList<int> result;
        for (const QString &text : texts)
            result << counts.value(text);
        return result;
    }

    // Before the state, which may write through it until it goes.
    HeldWrites m_writes;
    std::unique_ptr<ChatScreenState> m_state;
    QTemporaryDir m_files;
};

VELMORA_TEST(ChatRelayTest)
#include "ChatRelayTest.moc"
