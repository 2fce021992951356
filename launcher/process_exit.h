#pragma once

namespace kivrel::launcher {

// Thrown to end the process with an exit code through main's ordinary return, so the
// exit-time clean-up runs. Not a failure: the top-level handler lets it pass.
struct ProcessExit {
  int code = 0;
};

// Prints an empty line, shows "Press Enter to exit..." and ends the process with `code`.
[[noreturn]] void exit_after_prompt(int code);

// Inside a catch block: writes the current failure's type and text (with any nested failures)
// to standard error, the way a trace reaches the console and the diagnostic log.
void print_failure_trace();

}  // namespace kivrel::launcher
