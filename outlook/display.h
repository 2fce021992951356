#pragma once

// Showing a message with the desktop's default handler (Item.Display).

#include <string>
#include <string_view>
#include <vector>

namespace kivrel::outlook::files {

// Starts command + file detached and returns once it runs. Throws OutlookError when it cannot
// be started or exits at once with a failure (xdg-open's 3: nothing can open the file).
// `remove_after`: the file is deleted once the opener has ended (which xdg-open does when the
// viewer closes) and a few seconds more have passed, or at once when it fails.
void open_detached(const std::vector<std::string>& command, const std::string& file,
                   bool remove_after = false);

// Writes message bytes to a new 0600 .eml file in this user's own 0700 folder
// ($XDG_RUNTIME_DIR, else the temporary folder, + "/kivrel-open-{uid}") and returns its path.
// Copies left by processes that have ended are removed on the way. Throws OutlookError, with
// hresult::kAccessDenied and a text naming the folder when another user (or something that is
// not a folder) holds that name.
std::string write_temp_eml(std::string_view message);

// A message without a file of its own (PST, mbox): a private copy, shown and then removed.
void open_message_copy(const std::vector<std::string>& command, std::string_view message);

// Removes the copies of this process and of ended ones: at start and at shutdown. Never throws.
void remove_opened_copies();

}  // namespace kivrel::outlook::files
