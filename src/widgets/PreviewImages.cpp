/*
 * Supplies decoded pictures, rounded tiles and video thumbnails to views that ask while painting.
 * A request returns the cached result, or an empty one after queueing a job; pump passes jobs to a
 * small thread pool, decode works there on copies, and finish stores the result back on the
 * application's thread and emits ready, so the view can ask again. The queue, caches and counters
 * are touched only outside the workers. Video thumbnails have a separate queue and run as
 * coroutines.
 */
#include "widgets/PreviewImages.h"

#include "platform/ThreadPriority.h"
#include "platform/VideoThumbnailer.h"
#include "utils/FileStateCache.h"
#include "widgets/ImageDecoding.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

namespace {

// Cost in kilobytes, so the cache's int limit holds the byte budget.
int costOf(const QImage &image)
{
    // At least 1, so that pictures under a kilobyte still count towards the limit.
    return int(std::max<qint64>(1, image.sizeInBytes() / 1024));
}

QSize orientedSize(QImageReader &reader)
{
    QSize size = reader.size();
    // The 90 degree bit is also set in the 270 degree and the mirrored quarter turns, so this one
    // test covers every orientation that swaps width and height.
    if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90))
        size.transpose();
    return size;
}

} // namespace

PreviewImages::PreviewImages(Target target, QObject *parent) : QObject(parent), m_target(std::move(target))
{
    m_pool.setMaxThreadCount(decodeThreads);
    m_images.setMaxCost(int(cacheBytes / 1024));
    m_tiles.setMaxCost(int(tileCacheBytes / 1024));
}

PreviewImages::~PreviewImages()
{
    *m_alive = false;
    {
        // Waiting jobs are dropped first, so the wait below covers only those already given to the
        // pool.
        m_queue.clear();
    }
    m_pool.waitForDone();
}

QString PreviewImages::fileKey(const QString &path) const
{
    // A file replaced under the same name (a new download) is a new picture.
    if (m_fileStates) {
        const FileStateCache::State state = m_fileStates->state(path);
        // The key has the form path|modified|size, so a changed file misses the cache and is
        // decoded again.
        return path + QLatin1Char('|') + QString::number(state.modifiedMs) + QLatin1Char('|')
               + QString::number(state.size);
    }
    const QFileInfo info(path);
    return path + QLatin1Char('|') + QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char('|')
           + QString::number(info.size());
}

std::optional<QSize> PreviewImages::imageSize(const QString &path) const
{
    const auto found = m_sizes.constFind(path);
    // Known once a decode has finished, and kept even after the picture itself has been evicted
    // from the cache.
    if (found != m_sizes.cend())
        return *found;
    return std::nullopt;
}

bool PreviewImages::imageFailed(const QString &path) const
{
    return m_failed.contains(path);
}

QImage PreviewImages::image(const QString &path)
{
    if (m_failed.contains(path))
        return {};
    const QString key = fileKey(path);
    // Returned by value: the cache may delete its object at a later insert, while the copy shares
    // the pixels and stays valid.
    if (const QImage *cached = m_images.object(key))
        return *cached;
    enqueue(Job{key, path, {}, std::nullopt, {}});
    return {};
}

QPixmap PreviewImages::tile(const QString &path, int bound, qreal ratio, qreal radius)
{
    if (!m_tileSize || bound <= 0 || m_failed.contains(path))
        return {};
    const QString key = fileKey(path);
    // Bound, ratio and radius are part of the key, so the same picture at two sizes or on two
    // screens gives separate tiles.
    TileRequest request{key + QLatin1Char('|') + QString::number(bound) + QLatin1Char('|') + QString::number(ratio)
                            + QLatin1Char('|') + QString::number(radius),
                        bound, ratio, radius};
    if (const QPixmap *cached = m_tiles.object(request.key))
        return *cached;
    // With the decoded picture at hand the job only cuts the tile and goes under the tile's key.
    // Otherwise it goes under the picture's key, so requests for the picture and for its tile
    // share one decode.
    if (const QImage *source = m_images.object(key))
        enqueue(Job{request.key, path, *source, request, m_sizes.value(path, source->size())});
    else
        enqueue(Job{key, path, {}, request, {}});
    return {};
}

