#pragma once

#include <QObject>

// Enter activates the focused button as Space does. Qt gives Enter to a focused push
// button only inside a QDialog, and never to tool buttons or our own buttons (the group
// rows, the connection indicator); keyboard users expect both keys everywhere. A
// repeat of a held key does not activate again, and a key with Control, Alt or Meta
// held is left alone (shortcuts). Escape is not handled here: dialogs, sheets and menus
// close themselves on it.
class KeyActivation : public QObject
{
    Q_OBJECT
public:
    // Installs the handling for the whole application (once; later calls answer the one
    // in force). It lasts until deleted.
    static KeyActivation *install();
    ~KeyActivation() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    KeyActivation() = default;
};
