/*
 * Builds and queries an in-memory index that finds the events, and through them the threads, whose
 * search text contains a token. Building splits the events into chunks, collects each chunk's
 * distinct words in parallel, merges them into one newline-separated vocabulary and writes a
 * compressed list of event positions per word. Threads are added afterwards as ranges of event
 * positions plus an order by latest activity. A lookup searches the vocabulary as one string and
 * decodes the lists of the words it hits. Thread summaries and match records are made on first use
 * and kept, and the event array must stay in place for as long as records are asked for.
 */
#include "api/search/search_index.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/search/match_record.h"
#include "api/search/text_functions.h"
#include "foundation/unicode_text.h"

namespace kivrel::api {

namespace {

// Calls f(word) for every maximal run of non-white-space in `text`.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Gives the byte length of the white space at i, or 0, so a space of several bytes is skipped
    // as a whole. The text " ab  c" yields "ab" and "c"; empty or blank text yields no call.
    size_t w = unicode::space_length_at(text, i);
    if (w) {
      i += w;
      continue;
    }
    const size_t start = i;
    while (i < n && !(w = unicode::space_length_at(text, i))) ++i;
    f(text.substr(start, i - start));
  }
}

// Walk order: a node, then each child's subtree in link order; the events' positions are
// written from out on.
void walk(const ThreadNode& node, const EventRecord* first, std::uint32_t* out) {
  // Explicit stack: threads can be deep enough to make recursion a risk.
  std::vector<const ThreadNode*> stack{&node};
  while (!stack.empty()) {
    // A node's event must point into the array that starts at `first`, because its position is the
    // distance between the two pointers. The caller provides room for one position per node.
    const ThreadNode* n = stack.back();
    stack.pop_back();
    *out++ = static_cast<std::uint32_t>(n->event - first);
    // Children are pushed last to first so that the first is popped next. For a root with children
    // B and C, B and its whole subtree come out before C.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
}

// The number of messages of the thread below `node`, added to n.
void thread_forest_size(const ThreadNode& node, std::size_t& n) {
  // The visiting order differs from walk, which is harmless for a count, but both must reach the
  // same nodes: this number sizes the range walk writes to.
  std::vector<const ThreadNode*> stack{&node};
  while (!stack.empty()) {
    const ThreadNode* t = stack.back();
    stack.pop_back();
    ++n;
    for (const ThreadNode* c : t->children) stack.push_back(c);
  }
}

// Runs f(0..count-1) on up to `workers` threads, each taking at least `grain` items.
template <class F>
void parallel_for(std::size_t count, unsigned workers, std::size_t grain, F&& f) {
  // Bounds the threads by the amount of work: 3000 items with grain 1024 and 8 workers give 3000 /
  // 1024 + 1 = 3 threads. Zero workers count as one, and a single worker runs in the calling
  // thread.
  workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(count / grain + 1)));
  if (workers == 1) {
    for (std::size_t i = 0; i < count; ++i) f(i);
    return;
  }
  std::vector<std::thread> pool;
  // Rounded up so that no item is left over. 5 items on 4 workers give chunks of 2: 0-2, 2-4 and
  // 4-5, and the fourth worker would begin past the end, hence the break below.
  const std::size_t chunk = (count + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    const std::size_t begin = w * chunk, end = std::min(count, begin + chunk);
    if (begin >= end) break;
    pool.emplace_back([&f, begin, end] {
      for (std::size_t i = begin; i < end; ++i) f(i);
    });
  }
  // The threads hold f by reference, so they must be joined before this call returns.
  for (auto& t : pool) t.join();
}

// Distinct words of one chunk: an open-addressing table over an arena of spellings. The word
// index makes millions of lookups per load, which a node-based map makes slow.
class WordTable {
 public:
  // The number of slots must be a power of two, since `size - 1` serves as the bit mask for
  // positions; doubling in grow keeps it so.
  WordTable() : slots_(1 << 16) {}

