#pragma once

// The addresses of a set of messages in the form the reports compare them (address_key), each
// distinct one stored once and numbered, with the person each belongs to. Made once per load:
// a report then compares numbers instead of lower-casing the same addresses for every message
// of every request.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reports/people.h"
#include "reports/report_thread.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

class AddressBook {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = UINT32_MAX;
  // The empty address: a sender without one, or a blank one.
  static constexpr Id kEmpty = 0;

  // The addresses of every event of `events`, which must outlive the book. With `people` (not
  // empty), each address's person is that of People::person_of; else each is its own person.
  AddressBook(const EventArray& events, const People* people);
  // The addresses of the threads' events alone (a report built without a loaded snapshot).
  AddressBook(std::span<const ReportThread> threads, const People* people);

  // The number of the address in its compared form; kNone when no message has it and no
  // person is known by it.
  Id find(std::string_view key) const;
  const std::string& key(Id id) const { return keys_[id]; }
  // How many addresses are numbered: ids run from 0 to size() - 1.
  std::size_t size() const { return keys_.size(); }
  // The number of the person's main address.
  Id person(Id id) const { return person_[id]; }
  // The place of the address's text among all the book's in byte order: sorting by it sorts by
  // the text.
  std::uint32_t rank(Id id) const { return rank_[id]; }

  // The event's sender (kEmpty when it has no address) and its recipients, in stored order.
  // The event must be one the book was made over.
  Id sender(const EventRecord& e) const { return ids_[slot(e).begin]; }
  std::span<const Id> to(const EventRecord& e) const;
  std::span<const Id> cc(const EventRecord& e) const;
  std::span<const Id> bcc(const EventRecord& e) const;
  // Every address of the event: the sender's first, then To, Cc and Bcc.
  std::span<const Id> all(const EventRecord& e) const;

 private:
  struct Slot {
    std::uint32_t begin, to, cc, bcc;  // where its ids start; how many of each list
  };
  void add(const EventRecord& e, std::string& buffer);
  Id intern(std::string_view key);
  void assign_people(const People* people);
  const Slot& slot(const EventRecord& e) const;

  const EventRecord* base_ = nullptr;  // events_[i] is the slot of base_[i], when set
  std::unordered_map<const EventRecord*, std::uint32_t> slot_of_;  // otherwise
  std::vector<Slot> slots_;
  std::vector<Id> ids_;
  std::deque<std::string> keys_;  // a deque: index_ views its strings, which must not move
  std::vector<Id> person_;
  std::vector<std::uint32_t> rank_;
  std::unordered_map<std::string_view, Id> index_;
};

}  // namespace kivrel
