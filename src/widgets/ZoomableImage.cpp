/*
 * Paints an image from two pieces of state, a zoom factor relative to the fitted size and a pan
 * offset in widget coordinates. Wheel and drag events change these and request a repaint, and
 * paintEvent derives the target rectangle from them anew.
 */
#include "widgets/ZoomableImage.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

ZoomableImage::ZoomableImage(double minZoom, double maxZoom, QWidget *parent)
    : QWidget(parent), m_minZoom(minZoom), m_maxZoom(maxZoom)
{
    // mouseMoveEvent does not check the buttons itself: it relies on moves arriving only while one
    // is held.
    setMouseTracking(false);
}

void ZoomableImage::setImage(const QImage &image)
{
    m_image = image;
    m_zoom = 1.0;
    m_offset = QPointF();
    update();
}

void ZoomableImage::setZoom(double zoom)
{
    m_zoom = std::clamp(zoom, m_minZoom, m_maxZoom);
    update();
}

void ZoomableImage::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_zoom;
    const QPointF topLeft = QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2) + m_offset;
    painter.drawImage(QRectF(topLeft, fitted), m_image);
}

void ZoomableImage::wheelEvent(QWheelEvent *event)
{
    // The factors are reciprocal (1.25 * 0.8 = 1), so a step in and a step out cancel unless a
    // bound cut one short.
    setZoom(m_zoom * (event->angleDelta().y() > 0 ? 1.25 : 0.8));
    event->accept();
}

void ZoomableImage::mousePressEvent(QMouseEvent *event)
{
    m_drag = event->position();
    event->ignore(); // the viewer sees taps and swipes too
}

void ZoomableImage::mouseMoveEvent(QMouseEvent *event)
{
    if (m_zoom > 1.0) {
        // m_drag follows the pointer, so each event adds only the step since the last one.
        m_offset += event->position() - m_drag;
        m_drag = event->position();
        update();
    }
    event->ignore();
}
