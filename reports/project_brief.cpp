/*
 * Builds the report on a set of threads: who took part, what each thread was about and when, and
 * which document versions were sent. Addresses are handled as the book's numbers, which spares
 * comparing their text; a part that needs a book and is given none makes its own from the threads.
 * The party register groups addresses by person, the timeline lists them singly, and the inventory
 * merges the threads' version chains by normalised file name. build_project_brief runs the three
 * at the same time over the same threads and waits for them before it assembles the result.
 */
#include "reports/project_brief.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/unicode_text.h"
#include "foundation/version.h"
#include "reports/actor_role.h"
#include "reports/document_files.h"
#include "reports/message_flattening.h"
#include "reports/people.h"
#include "reports/version_chains.h"
#include "storage/json_text.h"
#include "thread_builder/json_object.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

// One row of the register while it is being counted. The first and last times are kept as text and
// compared as text, and `person` stays usable after the email text has been moved into the JSON
// row.
struct Party {
  std::string email, display_name;
  std::size_t display_length = 0;  // of display_name, in characters
  long long sent = 0, to = 0, cc = 0;
  std::string first_seen, last_seen;
  std::vector<std::uint32_t> threads;  // thread-id numbers, one per thread met (see below)
  AddressBook::Id person = AddressBook::kEmpty;
};

// The parties by person, numbered as the book numbers addresses.
class PartyTable {
 public:
  enum class Seen { kSent, kTo, kCc };

  // One place per id of the book, so the ids passed to see() must come from this same book, which
  // has to outlive the table.
  explicit PartyTable(const AddressBook& book) : book_(book), position_(book.size(), kUnseen) {}

  // Counts one appearance of an address for its person. The counts, times and display name of a
  // person's several addresses therefore run together in one row, under the person's main address.
  void see(AddressBook::Id address, std::string_view name, Seen how, std::string_view when,
           std::uint32_t thread) {
    if (address == AddressBook::kEmpty) return;
    const AddressBook::Id person = book_.person(address);
    // A reference into the table of places, which is never resized, so it stays valid while
    // parties_ grows.
    std::uint32_t& at = position_[person];
    if (at == kUnseen) {
      at = static_cast<std::uint32_t>(parties_.size());
      parties_.push_back({book_.key(person), "", 0, 0, 0, 0, "", "", {}, person});
    }
    Party& p = parties_[at];
    const std::string_view trimmed = unicode::trim(name);
    // A text of n bytes has at most n characters: only a longer one can hold more.
    if (trimmed.size() > p.display_length) {
      const std::size_t length = unicode::length(trimmed);
      // Strictly longer, so the first of several names of equal length is kept.
      if (length > p.display_length) p.display_name = trimmed, p.display_length = length;
    }
    (how == Seen::kSent ? p.sent : how == Seen::kTo ? p.to : p.cc) += 1;
    // A message without a time still counts as sent or received but leaves the range alone.
    if (!when.empty()) {
      if (p.first_seen.empty() || when < p.first_seen) p.first_seen = when;
      if (p.last_seen.empty() || when > p.last_seen) p.last_seen = when;
    }
    // Compares with the last entry alone, which is enough while one thread's messages arrive
    // together. A thread that comes back later is added again: 0, 1, 0 stays three entries until
    // the register sorts them and drops repeats, giving 2.
    if (p.threads.empty() || p.threads.back() != thread) p.threads.push_back(thread);
  }
  // Handed out for sorting and moving from. After that the stored places no longer match, so see()
  // must not be called again.
  std::vector<Party>& parties() { return parties_; }

 private:
  static constexpr std::uint32_t kUnseen = UINT32_MAX;
  const AddressBook& book_;
  std::vector<Party> parties_;           // in the order addresses were first registered
  std::vector<std::uint32_t> position_;  // by person: in parties_
};

bool is_document(const AttachmentRecord& a) {
  return !a.filename.empty() && _is_document_file(a.filename);
}

