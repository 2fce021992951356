#include "reports/people.h"

#include <algorithm>
#include <deque>
#include <numeric>

#include "foundation/mail_address.h"
#include "foundation/unicode_text.h"
#include "reports/report_scope.h"
#include "reports/report_thread.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

std::vector<std::string> text_list(const config::Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) {
      std::string a = address_key(v.get<std::string>());
      if (!a.empty()) out.push_back(std::move(a));
    }
  return out;
}

// Addresses joined with union-find; each knows how it first joined another.
class Groups {
 public:
  std::size_t id(const std::string& address) {
    const auto [it, fresh] = index_.try_emplace(address, names_.size());
    if (fresh) {
      names_.push_back(address);
      parent_.push_back(parent_.size());
      evidence_.emplace_back();
    }
    return it->second;
  }
  std::size_t root(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(const std::string& from, const std::string& into, std::string evidence,
            std::string detail) {
    if (from == into) return;
    const std::size_t a = id(from), b = id(into);
    if (evidence_[a].first.empty()) evidence_[a] = {std::move(evidence), std::move(detail)};
    const std::size_t ra = root(a), rb = root(b);
    if (ra != rb) parent_[ra] = rb;
  }
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  const std::pair<std::string, std::string>& evidence(std::size_t i) const { return evidence_[i]; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> names_;  // in the order met
  std::vector<std::size_t> parent_;
  std::vector<std::pair<std::string, std::string>> evidence_;
};

// An address in its compared form (address_key), without a copy when the stored text already is
// one, as nearly every address is; otherwise the form is made in `buffer`.
std::string_view compared_view(std::string_view stored, std::string& buffer) {
  const bool plain = !stored.empty() && stored.front() > ' ' && stored.back() > ' ' &&
                     std::none_of(stored.begin(), stored.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
                     });
  if (plain) return stored;
  buffer = address_key(stored);
  return buffer;
}

// Lower-case ASCII "local@domain" with no gateway form or DN in it: an address that stands for
// itself.
bool is_plain_internet_address(std::string_view text) {
  if (text.size() < 3 || text.front() == '/') return false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z') || c <= ' ' || static_cast<unsigned char>(c) >= 0x80 || c == '<' ||
        c == '>')
      return false;
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  return text.find("imcea") == std::string_view::npos;
}

}  // namespace

PeopleSettings _get_people_settings(const config::ConfigStore& store) {
  PeopleSettings s;
  s.owner = _get_primary_mailbox(store);
  try {
    const config::Json cfg = store.load();
    const auto people = cfg.find("people");
    if (people == cfg.end() || !people->is_object()) return s;
    if (const auto m = people->find("merges"); m != people->end() && m->is_array())
      for (const auto& group : *m)
        if (auto list = text_list(group); list.size() >= 2) s.merges.push_back(std::move(list));
    if (const auto u = people->find("unmerged"); u != people->end()) s.unmerged = text_list(*u);
  } catch (...) {
    // An unreadable configuration holds no merges.
  }
  return s;
}

