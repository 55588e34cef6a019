/*
 * Puts a coloured bar into a window as a direct child, centred near the bottom edge, and removes
 * it after a time or once its action is pressed. The Notices helpers and the text overload of
 * show() fill in options and end in the show() that takes NoticeOptions, which retires the notice
 * found by current(), then builds, places and shows the new one and starts its timer. The
 * m_dismissed flag ties these together: dismiss() sets it, and current() skips notices that carry
 * it while they wait for deletion. An event filter on the window runs place() again when the
 * window is resized.
 */
#include "widgets/FloatingNotice.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/Clock.h"
#include "widgets/AccessibleRoles.h"
#include "utils/DisplayText.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int edgeMargin = 16;
constexpr int maxWidth = 560;

} // namespace

QColor FloatingNotice::toneColor(NoticeTone tone)
{
    switch (tone) {
    case NoticeTone::plain:
        return AppColors::color(AppColors::noticePlain);
    case NoticeTone::error:
        return AppColors::color(AppColors::red);
    case NoticeTone::warning:
        return AppColors::color(AppColors::orange);
    case NoticeTone::success:
        return AppColors::color(AppColors::green);
    case NoticeTone::info:
        return AppColors::color(AppColors::blue);
    }
    // Reached only by a value outside the enumerators, since each of those returns above.
    return AppColors::color(AppColors::noticePlain);
}

// The window owns the notice, which deletes itself after dismissal, so a caller that keeps the
// answer needs a QPointer.
FloatingNotice *FloatingNotice::show(QWidget *context, const NoticeOptions &options)
{
    QWidget *window = context ? context->window() : nullptr;
    if (!window)
        return nullptr;
    // The old notice is marked at once but deleted later, so both objects can exist for a moment
    // while current() already passes over the old one.
    if (FloatingNotice *previous = current(window))
        previous->dismiss();
    auto *notice = new FloatingNotice(window, options);
    notice->place();
    // The static show() overloads hide QWidget::show(), so the base class has to be named. Placing
    // comes first so that the bar does not appear at a default position.
    notice->QFrame::show();
    notice->raise();
    AccessibleRoles::announceAlert(notice);
    QPointer<FloatingNotice> guard(notice);
    // A negative duration becomes 0. If the notice was dismissed earlier, the guard is null or
    // dismiss() returns early.
    Clock::singleShot(qMax(0, options.durationMs), notice, [guard]() {
        if (guard)
            guard->dismiss();
    });
    return notice;
}

FloatingNotice *FloatingNotice::show(QWidget *context, const QString &text, NoticeTone tone, int durationMs)
{
    NoticeOptions options;
    options.text = text;
    options.tone = tone;
    options.durationMs = durationMs;
    return show(context, options);
}

FloatingNotice *FloatingNotice::current(const QWidget *context)
{
    const QWidget *window = context ? context->window() : nullptr;
    if (!window)
        return nullptr;
    // Looked up among the window's children rather than remembered: a remembered
    // pointer dangles once a dismissed notice has been deleted.
    const QList<FloatingNotice *> notices =
        window->findChildren<FloatingNotice *>(QString(), Qt::FindDirectChildrenOnly);
    // Raised widgets move to the end of the child list, so walking backwards meets the newest
    // notice first.
    for (auto it = notices.crbegin(); it != notices.crend(); ++it) {
        if (!(*it)->m_dismissed)
            return *it;
    }
    return nullptr;
}

