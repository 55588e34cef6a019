// The chat screen's message list with stored conversations of 10,000 and 100,000
// messages (Chinese and English text, emoji, a file on every fifth message, this
// device's and others'), measured side by side in one run:
//   - Load: the conversation store's load alone (the floor of opening);
//   - ModelBuild: the list model's reset over the loaded records alone;
//   - OpenToFirstFrame: load, model, view layout, the jump to the end and the first
//     painted frame of the viewport, as the screen opens a conversation;
//   - FullScroll: a whole scroll through the list, page by page, each step one painted
//     frame of the viewport (the offscreen platform), counters with the worst frame;
//   - PushToPaint: one message added to the open conversation until its row is painted;
//   - OpenMemory: the resident memory an open conversation adds, against its file size;
//     its peers HeldRecords (the loaded records alone) and HeldJsonObjects (the same
//     file held as one JSON object per message, as records were held before they
//     were packed).
//   QT_QPA_PLATFORM=offscreen build/bench/chat_list_bench [--benchmark_filter=...]
// Results go to standard error; the store's log lines are dropped.
#include "models/MessageListModel.h"
#include "screens/ChatScreen.h"
#include "services/WebSocketManager.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketService.h"
#include "support/BenchSupport.h"
#include "support/RelayDevices.h"
#include "support/TestEnvironment.h"
#include "utils/IsoTime.h"
#include "widgets/MessageListView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>

namespace {

const qint64 startMicros = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;

QString conversationIdFor(qsizetype count)
{
    return QStringLiteral("group_list_bench_") + QString::number(count);
}

ChatMessageRecord record(qsizetype index)
{
    static const QStringList texts = {
        QStringLiteral("第%1条：今天的会议记录已经整理好了，请查收附件并回复确认。"),
        QStringLiteral("Message %1 — the build is green again, shipping tonight 🚀"),
        QStringLiteral("好的👌 %1"),
        QStringLiteral("晚上七点在老地方见，记得带上充电器和那本书。如果下雨的话我们就改到周六，"
                       "到时候再在群里说。第%1条"),
        QStringLiteral("%1: ok"),
    };
    const bool isMe = index % 3 == 0;
    ChatMessageRecord message{
        {"id", QStringLiteral("msg_") + QString::number(index)},
        {"text", texts.at(index % texts.size()).arg(index)},
        {"timestamp", IsoTime::toUtcIso(startMicros + index * 1000000)},
        {"isMe", isMe},
        {"status", index % 97 == 0 ? "failed" : "sent"},
        {"sourceDeviceId", isMe ? "17" : "23"},
    };
    if (index % 5 == 0) {
        message.insert("text", QString());
        message.insert("fileType", "document");
        message.insert("fileName", QStringLiteral("报告_%1.pdf").arg(index));
        message.insert("fileUrl", QStringLiteral("/api/files/%1").arg(index, 32, 16, QLatin1Char('0')));
        message.insert("fileSize", 1048576 + index);
    }
    return message;
}

void prepareStored(qsizetype count)
{
    TestEnvironment::wipeAppData();
    ChatMessageList messages;
    messages.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        messages.append(record(i));
    QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationIdFor(count), messages));
}

qint64 storedBytes(qsizetype count)
{
    return QFileInfo(LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
                     + LocalStorageService::conversationFileName(conversationIdFor(count)))
        .size();
}

ChatMessageList load(qsizetype count)
{
    return QCoro::waitFor(LocalStorageService::instance().loadChatMessages(conversationIdFor(count)));
}

// The chat pane's size in a 1280 x 800 window with the 280-pixel sidebar.
struct Screen
{
    QWidget window;
    MessageListModel model;
    MessageListView *view;

    Screen()
    {
        window.resize(1280, 800);
        view = new MessageListView(&window);
        view->setGeometry(280, 0, 1000, 700);
        view->setMessageModel(&model);
        window.show();
        QCoreApplication::processEvents();
    }

    // One frame: the window's backing store (the offscreen platform's) paints the
    // viewport now; what the view does after the frame (its estimates settled, a layout
    // for a row measured differently) is part of it.
    void paint()
    {
        view->viewport()->repaint();
        QCoreApplication::processEvents();
    }
};

void BM_Load(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    for (auto _ : state) {
        const ChatMessageList loaded = load(count);
        if (loaded.size() != count)
            state.SkipWithError("wrong count");
    }
    state.counters["bytes"] = double(storedBytes(count));
}

void BM_ModelBuild(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    const ChatMessageList loaded = load(count);
    MessageListModel model;
    for (auto _ : state) {
        model.setMessages(loaded);
        benchmark::DoNotOptimize(model.rowCount());
        state.PauseTiming();
        model.clear();
        state.ResumeTiming();
    }
}

