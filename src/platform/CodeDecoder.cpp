/*
 * Shrinks an image if needed, converts it to 8-bit grey and lists each valid code ZXing finds in
 * it, with its text and format name. A null image gives an empty report.
 */
#include "platform/CodeDecoder.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

namespace CodeDecoder {

ScanReport decode(const QImage &image, Formats formats, int maxSide)
{
    if (image.isNull())
        return {};
    QImage gray = image;
    // Only shrinks: 2560x1440 becomes 1280x720 at the default limit, and a maxSide of 0 or less
    // keeps the full size.
    if (maxSide > 0 && (gray.width() > maxSide || gray.height() > maxSide))
        gray = gray.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    gray = gray.convertToFormat(QImage::Format_Grayscale8);

    ZXing::DecodeHints hints;
    hints.setFormats(formats == Formats::qrOnly ? ZXing::BarcodeFormat::QRCode : ZXing::BarcodeFormat::Any);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    // The view borrows gray's pixels, so gray must outlive the read. QImage pads rows to 4 bytes
    // (a width of 1278 takes 1280), hence the explicit row stride.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ScanReport report;
    for (const ZXing::Result &result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid())
            continue;
        report.append(
            ScannedCode{QString::fromStdString(result.text()), QString::fromLatin1(ZXing::ToString(result.format()))});
    }
    return report;
}

} // namespace CodeDecoder
