#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// The spinning progress ring: an arc that turns while the ring is visible.
class ProgressRing : public QWidget
{
    Q_OBJECT
public:
    explicit ProgressRing(const QColor &color, int diameter = 36, qreal strokeWidth = 4, QWidget *parent = nullptr);

    // A page that shows only a ring (36 px) in its middle: what a screen shows while it
    // loads.
    static QWidget *loadingPage(const QColor &color);

    QColor color() const { return m_color; }
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    int m_diameter;
    qreal m_strokeWidth;
    int m_angle = 0;
    QTimer m_timer;
};
