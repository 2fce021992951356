#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kivrel {

// The grouping key of an attachment name: without its extension, with every version marker
// (v2, final, draft, rev3, (1), any digits) and the blanks, underscores and hyphens around it
// removed, trimmed and lower-cased. "Contract_v2_FINAL.docx" gives "contract".
std::string normalise_attachment_name(std::string_view filename);

// Version chains of the document attachments of `messages` (the array _flatten_thread_messages
// returns): one per grouping key, entries oldest first with repeated transmissions of the same
// file (same name ignoring case, same known size) merged and counted; most versions first.
nlohmann::ordered_json _build_attachment_version_chains(const nlohmann::ordered_json& messages);

}  // namespace kivrel
