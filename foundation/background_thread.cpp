/*
 * Runs a callable on its own detached thread and turns an exception that escapes it into one text
 * report on standard error, because an exception leaving a thread function would otherwise call
 * std::terminate and end the process.
 */
#include "foundation/background_thread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "foundation/crash_capture.h"

namespace kivrel {

namespace {
// Works only inside a catch block; outside one the runtime has no current exception and the answer
// is "unknown".
std::string current_exception_type() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : t->name();
}
}  // namespace

void start_background_thread(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    // Linux refuses names over 15 characters plus the terminator, so a longer one is cut rather
    // than lost.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::string text;
    try {
      body();
      return;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "(no description)";
    }
    const std::string report = "Exception in thread " + name + ":\n" +
                               logging::current_stack_trace(1) + current_exception_type() + ": " +
                               text + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  }).detach();
}

}  // namespace kivrel