// The flattened messages of a thread as far as its version chains read them: those that carry
// a document, with their number in the chronological order, id, time, sender and documents.
// Every other message would add nothing to a chain. A thread with an event kept verbatim is
// flattened in full, so stored values that the typed fields cannot hold are read as stored.
ordered_json document_messages(const ReportThread& t) {
  // One verbatim event is enough to send the whole thread down the slower path, so a thread's
  // records come from a single source.
  if (std::any_of(t.walk.begin(), t.walk.end(),
                  [](const EventRecord* e) { return e->is_verbatim(); }))
    return _flatten_thread_messages(*t.root);
  ordered_json out = ordered_json::array();
  // The number is the place among all the thread's messages, skipped ones included: documents in
  // the second and fifth message give 2 and 5, as a full flattening would.
  for (std::size_t k = 0; k < t.chronological.size(); ++k) {
    const EventRecord& e = *t.chronological[k];
    if (std::none_of(e.attachments.begin(), e.attachments.end(), is_document)) continue;
    ordered_json files = ordered_json::array();
    for (const AttachmentRecord& a : e.attachments) {
      if (!is_document(a)) continue;
      // An unknown size stays null rather than 0; the inventory does not merge files across
      // threads without a size.
      files.push_back(JsonObject(2)
                          .add("filename", a.filename)
                          .add("size", a.size ? ordered_json(*a.size) : ordered_json(nullptr))
                          .done());
    }
    const auto text_or_null = [](const std::optional<std::string>& v) {
      return v ? ordered_json(*v) : ordered_json(nullptr);
    };
    out.push_back(JsonObject(5)
                      .add("sequenceNumber", k + 1)
                      .add("emailId", e.id.value_or(""))
                      .add("timestamp", text_or_null(e.timestamp))
                      .add("sender", JsonObject(2)
                                         .add("name", text_or_null(e.sender.name))
                                         .add("address", text_or_null(e.sender.address))
                                         .done())
                      .add("attachments", std::move(files))
                      .done());
  }
  return out;
}

// Whether a trimmed display name says no more than the address (compared form `key`) or its
// local part, ignoring case.
bool name_is_address(std::string_view name, std::string_view key) {
  // Without an '@' find gives npos and the local part is the whole key.
  const std::string_view local = key.substr(0, key.find('@'));
  // Plain ASCII names are compared in place, without making a lower-cased copy.
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto same = [&](std::string_view text) {
      if (text.size() != name.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Only the name is lowered, since the key is already in its compared form: 'A' (65) + 32
        // is 'a' (97).
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != text[i]) return false;
      }
      return true;
    };
    return same(key) || same(local);
  }
  const std::string folded = unicode::lower(name);
  return folded == key || folded == local;
}

// A thread's participants as its summary lists them: each address once in the order of its
// text, shown by the longest real name it was given (the first of equal length), else by
// itself.
class TimelineParticipants {
 public:
  explicit TimelineParticipants(const AddressBook& book) : book_(book) {}

  // Writes one JSON array of names. Both lists are emptied but reused from thread to thread, which
  // saves allocating them again. The names held are views into the thread's events, so they are
  // good only during this call.
  void append(std::string& out, const ReportThread& t) {
    here_.clear();
    named_.clear();
    for (const EventRecord* e : t.walk) {
      if (e->sender.address)
        see(book_.sender(*e), e->sender.name ? std::string_view(*e->sender.name) : "");
      // The book's ids run parallel to the stored recipients: to[i] is the address of e->to[i],
      // and the same holds for Cc and Bcc.
      const auto to = book_.to(*e), cc = book_.cc(*e), bcc = book_.bcc(*e);
      for (std::size_t i = 0; i < to.size(); ++i) see(to[i], e->to[i].name);
      for (std::size_t i = 0; i < cc.size(); ++i) see(cc[i], e->cc[i].name);
      for (std::size_t i = 0; i < bcc.size(); ++i) see(bcc[i], e->bcc[i].name);
    }
    // Sorting by number first brings repeats together for unique(); the second sort puts what is
    // left in text order by comparing ranks instead of strings.
    std::sort(here_.begin(), here_.end());
    here_.erase(std::unique(here_.begin(), here_.end()), here_.end());
    std::sort(here_.begin(), here_.end(),
              [&](AddressBook::Id a, AddressBook::Id b) { return book_.rank(a) < book_.rank(b); });
    out += '[';
    for (std::size_t i = 0; i < here_.size(); ++i) {
      if (i) out += ',';
      // An address without an entry here had no name beyond the address itself and is shown by its
      // key.
      const auto named = std::find_if(named_.begin(), named_.end(),
                                      [&](const Named& n) { return n.id == here_[i]; });
      json_text::append_string(
          out, named != named_.end() ? named->name : std::string_view(book_.key(here_[i])));
    }
    out += ']';
  }

