// A conversation of 1,000 image messages scrolled from the first to the last, a wheel
// notch (120 px) at a time at 60 steps a second, with every pass of the event loop timed:
// the previews (pictures decoded at their tile's size on workers) side by side with the
// same list whose pictures are decoded while painting (the same cache, on the loop) and
// with a list of 1,000 text messages.
//
// Frame: one pass of the event loop (QCoreApplication::processEvents), which includes the
// scroll, the backing store's paint and whatever the decoders' answers cause.

#include "config/AppSettings.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "screens/ChatScreen.h"
#include "services/LocalStorageService.h"
#include "support/BenchSupport.h"
#include "support/TestEnvironment.h"
#include "widgets/FilePreviewDelegate.h"
#include "widgets/MessageListView.h"
#include "widgets/PreviewImages.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCache>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>


namespace {

constexpr int messageCount = 1000;
constexpr int distinctPictures = 20;

QTemporaryDir &pictureDir()
{
    static QTemporaryDir dir;
    return dir;
}

// 20 photographs of 1920 x 1080 (noise, so the encoder keeps real detail) behind 1,000
// distinct names, so every message is its own file to decode.
QStringList picturePaths()
{
    static QStringList paths;
    if (!paths.isEmpty())
        return paths;
    QDir dir(pictureDir().path());
    QRandomGenerator random(7);
    for (int i = 0; i < distinctPictures; ++i) {
        QImage image(1920, 1080, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb((x + i * 40) % 256, (y + i * 20) % 256, int(random.bounded(256)));
        }
        image.save(dir.filePath(QStringLiteral("source_%1.jpg").arg(i)), "JPG", 85);
    }
    for (int i = 0; i < messageCount; ++i) {
        const QString link = dir.filePath(QStringLiteral("photo_%1.jpg").arg(i));
        QFile::link(dir.filePath(QStringLiteral("source_%1.jpg").arg(i % distinctPictures)), link);
        paths << link;
    }
    return paths;
}

ChatMessageList conversation(bool pictures)
{
    ChatMessageList records;
    const QStringList paths = pictures ? picturePaths() : QStringList();
    for (int i = 0; i < messageCount; ++i) {
        QJsonObject record{{"id", QStringLiteral("m%1").arg(i)},
                           {"timestamp", QStringLiteral("2024-05-01T08:%1:%2.000Z").arg(i / 60 % 60, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0'))},
                           {"isMe", i % 3 == 0},
                           {"status", "sent"}};
        if (pictures) {
            record.insert("fileType", "image");
            record.insert("fileName", QStringLiteral("photo_%1.jpg").arg(i));
            record.insert("filePath", paths.at(i));
            record.insert("localFilePath", paths.at(i));
            record.insert("downloadCompleted", true);
        } else {
            record.insert("text", QStringLiteral("第 %1 条消息 — a message of ordinary length to wrap once or twice").arg(i));
        }
        records << record;
    }
    return records;
}

ChatScreenState::Backend quietBackend()
{
    ChatScreenState::Backend backend;
    backend.getGroupMessages = [](QString, int) -> QCoro::Task<QJsonObject> { co_return QJsonObject{{"messages", QJsonArray()}}; };
    backend.sendGroupMessage = [](QString, QString) -> QCoro::Task<QJsonObject> { co_return QJsonObject(); };
    backend.sendGroupFile = [](OutgoingFile, QString, std::function<void(qint64, qint64)>) -> QCoro::Task<QJsonObject> {
        co_return QJsonObject();
    };
    backend.clipboardFiles = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
    backend.clipboardText = []() -> std::optional<QString> { return std::nullopt; };
    return backend;
}

// The peer: the same tiles, decoded on the event loop while painting (and cached alike).
class DecodeInPaintDelegate : public FilePreviewDelegate
{
public:
    using FilePreviewDelegate::FilePreviewDelegate;
    QSize fileContentSize(const QModelIndex &, int maxWidth) const override { return QSize(std::min(200, maxWidth), 150); }
    void paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const override
    {
        const QString path = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>().value("filePath").toString();
        QImage *image = m_cache.object(path);
        if (!image) {
            QImageReader reader(path);
            const QSize size = reader.size();
            const QSizeF box = imageTileBox(QSizeF(size)) * 2;
            const double scale = std::min(1.0, std::max(box.width() / size.width(), box.height() / size.height()));
            reader.setScaledSize((QSizeF(size) * scale).toSize());
            image = new QImage(reader.read());
            m_cache.insert(path, image, int(image->sizeInBytes() / 1024));
        }
        painter->drawImage(QRectF(rect), *image);
    }

private:
    mutable QCache<QString, QImage> m_cache{int(PreviewImages::cacheBytes / 1024)};
};

enum class Variant { previews, decodeInPaint, text };

void scroll(benchmark::State &state, Variant variant)
{
    TestEnvironment::wipeAppData();
    const ChatMessageList records = conversation(variant != Variant::text);
    const QString conversationId = QStringLiteral("group_bench");
    auto saving = LocalStorageService::instance().saveChatMessages(conversationId, records, QStringLiteral("bench"));
    QCoro::waitFor(saving);

    QWidget window;
    window.resize(1280, 800);
    auto *screen = new ChatScreen(new ChatScreenState(
        ConversationRecord{{"id", conversationId}, {"type", "group"}, {"groupData", QJsonObject{{"id", "bench"}}}},
        quietBackend()), &window);
    screen->setGeometry(280, 0, 1000, 800);
    if (variant == Variant::decodeInPaint)
        screen->messageList()->setBubbleDelegate(new DecodeInPaintDelegate(screen->messageList(), screen->state(), screen->previewImages()));
    window.show();
    QElapsedTimer wait;
    wait.start();
    while (screen->messageModel()->rowCount() < messageCount && wait.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (screen->messageModel()->rowCount() < messageCount) {
        state.SkipWithError("the conversation did not load");
        return;
    }
    MessageListView *view = screen->messageList();
    QScrollBar *bar = view->verticalScrollBar();
    // The whole list laid out before the scroll starts (opening is measured elsewhere).
    view->layoutNow();
    // The screen's own jumps to the end after opening (its retries run for about 2 s)
    // are over before the scroll starts; they would end it early.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    QList<double> frames;
    double total = 0;
    for (auto _ : state) {
        bar->setValue(0);
        QCoreApplication::processEvents();
        QElapsedTimer frame;
        QElapsedTimer step;
        bool atEnd = false;
        while (!atEnd) {
            step.start();
            frame.start();
            bar->setValue(std::min(bar->maximum(), bar->value() + 120));
            atEnd = bar->value() >= bar->maximum();
            view->viewport()->repaint();
            QCoreApplication::processEvents();
            frames << frame.nsecsElapsed() / 1e6;
            // The rest of the 16.7 ms step: every further pass of the loop is a frame too.
            while (step.nsecsElapsed() < 16'666'000) {
                frame.start();
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                const double ms = frame.nsecsElapsed() / 1e6;
                if (ms > 0.05)
                    frames << ms;
                QThread::usleep(500);
            }
        }
        total += frames.size();
    }
    std::sort(frames.begin(), frames.end());
    double sum = 0;
    for (double ms : frames)
        sum += ms;
    state.counters["frames"] = double(frames.size());
    state.counters["worst_ms"] = frames.isEmpty() ? 0 : frames.last();
    state.counters["p99_ms"] = frames.isEmpty() ? 0 : frames.at(qsizetype(frames.size() * 0.99));
    state.counters["mean_ms"] = frames.isEmpty() ? 0 : sum / frames.size();
    state.counters["over_16ms"] = double(std::count_if(frames.cbegin(), frames.cend(), [](double ms) { return ms > 16.0; }));
    state.counters["decoded_held"] = double(screen->previewImages()->cachedImageCount());
    state.counters["scrolled_px"] = double(bar->maximum());
}

void BM_ScrollImagePreviews(benchmark::State &state)
{
    scroll(state, Variant::previews);
}
void BM_ScrollImagesDecodedInPaint(benchmark::State &state)
{
    scroll(state, Variant::decodeInPaint);
}
void BM_ScrollTextMessages(benchmark::State &state)
{
    scroll(state, Variant::text);
}

} // namespace

BENCHMARK(BM_ScrollImagePreviews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScrollImagesDecodedInPaint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ScrollTextMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char **argv)
{
    return Bench::runInOwnDataDirectory(argc, argv, Bench::Application::widgets);
}
