// The query server over a generated mailbox: first load (decrypt, parse, forest, search index),
// thread search server time (median and 99th percentile), and resident memory with the data
// loaded. 100,000 events by default; KIVREL_BENCH_EVENTS=1000000 for the large case.
//
// `api_bench --write-snapshot DIR [EVENTS]` only writes the generated snapshot into DIR (for the
// load test of bench/api_wrk.sh, which runs the real server against it).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/frame/api_context.h"
#include "api/frame/api_server.h"
#include "api/loading/snapshot_loader.h"
#include "api/search/search_facets.h"
#include "api/search/thread_search.h"
#include "bench/bench_mailbox.h"
#include "storage/snapshot_file.h"

namespace {

using namespace kivrel;
namespace fs = std::filesystem;

using bench::event_target;

std::uintmax_t write_generated_snapshot(const fs::path& dir, std::size_t n) {
  SnapshotDocument doc = bench::bench_document(bench::Generator().events(n));
  doc.export_metadata["total_events"] = n;
  return bench::write_bench_snapshot(dir, doc);
}

double rss_mb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

struct Fixture {
  std::uintmax_t file_size = 0;
  double rss_before = 0, rss_loaded = 0;
  std::unique_ptr<bench::LoadedServer> server;

  Fixture() {
    const fs::path dir = bench::bench_folder("api");
    file_size = write_generated_snapshot(dir, event_target());
    malloc_trim(0);
    rss_before = rss_mb();
    server = std::make_unique<bench::LoadedServer>(dir);
    rss_loaded = rss_mb();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FirstLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    api::ApiServerOptions options;
    options.port = 0;
    options.data_dir = f.server->dir();
    api::ApiServer server(options);
    if (!api::load_data_if_exists(server.context())) state.SkipWithError("load failed");
  }
  state.counters["events"] = static_cast<double>(event_target());
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.counters["rss_data_MB"] = f.rss_loaded - f.rss_before;
  state.counters["rss_over_file"] =
      (f.rss_loaded - f.rss_before) / (static_cast<double>(f.file_size) / 1e6);
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Server time of one call of `handler`: from request to serialised answer.
void run_handler(benchmark::State& state, bench::Handler handler,
                 std::initializer_list<std::pair<const char*, const char*>> params) {
  Fixture& f = fixture();
  httplib::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  std::size_t bytes = 0;
  const auto ms =
      bench::timed_handler(state, 100, handler, f.server->context(), req,
                           [&](const httplib::Response& res) { bytes = res.body.size(); });
  state.counters["median_ms"] = bench::median_of(ms);
  state.counters["p99_ms"] = bench::p99_of(ms);
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
}

// Server time of one "/threads" call.
void run_search(benchmark::State& state, const std::string& q) {
  if (q.empty()) return run_handler(state, api::search_threads, {});
  run_handler(state, api::search_threads, {{"q", q.c_str()}});
}

void BM_ThreadsNoQuery(benchmark::State& state) {
  run_search(state, "");
}
BENCHMARK(BM_ThreadsNoQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

// Words of falling frequency in the generated vocabulary, an address part and a two-word query.
void BM_OneWordQuery(benchmark::State& state) {
  static const char* kQueries[] = {"kari",   "venmo", "talsorel", "zorix",
                                   "müller", "acme",  "v3.pdf"};
  run_search(state, kQueries[state.range(0)]);
  state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_OneWordQuery)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TwoWordQuery(benchmark::State& state) {
  run_search(state, "kari anna");
}
BENCHMARK(BM_TwoWordQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

// The thread list narrowed or paged: each must stay under the one-word query's median.
void BM_ThreadsNarrowed(benchmark::State& state) {
  switch (state.range(0)) {
    case 0:
      state.SetLabel("kari from=acme.com");
      return run_handler(state, api::search_threads, {{"q", "kari"}, {"from", "acme.com"}});
    case 1:
      state.SetLabel("direction=out");
      return run_handler(state, api::search_threads, {{"direction", "out"}});
    case 2:
      state.SetLabel("kari since..until one year");
      return run_handler(state, api::search_threads,
                         {{"q", "kari"}, {"since", "2023-01-01"}, {"until", "2023-12-31"}});
    case 3:
      state.SetLabel("offset=1000");
      return run_handler(state, api::search_threads, {{"offset", "1000"}});
    default:
      state.SetLabel("kari offset=1000");
      return run_handler(state, api::search_threads, {{"q", "kari"}, {"offset", "1000"}});
  }
}
BENCHMARK(BM_ThreadsNarrowed)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

// The search box's own words, as the page asks for them: accents folded, a phrase, a field, an
// exclusion, alternatives, a group and two people (common names, then whole domains). The first
// call folds the vocabulary once per load.
void BM_ExtendedQuery(benchmark::State& state) {
  static const char* kQueries[] = {"kari",
                                   "muller",
                                   "\"kari anna\"",
                                   "from:acme kari",
                                   "kari -venmo",
                                   "kari OR venmo",
                                   "(kari anna) OR talsorel",
                                   "between:anna,ben",
                                   "between:acme.com,client-corp.de"};
  state.SetLabel(kQueries[state.range(0)]);
  run_handler(state, api::search_threads,
              {{"q", kQueries[state.range(0)]}, {"syntax", "extended"}});
}
BENCHMARK(BM_ExtendedQuery)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every matching message of a common word counted per month.
void BM_TimelineMonths(benchmark::State& state) {
  run_handler(state, api::timeline_months, {{"q", "kari"}});
}
BENCHMARK(BM_TimelineMonths)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThreadFacets(benchmark::State& state) {
  if (state.range(0)) {
    state.SetLabel("kari");
    return run_handler(state, api::thread_facets, {{"q", "kari"}});
  }
  state.SetLabel("(all)");
  run_handler(state, api::thread_facets, {});
}
BENCHMARK(BM_ThreadFacets)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write-snapshot") == 0) {
    const std::size_t n = argc >= 4 ? std::stoull(argv[3]) : event_target();
    const auto size = write_generated_snapshot(argv[2], n);
    std::printf("wrote %zu events, %.1f MB\n", n, static_cast<double>(size) / 1e6);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
