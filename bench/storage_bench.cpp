// The conversation store with conversations of 1,000, 10,000 and 100,000 messages
// (Chinese text, file fields on every third message): loading, saving after one new
// message, and merging 200 synchronised messages, against the floor of the same run:
// QJsonDocument parsing and serialising the same array alone.
//   build/bench/storage_bench [--benchmark_filter=...]
// Results go to standard error; the store's own log lines are dropped. Compare load with
// the parse, save with the serialisation and the merge (a load and a save) with both.
#include "platform/Preferences.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "support/TestEnvironment.h"
#include "utils/IsoTime.h"
#include "utils/OffThread.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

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
        const OffThread<QJsonArray> parsing = offThread([json]() { return QJsonDocument::fromJson(json).array(); });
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
        const OffThread<QByteArray> encoding =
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

void BM_SaveAfterOneNewMessage(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    ChatMessageList messages = prepareStored(count);
    qsizetype next = count;
    for (auto _ : state) {
        messages.append(record(next++));
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), messages));
    }
    setBytes(state, count);
}

// Each round merges into the same stored conversation: the stored list is put back,
// outside the timing, before every round.
void BM_Merge200Synced(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const ChatMessageList stored = prepareStored(count);
    EnhancedSyncManager manager(nullptr);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), stored));
        const QList<QJsonObject> incoming = syncedMessages(count, round++);
        state.ResumeTiming();
        const int processed = QCoro::waitFor(manager.processMessagesWithEnhancedDeduplication(incoming));
        if (processed != 200)
            state.SkipWithError("not merged");
    }
    setBytes(state, count);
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
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)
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
BENCHMARK(BM_SaveAfterOneNewMessage)->Apply(sizes);
BENCHMARK(BM_Merge200Synced)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    TestEnvironment::prepareBeforeApplication();
    QCoreApplication app(argc, argv);
    TestEnvironment::prepareAfterApplication();
    // The store logs every load and save with the plain print; keep that out of the table.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    TestEnvironment::cleanup();
    return 0;
}
