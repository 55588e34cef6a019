/*
 * Builds a modal from a ring and a wrapping label, opens it in the constructor and keeps only a
 * guarded pointer to it. Moving hands that pointer on and empties the source, so one handle at a
 * time ends the dialog, at the latest in its destructor.
 */
#include "widgets/ProgressDialog.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "widgets/ProgressRing.h"

#include <QHBoxLayout>
#include <QLabel>

ProgressDialog::ProgressDialog(QWidget *context, const QString &text, const QString &title, const QColor &ringColor)
{
    auto *dialog = new ModalDialog(context);
    dialog->setBarrierDismissible(false);
    dialog->setBackAllowed(false);
    if (!title.isEmpty())
        dialog->setTitle(title);
    auto *content = new QWidget;
    auto *layout = new QHBoxLayout(content);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(16);
    layout->addWidget(new ProgressRing(ringColor.isValid() ? ringColor : AppColors::color(AppColors::brand), 32, 3.5));
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setFont(AppTheme::font(TextStyle::bodyLarge));
    layout->addWidget(label, 1);
    dialog->setContent(content);
    dialog->setAccessibleName(title.isEmpty() ? text : title);
    dialog->open();
    m_dialog = dialog;
}

ProgressDialog::~ProgressDialog()
{
    close();
}

ProgressDialog::ProgressDialog(ProgressDialog &&other) noexcept : m_dialog(std::move(other.m_dialog))
{
    other.m_dialog = nullptr;
}

ProgressDialog &ProgressDialog::operator=(ProgressDialog &&other) noexcept
{
    // Without this test a self-move would close the very dialog the handle is meant to keep.
    if (this != &other) {
        close();
        m_dialog = std::move(other.m_dialog);
        other.m_dialog = nullptr;
    }
    return *this;
}

void ProgressDialog::close()
{
    // The QPointer is null once the dialog has been deleted elsewhere, so done() is not called on
    // a dead object.
    if (m_dialog)
        m_dialog->done();
    m_dialog = nullptr;
}
