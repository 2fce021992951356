/*
 * Groups the document attachments of a message thread into chains of versions of one file. A small
 * scanner cuts version markers out of each file name, and what is left is the key that related
 * attachments share. The chain builder passes over the messages once to collect entries under
 * these keys, then sorts each chain by time, merges repeats and puts the longest chains first.
 * Nothing is kept between calls, and entries of the wrong JSON type are passed over without an
 * error.
 */
#include "reports/version_chains.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "foundation/unicode_text.h"
#include "reports/document_files.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

bool is_separator(char32_t c) {
  return c == '_' || c == '-' || unicode::is_space(c);
}

// Case-insensitive match of one pattern letter; like the pattern engine users know, 'i' also
// matches the dotted capital I and the dotless small i.
bool letter_matches(char32_t c, char letter) {
  // Setting bit 0x20 lowers an ASCII capital: 'V' (0x56) becomes 0x76, which is 'v'. The pattern
  // letter must therefore be given in lower case.
  if (c < 0x80) return (c | 0x20) == static_cast<char32_t>(letter);
  return letter == 'i' && (c == 0x130 || c == 0x131);
}

// A cursor over UTF-8 text. Its position is a byte offset that moves by whole decoded characters,
// so callers can cut the text there.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}
  std::size_t pos = 0;
  char32_t peek(std::size_t* len = nullptr) const {
    std::size_t l = 0;
    const char32_t c = pos < t_.size() ? unicode::decode_at(t_, pos, l) : 0;
    if (len) *len = l;
    return c;
  }
  bool at_end() const { return pos >= t_.size(); }
  void skip_separators() {
    std::size_t l;
    while (!at_end() && is_separator(peek(&l))) pos += l;
  }
  // Returns how many digits were passed, not their value, so callers can ask for at least one.
  int digits() {
    int n = 0;
    std::size_t l;
    while (!at_end() && unicode::is_decimal_digit(peek(&l))) pos += l, ++n;
    return n;
  }
  // Matches the whole word or puts the position back where it was.
  bool word(std::string_view w) {
    const std::size_t start = pos;
    for (char letter : w) {
      std::size_t l;
      if (at_end() || !letter_matches(peek(&l), letter)) {
        pos = start;
        return false;
      }
      pos += l;
    }
    return true;
  }
  bool take(char c) {
    if (at_end() || t_[pos] != c) return false;
    ++pos;
    return true;
  }

 private:
  std::string_view t_;
};

// One version marker with its surrounding separators, tried in the pattern's order:
// v<digits>, final, draft, rev<digits?>, (<digits>), <digits>. Returns the end, or npos.
std::size_t marker_end(std::string_view text, std::size_t start) {
  Scanner s(text);
  s.pos = start;
  s.skip_separators();
  const std::size_t at = s.pos;
  // Puts the position back before each alternative, since one may fail after moving it: in "vol",
  // 'v' matches but no digit follows.
  const auto attempt = [&](auto&& alternative) {
    s.pos = at;
    return alternative();
  };
  const bool matched = attempt([&] { return s.word("v") && s.digits() > 0; }) ||
                       attempt([&] { return s.word("final"); }) ||
                       attempt([&] { return s.word("draft"); }) ||
                       attempt([&] { return s.word("rev") && (s.digits(), true); }) ||
                       attempt([&] { return s.take('(') && s.digits() > 0 && s.take(')'); }) ||
                       attempt([&] { return s.digits() > 0; });
  if (!matched) return std::string_view::npos;
  s.skip_separators();
  return s.pos;
}

