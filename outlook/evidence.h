#pragma once

// The evidence values of a message: the hashes of its source bytes and its duplicate hash.
// Both rules are written out in the README ("Message hashes"), so that another tool can
// recompute them; change neither without changing the version line they start with.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "outlook/mail_model.h"

namespace kivrel::outlook::files {

// The text the duplicate hash is taken over (kept apart for tests and for reading).
std::string duplicate_form(const MessageData& m);
std::string duplicate_hash(const MessageData& m);

// Sets m's sha256 and md5 from its source bytes, then its duplicate hash. more, when set,
// gives the source bytes past `head` in pieces (a message larger than what was read of it),
// an empty piece ending them.
void set_evidence(MessageData& m, std::string_view head,
                  const std::function<std::string()>& more = {});

// The body as the duplicate hash sees it: CR LF and lone CR as LF, white space at the end
// of each line and blank lines at the end of the text dropped.
std::string normalised_body(std::string_view body);

// One field of a length-prefixed form: "NAME LENGTH\n" + value + "\n".
void append_field(std::string& out, std::string_view name, std::string_view value);

}  // namespace kivrel::outlook::files
