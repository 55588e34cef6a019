/*
 * Keeps the badge's look in plain members that paintEvent reads afresh each time. The setters
 * store their value and call update(), so several changes in a row can share one repaint.
 */
#pragma once

#include <QColor>
#include <QWidget>

// The product logo: a rounded square holding the devices icon. The registration screen
// grows it once from 80 % to full size.
class LogoBadge : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal scale READ scale WRITE setScale)
public:
    LogoBadge(int size, int radius, int iconSize, QWidget *parent = nullptr);

    void setFill(const QColor &fill)
    {
        m_fill = fill;
        update();
    }
    void setBorder(const QColor &border, qreal width)
    {
        m_border = border;
        m_borderWidth = width;
        update();
    }
    void setIcon(const QString &name, const QColor &color)
    {
        m_icon = name;
        m_iconColor = color;
        update();
    }
    qreal scale() const { return m_scale; }
    // Changes only what is painted: the widget keeps its fixed size, so a layout around it does
    // not move while the scale is animated.
    void setScale(qreal scale)
    {
        m_scale = scale;
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_radius;
    int m_iconSize;
    QColor m_fill = Qt::white;
    QColor m_border;
    // At 0 the box is painted without a pen.
    qreal m_borderWidth = 0;
    QString m_icon = QStringLiteral("devices");
    QColor m_iconColor;
    qreal m_scale = 1.0;
};
