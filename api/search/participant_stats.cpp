/*
 * Counts how often each address sent, was addressed or was copied across all threads, and
 * publishes the result for other threads to read. compute_participant_stats counts first and
 * assigns roles afterwards. ParticipantStatsState runs it on a detached thread, swaps the finished
 * result in under a mutex and only then raises the ready flag.
 */
#include "api/search/participant_stats.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/search/text_functions.h"
#include "foundation/console.h"
#include "foundation/unicode_text.h"
#include "reports/actor_role.h"
#include "reports/message_flattening.h"

namespace kivrel::api {

namespace {

enum class Kind { kSent, kTo, kCc };

void register_one(ParticipantStats& stats, std::string_view address, std::string_view name,
                  Kind kind) {
  if (address.empty()) return;
  std::string key(unicode::trim(unicode::lower(address)));
  // The map stores an index into `entries`, and the emplace and the append below must stay paired.
  // This keeps first-seen order while lookups stay fast.
  auto [it, fresh] = stats.position.emplace(key, stats.entries.size());
  if (fresh) stats.entries.emplace_back(key, ParticipantRecord{});
  ParticipantRecord& r = stats.entries[it->second].second;
  const std::string_view trimmed = unicode::trim(name);
  // Strictly longer, so that a later name of equal length does not replace the first.
  if (unicode::length(trimmed) > unicode::length(r.display_name)) r.display_name = trimmed;
  switch (kind) {
    case Kind::kSent:
      ++r.sent_count;
      break;
    case Kind::kTo:
      ++r.to_count;
      break;
    case Kind::kCc:
      ++r.cc_count;
      break;
  }
}

}  // namespace

// Expects the address as the keys are stored, trimmed and lower-cased; it does not normalize. The
// pointer is valid only while the statistics are held.
const ParticipantRecord* ParticipantStats::find(const std::string& address) const {
  const auto it = position.find(address);
  return it == position.end() ? nullptr : &entries[it->second].second;
}

ParticipantStats compute_participant_stats(std::span<const ThreadNode* const> threads) {
  ParticipantStats stats;
  for (const ThreadNode* root : threads) {
    const auto messages = chronological_events(*root);
    // Counts every message, also one without a sender address. The recipient counts are per
    // listing, so an address twice in one To list adds two.
    stats.total_messages += static_cast<long long>(messages.size());
    for (const EventRecord* e : messages) {
      if (e->sender.address)
        register_one(stats, *e->sender.address, e->sender.name.value_or(""), Kind::kSent);
      for (const RecipientRecord& r : e->to) register_one(stats, r.address, r.name, Kind::kTo);
      for (const RecipientRecord& r : e->cc) register_one(stats, r.address, r.name, Kind::kCc);
    }
  }
  // A second pass, because a role depends on the message total, which is known only after all
  // threads are read.
  for (auto& [address, record] : stats.entries) {
    record.role =
        actor_role(record.sent_count, record.to_count, record.cc_count, stats.total_messages);
    record.total_messages = stats.total_messages;
  }
  return stats;
}

std::shared_ptr<const ParticipantStats> ParticipantStatsState::current() const {
  // The lock covers just the pointer copy. A reader keeps the version it got, even when a newer
  // build replaces it.
  std::lock_guard lock(mutex_);
  return stats_;
}

void ParticipantStatsState::launch(const std::shared_ptr<ParticipantStatsState>& state,
                                   std::shared_ptr<const ThreadBuilder> builder) {
  // Cleared before the thread starts; done later, it could overwrite the true set by a build that
  // finished quickly.
  state->ready_ = false;
  std::thread([state, builder = std::move(builder)] {
    pthread_setname_np(pthread_self(), "participant-stats");
    // An exception leaving a thread's function would end the whole process.
    try {
      state->build(builder.get());
    } catch (const std::exception& e) {
      // The ready flag stays false until the next successful load.
      console::print_error(std::string("[PARTICIPANT-STATS] Failed: ") + e.what());
    }
  }).detach();
}

void ParticipantStatsState::build(const ThreadBuilder* builder) {
  if (!builder || builder->threads().empty()) {
    console::print("[PARTICIPANT-STATS] Skipping — no threads available");
    // Having no threads counts as finished, so callers do not wait for a result that will not
    // come.
    ready_ = true;
    return;
  }
  const auto& threads = builder->threads();
  console::print("[PARTICIPANT-STATS] Building stats across " + std::to_string(threads.size()) +
                 " threads...");
  const auto start = std::chrono::steady_clock::now();
  auto stats = std::make_shared<const ParticipantStats>(compute_participant_stats(threads));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Both numbers are read before the move below, which leaves `stats` null.
  const std::size_t count = stats->entries.size();
  const long long total = stats->total_messages;
  {
    // The slow computation is already done, so readers are held up only for the swap.
    std::lock_guard lock(mutex_);
    stats_ = std::move(stats);
  }
  // Set after the swap, so whoever sees the flag raised by this build also finds its statistics.
  ready_ = true;
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", ms);
  console::print("[PARTICIPANT-STATS] Ready — " + std::to_string(count) + " participants, " +
                 std::to_string(total) + " messages (" + elapsed + "ms)");
}

}  // namespace kivrel::api
