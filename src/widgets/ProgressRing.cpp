/*
 * Draws an arc whose start and length both follow one angle, advanced by a 16 ms timer that runs
 * between the show and hide events.
 */
#include "widgets/ProgressRing.h"

#include <QPainter>
#include <QVBoxLayout>

ProgressRing::ProgressRing(const QColor &color, int diameter, qreal strokeWidth, QWidget *parent)
    : QWidget(parent), m_color(color), m_diameter(diameter), m_strokeWidth(strokeWidth)
{
    setFixedSize(diameter, diameter);
    setAccessibleName(QStringLiteral("progress"));
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this]() {
        // 6 degrees a tick make a full turn in 60 ticks, about one second.
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

QWidget *ProgressRing::loadingPage(const QColor &color)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(new ProgressRing(color, 36, 3.5), 0, Qt::AlignCenter);
    return page;
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, m_strokeWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen lies outside the path; the extra pixel leaves room for the smoothed edge.
    const qreal inset = m_strokeWidth / 2 + 1;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // The arc grows and shrinks as it turns, like the standard indeterminate ring.
    const int span = 60 + qAbs(180 - (m_angle * 2) % 360);
    // The span is 240 degrees at angle 0, 60 at 90 and 240 again at 180. drawArc counts sixteenths
    // of a degree counter-clockwise, so the negated start turns clockwise.
    painter.drawArc(box, -m_angle * 16, span * 16);
}

void ProgressRing::showEvent(QShowEvent *event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void ProgressRing::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}
