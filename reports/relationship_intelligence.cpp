#include "reports/relationship_intelligence.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "foundation/unicode_text.h"
#include "foundation/version.h"
#include "reports/document_files.h"
#include "reports/report_time.h"
#include "thread_builder/json_object.h"
#include "thread_builder/stored_event.h"

namespace kivrel {

using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 34> kSubjectStopWords = {
    "all",  "and",   "are",   "but",   "can",    "for",    "fwd",    "had",  "has",
    "its",  "new",   "not",   "our",   "she",    "the",    "was",    "you",  "dear",
    "from", "have",  "into",  "that",  "they",   "this",   "were",   "will", "with",
    "your", "about", "hello", "thank", "please", "thanks", "regards"};

constexpr std::size_t kMaxSubjectWords = 15;

bool is_stop_word(std::string_view w) {
  return std::find(kSubjectStopWords.begin(), kSubjectStopWords.end(), w) !=
         kSubjectStopWords.end();
}

// The addresses the contact is counted under: the one asked for, and with people every other
// address of the same person.
class ContactForms {
 public:
  ContactForms(std::string_view email, const People* people) : email_(email) {
    if (people && !people->empty())
      for (std::string& a : people->addresses_of_person(email))
        if (a != email_) others_.push_back(std::move(a));
  }
  bool matches(std::string_view key) const {
    return key == email_ || std::find(others_.begin(), others_.end(), key) != others_.end();
  }

 private:
  std::string email_;
  std::vector<std::string> others_;
};

bool sent_by(const EventRecord& e, const ContactForms& contact) {
  return contact.matches(sender_key(e));
}

bool among(const std::vector<RecipientRecord>& list, const ContactForms& contact) {
  return std::any_of(list.begin(), list.end(), [&](const RecipientRecord& r) {
    return contact.matches(address_key(r.address));
  });
}

bool addressed_to(const EventRecord& e, const ContactForms& contact) {
  return among(e.to, contact) || among(e.cc, contact);
}

// A trimmed name that says more than the address itself.
std::string_view real_name(std::string_view name, std::string_view key) {
  const std::string_view trimmed = unicode::trim(name);
  if (trimmed.empty() || unicode::lower(trimmed) == key) return {};
  return trimmed;
}

// Calls f(name, address) for the sender, then each To and each Cc record of the message.
template <class F>
void for_each_named_party(const EventRecord& e, F&& f) {
  if (e.sender.address)
    f(std::string_view(e.sender.name ? *e.sender.name : std::string()), *e.sender.address);
  for (const RecipientRecord& r : e.to) f(std::string_view(r.name), r.address);
  for (const RecipientRecord& r : e.cc) f(std::string_view(r.name), r.address);
}

// "re:", "fw:", "fwd:" or "tr:" at the very start, ignoring case, with the white space after it.
std::string_view without_reply_prefix(std::string_view subject) {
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
      std::size_t len = 0;
      if (!unicode::is_space(unicode::decode_at(subject, at, len))) break;
      at += len;
    }
    return subject.substr(at);
  }
  return subject;
}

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
  if (!e.is_verbatim()) {
    for (const AttachmentRecord& a : e.attachments)
      out.push_back({a.filename, a.size ? ordered_json(*a.size) : ordered_json(nullptr)});
    return out;
  }
  const ordered_json stored = StoredEvent(e).take("attachments", ordered_json::array());
  if (!stored.is_array()) return out;
  for (const ordered_json& a : stored) {
    if (!a.is_object()) continue;
    const auto text = [&](const char* key) {
      const auto it = a.find(key);
      return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string name = text("name");
    if (name.empty()) name = text("filename");
    const auto size = a.find("size");
    out.push_back({std::move(name),
                   size != a.end() && size->is_number_integer() ? *size : ordered_json(nullptr)});
  }
  return out;
}

std::size_t contact_sent(const ReportThread& t, const ContactForms& contact) {
  return static_cast<std::size_t>(std::count_if(
      t.walk.begin(), t.walk.end(), [&](const EventRecord* e) { return sent_by(*e, contact); }));
}

// More than 30% of the thread's messages: primary; under 10%: observer; else mixed. Whole
// numbers, so the boundaries hold exactly.
const char* thread_role(std::size_t sent, std::size_t messages) {
  if (sent * 10 > messages * 3) return "primary";
  if (sent * 10 < messages) return "observer";
  return "mixed";
}

}  // namespace

std::string contact_key(std::string_view email) {
  return address_key(email);
}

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
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  }
  for (const std::size_t entry : entries) {
    const std::string_view last = index->last_timestamp(entry);
    if (!last.empty() && last.substr(0, 10) < cutoff) continue;
    if (auto root = index->find_root(entry)) out.push_back(std::move(root));
  }
  return out;
}

std::string _get_contact_display_name(std::string_view email, std::span<const ReportThread> threads,
                                      const People* people) {
  const ContactForms contact(email, people);
  for (const ReportThread& t : threads) {
    for (const EventRecord* e : t.chronological) {
      std::string found;
      for_each_named_party(*e, [&](std::string_view name, std::string_view address) {
        if (!found.empty()) return;
        const std::string key = address_key(address);
        if (!contact.matches(key)) return;
        found = real_name(name, key);
        if (!found.empty() && key != email && unicode::lower(found) == email) found.clear();
      });
      if (!found.empty()) return found + " <" + std::string(email) + ">";
    }
  }
  return std::string(email);
}

