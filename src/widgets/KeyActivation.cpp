#include "widgets/KeyActivation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace {

KeyActivation *g_installed = nullptr;

} // namespace

KeyActivation *KeyActivation::install()
{
    if (g_installed)
        return g_installed;
    g_installed = new KeyActivation;
    g_installed->setParent(qApp);
    qApp->installEventFilter(g_installed);
    return g_installed;
}

KeyActivation::~KeyActivation()
{
    if (g_installed == this)
        g_installed = nullptr;
}

bool KeyActivation::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    auto *button = qobject_cast<QAbstractButton *>(watched);
    // Only the key's own delivery to the focused button: the same event passes the
    // filter again on its way up to the parents when the button ignores it.
    if (!button || button != QApplication::focusWidget() || !button->isEnabled())
        return false;
    if (!key->isAutoRepeat())
        button->click();
    return true;
}
