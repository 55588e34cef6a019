/*
 * Runs a dialog as a child widget that covers its window: it builds the card, sizes it, takes
 * keyboard and mouse input, and hands back one answer. A list shared by all windows keeps the open
 * dialogs in order, and the last one of a window decides which of the window's other children are
 * disabled. open() joins that list, sizes the card and takes the focus; every way of closing ends
 * in finish(), which undoes this and schedules deletion. Coroutines waiting in exec() hang on a
 * separately owned outcome, so they can resume after the dialog is deleted. A dialog is used once:
 * after finishing it cannot be opened again.
 */
#include "widgets/ModalDialog.h"

#include "theme/AppColors.h"
#include "widgets/AccessibleRoles.h"
#include "widgets/FloatingNotice.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/DisplayText.h"
#include "widgets/ScrollArea.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Open dialogs of all windows in the order they were opened, created on first use. The entries are
// QPointers, so one whose dialog has been deleted reads as null and openDialogs() skips it.
QList<QPointer<ModalDialog>> &openRegistry()
{
    static QList<QPointer<ModalDialog>> registry;
    return registry;
}

constexpr int cardMinWidth = 280;
constexpr int cardMaxWidth = 560;
// Space kept free in total, not per side: a centred card leaves at least 20 pixels left and right
// once the window is wide enough.
constexpr int windowMargin = 40;

// Marks a widget that a dialog disabled, so that only those are enabled again.
constexpr const char *blockedByDialogProperty = "velmoraBlockedByDialog";

} // namespace

