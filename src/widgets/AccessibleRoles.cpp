#include "widgets/AccessibleRoles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

// Asked once per class name along the object's class chain, most derived first.
QAccessibleInterface *roleFactory(const QString &className, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (className == QLatin1String("ModalDialog"))
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    if (className == QLatin1String("FloatingNotice") || className == QLatin1String("LiveAnnouncer"))
        return new QAccessibleWidget(widget, QAccessible::AlertMessage);
    // Every child widget, hidden or not, each asked for with its index checked (see
    // ScrollArea.h): the role Qt gives scroll areas.
    if (className == QLatin1String("ScrollArea"))
        return new QAccessibleWidget(widget, QAccessible::Client);
    return nullptr;
}

} // namespace

namespace AccessibleRoles {

void ensureInstalled()
{
    static const bool installed = []() {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    (void)installed;
}

void announceAlert(QWidget *widget)
{
    if (!widget)
        return;
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace AccessibleRoles
