#pragma once

// Threads kept for work that must not take the CPU from the window (decoding pictures
// for the message list while it scrolls).
namespace ThreadPriority {

// The nice value such a thread runs at on Linux: a tenth of the window thread's share
// when both want the processor, so the window's thread runs as soon as it wakes.
constexpr int backgroundNice = 10;

// Lowers the calling thread to backgroundNice (never raises it). Without privileges a
// thread cannot be raised again, so call it only on threads kept for such work. Does
// nothing where threads have no nice value of their own.
void lowerCurrentThread();

// The calling thread's nice value (0 where there is none).
int currentNice();

} // namespace ThreadPriority
