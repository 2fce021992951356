#include "outlook/store_owner.h"

#include <algorithm>
#include <map>
#include <vector>

#include "foundation/mail_address.h"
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

// The first folder of the whole tree below `root`, shallowest first, whose name is one of
// `names` (earlier names win at the same depth), so a Sent folder nested in an archive's
// custodian folders is found as one at the top is.
template <std::size_t N>
std::shared_ptr<SourceFolder> find_folder_named(SourceFolder& root, const char* const (&names)[N]) {
  std::vector<SourceFolder*> level{&root};
  while (!level.empty()) {
    for (SourceFolder* parent : level)
      if (auto found = first_child(*parent, names)) return found;
    std::vector<SourceFolder*> next;
    for (SourceFolder* parent : level)
      for (const auto& c : parent->children()) next.push_back(c.get());
    level = std::move(next);
  }
  return nullptr;
}

// Calls `use` with each readable message of the `newest` most recently sent ones of `folder`;
// answers how many it read. Unreadable messages are passed over.
template <typename Use>
std::size_t for_newest(SourceFolder& folder, std::size_t newest, const Use& use) {
  folder.scan_dates();
  std::vector<const MessageRef*> order;
  for (const MessageRef& r : folder.messages()) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const MessageRef* a, const MessageRef* b) {
    if (!a->sent || !b->sent) return a->sent && !b->sent;  // undated last
    return *b->sent < *a->sent;
  });
  if (order.size() > newest) order.resize(newest);
  std::size_t read = 0;
  for (const MessageRef* ref : order) {
    LoadedMessage m;
    try {
      m = folder.load(*ref);
    } catch (const std::exception&) {
      continue;
    }
    if (!m.data) continue;
    ++read;
    use(*m.data);
  }
  return read;
}

// Counts addresses (gateway forms read as what they wrap); the most frequent wins, ties going
// to the one met first, which is the most recent.
class Tally {
 public:
  void see(std::string_view stored) {
    std::string address = mail_address::resolved_form(stored);
    if (!mail_address::looks_like_address(address)) return;
    auto [it, fresh] = seen_.try_emplace(std::move(address), 0, seen_.size());
    ++it->second.first;
  }
  std::optional<std::string> best() const {
    const auto best =
        std::max_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
          if (a.second.first != b.second.first) return a.second.first < b.second.first;
          return a.second.second > b.second.second;
        });
    if (best == seen_.end()) return std::nullopt;
    return best->first;
  }

 private:
  std::map<std::string, std::pair<std::size_t, std::size_t>> seen_;  // count, first position
};

}  // namespace

bool looks_like_address(std::string_view text) {
  return mail_address::looks_like_address(text);
}

std::shared_ptr<SourceFolder> find_sent_folder(SourceFolder& root) {
  if (auto gmail = first_child(root, kGmailContainerNames))
    if (auto sent = first_child(*gmail, kGmailSentNames)) return sent;
  return find_folder_named(root, kSentNames);
}

std::shared_ptr<SourceFolder> find_inbox_folder(SourceFolder& root) {
  return find_folder_named(root, kInboxNames);
}

std::optional<std::string> most_frequent_sender(SourceFolder& folder, std::size_t newest) {
  Tally tally;
  for_newest(folder, newest, [&](const MessageData& m) { tally.see(m.sender_address); });
  return tally.best();
}

std::optional<std::string> most_frequent_recipient(
    const std::vector<std::shared_ptr<SourceFolder>>& folders, std::size_t newest) {
  Tally tally;
  std::size_t budget = newest;
  for (const auto& folder : folders) {
    if (budget == 0) break;
    budget -= for_newest(*folder, budget, [&](const MessageData& m) {
      for (const AddressData& r : m.recipients)
        if (r.type == kRecipientTo) tally.see(r.address);
    });
  }
  return tally.best();
}

std::optional<std::string> find_owner_address(StoreSource& source) {
  try {
    SourceFolder& root = *source.root();
    const auto sent = find_sent_folder(root);
    if (!sent || sent->messages().empty()) return std::nullopt;
    if (auto owner = most_frequent_sender(*sent)) return owner;
    // The owner's Sent mail names its sender without an address (an old Exchange store writes
    // the display name there): the owner is the one most received mail is addressed to.
    std::vector<std::shared_ptr<SourceFolder>> received;
    if (auto inbox = find_inbox_folder(root)) {
      received.push_back(inbox);
    } else {
      std::vector<std::shared_ptr<SourceFolder>> queue{source.root()};
      for (std::size_t i = 0; i < queue.size(); ++i) {
        for (const auto& c : queue[i]->children()) queue.push_back(c);
        if (i > 0 && queue[i] != sent) received.push_back(queue[i]);
      }
    }
    return most_frequent_recipient(received);
  } catch (const std::exception&) {
    // A store whose folders cannot be read has no owner we could name.
    return std::nullopt;
  }
}

std::optional<std::string> owner_address_from_sent(StoreSource& source) {
  try {
    if (looks_like_address(unicode::trim_ascii(source.display_name()))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return find_owner_address(source);
}

}  // namespace kivrel::outlook::files
