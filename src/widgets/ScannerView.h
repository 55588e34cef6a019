#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/CodeScanner.h"

// The camera view of a code scanner: the latest frame scaled to cover the whole view
// and cropped at the edges (never letter-boxed). While the camera starts it shows a
// placeholder, and when there is no camera (or it failed) an explanation; the screens
// draw their frames and hints on top. The view starts its scanner when it is shown.
class ScannerView : public QWidget
{
    Q_OBJECT
public:
    explicit ScannerView(CodeScanner *scanner, QWidget *parent = nullptr);

    void setScanner(CodeScanner *scanner);
    CodeScanner *scanner() const { return m_scanner.data(); }

    // The text the view shows instead of a picture (empty while frames arrive).
    QString statusText() const;
    // Where the frame lands in the view: the source rectangle that is shown.
    static QRectF coverSource(const QSizeF &frame, const QSizeF &view);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QPointer<CodeScanner> m_scanner;
};
