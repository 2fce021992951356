#pragma once

#include <string_view>

// The program's console lines. Everything goes to standard output, one whole line per call,
// flushed at once so lines of several threads never mix and reach the diagnostic log promptly.
namespace kivrel::console {

void print(std::string_view line = {});
void print_error(std::string_view line);

// Shows `text` without a line end, at once on the console and as a record of the diagnostic
// log, before the caller reads an answer.
void prompt(std::string_view text);

// Shows "Press Enter to exit..." and waits for one line of input; returns at once when there
// is no console input to read (standard input closed, at its end, or not open).
void prompt_enter_to_exit();

}  // namespace kivrel::console
