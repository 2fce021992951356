/*
 * Works out which messages are referred to but not present, and what can be inferred about them.
 * GapFinder gathers evidence in three passes over the nodes (reply headers, then
 * conversation-index prefixes, then quoted header blocks), and the later passes read maps the
 * earlier ones filled, so their order matters. Missing messages are addressed by their position in
 * missing_, present ones by their event position. Once the replies are complete, finish() derives
 * the upper time bound, sender, recipients and subject from them, and ThreadGaps::find() assigns
 * the result to forest roots. The builder must have run build() beforehand.
 */
#include "thread_builder/thread_gaps.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "foundation/unicode_text.h"

namespace kivrel {

namespace {

constexpr std::uint32_t kNoEntry = MissingMessage::kNone;
constexpr std::size_t kIndexHeader = 44;  // the 22-byte header as hex
constexpr std::size_t kIndexLevel = 10;   // 5 bytes per reply level

// The reply levels of a conversation index, or 0 for one that is not header plus whole levels.
std::size_t gap_index_levels(std::string_view ci) {
  // Each level adds 10 hex characters: 64 give (64 - 44) / 10 = 2 levels, while 44 (a bare header)
  // and 50 (a partial level) give 0.
  if (ci.size() <= kIndexHeader || (ci.size() - kIndexHeader) % kIndexLevel != 0) return 0;
  return (ci.size() - kIndexHeader) / kIndexLevel;
}

bool is_id_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',';
}

// Appends the Message-IDs a References (or In-Reply-To) header names, in order.
void append_ids(std::string_view header, std::vector<std::string_view>& out) {
  // One '<' anywhere switches to bracketed parsing: ids keep their brackets, text between them is
  // ignored, an empty "<>" is skipped and an unclosed '<' ends the scan. Without brackets the
  // header is split at blanks and commas, so "a, b" yields a and b.
  if (header.find('<') != std::string_view::npos) {
    std::size_t i = 0;
    while ((i = header.find('<', i)) != std::string_view::npos) {
      const std::size_t close = header.find('>', i + 1);
      if (close == std::string_view::npos) break;
      if (close > i + 1) out.push_back(header.substr(i, close - i + 1));
      i = close + 1;
    }
    return;
  }
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && is_id_separator(header[i])) ++i;
    std::size_t end = i;
    while (end < header.size() && !is_id_separator(header[end])) ++end;
    if (end > i) out.push_back(header.substr(i, end - i));
    i = end;
  }
}

// A present message or a missing one; both unset for nothing.
struct GapTarget {
  std::uint32_t event = kNoEntry;
  std::uint32_t missing = kNoEntry;
};

// Single use: run() moves missing_ out, and direct_parent is taken by the caller afterwards.
// Entries are passed around as indexes, since emplace_back on missing_ can move the elements and
// leave a held reference dangling.
class GapFinder {
 public:
  explicit GapFinder(const ThreadBuilder& builder)
      : builder_(builder), events_(builder.events()), present_index_(builder.nodes().size()) {
    for (const ThreadNode* n : builder.nodes()) {
      if (!n->conversation_index || n->conversation_index->empty()) continue;
      present_index_.try_emplace(*n->conversation_index, position(*n));
    }
  }

  std::vector<MissingMessage> run() {
    // Headers go first: they fill by_index_, which keeps the index pass from reporting the same
    // message twice, and they win direct_parent, where the first entry for a reply stays. Quotes
    // go last because they count for replies with no direct parent yet.
    for (const ThreadNode* n : builder_.nodes()) headers_of(*n);
    for (const ThreadNode* n : builder_.nodes()) index_of(*n);
    for (const ThreadNode* n : builder_.nodes()) quote_of(*n);
    for (MissingMessage& m : missing_) finish(m);
    return std::move(missing_);
  }

  std::unordered_map<std::uint32_t, std::uint32_t> direct_parent;

 private:
  std::uint32_t position(const ThreadNode& n) const {
    return static_cast<std::uint32_t>(n.event - events_.data());
  }

  const ThreadNode* present(std::string_view id) const {
    // Headers and stored Message-IDs may differ in angle brackets, so the exact text is tried
    // first, then the other form: "<a>" also finds a, and a also finds "<a>".
    if (const ThreadNode* n = builder_.find_by_message_id(id)) return n;
    if (id.size() > 2 && id.front() == '<' && id.back() == '>')
      return builder_.find_by_message_id(id.substr(1, id.size() - 2));
    return builder_.find_by_message_id("<" + std::string(id) + ">");
  }

