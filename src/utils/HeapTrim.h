#pragma once

// Hands freed heap memory back to the system. After a long conversation is let go its
// thousands of small blocks stay with the process unless the heap is trimmed, but a trim
// holds the event loop's every allocation while it walks the heap (tens of milliseconds
// after 100,000 messages): run amid a sync it holds up the window, and amid a scroll it
// drops frames. So trims wait until the store has been quiet for a few seconds and the
// screen has been still for a second; a view that moves (the message list scrolling)
// calls hold(). Every function may be called from any thread; the trim itself runs on
// the thread pool.
namespace HeapTrim {

// The screen moved: a trim waits until it has been still for a second.
void hold();
// A trim would wait for the screen now.
bool held();
// Trims done in this process (for tests).
int trims();
// Trims now, or once the screen has been still long enough (asking again then).
void trimWhenStill();
// Trims when nothing has asked for a trim for a few seconds (and the screen is still).
void trimWhenQuiet();

} // namespace HeapTrim
