#pragma once

#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class FileStateCache;

// The pictures the bubbles show, made off the event loop: an image file decoded at the
// size it is shown (QImageReader with a scaled size, never the full resolution), and a
// video's still picture from the thumbnailer, both kept in a cache bounded by memory.
// A paint asks; what is not there yet is queued (newest first, so a fast scroll decodes
// what is on screen now, not what was there a second ago) and `ready` tells when it is.
class PreviewImages : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 cacheBytes = 96ll * 1024 * 1024;
    static constexpr int decodeThreads = 2;
    static constexpr int thumbnailerRuns = 2;
    static constexpr int queueLimit = 64;

    // target: the device-pixel size a picture of the given size is decoded at.
    using Target = std::function<QSize(const QSize &pictureSize)>;
    explicit PreviewImages(Target target, QObject *parent = nullptr);
    ~PreviewImages() override;

    // The pixel size of the image in a file (its orientation applied), once it has been
    // read; asking does not read it.
    std::optional<QSize> imageSize(const QString &path) const;
    // Whether the file could not be read as an image (the tile keeps its placeholder).
    bool imageFailed(const QString &path) const;
    // The picture of an image file at its target size, or null while it is being made
    // (asking queues it).
    QImage image(const QString &path);

    // The picture as a tile paints it: cropped to cover its tile (tileSize of the
    // picture's size and the width bound, logical pixels) at the device pixel ratio, its
    // corners rounded by `radius`. Made on a worker with the decoding (or from the
    // decoded picture), once per size, and kept (bounded by tileCacheBytes). Null while
    // it is made (asking queues it).
    static constexpr qint64 tileCacheBytes = 48ll * 1024 * 1024;
    using TileSize = std::function<QSize(const QSize &pictureSize, int bound)>;
    void setTileSize(TileSize tileSize) { m_tileSize = std::move(tileSize); }
    QPixmap tile(const QString &path, int bound, qreal ratio, qreal radius);

    // Where the files' sizes and times come from (the screen's cache; else the disk).
    void setFileStates(FileStateCache *states) { m_fileStates = states; }

    // A video's still picture, 400 pixels wide, or null. videoState says which.
    enum class VideoState { loading, ready, failed };
    VideoState videoState(const QString &path);
    QImage videoThumbnail(const QString &path);

    // Decoded images held, for tests and the benchmark.
    int cachedImageCount() const { return m_images.count(); }
    int cachedTileCount() const { return m_tiles.count(); }
    // Waits (spinning the event loop) until nothing is queued or running; tests only.
    bool waitIdle(int timeoutMs);

Q_SIGNALS:
    void ready(const QString &path);

private:
    struct TileRequest
    {
        QString key;
        int bound = 0;
        qreal ratio = 1;
        qreal radius = 0;
    };
    struct Job
    {
        QString key;
        QString path;
        // The decoded picture when only the tile is to be made.
        QImage source;
        std::optional<TileRequest> tile;
        QSize pictureSize; // with the decoded picture: the file's own size
    };
    struct Result
    {
        QString key;
        QString path;
        QSize size;
        QImage image;
        bool failed = false;
        QString tileKey;
        QImage tile;
    };
    void enqueue(Job job);
    void pump();
    void finish(const Result &result);
    static Result decode(const Job &job, const Target &target, const TileSize &tileSize);
    static QImage makeTile(const QImage &source, const QSize &pixels, qreal ratio, qreal radius);
    QString fileKey(const QString &path) const;
    void startThumbnail(const QString &path);

    Target m_target;
    TileSize m_tileSize;
    QThreadPool m_pool;
    std::deque<Job> m_queue; // front: newest
    QSet<QString> m_queued;
    int m_running = 0;
    QCache<QString, QImage> m_images;
    QCache<QString, QPixmap> m_tiles;
    FileStateCache *m_fileStates = nullptr;
    QHash<QString, QSize> m_sizes;
    QSet<QString> m_failed;

    struct VideoEntry
    {
        VideoState state = VideoState::loading;
        QImage picture;
    };
    QHash<QString, VideoEntry> m_videos;
    std::deque<QString> m_videoQueue;
    int m_thumbnailsRunning = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