  std::uint32_t missing_by_id(std::string_view id) {
    const auto [it, fresh] = by_id_.try_emplace(std::string(id), kNoEntry);
    if (fresh) {
      it->second = static_cast<std::uint32_t>(missing_.size());
      missing_.emplace_back().message_id = std::string(id);
    }
    return it->second;
  }

  void add_reply(std::uint32_t m, std::uint32_t event, GapVia via, bool direct) {
    missing_[m].replies.push_back({event, via, direct});
  }

  void bound_after(std::uint32_t m, std::uint32_t ancestor) {
    if (ancestor == kNoEntry) return;
    const auto& ts = events_[ancestor].timestamp;
    if (!ts || ts->empty()) return;
    MissingMessage& mm = missing_[m];
    // Keeps the greatest timestamp text among the ancestors offered, since the message was sent
    // after them: ancestors at 09:00 and 10:00 leave 10:00.
    if (!mm.earliest || *ts > *mm.earliest) mm.earliest = *ts, mm.earliest_from = ancestor;
  }

  void set_parent(std::uint32_t m, GapTarget parent) {
    MissingMessage& mm = missing_[m];
    // The first parent found stays, whether present or missing, and a message is not made its own
    // parent. A target with both fields unset leaves the parent open for later evidence.
    if (mm.parent_event != kNoEntry || mm.parent_missing != kNoEntry || parent.missing == m) return;
    mm.parent_event = parent.event;
    mm.parent_missing = parent.missing;
  }

