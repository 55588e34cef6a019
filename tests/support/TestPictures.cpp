/*
 * Gives tests reproducible bytes and a pixel comparison.
 */
#include "support/TestPictures.h"

#include <algorithm>
#include <cstdlib>

QByteArray TestPictures::patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // i * 131 alone would repeat each 256 bytes; i / 977 shifts the sequence by one per 977 bytes,
    // so byte 977 is 244 instead of 243.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xff);
    return bytes;
}

int TestPictures::largestDifference(const QImage &a, const QImage &b)
{
    // A channel differs by at most 255, so 256 stands apart.
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return worst;
}
