#pragma once

class QWidget;

// A widget made later than its neighbours joins the end of its window's Tab chain. For
// a part built when it is first needed (a panel, a strip), this puts it and its
// controls back where the layout shows them: just before `next`, in their own order.
void placeBeforeInFocusChain(QWidget *part, QWidget *next);
