#pragma once

#include <string>
#include <string_view>

// Linux stand-ins for the desktop facilities of Windows: the message box and the default browser.
namespace kivrel::platform {

// DISPLAY is set and not empty.
bool has_display();

enum class MessageIcon { kWarning, kError };

// A modal dialog with the caption, the text (line breaks kept) and an OK button, kept above
// other windows; returns once the user closes it. False when no display can be opened, so the
// caller shows its console fallback.
bool show_message_box(std::string_view caption, std::string_view text, MessageIcon icon);

// Opens the address in the default browser: each command of BROWSER (colon-separated, "%s"
// standing for the address) in turn, else xdg-open. The opener runs detached in its own
// session with its output discarded, since xdg-open blocks until the browser exits.
// False when nothing could open it.
bool open_in_browser(const std::string& url);

}  // namespace kivrel::platform
