#pragma once

#include <functional>
#include <string>

namespace kivrel {

// Runs `body` on a detached thread named `name` (the system shows 15 characters), which never
// keeps the process alive. A failure escaping `body` ends only that thread: its report
// ("Exception in thread {name}:", the calls, then type and text) goes to standard error, and
// so into the diagnostic log as WARNING lines.
void start_background_thread(std::string name, std::function<void()> body);

}  // namespace kivrel