  // Returns the word's id, adding the word if it is new. Ids count up from 0 in order of first
  // appearance. The probe goes slot by slot from the hash position and ends because the table is
  // kept at most half full, so an empty slot exists.
  std::uint32_t id(std::string_view w) {
    const std::uint64_t h = hash(w);
    std::size_t mask = slots_.size() - 1, i = h & mask;
    while (true) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        // The slot is filled before grow runs, because grow replaces the slot array and the
        // reference s is then no longer valid.
        s = {h, static_cast<std::uint32_t>(starts_.size())};
        starts_.push_back(static_cast<std::uint32_t>(arena_.size()));
        lengths_.push_back(static_cast<std::uint32_t>(w.size()));
        arena_.append(w);
        // Doubles once more than half the slots are taken: with 65536 slots, the 32769th word
        // triggers it.
        if (starts_.size() * 2 > slots_.size()) grow();
        return static_cast<std::uint32_t>(starts_.size() - 1);
      }
      // The stored hash is compared first, so spellings are read only when the hashes agree.
      if (s.hash == h && spelling(s.id) == w) return s.id;
      i = (i + 1) & mask;
    }
  }
  std::size_t size() const { return starts_.size(); }
  // The view points into the arena and may dangle once id adds another word, so take views to keep
  // only after the last insertion.
  std::string_view spelling(std::uint32_t id) const {
    return std::string_view(arena_).substr(starts_[id], lengths_[id]);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t id = kEmpty;
  };
  static std::uint64_t hash(std::string_view w) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : w) h = (h ^ c) * 0x100000001b3ull;
    // Slots are chosen by the low bits, so higher bits are mixed into them here.
    return h ^ (h >> 29);
  }
  // Moves the entries by their stored hashes; the words are already distinct, so no spelling needs
  // comparing. Ids and the arena stay unchanged.
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
      if (s.id == kEmpty) continue;
      std::size_t i = s.hash & mask;
      while (bigger[i].id != kEmpty) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::vector<std::uint32_t> starts_, lengths_;
};

}  // namespace

// Without a builder the index answers word lookups but has no threads.
ThreadSearchIndex ThreadSearchIndex::build(const EventArray& events, const ThreadBuilder* builder,
                                           unsigned workers) {
  ThreadSearchIndex index = build_words(events, workers);
  if (builder) index.add_threads(events, *builder, workers);
  return index;
}

// The roots must come from a builder whose nodes point into this same `events` array, since walk
// turns those pointers into positions.
void ThreadSearchIndex::add_threads(const EventArray& events, const ThreadBuilder& builder,
                                    unsigned workers) {
  const auto& roots = builder.threads();
  // Sized before the parallel loop, so each worker writes just its own elements and needs no lock.
  entries_.resize(roots.size());
  summaries_ = LazyTexts(roots.size());
  parallel_for(roots.size(), workers, 1024, [&](std::size_t i) {
    Entry& e = entries_[i];
    e.root = roots[i];
    e.last_timestamp = ThreadBuilder::_thread_latest_timestamp_view(*roots[i]);
  });
  // Each thread's events in walk order, one thread after the other: sized first, then filled,
  // both on several threads.
  thread_offsets_.assign(roots.size() + 1, 0);
  // Each size is stored one place to the right, so that the running sum turns it into start
  // offsets. Sizes 3, 1, 2 are held as 0, 3, 1, 2 and become 0, 3, 4, 6: thread 1 owns the
  // positions from 3 up to 4.
  parallel_for(roots.size(), workers, 1024, [&](std::size_t i) {
    std::size_t n = 0;
    thread_forest_size(*roots[i], n);
    thread_offsets_[i + 1] = static_cast<std::uint32_t>(n);
  });
  for (std::size_t i = 0; i < roots.size(); ++i) thread_offsets_[i + 1] += thread_offsets_[i];
  thread_events_.resize(thread_offsets_.back());
  // The ranges of different threads do not overlap, so the workers can fill the one array
  // together.
  parallel_for(roots.size(), workers, 1024, [&](std::size_t i) {
    walk(*roots[i], events.data(), thread_events_.data() + thread_offsets_[i]);
  });
  order_.resize(roots.size());
  for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Strictly greater, so threads with equal timestamps keep the order the builder gave them.
  const auto newer = [&](std::uint32_t a, std::uint32_t b) {
    return entries_[a].last_timestamp > entries_[b].last_timestamp;
  };
  // The builder hands the roots over most recently active first already: then the stable sort
  // would keep every index where it is.
  if (!std::is_sorted(order_.begin(), order_.end(), newer))
    std::stable_sort(order_.begin(), order_.end(), newer);
}