 private:
  struct Named {
    AddressBook::Id id;
    std::string_view name;
    std::size_t length;  // in characters
  };
  // Notes an address and perhaps a better name for it. The id is not mapped to its person, so two
  // addresses of one person are listed separately.
  void see(AddressBook::Id id, std::string_view name) {
    // A blank address is no participant.
    if (id == AddressBook::kEmpty) return;
    here_.push_back(id);
    const std::string_view trimmed = unicode::trim(name);
    // Leaves after the address is noted: a name that repeats the address must not count as a real
    // name, however long it is.
    if (trimmed.empty() || name_is_address(trimmed, book_.key(id))) return;
    auto at =
        std::find_if(named_.begin(), named_.end(), [&](const Named& n) { return n.id == id; });
    // insert() may move the entries, so the iterator it returns replaces the old one.
    if (at == named_.end()) at = named_.insert(named_.end(), {id, {}, 0});
    // A text of n bytes has at most n characters: only a longer one can hold more.
    if (trimmed.size() <= at->length) return;
    const std::size_t length = unicode::length(trimmed);
    if (length > at->length) at->name = trimmed, at->length = length;
  }
  const AddressBook& book_;
  std::vector<AddressBook::Id> here_;
  std::vector<Named> named_;
};

// An entry without a text time gives an empty key and so sorts before the dated ones.
std::string sent_at_key(const ordered_json& entry) {
  const auto it = entry.find("sentAt");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ordered_json _build_party_register(std::span<const ReportThread> threads, const People* people,
                                   const AddressBook* book) {
  // Holds the fallback book for the whole call, because the table keeps a reference to it.
  std::optional<AddressBook> own;
  if (!book) book = &own.emplace(threads, people);
  PartyTable table(*book);
  const bool merged = people && !people->empty();
  // Threads are numbered by id, so a thread listed twice in a scope counts once per party.
  std::unordered_map<std::string, std::uint32_t> thread_number;
  long long total = 0;
  std::string_view earliest;
  AddressBook::Id root_sender = AddressBook::kEmpty;
  for (const ReportThread& t : threads) {
    // The map's size is read before the insertion, so new ids are numbered 0, 1, 2 and so on; an
    // id met again keeps its first number.
    const auto [number, fresh] = thread_number.try_emplace(
        thread_id_of(*t.root), static_cast<std::uint32_t>(thread_number.size()));
    for (const EventRecord* e : t.walk) {
      const std::string_view when = timestamp_text(*e);
      // Messages without a time cannot be the earliest, and on equal times the first one met
      // stays. If that message has no sender address, root_sender is kEmpty and no party is made
      // primary by it.
      if (!when.empty() && (earliest.empty() || when < earliest)) {
        earliest = when;
        root_sender = book->person(book->sender(*e));
      }
      if (e->sender.address)
        table.see(book->sender(*e), e->sender.name ? *e->sender.name : std::string_view(),
                  PartyTable::Seen::kSent, when, number->second);
      // Bcc recipients are not counted in the register, though the timeline does list them.
      const auto to = book->to(*e), cc = book->cc(*e);
      for (std::size_t i = 0; i < to.size(); ++i)
        table.see(to[i], e->to[i].name, PartyTable::Seen::kTo, when, number->second);
      for (std::size_t i = 0; i < cc.size(); ++i)
        table.see(cc[i], e->cc[i].name, PartyTable::Seen::kCc, when, number->second);
    }
    // Counts messages, not appearances, and includes those without a sender address; actor_role
    // gets it beside each party's own counts.
    total += static_cast<long long>(t.walk.size());
  }
  std::vector<Party>& parties = table.parties();
  // Most appearances first; parties with equal totals stay in the order they were first met.
  std::stable_sort(parties.begin(), parties.end(), [](const Party& a, const Party& b) {
    return a.sent + a.to + a.cc > b.sent + b.to + b.cc;
  });
  ordered_json out = ordered_json::array();
  for (Party& p : parties) {
    // unique() drops only neighbouring repeats, so the numbers have to be sorted first.
    std::sort(p.threads.begin(), p.threads.end());
    const auto distinct = std::unique(p.threads.begin(), p.threads.end()) - p.threads.begin();
    // The sender of the scope's earliest message is primary whatever the counts say.
    const std::string_view role = root_sender != AddressBook::kEmpty && p.person == root_sender
                                      ? "primary"
                                      : actor_role(p.sent, p.to, p.cc, total);
    // A person of several addresses lists them all; a row of one address reads as before.
    std::vector<std::string> addresses;
    // Must come before the row is built, which moves the email text away.
    if (merged) addresses = people->addresses_of_person(p.email);
    ordered_json row = JsonObject(11)
                           .add("email", std::move(p.email))
                           .add("displayName", std::move(p.display_name))
                           .add("role", std::string(role))
                           .add("sentCount", p.sent)
                           .add("toCount", p.to)
                           .add("ccCount", p.cc)
                           .add("total", p.sent + p.to + p.cc)
                           .add("threadCount", distinct)
                           .add("firstSeen", std::move(p.first_seen))
                           .add("lastSeen", std::move(p.last_seen))
                           .done();
    if (addresses.size() > 1) row["addresses"] = std::move(addresses);
    out.push_back(std::move(row));
  }
  return out;
}

// Works in two passes: the first gathers the versions of every thread under their normalised name,
// the second sorts each group by time, merges repeated files and counts. Merging waits for the
// sort because the earliest entry is the one that is kept.
ordered_json _build_document_inventory(std::span<const ReportThread> threads) {
  struct Chain {
    std::string key;
    std::vector<ordered_json> entries;
    std::vector<std::string> thread_ids;  // distinct, first-seen order
  };
  std::vector<Chain> chains;
  std::unordered_map<std::string, std::size_t> chain_of;
  for (const ReportThread& t : threads) {
    const ordered_json messages = document_messages(t);
    if (messages.empty()) continue;
    const std::string thread_id = thread_id_of(*t.root);
    for (ordered_json& chain : _build_attachment_version_chains(messages)) {
      std::string key = chain["normalisedName"].get<std::string>();
      // The key is passed as an lvalue and copied into the map, so it can still be moved into the
      // new chain on the next line. The stored index stays right while the vector grows, where a
      // pointer would not.
      const auto [it, fresh] = chain_of.try_emplace(key, chains.size());
      if (fresh) chains.push_back({std::move(key), {}, {}});
      Chain& c = chains[it->second];
      if (std::find(c.thread_ids.begin(), c.thread_ids.end(), thread_id) == c.thread_ids.end())
        c.thread_ids.push_back(thread_id);
      for (ordered_json& v : chain["versions"]) {
        // Once versions from several threads are mixed, this is what tells where each was sent.
        v["threadId"] = thread_id;
        c.entries.push_back(std::move(v));
      }
    }
  }
  std::vector<ordered_json> built;
  built.reserve(chains.size());
  for (Chain& c : chains) {
    // Stable, so entries with equal times keep the order in which their threads were given.
    std::stable_sort(c.entries.begin(), c.entries.end(),
                     [](const ordered_json& a, const ordered_json& b) {
                       return sent_at_key(a) < sent_at_key(b);
                     });
    // The same file sent in another thread counts on its first entry; within one thread the
    // chains already merged it, so the count is the number of threads that sent it.
    std::map<std::pair<std::string, std::string>, std::size_t> first_of_file;
    ordered_json versions = ordered_json::array();
    for (ordered_json& e : c.entries) {
      const ordered_json& size = e["size"];
      // A name alone does not prove two files equal, so an entry of unknown size stays a version
      // of its own.
      if (!size.is_null()) {
        // The value stored is the index this entry will get if it is kept. "Plan.pdf" and
        // "plan.PDF" of size 2048 from two threads share a key: the second raises the first's
        // count to 2 and is dropped. Another size makes a new version.
        const auto [it, fresh] = first_of_file.try_emplace(
            {unicode::lower(unicode::trim(e["filename"].get<std::string>())), size.dump()},
            versions.size());
        if (!fresh) {
          ordered_json& kept = versions[it->second];
          kept["transmissionCount"] = kept["transmissionCount"].get<long long>() + 1;
          continue;
        }
      }
      // Replaces whatever count the thread's own chain gave, so that the number tells threads and
      // not messages.
      e["transmissionCount"] = 1;
      versions.push_back(std::move(e));
    }
    // Both counts are read before their sources are moved into the record.
    const std::size_t version_count = versions.size(), thread_count = c.thread_ids.size();
    ordered_json ids = ordered_json::array();
    for (std::string& id : c.thread_ids) ids.push_back(std::move(id));
    built.push_back(JsonObject(5)
                        .add("normalisedName", std::move(c.key))
                        .add("versions", std::move(versions))
                        .add("threadIds", std::move(ids))
                        .add("versionCount", version_count)
                        .add("threadCount", thread_count)
                        .done());
  }
  // The names with the most versions come first; equal counts keep the order in which the names
  // were first met.
  std::stable_sort(built.begin(), built.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["versionCount"].get<std::size_t>() > b["versionCount"].get<std::size_t>();
  });
  ordered_json out = ordered_json::array();
  for (ordered_json& c : built) out.push_back(std::move(c));
  return out;
}

