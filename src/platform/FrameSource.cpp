/*
 * Holds the state reporting common to frame sources, a source that repeats one still image on a
 * timer, and the factory that picks the source to use. Frames go out only while the state is
 * running.
 */
#include "platform/FrameSource.h"

#include "platform/CameraFrameSource.h"

#include <QTimer>

void FrameSource::setState(State state, const QString &errorText)
{
    // Compared before the members are overwritten, and emitted after, so slots already read the
    // new state and text.
    const bool changed = state != m_state || errorText != m_errorText;
    m_state = state;
    m_errorText = errorText;
    if (changed)
        Q_EMIT stateChanged(state);
}

ImageFrameSource::ImageFrameSource(QImage image, QObject *parent) : FrameSource(parent), m_image(std::move(image))
{
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, &ImageFrameSource::deliver);
}

void ImageFrameSource::start()
{
    if (state() == State::running)
        return;
    ++m_startCount;
    setState(State::running);
    m_timer->start();
    // Sends the first frame on the next event loop pass instead of after a full interval;
    // deliver() checks the state again in case stop() came first.
    QTimer::singleShot(0, this, &ImageFrameSource::deliver);
}

void ImageFrameSource::stop()
{
    m_timer->stop();
    if (m_torchOn) {
        m_torchOn = false;
        Q_EMIT torchChanged();
    }
    setState(State::stopped);
}

void ImageFrameSource::setImage(const QImage &image)
{
    m_image = image;
}

void ImageFrameSource::setFrameRate(int framesPerSecond)
{
    // Zero and negative rates count as 1; 30 gives 33 ms by whole-number division.
    m_timer->setInterval(1000 / qMax(1, framesPerSecond));
}

void ImageFrameSource::setTorchAvailable(bool available)
{
    m_torchAvailable = available;
    if (!available)
        m_torchOn = false;
    // Emitted even if the torch was already off, because availability is part of what listeners
    // show.
    Q_EMIT torchChanged();
}

void ImageFrameSource::setTorch(bool on)
{
    if (!m_torchAvailable || state() != State::running || on == m_torchOn)
        return;
    m_torchOn = on;
    Q_EMIT torchChanged();
}

void ImageFrameSource::deliver()
{
    if (state() == State::running && !m_image.isNull())
        Q_EMIT frameArrived(m_image);
}

namespace {

FrameSources::Factory &installedFactory()
{
    static FrameSources::Factory factory;
    return factory;
}

} // namespace

namespace FrameSources {

FrameSource *create()
{
    // An empty factory tests false, so setting one brings the camera back.
    if (const Factory &factory = installedFactory())
        return factory();
    return new CameraFrameSource;
}

void setFactory(Factory factory)
{
    installedFactory() = std::move(factory);
}

} // namespace FrameSources
