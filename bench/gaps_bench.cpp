// Missing messages at load: the gap pass next to the forest build it follows, over a generated
// mailbox whose replies carry References and conversation indexes and from which every
// twentieth message was removed. 100,000 events by default (KIVREL_BENCH_EVENTS).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "bench/bench_mailbox.h"
#include "bench/quiet_stdout.h"
#include "thread_builder/thread_builder.h"
#include "thread_builder/thread_gaps.h"

namespace kivrel {
namespace {

using bench::QuietStdout;

// The generated events with References (the parent's plus the parent) and a conversation index
// (the parent's plus one level) on every reply, every twentieth message removed afterwards.
std::shared_ptr<const EventArray> events_with_gaps() {
  static const auto events = [] {
    std::vector<EventRecord> all = bench::Generator().events(bench::event_target());
    std::unordered_map<std::string, std::size_t> by_id;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].threading.message_id) by_id[*all[i].threading.message_id] = i;
    char level[11];
    for (std::size_t i = 0; i < all.size(); ++i) {
      ThreadingRecord& t = all[i].threading;
      const auto parent = t.in_reply_to ? by_id.find(*t.in_reply_to) : by_id.end();
      if (parent == by_id.end() || parent->second >= i) {
        char head[45];
        std::snprintf(head, sizeof head, "01%042zx", i);
        t.conversation_index = head;
        continue;
      }
      const ThreadingRecord& p = all[parent->second].threading;
      t.references = (p.references ? *p.references + " " : std::string()) + *p.message_id;
      std::snprintf(level, sizeof level, "%010zx", i & 0xffffffffff);
      t.conversation_index = *p.conversation_index + level;
    }
    auto kept = std::make_shared<EventArray>();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (i % 20 != 7) kept->push_back(std::move(all[i]));
    return std::shared_ptr<const EventArray>(std::move(kept));
  }();
  return events;
}

void BM_ForestBuild(benchmark::State& state) {
  const auto events = events_with_gaps();
  for (auto _ : state) {
    QuietStdout quiet;
    ThreadBuilder builder(events);
    benchmark::DoNotOptimize(builder.build());
  }
  state.counters["events"] = static_cast<double>(events->size());
}
BENCHMARK(BM_ForestBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GapPass(benchmark::State& state) {
  const auto events = events_with_gaps();
  ThreadBuilder builder(events);
  {
    QuietStdout quiet;
    builder.build();
  }
  std::size_t missing = 0;
  for (auto _ : state) {
    const ThreadGaps gaps = ThreadGaps::find(builder);
    missing = gaps.missing().size();
    benchmark::DoNotOptimize(missing);
  }
  state.counters["events"] = static_cast<double>(events->size());
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_GapPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kivrel

BENCHMARK_MAIN();
