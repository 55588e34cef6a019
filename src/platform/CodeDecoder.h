#pragma once

#include "platform/ScannedCode.h"

#include <QImage>

// Reads the codes in one image. Safe to call from any thread: it touches nothing but
// its arguments. Large frames are decoded at most maxSide pixels on their longer side,
// which keeps a camera frame's decoding well under the scan interval.
namespace CodeDecoder {

enum class Formats { qrOnly, all };

ScanReport decode(const QImage &image, Formats formats = Formats::all, int maxSide = 1280);

} // namespace CodeDecoder
