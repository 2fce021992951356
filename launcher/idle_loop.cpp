#include "launcher/idle_loop.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/console.h"
#include "launcher/query_server_host.h"

namespace kivrel::launcher {

namespace {
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) {
  g_interrupted = 1;
}
}  // namespace

void print_running_block(std::string_view first_bullet) {
  const std::string rule(60, '=');
  console::print();
  console::print(rule);
  console::print("Selvarin is now running!");
  console::print(rule);
  console::print();
  console::print(first_bullet);
  console::print("• Close this window to stop Selvarin");
  console::print("• Press Ctrl+C to stop Selvarin");
  console::print();
}

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool take_interrupt() {
  if (g_interrupted == 0) return false;
  g_interrupted = 0;
  return true;
}

void release_interrupts() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  g_interrupted = 0;
}

void run_idle_loop() {
  catch_interrupts();
  console::print("Running... (waiting for Ctrl+C)");
  while (!take_interrupt()) {
    // The signal cuts the sleep short on the main thread; on another thread it is seen here
    // within the step.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  console::print();
  console::print();
  console::print("Shutting down Selvarin...");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Requests in flight finish before the process's own state goes away.
  stop_query_servers();
  std::this_thread::sleep_until(until);
  console::print("✓ Selvarin stopped");
}

}  // namespace kivrel::launcher