void PreviewImages::enqueue(Job job)
{
    // A key stays in m_queued from here until finish or until it is dropped, so it also covers
    // running jobs. For those the loop finds nothing and the request ends; the ready signal
    // prompts the next one.
    if (m_queued.contains(job.key)) {
        // Asked again: it is on screen now, so it goes first.
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if (it->key == job.key) {
                Job moved = std::move(*it);
                // A waiting job takes on the newest tile request, but a plain picture request does
                // not wipe out an earlier one.
                if (job.tile)
                    moved.tile = job.tile;
                m_queue.erase(it);
                m_queue.push_front(std::move(moved));
                break;
            }
        }
        return;
    }
    m_queued.insert(job.key);
    // Newest first: what was asked for last is most likely on screen.
    m_queue.push_front(std::move(job));
    // Rows scrolled past long ago are not worth decoding; a later paint asks again.
    while (int(m_queue.size()) > queueLimit) {
        // The key has to go too, or the dropped job could never be queued again.
        m_queued.remove(m_queue.back().key);
        m_queue.pop_back();
    }
    pump();
}

void PreviewImages::pump()
{
    // Never starts more jobs than the pool has threads. The rest wait in m_queue, where they can
    // still be reordered or dropped.
    while (m_running < decodeThreads && !m_queue.empty()) {
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        std::weak_ptr<bool> alive = m_alive;
        QPointer<PreviewImages> self(this);
        m_pool.start([job, alive, self, target = m_target, tileSize = m_tileSize]() {
            // Decoding is many times the work of a frame; on a machine with a core or two
            // it must not take the processor from the window while the list scrolls.
            ThreadPriority::lowerCurrentThread();
            const Result result = decode(job, target, tileSize);
            if (alive.expired())
                return;
            // Posted to the application object, not to this one. The weak pointer is tested when
            // the call runs there, so a result that outlives its owner is dropped.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, result]() {
                    if (self)
                        self->finish(result);
                },
                Qt::QueuedConnection);
        });
    }
}

PreviewImages::Result PreviewImages::decode(const Job &job, const Target &target, const TileSize &tileSize)
{
    Result result;
    result.key = job.key;
    result.path = job.path;
    auto addTile = [&](const QImage &source, const QSize &pictureSize) {
        if (!job.tile || !tileSize)
            return;
        const QSize logical = tileSize(pictureSize, job.tile->bound);
        if (logical.isEmpty())
            return;
        // A logical width of 40 at ratio 1.5 gives 60 device pixels; the lower bound of 1 keeps a
        // thin tile from vanishing.
        const QSize pixels(std::max(1, int(std::lround(logical.width() * job.tile->ratio))),
                           std::max(1, int(std::lround(logical.height() * job.tile->ratio))));
        result.tileKey = job.tile->key;
        result.tile = makeTile(source, pixels, job.tile->ratio, job.tile->radius);
    };
    // The source was decoded earlier. Size and image stay unset in the result, which tells finish
    // that there is only a tile to store.
    if (!job.source.isNull()) {
        addTile(job.source, job.pictureSize);
        return result;
    }
    QImageReader reader(job.path);
    reader.setAutoTransform(true);
    result.size = orientedSize(reader);
    if (!result.size.isValid() || result.size.isEmpty()) {
        result.failed = true;
        return result;
    }
    const QSize pixels = target(result.size);
    // Cover the box: the smaller scale that fills both sides, never above the original.
    const double scale = std::min(
        1.0, std::max(double(pixels.width()) / result.size.width(), double(pixels.height()) / result.size.height()));
    QSize scaled(std::max(1, int(std::lround(result.size.width() * scale))),
                 std::max(1, int(std::lround(result.size.height() * scale))));
    // The reader scales before the orientation is applied.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90)
        scaled.transpose();
    QImage image = ImageDecoding::readScaled(reader, scaled);
    if (image.isNull()) {
        result.failed = true;
        return result;
    }
    result.image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    addTile(result.image, result.size);
    return result;
}

