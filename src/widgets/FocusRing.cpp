/*
 * Marks the keyboard focus with one overlay widget that is moved from control to control. Two
 * sources drive it: the application's focusChanged signal hands follow() the new target, and an
 * application-wide event filter switches keyboard mode and notices changes to the target. Both
 * lead to place(), which decides afresh whether a ring is due and then hides the overlay or
 * creates, reparents and positions it. A change of mode is also signalled, for widgets that draw
 * their focus themselves.
 */
#include "widgets/FocusRing.h"

#include "theme/AppColors.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace {

// Set by install() and cleared by the destructor, so a ring can be installed again after the old
// one is deleted.
FocusRing *g_instance = nullptr;

// The ring itself: paints around the target's box and lets every click through.
class FocusRingOverlay : public QWidget
{
public:
    explicit FocusRingOverlay(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        // If the overlay took the focus, follow() would make the ring its own target.
        setFocusPolicy(Qt::NoFocus);
    }

    // The box is in the overlay's own coordinates, not the parent's. Comparing first spares a
    // repaint when place() runs without a visible change.
    void setRing(const QRect &targetBox, const QColor &colour)
    {
        if (targetBox == m_box && colour == m_colour)
            return;
        m_box = targetBox;
        m_colour = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        FocusRing::paintAround(&painter, QRectF(m_box), m_colour, QRectF(rect()));
    }

private:
    QRect m_box;
    QColor m_colour;
};

// Screen readers hear the focus itself; the ring is only what sighted users see of it.
class HiddenFromReaders : public QAccessibleWidget
{
public:
    explicit HiddenFromReaders(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Graphic) { }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

QAccessibleInterface *overlayFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("FocusRingOverlay") && object && object->isWidgetType())
        return new HiddenFromReaders(static_cast<QWidget *>(object));
    return nullptr;
}

// A modifier pressed alone, as for a Ctrl+click, is not yet keyboard navigation and must not bring
// up the ring.
bool isModifierKey(int key)
{
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta
           || key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

} // namespace

FocusRing::FocusRing()
{
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { follow(now); });
}

FocusRing::~FocusRing()
{
    if (g_instance == this)
        g_instance = nullptr;
    // The overlay belongs to the parent of the control it last surrounded, not to this object, so
    // it needs its own delete; the pointer is already null if that parent took it along.
    delete m_overlay.data();
}

FocusRing *FocusRing::install()
{
    if (g_instance)
        return g_instance;
    // The static keeps the registration to once per process, even when the ring is deleted and
    // installed anew.
    static const bool factoryInstalled = []() {
        QAccessible::installFactory(overlayFactory);
        return true;
    }();
    (void)factoryInstalled;
    g_instance = new FocusRing;
    g_instance->setParent(qApp);
    qApp->installEventFilter(g_instance);
    return g_instance;
}

FocusRing *FocusRing::instance()
{
    return g_instance;
}

// A target is remembered even while no ring is drawn, so the overlay's visibility decides the
// answer.
QWidget *FocusRing::ringTarget() const
{
    return m_overlay && m_overlay->isVisible() ? m_target.data() : nullptr;
}

QWidget *FocusRing::overlay() const
{
    return m_overlay;
}

QColor FocusRing::colourOver(bool brandSurface)
{
    return AppColors::color(brandSurface ? AppColors::white : AppColors::brand);
}

void FocusRing::paintAround(QPainter *painter, const QRectF &rect, const QColor &colour, const QRectF &bounds)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, ringWidth));
    painter->setBrush(Qt::NoBrush);
    // The pen is centred on the path: half its width further out keeps the gap clear.
    const qreal out = ringGap + ringWidth / 2.0;
    const qreal half = ringWidth / 2.0;
    // With gap 2 and width 2, out is 3 and half is 1: the path runs 3 outside the box and the
    // stroke covers 2 to 4 outside it. Shrinking the bounds by 1 keeps the full stroke inside them
    // where the path is cut back.
    const QRectF ring = rect.adjusted(-out, -out, out, out) & bounds.adjusted(half, half, -half, -half);
    painter->drawRoundedRect(ring, ringRadius, ringRadius);
    painter->restore();
}

