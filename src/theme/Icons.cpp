/*
 * Draws single-colour SVG icons from the resources in a requested colour. svgSource() reads each
 * file once, coloured() writes the colour into a copy of its text, and a QSvgRenderer paints the
 * result. icon() leaves this to an engine that renders at whatever size Qt asks for, while
 * pixmap() renders at once and keeps the picture in QPixmapCache.
 */
#include "theme/Icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

// Resources of a static library are only linked in when something refers to them.
static void initIconResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands at file scope.
    // The static local runs the lambda on the first call only.
    static const bool done = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

QByteArray svgSource(const QString &name)
{
    initIconResources();
    static QHash<QString, QByteArray> cache;
    auto found = cache.constFind(name);
    if (found != cache.constEnd())
        return *found;
    QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    // A file that cannot be opened is kept as an empty entry, so an unknown name is looked up once
    // and exists() answers false from then on.
    cache.insert(name, data);
    return data;
}

QByteArray coloured(const QString &name, const QColor &color)
{
    QByteArray data = svgSource(name);
    // Matches this exact text, so an icon file must spell its black fill this way to take the
    // colour. HexRgb carries no alpha, hence the separate fill-opacity.
    data.replace(
        "fill=\"#000000\"",
        QStringLiteral("fill=\"%1\" fill-opacity=\"%2\"").arg(color.name(QColor::HexRgb)).arg(color.alphaF()).toUtf8());
    return data;
}

class ColouredSvgEngine : public QIconEngine
{
public:
    ColouredSvgEngine(const QString &name, const QColor &color) : m_name(name), m_color(color) { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        // Scales the icon's own alpha, so an opaque icon drops to 0.38 and a translucent one fades
        // further.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.38f);
        QSvgRenderer renderer(coloured(m_name, color));
        renderer.render(painter, rect);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap result(size);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return result;
    }

    QIconEngine *clone() const override { return new ColouredSvgEngine(m_name, m_color); }
    QString key() const override { return QStringLiteral("velmora-coloured-svg"); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

namespace Icons {

QIcon icon(const QString &name, const QColor &color)
{
    // QIcon takes ownership of the engine.
    return QIcon(new ColouredSvgEngine(name, color));
}

QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    // Every chat screen draws the same few icons in its file rows: the picture of an
    // icon is made once for the process (an SVG parsed and rendered costs a good part of
    // a row's paint), not again by each screen that opens.
    const QString key = QStringLiteral("velmora-icon|") + name + u'|' + QString::number(color.rgba(), 16) + u'|'
                        + QString::number(size) + u'|' + QString::number(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    const int pixels = qRound(size * devicePixelRatio);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(coloured(name, color));
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set after painting: pixels is already the scaled size, 36 for size 24 at ratio 1.5, and a
    // ratio set earlier would make the painter scale a second time.
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

bool exists(const QString &name)
{
    return !svgSource(name).isEmpty();
}

QString forFileType(const QString &fileType)
{
    if (fileType == QLatin1String("image"))
        return QStringLiteral("image");
    if (fileType == QLatin1String("video"))
        return QStringLiteral("videocam");
    if (fileType == QLatin1String("document"))
        return QStringLiteral("description");
    if (fileType == QLatin1String("audio"))
        return QStringLiteral("music_note");
    return QStringLiteral("attach_file");
}

} // namespace Icons
