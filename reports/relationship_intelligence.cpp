/*
 * Builds a report on one contact from a set of mail threads: who started and carried them, when,
 * with which other parties, on which subjects and with which documents. Each address is turned
 * into a number by an AddressBook, and a Contact then tests messages against the contact's person,
 * so several addresses of one person count as one. _get_contact_threads picks candidate threads
 * from the index by participant and date; the other builders are pure computations over
 * ReportThread values. build_relationship_report makes or borrows one book, shares it among the
 * builders and assembles their results. The texts gathered on the way are mostly views, so the
 * threads and the book must outlive a call.
 */
#include "reports/relationship_intelligence.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "foundation/unicode_text.h"
#include "foundation/version.h"
#include "reports/document_files.h"
#include "reports/report_time.h"
#include "storage/json_text.h"
#include "thread_builder/json_object.h"
#include "thread_builder/stored_event.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

// Entries are lower case because words are folded before the lookup. Words under three letters
// need no entry: _build_subject_clusters drops them by length.
constexpr std::array<std::string_view, 34> kSubjectStopWords = {
    "all",  "and",   "are",   "but",   "can",    "for",    "fwd",    "had",  "has",
    "its",  "new",   "not",   "our",   "she",    "the",    "was",    "you",  "dear",
    "from", "have",  "into",  "that",  "they",   "this",   "were",   "will", "with",
    "your", "about", "hello", "thank", "please", "thanks", "regards"};

// Upper bound on the words reported, applied after sorting, so the least frequent ones fall away.
constexpr std::size_t kMaxSubjectWords = 15;

bool is_stop_word(std::string_view w) {
  return std::find(kSubjectStopWords.begin(), kSubjectStopWords.end(), w) !=
         kSubjectStopWords.end();
}

using Id = AddressBook::Id;

// The contact as the book numbers addresses: every address of the contact's person (with
// people), else the one address asked for.
class Contact {
 public:
  // With people, the lookup goes through the main address of the contact's person, so asking by a
  // secondary address leads to the same person id.
  Contact(std::string_view email, const People* people, const AddressBook& book) : book_(book) {
    const Id id =
        people && !people->empty() ? book.find(people->person_of(email)) : book.find(email);
    // kNone means that the address is not in the book; it is kept as it is and not passed on as an
    // address number.
    person_ = id == AddressBook::kNone ? AddressBook::kNone : book.person(id);
  }
  // The kNone test makes a contact unknown to the book match nobody, so its counts come out as
  // zero.
  bool matches(Id address) const {
    return person_ != AddressBook::kNone && book_.person(address) == person_;
  }
  bool sent(const EventRecord& e) const { return matches(book_.sender(e)); }
  bool addressed(const EventRecord& e) const {
    const auto hit = [&](Id a) { return matches(a); };
    const auto to = book_.to(e), cc = book_.cc(e);
    return std::any_of(to.begin(), to.end(), hit) || std::any_of(cc.begin(), cc.end(), hit);
  }
  Id person() const { return person_; }
  const AddressBook& book() const { return book_; }

 private:
  // Held by reference: the book has to live at least as long as the Contact.
  const AddressBook& book_;
  Id person_;
};

// The book given, else one made over the threads.
class BookOf {
 public:
  // book_ may point into own_, so an instance is used where it was made and not copied or moved.
  // The book is built only when none was given, which spares a pass over the threads.
  BookOf(const AddressBook* given, std::span<const ReportThread> threads, const People* people) {
    if (!given) own_.emplace(threads, people);
    book_ = given ? given : &*own_;
  }
  const AddressBook& operator*() const { return *book_; }

 private:
  std::optional<AddressBook> own_;
  const AddressBook* book_;
};

// A trimmed name that says more than the address itself.
std::string_view real_name(std::string_view name, std::string_view key) {
  // The result views the caller's name, without the outer white space; it is empty when the name
  // is blank or merely repeats the address.
  const std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty()) return {};
  // Nearly every name is ASCII, whose lower-case form has its length: compared in place.
  if (std::all_of(trimmed.begin(), trimmed.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (trimmed.size() != key.size()) return trimmed;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      const char c = trimmed[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != key[i]) return trimmed;
    }
    return {};
  }
  // Lower-casing text outside ASCII can change its length in bytes, so the length shortcut above
  // does not hold here and the whole folded text is compared.
  if (unicode::lower(trimmed) == key) return {};
  return trimmed;
}

