// The custody manifest over generated snapshots: rows and rows hash, each form's text, and the
// one-thread manifest the evidence route makes for a report page.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench/quiet_stdout.h"
#include "indexer/custody_manifest.h"
#include "thread_builder/tests/event_generator.h"
#include "thread_builder/thread_builder.h"

namespace kivrel {
namespace {

using bench::QuietStdout;

// A forest whose events carry hashes and control numbers, as a hashing index writes them.
struct Forest {
  std::shared_ptr<const EventArray> events;
  std::unique_ptr<ThreadBuilder> builder;
};

// Each size is built once and kept for the life of the process. All three benchmarks ask for
// 100000 and so share one forest. Adding another size to the map leaves references already handed
// out valid.
const Forest& forest(std::size_t n) {
  static std::map<std::size_t, Forest> cache;
  Forest& f = cache[n];
  // A null builder marks an entry that operator[] has just created.
  if (!f.builder) {
    EventArray events =
        testing::generate_events({.events = n, .seed = 42, .base_subjects = n / 20});
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The hash is of the index's decimal text, not of any message content, so it differs per
      // event and repeats from run to run.
      events[i].sha256 = custody::sha256_hex(std::to_string(i));
      // Only the length is that of an MD5: these are the first 32 of the SHA-256's 64 hex digits.
      events[i].md5 = events[i].sha256->substr(0, 32);
      events[i].control_number = static_cast<std::int64_t>(i + 1);
      for (AttachmentRecord& a : events[i].attachments) a.sha256 = events[i].sha256;
    }
    // The array is const from here on, so hashes and control numbers must be filled in before this
    // move.
    f.events = std::make_shared<const EventArray>(std::move(events));
    f.builder = std::make_unique<ThreadBuilder>(f.events);
    QuietStdout quiet;
    f.builder->build();
  }
  return f;
}

void BM_ManifestCsv(benchmark::State& state) {
  const Forest& f = forest(static_cast<std::size_t>(state.range(0)));
  const custody::ManifestHeader header;
  for (auto _ : state) {
    // The manifest is rebuilt in each iteration, so the time covers rows, rows hash and text. The
    // forest was fetched before the loop and is not timed.
    const custody::Manifest m = custody::build_manifest(f.builder->threads(), {}, "me@example.com");
    benchmark::DoNotOptimize(custody::manifest_csv(m, header).size());
  }
  // Counts events rather than manifests: 10 iterations over 100000 events give 1000000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManifestCsv)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManifestDat(benchmark::State& state) {
  const Forest& f = forest(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const custody::Manifest m = custody::build_manifest(f.builder->threads(), {}, "me@example.com");
    benchmark::DoNotOptimize(custody::manifest_dat(m).size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManifestDat)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest thread's manifest: what "/evidence?thread=" computes for an audit trail.
void BM_ThreadEvidence(benchmark::State& state) {
  const Forest& f = forest(static_cast<std::size_t>(state.range(0)));
  const ThreadNode* largest = nullptr;
  std::size_t most = 0;
  for (const ThreadNode* root : f.builder->threads()) {
    std::size_t n = 0;
    // An explicit stack counts the messages, so a long reply chain cannot exhaust the call stack.
    std::vector<const ThreadNode*> stack{root};
    while (!stack.empty()) {
      const ThreadNode* x = stack.back();
      stack.pop_back();
      ++n;
      for (const ThreadNode* c : x->children) stack.push_back(c);
    }
    // The strict comparison keeps the first of several equally large threads.
    if (n > most) most = n, largest = root;
  }
  const ThreadNode* roots[] = {largest};
  for (auto _ : state)
    benchmark::DoNotOptimize(custody::build_manifest(roots, {}, "me@example.com").rows_sha256);
  state.counters["messages"] = static_cast<double>(most);
}
BENCHMARK(BM_ThreadEvidence)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kivrel

BENCHMARK_MAIN();
