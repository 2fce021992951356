#include "foundation/mail_address.h"

#include <algorithm>

#include "foundation/unicode_text.h"

namespace kivrel::mail_address {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t find_ascii_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (unicode::ascii_iequals(text.substr(i, word.size()), word)) return i;
  return std::string_view::npos;
}

}  // namespace

bool looks_like_address(std::string_view text) {
  const auto at = text.find('@');
  // An "@" in first or last place leaves one side empty, so "@x" and "jo@" both fail.
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>';
  });
}

bool is_x500(std::string_view text) {
  return text.size() > 3 && unicode::ascii_iequals(text.substr(0, 3), "/o=");
}

std::optional<std::string> imcea_inner(std::string_view text) {
  text = unicode::trim(text);
  const std::size_t start = find_ascii_nocase(text, "imcea");
  // Only a form of its own, or one written straight after the address it wraps.
  if (start == std::string_view::npos || (start > 0 && !looks_like_address(text.substr(0, start))))
    return std::nullopt;
  const std::string_view form = text.substr(start);
  const std::size_t dash = form.find('-');
  // The last "@" starts the gateway's domain, since the wrapped text may hold an "@" of its own.
  // In the test below, a dash at index 5 would mean an empty type, because "imcea" fills indexes 0
  // to 4.
  const std::size_t at = form.rfind('@');
  // The type is letters only ("EX", "NOTES", "SMTP"); the wrapped part is not empty.
  if (dash == std::string_view::npos || dash == 5 || at == std::string_view::npos || at <= dash + 1)
    return std::nullopt;
  for (std::size_t i = 5; i < dash; ++i)
    if (!((form[i] >= 'A' && form[i] <= 'Z') || (form[i] >= 'a' && form[i] <= 'z')))
      return std::nullopt;
  const std::string_view encoded = form.substr(dash + 1, at - dash - 1);
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // "+2E" gives 2 * 16 + 14 = 46, a full stop. A "+" without two hex digits behind it is copied
    // as it stands.
    if (c == '+' && i + 2 < encoded.size() && hex_digit(encoded[i + 1]) >= 0 &&
        hex_digit(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(encoded[i + 1]) * 16 + hex_digit(encoded[i + 2])));
      i += 2;
    } else if (c == '_') {
      out.push_back('/');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> internet_address_in(std::string_view wrapped) {
  wrapped = unicode::trim(wrapped);
  const std::size_t open = wrapped.rfind('<');
  if (open != std::string_view::npos) {
    const std::size_t close = wrapped.find('>', open);
    if (close != std::string_view::npos) {
      const std::string_view inside = unicode::trim(wrapped.substr(open + 1, close - open - 1));
      if (looks_like_address(inside)) return unicode::lower(inside);
    }
    // Once a "<" is present, only the text in brackets counts; a missing ">" or a non-address
    // inside does not fall back to the rules below.
    return std::nullopt;
  }
  // "local@domain@NOTESDOMAIN": the last "@" names the Notes domain the gateway added.
  std::string_view rest = wrapped;
  if (std::count(rest.begin(), rest.end(), '@') >= 2) rest = rest.substr(0, rest.rfind('@'));
  if (const std::size_t paren = rest.find('('); paren != std::string_view::npos)
    rest = unicode::trim(rest.substr(0, paren));
  // The slash test turns away Notes names without blanks: "Jo/Sales@ORG" would otherwise pass as
  // an address.
  if (looks_like_address(rest) && rest.find('/') == std::string_view::npos)
    return unicode::lower(rest);
  return std::nullopt;
}

std::string resolved_form(std::string_view text) {
  text = unicode::trim(text);
  if (auto inner = imcea_inner(text)) {
    if (auto smtp = internet_address_in(*inner)) return *smtp;
    const std::string wrapped = unicode::lower(unicode::trim(*inner));
    // When the wrapped text is blank, as in "IMCEAEX-+20@x", the whole form is returned in lower
    // case instead, so the result is not empty.
    if (!wrapped.empty()) return wrapped;
  }
  return unicode::lower(text);
}

}  // namespace kivrel::mail_address
