// The conversation store with conversations of 1,000 to 100,000 messages (Chinese text,
// file fields on every third message): loading, saving after one new message, and
// merging 200 synchronised messages, against the floor of the same run: QJsonDocument
// parsing and serialising the same array alone. Save and merge come warm (the store
// remembers the conversation it last wrote) and cold (the first after a start: another
// conversation was the last one); 11,000 and 12,000 messages sit either side of the
// 4 MiB above which the remembered copy goes once the store has been quiet for 3 s.
// Besides: the longest event-loop stall during a merge of 200 into 100,000 (beside the
// loop's own jitter with nothing to do), a preference write's cost on the event loop
// (CPU column: this thread's time) with 1,000 conversations stored and with none, 10,000
// messages arriving as socket sync replies one by one (beside the same in one reply),
// the start-up sync of a backlog of 1,000 / 10,000 / 50,000 messages from the relay (and
// its peak resident memory at 50,000 beside the conversation file it writes),
// the resident memory after loading and merging into 100,000, and the stall of the
// store's trim that follows them.
//   build/bench/storage_bench [--benchmark_filter=...]
// Results go to standard error; the store's own log lines are dropped. Compare load with
// the parse, save with the serialisation and the merge (a load and a save) with both.
#include "config/AppSettings.h"
#include "platform/Preferences.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "services/OfflineSyncService.h"
#include "services/WebSocketManager.h"
#include "support/BenchSupport.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/OffThread.h"
#include "utils/WorkPool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

namespace {

const qint64 startMicros = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;

QString conversationIdFor(qsizetype count)
{
    return QStringLiteral("group_bench_") + QString::number(count);
}

ChatMessageRecord record(qsizetype index)
{
    ChatMessageRecord message{
        {"id", QStringLiteral("msg_") + QString::number(index)},
        {"text", QStringLiteral("第%1条消息：今天的会议记录已经整理好了，请查收附件并回复确认。").arg(index)},
        {"timestamp", IsoTime::toUtcIso(startMicros + index * 1000000)},
        {"isMe", index % 2 == 0},
        {"status", "sent"},
        {"sourceDeviceId", index % 2 == 0 ? "17" : "23"},
    };
    if (index % 3 == 0) {
        message.insert("fileType", "image");
        message.insert("fileName", QStringLiteral("照片_%1.jpg").arg(index));
        message.insert("fileUrl", QStringLiteral("/api/files/%1").arg(index, 32, 16, QLatin1Char('0')));
        message.insert("fileSize", 1048576 + index);
        message.insert("filePath", QStringLiteral("/home/user/.local/share/velmora/files_cache/照片_%1_1704067200000.jpg").arg(index));
        message.insert("localFilePath", message.value("filePath"));
        message.insert("downloadCompleted", true);
        message.insert("downloadProgress", 1.0);
    } else {
        message.insert("fileType", QJsonValue::Null);
        message.insert("fileName", QJsonValue::Null);
        message.insert("fileUrl", QJsonValue::Null);
        message.insert("fileSize", QJsonValue::Null);
    }
    return message;
}

ChatMessageList conversation(qsizetype count)
{
    ChatMessageList messages;
    messages.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        messages.append(record(i));
    return messages;
}

// 200 server messages after the stored ones, as the offline sync returns them.
QList<QJsonObject> syncedMessages(qsizetype after, int round)
{
    QList<QJsonObject> messages;
    for (int i = 0; i < 200; ++i) {
        const qsizetype index = after + qsizetype(round) * 200 + i;
        messages.append({{"id", QStringLiteral("srv_") + QString::number(index)},
                         {"type", "group"},
                         {"groupId", QStringLiteral("bench_") + QString::number(after)},
                         {"content", QStringLiteral("同步消息 %1").arg(index)},
                         {"createdAt", IsoTime::toUtcIso(startMicros + index * 1000000)},
                         {"sourceDeviceId", "23"},
                         {"status", "sent"}});
    }
    return messages;
}

// A fresh data directory holding just this conversation.
ChatMessageList prepareStored(qsizetype count)
{
    TestEnvironment::wipeAppData();
    const ChatMessageList messages = conversation(count);
    QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), messages));
    return messages;
}

