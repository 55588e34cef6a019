/*
 * Turns video frames into images on one worker thread shared by the VideoPicture widgets and
 * paints the latest result. A frame from the sink goes into a one-place slot, convertNext posts it
 * to the worker, and the image is posted back to the user-interface thread, which stores it and
 * calls convertNext again. The widget's fields are used on that thread only; the convert function,
 * which the worker reads as well, is guarded by a mutex.
 */
#include "widgets/VideoPicture.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <QVideoSink>

#include <utility>

namespace {

QMutex &convertLock()
{
    static QMutex lock;
    return lock;
}

VideoPicture::Convert &convertFunction()
{
    static VideoPicture::Convert convert;
    return convert;
}

QImage converted(const QVideoFrame &frame)
{
    // Copied under the lock and called outside it, so a slow conversion does not hold up
    // setConvert; one already running keeps the function it started with.
    VideoPicture::Convert convert;
    {
        const QMutexLocker locker(&convertLock());
        convert = convertFunction();
    }
    return convert ? convert(frame) : frame.toImage();
}

// One thread for the whole process: what the first conversion sets up stays with the
// thread, so later videos start without that wait. It ends with the application object;
// conversions still queued then are dropped.
struct Conversion
{
    QThread *thread = nullptr;
    QObject *context = nullptr;
    bool ended = false;
};

Conversion &conversion()
{
    static Conversion running;
    return running;
}

void endConversion()
{
    Conversion &running = conversion();
    // Set even when no thread was started, so that conversionContext does not start one
    // afterwards.
    running.ended = true;
    if (!running.thread)
        return;
    // The event loop ends only after the running conversion returns, so wait can last that long.
    running.thread->quit();
    running.thread->wait();
    // The thread has stopped: its object and what was still posted to it go here.
    delete std::exchange(running.context, nullptr);
    delete std::exchange(running.thread, nullptr);
}

QObject *conversionContext()
{
    Conversion &running = conversion();
    // The result is null after the end or without an application object. The first call that gets
    // past here starts the thread, and later ones reuse it.
    if (running.context || running.ended || !QCoreApplication::instance())
        return running.context;
    running.thread = new QThread();
    running.thread->setObjectName(QStringLiteral("video frames"));
    running.context = new QObject();
    running.context->moveToThread(running.thread);
    qAddPostRoutine(endConversion);
    running.thread->start();
    return running.context;
}

} // namespace

VideoPicture::VideoPicture(QWidget *parent) : QWidget(parent), m_sink(new QVideoSink(this))
{
    connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        // While frame 1 is converted, frame 2 waits here; if frame 3 then arrives it replaces 2,
        // which is never shown.
        m_waiting = frame;
        m_hasWaiting = true;
        convertNext();
    });
}

void VideoPicture::setConvert(Convert convert)
{
    const QMutexLocker locker(&convertLock());
    convertFunction() = std::move(convert);
}

void VideoPicture::clear()
{
    // A conversion under way cannot be called back, so the new number marks its result as stale.
    // m_converting is left alone: it is reset when that result arrives, which keeps the widget to
    // one conversion at a time.
    ++m_generation;
    m_waiting = QVideoFrame();
    m_hasWaiting = false;
    m_picture = QImage();
    m_shownFrames = 0;
    update();
}

void VideoPicture::convertNext()
{
    if (m_converting || !m_hasWaiting)
        return;
    m_converting = true;
    m_hasWaiting = false;
    QVideoFrame frame = std::exchange(m_waiting, QVideoFrame());
    QObject *context = conversionContext();
    // The frame already taken is dropped, and the flag is reset so that it does not block later
    // calls.
    if (!context) {
        m_converting = false;
        return;
    }
    const quint64 generation = m_generation;
    const QPointer<VideoPicture> self(this);
    QMetaObject::invokeMethod(
        context,
        [self, generation, frame = std::move(frame)]() {
            QImage picture = converted(frame);
            // Back on the user-interface thread, by the application object (which outlives
            // every widget): the widget may be gone by then.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, picture = std::move(picture)]() {
                    if (!self)
                        return;
                    // Reset ahead of convertNext below, which would otherwise return at once. Both
                    // also run for a stale or null picture, so a frame that waited meanwhile gets
                    // its turn.
                    self->m_converting = false;
                    if (generation == self->m_generation && !picture.isNull()) {
                        self->m_picture = picture;
                        ++self->m_shownFrames;
                        self->update();
                        Q_EMIT self->pictureChanged();
                    }
                    self->convertNext();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void VideoPicture::paintEvent(QPaintEvent *)
{
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 1920x1080 picture in an 800x800 widget becomes 800x450, with 175 left free above and
    // below.
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    painter.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
                      m_picture);
}
