#pragma once

#include <QWidget>

// What a list shows when it has nothing: a large faint icon with a short text below,
// centred (with room above and below when given stretch).
class EmptyState : public QWidget
{
public:
    EmptyState(const QString &icon, int iconSize, const QString &text, bool stretch, QWidget *parent = nullptr);
};
