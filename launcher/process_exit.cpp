/*
 * Ends the process by unwinding to main, and writes the exception in hand with its nested causes.
 */
#include "launcher/process_exit.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "foundation/console.h"

namespace kivrel::launcher {

namespace {

std::string type_name(const std::type_info& t) {
  int status = 0;
  // The demangled name comes from malloc, hence std::free as the deleter; if demangling fails the
  // raw name is used.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : t.name();
}

void print_chain(const std::exception& e, int depth) {
  console::print_error((depth == 0 ? "Traceback: " : "  caused by: ") + type_name(typeid(e)) +
                       ": " + e.what());
  try {
    // Does nothing when no exception is nested inside, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    print_chain(inner, depth + 1);
  } catch (...) {
  }
}

}  // namespace

void exit_after_prompt(int code) {
  console::print();
  console::prompt_enter_to_exit();
  throw ProcessExit{code};
}

void print_failure_trace() {
  try {
    // Rethrows the exception being handled; outside a catch block this would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    print_chain(e, 0);
  } catch (...) {
    console::print_error("Traceback: unknown failure");
  }
}

}  // namespace kivrel::launcher