void BM_OpenToFirstFrame(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto screen = std::make_unique<Screen>();
        state.ResumeTiming();
        screen->model.setMessages(load(count));
        screen->view->scrollToEnd();
        screen->paint();
        state.PauseTiming();
        if (!screen->view->isAtEnd())
            state.SkipWithError("not at the end");
        screen.reset();
        state.ResumeTiming();
    }
}

void BM_FullScroll(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    Screen screen;
    screen.model.setMessages(load(count));
    screen.view->layoutNow();
    double worst = 0;
    double total = 0;
    qint64 frames = 0;
    QList<double> all;
    for (auto _ : state) {
        QScrollBar *bar = screen.view->verticalScrollBar();
        bar->setValue(0);
        screen.paint();
        const int page = screen.view->viewport()->height();
        QElapsedTimer timer;
        while (bar->value() < bar->maximum()) {
            timer.start();
            bar->setValue(bar->value() + page);
            screen.paint();
            const double ms = timer.nsecsElapsed() / 1e6;
            worst = std::max(worst, ms);
            total += ms;
            all.append(ms);
            ++frames;
        }
    }
    std::sort(all.begin(), all.end());
    state.counters["layouts"] = double(screen.view->layoutCount());
    state.counters["frames"] = double(frames);
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = frames ? total / frames : 0;
    state.counters["p99_ms"] = all.isEmpty() ? 0 : all.at(qsizetype(all.size() * 0.99));
}

// From the moment the screen adds a message (after the state's 50 ms batch) until the
// frame that shows it has been painted, with the list at its end.
void BM_PushToPaint(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    Screen screen;
    screen.model.setMessages(load(count));
    screen.view->scrollToEnd();
    screen.paint();
    qsizetype next = count;
    for (auto _ : state) {
        screen.model.appendMessages({record(next++)});
        screen.view->scrollToEnd();
        screen.paint();
        if (screen.view->rowKeyAt(QPoint(10, screen.view->viewport()->height() - 30))
            != QStringLiteral("msg_") + QString::number(next - 1))
            state.SkipWithError("the new row is not on screen");
    }
}

// The whole road: another device of the group sends a text through the relay's REST
// route, the relay pushes it over the socket, the open chat screen (its state with the
// 50 ms batch, the model, the view) shows it at the end of a 100,000-message
// conversation. Timed from the send until the frame with the new row has been painted,
// split into the relay's share (until the socket event), the screen state's (until the
// row is in the model, the 50 ms batch included) and the list's (until painted; the
// wait polls, so it is an upper bound).
void BM_RelayPushToPaint(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    RelayFixture &relay = Bench::relay([](RelayFixture &started) { started.useAsServer(); });
    if (!relay.isRunning()) {
        state.SkipWithError("relay did not start");
        return;
    }
    const RelayDevice own = RelayDevices::registerDevice(relay, QStringLiteral("bench-list-a"), QStringLiteral("主电脑"));
    const RelayDevice other = RelayDevices::registerDevice(relay, QStringLiteral("bench-list-b"), QStringLiteral("副电脑"));
    relay.request("POST", "/api/device-auth/join-group", {{"joinCode", own.group.value("joinCode")}}, other.token);
    TestEnvironment::wipeAppData();
    RelayDevices::actAs(own);
    const QString conversationId = QStringLiteral("group_") + own.groupId();
    {
        ChatMessageList messages;
        messages.reserve(count);
        for (qsizetype i = 0; i < count; ++i)
            messages.append(record(i));
        QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationId, messages));
    }
    if (!QCoro::waitFor(WebSocketManager::instance().initialize(own.id(), own.token))) {
        state.SkipWithError("no socket");
        return;
    }
    QWidget window;
    window.resize(1280, 800);
    auto *screen = new ChatScreen(
        ConversationRecord{{"id", conversationId}, {"type", "group"}, {"groupData", own.group}}, &window);
    screen->setGeometry(280, 0, 1000, 800);
    window.show();
    MessageListModel *model = screen->messageModel();
    MessageListView *view = screen->messageList();
    QTest::qWaitFor([&] { return model->rowCount() >= count; }, 20000);
    QTest::qWait(1500); // the screen's start-up: subscription and first history sync
    view->scrollToEnd();
    view->viewport()->repaint();

    QElapsedTimer *current = nullptr;
    double pushedAt = 0;
    QObject::connect(&WebSocketService::instance(), &WebSocketService::onChatMessage, &window, [&](const QJsonObject &) {
        if (current)
            pushedAt = current->nsecsElapsed() / 1e6;
    });
    double insertedAt = 0;
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &window, [&] {
        if (current)
            insertedAt = current->nsecsElapsed() / 1e6;
    });
    int sent = 0;
    double total = 0;
    double worst = 0;
    double relayShare = 0;  // send until the socket event
    double stateShare = 0;  // socket event until the row is in the model
    double listShare = 0;   // row in the model until the frame is painted
    for (auto _ : state) {
        const QString text = QStringLiteral("推送测试 %1 🚀").arg(sent++);
        const int before = model->rowCount();
        QElapsedTimer timer;
        timer.start();
        current = &timer;
        relay.request("POST", QStringLiteral("/api/messages/group/%1/text").arg(own.groupId()), {{"content", text}},
                      other.token);
        const bool arrived = QTest::qWaitFor(
            [&] { return model->rowCount() > before && model->recordAt(model->rowCount() - 1).value("text") == text; },
            5000);
        if (!arrived) {
            state.SkipWithError("the pushed message did not arrive");
            break;
        }
        if (!view->isAtEnd())
            view->scrollToEnd();
        view->viewport()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        current = nullptr;
        relayShare += pushedAt;
        stateShare += insertedAt - pushedAt;
        listShare += ms - insertedAt;
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = std::max(worst, ms);
    }
    state.counters["worst_ms"] = worst;
    state.counters["relay_ms"] = sent ? relayShare / sent : 0;
    state.counters["state_ms"] = sent ? stateShare / sent : 0;
    state.counters["list_ms"] = sent ? listShare / sent : 0;
    delete screen;
    WebSocketManager::instance().disconnect();
    QCoreApplication::processEvents();
}