// Calls f(name, address) for the sender, then each To and each Cc record of the message.
template <class F>
void for_each_named_party(const EventRecord& e, const AddressBook& book, F&& f) {
  // A message without a sender address gives no call for the sender; a sender without a name is
  // passed on with an empty one.
  if (e.sender.address)
    f(e.sender.name ? std::string_view(*e.sender.name) : std::string_view(), book.sender(e));
  // The book's lists run parallel to the To and Cc records: number i belongs to record i. The
  // names are paired with the numbers by position alone.
  const auto to = book.to(e), cc = book.cc(e);
  for (std::size_t i = 0; i < to.size(); ++i) f(std::string_view(e.to[i].name), to[i]);
  for (std::size_t i = 0; i < cc.size(); ++i) f(std::string_view(e.cc[i].name), cc[i]);
}

// "re:", "fw:", "fwd:" or "tr:" at the very start, ignoring case, with the white space after it.
std::string_view without_reply_prefix(std::string_view subject) {
  // Each prefix ends in its colon, so "fw:" cannot match the start of "fwd:" and the order of the
  // list does not matter. One prefix is removed at most: "Re: Fwd: Budget" becomes "Fwd: Budget",
  // and the word count later drops "fwd" as a stop word.
  for (std::string_view prefix : {"re:", "fw:", "fwd:", "tr:"}) {
    if (subject.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      const char c = subject[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) == prefix[i];
    }
    if (!same) continue;
    std::size_t at = prefix.size();
    while (at < subject.size()) {
      // White space may take several bytes, so the position moves on by the length of the decoded
      // character.
      std::size_t len = 0;
      if (!unicode::is_space(unicode::decode_at(subject, at, len))) break;
      at += len;
    }
    return subject.substr(at);
  }
  return subject;
}

// Bytes of letters outside ASCII are not letters here and therefore end a word: "café" is read as
// "caf".
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Attachment {
  std::string name;
  ordered_json size;  // integer or null
};

// The message's attachments with the name the document test reads: `name`, else `filename`.
// An event kept verbatim may carry either key; a regular one has file names only.
std::vector<Attachment> attachments_of(const EventRecord& e) {
  std::vector<Attachment> out;
  // Regular events have typed attachment records, so the stored JSON needs no reading for them.
  if (!e.is_verbatim()) {
    for (const AttachmentRecord& a : e.attachments)
      out.push_back({a.filename, a.size ? ordered_json(*a.size) : ordered_json(nullptr)});
    return out;
  }
  // Stored JSON can have any shape. A value that is not an array gives no attachments, and entries
  // that are not objects are passed over.
  const ordered_json stored = StoredEvent(e).take("attachments", ordered_json::array());
  if (!stored.is_array()) return out;
  for (const ordered_json& a : stored) {
    if (!a.is_object()) continue;
    const auto text = [&](const char* key) {
      const auto it = a.find(key);
      return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing, empty or non-text `name` falls back to `filename`; if that fails too, the name
    // stays empty and the entry is still returned.
    std::string name = text("name");
    if (name.empty()) name = text("filename");
    // A size that is not an integer, such as a text or a fraction, becomes null and is then
    // treated as unknown.
    const auto size = a.find("size");
    out.push_back({std::move(name),
                   size != a.end() && size->is_number_integer() ? *size : ordered_json(nullptr)});
  }
  return out;
}

// Counts over `walk`, the same list whose size serves as the message count, so the result cannot
// exceed that count.
std::size_t contact_sent(const ReportThread& t, const Contact& contact) {
  return static_cast<std::size_t>(std::count_if(
      t.walk.begin(), t.walk.end(), [&](const EventRecord* e) { return contact.sent(*e); }));
}

// More than 30% of the thread's messages: primary; under 10%: observer; else mixed. Whole
// numbers, so the boundaries hold exactly.
const char* thread_role(std::size_t sent, std::size_t messages) {
  // With 10 messages, 3 sent give 30 > 30, which is false, so the role is mixed; 4 sent make it
  // primary. One sent of 10 is still mixed, one of 11 is observer. Zero messages fail both tests
  // and give mixed.
  if (sent * 10 > messages * 3) return "primary";
  if (sent * 10 < messages) return "observer";
  return "mixed";
}

}  // namespace

