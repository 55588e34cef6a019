/*
 * Opens the default camera and turns its video frames into images, at a limited rate. start()
 * builds the camera, session and sink together and release() destroys them together, so a non-null
 * m_camera means all three exist. Frames reach onFrame() through the sink, while the camera's own
 * signals drive the state.
 */
#include "platform/CameraFrameSource.h"

#include "utils/Log.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

CameraFrameSource::CameraFrameSource(QObject *parent) : FrameSource(parent) { }

CameraFrameSource::~CameraFrameSource()
{
    release();
}

void CameraFrameSource::start()
{
    if (m_camera)
        return;
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        setState(State::unavailable, QStringLiteral("No camera found"));
        return;
    }
    setState(State::starting);
    m_camera = new QCamera(device, this);
    m_session = new QMediaCaptureSession(this);
    m_sink = new QVideoSink(this);
    m_session->setCamera(m_camera);
    m_session->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &CameraFrameSource::onFrame);
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &text) {
        if (error == QCamera::NoError)
            return;
        Log::print(QStringLiteral("📷 摄像头错误: ") + text);
        release();
        setState(State::unavailable, text.isEmpty() ? QStringLiteral("The camera could not be started") : text);
    });
    connect(m_camera, &QCamera::activeChanged, this, [this](bool active) {
        if (active)
            setState(State::running);
        Q_EMIT torchChanged();
    });
    // An invalid timer lets the first frame after a start through without waiting.
    m_sinceLastFrame.invalidate();
    m_camera->start();
}

void CameraFrameSource::stop()
{
    release();
    // An unavailable state outlives stop(), so the reason for the failure is not replaced by a
    // plain stopped.
    if (state() != State::unavailable)
        setState(State::stopped);
}

void CameraFrameSource::release()
{
    if (!m_camera)
        return;
    // Disconnect first: stopping emits signals that must not reach a half-released source.
    m_sink->disconnect(this);
    m_camera->disconnect(this);
    m_camera->stop();
    m_session->setCamera(nullptr);
    m_session->setVideoSink(nullptr);
    delete m_session;
    delete m_camera;
    delete m_sink;
    m_session = nullptr;
    m_camera = nullptr;
    m_sink = nullptr;
    Q_EMIT torchChanged();
}

void CameraFrameSource::onFrame(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    if (m_sinceLastFrame.isValid() && m_sinceLastFrame.elapsed() < frameIntervalMs)
        return;
    // The interval counts from the last accepted frame: with frames at 0, 16, 33 and 50 ms, those
    // at 0 and 50 pass. It starts before the conversion, so a frame that fails to convert uses up
    // its interval too.
    m_sinceLastFrame.start();
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    if (state() != State::running)
        setState(State::running);
    Q_EMIT frameArrived(image);
}

bool CameraFrameSource::hasTorch() const
{
    // Torch support is asked only of an active camera; the other torch methods rely on this check
    // before they touch m_camera.
    return m_camera && m_camera->isActive() && m_camera->isTorchModeSupported(QCamera::TorchOn);
}

bool CameraFrameSource::isTorchOn() const
{
    return hasTorch() && m_camera->torchMode() == QCamera::TorchOn;
}

bool CameraFrameSource::isTorchAutomatic() const
{
    return hasTorch() && m_camera->torchMode() == QCamera::TorchAuto;
}

void CameraFrameSource::setTorch(bool on)
{
    if (!hasTorch())
        return;
    m_camera->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
    Q_EMIT torchChanged();
}
