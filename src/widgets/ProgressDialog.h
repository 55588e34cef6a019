#pragma once

#include "widgets/ModalDialog.h"

#include <QColor>
#include <QPointer>
#include <QString>

// A waiting dialog: a spinner and a line of text, no buttons, not closed by a tap
// outside nor by the back action. Whoever opens it holds the handle and closes exactly
// this dialog when the work is done, whatever else has been opened above it meanwhile.
class ProgressDialog
{
public:
    ProgressDialog() = default;
    // Opens the dialog at once over the context's window.
    ProgressDialog(QWidget *context, const QString &text, const QString &title = {}, const QColor &ringColor = {});
    ~ProgressDialog();
    ProgressDialog(ProgressDialog &&other) noexcept;
    ProgressDialog &operator=(ProgressDialog &&other) noexcept;
    ProgressDialog(const ProgressDialog &) = delete;
    ProgressDialog &operator=(const ProgressDialog &) = delete;

    // Closes this dialog if it is still open; safe to call more than once.
    void close();
    bool isOpen() const { return m_dialog && m_dialog->isOpen(); }
    ModalDialog *dialog() const { return m_dialog.data(); }

private:
    QPointer<ModalDialog> m_dialog;
};