ThreadSearchIndex ThreadSearchIndex::build_words(const EventArray& events, unsigned workers) {
  ThreadSearchIndex index;
  index.event_count_ = events.size();
  // Only the address is kept; match_record reads the events through it later.
  index.events_ = &events;
  index.records_ = LazyTexts(events.size());

  // Words: per event the distinct word ids of its search text, then inverted into postings.
  struct Chunk {
    // Starts with 0, so the words of the chunk's event k lie between offsets[k] and offsets[k +
    // 1].
    std::vector<std::uint32_t> offsets{0};
    std::vector<std::uint32_t> words;  // local word ids
    WordTable table;
  };
  // 5000 events and 8 workers give 5000 / 2048 + 1 = 3 chunks of at most 1667 events.
  const unsigned chunks =
      std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(events.size() / 2048 + 1)));
  const std::size_t per_chunk = (events.size() + chunks - 1) / chunks;
  std::vector<Chunk> parts(chunks);
  // Each chunk has its own table and lists, so the workers share nothing they write to.
  parallel_for(chunks, chunks, 1, [&](std::size_t c) {
    Chunk& part = parts[c];
    std::vector<std::uint32_t> ids;
    const std::size_t begin = c * per_chunk, end = std::min(events.size(), begin + per_chunk);
    for (std::size_t e = begin; e < end; ++e) {
      const std::string text = build_event_search_text(events[e]);
      ids.clear();
      for_each_word(text, [&](std::string_view word) { ids.push_back(part.table.id(word)); });
      // A word repeated within one event must be listed once, or its posting list would hold the
      // same event twice.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      part.words.insert(part.words.end(), ids.begin(), ids.end());
      part.offsets.push_back(static_cast<std::uint32_t>(part.words.size()));
    }
  });

  // Merge the chunk vocabularies into one, remapping local ids.
  WordTable global;
  // remap[c][w] is the global id of chunk c's word w. A word seen in several chunks gets the same
  // global id, which joins its events into one list.
  std::vector<std::vector<std::uint32_t>> remap(chunks);
  for (unsigned c = 0; c < chunks; ++c) {
    const WordTable& local = parts[c].table;
    remap[c].reserve(local.size());
    for (std::uint32_t w = 0; w < local.size(); ++w)
      remap[c].push_back(global.id(local.spelling(w)));
  }
  // The views are taken after the last insertion into `global`, which could have moved its arena.
  std::vector<std::string_view> spelling;
  spelling.reserve(global.size());
  for (std::uint32_t w = 0; w < global.size(); ++w) spelling.push_back(global.spelling(w));
  std::size_t vocab_bytes = 0;
  for (std::string_view w : spelling) vocab_bytes += w.size() + 1;
  index.vocabulary_.reserve(vocab_bytes);
  index.word_start_.reserve(spelling.size() + 1);
  for (std::string_view w : spelling) {
    // Words "ab" and "c" give the vocabulary "ab\nc\n" with starts 0, 3 and, as the closing entry,
    // 5. The newline keeps a token that contains none from matching across two words.
    index.word_start_.push_back(static_cast<std::uint32_t>(index.vocabulary_.size()));
    index.vocabulary_ += w;
    index.vocabulary_.push_back('\n');
  }
  index.word_start_.push_back(static_cast<std::uint32_t>(index.vocabulary_.size()));

  // Each word's events ascend, so the gaps between them are small: most take one byte instead
  // of four. Written straight from the chunks in two passes over them, sizes and then bytes, so
  // that no list of four-byte positions is held meanwhile.
  const std::size_t words = spelling.size();
  std::vector<std::uint32_t> last(words, 0);
  std::vector<std::uint32_t> at(words + 1, 0);
  // Calls f(word, event) for each posting, chunk by chunk and in event order within a chunk, so
  // each word sees its events ascending. The gaps below rely on that, and both passes must run in
  // this same order.
  auto each_posting = [&](auto&& f) {
    for (unsigned c = 0; c < chunks; ++c) {
      const Chunk& part = parts[c];
      const std::size_t first_event = c * per_chunk;
      for (std::size_t e = 0; e + 1 < part.offsets.size(); ++e)
        for (std::uint32_t k = part.offsets[e]; k < part.offsets[e + 1]; ++k)
          f(remap[c][part.words[k]], static_cast<std::uint32_t>(first_event + e));
    }
  };
  each_posting([&](std::uint32_t w, std::uint32_t e) {
    const std::uint32_t gap = e - last[w];
    last[w] = e;
    // Counts one byte per started group of 7 bits: a gap of 100 takes 1 byte, 300 takes 2. A
    // word's first gap is measured from 0 and is thus the event position itself.
    at[w + 1] += 1 + (gap >= 1u << 7) + (gap >= 1u << 14) + (gap >= 1u << 21) + (gap >= 1u << 28);
  });
  for (std::size_t w = 1; w <= words; ++w) at[w] += at[w - 1];
  // Copied before the second pass, which uses `at` as write cursors and moves its entries on.
  index.posting_offsets_ = at;
  index.postings_.resize(at.back());
  // Must go back to 0 so that the second pass computes the same gaps as the first; otherwise the
  // bytes would not fit the sizes.
  std::fill(last.begin(), last.end(), 0);
  std::uint8_t* const bytes = index.postings_.data();
  each_posting([&](std::uint32_t w, std::uint32_t e) {
    std::uint32_t gap = e - last[w];
    last[w] = e;
    std::uint32_t& k = at[w];
    // Low 7 bits first, with the high bit set on every byte but the last: 300 becomes 0xAC, 0x02.
    for (; gap >= 0x80; gap >>= 7) bytes[k++] = static_cast<std::uint8_t>(gap | 0x80);
    bytes[k++] = static_cast<std::uint8_t>(gap);
  });
  return index;
}