QImage PreviewImages::makeTile(const QImage &source, const QSize &pixels, qreal ratio, qreal radius)
{
    // The middle of the picture that covers the tile, scaled down with filtering (the
    // decoded picture is about twice the tile), then the rounded corners.
    const QSize size = source.size();
    // A 533 by 400 source and a 200 by 200 tile give max(0.375, 0.5) = 0.5, so a 400 by 400 part
    // is used, starting at x = 67.
    const double scale = std::max(double(pixels.width()) / size.width(), double(pixels.height()) / size.height());
    const QSizeF used(pixels.width() / scale, pixels.height() / scale);
    const QRect from(QPointF((size.width() - used.width()) / 2, (size.height() - used.height()) / 2).toPoint(),
                     used.toSize());
    // Rounding can push the rectangle a pixel past the edge, and the intersection cuts that off.
    // The aspect ratio may be ignored because the part already has the tile's shape.
    const QImage cropped = source.copy(from.intersected(source.rect()))
                               .scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage tile(pixels, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::transparent);
    {
        QPainter painter(&tile);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Filling a rounded rectangle with the picture as brush gives smooth corners, which
        // clipping to a path would not.
        painter.setBrush(QBrush(cropped));
        painter.drawRoundedRect(QRectF(tile.rect()), radius * ratio, radius * ratio);
    }
    // Set only after painting: the drawing above counts in device pixels, which is why the radius
    // is multiplied by the ratio.
    tile.setDevicePixelRatio(ratio);
    return tile;
}

void PreviewImages::finish(const Result &result)
{
    --m_running;
    m_queued.remove(result.key);
    if (!result.tile.isNull()) {
        const qint64 bytes = result.tile.sizeInBytes();
        // The worker delivers a QImage; the pixmap is made here because pixmaps belong to the GUI
        // thread.
        m_tiles.insert(result.tileKey, new QPixmap(QPixmap::fromImage(result.tile)),
                       int(std::max<qint64>(1, bytes / 1024)));
    }
    if (result.failed) {
        m_failed.insert(result.path);
    } else if (!result.image.isNull() || result.size.isValid()) {
        m_sizes.insert(result.path, result.size);
        if (!result.image.isNull())
            m_images.insert(result.key, new QImage(result.image), costOf(result.image));
    }
    pump();
    // Comes last, when caches and counters are settled, because a listener may ask again at once.
    // Failures are announced too.
    Q_EMIT ready(result.path);
}

PreviewImages::VideoState PreviewImages::videoState(const QString &path)
{
    auto found = m_videos.find(path);
    if (found == m_videos.end()) {
        // The entry is made before the work starts, so further requests find it and do not queue
        // the path again.
        m_videos.insert(path, VideoEntry{});
        m_videoQueue.push_front(path);
        startThumbnail(QString());
        return VideoState::loading;
    }
    return found->state;
}

QImage PreviewImages::videoThumbnail(const QString &path)
{
    // Only looks up: an unknown or unfinished video gives a null image, and it is videoState that
    // starts the work.
    return m_videos.value(path).picture;
}

void PreviewImages::startThumbnail(const QString &)
{
    while (m_thumbnailsRunning < thumbnailerRuns && !m_videoQueue.empty()) {
        const QString next = m_videoQueue.front();
        m_videoQueue.pop_front();
        ++m_thumbnailsRunning;
        // The lambda captures nothing and takes its values as parameters. These are copied into
        // the coroutine's frame, whereas captures would die with the temporary lambda at the first
        // suspension.
        [](QPointer<PreviewImages> self, QString path) -> QCoro::Task<> {
            auto making = VideoThumbnailer::generate(path);
            const QByteArray bytes = co_await making;
            if (!self)
                co_return;
            // The JPEG is small (400 pixels wide); decoding it here costs well under a frame.
            QImage picture;
            picture.loadFromData(bytes, "JPG");
            // Looked up only after the wait, since other entries may have been added meanwhile and
            // a reference held across it could dangle.
            VideoEntry &entry = self->m_videos[path];
            entry.state = picture.isNull() ? VideoState::failed : VideoState::ready;
            entry.picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            --self->m_thumbnailsRunning;
            // The slot was freed just above, so the next waiting video can start before the
            // listeners hear of this one.
            self->startThumbnail(QString());
            Q_EMIT self->ready(path);
        }(this, next);
    }
}

bool PreviewImages::waitIdle(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_running == 0 && m_queue.empty() && m_thumbnailsRunning == 0 && m_videoQueue.empty())
            return true;
        // Finished jobs come back as queued calls, so the counters reach zero only if events are
        // processed here. Short rounds let the deadline be checked in between.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}
