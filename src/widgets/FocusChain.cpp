#include "widgets/FocusChain.h"

#include <QList>
#include <QWidget>

void placeBeforeInFocusChain(QWidget *part, QWidget *next)
{
    if (!part || !next || part == next || part->isAncestorOf(next))
        return;
    // The part's controls follow it in the chain, made after it as they were.
    QList<QWidget *> controls;
    for (QWidget *widget = part->nextInFocusChain(); widget != part && part->isAncestorOf(widget);
         widget = widget->nextInFocusChain()) {
        if (widget->focusPolicy() != Qt::NoFocus)
            controls.append(widget);
    }
    QWidget *before = next->previousInFocusChain();
    if (controls.isEmpty() || before == part || part->isAncestorOf(before))
        return;
    // Qt orders only widgets that take the focus; the one before `next` may take none (a
    // viewport, the window itself), so for the moment it does.
    const Qt::FocusPolicy policy = before->focusPolicy();
    if (policy == Qt::NoFocus)
        before->setFocusPolicy(Qt::TabFocus);
    QWidget *after = before;
    for (QWidget *control : std::as_const(controls)) {
        QWidget::setTabOrder(after, control);
        after = control;
    }
    if (policy == Qt::NoFocus)
        before->setFocusPolicy(policy);
}