  // The Message-IDs a message names, oldest ancestor first and its parent last: References,
  // then In-Reply-To unless References already ends with it.
  void headers_of(const ThreadNode& node) {
    const EventRecord& e = *node.event;
    std::vector<std::string_view>& chain = chain_;
    std::vector<std::string_view>& irt_ids = irt_;
    chain.clear();
    irt_ids.clear();
    if (e.threading.references) append_ids(*e.threading.references, chain);
    if (e.threading.in_reply_to) append_ids(*e.threading.in_reply_to, irt_ids);
    bool parent_from_irt = false;
    if (!irt_ids.empty()) {
      // Only the first In-Reply-To id counts as the parent, and it must end the chain. References
      // a b c with In-Reply-To b becomes a b; with In-Reply-To d it becomes a b c d.
      const auto at = std::find(chain.begin(), chain.end(), irt_ids.front());
      if (at == chain.end()) {
        chain.push_back(irt_ids.front());
        parent_from_irt = true;
      } else {
        chain.erase(at + 1, chain.end());
        parent_from_irt = true;
      }
    }
    // A message never names itself, and each ancestor counts once.
    const std::string_view own = node.message_id.value_or(std::string_view());
    // A set only for the rare long header: most chains are a handful of ids.
    std::vector<std::string_view>& seen = seen_;
    seen.clear();
    std::unordered_set<std::string_view> seen_set;
    const bool long_chain = chain.size() > 32;
    std::erase_if(chain, [&](std::string_view id) {
      if (id == own) return true;
      if (long_chain) return !seen_set.insert(id).second;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
      seen.push_back(id);
      return false;
    });
    if (chain.empty()) return;

    const std::uint32_t self = position(node);
    std::vector<GapTarget>& targets = targets_;
    targets.assign(chain.size(), GapTarget{});
    std::uint32_t last_present = kNoEntry;
    // Runs from the oldest ancestor to the parent, so targets[i - 1] is settled when entry i needs
    // it. If a is present and b and c are missing in the chain a b c, b gets parent a, c gets
    // parent b, both are bounded by a's timestamp, and c becomes the reply's direct missing
    // parent.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (const ThreadNode* p = present(chain[i])) {
        targets[i].event = position(*p);
        last_present = targets[i].event;
        continue;
      }
      const std::uint32_t m = missing_by_id(chain[i]);
      targets[i].missing = m;
      const bool direct = i + 1 == chain.size();
      add_reply(m, self, direct && parent_from_irt ? GapVia::kInReplyTo : GapVia::kReferences,
                direct);
      if (i > 0) set_parent(m, targets[i - 1]);
      bound_after(m, last_present);
      if (direct) direct_parent.try_emplace(self, m);
    }

    // Read backwards from the parent, the header chain and the index levels name the same
    // messages: the index levels they account for are not missing a second time.
    const std::string_view ci = node.conversation_index.value_or(std::string_view());
    const std::size_t levels = gap_index_levels(ci);
    // d counts steps up from the parent. With 2 levels and chain a b, d = 0 ties the 54-character
    // prefix to b and d = 1 ties the 44-character header to a. The target may be a present message
    // that carries no such index, which stops the index pass from adding a missing one.
    for (std::size_t d = 0; d < chain.size() && d < levels; ++d) {
      const std::string_view prefix = ci.substr(0, kIndexHeader + kIndexLevel * (levels - 1 - d));
      if (present_index_.find(prefix)) continue;
      by_index_.try_emplace(std::string(prefix), targets[chain.size() - 1 - d]);
    }
  }

  void index_of(const ThreadNode& node) {
    const std::string_view ci = node.conversation_index.value_or(std::string_view());
    const std::size_t levels = gap_index_levels(ci);
    if (levels == 0) return;
    const std::uint32_t self = position(node);
    GapTarget previous;
    std::uint32_t last_present = kNoEntry;
    // Visits the proper prefixes, shortest first, leaving out the message's own full index: 64
    // characters give prefixes of 44 and 54, and the 54 one stands for the direct parent.
    for (std::size_t j = 0; j < levels; ++j) {
      const std::string_view prefix = ci.substr(0, kIndexHeader + kIndexLevel * j);
      if (const std::uint32_t* p = present_index_.find(prefix)) {
        previous = {*p, kNoEntry};
        last_present = *p;
        continue;
      }
      auto [it, fresh] = by_index_.try_emplace(std::string(prefix), GapTarget{});
      if (fresh) {
        it->second.missing = static_cast<std::uint32_t>(missing_.size());
        missing_.emplace_back();
      }
      // The prefix may already be tied to a present message by a reply's headers. That message
      // then serves as parent and, when it has a timestamp, as lower bound for the levels below,
      // and no missing reply is recorded.
      const GapTarget known = it->second;
      if (known.event != kNoEntry) {
        previous = known;
        if (events_[known.event].timestamp) last_present = known.event;
        continue;
      }
      const std::uint32_t m = known.missing;
      MissingMessage& mm = missing_[m];
      if (!mm.conversation_index) mm.conversation_index = std::string(prefix);
      const bool direct = j + 1 == levels;
      add_reply(m, self, GapVia::kConversationIndex, direct);
      set_parent(m, previous);
      bound_after(m, last_present);
      if (direct) direct_parent.try_emplace(self, m);
      previous = {kNoEntry, m};
    }
  }

  // The quoted header block of a message that describes no present message, or null.
  const QuotedHeaderRecord* unmatched_quote(const ThreadNode& node) const {
    const auto& q = node.event->quoted_header;
    if (!q || !(q->address || q->name) || builder_.quoted_header_match(node)) return nullptr;
    return &*q;
  }
  const QuotedHeaderRecord* unmatched_quote(const EventRecord& e) const {
    if (!e.quoted_header) return nullptr;
    const ThreadNode* node = builder_.find_node(e.id.value_or(std::string()));
    return node && node->event == &e ? unmatched_quote(*node) : nullptr;
  }

  // A message whose headers and index name no missing parent and that no header links, but
  // whose quoted header describes no present message: that message is missing. Several
  // replies quoting the same sender, subject and time name one.
  void quote_of(const ThreadNode& node) {
    const std::uint32_t self = position(node);
    if (!node.event->quoted_header || direct_parent.contains(self)) return;
    if (!node.is_root() && node.connection_method != ConnectionMethod::kHeuristic) return;
    const QuotedHeaderRecord* q = unmatched_quote(node);
    if (!q) return;
    // The key joins sender, subject and time with line breaks to keep the parts apart. The address
    // is preferred to the name and sent_local to sent_text, and the reply's own subject stands in
    // for an absent quoted one; "RE: Budget" and "Budget" both contribute "budget".
    std::string key = unicode::lower(q->address ? *q->address : *q->name);
    key += '\n';
    key += ThreadBuilder::_normalize_subject(q->subject ? std::string_view(*q->subject)
                                                        : node.subject);
    key += '\n';
    key += q->sent_local ? *q->sent_local : q->sent_text.value_or(std::string());
    const auto [it, fresh] = by_quote_.try_emplace(std::move(key), kNoEntry);
    if (fresh) {
      it->second = static_cast<std::uint32_t>(missing_.size());
      missing_.emplace_back();
    }
    add_reply(it->second, self, GapVia::kQuotedHeader, true);
    direct_parent.try_emplace(self, it->second);
  }

  void finish(MissingMessage& m) {
    // One entry per reply, header evidence before index evidence, direct when either says so.
    std::stable_sort(m.replies.begin(), m.replies.end(),
                     [](const auto& a, const auto& b) { return a.event < b.event; });
    std::vector<MissingMessage::Reply> merged;
    for (const auto& r : m.replies) {
      // Equal events are now neighbours in the order the passes added them, so the header entry's
      // via is kept: event 7 as References, not direct, plus event 7 as conversation index,
      // direct, becomes event 7 as References, direct.
      if (!merged.empty() && merged.back().event == r.event) {
        merged.back().direct = merged.back().direct || r.direct;
        continue;
      }
      merged.push_back(r);
    }
    m.replies = std::move(merged);

    // A message precedes its replies, so the smallest reply timestamp is the upper bound: replies
    // at 10:00 and 09:30 give 09:30.
    for (const auto& r : m.replies) {
      const auto& ts = events_[r.event].timestamp;
      if (ts && !ts->empty() && (!m.latest || *ts < *m.latest))
        m.latest = *ts, m.latest_from = r.event;
    }
    const MissingMessage::Reply* first_direct = nullptr;
    // A direct reply's quote of it says best who sent it and what it was called.
    for (const auto& r : m.replies) {
      if (!r.direct) continue;
      // The first direct reply with an unmatched quote settles the quoted fields and ends the
      // loop, so details from different quotes are not mixed.
      const QuotedHeaderRecord* q = unmatched_quote(events_[r.event]);
      if (!q) continue;
      if (q->address) m.sender = *q->address;
      if (q->name) m.sender_name = *q->name;
      m.sender_quoted = true;
      m.sender_from = r.event;
      for (const auto* list : {&q->to, &q->cc})
        for (const RecipientRecord& p : *list)
          if (!p.address.empty() &&
              std::find(m.recipients.begin(), m.recipients.end(), p.address) == m.recipients.end())
            m.recipients.push_back(p.address);
      if (!m.recipients.empty()) m.recipients_from = r.event, m.recipients_quoted = true;
      if (q->subject && !q->subject->empty()) {
        m.subject = ThreadGaps::strip_reply_prefixes(*q->subject);
        m.subject_quoted = true;
        m.subject_from = r.event;
      }
      break;
    }
    for (const auto& r : m.replies) {
      if (!r.direct) continue;
      if (!first_direct) first_direct = &r;
      if (m.recipients_quoted) break;
      const EventRecord& e = events_[r.event];
      // Without quoted recipients, the reply's addressing is read backwards: its first To stands
      // for the missing message's sender unless a quote named one, and its own sender, remaining
      // To and Cc for the recipients. A reply from B to A with Cc C gives sender A and recipients
      // B and C. A direct reply without a first To address is passed over for the next.
      if (e.to.empty() || e.to.front().address.empty()) continue;
      if (!m.sender_quoted) {
        m.sender = e.to.front().address;
        m.sender_from = r.event;
      }
      const std::string own = m.sender.value_or(e.to.front().address);
      const auto add = [&](std::string_view a) {
        if (a.empty() || a == own) return;
        if (std::find(m.recipients.begin(), m.recipients.end(), a) != m.recipients.end()) return;
        m.recipients.emplace_back(a);
      };
      add(e.sender.address.value_or(std::string()));
      for (std::size_t k = 1; k < e.to.size(); ++k) add(e.to[k].address);
      for (const RecipientRecord& c : e.cc) add(c.address);
      if (!m.recipients.empty()) m.recipients_from = r.event;
      break;
    }
    const auto* from = first_direct ? first_direct : (m.replies.empty() ? nullptr : &m.replies[0]);
    if (from && !m.subject_quoted) {
      m.subject = ThreadGaps::strip_reply_prefixes(events_[from->event].subject);
      m.subject_from = from->event;
    }
  }

  const ThreadBuilder& builder_;
  const EventArray& events_;
  TextIndex present_index_;  // conversation index -> event position
  // Per message, reused: most messages name only a few others.
  std::vector<std::string_view> chain_, irt_, seen_;
  std::vector<GapTarget> targets_;
  std::unordered_map<std::string, std::uint32_t> by_id_;
  std::unordered_map<std::string, GapTarget> by_index_;
  std::unordered_map<std::string, std::uint32_t> by_quote_;
  std::vector<MissingMessage> missing_;
};

}  // namespace

