#pragma once

// Showing a message with the desktop's default handler (Item.Display).

#include <string>
#include <string_view>
#include <vector>

namespace kivrel::outlook::files {

// Starts command + file detached and returns once it runs. Throws OutlookError when it cannot
// be started or exits at once with a failure (xdg-open's 3: nothing can open the file).
void open_detached(const std::vector<std::string>& command, const std::string& file);

// Writes message bytes to a new private temporary .eml file and returns its path. Old files
// of earlier calls (over a day old) are removed on the way. Throws OutlookError.
std::string write_temp_eml(std::string_view message);

}  // namespace kivrel::outlook::files
