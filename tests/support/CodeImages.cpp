/*
 * Turns text into images in two stages: ZXing encodes it to a bit matrix, which becomes a
 * greyscale picture, and cameraScene() can then paint one or two such pictures onto a plain grey
 * background.
 */
#include "support/CodeImages.h"

#include <QPainter>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace {

QImage fromMatrix(const ZXing::BitMatrix &matrix)
{
    // QImage pads its rows to four bytes, so a row 241 pixels wide takes 244; each row is
    // therefore fetched with scanLine(). A set bit becomes black, a clear one white.
    QImage image(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < matrix.height(); ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < matrix.width(); ++x)
            line[x] = matrix.get(x, y) ? 0 : 255;
    }
    return image;
}

} // namespace

namespace CodeImages {

QImage qrCode(const QString &text, int size)
{
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setEncoding(ZXing::CharacterSet::UTF8);
    writer.setMargin(4);
    return fromMatrix(writer.encode(text.toStdString(), size, size));
}

QImage barcode(const QString &text, QSize size)
{
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::Code128);
    writer.setMargin(20);
    return fromMatrix(writer.encode(text.toStdString(), size.width(), size.height()));
}

QImage cameraScene(const QImage &code, QPoint offset, QSize sceneSize)
{
    QImage scene(sceneSize, QImage::Format_RGB32);
    scene.fill(QColor(90, 96, 104));
    QPainter painter(&scene);
    // drawImage() wants the top left corner. A 240 pixel code in the default scene without an
    // offset lands at 640 - 120 = 520, 360 - 120 = 240; a positive offset moves it right and down.
    const QPoint topLeft(sceneSize.width() / 2 - code.width() / 2 + offset.x(),
                         sceneSize.height() / 2 - code.height() / 2 + offset.y());
    painter.drawImage(topLeft, code);
    return scene;
}

QImage cameraScene(const QImage &left, const QImage &right, QSize sceneSize)
{
    QImage scene(sceneSize, QImage::Format_RGB32);
    scene.fill(QColor(90, 96, 104));
    QPainter painter(&scene);
    // The codes are centred at a quarter and three quarters of the width, 320 and 960 of 1280, so
    // they stay apart while each is narrower than half the scene.
    painter.drawImage(QPoint(sceneSize.width() / 4 - left.width() / 2, sceneSize.height() / 2 - left.height() / 2), left);
    painter.drawImage(QPoint(3 * sceneSize.width() / 4 - right.width() / 2, sceneSize.height() / 2 - right.height() / 2),
                      right);
    return scene;
}

} // namespace CodeImages