// Until the store has let go of what it keeps of a long conversation after a save or a
// load (it does so once it has been quiet for 3 s, on the thread pool) and the heap has
// been trimmed: a measure started earlier would count that release against the open.
void letTheStoreGoQuiet()
{
    Bench::runEventLoopFor(3500);
    QThreadPool::globalInstance()->waitForDone();
    malloc_trim(0);
}

// added_MB (and ratio): from before the open until its first frame, the store still
// holding its copy of the text; settled_MB: the same conversation open once the store
// has let go of its copy.
void BM_OpenMemory(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    const double file = double(storedBytes(count));
    double ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        letTheStoreGoQuiet();
        state.ResumeTiming();
        const qint64 before = Bench::residentBytes();
        auto screen = std::make_unique<Screen>();
        screen->model.setMessages(load(count));
        screen->view->scrollToEnd();
        screen->paint();
        const qint64 after = Bench::residentBytes();
        state.PauseTiming();
        letTheStoreGoQuiet();
        const qint64 settled = Bench::residentBytes();
        ratio = double(after - before) / file;
        state.counters["file_MB"] = file / Bench::bytesPerMiB;
        state.counters["added_MB"] = double(after - before) / Bench::bytesPerMiB;
        state.counters["settled_MB"] = double(settled - before) / Bench::bytesPerMiB;
        screen.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["ratio"] = ratio;
}

// The resident memory that holding what make() gives adds, against the file size.
template <typename Make>
void measureHeld(benchmark::State &state, Make make)
{
    const qsizetype count = state.range(0);
    prepareStored(count);
    const double file = double(storedBytes(count));
    for (auto _ : state) {
        malloc_trim(0);
        const qint64 before = Bench::residentBytes();
        const auto inUseBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto held = make(count);
        const qint64 after = Bench::residentBytes();
        state.counters["inuse_MB"] = double(mallinfo2().uordblks + mallinfo2().hblkhd - inUseBefore) / 1048576.0;
        malloc_trim(0);
        state.counters["trimmed_MB"] = double(Bench::residentBytes() - before) / 1048576.0;
        state.counters["file_MB"] = file / 1048576.0;
        state.counters["added_MB"] = double(after - before) / 1048576.0;
        state.counters["ratio"] = double(after - before) / file;
        benchmark::DoNotOptimize(held);
        held = {};
        malloc_trim(0);
    }
}

void BM_HeldRecords(benchmark::State &state)
{
    measureHeld(state, [](qsizetype count) { return load(count); });
}

void BM_HeldJsonObjects(benchmark::State &state)
{
    measureHeld(state, [](qsizetype count) {
        QFile file(LocalStorageService::instance().getPermanentStoragePath() + QStringLiteral("/chat_data/")
                   + LocalStorageService::conversationFileName(conversationIdFor(count)));
        QList<QJsonObject> objects;
        if (!file.open(QIODevice::ReadOnly))
            return objects;
        const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
        objects.reserve(array.size());
        for (const QJsonValue &value : array)
            objects.append(value.toObject());
        return objects;
    });
}

void sizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Load)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ModelBuild)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenToFirstFrame)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FullScroll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PushToPaint)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayPushToPaint)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_OpenMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeldRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeldJsonObjects)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    return Bench::runInOwnDataDirectory(argc, argv, Bench::Application::widgets);
}