FloatingNotice::FloatingNotice(QWidget *window, const NoticeOptions &options) : QFrame(window), m_options(options)
{
    AccessibleRoles::ensureInstalled();
    m_background = options.background.isValid() ? options.background : toneColor(options.tone);
    // The name must match the selectors below, or neither the frame nor its labels get their
    // colours.
    setObjectName(QStringLiteral("floatingNotice"));
    // The notice's own texts are white whatever its colour.
    setStyleSheet(
        AppTheme::styleSheet(QStringLiteral("QFrame#floatingNotice"), {.background = m_background, .radius = 8})
        + AppTheme::styleSheet(QStringLiteral("QFrame#floatingNotice QLabel"),
                               {.text = AppColors::color(AppColors::white), .background = Qt::transparent}));
    // Failure texts can carry what a server sent; wrapping megabytes would hold the window.
    const QString text = DisplayText::block(options.text);
    // The label and the accessible name share this processed text, while text() still answers the
    // string as passed in.
    setAccessibleName(text);
    setAccessibleDescription(QStringLiteral("notice"));
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 3);
    shadow->setColor(AppColors::withAlpha(AppColors::black, 70));
    setGraphicsEffect(shadow);

    auto *layout = new QHBoxLayout(this);
    // The right margin is 8 because the action button brings 8 of its own padding, 16 together;
    // without a button it is set to 16 below.
    layout->setContentsMargins(16, 12, 8, 12);
    layout->setSpacing(8);
    if (!options.iconName.isEmpty()) {
        auto *icon = new QLabel(this);
        icon->setPixmap(Icons::pixmap(options.iconName, Qt::white, 20, devicePixelRatioF()));
        layout->addWidget(icon, 0, Qt::AlignVCenter);
    }
    m_label = new QLabel(text, this);
    m_label->setWordWrap(true);
    m_label->setFont(AppTheme::fontOf(14, 400));
    layout->addWidget(m_label, 1);
    if (!options.actionLabel.isEmpty()) {
        m_actionButton = new QPushButton(options.actionLabel, this);
        m_actionButton->setCursor(Qt::PointingHandCursor);
        AppTheme::setStyle(m_actionButton, {.text = AppColors::color(AppColors::noticeAction),
                                            .background = Qt::transparent,
                                            .padding = QMargins(8, 4, 8, 4),
                                            .fontWeight = 600,
                                            .hoverBackground = AppColors::withAlpha(AppColors::white, 30)});
        connect(m_actionButton, &QPushButton::clicked, this, [this]() {
            // Copied to the stack so that the action stays callable even if running it destroys
            // the window and this notice. Dismissing first leaves the action free to show a notice
            // of its own.
            auto action = m_options.action;
            dismiss();
            if (action)
                action();
        });
        layout->addWidget(m_actionButton);
    } else {
        layout->setContentsMargins(16, 12, 16, 12);
    }
    // A child gets no event of its own when its parent is resized, so the window has to be
    // watched.
    window->installEventFilter(this);
}

// The timer, the action button and a replacing notice can each call this; the first call counts.
// Deletion is deferred because the call may come from a click on the notice's own button, whose
// handler is still running.
void FloatingNotice::dismiss()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    hide();
    deleteLater();
}

bool FloatingNotice::eventFilter(QObject *watched, QEvent *event)
{
    // The window already has its new size when this event arrives, so place() can read it; the
    // event then goes on as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QFrame::eventFilter(watched, event);
}

void FloatingNotice::place()
{
    QWidget *window = parentWidget();
    if (!window)
        return;
    // A window 1000 wide gives min(560, 968) = 560 and x = 220; one 400 wide gives 368 and x = 16.
    const int width = qMin(maxWidth, window->width() - 2 * edgeMargin);
    // The label wraps, so the height depends on the width; the size hint serves when the layout
    // gives no such height. A bar 48 high in a window 600 high lands at y = 536.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((window->width() - width) / 2, window->height() - edgeMargin - height, width, height);
}

namespace Notices {

FloatingNotice *plain(QWidget *context, const QString &text, int durationMs)
{
    return FloatingNotice::show(context, text, NoticeTone::plain, durationMs);
}

FloatingNotice *error(QWidget *context, const QString &text, int durationMs)
{
    return FloatingNotice::show(context, text, NoticeTone::error, durationMs);
}

FloatingNotice *warning(QWidget *context, const QString &text, int durationMs)
{
    return FloatingNotice::show(context, text, NoticeTone::warning, durationMs);
}

// The default times stand on the declarations: a bare call shows success for 2000 ms, but errors,
// warnings and information for 3000.
FloatingNotice *success(QWidget *context, const QString &text, int durationMs)
{
    return FloatingNotice::show(context, text, NoticeTone::success, durationMs);
}

FloatingNotice *info(QWidget *context, const QString &text, int durationMs)
{
    return FloatingNotice::show(context, text, NoticeTone::info, durationMs);
}

} // namespace Notices
