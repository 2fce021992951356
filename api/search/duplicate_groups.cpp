/*
 * Sorts a load's events into groups of equal duplicate hash and finds, per event, the messages
 * that share its Message-ID but differ in hash. The constructor does both passes once and keeps
 * only positions in the event array, so a result must be used with the array it was built from.
 * duplicate_groups holds on to the latest result for reuse, and duplicate_marks and get_duplicates
 * turn positions back into email ids and folders for their JSON.
 */
#include "api/search/duplicate_groups.h"

#include <httplib.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/loaded_data.h"
#include "api/loading/snapshot_loader.h"
#include "outlook/mail_model.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// Stands in for "no group", so that the lookups below can return a reference in either case.
const std::vector<std::uint32_t> kNone;

// Groups of two or more, in snapshot order, keyed by key(event) where it gives one.
template <typename Key>
std::vector<std::vector<std::uint32_t>> groups_by(const EventArray& events, Key key) {
  // The keys are views, so `key` must return text stored in the events and not a temporary.
  std::unordered_map<std::string_view, std::size_t> slot;
  std::vector<std::vector<std::uint32_t>> all;
  for (std::uint32_t i = 0; i < events.size(); ++i) {
    const std::optional<std::string_view> k = key(events[i]);
    // Without this check, events that lack a key would end up together as one large false group.
    if (!k || k->empty()) continue;
    // all.size() is the index the next group will get, so a new key and its new group stay in
    // step. Keys a, b, a give {0, 2} and {1}, and the second is dropped at the end.
    auto [it, fresh] = slot.try_emplace(*k, all.size());
    if (fresh) all.emplace_back();
    all[it->second].push_back(i);
  }
  // Only done after the loop: `slot` holds indexes into `all`, which an earlier removal would
  // shift.
  std::erase_if(all, [](const auto& g) { return g.size() < 2; });
  return all;
}

}  // namespace

DuplicateGroups::DuplicateGroups(const EventArray& events)
    : group_of_(events.size(), -1), conflict_of_(events.size(), -1) {
  groups_ = groups_by(events, [](const EventRecord& e) -> std::optional<std::string_view> {
    if (!e.duplicate_hash) return std::nullopt;
    return std::string_view(*e.duplicate_hash);
  });
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    for (std::uint32_t e : groups_[g]) group_of_[e] = static_cast<std::int32_t>(g);
    // The first event of a group is not an extra copy: a group of three adds two.
    extra_copies_ += groups_[g].size() - 1;
  }
  // By Message-ID: each event with the members whose duplicate hash differs from its own.
  // Events without a duplicate hash (older snapshots) are never compared.
  const auto by_id = groups_by(events, [](const EventRecord& e) -> std::optional<std::string_view> {
    if (!e.duplicate_hash || !e.threading.message_id) return std::nullopt;
    return std::string_view(*e.threading.message_id);
  });
  for (const auto& members : by_id) {
    // Everyone in `by_id` has a hash, which the comparison below relies on when it dereferences
    // them. With hashes x, x, y under one id, the first two events each list the third, the third
    // lists both, and all three count as conflicting.
    for (std::uint32_t e : members) {
      std::vector<std::uint32_t> other;
      for (std::uint32_t o : members)
        if (*events[o].duplicate_hash != *events[e].duplicate_hash) other.push_back(o);
      if (other.empty()) continue;
      conflict_of_[e] = static_cast<std::int32_t>(conflicts_.size());
      conflicts_.push_back(std::move(other));
      ++conflicting_;
    }
  }
}

const std::vector<std::uint32_t>& DuplicateGroups::copies_of(std::uint32_t event) const {
  // A position past the end is answered like an event that stands alone. Otherwise the list is the
  // whole group, the event itself included, so callers that want the others must skip it.
  if (event >= group_of_.size() || group_of_[event] < 0) return kNone;
  return groups_[static_cast<std::size_t>(group_of_[event])];
}

const std::vector<std::uint32_t>& DuplicateGroups::same_id_other_content(
    std::uint32_t event) const {
  if (event >= conflict_of_.size() || conflict_of_[event] < 0) return kNone;
  return conflicts_[static_cast<std::size_t>(conflict_of_[event])];
}

