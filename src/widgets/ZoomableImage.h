#pragma once

#include <QImage>
#include <QPointF>
#include <QWidget>

// A picture shown whole (scaled to fit, centred), zoomed with the wheel between the
// bounds it is given (times its fitted size), and panned by dragging while zoomed.
class ZoomableImage : public QWidget
{
public:
    ZoomableImage(double minZoom, double maxZoom, QWidget *parent);

    void setImage(const QImage &image);
    const QImage &image() const { return m_image; }
    double zoom() const { return m_zoom; }
    void setZoom(double zoom);

protected:
    void paintEvent(QPaintEvent *) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    double m_minZoom;
    double m_maxZoom;
    QImage m_image;
    double m_zoom = 1.0;
    QPointF m_offset;
    QPointF m_drag;
};
