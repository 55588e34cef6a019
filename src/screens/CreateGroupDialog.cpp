/*
 * Builds a modal form with a group name and an optional description, and turns its input into one
 * creation request. The create button and Return in the name field both lead to the same submit
 * coroutine, while cancel just closes the form. Submitting checks the name, closes the dialog and
 * only then awaits the creation, so the result is reported on the context widget.
 */
#include "screens/CreateGroupDialog.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "widgets/FloatingNotice.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QLabel *fieldLabel(const QString &text, QWidget *buddy)
{
    auto *label = new QLabel(text);
    label->setFont(AppTheme::fontOf(12, 500));
    AppTheme::setTextColour(label, AppColors::textSecondary);
    label->setBuddy(buddy);
    return label;
}

} // namespace

CreateGroupDialog::CreateGroupDialog(QWidget *context, Actions actions)
    : ModalDialog(context), m_actions(std::move(actions)), m_context(context)
{
    const AppLocalizations &l10n = AppLocalizations::of(context);
    setBarrierDismissible(true);
    setTitle(l10n.createGroup());

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_name = new QLineEdit;
    m_name->setPlaceholderText(l10n.groupNameHint());
    m_name->setAccessibleName(l10n.groupName());
    layout->addWidget(fieldLabel(l10n.groupName(), m_name));
    layout->addWidget(m_name);
    layout->addSpacing(10);
    m_description = new QPlainTextEdit;
    m_description->setPlaceholderText(l10n.groupDescriptionHint());
    m_description->setAccessibleName(l10n.groupDescriptionOptional());
    // Tab moves on to the next control instead of inserting a tab character into the text.
    m_description->setTabChangesFocus(true);
    // Up to two lines of text.
    const int lineHeight = QFontMetrics(m_description->font()).lineSpacing();
    // With a line spacing of 16, for example, the height is 2 * 16 + 30 = 62 pixels.
    m_description->setFixedHeight(2 * lineHeight + 30);
    layout->addWidget(fieldLabel(l10n.groupDescriptionOptional(), m_description));
    layout->addWidget(m_description);
    setContent(content);

    QPointer<CreateGroupDialog> self(this);
    addButton(l10n.cancel(), QStringLiteral("textGrey"), [self]() {
        if (self)
            self->done();
    });
    addButton(l10n.createGroup(), QStringLiteral("raised"), [self]() {
        if (self)
            self->submit();
    });
    connect(m_name, &QLineEdit::returnPressed, this, [self]() {
        if (self)
            self->submit();
    });
    // The focus request waits for the event loop, as the dialog is still under construction here.
    QTimer::singleShot(0, m_name, [name = QPointer<QLineEdit>(m_name)]() {
        if (name)
            name->setFocus(Qt::OtherFocusReason);
    });
}

// The callers drop the returned task: a QCoro task starts at once and runs on without being
// awaited.
QCoro::Task<> CreateGroupDialog::submit()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const QString name = m_name->text().trimmed();
    // A name of spaces only trims to empty too; the dialog then stays open with its input kept.
    if (name.isEmpty()) {
        Notices::plain(this, l10n.pleaseEnterGroupName());
        co_return;
    }
    const QString description = m_description->toPlainText().trimmed();
    // The outcome is told on the page behind, since the dialog is gone by then.
    QPointer<QWidget> context = m_context;
    // Copied into the coroutine frame before done(), because members must not be touched after it.
    const Actions actions = m_actions;
    done(true);
    QCoro::Task<bool> creating = actions.createGroup(name, description);
    const bool created = co_await creating;
    // Null if the page went away during the wait; the outcome is then dropped silently.
    QWidget *target = context.data();
    if (!target)
        co_return;
    if (created) {
        Notices::plain(target, l10n.groupCreatedSuccessfully(name));
        co_return;
    }
    // A missing callback, no message and an empty message all fall back to the general failure
    // text.
    const std::optional<QString> error = actions.errorMessage ? actions.errorMessage() : std::nullopt;
    Notices::plain(target, error && !error->isEmpty() ? *error : l10n.createGroupFailed());
}
