/*
 * Paints rounded boxes by rendering each look once into a small image and assembling the target
 * from its four corners and plain rectangles. fill and outline build a key and a shape callback
 * and hand both to paint, which goes through the kept image or, where that would not match, calls
 * the shape directly. The images sit in one hash without a lock, which is why paint uses it on the
 * GUI thread alone. fillRect and inBands cut tall areas into bands whose height comes from
 * bandRows.
 */
#include "widgets/RoundedBox.h"

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QThread>

#include <cmath>

namespace {

// The raster engine splits a blend of (rows + 32) / 64 segments across its pool when that
// makes two or more, so from 96 rows on; bands of 64 stay whole.
constexpr int bandDeviceRows = 64;

// The copies are made and read on the GUI thread, where widgets paint; a few looks each.
QHash<QString, QImage> &copies()
{
    static QHash<QString, QImage> kept;
    return kept;
}

qint64 pathPaintCount = 0;

// Half a pixel in, the path runs through pixel centres, so a 1 px pen covers whole pixels: a left
// edge at x = 10 moves to 10.5 and the line spans 10 to 11.
QPainterPath insidePath(const QRect &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    return path;
}

void fillInside(QPainter *painter, const QRect &rect, qreal radius, const QColor &fill)
{
    painter->fillPath(insidePath(rect, radius), fill);
}

void lineInside(QPainter *painter, const QRect &rect, qreal radius, const QColor &pen)
{
    painter->save();
    painter->setPen(QPen(pen, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(insidePath(rect, radius));
    painter->restore();
}

} // namespace

qint64 RoundedBox::pathPaints()
{
    return pathPaintCount;
}

int RoundedBox::bandRows(QPainter *painter)
{
    const QTransform device = painter->deviceTransform();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // m12 and m22 are what a logical step in x and in y adds to the device y, so a pure rotation
    // still gives 1. The lower bound of 1 keeps a shrinking transform from making bands taller
    // than 64 logical rows. At scale 2 a band is 32 rows; the final max keeps it at one row or
    // more, so the loops stepping by it always advance.
    const qreal scale = std::max({1.0, std::hypot(device.m12(), device.m22()), ratio});
    return std::max(1, int(bandDeviceRows / scale));
}

void RoundedBox::fillRect(QPainter *painter, const QRect &rect, const QColor &colour)
{
    if (colour.alpha() == 255 || rect.height() <= bandRows(painter)) {
        painter->fillRect(rect, colour);
        return;
    }
    const int rows = bandRows(painter);
    // The last band is cut to what is left: 150 rows in bands of 64 give 64, 64 and 22. Bands must
    // not overlap, or a translucent colour would be blended twice there.
    for (int top = rect.top(); top <= rect.bottom(); top += rows)
        painter->fillRect(QRect(rect.left(), top, rect.width(), std::min(rows, rect.bottom() + 1 - top)), colour);
}

void RoundedBox::inBands(QPainter *painter, const QRect &rect, const std::function<void()> &draw)
{
    const int rows = bandRows(painter);
    if (rect.height() <= rows) {
        draw();
        return;
    }
    for (int top = rect.top(); top <= rect.bottom(); top += rows) {
        painter->save();
        // Restoring after each band drops its clip; otherwise the next band would be intersected
        // with this one and come out empty.
        painter->setClipRect(QRect(rect.left(), top, rect.width(), std::min(rows, rect.bottom() + 1 - top)),
                             Qt::IntersectClip);
        draw();
        painter->restore();
    }
}

void RoundedBox::paint(QPainter *painter, const QRect &rect, int corner, const QString &look, const Shape &shape)
{
    // The copy has two corners and one row and column between them that stand for all the straight
    // ones: a corner of 12 gives a side of 25.
    const int e = std::max(corner, 1);
    const int side = 2 * e + 1;
    const QTransform device = painter->deviceTransform();
    // Copied pixels land unchanged only without scaling and at a whole-pixel offset. The transform
    // types are ordered, so this admits identity and translation.
    const bool whole = device.type() <= QTransform::TxTranslate && device.dx() == std::floor(device.dx())
                       && device.dy() == std::floor(device.dy());
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const bool onGuiThread =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    // A clip of the painter's own may have soft edges (a rounded preview), which cut a
    // picture put down otherwise than the paths.
    if (!whole || ratio != 1.0 || rect.width() < side || rect.height() < side || !onGuiThread || painter->hasClipping()
        || painter->compositionMode() != QPainter::CompositionMode_SourceOver || painter->opacity() != 1.0) {
        ++pathPaintCount;
        shape(painter, rect);
        return;
    }
    const bool antialiased = painter->testRenderHint(QPainter::Antialiasing);
    // Whatever the shape's pixels depend on, apart from the rect's size, must be in look: two
    // shapes under one key would share the pixels of whichever was painted first.
    const QString key = look + (antialiased ? QLatin1String("|smooth") : QLatin1String("|sharp"));
    QHash<QString, QImage> &kept = copies();
    auto found = kept.constFind(key);
    if (found == kept.cend()) {
        // Looks come from the palette; a theme change leaves the old ones behind.
        if (kept.size() >= 256)
            kept.clear();
        // pixelAt below reads scan lines as QRgb, which relies on this 32-bit premultiplied
        // format.
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter onImage(&image);
        onImage.setRenderHint(QPainter::Antialiasing, antialiased);
        shape(&onImage, QRect(0, 0, side, side));
        onImage.end();
        found = kept.insert(key, image);
    }
    const QImage &copy = *found;
    const auto pixelAt = [&copy](int x, int y) { return reinterpret_cast<const QRgb *>(copy.constScanLine(y))[x]; };
    const auto colourOf = [](QRgb premultiplied) { return QColor::fromRgba(qUnpremultiply(premultiplied)); };

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    const int l = rect.left();
    const int t = rect.top();
    const int w = rect.width();
    const int h = rect.height();
    // The corners, as they are.
    painter->drawImage(QPoint(l, t), copy, QRect(0, 0, e, e));
    painter->drawImage(QPoint(l + w - e, t), copy, QRect(side - e, 0, e, e));
    painter->drawImage(QPoint(l, t + h - e), copy, QRect(0, side - e, e, e));
    painter->drawImage(QPoint(l + w - e, t + h - e), copy, QRect(side - e, side - e, e, e));
    // The edges, a run of equal rows (or columns) at a time, and the middle; nothing is
    // filled where the copy is clear.
    const auto runs = [&](auto colourAt, auto fill) {
        // Reaching e closes the last run, and it is tested first so that no sample beyond the
        // corner is read. With e = 3 and colours A A B, i = 2 fills (0, 2, A) and i = 3 fills (2,
        // 1, B).
        int start = 0;
        for (int i = 1; i <= e; ++i) {
            if (i == e || colourAt(i) != colourAt(start)) {
                if (qAlpha(colourAt(start)) != 0)
                    fill(start, i - start, colourOf(colourAt(start)));
                start = i;
            }
        }
    };
    // Top and bottom edges are sampled down the copy's middle column, left and right ones along
    // its middle row, and each run is stretched over the length between the corners. The pieces do
    // not overlap, so translucent colours are blended once.
    runs([&](int y) { return pixelAt(e, y); },
         [&](int y, int n, const QColor &c) { fillRect(painter, QRect(l + e, t + y, w - 2 * e, n), c); });
    runs([&](int y) { return pixelAt(e, side - e + y); },
         [&](int y, int n, const QColor &c) { fillRect(painter, QRect(l + e, t + h - e + y, w - 2 * e, n), c); });
    runs([&](int x) { return pixelAt(x, e); },
         [&](int x, int n, const QColor &c) { fillRect(painter, QRect(l + x, t + e, n, h - 2 * e), c); });
    runs([&](int x) { return pixelAt(side - e + x, e); },
         [&](int x, int n, const QColor &c) { fillRect(painter, QRect(l + w - e + x, t + e, n, h - 2 * e), c); });
    // One pixel stands for the whole middle, so a shape has to be a single flat colour there.
    if (qAlpha(pixelAt(e, e)) != 0)
        fillRect(painter, QRect(l + e, t + e, w - 2 * e, h - 2 * e), colourOf(pixelAt(e, e)));
    painter->restore();
}

void RoundedBox::fillPath(QPainter *painter, const QRect &rect, qreal radius, const QColor &colour)
{
    QPainterPath path;
    // Unlike the outlined box, this path follows the rect's own edges, as no pen widens it.
    path.addRoundedRect(QRectF(rect), radius, radius);
    painter->fillPath(path, colour);
}

void RoundedBox::fill(QPainter *painter, const QRect &rect, qreal radius, const QColor &colour)
{
    // Radius 12 in opaque red gives the key fill|12|ffff0000; the alpha is part of it.
    const QString look = QLatin1String("fill|") + QString::number(radius) + u'|' + QString::number(colour.rgba(), 16);
    paint(painter, rect, int(std::ceil(radius)), look,
          [radius, colour](QPainter *p, const QRect &r) { fillPath(p, r, radius, colour); });
}

void RoundedBox::outlinePath(QPainter *painter, const QRect &rect, qreal radius, const QColor &fill, const QColor &pen)
{
    // The fill ends under the centre of the line, so the line has to go on last to cover the
    // fill's edge.
    fillInside(painter, rect, radius, fill);
    lineInside(painter, rect, radius, pen);
}

void RoundedBox::outline(QPainter *painter, const QRect &rect, qreal radius, const QColor &fill, const QColor &pen)
{
    // The line runs half a pixel in and its pen reaches half a pixel either side.
    const QString look = QLatin1String("outline|") + QString::number(radius) + u'|' + QString::number(fill.rgba(), 16)
                         + u'|' + QString::number(pen.rgba(), 16);
    // Radius 12 reaches 12.5 pixels in, so the corner is rounded up to 13.
    paint(painter, rect, int(std::ceil(radius + 0.5)), look,
          [radius, fill, pen](QPainter *p, const QRect &r) { outlinePath(p, r, radius, fill, pen); });
}