void setBytes(benchmark::State &state, qsizetype count)
{
    const QByteArray json = QJsonDocument(chatMessagesToJson(conversation(count))).toJson(QJsonDocument::Compact);
    state.counters["bytes"] = double(json.size());
}

void BM_FloorParse(benchmark::State &state)
{
    const QByteArray json =
        QJsonDocument(chatMessagesToJson(conversation(state.range(0)))).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        const QJsonArray array = QJsonDocument::fromJson(json).array();
        benchmark::DoNotOptimize(array.size());
    }
    state.counters["bytes"] = double(json.size());
}

void BM_FloorSerialise(benchmark::State &state)
{
    const QJsonArray array = chatMessagesToJson(conversation(state.range(0)));
    for (auto _ : state) {
        const QByteArray json = QJsonDocument(array).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(json.size());
    }
}

void BM_FloorRoundTrip(benchmark::State &state)
{
    const QByteArray json =
        QJsonDocument(chatMessagesToJson(conversation(state.range(0)))).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        const QJsonArray array = QJsonDocument::fromJson(json).array();
        const QByteArray again = QJsonDocument(array).toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(again.size());
    }
}

// The floors again, run where the store runs them: on the worker pool, awaited from the
// event loop, the result released on this thread. What the pool's memory costs beyond
// the floor shows here, not in the store's own code.
void BM_FloorParseOnPool(benchmark::State &state)
{
    const QByteArray json =
        QJsonDocument(chatMessagesToJson(conversation(state.range(0)))).toJson(QJsonDocument::Compact);
    const auto parse = [&json]() -> QCoro::Task<qsizetype> {
        const QCoro::Task<QJsonArray> parsing = offThread([json]() { return QJsonDocument::fromJson(json).array(); });
        const QJsonArray array = co_await parsing;
        co_return array.size();
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(parse()));
}

void BM_FloorSerialiseOnPool(benchmark::State &state)
{
    const QJsonArray array = chatMessagesToJson(conversation(state.range(0)));
    const auto serialise = [&array]() -> QCoro::Task<qsizetype> {
        const QCoro::Task<QByteArray> encoding =
            offThread([array]() { return QJsonDocument(array).toJson(QJsonDocument::Compact); });
        const QByteArray json = co_await encoding;
        co_return json.size();
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(QCoro::waitFor(serialise()));
}

// Not a floor, a breakdown: what a load does besides parsing, on this thread.
void BM_ReadParseConvertInline(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    const QString path = LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
        + LocalStorageService::conversationFileName(conversationIdFor(count));
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            state.SkipWithError("no file");
        const ChatMessageList loaded = chatMessagesFromJson(QJsonDocument::fromJson(file.readAll()).array());
        benchmark::DoNotOptimize(loaded.size());
    }
}

void BM_Load(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    for (auto _ : state) {
        const ChatMessageList loaded = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationIdFor(count)));
        if (loaded.size() != count)
            state.SkipWithError("wrong count");
    }
    setBytes(state, count);
}

// Another conversation becomes the one the store remembers, as after a start.
void forgetRemembered()
{
    QCoro::waitFor(LocalStorageService::instance().saveChatMessages(QStringLiteral("group_bench_other"), {record(0)}));
}

// range(1): 0 warm, 1 cold.
void BM_SaveAfterOneNewMessage(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const bool cold = state.range(1) != 0;
    ChatMessageList messages = prepareStored(count);
    qsizetype next = count;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            forgetRemembered();
            state.ResumeTiming();
        }
        messages.append(record(next++));
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), messages));
    }
    setBytes(state, count);
}

// Each round merges into the same stored conversation: the stored list is put back,
// outside the timing, before every round (which leaves it remembered: warm; cold
// rounds then make another conversation the remembered one). range(1): 0 warm, 1 cold.
void BM_Merge200Synced(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const bool cold = state.range(1) != 0;
    const ChatMessageList stored = prepareStored(count);
    EnhancedSyncManager manager(nullptr);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), stored));
        if (cold)
            forgetRemembered();
        const QList<QJsonObject> incoming = syncedMessages(count, round++);
        state.ResumeTiming();
        const int processed = QCoro::waitFor(manager.processMessagesWithEnhancedDeduplication(incoming));
        if (processed != 200)
            state.SkipWithError("not merged");
    }
    setBytes(state, count);
}

