/*
 * Runs the default camera, passes on a thinned-out preview and saves single stills to files. start
 * builds the camera, session, sink and image capture together, so they are either all set or all
 * null, and capture needs it to have run. Camera errors arrive by signal at some later time; they
 * are remembered in m_lastError, which capture checks before taking a picture.
 */
#include "platform/PhotoCapture.h"

#include "utils/AppError.h"
#include "utils/Log.h"

#include <QCamera>
#include <QCameraDevice>
#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

namespace {

// A preview needs no more; converting every frame would keep the event loop busy.
constexpr qint64 previewIntervalMs = 40;
// A still that is not saved by then will not be.
constexpr int captureLimitMs = 15000;

} // namespace

QString PhotoCapture::noCameraText()
{
    return QStringLiteral("此设备没有可用的相机");
}

bool PhotoCapture::hasCamera()
{
    return !QMediaDevices::videoInputs().isEmpty();
}

PhotoCapture::PhotoCapture(QObject *parent) : QObject(parent) { }

PhotoCapture::~PhotoCapture()
{
    if (m_camera) {
        // Disconnected before the stop, so that no last frame or error calls back into an object
        // being destroyed.
        m_sink->disconnect(this);
        m_camera->disconnect(this);
        m_camera->stop();
    }
}

void PhotoCapture::start()
{
    if (m_camera)
        return;
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    // Thrown before a member is set, so start() can be tried again once a camera is there.
    if (device.isNull())
        throw AppError(noCameraText());
    m_camera = new QCamera(device, this);
    m_session = new QMediaCaptureSession(this);
    m_sink = new QVideoSink(this);
    m_capture = new QImageCapture(this);
    m_capture->setFileFormat(QImageCapture::JPEG);
    m_session->setCamera(m_camera);
    m_session->setVideoSink(m_sink);
    m_session->setImageCapture(m_capture);
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &PhotoCapture::onFrame);
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &text) {
        if (error == QCamera::NoError)
            return;
        m_lastError = text.isEmpty() ? QStringLiteral("相机无法启动") : text;
        Log::print(QStringLiteral("📷 相机错误: ") + m_lastError);
        Q_EMIT failed(m_lastError);
    });
    m_camera->start();
}

void PhotoCapture::onFrame(const QVideoFrame &frame)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // At most 25 pictures a second pass. With frames at 0, 33, 67 and 100 ms, those at 0 and 67
    // are shown and the other two are dropped, being only 33 ms after the last one shown.
    if (now - m_lastFrameMs < previewIntervalMs)
        return;
    m_lastFrameMs = now;
    const QImage image = frame.toImage();
    if (!image.isNull())
        Q_EMIT previewFrame(image);
}

QCoro::Task<QString> PhotoCapture::capture(QString directory)
{
    if (!m_capture || !m_camera)
        throw AppError(noCameraText());
    if (!m_lastError.isEmpty())
        throw AppError(m_lastError);
    QDir().mkpath(directory);
    const QString path = QDir(directory).filePath(
        QStringLiteral("IMG_%1.jpg").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss_zzz"))));
    // The object may be deleted while the coroutine is suspended; this pointer then turns null.
    QPointer<PhotoCapture> self(this);
    QString savedPath;
    QString failure;
    bool done = false;
    const int request = m_capture->captureToFile(path);
    if (request < 0)
        throw AppError(m_capture->errorString().isEmpty() ? QStringLiteral("拍照失败") : m_capture->errorString());
    // Both handlers write to this coroutine's locals by reference, so they must be disconnected
    // before it ends.
    const auto saved = connect(m_capture, &QImageCapture::imageSaved, this, [&](int id, const QString &file) {
        if (id == request) {
            savedPath = file;
            done = true;
        }
    });
    const auto errored =
        connect(m_capture, &QImageCapture::errorOccurred, this, [&](int id, QImageCapture::Error, const QString &text) {
            // An error with a negative id belongs to no particular request, so it ends this wait
            // too.
            if (id == request || id < 0) {
                failure = text.isEmpty() ? QStringLiteral("拍照失败") : text;
                done = true;
            }
        });
    // The save or the error ends the wait; a capture that never answers ends at the limit.
    QElapsedTimer waited;
    waited.start();
    // Checked about every 50 ms, so a result is noticed up to that much late, and the wait takes
    // at most some 300 rounds.
    while (!done && waited.elapsed() < captureLimitMs) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(50);
        auto ticking = qCoro(&tick, &QTimer::timeout);
        co_await ticking;
        // The object is gone and its connections with it: return without touching a member. The
        // caller gets an empty path here, not an exception.
        if (!self)
            co_return QString();
    }
    disconnect(saved);
    disconnect(errored);
    // An error outranks a saved file; with neither, the loop ended at the limit.
    if (!failure.isEmpty())
        throw AppError(failure);
    if (savedPath.isEmpty())
        throw AppError(QStringLiteral("拍照超时"));
    co_return savedPath;
}