std::string_view gap_via_text(GapVia via) {
  switch (via) {
    case GapVia::kInReplyTo:
      return "in-reply-to";
    case GapVia::kReferences:
      return "references";
    case GapVia::kQuotedHeader:
      return "quoted-header";
    case GapVia::kConversationIndex:
      break;
  }
  return "conversation-index";
}

std::vector<std::string_view> ThreadGaps::named_ids(std::string_view header) {
  std::vector<std::string_view> out;
  append_ids(header, out);
  return out;
}

std::string ThreadGaps::strip_reply_prefixes(std::string_view subject) {
  static constexpr std::string_view kPrefixes[] = {
      "antwoord:", "antw:", "fwd:", "re:", "fw:", "sv:", "vs:"};
  const auto trim_front = [&] {
    while (!subject.empty() && std::isspace(static_cast<unsigned char>(subject.front())))
      subject.remove_prefix(1);
  };
  trim_front();
  // Starts over at the full prefix list after each hit, so stacked prefixes go in any order: "Re:
  // FW: Budget" ends as "Budget". Each hit removes at least three characters, so the loop ends.
  // The case of the remaining text is kept.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view p : kPrefixes) {
      if (subject.size() < p.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < p.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(subject[k])) == p[k];
      if (!same) continue;
      subject.remove_prefix(p.size());
      trim_front();
      again = true;
      break;
    }
  }
  while (!subject.empty() && std::isspace(static_cast<unsigned char>(subject.back())))
    subject.remove_suffix(1);
  return std::string(subject);
}