std::shared_ptr<const DuplicateGroups> duplicate_groups(
    const std::shared_ptr<const LoadedData>& data) {
  static std::mutex mutex;
  static std::weak_ptr<const LoadedData> grouped_for;
  static std::shared_ptr<const DuplicateGroups> grouped;
  // Held during the build as well, so requests that arrive together wait for one grouping instead
  // of each making their own.
  std::lock_guard lock(mutex);
  // Neither pointer ordering before the other means both share one owner, that is, the same load.
  // The weak pointer lets an old load be freed while its control block stays, so a new load cannot
  // be mistaken for it even at the same address.
  if (grouped && !grouped_for.owner_before(data) && !data.owner_before(grouped_for) &&
      !grouped_for.expired()) {
    return grouped;
  }
  grouped = std::make_shared<const DuplicateGroups>(*data->events);
  grouped_for = data;
  return grouped;
}

std::optional<std::string> event_folder(const EventRecord& e) {
  if (!e.id) return std::nullopt;
  std::string store_id, locator;
  if (!outlook::files::parse_entry_id(*e.id, store_id, locator)) return std::nullopt;
  // The folder key is what precedes the last separator; an id without one names no folder.
  const std::size_t sep = locator.rfind('\x1e');
  if (sep == std::string::npos) return std::nullopt;
  std::string key = locator.substr(0, sep);
  // Maildir++ keeps ".Archive.2019" for Archive/2019; mbox trees "Archive.sbd/2019".
  std::string out;
  if (key.starts_with('.')) {
    for (std::size_t i = 1; i < key.size(); ++i) out += key[i] == '.' ? '/' : key[i];
  } else {
    // Only the full ".sbd/" becomes a slash and other dots stay: "Notes.old.sbd/2019" gives
    // "Notes.old/2019".
    for (std::size_t i = 0; i < key.size();) {
      if (key.compare(i, 5, ".sbd/") == 0) {
        out += '/';
        i += 5;
      } else {
        out += key[i++];
      }
    }
  }
  if (out.empty()) out = "Inbox";  // the Maildir's own top level
  return out;
}

namespace {

Json location(const EventArray& events, std::uint32_t e) {
  Json l = Json::object();
  l["emailId"] = events[e].id ? Json(*events[e].id) : Json();
  const auto folder = event_folder(events[e]);
  l["folder"] = folder ? Json(*folder) : Json();
  return l;
}

}  // namespace

Json duplicate_marks(const DuplicateGroups& groups, const EventArray& events,
                     const ThreadNode& root) {
  Json out = Json::object();
  // An explicit stack instead of recursion, so a long reply chain cannot exhaust the call stack.
  std::vector<const ThreadNode*> stack{&root};
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    for (const ThreadNode* c : n->children) stack.push_back(c);
    if (!n->event || !n->event->id || events.empty()) continue;
    // The position is the distance from the start of the array, so the thread's nodes must point
    // into this same `events`.
    const auto e = static_cast<std::uint32_t>(n->event - events.data());
    if (e >= events.size()) continue;
    Json also = Json::array(), conflicting = Json::array();
    // The group contains the event itself, which is not "also" anywhere.
    for (std::uint32_t o : groups.copies_of(e))
      if (o != e) also.push_back(location(events, o));
    for (std::uint32_t o : groups.same_id_other_content(e))
      conflicting.push_back(location(events, o));
    if (also.empty() && conflicting.empty()) continue;
    Json mark = Json::object();
    const auto folder = event_folder(events[e]);
    mark["folder"] = folder ? Json(*folder) : Json();
    mark["alsoIn"] = std::move(also);
    mark["sameIdDifferentContent"] = std::move(conflicting);
    out[*n->event->id] = std::move(mark);
  }
  return out;
}

void get_duplicates(ApiContext& ctx, const httplib::Request&, httplib::Response& res) {
  // Comes before ctx.data(), so that the pointer taken next already sees what was loaded. Holding
  // that pointer keeps the events alive until the reply is written.
  load_data_if_exists(ctx);
  const auto data = ctx.data();
  const auto groups = duplicate_groups(data);
  const EventArray& events = *data->events;
  Json list = Json::array();
  for (const auto& g : groups->all_groups()) {
    Json locations = Json::array();
    for (std::uint32_t e : g) locations.push_back(location(events, e));
    // The first event can be read without checks: groups have at least two members, and each was
    // keyed by its hash.
    list.push_back(Json{{"duplicateHash", *events[g.front()].duplicate_hash},
                        {"subject", events[g.front()].subject},
                        {"locations", std::move(locations)}});
  }
  Json body;
  body["duplicateGroups"] = groups->groups();
  body["duplicateCopies"] = groups->extra_copies();
  body["sameIdDifferentContent"] = groups->conflicting_messages();
  body["groups"] = std::move(list);
  reply_json(res, body);
}

}  // namespace kivrel::api
