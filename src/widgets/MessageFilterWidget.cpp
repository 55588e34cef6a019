/*
 * Two filters drive the panel: m_given, the one it was handed, and m_filter, the copy being
 * edited. Typing and chip clicks replace m_filter with a changed copy, and showEdited() then sets
 * the chips and the status line from it, so the filter, not the buttons, decides what is shown.
 * reset() sets both filters at once and serves a newly given filter as well as a discard.
 * confirm() hands out m_filter but leaves m_given alone, so filter() returns the confirmed filter
 * only once the owner passes it back in.
 */
#include "widgets/MessageFilterWidget.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/Icons.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// type added without a text. A value outside the enum gets no text.
QString chipText(const AppLocalizations &l10n, MessageFilterType type)
{
    switch (type) {
    case MessageFilterType::all:
        return l10n.all();
    case MessageFilterType::text:
        return l10n.text();
    case MessageFilterType::image:
        return l10n.image();
    case MessageFilterType::video:
        return l10n.video();
    case MessageFilterType::document:
        return l10n.document();
    }
    return {};
}

} // namespace

MessageFilterWidget::MessageFilterWidget(MessageFilter filter, QWidget *parent)
    : QFrame(parent), m_given(filter), m_filter(filter)
{
    const AppLocalizations &l10n = AppLocalizations::of(parent ? static_cast<QObject *>(parent) : this);
    setObjectName(QStringLiteral("messageFilterPanel"));
    setAccessibleName(l10n.messageFilter());
    // The object names set below are the selectors used here, so renaming a widget drops its
    // style. The colours go in through one arg() call, which fills all the places in a single
    // pass.
    setStyleSheet(
        QStringLiteral(
            "#messageFilterPanel { background: white; border-bottom: 1px solid %1; }"
            "QToolButton#filterChip { border: 1px solid %1; border-radius: 14px; padding: 4px 12px; background: %2;"
            " color: %3; }"
            "QToolButton#filterChip:checked { background: %4; border-color: %5; color: %5; font-weight: 600; }"
            "QLineEdit { border: 1px solid %1; border-radius: 8px; padding: 6px 8px; background: %2; }"
            "QPushButton#filterCancel { border: 1px solid %1; border-radius: 8px; padding: 6px 16px; background: white; }"
            "QPushButton#filterConfirm { border: none; border-radius: 8px; padding: 6px 16px; background: %5;"
            " color: white; font-weight: 600; }")
            .arg(AppColors::css(AppColors::border), AppColors::css(AppColors::fieldFill),
                 AppColors::css(AppColors::textPrimary), AppColors::css(AppColors::withOpacity(AppColors::brand, 0.1)),
                 AppColors::css(AppColors::brand)));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(10);

    auto *titleRow = new QHBoxLayout;
    auto *icon = new QLabel(this);
    icon->setPixmap(
        Icons::pixmap(QStringLiteral("filter_list"), AppColors::color(AppColors::brand), 20, devicePixelRatioF()));
    titleRow->addWidget(icon);
    auto *title = new QLabel(l10n.messageFilter(), this);
    title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 15px;"));
    titleRow->addWidget(title, 1);
    m_close = new QToolButton(this);
    m_close->setIcon(Icons::icon(QStringLiteral("close"), AppColors::color(AppColors::textSecondary)));
    m_close->setToolTip(l10n.close());
    m_close->setAccessibleName(l10n.close());
    m_close->setAutoRaise(true);
    connect(m_close, &QToolButton::clicked, this, &MessageFilterWidget::discardAndClose);
    titleRow->addWidget(m_close);
    layout->addLayout(titleRow);

    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(l10n.searchMessagesOrFiles());
    m_search->setAccessibleName(l10n.searchMessagesOrFiles());
    m_search->setClearButtonEnabled(true);
    m_search->addAction(Icons::icon(QStringLiteral("search"), AppColors::color(AppColors::textFaint)),
                        QLineEdit::LeadingPosition);
    // Set before textChanged is connected: the handler calls showEdited(), which needs m_status,
    // and that label is still null at this point.
    m_search->setText(m_filter.searchKeyword());
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_filter = m_filter.copyWithSearchKeyword(text);
        showEdited();
    });
    layout->addWidget(m_search);

    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    // A chip's place in m_chips is its type's integer value. chip() and showEdited() look chips up
    // that way, so the enum has to run from 0 to typeCount - 1 without gaps.
    for (int index = 0; index < MessageFilter::typeCount; ++index) {
        const auto type = MessageFilterType(index);
        auto *chip = new QToolButton(this);
        chip->setObjectName(QStringLiteral("filterChip"));
        chip->setText(chipText(l10n, type));
        chip->setAccessibleName(chip->text());
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        // clicked comes from the user (or click()), not from setChecked(), so showEdited() can set
        // the chips without coming back here. Clicking the chip that is already on unchecks it,
        // and showEdited() checks it again.
        connect(chip, &QToolButton::clicked, this, [this, type]() {
            m_filter = m_filter.copyWithType(type);
            showEdited();
        });
        chips->addWidget(chip);
        m_chips.append(chip);
    }
    chips->addStretch(1);
    layout->addLayout(chips);

    auto *bottom = new QHBoxLayout;
    m_status = new QLabel(this);
    m_status->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(AppColors::css(AppColors::textSecondary)));
    bottom->addWidget(m_status, 1);
    m_cancel = new QPushButton(l10n.cancel(), this);
    m_cancel->setObjectName(QStringLiteral("filterCancel"));
    connect(m_cancel, &QPushButton::clicked, this, &MessageFilterWidget::discardAndClose);
    bottom->addWidget(m_cancel);
    m_confirm = new QPushButton(l10n.confirm(), this);
    m_confirm->setObjectName(QStringLiteral("filterConfirm"));
    connect(m_confirm, &QPushButton::clicked, this, &MessageFilterWidget::confirm);
    bottom->addWidget(m_confirm);
    layout->addLayout(bottom);

    showEdited();
}

