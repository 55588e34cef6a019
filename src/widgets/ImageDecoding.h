#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QImageReader;

// Reading pictures from files at the size they are shown.
namespace ImageDecoding {

// The reader's picture decoded at `size` (device pixels, before the reader's orientation
// is applied, as QImageReader::setScaledSize takes it); an invalid size reads it whole.
// A 1-bit picture is read whole, turned into colour and then scaled: Qt scales a 1-bit
// picture (its PNG reader asked for a smaller one as well as QImage::scaled) into black
// and white dither, whatever its two colours.
QImage readScaled(QImageReader &reader, const QSize &size);

// Pictures larger than this (in pixels) are refused unread: a file that claims more is
// taken for a decompression bomb, not a photograph.
constexpr qint64 maxPicturePixels = 256ll * 1024 * 1024;

// The picture in a file, its orientation applied, for showing whole: at full size when
// it fits in Qt's image allocation limit (QImageReader::allocationLimit), otherwise
// scaled down until it does. Null when the file is no readable picture or is larger
// than maxPicturePixels; `error` then says why.
QImage readWithinLimit(const QString &path, QString *error = nullptr);

} // namespace ImageDecoding
