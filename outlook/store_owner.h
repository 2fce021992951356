#pragma once

// Whose mailbox a store is. A mailbox file is often named after its folder or file ("Maildir",
// "backup.pst") rather than its owner, while the reports take the owner's address from the
// store's name. When a profile gives no name and the source's own name is not an address, the
// address that sent most of the newest messages of the store's Sent folder names it instead;
// when that mail names no sender address, the address most of the received mail went to.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

// A single address: "local@domain", no blanks, no angle brackets.
bool looks_like_address(std::string_view text);

// The store's Sent folder: a Gmail container's Sent folder, else the shallowest folder of the
// whole tree with a Sent name. Null when none.
std::shared_ptr<SourceFolder> find_sent_folder(SourceFolder& root);
// The shallowest folder of the whole tree with an Inbox name; null when none.
std::shared_ptr<SourceFolder> find_inbox_folder(SourceFolder& root);

// The most frequent sender address (trimmed, lower-cased) of the `newest` most recently sent
// messages of `folder`; ties go to the most recent sender. Nullopt when none of them has an
// address. Unreadable messages are passed over.
std::optional<std::string> most_frequent_sender(SourceFolder& folder, std::size_t newest = 200);

// The most frequent To address of the newest `newest` messages of the folders together, taken
// folder by folder in the order given (gateway forms read as what they wrap); nullopt when none.
std::optional<std::string> most_frequent_recipient(
    const std::vector<std::shared_ptr<SourceFolder>>& folders, std::size_t newest = 1000);

// The owner's address of any store: the Sent folder's most frequent sender; when its mail
// names no sender address, the most frequent To address of the Inbox (or, without one, of
// every folder but Sent). Nullopt without Sent mail. Never throws.
std::optional<std::string> find_owner_address(StoreSource& source);

// The owner's address for a store whose name is not one, from its Sent folder; nullopt when the
// name already is an address, there is no Sent folder or it names no sender. Never throws.
std::optional<std::string> owner_address_from_sent(StoreSource& source);

}  // namespace kivrel::outlook::files
