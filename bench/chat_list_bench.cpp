// The chat screen's message list with stored conversations of 10,000 and 100,000
// messages (Chinese and English text, emoji, a file on every fifth message, this
// device's and others'), measured side by side in one run:
//   - Load: the conversation store's load alone (the floor of opening);
//   - ModelBuild: the list model's reset over the loaded records alone;
//   - OpenToFirstFrame: load, model, view layout, the jump to the end and the first
//     painted frame of the viewport, as the screen opens a conversation;
//   - ChatScreenOpen: the same through the whole chat screen (its state, its load and
//     file-path repair, the downloads it queues), until the first frame at the end,
//     with the longest stall of the event loop;
//   - ChatScreenOpenInShownWindow: the same as the conversation pane of a running client
//     opens it, in a window shown already, in place of another conversation's screen;
//   - FullScroll: a whole scroll through the list, page by page, each step one painted
//     frame of the viewport (the offscreen platform), counters with the worst frame;
//   - LongTextScroll: the same through a conversation that holds a pasted log and a
//     pasted note of 100,000 characters each among short messages, the long texts shown
//     whole; counters with the worst frame;
//   - BubblePaint: a page of message bubbles painted from corners rendered once
//     (RoundedBox, arg 1) or as filled paths (arg 0), the floor it is kept against;
//   - PushToPaint: one message added to the open conversation until its row is painted;
//   - RelayPushToPaint: the same from another device's send through the loopback relay;
//   - OpenWithGoneFiles: the chat screen's state opening a conversation of N file
//     records whose cached copies are gone (the 30-day clean-up deletes the files and
//     leaves the records and, until looked up, the mapping entries), in a store that
//     has not read its mapping yet; counters: the longest stall of the event loop from
//     the open until the store is quiet again, and the open's time per record (flat
//     when the open is linear);
//   - RefetchGoneFiles: the same open where the server refuses every file again (404),
//     until every refusal is handled: the share of that time the window's thread is busy,
//     and the notices shown;
//   - ReloadStall: the reload of the open conversation that a reconnect makes, with the
//     store holding just what the screen shows or one message more, and the longest
//     stall of the event loop it causes;
//   - CacheOneFile: one received file into a file cache of 10,000 mapped entries, the
//     longest stall until its mapping is written, beside a synchronous rewrite;
//   - OpenMemory: the resident memory an open conversation adds, against its file size;
//     OpenScreenMemory the same for the whole chat screen (its state included);
//     its peers HeldRecords (the loaded records alone) and HeldJsonObjects (the same
//     file held as one JSON object per message, as records were held before they
//     were packed).
//   QT_QPA_PLATFORM=offscreen build/bench/chat_list_bench [--benchmark_filter=...]
// Results go to standard error; the store's log lines are dropped.
#include "config/AppSettings.h"
#include "models/MessageListModel.h"
#include "models/ChatLiveEvents.h"
#include "models/ChatScreenState.h"
#include "screens/ChatScreen.h"
#include "services/WebSocketManager.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketService.h"
#include "support/BenchSupport.h"
#include "support/RelayDevices.h"
#include "support/ScriptedTransfer.h"
#include "support/TestEnvironment.h"
#include "utils/IsoTime.h"
#include "utils/WorkPool.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <malloc.h>
#include <time.h>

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

// A stored conversation as a device that has fetched its received files keeps it: every
// file record has its local copy (one small file on disk stands for all of them), so a
// screen that opens it starts no downloads.
bool prepareStoredWithLocalCopies(const QString &conversationId, qsizetype count)
{
    const QString localCopy = LocalStorageService::instance().getPermanentStoragePath()
        + QStringLiteral("/bench_received.pdf");
    QFile copy(localCopy);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(QByteArray(4096, 'p')) != 4096)
        return false;
    copy.close();
    ChatMessageList messages;
    messages.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        ChatMessageRecord message = record(i);
        if (message.contains("fileUrl")) {
            message.insert("localFilePath", localCopy);
            message.insert("downloadCompleted", true);
        }
        messages.append(message);
    }
    return QCoro::waitFor(LocalStorageService::instance().saveChatMessages(conversationId, messages));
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

QString longLogText(qsizetype count)
{
    QString log;
    for (int i = 0; log.size() < count; ++i)
        log += QStringLiteral("2026-12-18 05:%1:%2 INFO [worker-%3] GET /api/messages/%4 took 12 ms, status 200\n")
                   .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                   .arg(i % 60, 2, 10, QLatin1Char('0'))
                   .arg(i % 8)
                   .arg(i);
    return log;
}

QString longNoteText(qsizetype count)
{
    QString note;
    while (note.size() < count)
        note += QStringLiteral("The relay keeps every device in step, and nothing sent is ever lost; see "
                               "www.example.com/notes for more. 今天的会议记录已经整理好了，请查收附件并回复确认。");
    return note;
}