// The event loop's stalls, to the millisecond.
constexpr int stallTickMs = 1;

// The merge of 200 synced messages into 100,000 stored; the counters are the longest
// stall of all rounds and the median round's longest stall (target: under 16 ms).
void BM_MergeStall(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const ChatMessageList stored = prepareStored(count);
    EnhancedSyncManager manager(nullptr);
    Bench::StallMeter watch(stallTickMs);
    std::vector<double> stalls;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), stored));
        const QList<QJsonObject> incoming = syncedMessages(count, round++);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        watch.start();
        const int processed = QCoro::waitFor(manager.processMessagesWithEnhancedDeduplication(incoming));
        stalls.push_back(watch.stopMs());
        if (processed != 200)
            state.SkipWithError("not merged");
    }
    state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
    state.counters["median_stall_ms"] = Bench::median(stalls);
}

// The floor of the stall: the same watch over an idle event loop for as long (this
// machine's own jitter).
void BM_IdleLoopStall(benchmark::State &state)
{
    Bench::StallMeter watch(stallTickMs);
    std::vector<double> stalls;
    for (auto _ : state) {
        watch.start();
        QEventLoop loop;
        QTimer::singleShot(state.range(0), &loop, &QEventLoop::quit);
        loop.exec();
        stalls.push_back(watch.stopMs());
    }
    state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
    state.counters["median_stall_ms"] = Bench::median(stalls);
}

// One unrelated preference written, with range(0) conversations stored (20 messages
// each, so each has its copy in the preferences). The CPU column is this thread's
// time: the write's cost on the event loop; the wall time includes the disk.
void BM_PreferenceWrite(benchmark::State &state)
{
    TestEnvironment::wipeAppData();
    for (qsizetype i = 0; i < state.range(0); ++i) {
        ChatMessageList messages;
        for (qsizetype m = 0; m < 20; ++m)
            messages.append(record(i * 20 + m));
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(QStringLiteral("group_pref_") + QString::number(i), messages));
    }
    QCoro::waitFor(Preferences::instance().written());
    int round = 0;
    for (auto _ : state) {
        Preferences::instance().setString(QStringLiteral("bench_value"), QStringLiteral("value %1").arg(round++));
        QCoro::waitFor(Preferences::instance().written());
    }
    state.counters["conversations"] = double(state.range(0));
}

