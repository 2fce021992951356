#include "outlook/store_owner.h"

#include <algorithm>
#include <map>
#include <vector>

#include "foundation/unicode_text.h"
#include "outlook/text_util.h"
#include "outlook/well_known_folders.h"

namespace kivrel::outlook::files {

namespace {

template <std::size_t N>
std::shared_ptr<SourceFolder> first_child(SourceFolder& parent, const char* const (&names)[N]) {
  for (const char* name : names)
    for (const auto& c : parent.children())
      if (unicode::iequals(c->name(), name)) return c;
  return nullptr;
}

}  // namespace

bool looks_like_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>';
  });
}

std::shared_ptr<SourceFolder> find_sent_folder(SourceFolder& root) {
  if (auto gmail = first_child(root, kGmailContainerNames))
    if (auto sent = first_child(*gmail, kGmailSentNames)) return sent;
  if (auto sent = first_child(root, kSentNames)) return sent;
  for (const auto& child : root.children())
    if (auto sent = first_child(*child, kSentNames)) return sent;
  return nullptr;
}

std::optional<std::string> most_frequent_sender(SourceFolder& folder, std::size_t newest) {
  folder.scan_dates();
  std::vector<const MessageRef*> order;
  for (const MessageRef& r : folder.messages()) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const MessageRef* a, const MessageRef* b) {
    if (!a->sent || !b->sent) return a->sent && !b->sent;  // undated last
    return *b->sent < *a->sent;
  });
  if (order.size() > newest) order.resize(newest);

  std::map<std::string, std::pair<std::size_t, std::size_t>> seen;  // count, newest position
  for (std::size_t i = 0; i < order.size(); ++i) {
    LoadedMessage m;
    try {
      m = folder.load(*order[i]);
    } catch (const std::exception&) {
      continue;
    }
    if (!m.data) continue;
    std::string address = unicode::lower(unicode::trim_ascii(m.data->sender_address));
    if (!looks_like_address(address)) continue;
    auto [it, fresh] = seen.try_emplace(std::move(address), 0, i);
    ++it->second.first;
  }
  const auto best = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first < b.second.first;
    return a.second.second > b.second.second;
  });
  if (best == seen.end()) return std::nullopt;
  return best->first;
}

std::optional<std::string> owner_address_from_sent(StoreSource& source) {
  try {
    if (looks_like_address(unicode::trim_ascii(source.display_name()))) return std::nullopt;
    const auto sent = find_sent_folder(*source.root());
    if (!sent) return std::nullopt;
    return most_frequent_sender(*sent);
  } catch (const std::exception&) {
    // A store whose Sent folder cannot be read keeps its own name.
    return std::nullopt;
  }
}

}  // namespace kivrel::outlook::files
