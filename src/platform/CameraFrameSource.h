#pragma once

#include "platform/FrameSource.h"

#include <QElapsedTimer>
#include <QPointer>

class QCamera;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

// The default camera through Qt Multimedia: a capture session that feeds a video sink,
// whose frames become pictures at most every frameIntervalMs (the preview does not
// need more, and converting every frame would keep the event loop busy). The camera is
// opened by start() and closed again by stop() or the destructor.
class CameraFrameSource : public FrameSource
{
    Q_OBJECT
public:
    static constexpr int frameIntervalMs = 40;

    explicit CameraFrameSource(QObject *parent = nullptr);
    ~CameraFrameSource() override;

    void start() override;
    void stop() override;

    bool hasTorch() const override;
    bool isTorchOn() const override;
    bool isTorchAutomatic() const override;
    void setTorch(bool on) override;

private:
    void onFrame(const QVideoFrame &frame);
    void release();

    QCamera *m_camera = nullptr;
    QMediaCaptureSession *m_session = nullptr;
    QVideoSink *m_sink = nullptr;
    QElapsedTimer m_sinceLastFrame;
};
