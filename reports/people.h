#pragma once

// One person, one row: the addresses of the loaded mail grouped into people on address evidence
// only. An address joins another when a gateway form wraps it (an IMCEA form and the address it
// decodes to), when it is the owner's own form (the sender written in the owner's Sent mail
// without an address of its own, such as a bare name or an Exchange DN), or when the user's
// merge list says so. A display name alone never joins two addresses, and a different internet
// address in the Sent mail (a delegate's, an alias) stays a person of its own. The stored mail
// keeps every form as written; only the reports read them as people.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/config_manager.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

// What the settings say about people: the owner's address, the user's own merge list (each
// group "these addresses are one person") and the automatic merges the user undid (by the
// address that was merged).
struct PeopleSettings {
  std::string owner;
  std::vector<std::vector<std::string>> merges;
  std::vector<std::string> unmerged;
};

// From the configuration: the owner as _get_primary_mailbox gives it, `people.merges` and
// `people.unmerged`. Anything unreadable counts as not set.
PeopleSettings _get_people_settings(const config::ConfigStore& store = config::default_store());

// Why an address belongs to its person.
struct PersonMerge {
  std::string address;   // as the reports compare it: lower-cased, trimmed
  std::string person;    // the person's main address
  std::string evidence;  // "gateway-form", "owner-form" or "user"
  std::string detail;    // a sentence for the settings drawer
};

class People {
 public:
  // The person's main address for `address` (compared lower-cased and trimmed): the owner's
  // address for the owner, an internet address where the person has one; the address itself
  // when it belongs to nobody else.
  std::string person_of(std::string_view address) const;
  // Every address of the person `address` belongs to, the main one first, then in the order
  // they were met. Just the address itself when it was merged with nothing.
  std::vector<std::string> addresses_of_person(std::string_view address) const;
  // The owner's main address; empty when no owner is known.
  const std::string& owner() const { return owner_; }
  // Whether the owner is known as an address: a store's name such as "Personal folders" that
  // stands where the owner's address should is no owner the mail can be matched with.
  bool owner_known() const;
  bool is_owner(std::string_view address) const;
  // Each address that joined a person other than itself, with its evidence, in the order met.
  const std::vector<PersonMerge>& merges() const { return merges_; }
  bool empty() const { return merges_.empty(); }

  friend People build_people(const EventArray& events, const PeopleSettings& settings);

 private:
  std::unordered_map<std::string, std::string> person_;  // merged address -> main address
  std::unordered_map<std::string, std::vector<std::string>> members_;  // main -> addresses
  std::vector<PersonMerge> merges_;
  std::string owner_;
};

// What a report shows where open items and counterparties would be when no owner is known.
inline constexpr const char* kNoOwnerNotice =
    "The mailbox owner is not known, so open items and counterparties cannot be worked out. "
    "Enter the owner's address in Settings.";

// The people of the loaded mail under the settings.
People build_people(const EventArray& events, const PeopleSettings& settings);

// The merges for the settings drawer: {address, person, evidence, detail, source} each, where
// source is "automatic" or "user".
nlohmann::ordered_json people_merges_json(const People& people);

}  // namespace kivrel
