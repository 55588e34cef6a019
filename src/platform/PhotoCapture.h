#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

class QCamera;
class QImageCapture;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

// One photo from the default camera through Qt Multimedia: start() opens the camera
// and shows its picture as preview frames; capture() saves the next still to a JPEG
// file in the given folder. The camera closes with the object.
class PhotoCapture : public QObject
{
    Q_OBJECT
public:
    // The reason given where no camera exists (the attachment sheet shows it).
    static QString noCameraText();
    static bool hasCamera();

    explicit PhotoCapture(QObject *parent = nullptr);
    ~PhotoCapture() override;

    // Throws AppError with noCameraText() when the desktop has no camera.
    void start();
    // The saved file's path. Throws AppError when the camera or the capture fails.
    QCoro::Task<QString> capture(QString directory);
    QString lastError() const { return m_lastError; }

Q_SIGNALS:
    void previewFrame(const QImage &image);
    void failed(const QString &reason);

private:
    void onFrame(const QVideoFrame &frame);

    QCamera *m_camera = nullptr;
    QMediaCaptureSession *m_session = nullptr;
    QVideoSink *m_sink = nullptr;
    QImageCapture *m_capture = nullptr;
    QString m_lastError;
    qint64 m_lastFrameMs = 0;
};