ordered_json _build_frequency_trend(std::string_view email, std::span<const ReportThread> threads,
                                    const People* people) {
  const ContactForms contact(email, people);
  std::map<std::string, std::pair<int, int>> months;  // month -> sent, received
  for (const ReportThread& t : threads) {
    for (const EventRecord* e : t.chronological) {
      const std::string_view ts = timestamp_text(*e);
      if (ts.size() < 7) continue;
      if (sent_by(*e, contact))
        ++months[std::string(ts.substr(0, 7))].first;
      else if (addressed_to(*e, contact))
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

ordered_json _build_thread_history(std::string_view email, std::span<const ReportThread> threads,
                                   const People* people) {
  const ContactForms contact(email, people);
  struct Row {
    std::string first;
    ordered_json record;
  };
  std::vector<Row> rows;
  for (const ReportThread& t : threads) {
    std::string first, last;
    for (const EventRecord* e : t.chronological) {
      const std::string_view ts = timestamp_text(*e);
      if (ts.empty()) continue;
      if (first.empty()) first = ts;
      last = ts;  // chronological: the last non-empty one is the largest
    }
    const std::size_t sent = contact_sent(t, contact), count = t.walk.size();
    rows.push_back({first, JsonObject(7)
                               .add("threadId", thread_id_of(*t.root))
                               .add("subject", subject_or_placeholder(*t.root))
                               .add("firstTimestamp", first)
                               .add("lastTimestamp", last)
                               .add("messageCount", count)
                               .add("contactMessageCount", sent)
                               .add("role", thread_role(sent, count))
                               .done()});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.first < b.first; });
  ordered_json out = ordered_json::array();
  for (Row& r : rows) out.push_back(std::move(r.record));
  return out;
}

ordered_json _build_shared_counterparties(std::string_view email,
                                          std::span<const ReportThread> threads,
                                          std::string_view primary_mailbox, const People* people) {
  const bool merged = people && !people->empty();
  const ContactForms contact(email, people);
  const std::string contact_person = merged ? people->person_of(email) : std::string(email);
  struct Party {
    std::string email, name;
    std::size_t threads = 0;
  };
  std::vector<Party> parties;  // in the order addresses were first counted
  std::unordered_map<std::string, std::size_t> position;
  std::vector<std::string> here;
  for (const ReportThread& t : threads) {
    here.clear();
    for (const EventRecord* e : t.walk) {
      here.push_back(sender_key(*e));
      for (const auto* list : {&e->to, &e->cc, &e->bcc})
        for (const RecipientRecord& r : *list) here.push_back(address_key(r.address));
    }
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    if (merged) {
      // One count per person and thread, under the person's main address.
      for (std::string& a : here)
        if (!a.empty()) a = people->person_of(a);
      std::sort(here.begin(), here.end());
      here.erase(std::unique(here.begin(), here.end()), here.end());
    }
    for (const std::string& a : here) {
      if (a.empty() || contact.matches(a) || a == contact_person || a == primary_mailbox ||
          (merged && people->is_owner(a)))
        continue;
      const auto [it, fresh] = position.try_emplace(a, parties.size());
      if (fresh) parties.push_back({a, "", 0});
      ++parties[it->second].threads;
    }
  }
  std::vector<Party> kept;
  for (Party& p : parties)
    if (p.threads >= 2) kept.push_back(std::move(p));
  if (!kept.empty()) {
    std::unordered_map<std::string_view, std::size_t> kept_at;
    for (std::size_t i = 0; i < kept.size(); ++i) kept_at.emplace(kept[i].email, i);
    for (const ReportThread& t : threads) {
      for (const EventRecord* e : t.chronological) {
        for_each_named_party(*e, [&](std::string_view name, std::string_view address) {
          const std::string key = address_key(address);
          const auto it = kept_at.find(merged ? people->person_of(key) : key);
          if (it == kept_at.end()) return;
          const std::string_view real = real_name(name, key);
          if (!real.empty()) kept[it->second].name = real;  // the last one met wins
        });
      }
    }
  }
  // Equal counts keep the order in which the addresses were first counted.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Party& a, const Party& b) { return a.threads > b.threads; });
  ordered_json out = ordered_json::array();
  for (Party& p : kept) {
    std::string name = p.name.empty() ? p.email : std::move(p.name);
    std::vector<std::string> addresses;
    if (merged) addresses = people->addresses_of_person(p.email);
    ordered_json row = JsonObject(4)
                           .add("email", std::move(p.email))
                           .add("displayName", std::move(name))
                           .add("sharedThreads", p.threads)
                           .done();
    if (addresses.size() > 1) row["addresses"] = std::move(addresses);
    out.push_back(std::move(row));
  }
  return out;
}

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
        for (char& c : word) c = static_cast<char>(c | 0x20);
        if (!is_stop_word(word)) {
          const auto [it, fresh] = position.try_emplace(word, words.size());
          if (fresh) words.emplace_back(std::move(word), 0);
          ++words[it->second].second;
        }
      }
      i = end;
    }
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < words.size() && i < kMaxSubjectWords; ++i)
    out.push_back(JsonObject(2).add("word", words[i].first).add("count", words[i].second).done());
  return out;
}