void BM_LongTextScroll(benchmark::State &state)
{
    ChatMessageList messages;
    for (qsizetype i = 0; i < 200; ++i) {
        ChatMessageRecord message = record(i);
        if (i == 60)
            message.insert("text", longLogText(100'000));
        if (i == 140)
            message.insert("text", longNoteText(100'000));
        messages.append(message);
    }
    Screen screen;
    screen.model.setMessages(messages);
    screen.view->layoutNow();
    double worst = 0;
    double total = 0;
    qint64 frames = 0;
    for (auto _ : state) {
        QScrollBar *bar = screen.view->verticalScrollBar();
        bar->setValue(0);
        screen.paint();
        const int step = screen.view->viewport()->height() / 2;
        QElapsedTimer timer;
        // The long texts' heights grow as they are laid out: on to the end as it is then.
        while (bar->value() < bar->maximum()) {
            timer.start();
            bar->setValue(bar->value() + step);
            screen.paint();
            const double ms = timer.nsecsElapsed() / 1e6;
            worst = std::max(worst, ms);
            total += ms;
            ++frames;
        }
    }
    state.counters["frames"] = double(frames);
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = frames ? total / frames : 0;
    state.counters["content_px"] = double(screen.view->maxScrollOffset());
}

void BM_BubblePaint(benchmark::State &state)
{
    const bool fromCorners = state.range(0) == 1;
    QImage page(1000, 700, QImage::Format_ARGB32_Premultiplied);
    const QColor border = QColor(0xE0, 0xE0, 0xE0);
    const QColor body = QColor(0xEC, 0x44, 0x5A);
    double worst = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        page.fill(Qt::white);
        QPainter painter(&page);
        painter.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 12; ++i) {
            const QRect rect((i % 2) ? 500 : 0, i * 58, 300 + 30 * (i % 5), 40 + 160 * (i % 3));
            if (fromCorners)
                MessageBubbleDelegate::paintBubble(&painter, rect, i % 2, border, body);
            else
                MessageBubbleDelegate::paintBubblePath(&painter, rect, i % 2, border, body);
        }
        painter.end();
        worst = std::max(worst, timer.nsecsElapsed() / 1e6);
    }
    state.counters["worst_ms"] = worst;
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
// conversation. Both devices live in this process (the other one only through its
// token), the relay on loopback; the set-up is the relay chat tests' (RelayChatFixture):
// the socket connected through the service before the screen opens, and the screen's
// live subscription in place before the first send. The received files of the stored
// conversation have their local copies (one file on disk), so opening it starts no
// downloads that would compete with the pushes for the event loop.
//
// Timed from the send until the first painted frame of the list that shows the new row,
// split into the relay's share (until the socket event reaches the service), the screen
// state's (until the row is in the model, the 50 ms batch included) and the list's
// (until that frame has been painted). The frame is caught by a filter on the list's
// viewport, so the wait neither polls nor sleeps.
class FrameWatch : public QObject
{
public:
    explicit FrameWatch(QWidget *viewport) : m_viewport(viewport) { viewport->installEventFilter(this); }
    std::function<bool()> shows;
    bool painted = false;
    // With a clock, when the frame went to the screen: the filter posts the stamp from
    // the paint, and the loop delivers it once the window has drawn the frame, before
    // what was due then (a timer, a pool thread woken by the paint) runs. The stamp goes
    // ahead of events of normal priority: posted plainly, it would queue behind whatever
    // another filter on the same paint posted first, and a result would depend on the
    // order the filters were installed in.
    const QElapsedTimer *clock = nullptr;
    std::optional<double> drawnMs;

protected:
    static constexpr QEvent::Type drawnEvent = QEvent::Type(QEvent::User + 1);

    bool event(QEvent *event) override
    {
        if (event->type() != drawnEvent)
            return QObject::event(event);
        drawnMs = double(clock->nsecsElapsed()) / 1e6;
        return true;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Seen before the paint itself; the caller reads the clock once the event loop
        // has returned from delivering it.
        if (watched == m_viewport && event->type() == QEvent::Paint && !painted && shows && shows()) {
            painted = true;
            if (clock)
                QCoreApplication::postEvent(this, new QEvent(drawnEvent), Qt::HighEventPriority);
        }
        return false;
    }

private:
    QWidget *m_viewport;
};

QNetworkAccessManager &network()
{
    static QNetworkAccessManager manager;
    return manager;
}

QCoro::Task<bool> connectSocket()
{
    try {
        QCoro::Task<> connecting = WebSocketService::instance().connect();
        co_await connecting;
    } catch (...) {
        co_return false;
    }
    co_return WebSocketService::instance().isConnected();
}

void BM_RelayPushToPaint(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    RelayFixture &relay = Bench::relay([](RelayFixture &started) { started.useAsServer(); });
    if (!relay.isRunning()) {
        state.SkipWithError("relay did not start");
        return;
    }
    TestEnvironment::wipeAppData();
    const RelayDevice own = RelayDevices::registerDevice(relay, QStringLiteral("bench-list-a"), QStringLiteral("主电脑"));
    const RelayDevice other = RelayDevices::registerDevice(relay, QStringLiteral("bench-list-b"), QStringLiteral("副电脑"));
    const QJsonObject joined = relay.request("POST", "/api/device-auth/join-group",
                                             {{"joinCode", own.group.value("joinCode")}}, other.token);
    if (own.token.isEmpty() || other.token.isEmpty() || !joined.value("success").toBool()) {
        state.SkipWithError("the devices did not register and join");
        return;
    }
    RelayDevices::actAs(own);
    const QString conversationId = QStringLiteral("group_") + own.groupId();
    if (!prepareStoredWithLocalCopies(conversationId, count)) {
        state.SkipWithError("the conversation was not stored");
        return;
    }
    if (!QCoro::waitFor(connectSocket())) {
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
    const bool opened = QTest::qWaitFor(
        [&] { return model->rowCount() >= count && screen->state()->liveEvents().isSubscribed(); }, 30000);
    if (!opened) {
        state.SkipWithError("the conversation did not open");
        delete screen;
        return;
    }
    Bench::runEventLoopFor(1500); // the first history sync and the store's save settle
    view->scrollToEnd();
    view->viewport()->repaint();

    QElapsedTimer *current = nullptr;
    double pushedAt = 0;
    QObject::connect(&WebSocketService::instance(), &WebSocketService::onChatMessage, &window, [&](const QJsonObject &) {
        if (current && pushedAt == 0)
            pushedAt = current->nsecsElapsed() / 1e6;
    });
    double insertedAt = 0;
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &window, [&] {
        if (current && insertedAt == 0)
            insertedAt = current->nsecsElapsed() / 1e6;
    });
    FrameWatch frames(view->viewport());
    int sent = 0;
    int done = 0;
    double total = 0;
    double worst = 0;
    double relayShare = 0;  // send until the socket event
    double stateShare = 0;  // socket event until the row is in the model
    double listShare = 0;   // row in the model until the frame is painted
    std::vector<double> all;
    for (auto _ : state) {
        const QString text = QStringLiteral("推送测试 %1 🚀").arg(sent++);
        frames.shows = [&] {
            return model->rowCount() > 0 && model->recordAt(model->rowCount() - 1).value("text") == text
                && view->isAtEnd();
        };
        frames.painted = false;
        pushedAt = 0;
        insertedAt = 0;
        QElapsedTimer timer;
        timer.start();
        current = &timer;
        // The relay's REST route, asked without waiting: the reply and the push come
        // back through this event loop like any other.
        QNetworkRequest request(QUrl(relay.baseUrl() + QStringLiteral("/api/messages/group/%1/text").arg(own.groupId())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + other.token.toUtf8());
        QNetworkReply *reply = network().post(request, QJsonDocument(QJsonObject{{"content", text}}).toJson());
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        QTimer limit;
        limit.setSingleShot(true);
        limit.start(5000);
        while (!frames.painted && limit.isActive())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double ms = timer.nsecsElapsed() / 1e6;
        current = nullptr;
        if (!frames.painted) {
            state.SkipWithError("the pushed message was not painted");
            break;
        }
        if (view->rowKeyAt(QPoint(10, view->viewport()->height() - 30)).isEmpty()) {
            state.SkipWithError("the new row is not on screen");
            break;
        }
        relayShare += pushedAt;
        stateShare += insertedAt - pushedAt;
        listShare += ms - insertedAt;
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = std::max(worst, ms);
        all.push_back(ms);
        ++done;
        // The next message comes after the screen has saved this one, as a person's would.
        Bench::runEventLoopFor(300);
    }
    state.counters["median_ms"] = Bench::median(all);
    state.counters["mean_ms"] = done ? total / done : 0;
    state.counters["worst_ms"] = worst;
    state.counters["relay_ms"] = done ? relayShare / done : 0;
    state.counters["state_ms"] = done ? stateShare / done : 0;
    state.counters["list_ms"] = done ? listShare / done : 0;
    delete screen;
    WebSocketService::instance().disconnect();
    QCoreApplication::processEvents();
}

// Until the store has let go of what it keeps of a long conversation after a save or a
// load (it does so once it has been quiet for 3 s, on the thread pool) and the heap has
// been trimmed: a measure started earlier would count that release against the open.
void letTheStoreGoQuiet()
{
    Bench::runEventLoopFor(3500);
    WorkPool::instance()->waitForDone();
    malloc_trim(0);
}

// The counters of an open's memory, taken at its first frame (`after`) and again once
// the store has let go of its copy; answers the open's ratio to the file.
double reportOpenMemory(benchmark::State &state, double file, qint64 before, qint64 after)
{
    letTheStoreGoQuiet();
    const qint64 settled = Bench::residentBytes();
    state.counters["file_MB"] = file / Bench::bytesPerMiB;
    state.counters["added_MB"] = double(after - before) / Bench::bytesPerMiB;
    state.counters["settled_MB"] = double(settled - before) / Bench::bytesPerMiB;
    return double(after - before) / file;
}

// added_MB (and ratio): from before the open until its first frame, the store still
// holding its copy of the text; settled_MB: the same conversation open once the store
// has let go of its copy.
// Runs the event loop until done() holds (looked at every millisecond), at most limitMs;
// answers whether it held. (QTest::qWaitFor sleeps between its looks, which a stall
// meter would count as stalls.)
bool runEventLoopUntil(const std::function<bool()> &done, int limitMs)
{
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&]() {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    look.start();
    if (!done())
        loop.exec();
    return done();
}

// A conversation of `count` file records, each naming a cached copy that is gone, with
// the mapping entries that named those copies (as the 30-day clean-up leaves them).
bool prepareGoneFiles(const QString &conversationId, qsizetype count)
{
    TestEnvironment::wipeAppData();
    auto &storage = LocalStorageService::instance();
    const QString cache = storage.getPermanentStoragePath() + QStringLiteral("/files_cache");
    if (!QDir().mkpath(cache))
        return false;
    QJsonObject mapping;
    ChatMessageList messages;
    messages.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        ChatMessageRecord message = record(i * 5); // a file record
        const QString name = message.value("fileName").toString();
        const QString gone = cache + u'/' + LocalStorageService::cacheFileName(name, 1704067200000 + i);
        message.insert("filePath", gone);
        message.insert("localFilePath", gone);
        message.insert("downloadCompleted", true);
        mapping.insert(AppSettings::instance().completeFileUrl(message.value("fileUrl").toString()),
                       QJsonObject{{"path", gone},
                                   {"fileName", name},
                                   {"fileSize", message.value("fileSize")},
                                   {"cachedAt", IsoTime::nowLocalIso()}});
        messages.append(message);
    }
    QSaveFile file(cache + QStringLiteral("/file_mapping.json"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(mapping).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return false;
    return QCoro::waitFor(storage.saveChatMessages(conversationId, messages));
}

void BM_OpenWithGoneFiles(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const QString id = QStringLiteral("group_gone_files_") + QString::number(count);
    std::vector<double> stalls;
    std::vector<double> perRecord;
    for (auto _ : state) {
        if (!prepareGoneFiles(id, count)) {
            state.SkipWithError("the conversation was not stored");
            break;
        }
        letTheStoreGoQuiet();
        // A fresh start: the store has read nothing yet.
        LocalStorageService::resetInstance();
        Bench::StallMeter watch(1); // a millisecond's resolution
        watch.start();
        QElapsedTimer open;
        open.start();
        auto chat = std::make_unique<ChatScreenState>(ConversationRecord{{"id", id}, {"type", "group"}},
                                                      ChatScreenState::Backend{});
        chat->initState();
        const bool opened = runEventLoopUntil([&]() { return chat->messages().size() >= count; }, 600000);
        const double seconds = double(open.nsecsElapsed()) / 1e9;
        // What the open leaves to do afterwards (its save, the mapping's write) counts
        // towards the stalls too.
        runEventLoopUntil([]() { return WorkPool::instance()->activeThreadCount() == 0; }, 30000);
        Bench::runEventLoopFor(100);
        const double stall = watch.stopMs();
        state.SetIterationTime(seconds);
        if (!opened) {
            state.SkipWithError("the conversation did not open");
            break;
        }
        stalls.push_back(stall);
        perRecord.push_back(seconds * 1e6 / double(count));
        chat->dispose();
        chat.reset();
        Bench::runEventLoopFor(50);
    }
    if (!stalls.empty()) {
        state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
        state.counters["per_record_us"] = Bench::median(perRecord);
    }
}

// The main thread's processor time so far, in milliseconds.
double mainThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The chat screen's state opening a conversation of N file records whose cached copies
// are gone (as BM_OpenWithGoneFiles), where the server no longer has the files either:
// every file is fetched again and each fetch is refused (404) a millisecond after it
// starts, as a relay on loopback answers. Measured from the open until the last refusal
// has been handled (files this device sent are not fetched): busy_pct, the share of that time the window's thread was busy
// (its processor time over the time passed), busy_ms, and the notices the user saw.
void BM_RefetchGoneFiles(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const QString id = QStringLiteral("group_refetch_gone_") + QString::number(count);
    std::vector<double> busyShares;
    std::vector<double> busyMs;
    int notices = 0;
    for (auto _ : state) {
        if (!prepareGoneFiles(id, count)) {
            state.SkipWithError("the conversation was not stored");
            break;
        }
        letTheStoreGoQuiet();
        LocalStorageService::resetInstance();
        ChatScreenState::Backend backend;
        backend.downloads = ChatDownloads::Backend::live();
        backend.downloads.startTransfer = [](QUrl address, QString directory) -> std::unique_ptr<DownloadTransfer> {
            auto transfer = std::make_unique<ScriptedTransfer>();
            transfer->address = std::move(address);
            transfer->directory = std::move(directory);
            QTimer::singleShot(1, transfer.get(), [refused = transfer.get()]() {
                refused->finish(DownloadFailure::HttpStatus, 404);
            });
            return transfer;
        };
        auto chat = std::make_unique<ChatScreenState>(ConversationRecord{{"id", id}, {"type", "group"}}, backend);
        int shown = 0;
        QObject::connect(chat.get(), &ChatScreenState::notice, [&shown](const ChatNotice &) { ++shown; });
        const double cpuAtStart = mainThreadCpuMs();
        QElapsedTimer wall;
        wall.start();
        chat->initState();
        const auto failed = [&chat, count]() {
            if (chat->messages().size() < count)
                return false;
            // Files this device sent are not fetched.
            for (const ChatMessageRecord &record : chat->messages()) {
                if (record.value("isMe") != QJsonValue(true) && record.value("downloadFailed") != QJsonValue(true))
                    return false;
            }
            return true;
        };
        // Asked only now and then: the question is a pass over every record itself.
        bool done = false;
        while (!done && wall.elapsed() < 600000) {
            Bench::runEventLoopFor(100);
            done = failed();
        }
        const double passedMs = double(wall.nsecsElapsed()) / 1e6;
        const double cpuMs = mainThreadCpuMs() - cpuAtStart;
        state.SetIterationTime(passedMs / 1e3);
        if (!done) {
            state.SkipWithError("the refetches did not end");
            break;
        }
        busyShares.push_back(100.0 * cpuMs / passedMs);
        busyMs.push_back(cpuMs);
        notices = shown;
        chat->dispose();
        chat.reset();
        Bench::runEventLoopFor(50);
    }
    if (!busyShares.empty()) {
        state.counters["busy_pct"] = Bench::median(busyShares);
        state.counters["busy_ms"] = Bench::median(busyMs);
        state.counters["notices"] = notices;
    }
}

// A chat screen over a conversation with nothing stored, where the pane puts it in a
// window of 1280x800.
ChatScreen *emptyChatScreen(QWidget *window)
{
    auto *screen = new ChatScreen(
        new ChatScreenState(ConversationRecord{{"id", QStringLiteral("group_bench_empty")}, {"type", "group"}},
                            ChatScreenState::Backend{}),
        window);
    screen->setGeometry(280, 0, 1000, 800);
    return screen;
}

// A chat screen over a stored conversation as the conversation pane makes it (its state
// with the store's file cache), in the pane's place in a window of 1280x800. It queues
// the downloads of received files it finds missing, but starts none: nothing leaves the
// machine.
ChatScreen *storedChatScreen(const QString &conversationId, QWidget *window)
{
    ChatScreenState::Backend backend;
    backend.downloads = ChatDownloads::Backend::live();
    backend.downloads.startTransfer = nullptr;
    auto *screen = new ChatScreen(
        new ChatScreenState(ConversationRecord{{"id", conversationId}, {"type", "group"}}, std::move(backend)), window);
    screen->setGeometry(280, 0, 1000, 800);
    return screen;
}

// A new window is rarely a process's first: a first screen pays what the process keeps for
// every later one (fonts, styles, the glyphs and icons of rows like the conversation's,
// the store's first steps). It opens a short stored conversation of the same rows in a
// window of its own, as the client's first screen does, and closes it again.
bool warmUpWithAChatScreen()
{
    const QString firstId = QStringLiteral("group_bench_first");
    ChatMessageList rows;
    for (qsizetype i = 0; i < 100; ++i)
        rows.append(record(i));
    if (!QCoro::waitFor(LocalStorageService::instance().saveChatMessages(firstId, rows)))
        return false;
    QWidget first;
    first.resize(1280, 800);
    ChatScreen *screen = storedChatScreen(firstId, &first);
    first.show();
    const bool opened = runEventLoopUntil([&]() { return screen->messageModel()->rowCount() >= 100; }, 30000);
    Bench::runEventLoopFor(300);
    return opened;
}

// The ways of opening: in a new window, or as the conversation pane does it in a running
// client, in a window shown already (see BM_ChatScreenOpenInShownWindow); or in the
// process's first window, as a client started into the conversation (see
// BM_ChatScreenOpenFirstInProcess).
enum class OpenWindow { fresh, shownAlready, firstInProcess };

// The whole chat screen opening a stored conversation as the conversation pane opens it
// (its state with the store's file cache, reaching no server), from its construction
// until the first frame of the list that shows the conversation's newest message at its
// end has been drawn (FrameWatch::drawnMs). Its floor is Load + ModelBuild of the same
// file. Second argument 0: the received files were never fetched (the open looks each up
// in the file cache and queues its download); 1: every file record has its local copy.
// A new window's open follows a first screen of the process (warmUpWithAChatScreen).
// Counters: first_frame_ms (the time measured), first_paint_ms (until the list's first
// frame of anything: in a new window, what the window itself takes), whole_list_ms (until
// a frame at the end with the whole conversation in the list), the longest stall of the
// event loop until that frame (stall_to_frame_ms) and until the open's work has ended
// (longest_stall_ms: its save, the scroll's retries, the store's steps on the pool), and
// the downloads it queued.
void measureChatScreenOpen(benchmark::State &state, OpenWindow where)
{
    const qsizetype count = state.range(0);
    const bool fetched = state.range(1) != 0;
    const QString id = conversationIdFor(count);
    const QString lastId = QStringLiteral("msg_") + QString::number(count - 1);
    std::vector<double> toFrame;
    std::vector<double> wholeList;
    std::vector<double> firstPaints;
    std::vector<double> stalls;
    std::vector<double> frameStalls;
    int queued = 0;
    for (auto _ : state) {
        if (fetched) {
            TestEnvironment::wipeAppData();
            if (!prepareStoredWithLocalCopies(id, count)) {
                state.SkipWithError("the conversation was not stored");
                break;
            }
        } else {
            prepareStored(count);
        }
        if (where == OpenWindow::fresh && !warmUpWithAChatScreen()) {
            state.SkipWithError("the first screen did not open");
            break;
        }
        letTheStoreGoQuiet();
        // A store that has read nothing yet, made before the clock starts: a running client
        // made its store once, at its start (and Load, the floor, reuses one store too).
        LocalStorageService::resetInstance();
        LocalStorageService::instance();
        std::unique_ptr<QWidget> window;
        QPointer<ChatScreen> previous;
        if (where == OpenWindow::shownAlready) {
            // The pane shows another conversation's screen (an empty one) in a shown window.
            window = std::make_unique<QWidget>();
            window->resize(1280, 800);
            previous = emptyChatScreen(window.get());
            window->show();
            if (!QTest::qWaitForWindowExposed(window.get())) {
                state.SkipWithError("the window was not shown");
                break;
            }
            Bench::runEventLoopFor(200);
        }
        Bench::runEventLoopFor(100);
        Bench::StallMeter watch(1);
        watch.start();
        QElapsedTimer open;
        open.start();
        if (where != OpenWindow::shownAlready) {
            window = std::make_unique<QWidget>();
            window->resize(1280, 800);
        }
        ChatScreen *screen = storedChatScreen(id, window.get());
        ChatScreenState *chat = screen->state();
        MessageListView *list = screen->messageList();
        const MessageListModel *model = screen->messageModel();
        // The first frame at the end shows the newest message; the whole list may follow.
        FrameWatch frame(list->viewport());
        frame.shows = [&]() {
            const int rows = model->rowCount();
            return rows > 0 && model->rowKey(rows - 1) == lastId && list->isAtEnd();
        };
        FrameWatch anyFrame(list->viewport());
        anyFrame.shows = []() { return true; };
        FrameWatch whole(list->viewport());
        whole.shows = [&]() { return model->rowCount() >= count && list->isAtEnd(); };
        for (FrameWatch *frames : {&frame, &anyFrame, &whole})
            frames->clock = &open;
        if (where != OpenWindow::shownAlready) {
            window->show();
        } else {
            // The new screen takes the old one's place; the old one goes later, as the pane does it.
            previous->hide();
            previous->deleteLater();
            screen->show();
        }
        const bool shown = runEventLoopUntil([&]() { return frame.drawnMs.has_value(); }, 60000);
        const bool complete = runEventLoopUntil([&]() { return whole.drawnMs.has_value(); }, 60000);
        firstPaints.push_back(anyFrame.drawnMs.value_or(0));
        const double ms = frame.drawnMs.value_or(0);
        wholeList.push_back(whole.drawnMs.value_or(0));
        frameStalls.push_back(watch.stopMs());
        watch.start();
        runEventLoopUntil([]() { return WorkPool::instance()->activeThreadCount() == 0; }, 30000);
        Bench::runEventLoopFor(400);
        runEventLoopUntil([]() { return WorkPool::instance()->activeThreadCount() == 0; }, 30000);
        stalls.push_back(std::max(frameStalls.back(), watch.stopMs()));
        queued = int(chat->downloads().downloadQueue().size());
        state.SetIterationTime(ms / 1e3);
        if (!shown || !complete) {
            state.SkipWithError("no frame at the end");
            break;
        }
        toFrame.push_back(ms);
        window.reset();
        Bench::runEventLoopFor(100);
    }
    if (!stalls.empty()) {
        state.counters["first_frame_ms"] = Bench::median(toFrame);
        state.counters["whole_list_ms"] = Bench::median(wholeList);
        state.counters["first_paint_ms"] = Bench::median(firstPaints);
        state.counters["stall_to_frame_ms"] = *std::max_element(frameStalls.begin(), frameStalls.end());
        state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
        state.counters["queued"] = queued;
    }
}

void BM_ChatScreenOpen(benchmark::State &state)
{
    measureChatScreenOpen(state, OpenWindow::fresh);
}

// BM_ChatScreenOpen as the conversation pane does it in a running client: the window is
// shown already, with the pane showing another conversation's screen (an empty one), and
// the new screen takes its place (the old one deleted later, as the pane does). The span
// and counters are ChatScreenOpen's; what it leaves out is the first paint of a new
// window (its backing store made and touched), which an open in the running client does
// not pay.
void BM_ChatScreenOpenInShownWindow(benchmark::State &state)
{
    measureChatScreenOpen(state, OpenWindow::shownAlready);
}

// BM_ChatScreenOpen with nothing shown before it in the process: the fonts, styles, glyphs
// and icons every later screen finds ready are made for this one. It is registered first,
// so that it is the process's first screen whatever else a run selects; one open per run.
void BM_ChatScreenOpenFirstInProcess(benchmark::State &state)
{
    measureChatScreenOpen(state, OpenWindow::firstInProcess);
}

// The reload a reconnect makes of the open conversation (it runs twice per reconnect):
// the longest stall of the event loop from the call until the reload and what it sets
// going have ended (longest_stall_ms), and the reload's time (manual time). Second
// argument 0: the store holds just what the screen shows; 1: another writer added one
// message to the stored conversation since the open.
void BM_ReloadStall(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const bool changed = state.range(1) != 0;
    const QString id = conversationIdFor(count);
    std::vector<double> stalls;
    std::vector<double> times;
    for (auto _ : state) {
        prepareStored(count);
        letTheStoreGoQuiet();
        LocalStorageService::resetInstance();
        QWidget window;
        window.resize(1280, 800);
        ChatScreenState *chat = storedChatScreen(id, &window)->state();
        window.show();
        if (!runEventLoopUntil([&]() { return chat->messages().size() >= count; }, 60000)) {
            state.SkipWithError("the conversation did not open");
            break;
        }
        runEventLoopUntil([]() { return WorkPool::instance()->activeThreadCount() == 0; }, 30000);
        Bench::runEventLoopFor(1500);
        if (changed) {
            ChatMessageRecord added = record(count);
            added.insert("id", QStringLiteral("msg_other_writer"));
            const ChatMessageList one{added};
            QCoro::waitFor(LocalStorageService::instance().updateChatMessages(
                id, [one](const ChatMessageList &stored) { return stored + one; }, QStringLiteral("bench")));
        }
        Bench::StallMeter watch(1);
        watch.start();
        QElapsedTimer reload;
        reload.start();
        bool done = false;
        auto reloading = [](ChatScreenState *screenState, bool *ended) -> QCoro::Task<> {
            auto loading = screenState->loadLocalMessages();
            co_await loading;
            *ended = true;
        }(chat, &done);
        const bool ended = runEventLoopUntil([&]() { return done; }, 60000);
        const double ms = double(reload.nsecsElapsed()) / 1e6;
        runEventLoopUntil([]() { return WorkPool::instance()->activeThreadCount() == 0; }, 30000);
        Bench::runEventLoopFor(200);
        stalls.push_back(watch.stopMs());
        state.SetIterationTime(ms / 1e3);
        if (!ended || chat->messages().size() != count + (changed ? 1 : 0)) {
            state.SkipWithError("the reload did not end with the stored list");
            break;
        }
        times.push_back(ms);
    }
    if (!stalls.empty())
        state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
}

// One received file going into a file cache whose mapping holds `count` entries (the
// mapping read already, as after an open): the longest stall of the event loop from
// the call until the mapping is in its file again (longest_stall_ms), and the call's
// own time on the event loop (on_loop_ms). Its peer, second argument 1: the whole
// mapping encoded and written durably on the event loop, what a synchronous rewrite
// of the mapping costs.
void BM_CacheOneFile(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    const bool rewrite = state.range(1) != 0;
    TestEnvironment::wipeAppData();
    auto &storage = LocalStorageService::instance();
    const QString cache = storage.getPermanentStoragePath() + QStringLiteral("/files_cache");
    QDir().mkpath(cache);
    QJsonObject mapping;
    for (qsizetype i = 0; i < count; ++i) {
        const QString name = QStringLiteral("报告_%1.pdf").arg(i);
        mapping.insert(QStringLiteral("http://127.0.0.1:3000/api/files/%1").arg(i, 32, 16, QLatin1Char('0')),
                       QJsonObject{{"path", cache + u'/' + LocalStorageService::cacheFileName(name, 1704067200000 + i)},
                                   {"fileName", name},
                                   {"fileSize", 1048576 + i},
                                   {"cachedAt", IsoTime::nowLocalIso()}});
    }
    {
        QSaveFile file(cache + QStringLiteral("/file_mapping.json"));
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("no mapping written");
            return;
        }
        file.write(QJsonDocument(mapping).toJson(QJsonDocument::Compact));
        file.commit();
    }
    LocalStorageService::resetInstance();
    if (QCoro::waitFor(LocalStorageService::instance().fileMappingEntries()).size() != count) {
        state.SkipWithError("the mapping was not read");
        return;
    }
    const QByteArray bytes(4096, 'f');
    std::vector<double> stalls;
    std::vector<double> onLoop;
    qint64 serial = 0;
    for (auto _ : state) {
        const QString address = QStringLiteral("http://127.0.0.1:3000/api/files/new%1").arg(++serial);
        Bench::StallMeter watch(1);
        watch.start();
        QElapsedTimer timer;
        timer.start();
        if (rewrite) {
            mapping.insert(address, QJsonObject{{"path", cache + QStringLiteral("/new.pdf")},
                                                {"fileName", "new.pdf"},
                                                {"fileSize", 4096},
                                                {"cachedAt", IsoTime::nowLocalIso()}});
            QSaveFile file(cache + QStringLiteral("/file_mapping.json"));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(QJsonDocument(mapping).toJson(QJsonDocument::Compact));
                file.commit();
            }
            onLoop.push_back(double(timer.nsecsElapsed()) / 1e6);
        } else {
            auto saving = LocalStorageService::instance().saveFileToCache(address, bytes, QStringLiteral("new.pdf"));
            bool done = false;
            QElapsedTimer loopTime;
            double ownMs = 0;
            // The call runs until its first wait; what follows runs in later turns.
            loopTime.start();
            auto waiting = [](QCoro::Task<std::optional<QString>> task, bool *finished) -> QCoro::Task<> {
                co_await task;
                *finished = true;
            }(std::move(saving), &done);
            ownMs = double(loopTime.nsecsElapsed()) / 1e6;
            runEventLoopUntil([&]() { return done; }, 30000);
            auto flushing = LocalStorageService::instance().flushFileMapping();
            bool flushed = false;
            auto flushWait = [](QCoro::Task<> task, bool *finished) -> QCoro::Task<> {
                co_await task;
                *finished = true;
            }(std::move(flushing), &flushed);
            runEventLoopUntil([&]() { return flushed; }, 30000);
            onLoop.push_back(ownMs);
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        stalls.push_back(watch.stopMs());
    }
    state.counters["entries"] = double(count);
    state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
    state.counters["on_loop_ms"] = Bench::median(onLoop);
}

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
        ratio = reportOpenMemory(state, file, before, after);
        screen.reset();
        malloc_trim(0);
        state.ResumeTiming();
    }
    state.counters["ratio"] = ratio;
}

// As BM_OpenMemory, for the whole chat screen: its state (the list it holds, its indexes)
// beside the model and the view, opening the conversation from storage as it does, with
// a backend that reaches no server, after a first screen has been shown. added_MB until
// the rows are shown and painted; settled_MB once the store has let go of its copy.
void BM_OpenScreenMemory(benchmark::State &state)
{
    const qsizetype count = state.range(0);
    TestEnvironment::wipeAppData();
    if (!prepareStoredWithLocalCopies(conversationIdFor(count), count)) {
        state.SkipWithError("the conversation was not stored");
        return;
    }
    const double file = double(storedBytes(count));
    // A first screen, over a conversation with nothing stored, pays what the process
    // keeps for every later one (fonts, glyphs, icons, styles: some 16 MB in a fresh
    // process); the program has shown other screens before a chat opens.
    {
        QWidget window;
        window.resize(1280, 800);
        ChatScreen *screen = emptyChatScreen(&window);
        window.show();
        Bench::runEventLoopFor(500);
        screen->messageList()->viewport()->repaint();
    }
    double ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        letTheStoreGoQuiet();
        state.ResumeTiming();
        const qint64 before = Bench::residentBytes();
        auto window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        auto *screen = new ChatScreen(
            new ChatScreenState(ConversationRecord{{"id", conversationIdFor(count)}, {"type", "group"}},
                                ChatScreenState::Backend{}),
            window.get());
        screen->setGeometry(280, 0, 1000, 800);
        window->show();
        if (!QTest::qWaitFor([&] { return screen->messageModel()->rowCount() >= count; }, 30000)) {
            state.SkipWithError("the conversation did not open");
            break;
        }
        screen->messageList()->scrollToEnd();
        screen->messageList()->viewport()->repaint();
        const qint64 after = Bench::residentBytes();
        state.PauseTiming();
        ratio = reportOpenMemory(state, file, before, after);
        window.reset();
        Bench::runEventLoopFor(100);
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

BENCHMARK(BM_ChatScreenOpenFirstInProcess)
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_Load)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ModelBuild)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenToFirstFrame)->Apply(sizes)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenWithGoneFiles)
    ->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(10000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RefetchGoneFiles)
    ->Arg(1000)->Arg(4000)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ChatScreenOpen)
    ->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ChatScreenOpenInShownWindow)
    ->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ReloadStall)
    ->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CacheOneFile)->Args({10000, 0})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_FullScroll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongTextScroll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_BubblePaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_PushToPaint)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayPushToPaint)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_OpenMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpenScreenMemory)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeldRecords)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeldJsonObjects)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    return Bench::runInOwnDataDirectory(argc, argv, Bench::Application::widgets);
}