std::string text_field_copy(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tries a marker at every position and copies one character where none matches. For
// "Contract_v2_FINAL" the marker at the first underscore takes "_v2_", the next takes "FINAL", and
// "Contract" remains. In "a_b" the underscore leads to no marker, so it stays. A name made only of
// markers, such as "v2", gives an empty key.
std::string normalise_attachment_name(std::string_view filename) {
  const std::string_view ext = file_extension(filename);
  const std::string_view stem = filename.substr(0, filename.size() - ext.size());
  std::string kept;
  for (std::size_t i = 0; i < stem.size();) {
    const std::size_t end = marker_end(stem, i);
    if (end != std::string_view::npos) {
      i = end;
      continue;
    }
    std::size_t len;
    unicode::decode_at(stem, i, len);
    kept.append(stem.substr(i, len));
    i += len;
  }
  return unicode::lower(unicode::trim(kept));
}

ordered_json _build_attachment_version_chains(const ordered_json& messages) {
  struct Entry {
    std::string sort_key;
    ordered_json record;
  };
  struct Chain {
    std::string key;
    std::vector<Entry> entries;
  };
  // Chains stand in order of first appearance. The map holds indexes because growth of the vector
  // moves its elements.
  std::vector<Chain> chains;
  std::unordered_map<std::string, std::size_t> chain_of;

  for (const ordered_json& m : messages) {
    if (!m.is_object()) continue;
    const auto attachments = m.find("attachments");
    if (attachments == m.end() || !attachments->is_array()) continue;
    const auto sender_it = m.find("sender");
    const ordered_json sender =
        sender_it != m.end() && sender_it->is_object() ? *sender_it : ordered_json::object();
    const ordered_json sent_at = m.value("timestamp", ordered_json(nullptr));
    for (const ordered_json& a : *attachments) {
      if (!a.is_object()) continue;
      const std::string filename = text_field_copy(a, "filename");
      if (filename.empty() || !_is_document_file(filename)) continue;
      std::string key = normalise_attachment_name(filename);
      // The index stored for a new key is the place the next push fills, so the push must follow
      // at once.
      const auto [it, inserted] = chain_of.try_emplace(key, chains.size());
      if (inserted) chains.push_back({std::move(key), {}});
      // A timestamp that is not a string sorts as empty text, ahead of the dated entries, while
      // the record keeps the original value.
      chains[it->second].entries.push_back(
          {sent_at.is_string() ? sent_at.get<std::string>() : std::string(),
           ordered_json{{"filename", filename},
                        {"size", a.value("size", ordered_json(nullptr))},
                        {"sentAt", sent_at},
                        {"senderEmail", text_field_copy(sender, "address")},
                        {"senderName", text_field_copy(sender, "name")},
                        {"sequenceNumber", m.value("sequenceNumber", ordered_json(nullptr))},
                        {"emailId", m.value("emailId", ordered_json(""))},
                        {"transmissionCount", 1}}});
    }
  }

  ordered_json out = ordered_json::array();
  std::vector<ordered_json> built;
  for (Chain& chain : chains) {
    // Keys compare as plain text, so time order depends on timestamps sharing one format. Equal
    // keys keep message order.
    std::stable_sort(chain.entries.begin(), chain.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
    // The same file sent again (same name ignoring case, same known size) counts on its first
    // entry.
    std::map<std::pair<std::string, std::string>, std::size_t> first_of_file;
    ordered_json versions = ordered_json::array();
    for (Entry& e : chain.entries) {
      const ordered_json& size = e.record["size"];
      if (!size.is_null()) {
        const std::string name =
            unicode::lower(unicode::trim(e.record["filename"].get<std::string>()));
        // The index is where this entry will land if it is new. With "A.docx" of size 10 sent
        // twice and "A_v2.docx" of size 20, the second entry raises the first one's count to 2 and
        // the chain ends with two versions. An unknown size is never merged.
        const auto [it, inserted] = first_of_file.try_emplace({name, size.dump()}, versions.size());
        if (!inserted) {
          versions[it->second]["transmissionCount"] =
              versions[it->second]["transmissionCount"].get<int>() + 1;
          continue;
        }
      }
      versions.push_back(std::move(e.record));
    }
    // Taken before the array is moved from, and after merging, so repeats do not count as
    // versions.
    const std::size_t count = versions.size();
    built.push_back(ordered_json{
        {"normalisedName", chain.key}, {"versions", std::move(versions)}, {"versionCount", count}});
  }
  // A stable sort, so chains of equal length stay in order of first appearance.
  std::stable_sort(built.begin(), built.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["versionCount"].get<std::size_t>() > b["versionCount"].get<std::size_t>();
  });
  for (ordered_json& c : built) out.push_back(std::move(c));
  return out;
}

}  // namespace kivrel
