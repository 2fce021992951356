#include "foundation/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/logger_setup.h"

namespace kivrel::console {

namespace {
void write_line(std::FILE* stream, std::string_view line) {
  // One locked stdio call per line keeps lines of different threads whole.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void print(std::string_view line) {
  write_line(stdout, line);
}
void print_error(std::string_view line) {
  write_line(stderr, line);
}

void prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  logging::flush_pending_output();
}

void prompt_enter_to_exit() {
  prompt("Press Enter to exit...");
  char c = 0;
  // read() returns 0 at once for a closed or exhausted input and -1 for none at all.
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kivrel::console
