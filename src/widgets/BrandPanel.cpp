/*
 * Paints a rounded panel filled with the brand gradient and, when an icon name and a positive size
 * are given, a white icon in its middle.
 */
#include "widgets/BrandPanel.h"

#include "theme/AppTheme.h"
#include "theme/Icons.h"

#include <QPainter>

BrandPanel::BrandPanel(double radius, QWidget *parent, const QString &icon, int iconSize)
    : QFrame(parent), m_radius(radius), m_icon(icon), m_iconSize(iconSize)
{
}

void BrandPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppTheme::brandGradient(QRectF(rect())));
    painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    if (!m_icon.isEmpty() && m_iconSize > 0) {
        // Half the leftover space goes on each side: a 24 icon in a panel 40 wide starts at x 8.
        const QPointF corner((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0);
        painter.drawPixmap(corner, Icons::pixmap(m_icon, Qt::white, m_iconSize, devicePixelRatioF()));
    }
}
