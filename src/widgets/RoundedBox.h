#pragma once

#include <QColor>
#include <QRect>
#include <QString>

#include <functional>

class QPainter;

// Rounded boxes (bubbles, cards, panels) painted without waiting on the painter's
// worker threads.
//
// The raster engine hands a blend of 96 rows or more that is not a plain opaque fill (a
// translucent colour, an antialiased edge over a translucent body, a filtered picture)
// to its GUI thread pool and waits on a semaphore until the pool has done it. On a busy
// machine that wait costs a frame far more than the pixels do.
//
// A shape of four rounded corners joined by straight edges has every pixel it will ever
// have in a copy of itself 2 * corner + 1 pixels a side: the corners are that far from
// the sides, and between them every row of the top and bottom edges and every column of
// the sides is one colour along its length. So the copy is painted once per look, its
// corners are put down as they are, and the straight runs and the middle are filled as
// rectangles, translucent ones in bands of rows short enough to stay on this thread.
class RoundedBox
{
public:
    // Paints the shape into a rect (the path road).
    using Shape = std::function<void(QPainter *painter, const QRect &rect)>;

    // Paints what shape would paint into rect. corner: how far the corners reach in from
    // each side, in whole pixels; look: what the shape is and its colours, the key its
    // copy is kept under (the painter's antialiasing is added to it). Where the copy
    // cannot stand in for the paths (a device pixel ratio other than 1, a position between
    // pixels, more than a translation, a rect smaller than the copy, a clip set on the
    // painter) shape paints itself.
    static void paint(QPainter *painter, const QRect &rect, int corner, const QString &look, const Shape &shape);

    // A rounded rectangle filled with colour (addRoundedRect, then fillPath).
    static void fill(QPainter *painter, const QRect &rect, qreal radius, const QColor &colour);
    static void fillPath(QPainter *painter, const QRect &rect, qreal radius, const QColor &colour);

    // A rounded rectangle half a pixel in, filled, and outlined with a 1 px pen along that
    // line, so the outline covers the outermost pixels.
    static void outline(QPainter *painter, const QRect &rect, qreal radius, const QColor &fill, const QColor &pen);
    static void outlinePath(QPainter *painter, const QRect &rect, qreal radius, const QColor &fill, const QColor &pen);

    // A plain rectangle filled with colour: a translucent one in bands of rows.
    static void fillRect(QPainter *painter, const QRect &rect, const QColor &colour);

    // Calls draw once per band of rows of rect, clipped to the band: the same pixels as one
    // call, for what is blended through the rows (a scaled, filtered picture).
    static void inBands(QPainter *painter, const QRect &rect, const std::function<void()> &draw);

    // The rows of a band at the painter's scale: under the 96 the engine hands on.
    static int bandRows(QPainter *painter);

    // How many times a shape painted itself where it was asked to (not into its copy), for tests.
    static qint64 pathPaints();
};