// Appends the timeline to `out` as JSON text without building objects for it. The brackets, commas
// and quotes are written by hand, so a new field needs its own comma and its text must go through
// append_string to be escaped.
void append_brief_timeline(std::string& out, std::span<const ReportThread> threads,
                           const ordered_json& open_items, const People* people,
                           const AddressBook* book) {
  std::optional<AddressBook> own;
  if (!book) book = &own.emplace(threads, people);
  TimelineParticipants participants(*book);
  // The ids are collected once, so each thread needs one lookup instead of a search through the
  // open items.
  std::unordered_set<std::string> open;
  for (const ordered_json& item : open_items)
    if (item.is_object() && item.contains("threadId") && item["threadId"].is_string())
      open.insert(item["threadId"].get<std::string>());
  std::vector<const ReportThread*> order;
  order.reserve(threads.size());
  for (const ReportThread& t : threads) order.push_back(&t);
  // Pointers are sorted, so the caller's threads stay where they are. The order is by the root
  // message's time, a missing one depending on what timestamp_text gives for it.
  std::stable_sort(order.begin(), order.end(), [](const ReportThread* a, const ReportThread* b) {
    return timestamp_text(*a->root->event) < timestamp_text(*b->root->event);
  });
  // Writes the name without escaping, so it is meant for literal names like those below.
  const auto key = [&](const char* name) {
    out += '"';
    out += name;
    out += "\":";
  };
  out += '[';
  for (const ReportThread* t : order) {
    // The pointers are distinct, one for each element of the span, so this is true for all but the
    // first thread.
    if (t != order.front()) out += ',';
    const ThreadNode& root = *t->root;
    const std::string id = thread_id_of(root);
    out += '{';
    key("threadId");
    json_text::append_string(out, id);
    out += ',';
    key("subject");
    json_text::append_string(out, root.event->subject.empty()
                                      ? std::string_view("(no subject)")
                                      : std::string_view(root.event->subject));
    out += ',';
    key("firstTs");
    if (root.timestamp)
      json_text::append_string(out, *root.timestamp);
    else
      out += "null";
    out += ',';
    key("lastTs");
    json_text::append_string(out, ThreadBuilder::_get_thread_latest_timestamp(root));
    out += ',';
    key("messageCount");
    out += std::to_string(t->walk.size());
    out += ',';
    key("participants");
    participants.append(out, *t);
    out += ',';
    key("hasOpenItem");
    out += open.contains(id) ? "true" : "false";
    out += '}';
  }
  out += ']';
}

