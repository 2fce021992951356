// Thread reconstruction over generated snapshots: the whole build, the heuristic pass at its
// worst, trees built on demand, summaries and flattening of single threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "bench/quiet_stdout.h"
#include "reports/message_flattening.h"
#include "thread_builder/tests/event_generator.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
namespace {

using bench::QuietStdout;

// Returns the same array for the same n, so benchmarks of one size share their input and it is
// generated once. The elements are const, which keeps one benchmark from changing the data of the
// next.
std::shared_ptr<const EventArray> snapshot(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<const EventArray>> cache;
  auto& slot = cache[n];
  // base_subjects grows with n, so the ratio of events to subjects stays at 20: 100,000 events get
  // 5,000 subjects.
  if (!slot)
    slot = std::make_shared<const EventArray>(
        testing::generate_events({.events = n, .seed = 42, .base_subjects = n / 20}));
  return slot;
}

void BM_Build(benchmark::State& state) {
  const auto events = snapshot(static_cast<std::size_t>(state.range(0)));
  QuietStdout quiet;
  for (auto _ : state) {
    // A new builder for each pass, so every build starts from nothing. Its construction and
    // destruction are part of the measured time.
    ThreadBuilder builder(events);
    benchmark::DoNotOptimize(builder.build().size());
  }
  // Counts events, not threads, so the rates for 100,000 and 1,000,000 events can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// UseRealTime bases the rates and the number of iterations on elapsed time instead of the main
// thread's CPU time.
BENCHMARK(BM_Build)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeuristicWorstCase(benchmark::State& state) {
  // Generated before the loop and kept in a local pointer, so it is not timed and does not enter
  // the cache in snapshot().
  const auto events = std::make_shared<const EventArray>(
      testing::generate_heuristic_worst_case(static_cast<std::size_t>(state.range(0)), 7));
  QuietStdout quiet;
  for (auto _ : state) {
    ThreadBuilder builder(events);
    benchmark::DoNotOptimize(builder.build().size());
  }
}
BENCHMARK(BM_HeuristicWorstCase)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// builder works on events, and largest is a plain pointer obtained from builder->threads() that
// owns nothing. The three stay together in forest_of()'s map until the process ends.
struct Forest {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  const ThreadNode* largest = nullptr;  // the root with most messages
};

Forest& forest_of(std::size_t n) {
  static std::map<std::size_t, Forest> forests;
  // References to elements of a std::map stay valid when other sizes are added, so a caller may
  // keep the one returned. An empty builder marks an entry that has not been filled.
  Forest& f = forests[n];
  if (!f.builder) {
    f.events = snapshot(n);
    f.builder = std::make_unique<ThreadBuilder>(f.events);
    QuietStdout quiet;
    f.builder->build();
    std::size_t most = 0;
    for (const ThreadNode* root : f.builder->threads()) {
      const std::size_t size = ThreadBuilder::get_thread_summary(*root)["messageCount"];
      // Both assignments belong to the if, joined by the comma operator. The comparison is strict,
      // so the first of equal roots wins: sizes 3, 7, 7 select the second root.
      if (size > most) most = size, f.largest = root;
    }
    f.builder->build_thread_on_demand("E0");  // the reply index is made on first use
  }
  return f;
}

void BM_OnDemandAnyId(benchmark::State& state) {
  Forest& f = forest_of(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // Jumps through the array instead of walking it, so that neighbouring events do not follow
    // each other. 7919 shares no factor with 100,000, so every event comes up once before any
    // repeats: 0, 7919, 15838, and at i = 13, 102947 % 100000 = 2947.
    const auto& e = (*f.events)[i++ * 7919 % f.events->size()];
    benchmark::DoNotOptimize(f.builder->build_thread_on_demand(e.id.value_or("")));
  }
}
BENCHMARK(BM_OnDemandAnyId)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_OnDemandLargestThread(benchmark::State& state) {
  Forest& f = forest_of(static_cast<std::size_t>(state.range(0)));
  // Copied ahead of the loop, so that making the string is not timed.
  const std::string id(*f.largest->email_id);
  for (auto _ : state) benchmark::DoNotOptimize(f.builder->build_thread_on_demand(id));
}
BENCHMARK(BM_OnDemandLargestThread)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_SummaryOfLargestThread(benchmark::State& state) {
  Forest& f = forest_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ThreadBuilder::get_thread_summary(*f.largest));
  // Summarised once more after the loop, outside the timing, to report the thread's size next to
  // its cost.
  state.counters["messages"] =
      static_cast<double>(ThreadBuilder::get_thread_summary(*f.largest)["messageCount"]);
}
BENCHMARK(BM_SummaryOfLargestThread)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// What the snapshot loader does after build(): one summary per root.
void BM_AllSummaries(benchmark::State& state) {
  Forest& f = forest_of(static_cast<std::size_t>(state.range(0)));
  // One iteration covers all roots, so the time reported is for the whole set and not for one
  // summary.
  for (auto _ : state)
    for (const ThreadNode* root : f.builder->threads())
      benchmark::DoNotOptimize(ThreadBuilder::get_thread_summary(*root));
}
BENCHMARK(BM_AllSummaries)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FlattenLargestThread(benchmark::State& state) {
  Forest& f = forest_of(static_cast<std::size_t>(state.range(0)));
  // The returned messages are built and destroyed in each pass, and both are timed.
  for (auto _ : state) benchmark::DoNotOptimize(_flatten_thread_messages(*f.largest));
  state.counters["messages"] =
      static_cast<double>(ThreadBuilder::get_thread_summary(*f.largest)["messageCount"]);
}
BENCHMARK(BM_FlattenLargestThread)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// 95,000 ordinary events plus one conversation of 5,000 replies (a random In-Reply-To tree): the
// costs that grow with the thread rather than with the snapshot.
struct BigThread {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
  const ThreadNode* root = nullptr;
};

// There is one such thread for all the BigThread benchmarks, made by whichever runs first, before
// its timed loop.
BigThread& big_thread() {
  static BigThread b;
  if (b.builder) return b;
  // Not const yet, because the replies are still to be appended. b.events later shares this same
  // array as const, without a copy.
  auto events = std::make_shared<EventArray>(
      testing::generate_events({.events = 95000, .seed = 9, .base_subjects = 5000}));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5000; ++i) {
    EventRecord e;
    e.id = "BIG" + std::to_string(i);
    e.subject = "RE: Big programme";
    // Timestamps rise by 600 per message, so a reply is always later than its parent. The largest
    // value, 1735689600 + 4999 * 600 = 1738689000, still fits in an int.
    e.timestamp = testing::format_timestamp(1735689600 + i * 600);
    e.sender.address = "p" + std::to_string(rng() % 200) + "@example.com";
    e.to = {{"", "p" + std::to_string(rng() % 200) + "@example.com"}};
    e.attachments = {{"Plan_v" + std::to_string(rng() % 20) + ".docx", 1000}};
    e.threading.message_id = "<big" + std::to_string(i) + ">";
    // The parent is drawn from 0 to i - 1, so message 1 always answers message 0 and message 7
    // answers one of 0 to 6. Links only point backwards, which rules out cycles and leads every
    // chain to BIG0. The test for i > 0 also keeps 0 from being the divisor.
    if (i > 0) e.threading.in_reply_to = "<big" + std::to_string(rng() % i) + ">";
    events->push_back(std::move(e));
  }
  b.events = events;
  b.builder = std::make_unique<ThreadBuilder>(b.events);
  QuietStdout quiet;
  b.builder->build();
  // Must name the message made for i = 0, and must come after build(). The benchmarks below
  // dereference the result.
  b.root = b.builder->find_node("BIG0");
  return b;
}

