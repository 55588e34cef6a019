#pragma once

#include <QByteArray>
#include <QImage>

// Test data and comparisons several areas use.
namespace TestPictures {

// `size` bytes of a pattern that repeats nowhere near a power of two, so a piece in the
// wrong place or missing shows.
QByteArray patternBytes(qsizetype size);

// The largest difference of a channel (alpha included) between two pictures; 256 when
// their sizes differ.
int largestDifference(const QImage &a, const QImage &b);

} // namespace TestPictures