// 10,000 distinct messages of one conversation arriving as socket sync replies of one
// message each, a hundred replies per event-loop turn, until every one is stored;
// range(0) 0: the same 10,000 in one reply (the floor).
void BM_SocketSyncReplies(benchmark::State &state)
{
    constexpr int total = 10000;
    const bool oneByOne = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        TestEnvironment::wipeAppData();
        WebSocketManager socketManager;
        EnhancedSyncManager manager(&socketManager);
        QCoro::waitFor(manager.initialize());
        QList<QJsonObject> messages;
        for (int i = 0; i < total; ++i)
            messages.append({{"id", QStringLiteral("sock_") + QString::number(i)},
                             {"type", "group"},
                             {"groupId", "bench_socket"},
                             {"content", QStringLiteral("同步消息 %1").arg(i)},
                             {"createdAt", IsoTime::toUtcIso(startMicros + qint64(i) * 1000)},
                             {"sourceDeviceId", "23"}});
        qsizetype stored = 0;
        int writes = 0;
        QEventLoop done;
        const auto connection = QObject::connect(
            &LocalStorageService::instance(), &LocalStorageService::conversationSaved, &done,
            [&](const QString &, const QString &, const ChatMessageList &list) {
                ++writes;
                stored = list.size();
                if (stored >= total)
                    done.quit();
            });
        state.ResumeTiming();
        const auto reply = [&socketManager](const QJsonArray &list) {
            Q_EMIT socketManager.onMessageReceived(
                {{"type", "group_messages_synced"}, {"data", QJsonObject{{"messages", list}}}});
        };
        if (oneByOne) {
            int next = 0;
            QTimer feeder;
            QObject::connect(&feeder, &QTimer::timeout, [&]() {
                for (int i = 0; i < 100 && next < total; ++i)
                    reply(QJsonArray{messages.at(next++)});
                if (next >= total)
                    feeder.stop();
            });
            feeder.start(0);
            done.exec();
        } else {
            QJsonArray all;
            for (const QJsonObject &message : std::as_const(messages))
                all.append(message);
            reply(all);
            done.exec();
        }
        state.PauseTiming();
        QObject::disconnect(connection);
        if (stored != total)
            state.SkipWithError("not all stored");
        state.counters["writes"] = writes;
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

// The binary's one relay, pointed at by the settings.
RelayFixture &relay()
{
    return Bench::relay([](RelayFixture &started) {
        started.useAsServer();
        OfflineSyncService::instance().baseUrl = AppSettings::instance().restBase();
    });
}

// A device registered with the relay while `backlog` messages arrived in its group,
// logged in with a last full sync three hours ago; answers the group's id.
QString prepareAwayDevice(int backlog, const QString &name)
{
    TestEnvironment::wipeAppData();
    const QJsonObject me = relay().request("POST", "/api/device-auth/register",
                                           {{"deviceId", name}, {"name", name}, {"type", "Linux电脑"}});
    const QString groupId = idText(me.value("group").toObject().value("id"));
    const QString deviceId = idText(me.value("device").toObject().value("id"));
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch() - 7200000;
    for (int done = 0; done < backlog; done += 10000) {
        const int count = std::min(10000, backlog - done);
        relay().control("seedMessages", {{"groupId", groupId}, {"sourceDeviceId", "someone"}, {"count", count},
                                         {"startMs", double(startMs + done)}, {"stepMs", 1}});
    }
    Preferences::instance().setString("auth_token", me.value("token").toString());
    Preferences::instance().setString(
        "server_device_data",
        QString::fromUtf8(QJsonDocument(QJsonObject{{"id", deviceId}}).toJson(QJsonDocument::Compact)));
    Preferences::instance().setString("last_full_sync_time",
                                      IsoTime::toLocalIso(QDateTime::currentDateTime().addSecs(-3 * 3600)));
    QCoro::waitFor(Preferences::instance().written());
    return groupId;
}

// Empty when the conversation holds every message of the backlog once; else why not.
QString checkStored(const QString &groupId, int backlog, const EnhancedSyncResult &result)
{
    const ChatMessageList stored =
        QCoro::waitFor(LocalStorageService::instance().loadChatMessages(QStringLiteral("group_") + groupId));
    QSet<QString> ids;
    for (const ChatMessageRecord &message : stored)
        ids.insert(idText(message.value("id")));
    if (result.succeeded && stored.size() == backlog && ids.size() == backlog)
        return {};
    return QStringLiteral("stored %1 (%2 distinct) of %3").arg(stored.size()).arg(ids.size()).arg(backlog);
}

// A device away while range(0) messages arrived in its group: its start-up sync from
// the relay until every message is stored, counted (each once).
void BM_StartupSyncBacklog(benchmark::State &state)
{
    const int backlog = int(state.range(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString groupId =
            prepareAwayDevice(backlog, QStringLiteral("bench-away-%1-%2").arg(backlog).arg(round++));
        EnhancedSyncManager manager(nullptr);
        QCoro::waitFor(manager.initialize());
        state.ResumeTiming();
        const EnhancedSyncResult result = QCoro::waitFor(manager.performAppStartupSync());
        state.PauseTiming();
        if (const QString failure = checkStored(groupId, backlog, result); !failure.isEmpty())
            state.SkipWithError(qPrintable(failure));
        state.ResumeTiming();
    }
    state.counters["messages"] = backlog;
}

// The start-up sync of range(0) messages again, for its memory: the peak resident memory
// from the start of the sync until its merges are all written (the pool's work done),
// over the resident memory of the idle process before it, beside the conversation file
// it wrote (target: peak_over_idle_mb within 3 times file_mb).
void BM_StartupSyncPeakMemory(benchmark::State &state)
{
    const int backlog = int(state.range(0));
    int round = 0;
    std::vector<double> peaks, ratios;
    double idle = 0, file = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString groupId =
            prepareAwayDevice(backlog, QStringLiteral("bench-peak-%1-%2").arg(backlog).arg(round++));
        EnhancedSyncManager manager(nullptr);
        QCoro::waitFor(manager.initialize());
        WorkPool::instance()->waitForDone();
        ::malloc_trim(0);
        const qint64 idleBytes = Bench::residentBytes();
        if (!Bench::resetPeakResident())
            state.SkipWithError("no /proc/self/clear_refs");
        state.ResumeTiming();
        const EnhancedSyncResult result = QCoro::waitFor(manager.performAppStartupSync());
        WorkPool::instance()->waitForDone();
        state.PauseTiming();
        const qint64 peakBytes = Bench::peakResidentBytes();
        const QString path = LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
            + LocalStorageService::conversationFileName(QStringLiteral("group_") + groupId);
        const qint64 fileBytes = QFileInfo(path).size();
        if (const QString failure = checkStored(groupId, backlog, result); !failure.isEmpty())
            state.SkipWithError(qPrintable(failure));
        idle = double(idleBytes) / Bench::bytesPerMiB;
        file = double(fileBytes) / Bench::bytesPerMiB;
        peaks.push_back(double(peakBytes - idleBytes) / Bench::bytesPerMiB);
        ratios.push_back(double(peakBytes - idleBytes) / double(std::max<qint64>(fileBytes, 1)));
        // What the sync left behind goes before the next round measures its idle.
        Bench::runEventLoopFor(4000);
        WorkPool::instance()->waitForDone();
        state.ResumeTiming();
    }
    state.counters["idle_mb"] = idle;
    state.counters["file_mb"] = file;
    state.counters["peak_over_idle_mb"] = Bench::median(peaks);
    state.counters["peak_over_idle_per_file"] = Bench::median(ratios);
}

// The store's trim after a large load and merge: the longest stall of the event loop in
// the 4 s after them, which the trim falls into (compare with BM_IdleLoopStall).
void BM_TrimStall(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    EnhancedSyncManager manager(nullptr);
    Bench::StallMeter watch(stallTickMs);
    std::vector<double> stalls;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        forgetRemembered();
        {
            const ChatMessageList loaded =
                QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationIdFor(count)));
            QCoro::waitFor(manager.processMessagesWithEnhancedDeduplication(syncedMessages(count, round++)));
        }
        WorkPool::instance()->waitForDone();
        state.ResumeTiming();
        watch.start();
        Bench::runEventLoopFor(4000);
        stalls.push_back(watch.stopMs());
    }
    state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
    state.counters["median_stall_ms"] = Bench::median(stalls);
}