// The property wins over the widget's class: "ring" has to be tested before the text field check,
// or a field could not ask for the overlay. Without the property the class decides.
bool FocusRing::drawsOwnRing(const QWidget *widget)
{
    const QString mode = widget->property("focusRing").toString();
    if (mode == QLatin1String("own"))
        return true;
    if (mode == QLatin1String("ring"))
        return false;
    // The theme's fields show their focus as a brand border of their own.
    if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)
        || qobject_cast<const QPlainTextEdit *>(widget))
        return true;
    return false;
}

// Only observes: the answer is false throughout, so no event is held back from its receiver.
bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (!isModifierKey(static_cast<QKeyEvent *>(event)->key()))
            setKeyboard(true);
        break;
    case QEvent::MouseButtonPress:
    // The second press of a double click arrives as this type instead of a plain press.
    case QEvent::MouseButtonDblClick:
        setKeyboard(false);
        break;
    // Only the target itself matters here: when an ancestor moves, the overlay moves along as its
    // sibling. Property changes count because "focusRing" and "focusRingOnBrand" may be set while
    // the control has the focus.
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
    case QEvent::DynamicPropertyChange:
        if (watched == m_target)
            place();
        break;
    default:
        break;
    }
    return false;
}

void FocusRing::setKeyboard(bool keyboard)
{
    if (m_keyboard == keyboard)
        return;
    m_keyboard = keyboard;
    place();
    // Such a widget gets no overlay, so without a repaint it would keep the look of the previous
    // mode.
    if (m_target && drawsOwnRing(m_target)) {
        // A scroll area paints its content in its viewport.
        if (auto *area = qobject_cast<QAbstractScrollArea *>(m_target.data()))
            area->viewport()->update();
        else
            m_target->update();
    }
    Q_EMIT navigationModeChanged(keyboard);
}

void FocusRing::follow(QWidget *focused)
{
    // Null when the focus leaves the application; place() then hides the ring.
    m_target = focused;
    place();
}

void FocusRing::place()
{
    QWidget *target = m_target;
    // A null target gives a null parent, and the parent test below comes before the calls through
    // target, so it guards them too.
    QWidget *parent = target ? target->parentWidget() : nullptr;
    // A layer over its whole parent (a page, a dialog's dimmed layer holding the focus
    // itself) is no control to point at.
    const bool shown = m_keyboard && parent && !target->isWindow() && target->isVisible() && !drawsOwnRing(target)
                       && target->window()->windowType() != Qt::Popup && !target->geometry().contains(parent->rect());
    if (!shown) {
        if (m_overlay)
            m_overlay->hide();
        return;
    }
    if (!m_overlay)
        m_overlay = new FocusRingOverlay(parent);
    else if (m_overlay->parentWidget() != parent)
        m_overlay->setParent(parent);
    // Clipped where the parent ends: a control flush with its parent's edge gets the
    // ring over its own border there.
    const int out = ringGap + ringWidth;
    // For a box at (0, 10) sized 100 x 30 in a parent of 300 x 200, out is 4 and the area becomes
    // (0, 6) sized 104 x 38. Inside the overlay the box then lies at (0, 4).
    const QRect box = target->geometry();
    const QRect area = box.adjusted(-out, -out, out, out) & parent->rect();
    m_overlay->setGeometry(area);
    auto *overlay = static_cast<FocusRingOverlay *>(m_overlay.data());
    overlay->setRing(box.translated(-area.topLeft()), colourOver(target->property("focusRingOnBrand").toBool()));
    // Changing a widget's parent hides it, so show() is needed even for an overlay that was
    // visible; raise() puts it above siblings added since.
    m_overlay->show();
    m_overlay->raise();
}