ordered_json _build_contact_document_exchange(std::string_view email,
                                              std::span<const ReportThread> threads,
                                              const People* people) {
  const ContactForms contact(email, people);
  struct Row {
    std::string sent_at;
    ordered_json record;
  };
  std::vector<Row> rows;
  std::unordered_set<std::string> seen;  // lower-cased name and size; an unknown size is one value
  for (const ReportThread& t : threads) {
    const std::string thread_id = thread_id_of(*t.root);
    const std::string subject = subject_or_placeholder(*t.root);
    for (const EventRecord* e : t.chronological) {
      std::vector<Attachment> documents = attachments_of(*e);
      std::erase_if(documents, [](const Attachment& a) { return !_is_document_file(a.name); });
      if (documents.empty()) continue;
      const char* direction = sent_by(*e, contact)        ? "sent"
                              : addressed_to(*e, contact) ? "received"
                                                          : nullptr;
      if (!direction) continue;
      const std::string sent_at(timestamp_text(*e));
      for (Attachment& a : documents) {
        std::string name(unicode::trim(a.name));
        std::string key = unicode::lower(name);
        key += '\n';
        key += a.size.is_null() ? std::string("?") : a.size.dump();
        if (!seen.insert(std::move(key)).second) continue;
        rows.push_back({sent_at, JsonObject(6)
                                     .add("filename", std::move(name))
                                     .add("size", std::move(a.size))
                                     .add("direction", direction)
                                     .add("sentAt", sent_at)
                                     .add("threadId", thread_id)
                                     .add("threadSubject", subject)
                                     .done()});
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.sent_at < b.sent_at; });
  ordered_json out = ordered_json::array();
  for (Row& r : rows) out.push_back(std::move(r.record));
  return out;
}

ordered_json build_relationship_report(std::string_view email,
                                       std::span<const ReportThread> threads,
                                       std::string_view primary_mailbox, ordered_json coverage,
                                       std::string generated_at, const People* people) {
  JsonObject report(11);
  report.add("email", std::string(email));
  // Additions to the report's fixed keys, only where they have something to say: the person's
  // other addresses, and a word that without an owner the counterparties cannot be told apart.
  const auto with_people = [&](ordered_json done) {
    if (!people) return done;
    if (!people->empty()) {
      std::vector<std::string> addresses = people->addresses_of_person(email);
      if (addresses.size() > 1) done["addresses"] = std::move(addresses);
    }
    if (!people->owner_known()) done["ownerNotice"] = kNoOwnerNotice;
    return done;
  };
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
  const ContactForms contact(email, people);
  ordered_json history = _build_thread_history(email, threads, people);
  std::size_t messages = 0, sent = 0, initiated = 0;
  std::map<std::string, std::size_t> roles;
  std::string first, last;
  for (const ordered_json& row : history) {
    messages += row["messageCount"].get<std::size_t>();
    sent += row["contactMessageCount"].get<std::size_t>();
    ++roles[row["role"].get<std::string>()];
    for (const char* key : {"firstTimestamp", "lastTimestamp"}) {
      const std::string& ts = row[key].get_ref<const std::string&>();
      if (ts.empty()) continue;
      if (first.empty() || ts < first) first = ts;
      if (last.empty() || ts > last) last = ts;
    }
  }
  for (const ReportThread& t : threads)
    if (sent_by(*t.root->event, contact)) ++initiated;
  // The role of most threads; a tie goes to primary, then mixed, then observer.
  const char* dominant = "primary";
  std::size_t best = 0;
  for (const char* role : {"primary", "mixed", "observer"}) {
    if (roles[role] > best) best = roles[role], dominant = role;
  }
  ordered_json summary = JsonObject(8)
                             .add("totalThreads", threads.size())
                             .add("totalMessages", messages)
                             .add("messagesSent", sent)
                             .add("messagesReceived", messages - sent)
                             .add("threadsInitiated", initiated)
                             .add("dominantRole", dominant)
                             .add("firstContact", first)
                             .add("lastContact", last)
                             .done();
  return with_people(
      report.add("displayName", _get_contact_display_name(email, threads, people))
          .add("generatedAt", std::move(generated_at))
          .add("kivrelVersion", kProgramVersion)
          .add("coverage", std::move(coverage))
          .add("summary", std::move(summary))
          .add("frequencyTrend", _build_frequency_trend(email, threads, people))
          .add("threadHistory", std::move(history))
          .add("sharedCounterparties",
               _build_shared_counterparties(email, threads, primary_mailbox, people))
          .add("subjectClusters", _build_subject_clusters(threads))
          .add("documentExchange", _build_contact_document_exchange(email, threads, people))
          .done());
}

}  // namespace kivrel
