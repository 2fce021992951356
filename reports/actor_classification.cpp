/*
 * Goes through the messages once, gathering for each address how often it sent or was addressed,
 * its best display name and its first and last dates. A second pass over those records assigns the
 * roles, which need the final counts, and writes the result. Records sit in a vector in order of
 * first appearance, with a map from address to position beside it.
 */
#include "reports/actor_classification.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/unicode_text.h"
#include "reports/actor_role.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

enum class Seen { kSent, kTo, kCc };

// The email is the normalised key, not the text as written. The two dates stay empty until a dated
// message is met.
struct Actor {
  std::string email, display_name;
  int to_count = 0, cc_count = 0, sent_count = 0;
  std::string first_seen, last_seen;
};

// A view into the record's text; empty when the key is missing or not text.
std::string_view text_field(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

std::string party_address_key(const ordered_json& record) {
  return unicode::lower(unicode::trim(text_field(record, "address")));
}

// The sender of the first message is primary whatever its counts. With 10 messages, another
// address that sent one has a share of 0.10 and becomes "mixed".
std::string role_of(const Actor& a, const std::string& root_sender, std::size_t messages) {
  if (a.email == root_sender) return "primary";
  return std::string(
      actor_role(a.sent_count, a.to_count, a.cc_count, static_cast<long long>(messages)));
}

}  // namespace

ordered_json _classify_actors_server_side(const ordered_json& messages) {
  std::vector<Actor> actors;
  std::unordered_map<std::string, std::size_t> index;
  // Counts one appearance. A party without an address is ignored, and an address listed twice in
  // one message counts twice.
  const auto see = [&](const ordered_json& party, Seen how, const std::string& when) {
    std::string key = party_address_key(party);
    if (key.empty()) return;
    // actors.size() is the position the new record is about to take. Positions are stored rather
    // than pointers because the vector moves its records as it grows.
    auto [it, inserted] = index.try_emplace(key, actors.size());
    if (inserted) actors.push_back({key, "", 0, 0, 0, when, when});
    Actor& a = actors[it->second];
    const std::string_view name = unicode::trim(text_field(party, "name"));
    // The longest name wins and a tie keeps the earlier one: "Bob" gives way to "Bob Smith", but
    // not the other way round.
    if (!name.empty() && unicode::length(name) > unicode::length(a.display_name))
      a.display_name = name;
    (how == Seen::kSent ? a.sent_count : how == Seen::kTo ? a.to_count : a.cc_count) += 1;
    // Dates are compared as text, so they need a common form that sorts by time. Undated messages
    // still count as appearances. The test for an empty first_seen matters because no text sorts
    // before "", and an actor first met in an undated message would never get a first date.
    if (!when.empty()) {
      if (a.first_seen.empty() || when < a.first_seen) a.first_seen = when;
      if (a.last_seen.empty() || when > a.last_seen) a.last_seen = when;
    }
  };
  const auto see_all = [&](const ordered_json& message, const char* key, Seen how,
                           const std::string& when) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_array()) return;
    for (const ordered_json& r : *it)
      if (r.is_object()) see(r, how, when);
  };

  for (const ordered_json& m : messages) {
    if (!m.is_object()) continue;
    const std::string when(text_field(m, "timestamp"));
    const auto sender = m.find("sender");
    if (sender != m.end() && sender->is_object()) see(*sender, Seen::kSent, when);
    see_all(m, "to", Seen::kTo, when);
    see_all(m, "cc", Seen::kCc, when);
  }

  // Stays empty when the first message has no usable sender. It then matches no actor, as no
  // record has an empty address.
  std::string root_sender;
  if (!messages.empty() && messages[0].is_object()) {
    const auto sender = messages[0].find("sender");
    if (sender != messages[0].end() && sender->is_object())
      root_sender = party_address_key(*sender);
  }
  ordered_json out = ordered_json::object();
  // ordered_json keeps insertion order, so the output follows the vector. The message total passed
  // on is the size of the whole array, including elements skipped for not being objects.
  for (const Actor& a : actors) {
    out[a.email] = ordered_json{{"email", a.email},
                                {"displayName", a.display_name},
                                {"role", role_of(a, root_sender, messages.size())},
                                {"toCount", a.to_count},
                                {"ccCount", a.cc_count},
                                {"sentCount", a.sent_count},
                                {"total", a.to_count + a.cc_count + a.sent_count},
                                {"firstSeen", a.first_seen},
                                {"lastSeen", a.last_seen}};
  }
  return out;
}

}  // namespace kivrel