std::string contact_key(std::string_view email) {
  return address_key(email);
}

// A missing index or an empty address gives no threads. The result follows the order of the index,
// not the dates.
std::vector<std::shared_ptr<const ThreadNode>> _get_contact_threads(
    std::string_view email, std::int64_t days, const ContactIndex* index,
    std::chrono::system_clock::time_point now, const People* people) {
  std::vector<std::shared_ptr<const ThreadNode>> out;
  if (!index || email.empty()) return out;
  const std::string cutoff = cutoff_date_text(days, now);
  std::vector<std::size_t> entries = index->entries_with_participant(email);
  if (people && !people->empty()) {
    // Every address of the person; entries are positions in index order, so sorting the union
    // keeps that order.
    for (const std::string& a : people->addresses_of_person(email))
      if (a != email)
        for (const std::size_t entry : index->entries_with_participant(a)) entries.push_back(entry);
    // unique drops equal neighbours only, so it depends on this sort.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  }
  for (const std::size_t entry : entries) {
    // Dates are compared as text by their first ten characters, so a thread last active on the
    // cutoff day itself stays. A thread without a last timestamp stays as well, since its age is
    // unknown.
    const std::string_view last = index->last_timestamp(entry);
    if (!last.empty() && last.substr(0, 10) < cutoff) continue;
    // An entry whose root cannot be had is left out without an error.
    if (auto root = index->find_root(entry)) out.push_back(std::move(root));
  }
  return out;
}

// Takes the first real name met, going through the threads in the given order and through each
// thread by time. It stands before the address asked for, even when it was found at another
// address of the same person.
std::string _get_contact_display_name(std::string_view email, std::span<const ReportThread> threads,
                                      const People* people, const AddressBook* book) {
  const BookOf known(book, threads, people);
  const Contact contact(email, people, *known);
  for (const ReportThread& t : threads) {
    for (const EventRecord* e : t.chronological) {
      // The visitor cannot stop early, so a filled `found` makes it ignore the remaining parties
      // of the message.
      std::string found;
      for_each_named_party(*e, *known, [&](std::string_view name, Id address) {
        if (!found.empty() || !contact.matches(address)) return;
        const std::string& key = (*known).key(address);
        found = real_name(name, key);
        // real_name compares a name with the address it stands at. This covers a name at another
        // address of the person that merely repeats the address asked for; clearing it lets the
        // search go on.
        if (!found.empty() && key != email && unicode::lower(found) == email) found.clear();
      });
      if (!found.empty()) return found + " <" + std::string(email) + ">";
    }
  }
  return std::string(email);
}

ordered_json _build_frequency_trend(std::string_view email, std::span<const ReportThread> threads,
                                    const People* people, const AddressBook* book) {
  const BookOf known(book, threads, people);
  const Contact contact(email, people, *known);
  // Keys such as "2024-03" sort by text in calendar order, so the rows come out oldest first. A
  // month without messages has no row.
  std::map<std::string, std::pair<int, int>> months;  // month -> sent, received
  for (const ReportThread& t : threads) {
    for (const EventRecord* e : t.chronological) {
      const std::string_view ts = timestamp_text(*e);
      // A timestamp too short to hold year and month is not counted.
      if (ts.size() < 7) continue;
      // Sending is tested first, so a message that the contact sends with a copy to itself counts
      // once, as sent. Messages that neither come from nor go to the contact are left out.
      if (contact.sent(*e))
        ++months[std::string(ts.substr(0, 7))].first;
      else if (contact.addressed(*e))
        ++months[std::string(ts.substr(0, 7))].second;
    }
  }
  ordered_json rows = ordered_json::array();
  for (const auto& [month, counts] : months) {
    rows.push_back(JsonObject(4)
                       .add("month", month)
                       .add("sent", counts.first)
                       .add("received", counts.second)
                       .add("total", counts.first + counts.second)
                       .done());
  }
  return rows;
}

namespace {

// One row of the thread history, its texts viewing the thread's own.
struct HistoryRow {
  // Borrowed: the row is valid only while the span of threads it was made from exists.
  const ReportThread* thread;
  std::string_view first, last;
  std::size_t messages, sent;
};

// Oldest first; equal first times keep the threads' order.
std::vector<HistoryRow> history_rows(std::span<const ReportThread> threads,
                                     const Contact& contact) {
  std::vector<HistoryRow> rows;
  rows.reserve(threads.size());
  for (const ReportThread& t : threads) {
    std::string_view first, last;
    for (const EventRecord* e : t.chronological) {
      const std::string_view ts = timestamp_text(*e);
      if (ts.empty()) continue;
      if (first.empty()) first = ts;
      last = ts;  // chronological: the last non-empty one is the largest
    }
    // The counts take in messages without a timestamp, while `first` and `last` pass over them.
    rows.push_back({&t, first, last, t.walk.size(), contact_sent(t, contact)});
  }
  // A thread without any timestamp has an empty `first`, which sorts before every date.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const HistoryRow& a, const HistoryRow& b) { return a.first < b.first; });
  return rows;
}

// The rows as compact JSON text: the largest part of a busy contact's report, written in one
// pass rather than built as values first.
void append_history(std::string& out, const std::vector<HistoryRow>& rows) {
  // Writes the name without escaping, so it must be given plain literals.
  const auto key = [&](const char* name) {
    out += '"';
    out += name;
    out += "\":";
  };
  // An estimate to save reallocations; longer rows merely make the string grow.
  out.reserve(out.size() + rows.size() * 320);
  out += '[';
  for (const HistoryRow& r : rows) {
    if (&r != &rows.front()) out += ',';
    const ThreadNode& root = *r.thread->root;
    out += '{';
    key("threadId");
    // A root without an id is written as an empty string, which keeps the key present in each row.
    json_text::append_string(out, root.email_id ? std::string_view(*root.email_id) : "");
    out += ',';
    key("subject");
    json_text::append_string(out, root.event->subject.empty()
                                      ? std::string_view("(no subject)")
                                      : std::string_view(root.event->subject));
    out += ',';
    key("firstTimestamp");
    json_text::append_string(out, r.first);
    out += ',';
    key("lastTimestamp");
    json_text::append_string(out, r.last);
    out += ',';
    key("messageCount");
    out += std::to_string(r.messages);
    out += ',';
    key("contactMessageCount");
    out += std::to_string(r.sent);
    out += ',';
    key("role");
    // Written without escaping, as thread_role returns one of three fixed words.
    out += '"';
    out += thread_role(r.sent, r.messages);
    out += "\"}";
  }
  out += ']';
}

}  // namespace

// Goes through the same text writer as the full report, so both give the same keys in the same
// order.
ordered_json _build_thread_history(std::string_view email, std::span<const ReportThread> threads,
                                   const People* people, const AddressBook* book) {
  const BookOf known(book, threads, people);
  const Contact contact(email, people, *known);
  std::string text;
  append_history(text, history_rows(threads, contact));
  return ordered_json::parse(text);
}

// Works in two passes: the first counts the threads of each person, the second looks for names,
// and only for those found in two or more threads.
ordered_json _build_shared_counterparties(std::string_view email,
                                          std::span<const ReportThread> threads,
                                          std::string_view primary_mailbox, const People* people,
                                          const AddressBook* book) {
  const bool merged = people && !people->empty();
  const BookOf known(book, threads, people);
  const AddressBook& ids = *known;
  const Contact contact(email, people, ids);
  const Id mailbox = ids.find(primary_mailbox);
  // With merged people the owner is left out next to the primary mailbox, for the owner is not a
  // counterparty.
  const Id owner = merged ? ids.find(people->owner()) : AddressBook::kNone;
  struct Party {
    Id id;
    // The person's main address, copied from the book's key.
    std::string email;
    std::string_view name;  // the last real name met, in the threads' own text
    std::size_t threads = 0;
  };
  std::vector<Party> parties;  // in the order addresses were first counted
  // A flat table in place of a hash map: person numbers index it directly, and UINT32_MAX means
  // not listed yet.
  std::vector<std::uint32_t> position(ids.size(), UINT32_MAX);  // by person: in `parties`
  std::vector<Id> here;
  for (const ReportThread& t : threads) {
    here.clear();
    // One count per person and thread, under the person's main address; each person is its own
    // address when nobody was merged.
    for (const EventRecord* e : t.walk)
      for (const Id a : ids.all(*e)) here.push_back(ids.person(a));
    // Sorting by number first brings equal persons together for unique, so ten messages from one
    // person in a thread add one to the count. The later sort by rank fixes the order in which new
    // parties are listed, which decides ties in the result.
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    // Counted in the order of the addresses' text.
    std::sort(here.begin(), here.end(), [&](Id a, Id b) { return ids.rank(a) < ids.rank(b); });
    for (const Id a : here) {
      // Leaves out the empty address, the contact, the mailbox and the owner.
      if (a == AddressBook::kEmpty || a == contact.person() || a == mailbox || a == owner) continue;
      if (position[a] == UINT32_MAX) {
        position[a] = static_cast<std::uint32_t>(parties.size());
        parties.push_back({a, ids.key(a), {}, 0});
      }
      ++parties[position[a]].threads;
    }
  }
  std::vector<Party> kept;
  // Reuses the table of the first pass under a new name. From the refill on its values are
  // positions in `kept`, and positions in `parties` are gone.
  std::vector<std::uint32_t>& kept_at = position;  // by person: in `kept`
  std::fill(kept_at.begin(), kept_at.end(), UINT32_MAX);
  for (Party& p : parties)
    if (p.threads >= 2) {
      // The position is noted before the push, when the size equals the index that the new element
      // will get.
      kept_at[p.id] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(std::move(p));
    }
  // Must run before `kept` is sorted: kept_at holds positions in the present order, and sorting
  // would attach names to the wrong parties.
  if (!kept.empty()) {
    for (const ReportThread& t : threads) {
      for (const EventRecord* e : t.chronological) {
        for_each_named_party(*e, ids, [&](std::string_view name, Id address) {
          const std::uint32_t at = kept_at[ids.person(address)];
          if (at == UINT32_MAX) return;
          // The name is compared with the address it stands at, not with the person's main
          // address. "Last" follows the given order of the threads and time within each one.
          const std::string_view real = real_name(name, ids.key(address));
          if (!real.empty()) kept[at].name = real;  // the last one met wins
        });
      }
    }
  }
  // Equal counts keep the order in which the addresses were first counted.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Party& a, const Party& b) { return a.threads > b.threads; });
  ordered_json out = ordered_json::array();
  for (Party& p : kept) {
    // The name and the address list are copied before p.email is moved into the row, since both
    // may be derived from it.
    std::string name(p.name.empty() ? std::string_view(p.email) : p.name);
    std::vector<std::string> addresses;
    if (merged) addresses = people->addresses_of_person(p.email);
    ordered_json row = JsonObject(4)
                           .add("email", std::move(p.email))
                           .add("displayName", std::move(name))
                           .add("sharedThreads", p.threads)
                           .done();
    // Listed only when it adds something to `email`.
    if (addresses.size() > 1) row["addresses"] = std::move(addresses);
    out.push_back(std::move(row));
  }
  return out;
}

// Counts words in the root subject of each thread, so replies add nothing. "RE: Budget review Q3
// budget" loses its prefix and gives "budget" 2 and "review" 1; "Q" is too short, and the digit
// separates words.
ordered_json _build_subject_clusters(std::span<const ReportThread> threads) {
  std::vector<std::pair<std::string, std::size_t>> words;  // in the order first met
  std::unordered_map<std::string, std::size_t> position;
  for (const ReportThread& t : threads) {
    const std::string_view subject = unicode::trim(without_reply_prefix(t.root->event->subject));
    for (std::size_t i = 0; i < subject.size();) {
      if (!is_ascii_letter(subject[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < subject.size() && is_ascii_letter(subject[end])) ++end;
      if (end - i >= 3) {
        std::string word(subject.substr(i, end - i));
        // Setting this bit lower-cases an ASCII letter; the word holds nothing else, so no other
        // character is altered.
        for (char& c : word) c = static_cast<char>(c | 0x20);
        if (!is_stop_word(word)) {
          // try_emplace copies the word as the key, which leaves it free to be moved into `words`
          // on the next line. The stored number is the size before that push, thus the index of
          // the new entry.
          const auto [it, fresh] = position.try_emplace(word, words.size());
          if (fresh) words.emplace_back(std::move(word), 0);
          ++words[it->second].second;
        }
      }
      i = end;
    }
  }
  // Words of equal count stay in the order first met, which also decides which of them make the
  // cut.
  std::stable_sort(words.begin(), words.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < words.size() && i < kMaxSubjectWords; ++i)
    out.push_back(JsonObject(2).add("word", words[i].first).add("count", words[i].second).done());
  return out;
}

// Lists each document once over all threads. The first occurrence met, in thread order and then by
// time, supplies the direction, date and thread; a later copy sent back by the other side is
// dropped.
ordered_json _build_contact_document_exchange(std::string_view email,
                                              std::span<const ReportThread> threads,
                                              const People* people, const AddressBook* book) {
  const BookOf known(book, threads, people);
  const Contact contact(email, people, *known);
  struct Row {
    std::string sent_at;
    ordered_json record;
  };
  std::vector<Row> rows;
  std::unordered_set<std::string> seen;  // lower-cased name and size; an unknown size is one value
  for (const ReportThread& t : threads) {
    std::optional<std::string> thread_id, subject;  // made for the thread's first document
    for (const EventRecord* e : t.chronological) {
      // Neither sent nor received by the contact: its documents count for nothing.
      const char* direction = contact.sent(*e)        ? "sent"
                              : contact.addressed(*e) ? "received"
                                                      : nullptr;
      if (!direction) continue;
      // A cheap test on the typed records before any names are copied. Verbatim events skip it
      // because their attachments have to be read from the stored JSON.
      if (!e->is_verbatim() &&
          std::none_of(e->attachments.begin(), e->attachments.end(),
                       [](const AttachmentRecord& a) { return _is_document_file(a.filename); }))
        continue;
      std::vector<Attachment> documents = attachments_of(*e);
      std::erase_if(documents, [](const Attachment& a) { return !_is_document_file(a.name); });
      if (documents.empty()) continue;
      const std::string sent_at(timestamp_text(*e));
      // The two are set together, so testing thread_id is enough to know that the subject is there
      // too.
      if (!thread_id) thread_id = thread_id_of(*t.root), subject = subject_or_placeholder(*t.root);
      for (Attachment& a : documents) {
        const std::string_view name = unicode::trim(a.name);
        std::string key = unicode::lower(name);
        // The line break separates name from size. "Plan.PDF" and "plan.pdf" of 1200 bytes share
        // the key "plan.pdf\n1200", while a copy of unknown size gets "plan.pdf\n?" and is listed
        // separately.
        key += '\n';
        key += a.size.is_null() ? std::string("?") : a.size.dump();
        if (!seen.insert(std::move(key)).second) continue;
        rows.push_back({sent_at, JsonObject(6)
                                     .add("filename", std::string(name))
                                     .add("size", std::move(a.size))
                                     .add("direction", direction)
                                     .add("sentAt", sent_at)
                                     .add("threadId", *thread_id)
                                     .add("threadSubject", *subject)
                                     .done()});
      }
    }
  }
  // The threads were visited one after another, so the rows need a sort over all of them.
  // Documents without a timestamp come first, as empty text.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.sent_at < b.sent_at; });
  ordered_json out = ordered_json::array();
  for (Row& r : rows) out.push_back(std::move(r.record));
  return out;
}

ordered_json build_relationship_report(std::string_view email,
                                       std::span<const ReportThread> threads,
                                       std::string_view primary_mailbox, ordered_json coverage,
                                       std::string generated_at, const People* people,
                                       const AddressBook* book, std::string* history_text) {
  // Both branches below add the same keys in the same order, so readers find one shape with or
  // without threads.
  JsonObject report(11);
  report.add("email", std::string(email));
  // Additions to the report's fixed keys, only where they have something to say: the person's
  // other addresses, and a word that without an owner the counterparties cannot be told apart.
  const auto with_people = [&](ordered_json done) {
    // Without people the report is left as it is. With people who are given but empty, no
    // addresses are added, yet the owner notice can still appear.
    if (!people) return done;
    if (!people->empty()) {
      std::vector<std::string> addresses = people->addresses_of_person(email);
      if (addresses.size() > 1) done["addresses"] = std::move(addresses);
    }
    if (!people->owner_known()) done["ownerNotice"] = kNoOwnerNotice;
    return done;
  };
  // Nothing can be summed up here, so the summary is null and the lists are empty. history_text is
  // not written in this case: threadHistory is an empty array even when the caller asked for the
  // text.
  if (threads.empty()) {
    return with_people(report.add("displayName", std::string(email))
                           .add("generatedAt", std::move(generated_at))
                           .add("kivrelVersion", kProgramVersion)
                           .add("coverage", std::move(coverage))
                           .add("summary", nullptr)
                           .add("frequencyTrend", ordered_json::array())
                           .add("threadHistory", ordered_json::array())
                           .add("sharedCounterparties", ordered_json::array())
                           .add("subjectClusters", ordered_json::array())
                           .add("documentExchange", ordered_json::array())
                           .done());
  }
  const BookOf known(book, threads, people);
  // From here on the builders receive this book, so none of them makes its own.
  book = &*known;
  const Contact contact(email, people, *book);
  const std::vector<HistoryRow> rows = history_rows(threads, contact);
  std::size_t messages = 0, sent = 0, initiated = 0;
  std::map<std::string, std::size_t, std::less<>> roles;
  std::string_view first, last;
  for (const HistoryRow& row : rows) {
    messages += row.messages;
    sent += row.sent;
    ++roles[thread_role(row.sent, row.messages)];
    // Timestamps are compared as text over both ends of each row; threads without any do not
    // affect the range. If no thread has one, both contact dates end up as empty strings.
    for (const std::string_view ts : {row.first, row.last}) {
      if (ts.empty()) continue;
      if (first.empty() || ts < first) first = ts;
      if (last.empty() || ts > last) last = ts;
    }
  }
  std::string history;
  append_history(history, rows);
  // A thread counts as initiated when the contact sent its root message.
  for (const ReportThread& t : threads)
    if (contact.sent(*t.root->event)) ++initiated;
  // The role of most threads; a tie goes to primary, then mixed, then observer.
  const char* dominant = "primary";
  std::size_t best = 0;
  // Only a strictly larger count replaces the leader, so the order of this list settles ties: 2
  // primary, 2 mixed and 1 observer give primary.
  for (const char* role : {"primary", "mixed", "observer"}) {
    if (roles[role] > best) best = roles[role], dominant = role;
  }
  // Received means every message the contact did not send, even one not addressed to it. The sum
  // can therefore exceed the received counts of the monthly trend.
  ordered_json summary = JsonObject(8)
                             .add("totalThreads", threads.size())
                             .add("totalMessages", messages)
                             .add("messagesSent", sent)
                             .add("messagesReceived", messages - sent)
                             .add("threadsInitiated", initiated)
                             .add("dominantRole", dominant)
                             .add("firstContact", std::string(first))
                             .add("lastContact", std::string(last))
                             .done();
  ordered_json done = with_people(
      report.add("displayName", _get_contact_display_name(email, threads, people, book))
          .add("generatedAt", std::move(generated_at))
          .add("kivrelVersion", kProgramVersion)
          .add("coverage", std::move(coverage))
          .add("summary", std::move(summary))
          .add("frequencyTrend", _build_frequency_trend(email, threads, people, book))
          .add("threadHistory", history_text ? ordered_json(nullptr) : ordered_json::parse(history))
          .add("sharedCounterparties",
               _build_shared_counterparties(email, threads, primary_mailbox, people, book))
          .add("subjectClusters", _build_subject_clusters(threads))
          .add("documentExchange", _build_contact_document_exchange(email, threads, people, book))
          .done());
  // Moved out only after the report is built, since without history_text the same string is parsed
  // into threadHistory above. With it, the report holds null there and the caller places the text.
  if (history_text) *history_text = std::move(history);
  return done;
}

}  // namespace kivrel
