#pragma once

#include "models/ScreenNotice.h"

#include <QString>

#include <functional>

class FloatingNotice;
class QWidget;

// Shows a screen state's notice as the window's floating notice, with an action button
// when actionLabel is not empty.
FloatingNotice *showScreenNotice(QWidget *context, const ScreenNotice &notice, const QString &actionLabel = {},
                                 std::function<void()> action = {});