People build_people(const EventArray& events, const PeopleSettings& settings) {
  People out;
  out.owner_ = address_key(settings.owner);
  const std::vector<std::string>& unmerged = settings.unmerged;
  const auto undone = [&](std::string_view a) {
    return std::find(unmerged.begin(), unmerged.end(), a) != unmerged.end();
  };

  // Each distinct address once, in the order met: most occur many times, and only a few
  // join anybody, so the scan keeps no copy of an address that is already in its compared form.
  struct Seen {
    std::size_t order;
    bool internet;              // it stands for an internet address (itself or wrapped)
    bool owner_joined = false;  // already joined the owner as one of the owner's forms
  };
  std::unordered_map<std::string_view, Seen> seen;
  std::deque<std::string> owned;  // compared forms that differ from the stored text
  std::string buffer;
  Groups groups;
  std::size_t position = 0;  // of the address among all addresses met, for the order
  const auto see = [&](std::string_view stored) -> std::pair<std::string_view, Seen*> {
    ++position;
    // A plain internet address can join nobody on its own evidence: most addresses are,
    // and they need no lookup. A user's merge list still joins them below.
    if (is_plain_internet_address(stored)) return {stored, nullptr};
    std::string_view key = compared_view(stored, buffer);
    if (key.empty()) return {key, nullptr};
    if (const auto it = seen.find(key); it != seen.end()) return {it->first, &it->second};
    if (key.data() == buffer.data()) key = owned.emplace_back(buffer);
    const std::string resolved = mail_address::resolved_form(key);
    Seen& entry =
        seen.emplace(key, Seen{position, mail_address::looks_like_address(resolved)}).first->second;
    if (resolved != key && !undone(key))
      groups.join(
          std::string(key), resolved, "gateway-form",
          "The gateway form " + std::string(unicode::trim(stored)) + " wraps " + resolved + ".");
    return {key, &entry};
  };
  for (const EventRecord& e : events) {
    if (e.sender.address) {
      const auto [key, entry] = see(*e.sender.address);
      // The owner's Sent mail names its sender; a form there without an internet address of
      // its own is the owner's.
      if (entry && !entry->internet && !entry->owner_joined && out.owner_known() &&
          e.direction == "out" && !undone(key)) {
        entry->owner_joined = true;
        groups.join(std::string(key), out.owner_, "owner-form",
                    "The owner's Sent mail names its sender " +
                        std::string(unicode::trim(*e.sender.address)) + ".");
      }
    }
    for (const auto* list : {&e.to, &e.cc, &e.bcc})
      for (const RecipientRecord& r : *list) see(r.address);
  }
  // Plain internet addresses and ones never met (the owner's, a user's) sort after the other
  // forms, in the order they joined.
  const auto order_of = [&](const std::string& name) {
    const auto it = seen.find(name);
    return it == seen.end() ? position + 1 : it->second.order;
  };
  for (const auto& group : settings.merges)
    for (std::size_t i = 1; i < group.size(); ++i)
      groups.join(group[i], group[0], "user",
                  "Your merge list joins " + group[i] + " with " + group[0] + ".");

  // The main address of each group: the owner, else the first address of a user's group, else
  // the first internet address met, else the first other form met (a DN, a Notes name), a
  // gateway form last.
  const auto rank = [&](std::size_t i) {
    const std::string& n = groups.name(i);
    if (n == out.owner_) return 0;
    for (const auto& group : settings.merges)
      if (!group.empty() && group[0] == n) return 1;
    if (mail_address::imcea_inner(n)) return 4;
    return mail_address::looks_like_address(n) && !mail_address::is_x500(n) ? 2 : 3;
  };
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_root;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::size_t r = groups.root(i);
    auto& list = by_root[r];
    if (list.empty()) roots.push_back(r);
    list.push_back(i);
  }
  const auto met_before = [&](std::size_t a, std::size_t b) {
    const std::size_t oa = order_of(groups.name(a)), ob = order_of(groups.name(b));
    return oa != ob ? oa < ob : a < b;
  };
  for (const std::size_t r : roots) {
    auto& list = by_root[r];
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end(), met_before);
    const std::size_t main = *std::min_element(list.begin(), list.end(), [&](auto a, auto b) {
      const int ra = rank(a), rb = rank(b);
      return ra != rb ? ra < rb : met_before(a, b);
    });
    const std::string& person = groups.name(main);
    std::vector<std::string>& members = out.members_[person];
    members.push_back(person);
    for (const std::size_t i : list) {
      if (i == main) continue;
      members.push_back(groups.name(i));
      out.person_[groups.name(i)] = person;
    }
  }
  // Listed in the order the addresses were met.
  std::vector<std::size_t> listing(groups.size());
  std::iota(listing.begin(), listing.end(), std::size_t{0});
  std::sort(listing.begin(), listing.end(), met_before);
  for (const std::size_t i : listing) {
    const auto it = out.person_.find(groups.name(i));
    if (it == out.person_.end()) continue;
    auto [evidence, detail] = groups.evidence(i);
    if (evidence.empty())
      evidence = "user", detail = "Your merge list joins it with " + it->second + ".";
    out.merges_.push_back({groups.name(i), it->second, std::move(evidence), std::move(detail)});
  }
  return out;
}

std::string People::person_of(std::string_view address) const {
  std::string key = address_key(address);
  const auto it = person_.find(key);
  return it == person_.end() ? key : it->second;
}

std::vector<std::string> People::addresses_of_person(std::string_view address) const {
  const std::string person = person_of(address);
  const auto it = members_.find(person);
  if (it == members_.end()) return {person};
  return it->second;
}

bool People::owner_known() const {
  return mail_address::looks_like_address(owner_);
}

bool People::is_owner(std::string_view address) const {
  return !owner_.empty() && person_of(address) == owner_;
}

ordered_json people_merges_json(const People& people) {
  ordered_json out = ordered_json::array();
  for (const PersonMerge& m : people.merges()) {
    ordered_json row = ordered_json::object();
    row["address"] = m.address;
    row["person"] = m.person;
    row["evidence"] = m.evidence;
    row["detail"] = m.detail;
    row["source"] = m.evidence == "user" ? "user" : "automatic";
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kivrel
