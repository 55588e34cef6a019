#pragma once

#include <QScrollArea>

// The scroll area every screen uses. Its accessible children are all its child widgets
// (the viewport and both scroll bar containers, shown or not), so their number does not
// change while a scroll bar shows or hides. Qt's own interface for scroll areas lists
// only the visible scroll bars and takes a reader's index unchecked: a screen reader that
// counted the children before a layout hid a scroll bar (as the first layouts of a
// screen do) asked past the end of that list, and the client crashed.
class ScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit ScrollArea(QWidget *parent = nullptr);
};
