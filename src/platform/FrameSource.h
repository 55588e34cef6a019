#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

// Where the code scanner's pictures come from: the camera, or an image that a test (or
// a demonstration) shows in its place. The scanner owns its source; stop() releases
// whatever the source holds (the camera device above all).
class FrameSource : public QObject
{
    Q_OBJECT
public:
    enum class State { stopped, starting, running, unavailable };

    using QObject::QObject;

    virtual void start() = 0;
    virtual void stop() = 0;

    State state() const { return m_state; }
    // Why the source is unavailable; empty otherwise.
    QString errorText() const { return m_errorText; }

    // The torch, where the device has one.
    virtual bool hasTorch() const { return false; }
    virtual bool isTorchOn() const { return false; }
    virtual bool isTorchAutomatic() const { return false; }
    virtual void setTorch(bool on) { Q_UNUSED(on); }

Q_SIGNALS:
    // A new picture; sources pace themselves to a few dozen a second at most.
    void frameArrived(const QImage &frame);
    void stateChanged(FrameSource::State state);
    void torchChanged();

protected:
    void setState(State state, const QString &errorText = {});

private:
    State m_state = State::stopped;
    QString m_errorText;
};

// The same picture, again and again while started (as a camera pointed at a still code
// would deliver it); replaceable at any time. An optional simulated torch lets tests
// drive the torch controls.
class ImageFrameSource : public FrameSource
{
    Q_OBJECT
public:
    explicit ImageFrameSource(QImage image = {}, QObject *parent = nullptr);

    void start() override;
    void stop() override;

    void setImage(const QImage &image);
    QImage image() const { return m_image; }
    // Frames per second while running.
    void setFrameRate(int framesPerSecond);

    void setTorchAvailable(bool available);
    bool hasTorch() const override { return m_torchAvailable; }
    bool isTorchOn() const override { return m_torchOn; }
    void setTorch(bool on) override;

    int startCount() const { return m_startCount; }

private:
    void deliver();

    QImage m_image;
    class QTimer *m_timer = nullptr;
    bool m_torchAvailable = false;
    bool m_torchOn = false;
    int m_startCount = 0;
};

namespace FrameSources {

using Factory = std::function<FrameSource *()>;

// The camera source unless a factory was installed (tests, demonstrations); an
// empty factory restores the camera.
FrameSource *create();
void setFactory(Factory factory);

} // namespace FrameSources
