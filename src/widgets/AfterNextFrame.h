#pragma once

#include <functional>

class QWidget;

// Runs a step once a widget has drawn its next frame, about a frame's time after the
// paint, so the frame is on screen and what it left for the next turns of the event loop
// has run before the step starts. A hidden widget, or
// one whose window draws nothing within `limitMs` (minimised, covered), runs it then
// instead. The step is dropped when the widget goes before it ran.
void runAfterNextFrame(QWidget *widget, std::function<void()> step, int limitMs = 200);
// The same right after the widget's next paint, on the next turn of the event loop. A
// widget not shown yet waits for its first paint (a screen built before its window
// shows), within the same limit.
void runAfterNextPaint(QWidget *widget, std::function<void()> step, int limitMs = 200);
