#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QPainter;
class QRectF;
class QWidget;

// The visible keyboard focus: a 2-pixel ring, 2 pixels outside the focused control, in
// the brand colour (white over a brand-coloured surface). It shows while the user moves
// with the keyboard and goes at the first mouse press, as desktop toolkits do, so that
// clicking does not leave rings behind.
//
// The ring is one overlay widget, a sibling above the focused control: it moves with
// the control and is clipped where the control's parent ends. A control that draws its
// focus itself (a text field's focused border, the message list's ring around the
// current message) carries the property "focusRing" set to "own" and gets no overlay;
// it asks keyboardNavigating() and repaints on navigationModeChanged. A text field that
// keeps its look when focused sets "focusRing" to "ring" to get one.
class FocusRing : public QObject
{
    Q_OBJECT
public:
    static constexpr int ringWidth = 2;
    static constexpr int ringGap = 2;
    static constexpr qreal ringRadius = 8;

    // Installs the ring for the whole application (once; later calls answer the one in
    // force). It lasts until deleted.
    static FocusRing *install();
    ~FocusRing() override;
    // The ring in force, or nullptr before install().
    static FocusRing *instance();

    bool keyboardNavigating() const { return m_keyboard; }
    // The widget the ring stands around now, or nullptr while none shows.
    QWidget *ringTarget() const;
    QWidget *overlay() const;

    // The ring's colour over a surface: the brand colour, white over the brand itself.
    static QColor colourOver(bool brandSurface);
    // The ring around rect (the control's own box); the ring lies ringGap outside it, and
    // inside bounds where it has no room outside (a control at the edge of its parent).
    static void paintAround(QPainter *painter, const QRectF &rect, const QColor &colour, const QRectF &bounds);
    // Whether the widget shows its focus itself (property "focusRing" or a text field).
    static bool drawsOwnRing(const QWidget *widget);

Q_SIGNALS:
    void navigationModeChanged(bool keyboard);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FocusRing();
    void setKeyboard(bool keyboard);
    void follow(QWidget *focused);
    void place();

    bool m_keyboard = false;
    QPointer<QWidget> m_target;
    QPointer<QWidget> m_overlay;
};
