#include "launcher/idle_loop.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "foundation/console.h"
#include "foundation/interrupts.h"
#include "launcher/query_server_host.h"
#include "outlook/display.h"

namespace kivrel::launcher {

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

namespace {
// Held between catch_interrupts() and release_interrupts(): the waits act on a signal.
std::optional<interrupts::InterruptScope> g_wait_scope;
}  // namespace

void catch_interrupts() {
  interrupts::install();
  if (!g_wait_scope) g_wait_scope.emplace();
}

bool take_interrupt() {
  if (!interrupts::requested()) return false;
  interrupts::clear();
  return true;
}

void release_interrupts() {
  g_wait_scope.reset();
  interrupts::clear();
}

void run_idle_loop() {
  interrupts::install();
  const interrupts::InterruptScope interruptible;
  console::print("Running... (waiting for Ctrl+C)");
  // A signal is seen here within the step, whichever thread it reached.
  while (!interrupts::requested()) std::this_thread::sleep_for(std::chrono::seconds(1));
  interrupts::clear();
  console::print();
  console::print();
  console::print("Shutting down Selvarin...");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Requests in flight finish before the process's own state goes away.
  stop_query_servers();
  outlook::files::remove_opened_copies();
  std::this_thread::sleep_until(until);
  console::print("✓ Selvarin stopped");
}

}  // namespace kivrel::launcher
