#pragma once

#include "models/MessageFilter.h"

#include <QFrame>
#include <QList>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// The filter panel above the message list: a title with a close icon, the search
// field, one chip per kind of message, a line saying whether the edited filter narrows
// anything, and cancel and confirm. It edits a copy of the filter it was given; confirm
// hands the copy on (filterChanged, then closeRequested); cancel, the close icon and
// Escape discard the edits and close.
class MessageFilterWidget : public QFrame
{
    Q_OBJECT
public:
    explicit MessageFilterWidget(MessageFilter filter, QWidget *parent = nullptr);

    // A rebuild with another filter: the edits give way to it when it differs.
    void setFilter(const MessageFilter &filter);
    // The panel shown anew: it starts from the filter, whatever was edited before.
    void reset(const MessageFilter &filter);
    // Closing without confirming: the edits are discarded, then closeRequested.
    void discardAndClose();
    MessageFilter filter() const { return m_given; }
    // The filter being edited.
    MessageFilter editedFilter() const { return m_filter; }

    QLineEdit *searchField() const { return m_search; }
    QToolButton *chip(MessageFilterType type) const { return m_chips.value(int(type)); }
    QToolButton *closeButton() const { return m_close; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }
    QLabel *statusLabel() const { return m_status; }

Q_SIGNALS:
    void filterChanged(const MessageFilter &filter);
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showEdited();
    void confirm();

    MessageFilter m_given;
    MessageFilter m_filter;
    QLineEdit *m_search = nullptr;
    QList<QToolButton *> m_chips;
    QToolButton *m_close = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_confirm = nullptr;
};