ordered_json _build_brief_timeline(std::span<const ReportThread> threads,
                                   const ordered_json& open_items) {
  // Goes through the same writer and parses its text, so the object form and the text form cannot
  // drift apart. parse() throws if the text is not valid JSON.
  std::string text;
  append_brief_timeline(text, threads, open_items);
  return ordered_json::parse(text);
}

ordered_json build_project_brief(const BriefScope& scope, std::span<const ReportThread> threads,
                                 ordered_json open_items, ordered_json coverage,
                                 std::string generated_at, const People* people,
                                 const AddressBook* book, std::string* timeline_text) {
  std::size_t messages = 0;
  for (const ReportThread& t : threads) messages += t.walk.size();
  ordered_json scope_record = JsonObject(5)
                                  .add("q", scope.q)
                                  .add("domain", scope.domain)
                                  .add("days", scope.days)
                                  .add("threadCount", threads.size())
                                  .add("messageCount", messages)
                                  .done();
  // The three parts read the same threads and nothing else: built side by side.
  // The timeline, the largest part by far, is written as text in one pass.
  std::string timeline;
  // Both tasks capture locals by reference. `timeline` is declared before the future, so if a
  // later step throws, the future's destructor waits for the task before the string is destroyed.
  auto written = std::async(std::launch::async, [&] {
    // A starting capacity of 400 bytes a thread to save regrowth; longer text still fits, as the
    // string grows.
    timeline.reserve(threads.size() * 400);
    append_brief_timeline(timeline, threads, open_items, people, book);
  });
  auto inventory =
      std::async(std::launch::async, [&] { return _build_document_inventory(threads); });
  // The register runs on the calling thread while the other two parts run. Without a book, it and
  // the timeline each make one.
  ordered_json parties = _build_party_register(threads, people, book);
  // Must come before open_items and timeline are read or moved below, since the task still uses
  // both until then. It also rethrows an exception from the task.
  written.get();
  // With `timeline_text` the timeline key is null here and the caller receives the text
  // separately, which saves parsing it; otherwise the text is parsed into the record.
  ordered_json brief =
      JsonObject(9)
          .add("scope", std::move(scope_record))
          .add("generatedAt", std::move(generated_at))
          .add("kivrelVersion", kProgramVersion)
          .add("coverage", std::move(coverage))
          .add("partyRegister", std::move(parties))
          .add("timeline", timeline_text ? ordered_json(nullptr) : ordered_json::parse(timeline))
          .add("documentInventory", inventory.get())
          .add("openItems", std::move(open_items))
          .done();
  // Without an owner no thread can be waiting on the owner: the brief says so rather than
  // showing an empty list as if nothing were open.
  if (people && !people->owner_known()) brief["ownerNotice"] = kNoOwnerNotice;
  // Moved out last, after the record has had its chance to parse it.
  if (timeline_text) *timeline_text = std::move(timeline);
  return brief;
}

}  // namespace kivrel