// Builds the whole card up front, with the title and button rows hidden until they are given
// something. Without a context there is no parent, and then sizing and blocking do nothing.
ModalDialog::ModalDialog(QWidget *context, Placement placement)
    : QWidget(context ? context->window() : nullptr), m_placement(placement)
{
    AccessibleRoles::ensureInstalled();
    setAttribute(Qt::WA_StyledBackground, false);
    // The dialog itself must be able to hold the focus: open() gives it the focus, which lets
    // Escape arrive even when the card has no control to focus.
    setFocusPolicy(Qt::StrongFocus);
    // Explicitly hidden, so that showing the parent window does not show the dialog before open().
    hide();

    m_card = new QFrame(this);
    m_card->setObjectName(QStringLiteral("dialogCard"));
    AppTheme::setStyle(m_card, {.background = AppColors::color(AppColors::white),
                                .radius = 16,
                                .topCornersOnly = placement == Placement::bottom});
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(AppColors::withAlpha(AppColors::black, 60));
    m_card->setGraphicsEffect(shadow);

    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(24, 24, 24, 16);
    m_cardLayout->setSpacing(16);

    m_titleRow = new QWidget(m_card);
    auto *titleLayout = new QHBoxLayout(m_titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    titleLayout->setSpacing(8);
    m_titleIcon = new QLabel(m_titleRow);
    m_titleIcon->hide();
    m_titleLabel = new QLabel(m_titleRow);
    m_titleLabel->setWordWrap(true);
    m_titleLabel->setFont(AppTheme::font(TextStyle::headlineLarge));
    AppTheme::setTextColour(m_titleLabel, AppColors::textPrimary);
    titleLayout->addWidget(m_titleIcon, 0, Qt::AlignVCenter);
    titleLayout->addWidget(m_titleLabel, 1);
    m_titleRow->hide();
    m_cardLayout->addWidget(m_titleRow);

    auto *scroll = new ScrollArea(m_card);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The card's width is fixed by fitToWindow(), so only the height can overflow and scroll.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area only frames the content; Tab goes to the controls inside it.
    scroll->setFocusPolicy(Qt::NoFocus);
    m_contentHolder = new QWidget(scroll);
    m_contentLayout = new QVBoxLayout(m_contentHolder);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(m_contentHolder);
    m_cardLayout->addWidget(scroll, 1);

    m_buttonRow = new QWidget(m_card);
    m_buttonLayout = new QHBoxLayout(m_buttonRow);
    m_buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_buttonLayout->setSpacing(8);
    // The leading stretch pushes the buttons to the end of the row, in the order they are added.
    m_buttonLayout->addStretch(1);
    m_buttonRow->hide();
    m_cardLayout->addWidget(m_buttonRow);

    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

ModalDialog::~ModalDialog()
{
    // Whoever awaits the dialog learns that it went away without an answer.
    if (!m_finished) {
        // Reached only when deletion came before finish(), for example because the window was
        // destroyed. The outcome's result is left untouched, so waiters receive an invalid
        // QVariant, as after a dismissal.
        m_finished = true;
        m_open = false;
        m_outcome->finished = true;
        resumeWaiters(m_outcome);
        Q_EMIT finished(QVariant());
    }
    openRegistry().removeAll(QPointer<ModalDialog>(this));
    // Unblocked from the event loop: the window may itself be going away right now.
    if (QPointer<QWidget> window = parentWidget())
        QMetaObject::invokeMethod(
            window, [window]() { blockBehindTopDialog(window); }, Qt::QueuedConnection);
}

void ModalDialog::setTitle(const QString &text, const QString &iconName, const QColor &iconColor)
{
    m_titleLabel->setText(DisplayText::oneLine(text));
    if (!iconName.isEmpty()) {
        m_titleIcon->setPixmap(Icons::pixmap(iconName, iconColor.isValid() ? iconColor : QColor(AppColors::textPrimary),
                                             24, devicePixelRatioF()));
        m_titleIcon->show();
    } else {
        m_titleIcon->hide();
    }
    // fitToWindow() counts this row by its hidden state. It runs in open() and when the window is
    // resized, so set the title before opening for it to be measured.
    m_titleRow->setVisible(!text.isEmpty() || !iconName.isEmpty());
    // Read back from the label, so that the accessible name matches the text shown.
    setAccessibleName(m_titleLabel->text());
}

QString ModalDialog::titleText() const
{
    return m_titleLabel->text();
}

void ModalDialog::setMessage(const QString &text)
{
    auto *label = new QLabel(DisplayText::block(text));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(AppTheme::font(TextStyle::bodyLarge));
    AppTheme::setTextColour(label, AppColors::textSecondary);
    setContent(label);
}

// Replaces the content; null leaves the dialog without any. The old widget is deleted from the
// event loop, so a handler running inside it may call this.
void ModalDialog::setContent(QWidget *content)
{
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content)
        m_contentLayout->addWidget(content);
}

// A click runs only the action; a button that should close the dialog has to call done() in it. An
// empty action is allowed.
QPushButton *ModalDialog::addButton(const QString &text, const QString &variant, std::function<void()> action,
                                    const QString &iconName)
{
    auto *button = new QPushButton(text, m_buttonRow);
    button->setProperty("variant", variant);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    if (!iconName.isEmpty()) {
        // Icons are white on variants such as "raisedDanger" and in the brand colour on the
        // others, such as "textGrey".
        const bool filled = variant.startsWith(QLatin1String("raised"));
        button->setIcon(Icons::icon(iconName, filled ? QColor(Qt::white) : QColor(AppColors::brand)));
        button->setIconSize(QSize(18, 18));
    }
    connect(button, &QPushButton::clicked, this, [action = std::move(action)]() {
        if (action)
            action();
    });
    m_buttonLayout->addWidget(button);
    m_buttons.append(button);
    m_buttonRow->show();
    return button;
}

QList<QPushButton *> ModalDialog::buttons() const
{
    return m_buttons;
}

// Finds the first button with exactly this text; null when there is none.
QPushButton *ModalDialog::button(const QString &text) const
{
    for (QPushButton *candidate : m_buttons) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

void ModalDialog::open()
{
    if (m_open || m_finished)
        return;
    m_open = true;
    openRegistry().append(this);
    // Remembered before the dialog takes the focus and before the page is disabled, since either
    // can move it. finish() gives it back.
    m_previousFocus = QApplication::focusWidget();
    fitToWindow();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // Needs m_open and the registry entry set above, because topDialog() counts only registered
    // dialogs that are open.
    blockBehindTopDialog(parentWidget());
}

QCoro::Task<QVariant> ModalDialog::exec()
{
    // Shares ownership, so the outcome survives the dialog. On a dialog that has already finished,
    // open() does nothing and the awaiter is ready at once with the stored answer.
    std::shared_ptr<Outcome> outcome = m_outcome;
    open();
    // Only the outcome may be touched after the wait: the dialog is gone by then.
    OutcomeAwaiter awaiter{outcome};
    QVariant answer = co_await awaiter;
    co_return answer;
}

void ModalDialog::resumeWaiters(const std::shared_ptr<Outcome> &outcome)
{
    std::vector<std::coroutine_handle<>> waiters;
    // Taking the list out leaves it empty, so no handle can be resumed twice.
    waiters.swap(outcome->waiters);
    // Resumed from the event loop, not from inside the click or key handler that
    // closed the dialog.
    for (std::coroutine_handle<> handle : waiters)
        QMetaObject::invokeMethod(
            qApp, [handle]() { handle.resume(); }, Qt::QueuedConnection);
}

void ModalDialog::done(const QVariant &result)
{
    if (m_finished)
        return;
    finish(result);
}

bool ModalDialog::requestBack()
{
    if (m_finished || !m_backAllowed)
        return false;
    if (m_backGuard && !m_backGuard())
        return false;
    finish(QVariant());
    return true;
}

bool ModalDialog::tapOutside()
{
    if (m_finished || !m_barrierDismissible)
        return false;
    finish(QVariant());
    return true;
}

// Oldest first, as registered; a null window selects the dialogs of all windows.
QList<ModalDialog *> ModalDialog::openDialogs(const QWidget *window)
{
    QList<ModalDialog *> result;
    for (const QPointer<ModalDialog> &dialog : openRegistry()) {
        if (dialog && dialog->isOpen() && (!window || dialog->parentWidget() == window))
            result.append(dialog);
    }
    return result;
}

ModalDialog *ModalDialog::topDialog(const QWidget *window)
{
    const QList<ModalDialog *> dialogs = openDialogs(window);
    return dialogs.isEmpty() ? nullptr : dialogs.last();
}

void ModalDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::withAlpha(AppColors::black, 138));
}