ThreadGaps ThreadGaps::find(const ThreadBuilder& builder) {
  ThreadGaps gaps;
  GapFinder finder(builder);
  gaps.missing_ = finder.run();
  gaps.direct_parent_ = std::move(finder.direct_parent);

  // Each reply's forest root, with the paths walked remembered: a chain is climbed once.
  const EventArray& events = builder.events();
  const auto slot = [&](const ThreadNode* n) {
    return static_cast<std::size_t>(n->event - events.data());
  };
  std::vector<const ThreadNode*> node_of(events.size(), nullptr), root_of(events.size(), nullptr);
  for (const ThreadNode* n : builder.nodes()) node_of[slot(n)] = n;
  std::vector<const ThreadNode*> path;
  // After c, b, a has been climbed to root a, root_of gives a for both b and c, so a later climb
  // from d below c stops at c and records a for d.
  const auto root = [&](const ThreadNode* n) {
    path.clear();
    const ThreadNode* top = n;
    while (top->parent) {
      if (const ThreadNode* known = root_of[slot(top)]) {
        top = known;
        break;
      }
      path.push_back(top);
      top = top->parent;
    }
    for (const ThreadNode* p : path) root_of[slot(p)] = top;
    return top;
  };
  // Entries are visited in ascending order, so the lists in by_root_ ascend too. Replies in
  // different trees put one missing message under several roots; `roots` keeps it from being
  // listed twice under the same one.
  for (std::uint32_t m = 0; m < gaps.missing_.size(); ++m) {
    std::vector<const ThreadNode*> roots;
    for (const auto& r : gaps.missing_[m].replies) {
      gaps.naming_events_.push_back(r.event);
      const ThreadNode* node = node_of[r.event];
      if (!node) continue;
      const ThreadNode* top = root(node);
      if (std::find(roots.begin(), roots.end(), top) != roots.end()) continue;
      roots.push_back(top);
      gaps.by_root_[top].push_back(m);
    }
  }
  std::sort(gaps.naming_events_.begin(), gaps.naming_events_.end());
  gaps.naming_events_.erase(std::unique(gaps.naming_events_.begin(), gaps.naming_events_.end()),
                            gaps.naming_events_.end());
  for (const ThreadNode* t : builder.threads())
    if (gaps.by_root_.contains(t)) gaps.root_order_.push_back(t);
  return gaps;
}

std::uint32_t ThreadGaps::missing_parent_of(std::uint32_t event) const {
  const auto it = direct_parent_.find(event);
  return it == direct_parent_.end() ? MissingMessage::kNone : it->second;
}

// Expects a root from the same builder, as the lookup is by address. The span views the stored
// list and is empty for a thread without gaps.
std::span<const std::uint32_t> ThreadGaps::of_thread(const ThreadNode& root) const {
  const auto it = by_root_.find(&root);
  if (it == by_root_.end()) return {};
  return it->second;
}

std::vector<const ThreadNode*> ThreadGaps::threads_with_gaps() const {
  std::vector<const ThreadNode*> out = root_order_;
  // Most gaps first; the stable sort leaves ties in the builder's activity order, so counts 1, 3,
  // 1 come out as second, first, third. at() finds each root because root_order_ holds just the
  // threads that by_root_ contains.
  std::stable_sort(out.begin(), out.end(), [&](const ThreadNode* a, const ThreadNode* b) {
    return by_root_.at(a).size() > by_root_.at(b).size();
  });
  return out;
}

}  // namespace kivrel
