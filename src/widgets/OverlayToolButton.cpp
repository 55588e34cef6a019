/*
 * Draws the button once into a pixmap and puts that pixmap down on later paints. A text key made
 * from the style option, size, pixel ratio and style sheet decides whether the stored picture
 * still fits; changeEvent empties the key for changes that call for a fresh drawing.
 */
#include "widgets/OverlayToolButton.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

void OverlayToolButton::paintEvent(QPaintEvent *)
{
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    const QString key = QString::number(int(option.state)) + u'|' + QString::number(int(option.features)) + u'|'
                        + QString::number(option.icon.cacheKey()) + u'|' + QString::number(option.iconSize.width())
                        + u'x' + QString::number(option.iconSize.height()) + u'|' + QString::number(width()) + u'x'
                        + QString::number(height()) + u'|' + QString::number(ratio) + u'|' + option.text + u'|'
                        + QString::number(int(option.toolButtonStyle)) + u'|' + QString::number(int(option.arrowType))
                        + u'|' + QString::number(option.palette.cacheKey()) + u'|' + styleSheet();
    if (key != m_pictureKey || m_picture.isNull()) {
        // The pixmap is in device pixels: a 40 by 40 button at ratio 1.5 needs 60 by 60. Setting
        // the ratio on it lets the style go on drawing in logical units.
        QPixmap picture(size() * ratio);
        picture.setDevicePixelRatio(ratio);
        // A new pixmap has undefined contents, which would show outside the rounded border.
        picture.fill(Qt::transparent);
        {
            // What QToolButton paints, into the picture.
            QStylePainter painter(&picture, this);
            painter.drawComplexControl(QStyle::CC_ToolButton, option);
        }
        m_picture = picture;
        m_pictureKey = key;
        ++m_drawCount;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void OverlayToolButton::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::LocaleChange:
    case QEvent::LayoutDirectionChange:
        // A key built in paintEvent is never empty, so clearing it forces a redraw even where the
        // key itself would not change, as with a new font.
        m_pictureKey.clear();
        break;
    default:
        break;
    }
    QToolButton::changeEvent(event);
}
