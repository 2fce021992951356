#pragma once

// The start-up splash: a borderless, always-on-top window shown while the program starts,
// only when a display is available (none otherwise, silently).
namespace kivrel::launcher {

// Starts the splash thread when DISPLAY is set; the thread never keeps the process alive.
void start_splash();

// Body of the splash thread: creates the window and runs its event loop until it is closed.
// Any failure ends the thread silently.
void _run_splash_window();

// Asks the splash thread to destroy its window at the next turn of its loop. Safe to call any
// number of times, from any thread; called right before a page opens in the browser.
void _close_splash();

}  // namespace kivrel::launcher
