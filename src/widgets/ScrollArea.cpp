#include "widgets/ScrollArea.h"

#include "widgets/AccessibleRoles.h"

ScrollArea::ScrollArea(QWidget *parent) : QScrollArea(parent)
{
    // Before the first look of a reader: the interface comes from the role factory.
    AccessibleRoles::ensureInstalled();
}
