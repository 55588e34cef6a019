#pragma once

#include "widgets/ModalDialog.h"

#include <optional>

class QLineEdit;
class QPlainTextEdit;

// The create-group dialog of the home screen's sidebar: a name (required) and an
// optional description. A blank name keeps the dialog open with a notice; otherwise
// the dialog closes and the group is created, and the outcome is told on the page
// behind it.
class CreateGroupDialog : public ModalDialog
{
    Q_OBJECT
public:
    struct Actions
    {
        // Answers whether the server created the group.
        std::function<QCoro::Task<bool>(QString name, QString description)> createGroup;
        // The notifier's last failure text, if any.
        std::function<std::optional<QString>()> errorMessage;
    };

    CreateGroupDialog(QWidget *context, Actions actions);

    QLineEdit *nameField() const { return m_name; }
    QPlainTextEdit *descriptionField() const { return m_description; }

    // The create button's action.
    QCoro::Task<> submit();

private:
    Actions m_actions;
    QPointer<QWidget> m_context;
    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_description = nullptr;
};