void BM_BigThreadOnDemand(benchmark::State& state) {
  BigThread& b = big_thread();
  for (auto _ : state) benchmark::DoNotOptimize(b.builder->build_thread_on_demand("BIG0"));
}
// No Arg here or below, since big_thread() has a fixed size.
BENCHMARK(BM_BigThreadOnDemand)->Unit(benchmark::kMicrosecond);

void BM_BigThreadSummary(benchmark::State& state) {
  BigThread& b = big_thread();
  for (auto _ : state) benchmark::DoNotOptimize(ThreadBuilder::get_thread_summary(*b.root));
}
BENCHMARK(BM_BigThreadSummary)->Unit(benchmark::kMicrosecond);

void BM_BigThreadFlatten(benchmark::State& state) {
  BigThread& b = big_thread();
  for (auto _ : state) benchmark::DoNotOptimize(_flatten_thread_messages(*b.root));
}
BENCHMARK(BM_BigThreadFlatten)->Unit(benchmark::kMillisecond);

void BM_BigThreadNodeRecord(benchmark::State& state) {
  BigThread& b = big_thread();
  // Converts the node that build() left in place; nothing is rebuilt between passes.
  for (auto _ : state) benchmark::DoNotOptimize(b.root->to_dict());
}
BENCHMARK(BM_BigThreadNodeRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivrel

BENCHMARK_MAIN();
