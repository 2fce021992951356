#pragma once

// Whose mailbox a store is. A mailbox file is often named after its folder or file ("Maildir",
// "backup.pst") rather than its owner, while the reports take the owner's address from the
// store's name. When a profile gives no name and the source's own name is not an address, the
// address that sent most of the newest messages of the store's Sent folder names it instead.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

// A single address: "local@domain", no blanks, no angle brackets.
bool looks_like_address(std::string_view text);

// The Sent folder the indexer would read without a folder selection: a Gmail container's Sent
// folder, else a Sent name among the top folders, else one level below them. Null when none.
std::shared_ptr<SourceFolder> find_sent_folder(SourceFolder& root);

// The most frequent sender address (trimmed, lower-cased) of the `newest` most recently sent
// messages of `folder`; ties go to the most recent sender. Nullopt when none of them has an
// address. Unreadable messages are passed over.
std::optional<std::string> most_frequent_sender(SourceFolder& folder, std::size_t newest = 200);

// The owner's address for a store whose name is not one, from its Sent folder; nullopt when the
// name already is an address, there is no Sent folder or it names no sender. Never throws.
std::optional<std::string> owner_address_from_sent(StoreSource& source);

}  // namespace kivrel::outlook::files
