#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/search/event_set.h"
#include "thread_builder/thread_builder.h"

namespace kivrel::api {

// The thread search index of one load: every root's summary record (serialised once), the
// events of each thread in walk order, and a word index over the search texts of all events.
//
// Search texts are never kept whole. A query token holds no white space, so it occurs in a text
// exactly when it occurs inside one of the text's white-space-separated words; the index keeps
// each distinct word once and, per word, the events whose text holds it. A token is matched
// against the distinct words (a substring scan), and the events of the words it hits are the
// events whose search text contains it. A thread's joined text contains the token exactly when
// one of its messages does.
//
// Summaries and match records are what a listing shows of a thread and of a matching message.
// They are serialised the first time an answer needs them and kept, so a load does not wait for
// (or hold) those of every thread and message; any number of requests may ask at once.
class ThreadSearchIndex {
 public:
  struct Entry {
    const ThreadNode* root = nullptr;
    std::string_view last_timestamp;  // the summary's `lastTimestamp`, in the events
  };

  ThreadSearchIndex() = default;
  // The word index over every event, on up to `workers` threads. Needs no threads, so it can
  // run while the forest is built. The index refers to `events` (and, once threads are added,
  // to the builder's nodes): both must outlive it, as they do side by side in LoadedData.
  static ThreadSearchIndex build_words(const EventArray& events, unsigned workers);
  // Adds the threads of a built forest: summaries (on up to `workers` threads) and walk order.
  void add_threads(const EventArray& events, const ThreadBuilder& builder, unsigned workers);
  // Both steps.
  static ThreadSearchIndex build(const EventArray& events, const ThreadBuilder* builder,
                                 unsigned workers);

  // Entries in THREADS order.
  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }
  // The thread summary record of entry i, serialised.
  std::string_view summary_json(std::size_t i) const;
  // Entry positions sorted newest first by `lastTimestamp` (stable).
  std::span<const std::uint32_t> newest_first() const { return order_; }
  // Event positions of the thread's messages in walk order.
  std::span<const std::uint32_t> thread_events(std::size_t i) const {
    return {thread_events_.data() + thread_offsets_[i],
            thread_offsets_[i + 1] - thread_offsets_[i]};
  }
  std::size_t event_count() const { return event_count_; }

  // Events whose search text contains `token` (lower-case, without white space).
  EventSet events_containing(std::string_view token) const;
  // Events whose search text, with accents folded (unicode::fold), contains `folded`.
  EventSet events_containing_folded(std::string_view folded) const;
  // One set per token.
  std::vector<EventSet> events_per_token(const std::vector<std::string>& tokens) const;
  // The match record of an event (see match_record.h), serialised.
  std::string_view match_record(std::uint32_t e) const;
  // The `_search_text` of a thread: its messages' search texts joined by blanks.
  std::string thread_search_text(std::size_t i, const EventArray& events) const;
  // True when the thread's joined text holds every token.
  bool thread_matches(std::size_t i, const std::vector<EventSet>& per_token) const;

 private:
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> thread_offsets_{0};
  std::vector<std::uint32_t> thread_events_;
  std::size_t event_count_ = 0;

  EventSet scan(std::string_view token, std::string_view vocabulary,
                const std::vector<std::uint32_t>& starts) const;

  // The vocabulary with accents folded, word for word, made on the first search that needs it.
  struct Folded {
    std::once_flag once;
    std::string vocabulary;
    std::vector<std::uint32_t> word_start;
  };
  std::shared_ptr<Folded> folded_ = std::make_shared<Folded>();

  std::string vocabulary_;                 // every distinct word, each followed by '\n'
  std::vector<std::uint32_t> word_start_;  // offset of each word in vocabulary_, plus the end
  // Per word: the events holding it, ascending, as gaps from the previous one (the first from
  // 0) in seven-bit groups, low first, the high bit set on all but a gap's last byte.
  std::vector<std::uint32_t> posting_offsets_;  // byte offset of each word's list, plus the end
  std::vector<std::uint8_t> postings_;

  // Texts made on first use and kept: one pointer each until then. Requests that make the same
  // text at once each make it; the first to finish keeps its copy, the others drop theirs.
  class LazyTexts {
   public:
    LazyTexts() = default;
    explicit LazyTexts(std::size_t n) : slots_(n) {}
    LazyTexts(LazyTexts&&) noexcept = default;
    LazyTexts& operator=(LazyTexts&& other) noexcept;
    ~LazyTexts();
    template <class Make>
    std::string_view get(std::size_t i, Make&& make) const;

   private:
    void clear();
    // Each text as its length (four bytes) followed by its bytes, in one allocation.
    mutable std::vector<std::atomic<const char*>> slots_;
  };
  const EventArray* events_ = nullptr;
  LazyTexts summaries_;  // per entry
  LazyTexts records_;    // per event: thread search copies them instead of building labels and
                         // previews on every request
};

}  // namespace kivrel::api
