#pragma once

#include "models/ScreenNotice.h"

class FloatingNotice;
class QWidget;

// Shows a screen state's notice as the window's floating notice.
FloatingNotice *showScreenNotice(QWidget *context, const ScreenNotice &notice);