void ModalDialog::mousePressEvent(QMouseEvent *event)
{
    // Presses on the card that its controls did not take also arrive here and must not count as a
    // tap outside. Accepting the event either way keeps it from passing to the window.
    if (!m_card->geometry().contains(event->position().toPoint()))
        tapOutside();
    event->accept();
}

void ModalDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        requestBack();
        event->accept();
        return;
    }
    // Keys never reach the page behind a modal dialog.
    event->accept();
}

bool ModalDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The dialog is not in a layout of the window, so it has to follow the window's size itself.
    // Before open() this can be skipped, because open() measures again.
    if (watched == parentWidget() && event->type() == QEvent::Resize && m_open)
        fitToWindow();
    return QWidget::eventFilter(watched, event);
}

// Covers the window and places the card. Example: a centred card in a 1000 x 800 window, with
// content 400 wide, a narrower button row and parts 30, 100 and 40 high, is 448 wide and 40 + 170
// + 2 * 16 + 4 = 246 high, at (276, 277).
void ModalDialog::fitToWindow()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    const QSize available = window->size();
    int width = 0;
    if (m_placement == Placement::bottom) {
        width = qMin(available.width(), 640);
    } else {
        int wanted = 360;
        if (m_content)
            wanted = qMax(wanted, m_content->sizeHint().width() + 48);
        wanted = qMax(wanted, m_buttonRow->sizeHint().width() + 48);
        // The inner qMax keeps the upper bound from falling below the lower one: a window 300 wide
        // would allow 260, so the card stays at 280.
        width = qBound(cardMinWidth, wanted, qMax(cardMinWidth, qMin(cardMaxWidth, available.width() - windowMargin)));
    }
    m_card->setFixedWidth(width);
    // 48 is the card's left and right margin of 24 each.
    const int inner = width - 48;
    // Wrapped text grows taller as it gets narrower, so its height has to be asked for at the
    // inner width.
    auto heightOf = [inner](QWidget *widget) {
        return widget->hasHeightForWidth() ? widget->heightForWidth(inner) : widget->sizeHint().height();
    };
    int height = 24 + 16;
    int parts = 0;
    // Tests isHidden(), not isVisible(): open() measures before show(), when no row is visible
    // yet.
    if (!m_titleRow->isHidden()) {
        height += heightOf(m_titleRow);
        ++parts;
    }
    if (m_content) {
        height += heightOf(m_content);
        ++parts;
    }
    if (!m_buttonRow->isHidden()) {
        height += m_buttonRow->sizeHint().height();
        ++parts;
    }
    height += qMax(0, parts - 1) * m_cardLayout->spacing() + 4;
    // What is cut off here is taken from the scroll area, the only stretching part of the card, so
    // the title and buttons stay in view.
    height = qMin(height, available.height() - (m_placement == Placement::bottom ? windowMargin : windowMargin));
    const int x = (available.width() - width) / 2;
    const int y = m_placement == Placement::bottom ? available.height() - height : (available.height() - height) / 2;
    m_card->setGeometry(x, y, width, height);
}

