/*
 * Paints a dot and a text for the model's current state and offers the actions that go with it. A
 * state change refreshes the texts and starts or stops the pulse timer; the timer only asks for
 * repaints, and each paint works out the dot's size from the elapsed clock. A left press starts
 * the long-press timer, and whether the release or the timeout comes first decides between a
 * refresh and the debug menu. The menu's entries act on the model or open dialogs, two of them
 * built by linesDialog.
 */
#include "widgets/ConnectionStatusWidget.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/DisplayText.h"
#include "widgets/ModalDialog.h"
#include "widgets/ProgressDialog.h"
#include "utils/Log.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtMath>

namespace {

// One direction of the pulse; growing and shrinking again takes twice this.
constexpr int pulseHalfPeriodMs = 2000;
constexpr int dotSize = 8;

} // namespace

ConnectionStatusWidget::ConnectionStatusWidget(QWidget *parent)
    : QAbstractButton(parent), m_model(new ConnectionStatusModel(this))
{
    setUp();
}

ConnectionStatusWidget::ConnectionStatusWidget(ConnectionStatusModel *model, QWidget *parent)
    : QAbstractButton(parent), m_model(model)
{
    // A model without a parent is adopted and dies with the widget. One that has a parent stays
    // with it and must outlive this widget, because m_model is a plain pointer.
    if (!m_model->parent())
        m_model->setParent(this);
    setUp();
}

void ConnectionStatusWidget::setUp()
{
    // The standard ease-in-out curve.
    m_curve = QEasingCurve(QEasingCurve::BezierSpline);
    // The two control points and the end point; the curve starts at (0, 0), so progress 0 gives 0
    // and progress 1 gives 1.
    m_curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab but not by clicking, so a click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setFont(AppTheme::fontOf(11, 500));
    // About 30 repaints a second. A late timeout does not slow the pulse, since its phase comes
    // from m_pulseClock and not from counting ticks.
    m_pulseTimer.setInterval(33);
    connect(&m_pulseTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, [this]() {
        // setDown(false) alone does not rule out a click: moving the mouse while the button is
        // held can press it down again. The flag makes the clicked handler ignore such a release,
        // and the next mouse press clears it.
        m_longPressed = true;
        setDown(false);
        showDebugMenu();
    });
    connect(this, &QAbstractButton::clicked, this, [this]() {
        if (m_longPressed)
            return;
        m_model->refreshConnection();
    });
    connect(m_model, &ConnectionStatusModel::stateChanged, this, [this]() {
        updateAnimation();
        // The state's name changes the width in sizeHint, so the layout has to ask for it again.
        updateGeometry();
        update();
    });
    // No stateChanged has arrived yet, so the texts and the timer are set from the current state
    // here.
    updateAnimation();
}

