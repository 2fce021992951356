#pragma once

// The one way JSON from outside the process is read: request bodies, the update server's
// answer, and every file on disk (the program's own files too: another account or a crash may
// have changed them). The parser and the values it builds recurse once per nesting level in
// places (copies, comparisons, output), so text that nests deeper than any value the program
// reads, or is larger than its caller allows, is refused before it is parsed.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kivrel::json_input {

// Far beyond any value the program reads or writes, shallow enough for recursive code.
inline constexpr std::size_t kMaxNesting = 256;

// The size limit for text its reader has bounded already: a request body the server frame
// limits, a record sliced from a snapshot read whole.
inline constexpr std::size_t kAnySize = static_cast<std::size_t>(-1);

// True when the JSON text, whose top level sits at depth base, opens more than limit nested
// arrays or objects anywhere. One pass without recursion; strings are skipped; the text need
// not be valid JSON.
bool nests_deeper_than(std::string_view text, std::size_t limit, std::size_t base = 0);

enum class Outcome {
  kParsed,
  kTooLarge,  // more than the caller's max_bytes
  kTooDeep,   // nests deeper than kMaxNesting
  kInvalid,   // not JSON
};

// Refused text, thrown by parse() and parse_ordered(): a json exception, so that every handler
// of malformed JSON handles it as well.
class Refused : public nlohmann::json::exception {
 public:
  Refused(Outcome why, std::size_t size, std::size_t max_bytes);
  Outcome why;
};

// The checks alone, before any parsing: kParsed when the text may be parsed.
Outcome screen(std::string_view text, std::size_t max_bytes);

// Parse text from outside. Refused text throws Refused; text that is not JSON throws the
// parser's own parse_error, as the parser alone would.
nlohmann::json parse(std::string_view text, std::size_t max_bytes);
nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t max_bytes);

// The same without exceptions: a discarded value (is_discarded()) for any text not parsed,
// and why in `outcome` when given.
nlohmann::json parse_or_discard(std::string_view text, std::size_t max_bytes,
                                Outcome* outcome = nullptr);
nlohmann::ordered_json parse_ordered_or_discard(std::string_view text, std::size_t max_bytes,
                                                Outcome* outcome = nullptr);

}  // namespace kivrel::json_input
