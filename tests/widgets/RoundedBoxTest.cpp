/*
 * Compares two ways of painting the same shapes, pixel by pixel. shape() turns a name into a
 * function that paints either by the quick road (ready corners or bands of rows) or by the plain
 * one. The test runs both on equal white images, allows a difference of one step, and uses
 * counters to confirm that the quick call took the road its data row expects. The counters are
 * running totals or file-level state, so they are noted or reset just before the quick painting.
 */
#include "support/TestPictures.h"
#include "support/TestRegistry.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/RoundedBox.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <functional>

namespace {

using Paint = std::function<void(QPainter *, const QRect &, bool fromCorners)>;

// Counts the calls inBands() makes to the scaled picture's callback. It sits at file level because
// the callback is created inside shape(), out of the test's reach, and the test sets it to 0
// before each quick painting.
int bandsDrawn = 0;

const QColor page(Qt::white);
const QColor card(0xF3, 0xF4, 0xF6);
const QColor border(0xE5, 0xE7, 0xEB);
const QColor brand(0xEC, 0x44, 0x5A);

// Takes the colour by value, so the shared constants keep their own opacity.
QColor withAlpha(QColor colour, double opacity)
{
    colour.setAlphaF(float(opacity));
    return colour;
}

// The shapes the message list paints, each by its two roads.
Paint shape(const QString &name)
{
    if (name == QLatin1String("bubble")) {
        return [](QPainter *p, const QRect &r, bool fromCorners) {
            fromCorners ? MessageBubbleDelegate::paintBubble(p, r, true, border, brand)
                        : MessageBubbleDelegate::paintBubblePath(p, r, true, border, brand);
        };
    }
    // The returned function runs after shape() has ended, so radius and colour are captured by
    // copy; references would dangle.
    const auto filled = [](qreal radius, QColor colour) -> Paint {
        return [radius, colour](QPainter *p, const QRect &r, bool fromCorners) {
            fromCorners ? RoundedBox::fill(p, r, radius, colour) : RoundedBox::fillPath(p, r, radius, colour);
        };
    };
    const auto outlined = [](qreal radius, QColor fill, QColor pen) -> Paint {
        return [radius, fill, pen](QPainter *p, const QRect &r, bool fromCorners) {
            fromCorners ? RoundedBox::outline(p, r, radius, fill, pen) : RoundedBox::outlinePath(p, r, radius, fill, pen);
        };
    };
    if (name == QLatin1String("file card"))
        return filled(12, card);
    if (name == QLatin1String("file tile"))
        return filled(8, withAlpha(brand, 0.1));
    if (name == QLatin1String("panel"))
        return filled(10, withAlpha(QColor(0x3B, 0x82, 0xF6), 0.06));
    if (name == QLatin1String("button"))
        return filled(6, brand);
    if (name == QLatin1String("document"))
        return outlined(6, card, border);
    if (name == QLatin1String("not found"))
        return outlined(12, QColor(0xFF, 0xF7, 0xED), withAlpha(QColor(0xF9, 0x73, 0x16), 0.6));
    // The fill is translucent, so errors at the seams show: a row covered by two bands comes out
    // darker than its neighbours, and a row left out stays white.
    if (name == QLatin1String("overlay")) {
        return [](QPainter *p, const QRect &r, bool inBands) {
            inBands ? RoundedBox::fillRect(p, r, QColor(0, 0, 0, 77)) : p->fillRect(r, QColor(0, 0, 0, 77));
        };
    }
    if (name == QLatin1String("scaled picture")) {
        return [](QPainter *p, const QRect &r, bool inBands) {
            QImage picture(97, 61, QImage::Format_ARGB32_Premultiplied);
            // Colour changes with both x and y, so a band drawn shifted or scaled differently does
            // not match the picture drawn in one go.
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x)
                    picture.setPixel(x, y, qRgb(x * 2, y * 4, (x * y) % 256));
            p->setRenderHint(QPainter::SmoothPixmapTransform);
            // The source starts and ends between pixels and is stretched to the target. With
            // smooth scaling a target pixel blends neighbouring source pixels, so each band must
            // sample exactly as the whole picture would.
            const QRectF from(3.5, 2.25, 90, 55.5);
            if (inBands)
                RoundedBox::inBands(p, r, [&] {
                    // Each call draws the complete picture with the same rectangles; limiting it
                    // to the rows of one band is left to inBands(). Drawing only part of the
                    // source here would change the sampling at the seams.
                    ++bandsDrawn;
                    p->drawImage(QRectF(r), picture, from);
                });
            else
                p->drawImage(QRectF(r), picture, from);
        };
    }
    // An unknown name gives an empty function, which the test catches before calling it.
    return {};
}

} // namespace

class RoundedBoxTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each shape painted from its corners and straight runs (or in bands of rows) shows
    // the pixels of its paths (or its one fill) to a rounding step: opaque and
    // translucent, filled and outlined, tall enough to be banded, on a page clipped to a
    // rounded preview, and where the corners cannot stand in (too small, twice the
    // density, between pixels, without antialiasing).
    void matchesItsPaths_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<bool>("antialiased");
        QTest::addColumn<bool>("clipped");
        // corners: the copy stands in for the paths; paths: they are painted; bands: one
        // fill or picture in bands of rows.
        QTest::addColumn<QString>("road");
        const QPointF none;
        QTest::newRow("bubble, tall") << "bubble" << QRect(601, 2, 212, 395) << 1.0 << none << true << false << "corners";
        QTest::newRow("file card") << "file card" << QRect(17, 30, 288, 56) << 1.0 << none << true << false << "corners";
        QTest::newRow("file tile, translucent") << "file tile" << QRect(25, 38, 40, 40) << 1.0 << none << true << false << "corners";
        QTest::newRow("panel, translucent and banded")
            << "panel" << QRect(5, 11, 288, 300) << 1.0 << none << true << false << "corners";
        QTest::newRow("button") << "button" << QRect(40, 300, 120, 28) << 1.0 << none << true << false << "corners";
        QTest::newRow("document box") << "document" << QRect(9, 7, 200, 48) << 1.0 << none << true << false << "corners";
        // The rounded clip is what sends this outline down the path road; the document box above,
        // also outlined but not clipped, is expected to use corners.
        QTest::newRow("not found, translucent outline, in a preview")
            << "not found" << QRect(9, 7, 200, 180) << 1.0 << none << true << true << "paths";
        QTest::newRow("video overlay, banded") << "overlay" << QRect(30, 20, 200, 350) << 1.0 << none << true << true << "bands";
        QTest::newRow("scaled picture, banded")
            << "scaled picture" << QRect(30, 20, 200, 350) << 1.0 << none << true << true << "bands";
        // The card's radius is 12, so two corners take 24 pixels and 25 leaves a straight run of a
        // single pixel in each direction.
        QTest::newRow("smallest with corners") << "file card" << QRect(100, 100, 25, 25) << 1.0 << none << true << false << "corners";
        // With a radius of 10 the two corners need 20 pixels of height, but only 8 are there, so
        // the paths have to be painted.
        QTest::newRow("too small for corners") << "panel" << QRect(100, 100, 288, 8) << 1.0 << none << true << false << "paths";
        QTest::newRow("twice the density") << "file tile" << QRect(11, 7, 150, 160) << 2.0 << none << true << false << "paths";
        QTest::newRow("scaled picture, twice the density")
            << "scaled picture" << QRect(11, 7, 150, 160) << 2.0 << none << true << false << "bands";
        // The offset puts the edges at fractions of a pixel, where corners prepared for whole
        // pixels would show the wrong antialiasing.
        QTest::newRow("between pixels") << "document" << QRect(11, 7, 150, 60) << 1.0 << QPointF(0.5, 0.25) << true
                                        << false << "paths";
        QTest::newRow("without antialiasing") << "not found" << QRect(11, 7, 150, 60) << 1.0 << none << false << false << "corners";
    }
    void matchesItsPaths()
    {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        QFETCH(qreal, ratio);
        QFETCH(QPointF, offset);
        QFETCH(bool, antialiased);
        QFETCH(bool, clipped);
        QFETCH(QString, road);
        const Paint paint = shape(name);
        QVERIFY(paint);
        auto painted = [&](bool fast) {
            // The image grows with the ratio while painting stays in logical units: at ratio 2 it
            // has 1680 x 840 pixels, yet rect covers the same part of the page.
            QImage image(QSize(840, 420) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(page);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing, antialiased);
            // Comes before the clip is set, so the clip path moves with the shape.
            painter.translate(offset);
            if (clipped) {
                QPainterPath clip;
                clip.addRoundedRect(QRectF(rect), 12, 12);
                painter.setClipPath(clip);
            }
            paint(&painter, rect, fast);
            return image;
        };
        // pathPaints() goes on counting across data rows, so only the change during the quick
        // painting means anything.
        const qint64 pathsBefore = RoundedBox::pathPaints();
        bandsDrawn = 0;
        const QImage fast = painted(true);
        // Checked before the reference is painted, so the count belongs to the quick painting
        // alone. Rows marked bands are not checked here; for the scaled picture bandsDrawn does
        // that job.
        if (road == QLatin1String("corners"))
            QCOMPARE(RoundedBox::pathPaints(), pathsBefore);
        else if (road == QLatin1String("paths"))
            QVERIFY(RoundedBox::pathPaints() > pathsBefore);
        // One call would mean the picture was drawn whole, and the comparison would then say
        // nothing about seams.
        if (name == QLatin1String("scaled picture"))
            QVERIFY(bandsDrawn > 1);
        const QImage reference = painted(false);
        const int worst = TestPictures::largestDifference(fast, reference);
        // Two layers (a border and a body) are composed once in the corners, not one after
        // the other over the page; a translucent run's colour goes through its unpremultiplied
        // form: either may round one step apart.
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
        // The shape is there at all.
        QVERIFY(TestPictures::largestDifference(reference, [&] {
                    QImage empty(reference.size(), reference.format());
                    empty.setDevicePixelRatio(ratio);
                    empty.fill(page);
                    return empty;
                }()) > 3);
    }
};

VELMORA_TEST(RoundedBoxTest)
#include "RoundedBoxTest.moc"
