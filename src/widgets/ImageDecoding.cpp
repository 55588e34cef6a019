#include "widgets/ImageDecoding.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace ImageDecoding {

QImage readScaled(QImageReader &reader, const QSize &size)
{
    if (!size.isValid()) {
        return reader.read();
    }
    const QImage::Format format = reader.imageFormat();
    if (format != QImage::Format_Mono && format != QImage::Format_MonoLSB) {
        reader.setScaledSize(size);
        return reader.read();
    }
    const bool turned = reader.autoTransform() && (reader.transformation() & QImageIOHandler::TransformationRotate90);
    const QImage whole = reader.read();
    if (whole.isNull())
        return whole;
    // In colour first: scaled as a 1-bit picture it would be dithered again.
    return whole.convertToFormat(QImage::Format_ARGB32_Premultiplied)
        .scaled(turned ? size.transposed() : size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage readWithinLimit(const QString &path, QString *error)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    QSize scaled;
    if (full.isValid() && !full.isEmpty()) {
        const qint64 pixels = qint64(full.width()) * full.height();
        if (pixels > maxPicturePixels) {
            if (error)
                *error = QStringLiteral("%1 x %2 pixels, more than a picture is read at").arg(full.width()).arg(full.height());
            return {};
        }
        // What the reader would allocate for the whole picture, in its own pixel format;
        // a picture read smaller comes out in 32-bit colour.
        const int ownBits = QImage::toPixelFormat(reader.imageFormat()).bitsPerPixel();
        const int bits = ownBits > 0 ? ownBits : 32;
        const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
        if (limit > 0 && pixels * bits / 8 > limit) {
            // Each side by the square root of the part that fits, a little under it.
            const double scale = std::sqrt(double(limit) / (double(pixels) * std::max(bits, 32) / 8)) * 0.98;
            scaled = QSize(std::max(1, int(full.width() * scale)), std::max(1, int(full.height() * scale)));
        }
    }
    const QImage image = readScaled(reader, scaled);
    if (image.isNull() && error)
        *error = reader.errorString();
    return image;
}

} // namespace ImageDecoding
