/*
 * Draws the badge in one pass: a rounded box with an optional border, then the icon centred over
 * it, both under the same scale.
 */
#include "widgets/LogoBadge.h"

#include "theme/AppColors.h"
#include "theme/Icons.h"

#include <QPainter>

LogoBadge::LogoBadge(int size, int radius, int iconSize, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_iconSize(iconSize), m_iconColor(AppColors::color(AppColors::brand))
{
    setFixedSize(size, size);
}

void LogoBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving the origin to the centre and back makes the scaling shrink towards the middle, not
    // the top left corner.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(m_scale, m_scale);
    painter.translate(-width() / 2.0, -height() / 2.0);
    // A pen straddles its outline, so a border 2 wide needs an inset of 1 to stay inside the
    // widget.
    const qreal inset = m_borderWidth / 2;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    painter.setPen(m_borderWidth > 0 ? QPen(m_border, m_borderWidth) : Qt::NoPen);
    painter.setBrush(m_fill);
    painter.drawRoundedRect(box, m_radius, m_radius);
    const QPixmap icon = Icons::pixmap(m_icon, m_iconColor, m_iconSize, devicePixelRatioF());
    const QPointF corner((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0);
    painter.drawPixmap(corner, icon);
}
