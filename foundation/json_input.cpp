/*
 * Checks JSON text for size and nesting before the nlohmann parser sees it. The four public parse
 * functions choose a value type and hand over to one of two templates, one that throws and one
 * that reports through an Outcome. Both templates call screen() first, which works on the raw text
 * without recursion.
 */
#include "foundation/json_input.h"

namespace kivrel::json_input {

namespace {

std::string refusal_text(Outcome why, std::size_t size, std::size_t max_bytes) {
  if (why == Outcome::kTooLarge) {
    return "[json.exception.refused] JSON text of " + std::to_string(size) +
           " bytes exceeds the limit of " + std::to_string(max_bytes) + " bytes";
  }
  return "[json.exception.refused] JSON nested more than " + std::to_string(kMaxNesting) +
         " levels deep";
}

template <class J>
J parse_throwing(std::string_view text, std::size_t max_bytes) {
  // Malformed text passes this check, since the screen does not judge syntax; J::parse then throws
  // its own parse_error.
  if (const Outcome why = screen(text, max_bytes); why != Outcome::kParsed)
    throw Refused(why, text.size(), max_bytes);
  return J::parse(text);
}

template <class J>
J parse_quietly(std::string_view text, std::size_t max_bytes, Outcome* outcome) {
  Outcome why = screen(text, max_bytes);
  // Starting out discarded means refused text returns the same kind of value as text that fails to
  // parse.
  J value(J::value_t::discarded);
  if (why == Outcome::kParsed) {
    value = J::parse(text, nullptr, false);
    if (value.is_discarded()) why = Outcome::kInvalid;
  }
  if (outcome != nullptr) *outcome = why;
  return value;
}

}  // namespace

// Refusals take ids no parser error uses.
Refused::Refused(Outcome reason, std::size_t size, std::size_t max_bytes)
    : exception(reason == Outcome::kTooLarge ? 901 : 902,
                refusal_text(reason, size, max_bytes).c_str()),
      why(reason) {}

bool nests_deeper_than(std::string_view text, std::size_t limit, std::size_t base) {
  std::size_t depth = base;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. A backslash at the
        // very end moves i past the size, which ends the loop.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Outcome screen(std::string_view text, std::size_t max_bytes) {
  // The size test costs nothing, so oversized text is refused without being scanned.
  if (text.size() > max_bytes) return Outcome::kTooLarge;
  if (nests_deeper_than(text, kMaxNesting)) return Outcome::kTooDeep;
  return Outcome::kParsed;
}

nlohmann::json parse(std::string_view text, std::size_t max_bytes) {
  return parse_throwing<nlohmann::json>(text, max_bytes);
}

nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t max_bytes) {
  return parse_throwing<nlohmann::ordered_json>(text, max_bytes);
}

nlohmann::json parse_or_discard(std::string_view text, std::size_t max_bytes, Outcome* outcome) {
  return parse_quietly<nlohmann::json>(text, max_bytes, outcome);
}

nlohmann::ordered_json parse_ordered_or_discard(std::string_view text, std::size_t max_bytes,
                                                Outcome* outcome) {
  return parse_quietly<nlohmann::ordered_json>(text, max_bytes, outcome);
}

}  // namespace kivrel::json_input