ThreadSearchIndex::LazyTexts& ThreadSearchIndex::LazyTexts::operator=(LazyTexts&& other) noexcept {
  // Assigning to itself must do nothing, since clear would free the texts that are to be kept.
  if (this != &other) {
    clear();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

ThreadSearchIndex::LazyTexts::~LazyTexts() {
  clear();
}

void ThreadSearchIndex::LazyTexts::clear() {
  // The relaxed load expects that no other thread is using the texts any more. Views handed out by
  // get end here, and slots never filled are null, which delete[] accepts.
  for (const auto& slot : slots_) delete[] slot.load(std::memory_order_relaxed);
  slots_.clear();
}

template <class Make>
std::string_view ThreadSearchIndex::LazyTexts::get(std::size_t i, Make&& make) const {
  // The acquire pairs with the release in the exchange below, so whoever sees the pointer also
  // sees the bytes behind it.
  const char* held = slots_[i].load(std::memory_order_acquire);
  if (!held) {
    const std::string text = make();
    const auto length = static_cast<std::uint32_t>(text.size());
    // One buffer holds the 4-byte length and then the text: 5 characters take 9 bytes.
    char* made = new char[sizeof length + text.size()];
    std::memcpy(made, &length, sizeof length);
    std::memcpy(made + sizeof length, text.data(), text.size());
    // Several threads may make the same text at once. The first to store its pointer wins; for the
    // others the failed exchange puts the winner's pointer into `held`, and they free their own
    // copy. So `make` has to be fit for running more than once and concurrently.
    if (slots_[i].compare_exchange_strong(held, made, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
      held = made;
    } else {
      delete[] made;
    }
  }
  std::uint32_t length;
  std::memcpy(&length, held, sizeof length);
  return {held + sizeof length, length};
}

std::string_view ThreadSearchIndex::summary_json(std::size_t i) const {
  // Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw
  // instead.
  return summaries_.get(i, [&] {
    return ThreadBuilder::get_thread_summary(*entries_[i].root)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

std::string_view ThreadSearchIndex::match_record(std::uint32_t e) const {
  return records_.get(e, [&] {
    std::string text;
    append_match_record(text, (*events_)[e]);
    return text;
  });
}

EventSet ThreadSearchIndex::events_containing(std::string_view token) const {
  return scan(token, vocabulary_, word_start_);
}

EventSet ThreadSearchIndex::events_containing_folded(std::string_view folded) const {
  Folded& f = *folded_;
  // The folded vocabulary is made once, by the first caller, while others wait. It keeps the words
  // in the original order, so the same posting lists serve both. The 1 taken off the length leaves
  // out the newline.
  std::call_once(f.once, [&] {
    f.vocabulary.reserve(vocabulary_.size());
    f.word_start.reserve(word_start_.size());
    for (std::size_t w = 0; w + 1 < word_start_.size(); ++w) {
      f.word_start.push_back(static_cast<std::uint32_t>(f.vocabulary.size()));
      f.vocabulary +=
          unicode::fold(std::string_view(vocabulary_)
                            .substr(word_start_[w], word_start_[w + 1] - word_start_[w] - 1));
      f.vocabulary.push_back('\n');
    }
    f.word_start.push_back(static_cast<std::uint32_t>(f.vocabulary.size()));
  });
  return scan(folded, f.vocabulary, f.word_start);
}

// Every word of `vocabulary` holding `token`, and the events of those words. `starts` are the
// words' offsets, in the order of the posting lists.
EventSet ThreadSearchIndex::scan(std::string_view token, std::string_view vocabulary,
                                 const std::vector<std::uint32_t>& starts) const {
  // Sized for all events even when nothing matches, as for an empty token.
  EventSet set(event_count_);
  if (token.empty() || vocabulary.empty()) return set;
  const char* base = vocabulary.data();
  const std::size_t size = vocabulary.size();
  std::size_t pos = 0;
  while (pos < size) {
    const void* hit = memmem(base + pos, size - pos, token.data(), token.size());
    if (!hit) break;
    const auto at = static_cast<std::uint32_t>(static_cast<const char*>(hit) - base);
    // The word hit is the last one starting at or before the hit. With starts 0, 3, 5 a hit at 4
    // finds the entry 5 at index 2, hence word 1.
    const auto next = std::upper_bound(starts.begin(), starts.end(), at);
    const std::size_t word = static_cast<std::size_t>(next - starts.begin()) - 1;
    const std::uint8_t* p = postings_.data() + posting_offsets_[word];
    const std::uint8_t* const end = postings_.data() + posting_offsets_[word + 1];
    // Undoes the encoding: 0xAC, 0x02 gives 44 + (2 << 7) = 300, and adding up the gaps restores
    // the positions. Gaps 5 and 300 mean events 5 and 305.
    std::uint32_t e = 0;
    while (p < end) {
      std::uint32_t gap = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        gap |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      e += gap;
      set.insert(e);
    }
    // Goes on at the next word, so a word that holds the token twice, such as "banana" for "an",
    // has its list decoded once.
    pos = starts[word + 1];
  }
  return set;
}

std::vector<EventSet> ThreadSearchIndex::events_per_token(
    const std::vector<std::string>& tokens) const {
  std::vector<EventSet> sets;
  sets.reserve(tokens.size());
  // The sets stay in the order of the tokens, and the tokens are matched without folding.
  for (const std::string& t : tokens) sets.push_back(events_containing(t));
  return sets;
}

bool ThreadSearchIndex::thread_matches(std::size_t i,
                                       const std::vector<EventSet>& per_token) const {
  // Without this test an empty list would match every thread, as the loop would find nothing to
  // object to.
  if (per_token.empty()) return false;
  const auto members = thread_events(i);
  // Each token needs some message of the thread, not the same one: one message may hold the first
  // token and another the second.
  for (const EventSet& set : per_token) {
    if (std::none_of(members.begin(), members.end(),
                     [&](std::uint32_t e) { return set.contains(e); }))
      return false;
  }
  return true;
}

std::string ThreadSearchIndex::thread_search_text(std::size_t i, const EventArray& events) const {
  std::string text;
  bool first = true;
  // Rebuilt from the events at each call, in walk order, so `events` must be the array the index
  // was built from. Texts are joined by one space, and an empty text still adds its separator.
  for (std::uint32_t e : thread_events(i)) {
    if (!first) text.push_back(' ');
    first = false;
    text += build_event_search_text(events[e]);
  }
  return text;
}

}  // namespace kivrel::api
