#pragma once

#include <QPixmap>
#include <QString>
#include <QToolButton>

// A tool button that lies over a scrolling view. Every repaint of the view beneath it
// repaints the button too, and a button drawn through a style sheet works out and fills
// its rounded border and background anew each time; this one draws itself once per look
// (its state, icon, size, style and pixel ratio) into a picture and puts the picture down
// on every repaint.
class OverlayToolButton : public QToolButton
{
    Q_OBJECT
public:
    using QToolButton::QToolButton;

    // How many times the button drew itself (not its picture), for tests.
    int drawCount() const { return m_drawCount; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QPixmap m_picture;
    QString m_pictureKey;
    int m_drawCount = 0;
};
