#pragma once

#include "models/ScreenNotice.h"
#include "screens/ScreenNotices.h"
#include "widgets/Navigator.h"

#include <QObject>
#include <QWidget>

// What every screen over a state object does with it: takes it over unless it already
// has an owner (a test that drives the state keeps it), shows its notices as the
// window's floating notice, and closes when the state asks to (where it can). Called
// first in the constructor: the state is then the screen's first child, deleted before
// the widgets that show it.
template <typename State>
void adoptScreenState(QWidget *screen, State *state)
{
    if (!state->parent())
        state->setParent(screen);
    QObject::connect(state, &State::notice, screen,
                     [screen](const ScreenNotice &notice) { showScreenNotice(screen, notice); });
    if constexpr (requires { &State::closeRequested; })
        QObject::connect(state, &State::closeRequested, screen, [screen]() { Navigator::closeScreen(screen); });
}