QColor ConnectionStatusWidget::stateColor(ConnectionState state)
{
    switch (state) {
    case ConnectionState::Disconnected:
        return AppColors::color(AppColors::grey);
    case ConnectionState::Connecting:
    case ConnectionState::Reconnecting:
        return AppColors::color(AppColors::orange);
    case ConnectionState::Connected:
        return AppColors::color(AppColors::green);
    case ConnectionState::Failed:
        return AppColors::color(AppColors::red);
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so a
    // compiler can warn when a new state is not handled.
    return AppColors::color(AppColors::grey);
}

QString ConnectionStatusWidget::statusText() const
{
    return ConnectionStatusModel::stateText(m_model->currentState(), AppLocalizations::of(this));
}

// Gives the pulse's linear position from 0 to 1, before easing. While pulsing it is a triangle
// wave over 4000 ms: at 5000 ms the phase is 1000 and the result 0.5 on the way up; at 3000 ms it
// is 2.0 - 1.5 = 0.5 on the way down. In other states it is the value updateAnimation stored.
double ConnectionStatusWidget::controllerValue() const
{
    if (!ConnectionStatusModel::isPulsing(m_model->currentState()))
        return m_restingValue;
    // Forward and back without end, 2 s each way.
    const qint64 phase = m_pulseClock.elapsed() % (2 * pulseHalfPeriodMs);
    const double t =
        phase < pulseHalfPeriodMs ? phase / double(pulseHalfPeriodMs) : 2.0 - phase / double(pulseHalfPeriodMs);
    return t;
}

double ConnectionStatusWidget::dotScale() const
{
    const ConnectionState state = m_model->currentState();
    if (state == ConnectionState::Connected)
        return 1.0;
    // Maps the eased 0 to 1 onto 0.8 to 1.0. The curve is symmetric, so a controller value of 0.5
    // stays 0.5 and gives a scale of 0.9.
    return 0.8 + 0.2 * m_curve.valueForProgress(controllerValue());
}

void ConnectionStatusWidget::updateAnimation()
{
    const ConnectionState state = m_model->currentState();
    const QString text = statusText();
    setText(text);
    setAccessibleName(text);
    // What a click does, and where the debug menu is: the badge looks like a label.
    const AppLocalizations &l10n = AppLocalizations::of(this);
    QString debugMenu = l10n.connectionDebugMenu();
    // Drops leading symbols and spaces, so a label like "🔧 Menu" would read "Menu" in the tooltip.
    // Both halves of an emoji's surrogate pair fail isLetter and go one at a time; the empty test
    // ends the loop for a label without letters.
    while (!debugMenu.isEmpty() && !debugMenu.front().isLetter())
        debugMenu.remove(0, 1);
    const QString action = l10n.refreshTooltip() + QStringLiteral(" · ") + debugMenu;
    setAccessibleDescription(action);
    setToolTip(text + QLatin1Char('\n') + action);
    if (ConnectionStatusModel::isPulsing(state)) {
        // Going from one pulsing state to another leaves the clock running, so the dot does not
        // jump back to the start of its pulse.
        if (!m_pulseTimer.isActive()) {
            m_pulseClock.start();
            m_pulseTimer.start();
        }
    } else {
        m_pulseTimer.stop();
        m_restingValue = ConnectionStatusModel::restingControllerValue(state);
    }
}

QSize ConnectionStatusWidget::sizeHint() const
{
    const QFontMetrics metrics(font());
    // 28 px plus the text: 6 before the dot, 8 for the dot, 6 between, 6 after the text and 2 for
    // the border. paintEvent places the dot and the text with the same numbers, so change them
    // together.
    return QSize(6 + dotSize + 6 + metrics.horizontalAdvance(statusText()) + 6 + 2, metrics.height() + 6 + 2);
}

void ConnectionStatusWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = stateColor(m_model->currentState());
    // The half-pixel inset puts the 1 px border on pixel centres, which keeps it sharp and inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = color;
    fill.setAlphaF(isDown() ? 0.2f : 0.1f);
    QColor border = color;
    border.setAlphaF(0.3f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 8, 8);

    const qreal scale = dotScale();
    const QPointF centre(6 + dotSize / 2.0, height() / 2.0);
    QColor glow = color;
    glow.setAlphaF(0.3f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    // The glow shrinks and grows with the dot: at scale 1.0 the radii are 6.5 and 4, at 0.8 they
    // are 5.2 and 3.2.
    const qreal glowRadius = (dotSize / 2.0 + 1 + 1.5) * scale;
    painter.drawEllipse(centre, glowRadius, glowRadius);
    painter.setBrush(color);
    painter.drawEllipse(centre, dotSize / 2.0 * scale, dotSize / 2.0 * scale);

    painter.setPen(color);
    painter.setFont(font());
    const QRectF textBox(6 + dotSize + 6, 0, width() - (6 + dotSize + 6), height());
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, statusText());
    // Qt sets this attribute on the window when the focus was moved by keyboard, so the dotted
    // ring does not show for focus gained in other ways.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        painter.setPen(QPen(color, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 7, 7);
    }
}

void ConnectionStatusWidget::mousePressEvent(QMouseEvent *event)
{
    m_longPressed = false;
    if (event->button() == Qt::LeftButton)
        m_longPressTimer.start();
    QAbstractButton::mousePressEvent(event);
}

void ConnectionStatusWidget::mouseReleaseEvent(QMouseEvent *event)
{
    // Stopped before the base class handles the release and may emit clicked, so a short press
    // cannot open the menu later.
    m_longPressTimer.stop();
    QAbstractButton::mouseReleaseEvent(event);
}

void ConnectionStatusWidget::contextMenuEvent(QContextMenuEvent *event)
{
    // Accepted so that the request does not travel on to the parent widget.
    event->accept();
    showDebugMenu();
}

