#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "thread_builder/thread_builder.h"

namespace kivrel::api {

struct ParticipantRecord {
  std::string display_name;  // the longest trimmed name seen; the first among equals
  long long sent_count = 0, to_count = 0, cc_count = 0;
  std::string role;  // "primary", "mixed" or "observer"
  long long total_messages = 0;
};

// PARTICIPANT_STATS: address (trimmed, lower-cased) -> record, in the order addresses first
// appeared in the chronological messages of the threads in THREADS order.
struct ParticipantStats {
  std::vector<std::pair<std::string, ParticipantRecord>> entries;
  std::unordered_map<std::string, std::size_t> position;
  long long total_messages = 0;

  const ParticipantRecord* find(const std::string& address) const;
};

// Computes the statistics over a forest. Pure; runs on the background thread.
ParticipantStats compute_participant_stats(std::span<const ThreadNode* const> threads);

// The published statistics and their ready flag, shared with the background builds so that a
// build outliving its server stays safe.
class ParticipantStatsState {
 public:
  std::shared_ptr<const ParticipantStats> current() const;
  bool ready() const { return ready_.load(); }

  // _launch_participant_stats_build: clears the ready flag and starts a detached thread named
  // "participant-stats" over `builder`'s threads; returns at once. The builder is kept alive by
  // the build.
  static void launch(const std::shared_ptr<ParticipantStatsState>& state,
                     std::shared_ptr<const ThreadBuilder> builder);

  // The build itself (_build_participant_stats), on the calling thread.
  void build(const ThreadBuilder* builder);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ParticipantStats> stats_ = std::make_shared<const ParticipantStats>();
  std::atomic<bool> ready_{false};
};

}  // namespace kivrel::api