double residentMegabytes()
{
    return double(Bench::residentBytes()) / Bench::bytesPerMiB;
}

// Resident memory around a load of 100,000 and a merge of 200 into them: while the
// list is held, after it is let go (the store hands freed memory back), and after a
// trim of our own (what could still be given back).
void BM_ResidentAfterLargeLoad(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    forgetRemembered();
    EnhancedSyncManager manager(nullptr);
    double before = 0, held = 0, released = 0, trimmed = 0;
    int round = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        before = residentMegabytes();
        {
            const ChatMessageList loaded =
                QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationIdFor(count)));
            QCoro::waitFor(manager.processMessagesWithEnhancedDeduplication(syncedMessages(count, round++)));
            held = residentMegabytes();
        }
        // The pool's releases run after the last share goes, the store's trim once it has
        // been quiet for a while.
        WorkPool::instance()->waitForDone();
        Bench::runEventLoopFor(4000);
        WorkPool::instance()->waitForDone();
        released = residentMegabytes();
        ::malloc_trim(0);
        trimmed = residentMegabytes();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_held_mb"] = held;
    state.counters["rss_released_mb"] = released;
    state.counters["rss_after_own_trim_mb"] = trimmed;
}

// An open of a stored conversation as the two record forms hold it: range(1) 0 the packed
// records (ChatMessageList read by its own reader), 1 QJsonObject records (the array
// QJsonDocument parses, one QJsonObject per message). The file is read inside the span
// measured and let go after the parse. Counters, per byte of the file: the peak resident
// memory of the open and what the held records keep (goal: within 2.5); and the save of
// the held records as the file's text, in ms.
void BM_OpenHeldMemory(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const bool asObjects = state.range(1) == 1;
    prepareStored(count);
    forgetRemembered();
    const QString path = LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
        + LocalStorageService::conversationFileName(conversationIdFor(count));
    const double fileBytes = double(std::max<qint64>(QFileInfo(path).size(), 1));
    std::vector<double> peaks, helds, saves;
    for (auto _ : state) {
        WorkPool::instance()->waitForDone();
        ::malloc_trim(0);
        const qint64 before = Bench::residentBytes();
        if (!Bench::resetPeakResident())
            state.SkipWithError("no /proc/self/clear_refs");
        ChatMessageList packed;
        QList<QJsonObject> objects;
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                state.SkipWithError("no file");
            const QByteArray text = file.readAll();
            if (asObjects) {
                const QJsonArray array = QJsonDocument::fromJson(text).array();
                objects.reserve(array.size());
                for (const QJsonValue &value : array)
                    objects.append(value.toObject());
            } else {
                packed = chatMessagesFromJsonText(text).value_or(ChatMessageList());
            }
        }
        if ((asObjects ? objects.size() : packed.size()) != count)
            state.SkipWithError("wrong count");
        ::malloc_trim(0);
        const qint64 held = Bench::residentBytes();
        const qint64 peak = Bench::peakResidentBytes();
        QElapsedTimer clock;
        clock.start();
        if (asObjects) {
            QJsonArray array;
            for (const QJsonObject &object : std::as_const(objects))
                array.append(object);
            benchmark::DoNotOptimize(QJsonDocument(array).toJson(QJsonDocument::Compact).size());
        } else {
            benchmark::DoNotOptimize(chatMessagesToJsonText(packed).size());
        }
        saves.push_back(double(clock.nsecsElapsed()) / 1e6);
        peaks.push_back(double(peak - before) / fileBytes);
        helds.push_back(double(held - before) / fileBytes);
    }
    state.counters["file_mb"] = fileBytes / Bench::bytesPerMiB;
    state.counters["peak_per_file"] = Bench::median(peaks);
    state.counters["held_per_file"] = Bench::median(helds);
    state.counters["save_ms"] = Bench::median(saves);
}

