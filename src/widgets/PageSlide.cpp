/*
 * Paints two page pictures side by side, shifted by a progress that the caller sets; showing and
 * hiding the widget is also the caller's part.
 */
#include "widgets/PageSlide.h"

#include <QPainter>

PageSlide::PageSlide(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    hide();
}

void PageSlide::start(const QPixmap &from, const QPixmap &to, int direction)
{
    m_from = from;
    m_to = to;
    m_direction = direction < 0 ? -1 : 1;
    m_progress = 0;
    update();
}

void PageSlide::setTo(const QPixmap &to)
{
    m_to = to;
    update();
}

void PageSlide::setProgress(double progress)
{
    m_progress = progress;
    update();
}

void PageSlide::clear()
{
    m_from = QPixmap();
    m_to = QPixmap();
}

void PageSlide::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // WA_OpaquePaintEvent promises that every pixel gets painted; this fill keeps that promise.
    painter.fillRect(rect(), Qt::black);
    const double shift = m_progress * width();
    // At width 400, progress 0.25, forward: old page at -100, new at 300.
    painter.drawPixmap(QPointF(-m_direction * shift, 0), m_from);
    painter.drawPixmap(QPointF(m_direction * (width() - shift), 0), m_to);
}
