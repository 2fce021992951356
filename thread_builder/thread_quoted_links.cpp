// The two opt-in linking passes (References, quoted headers) and the quoted-header match the
// second one and the gap pass share.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/unicode_text.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_forest.h"
#include "thread_builder/thread_gaps.h"

namespace kivrel {

using thread_forest::kNone;
using thread_forest::non_empty;
using thread_forest::parallel_for;

namespace {

constexpr std::int64_t kSecond = 1000000;            // µs
constexpr std::int64_t kMatchWindow = 60 * kSecond;  // a quoted time is written to the minute
constexpr std::int64_t kHalfHour = 1800 * kSecond;
// Writer and reader may be as far apart as UTC-12 and UTC+14.
constexpr std::int64_t kMaxOffsetSteps = 52;

// The node is `ancestor` or hangs below it.
bool is_below(const ThreadNode* node, const ThreadNode* ancestor) {
  for (const ThreadNode* p = node; p; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

std::string key_text(std::string_view s) {
  return unicode::lower(unicode::trim(s));
}

// The subject a quote is matched on: lower-cased, without the reply and forward prefixes of the
// mail programs of the quoting languages ("AW:", "WG:", "RV:", "TR :", "Odp:", "Re[2]:", ...),
// which a quote's own subject and a reply's subject carry in whatever language its writer used.
std::string quote_subject(std::string_view subject) {
  static constexpr std::string_view kPrefixes[] = {
      "re", "fw", "fwd", "aw",  "wg",  "sv", "vs",  "antw", "antwoord", "doorst", "rv",
      "r",  "tr", "enc", "res", "odp", "pd", "ynt", "ilt",  "vl",       "rif",    "i"};
  std::string lowered = unicode::lower(unicode::trim(subject));
  std::string_view rest = unicode::trim(lowered);
  for (bool again = true; again;) {
    again = false;
    std::size_t word = 0;
    while (word < rest.size() && rest[word] >= 'a' && rest[word] <= 'z') ++word;
    if (word == 0) break;
    std::size_t at = word;
    // "Re[2]:" and "Re (2):"
    if (at < rest.size() && (rest[at] == '[' || rest[at] == '(')) {
      const std::size_t close = rest.find(rest[at] == '[' ? ']' : ')', at);
      if (close == std::string_view::npos || close > at + 4) break;
      at = close + 1;
    }
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    if (at >= rest.size() || rest[at] != ':') break;
    const std::string_view w = rest.substr(0, word);
    for (std::string_view p : kPrefixes) {
      if (w != p) continue;
      rest = unicode::trim(rest.substr(at + 1));
      again = true;
      break;
    }
  }
  return std::string(rest);
}

// The quoted time in the clock the stored timestamps use (this machine's): the writer's clock
// as it stands when the quote gives no zone, converted when it does.
std::optional<std::int64_t> quoted_clock(const QuotedHeaderRecord& q) {
  if (!q.sent_local) return std::nullopt;
  const auto t = parse_iso_timestamp(*q.sent_local);
  if (!t) return std::nullopt;
  if (!q.sent_offset_minutes) return t->clock_us;
  const std::int64_t utc_s = t->clock_us / kSecond - *q.sent_offset_minutes * 60LL;
  const time_t as_time = static_cast<time_t>(utc_s);
  struct tm local {};
  if (!localtime_r(&as_time, &local)) return std::nullopt;
  return (utc_s + local.tm_gmtoff) * kSecond;
}

}  // namespace

std::size_t ThreadBuilder::_link_via_references() {
  std::size_t linked = 0;
  const auto present = [&](std::string_view id) -> const std::uint32_t* {
    if (const std::uint32_t* s = message_id_index_.find(id)) return s;
    if (id.size() > 2 && id.front() == '<' && id.back() == '>')
      return message_id_index_.find(id.substr(1, id.size() - 2));
    return message_id_index_.find("<" + std::string(id) + ">");
  };
  for (std::uint32_t s = 0; s < nodes_.size(); ++s) {
    ThreadNode& node = *nodes_[s];
    const auto& refs = node.event->threading.references;
    if (!node.is_root() || !refs || refs->empty()) continue;
    const std::vector<std::string_view> ids = ThreadGaps::named_ids(*refs);
    // The last entry is the parent, the ones before it further ancestors: the nearest present
    // one is the best parent there is.
    for (std::size_t i = ids.size(); i-- > 0;) {
      const std::uint32_t* t = present(ids[i]);
      if (!t || *t == s) continue;
      ThreadNode& target = *nodes_[*t];
      // Hanging below its own descendant would take the tree out of the forest.
      if (is_below(&target, &node)) continue;
      target.add_child(node, ConnectionMethod::kReferences, 0.9);
      ++linked;
      break;
    }
  }
  return linked;
}

const ThreadNode* ThreadBuilder::quoted_header_match(const ThreadNode& node) const {
  std::call_once(quoted_once_, [&] {
    const std::size_t n = nodes_.size();
    quoted_match_.assign(n, kNone);
    std::vector<std::uint32_t> quoting;
    for (std::uint32_t s = 0; s < n; ++s) {
      const auto& q = nodes_[s]->event->quoted_header;
      if (q && q->sent_local && (q->address || q->name)) quoting.push_back(s);
    }
    if (quoting.empty()) return;
    // Keys of subject and sender, as hashes: every message is hashed on several threads and
    // only those a quote asks for are kept; a candidate is compared in full before it counts.
    // A quote without a subject (the "wrote" line) stands for the message the reply answers,
    // whose subject the reply's own repeats.
    const auto key = [](std::uint64_t subject, std::string_view who, bool by_name) {
      const std::uint64_t h = TextIndex::hash(key_text(who)) + (by_name ? 1 : 0);
      return (subject * 0x9E3779B97F4A7C15ULL) ^ h;
    };
    struct Wanted {
      std::string subject;
      std::uint64_t by_address = 0, by_name = 0;  // 0: none
      std::optional<std::int64_t> quoted;
    };
    std::vector<Wanted> wanted(quoting.size());
    parallel_for(quoting.size(), [&](std::size_t k) {
      const ThreadNode& r = *nodes_[quoting[k]];
      const QuotedHeaderRecord& q = *r.event->quoted_header;
      Wanted& w = wanted[k];
      w.subject = quote_subject(q.subject ? std::string_view(*q.subject) : r.subject);
      if (w.subject.empty()) return;
      w.quoted = quoted_clock(q);
      const std::uint64_t hs = TextIndex::hash(w.subject);
      if (q.address) w.by_address = key(hs, *q.address, false) | 1;
      if (q.name) w.by_name = key(hs, *q.name, true) | 1;
    });
    // (time on this machine's clock, slot) of every message under each key asked for.
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::int64_t, std::uint32_t>>> by_key;
    for (const Wanted& w : wanted) {
      if (!w.quoted) continue;
      if (w.by_address) by_key.try_emplace(w.by_address);
      if (w.by_name) by_key.try_emplace(w.by_name);
    }
    if (by_key.empty()) return;
    struct Facts {
      std::int64_t time = 0;
      std::uint64_t by_address = 0, by_name = 0;
    };
    std::vector<Facts> facts(n);
    parallel_for(n, [&](std::size_t s) {
      const auto t = _parse_timestamp(nodes_[s]->timestamp);
      if (!t) return;
      const std::string subject = quote_subject(nodes_[s]->subject);
      if (subject.empty()) return;
      const std::uint64_t hs = TextIndex::hash(subject);
      const EventRecord& e = *nodes_[s]->event;
      Facts& f = facts[s];
      f.time = t->clock_us;
      if (e.sender.address && !e.sender.address->empty())
        f.by_address = key(hs, *e.sender.address, false) | 1;
      if (e.sender.name && !e.sender.name->empty()) f.by_name = key(hs, *e.sender.name, true) | 1;
    });
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const std::uint64_t h : {facts[s].by_address, facts[s].by_name}) {
        if (!h) continue;
        const auto it = by_key.find(h);
        if (it != by_key.end()) it->second.emplace_back(facts[s].time, s);
      }
    }
    for (auto& [k, list] : by_key) std::sort(list.begin(), list.end());
    // The full comparison behind a hash: same subject, same sender address or name.
    const auto same = [&](const QuotedHeaderRecord& q, const std::string& subject,
                          std::uint32_t c) {
      const EventRecord& e = *nodes_[c]->event;
      const bool sender =
          (q.address && e.sender.address && key_text(*e.sender.address) == key_text(*q.address)) ||
          (q.name && e.sender.name && key_text(*e.sender.name) == key_text(*q.name));
      return sender && quote_subject(nodes_[c]->subject) == subject;
    };

    constexpr std::int64_t kReach = kMaxOffsetSteps * kHalfHour + kMatchWindow;
    parallel_for(quoting.size(), [&](std::size_t k) {
      const Wanted& w = wanted[k];
      if (!w.quoted) return;
      const std::uint32_t self = quoting[k];
      const ThreadNode& reply = *nodes_[self];
      const bool zoned = reply.event->quoted_header->sent_offset_minutes.has_value();
      const auto reply_time = _parse_timestamp(reply.timestamp);
      // Best so far: offset steps from this machine's clock, then distance from the step.
      std::int64_t best_steps = kMaxOffsetSteps + 1, best_rest = 0;
      std::uint32_t best = kNone;
      const QuotedHeaderRecord& q = *reply.event->quoted_header;
      for (const std::uint64_t kk : {w.by_address, w.by_name}) {
        if (!kk) continue;
        const auto it = by_key.find(kk);
        if (it == by_key.end()) continue;
        const auto& list = it->second;
        const std::int64_t reach = zoned ? kMatchWindow : kReach;
        auto c = std::lower_bound(list.begin(), list.end(),
                                  std::make_pair(*w.quoted - reach, std::uint32_t{0}));
        for (; c != list.end() && c->first <= *w.quoted + reach; ++c) {
          if (c->second == self) continue;
          // The quoted message came before the reply.
          if (reply_time && c->first > reply_time->clock_us + kMatchWindow) continue;
          const std::int64_t d = c->first - *w.quoted;
          // A zoned quote names the instant; one without a zone is in the replier's clock,
          // tried at this machine's offset first, then at every whole or half-hour offset.
          const std::int64_t steps =
              zoned ? 0 : (d >= 0 ? d + kHalfHour / 2 : d - kHalfHour / 2) / kHalfHour;
          const std::int64_t rest = std::abs(d - steps * kHalfHour);
          if (rest > kMatchWindow) continue;
          const std::int64_t abs_steps = std::abs(steps);
          const bool better = abs_steps < best_steps ||
                              (abs_steps == best_steps && rest < best_rest) ||
                              (abs_steps == best_steps && rest == best_rest && c->second < best);
          if (better && same(q, w.subject, c->second)) {
            best_steps = abs_steps, best_rest = rest, best = c->second;
          }
        }
      }
      quoted_match_[self] = best;
    });
  });
  const std::uint32_t* slot = node.email_id ? node_slot_.find(*node.email_id) : nullptr;
  if (!slot || nodes_[*slot] != &node) return nullptr;
  const std::uint32_t m = quoted_match_[*slot];
  return m == kNone ? nullptr : nodes_[m];
}

// Sequential and after the heuristic pass: the heuristic still compares every message it would
// have compared, and only the links the quotes contradict move.
std::size_t ThreadBuilder::_link_via_quoted_headers() {
  std::size_t linked = 0;
  if (!nodes_.empty()) quoted_header_match(*nodes_.front());  // works out every match
  for (std::uint32_t s = 0; s < nodes_.size(); ++s) {
    ThreadNode* node = nodes_[s];
    if (quoted_match_[s] == kNone) continue;
    if (!node->is_root() && node->connection_method != ConnectionMethod::kHeuristic) continue;
    ThreadNode& target = *nodes_[quoted_match_[s]];
    if (&target == node->parent || is_below(&target, node)) continue;
    if (ThreadNode* old = node->parent) {
      auto& siblings = old->children;
      siblings.erase(std::find(siblings.begin(), siblings.end(), node));
      node->parent = nullptr;
    }
    target.add_child(*node, ConnectionMethod::kQuotedHeader, 0.85);
    ++linked;
  }
  return linked;
}

}  // namespace kivrel