// The flags are set first, so a done() or requestBack() arriving during the steps below is
// ignored. The signal goes out last, when the window is usable again and the dialog, deleted only
// later, still exists.
void ModalDialog::finish(const QVariant &result)
{
    m_finished = true;
    m_open = false;
    m_result = result;
    m_outcome->result = result;
    m_outcome->finished = true;
    resumeWaiters(m_outcome);
    openRegistry().removeAll(QPointer<ModalDialog>(this));
    hide();
    // Must come before the focus is restored, because a disabled widget cannot take it.
    blockBehindTopDialog(parentWidget());
    if (m_previousFocus && m_previousFocus->isVisible())
        m_previousFocus->setFocus(Qt::OtherFocusReason);
    deleteLater();
    Q_EMIT finished(result);
}

ModalDialog *ModalDialog::confirm(QWidget *context, const QString &title, const QString &message,
                                  const QString &cancelText, const QString &confirmText, const QString &confirmVariant,
                                  std::function<void()> onConfirm)
{
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(title);
    dialog->setMessage(message);
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(cancelText, QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    dialog->addButton(confirmText, confirmVariant, [guard, onConfirm = std::move(onConfirm)]() {
        // Closes first, so that onConfirm runs with the page enabled and its focus restored, and a
        // dialog it opens does not stack on this one.
        if (guard)
            guard->done(true);
        if (onConfirm)
            onConfirm();
    });
    dialog->open();
    return dialog;
}

// Brings the window's direct children in line with its current top dialog; disabling a child
// covers everything inside it. With dialogs A and then B open, A and the page are disabled; when B
// closes, A is enabled and the page stays blocked until A closes too.
void ModalDialog::blockBehindTopDialog(QWidget *window)
{
    if (!window)
        return;
    ModalDialog *top = topDialog(window);
    const QList<QWidget *> children = window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        // Notices float above everything and stay usable.
        if (qobject_cast<FloatingNotice *>(child))
            continue;
        const bool block = top && child != top;
        const bool blockedHere = child->property(blockedByDialogProperty).toBool();
        // A child that is already disabled for another reason gets no mark, so closing the dialog
        // does not enable it by mistake.
        if (block && !blockedHere && child->isEnabled()) {
            child->setProperty(blockedByDialogProperty, true);
            child->setEnabled(false);
        } else if (!block && blockedHere) {
            child->setProperty(blockedByDialogProperty, QVariant());
            child->setEnabled(true);
        }
    }
    if (top && !top->isAncestorOf(QApplication::focusWidget()) && QApplication::focusWidget() != top)
        top->setFocus(Qt::OtherFocusReason);
}

bool ModalDialog::focusNextPrevChild(bool next)
{
    QList<QWidget *> stops;
    // The focus chain is a ring through the whole window, so the walk ends on returning to this
    // dialog, and widgets outside it are filtered out.
    for (QWidget *widget = nextInFocusChain(); widget && widget != this; widget = widget->nextInFocusChain()) {
        if (isAncestorOf(widget) && widget->isVisibleTo(this) && widget->isEnabled()
            && (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy())
            stops.append(widget);
    }
    if (stops.isEmpty()) {
        // With nothing to stop at, the dialog keeps the focus itself. Returning true reports Tab
        // as handled, so the focus does not move on to the page.
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    QWidget *current = QApplication::focusWidget();
    const int index = stops.indexOf(current);
    int target = 0;
    if (index < 0)
        target = next ? 0 : int(stops.size()) - 1;
    else
        target = int((index + (next ? 1 : stops.size() - 1)) % stops.size());
    stops.at(target)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}
