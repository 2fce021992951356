/*
 * Replaces the addresses in messages with small ids, so that later work can compare numbers
 * instead of text. The ids of all messages lie in one flat array, each message taking a run of
 * sender, To, Cc and Bcc, and a Slot holds where the run starts and the list lengths. Once all
 * messages are added, assign_people links each id to its person and ranks the keys. Lookups find a
 * message by its place in memory, not its content.
 */
#include "reports/address_book.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kivrel {

namespace {

// The compared form of a stored address, without a copy when the text already is one, as
// nearly every address is; otherwise the form is made in `buffer`.
std::string_view compared(std::string_view stored, std::string& buffer) {
  // Checks for empty text first, as front() and back() need a character. The returned view points
  // into either the stored text or the buffer, so it must be used before the buffer is filled
  // again.
  const bool plain = !stored.empty() && stored.front() > ' ' && stored.back() > ' ' &&
                     std::none_of(stored.begin(), stored.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
                     });
  if (plain) return stored;
  buffer = address_key(stored);
  return buffer;
}

}  // namespace

// Only the array's start is kept, so the events must stay in place for as long as messages are
// looked up.
AddressBook::AddressBook(const EventArray& events, const People* people) : base_(events.data()) {
  // Comes first so that the empty address gets id 0.
  intern("");
  slots_.reserve(events.size());
  ids_.reserve(events.size() * 4);
  std::string buffer;
  for (const EventRecord& e : events) add(e, buffer);
  assign_people(people);
}

// A message may occur in several threads but is added once. The map holds its slot number, taken
// just before add appends that slot.
AddressBook::AddressBook(std::span<const ReportThread> threads, const People* people) {
  intern("");
  std::string buffer;
  for (const ReportThread& t : threads)
    for (const EventRecord* e : t.walk)
      if (slot_of_.try_emplace(e, static_cast<std::uint32_t>(slots_.size())).second)
        add(*e, buffer);
  assign_people(people);
}

// An id is the key's position in keys_, so ids run from 0 without gaps. The key must already be in
// its compared form.
AddressBook::Id AddressBook::intern(std::string_view key) {
  if (const auto it = index_.find(key); it != index_.end()) return it->second;
  const Id id = static_cast<Id>(keys_.size());
  index_.emplace(keys_.emplace_back(key), id);
  return id;
}

void AddressBook::add(const EventRecord& e, std::string& buffer) {
  Slot s{static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(e.to.size()),
         static_cast<std::uint32_t>(e.cc.size()), static_cast<std::uint32_t>(e.bcc.size())};
  // The sender's place is filled even when there is none, which lets the accessors start To at
  // begin + 1. With two To and one Cc, Cc starts at begin + 3 and Bcc at begin + 4.
  ids_.push_back(e.sender.address ? intern(compared(*e.sender.address, buffer)) : kEmpty);
  for (const auto* list : {&e.to, &e.cc, &e.bcc})
    for (const RecipientRecord& r : *list) ids_.push_back(intern(compared(r.address, buffer)));
  slots_.push_back(s);
}

void AddressBook::assign_people(const People* people) {
  // Fixed before the loop below, where intern may append main addresses to keys_.
  const std::size_t met = keys_.size();
  person_.resize(met);
  for (std::size_t i = 0; i < met; ++i) person_[i] = static_cast<Id>(i);
  if (people && !people->empty()) {
    for (std::size_t i = 0; i < met; ++i) person_[i] = intern(people->person_of(keys_[i]));
    // A main address no message has is its own person.
    for (std::size_t i = met; i < keys_.size(); ++i) person_.push_back(static_cast<Id>(i));
  }
  // Sorts the ids by key, then inverts the result: keys "", "bob", "al" get ranks 0, 2, 1.
  // Comparing ranks then orders addresses without touching their text.
  std::vector<Id> sorted(keys_.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<Id>(i);
  std::sort(sorted.begin(), sorted.end(), [&](Id a, Id b) { return keys_[a] < keys_[b]; });
  rank_.resize(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) rank_[sorted[i]] = static_cast<std::uint32_t>(i);
}

AddressBook::Id AddressBook::find(std::string_view key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? kNone : it->second;
}

// A copy of a message is not found, since only its address in memory counts. In array mode the
// pointer must lie within the array and exactly at the start of a record.
const AddressBook::Slot& AddressBook::slot(const EventRecord& e) const {
  if (base_) {
    const auto at = reinterpret_cast<std::uintptr_t>(&e);
    const auto first = reinterpret_cast<std::uintptr_t>(base_);
    const std::size_t i = (at - first) / sizeof(EventRecord);
    if (at >= first && i < slots_.size() && (at - first) % sizeof(EventRecord) == 0)
      return slots_[i];
  } else if (const auto it = slot_of_.find(&e); it != slot_of_.end()) {
    return slots_[it->second];
  }
  throw std::out_of_range("the address book holds no such message");
}

// The span points into ids_, so it must not outlive the book.
std::span<const AddressBook::Id> AddressBook::to(const EventRecord& e) const {
  const Slot& s = slot(e);
  return {ids_.data() + s.begin + 1, s.to};
}

std::span<const AddressBook::Id> AddressBook::cc(const EventRecord& e) const {
  const Slot& s = slot(e);
  return {ids_.data() + s.begin + 1 + s.to, s.cc};
}

std::span<const AddressBook::Id> AddressBook::bcc(const EventRecord& e) const {
  const Slot& s = slot(e);
  return {ids_.data() + s.begin + 1 + s.to + s.cc, s.bcc};
}

// Never empty: the sender's id comes first, even when it stands for no address.
std::span<const AddressBook::Id> AddressBook::all(const EventRecord& e) const {
  const Slot& s = slot(e);
  return {ids_.data() + s.begin, std::size_t{1} + s.to + s.cc + s.bcc};
}

}  // namespace kivrel
