#pragma once

// The Outlook item over one loaded message of a mailbox file, with its recipients,
// attachments and property accessor.

#include <memory>

#include "outlook/backend.h"
#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

// folder may be null only for items that are never displayed.
std::shared_ptr<backend::ItemBackend> make_message_item(std::shared_ptr<SourceFolder> folder,
                                                        MessageRef ref, LoadedMessage message);

// The folder and reference an item of make_message_item was read from; false for any other
// item.
bool message_location(backend::ItemBackend& item, std::shared_ptr<SourceFolder>& folder,
                      MessageRef& ref);

// The value of a DASL-named property of a message, or nullopt when it has none.
std::optional<Value> message_property(const MessageData& m, std::string_view dasl_name);

}  // namespace kivrel::outlook::files