void ConnectionStatusWidget::showDebugMenu()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *menu = new ModalDialog(this);
    menu->setBarrierDismissible(true);
    menu->setTitle(l10n.connectionDebugMenu());
    auto *list = new QWidget;
    auto *layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // The entries' actions run later, from a button click, so each checks that this widget still
    // exists before using it.
    QPointer<ConnectionStatusWidget> self(this);
    struct Entry
    {
        QString icon;
        QRgb color;
        QString text;
        std::function<void()> action;
    };
    const QList<Entry> entries = {
        {QStringLiteral("refresh"), AppColors::blue, l10n.forceReconnectWebSocket(),
         [self]() {
             if (self)
                 self->m_model->forceReconnect();
         }},
        {QStringLiteral("sync"), AppColors::green, l10n.syncDeviceStatus(),
         [self]() {
             if (self)
                 self->m_model->forceRefreshDeviceStatus();
         }},
        {QStringLiteral("message"), AppColors::orange, l10n.syncMessages(),
         [self]() {
             if (self)
                 self->m_model->forceSyncMessages();
         }},
        {QStringLiteral("network_check"), AppColors::purple, l10n.networkDiagnostic(),
         [self]() {
             if (self)
                 self->showConnectionSummary();
         }},
        {QStringLiteral("speed"), AppColors::red, l10n.connectionTest(),
         [self]() {
             // The returned task is dropped on purpose: a QCoro task starts at once and runs on
             // without its handle.
             if (self)
                 self->performConnectionTest();
         }},
    };
    for (const Entry &entry : entries) {
        auto *button = new QPushButton(entry.text, list);
        button->setProperty("variant", QStringLiteral("plain"));
        button->setIcon(Icons::icon(entry.icon, AppColors::color(entry.color)));
        button->setIconSize(QSize(24, 24));
        button->setCursor(Qt::PointingHandCursor);
        AppTheme::setStyle(button, {.padding = QMargins(8, 10, 8, 10), .fontSize = 14});
        QPointer<ModalDialog> dialog(menu);
        // The menu closes before the action runs, so a dialog opened by the action does not stack
        // on it. The action is captured by value because the connection outlives the local list of
        // entries.
        QObject::connect(button, &QPushButton::clicked, menu, [dialog, action = entry.action]() {
            if (dialog)
                dialog->done();
            action();
        });
        layout->addWidget(button);
    }
    menu->setContent(list);
    QPointer<ModalDialog> dialog(menu);
    menu->addButton(l10n.close(), QStringLiteral("text"), [dialog]() {
        if (dialog)
            dialog->done();
    });
    menu->open();
}

void ConnectionStatusWidget::showConnectionSummary()
{
    ModalDialog *dialog = linesDialog(m_model->connectionSummaryLines(), true);
    dialog->setTitle(AppLocalizations::of(this).networkDiagnostic(), QStringLiteral("network_check"),
                     AppColors::color(AppColors::purple));
    dialog->open();
}

// Returns the dialog unopened, so that the caller can still set the title. Empty lines input
// leaves just the close button under the title.
ModalDialog *ConnectionStatusWidget::linesDialog(const QStringList &lines, bool selectable)
{
    auto *dialog = new ModalDialog(this);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const QString &line : lines) {
        // Created without a parent; the layout hands the label to the content widget when it is
        // added.
        auto *label = new QLabel(DisplayText::block(line));
        label->setWordWrap(true);
        if (selectable)
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setFont(AppTheme::fontOf(12, 400));
        label->setContentsMargins(0, 4, 0, 4);
        layout->addWidget(label);
    }
    dialog->setContent(content);
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(AppLocalizations::of(this).close(), QStringLiteral("text"), [guard]() {
        if (guard)
            guard->done();
    });
    return dialog;
}

// Runs the model's test behind a progress dialog and then lists the result. Everything after the
// co_await runs in a later turn of the event loop if the test had to wait, so the state of the
// widget has to be checked again there.
QCoro::Task<> ConnectionStatusWidget::performConnectionTest()
{
    Log::print(QStringLiteral("🧪 连接测试..."));
    QPointer<ConnectionStatusWidget> self(this);
    QPointer<QWidget> window(this->window());
    // Declared outside the block so that the result outlives the progress dialog.
    QStringList lines;
    {
        ProgressDialog progress(this, QStringLiteral("正在测试WebSocket连接..."), QStringLiteral("🧪 连接测试"));
        QPointer<ConnectionStatusModel> model(m_model);
        QCoro::Task<QStringList> testing = m_model->runConnectionTest();
        lines = co_await testing;
        // The progress dialog closes here whatever happened meanwhile.
    }
    // The widget or its window may have been destroyed during the wait. The result is then
    // dropped, because a dialog would need this widget as its parent.
    if (!self || !window)
        co_return;
    ModalDialog *dialog = linesDialog(lines, false);
    dialog->setTitle(AppLocalizations::of(this).connectionTestResult());
    dialog->open();
}
