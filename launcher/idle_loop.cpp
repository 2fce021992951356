#include "launcher/idle_loop.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/console.h"

namespace kivrel::launcher {

namespace {
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
  g_interrupted = 1;
}
}  // namespace

void run_idle_loop() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  console::print("Running... (waiting for Ctrl+C)");
  while (g_interrupted == 0) {
    // The signal cuts the sleep short on the main thread; on another thread it is seen here
    // within the step.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  g_interrupted = 0;
  console::print();
  console::print();
  console::print("Shutting down Selvarin...");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  console::print("✓ Selvarin stopped");
}

}  // namespace kivrel::launcher