// Not a floor, a breakdown: one atomic, flushed replacement of the conversation's file
// with the same bytes, the disk's share of every save.
void BM_DurableReplace(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    const QString path = LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
        + LocalStorageService::conversationFileName(conversationIdFor(count));
    const QByteArray json = QJsonDocument(chatMessagesToJson(conversation(count))).toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(json) != json.size() || !file.commit())
            state.SkipWithError("not written");
    }
}

// Wall time (the store works on a worker thread); medians of three repetitions, as
// the figures of a shared machine vary from run to run.
void sizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(11000)->Arg(12000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
        ->Repetitions(3)->ReportAggregatesOnly(true);
}

// The same sizes, warm (0) and cold (1) side by side.
void sizesWarmCold(benchmark::internal::Benchmark *benchmark)
{
    for (const int count : {1000, 10000, 11000, 12000, 100000}) {
        benchmark->Args({count, 0});
        benchmark->Args({count, 1});
    }
    benchmark->ArgNames({"messages", "cold"})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FloorParse)->Apply(sizes);
BENCHMARK(BM_FloorSerialise)->Apply(sizes);
BENCHMARK(BM_FloorRoundTrip)->Apply(sizes);
BENCHMARK(BM_FloorParseOnPool)->Apply(sizes);
BENCHMARK(BM_FloorSerialiseOnPool)->Apply(sizes);
BENCHMARK(BM_ReadParseConvertInline)->Apply(sizes);
BENCHMARK(BM_DurableReplace)->Apply(sizes);
BENCHMARK(BM_Load)->Apply(sizes);
BENCHMARK(BM_SaveAfterOneNewMessage)->Apply(sizesWarmCold);
BENCHMARK(BM_Merge200Synced)->Apply(sizesWarmCold);
BENCHMARK(BM_MergeStall)->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleLoopStall)->Arg(300)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count of writes, so that the conversations are stored once per repetition
// (Google Benchmark runs the whole function again to find a count of its own).
BENCHMARK(BM_PreferenceWrite)->Arg(0)->Arg(1000)->Iterations(300)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SocketSyncReplies)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartupSyncBacklog)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartupSyncPeakMemory)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrimStall)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenHeldMemory)->Args({100000, 0})->Args({100000, 1})->ArgNames({"messages", "objects"})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResidentAfterLargeLoad)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return Bench::runInOwnDataDirectory(argc, argv, Bench::Application::core);
}
