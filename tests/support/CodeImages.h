#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>

// Codes drawn for the scanner tests with the same library that reads them.
namespace CodeImages {

// A QR code of the text (UTF-8), black on white, about size pixels square with a quiet
// zone around it.
QImage qrCode(const QString &text, int size = 240);
// A one-dimensional Code 128 bar code of the text.
QImage barcode(const QString &text, QSize size = QSize(360, 120));
// A picture as a camera might deliver it: a grey 1280 by 720 scene with the code
// placed at the given offset from the centre.
QImage cameraScene(const QImage &code, QPoint offset = {}, QSize sceneSize = QSize(1280, 720));
// Two codes side by side in one scene, left first.
QImage cameraScene(const QImage &left, const QImage &right, QSize sceneSize = QSize(1280, 720));

} // namespace CodeImages