void MessageFilterWidget::setFilter(const MessageFilter &filter)
{
    // Compared with the given filter, not the edited one: if "a" was given and "ab" has been
    // typed, another call with "a" returns here and "ab" stays.
    if (filter == m_given)
        return;
    reset(filter);
}

void MessageFilterWidget::reset(const MessageFilter &filter)
{
    // discardAndClose() passes m_given itself by reference. This line then assigns it to itself,
    // and the next one is what drops the edits.
    m_given = filter;
    m_filter = filter;
    // setText() would otherwise emit textChanged and run the edit handler in the middle of the
    // reset.
    const QSignalBlocker blocker(m_search);
    m_search->setText(filter.searchKeyword());
    showEdited();
}

void MessageFilterWidget::showEdited()
{
    for (int index = 0; index < m_chips.size(); ++index)
        m_chips.at(index)->setChecked(index == int(m_filter.type()));
    const AppLocalizations &l10n = AppLocalizations::of(this);
    m_status->setText(m_filter.hasActiveFilters() ? l10n.filterActive() : l10n.filterInactive());
}

void MessageFilterWidget::discardAndClose()
{
    // The edits go before the signal, so whoever handles closeRequested already finds the panel
    // back at the given filter. filterChanged is not emitted on this path.
    reset(m_given);
    Q_EMIT closeRequested();
}

void MessageFilterWidget::keyPressEvent(QKeyEvent *event)
{
    // Escape with a modifier is left to the base class, as is every other key.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        discardAndClose();
        return;
    }
    QFrame::keyPressEvent(event);
}

void MessageFilterWidget::confirm()
{
    // Emitted even when nothing was edited, and before closeRequested, so the receiver has the
    // filter by the time it closes the panel.
    Q_EMIT filterChanged(m_filter);
    Q_EMIT closeRequested();
}
