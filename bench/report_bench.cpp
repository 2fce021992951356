// The relationship report and the project brief over a generated mailbox: server time of the
// report of the most active correspondent, of the brief over every thread and of a one-word
// brief, each the handler from request to serialised answer. 100,000 events by default;
// KIVREL_BENCH_EVENTS=1000000 for the large case.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <unordered_map>

#include "api/analysis_report_endpoints.h"
#include "api/api_context.h"
#include "api/api_server.h"
#include "api/snapshot_loader.h"
#include "bench/bench_mailbox.h"
#include "storage/snapshot_file.h"

namespace {

using namespace kivrel;
namespace fs = std::filesystem;

std::size_t event_target() {
  const char* v = std::getenv("KIVREL_BENCH_EVENTS");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 100000;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<api::ApiServer> server;
  std::string most_active;  // the address in the most messages, as sender or recipient
  std::size_t most_active_messages = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("kivrel-report-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    SnapshotDocument doc;
    doc.export_metadata = {{"version", "1.4.4"}, {"export_time", "2025-03-01T10:00:00"}};
    doc.events = bench::Generator().events(event_target());
    std::unordered_map<std::string, std::size_t> seen;
    for (const EventRecord& e : doc.events) {
      ++seen[*e.sender.address];
      for (const auto& r : e.to) ++seen[r.address];
      for (const auto& r : e.cc) ++seen[r.address];
    }
    for (const auto& [address, n] : seen)
      if (n > most_active_messages) most_active = address, most_active_messages = n;
    LocalSecretsStore store;
    if (!write_snapshot(dir / kSnapshotFileName, doc, store).ok)
      throw std::runtime_error("snapshot not written");
    // The owner of the generated mailbox, so the brief has open items to look for.
    std::FILE* config = std::fopen((dir / "config.json").c_str(), "w");
    std::fputs(R"({"mailbox": {"account_name": "analyst@acme.com"}})", config);
    std::fclose(config);
    api::ApiServerOptions options;
    options.port = 0;
    options.data_dir = dir;
    server = std::make_unique<api::ApiServer>(options);
    if (!api::load_data_if_exists(server->context())) throw std::runtime_error("load failed");
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Handler = void (*)(api::ApiContext&, const httplib::Request&, httplib::Response&);

// Median and slowest of `rounds` calls; the answer's size.
void run(benchmark::State& state, Handler handler, httplib::Request& req, int rounds) {
  Fixture& f = fixture();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      httplib::Response res;
      const auto t0 = std::chrono::steady_clock::now();
      handler(f.server->context(), req, res);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (res.status != 200) state.SkipWithError(("HTTP " + std::to_string(res.status)).c_str());
      bytes = res.body.size();
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
  state.counters["events"] = static_cast<double>(event_target());
}

// The generated mail spans 2022 to 2025; ten years take in all of it.
void BM_RelationshipMostActive(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Request req;
  req.path = "/relationship-intelligence/" + f.most_active;
  static const std::regex route("/relationship-intelligence/(.+)");
  std::regex_match(req.path, req.matches, route);
  req.params.emplace("days", "3650");
  state.SetLabel(f.most_active + " in " + std::to_string(f.most_active_messages) + " messages");
  run(state, api::get_relationship_intelligence, req, 5);
}
BENCHMARK(BM_RelationshipMostActive)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BriefEveryThread(benchmark::State& state) {
  httplib::Request req;
  req.params.emplace("days", "3650");
  run(state, api::get_project_brief, req, 3);
}
BENCHMARK(BM_BriefEveryThread)->Unit(benchmark::kMillisecond)->Iterations(1);

// Words of falling frequency in the generated vocabulary.
void BM_BriefOneWord(benchmark::State& state) {
  static const char* kWords[] = {"kari", "venmo", "talsorel"};
  httplib::Request req;
  req.params.emplace("q", kWords[state.range(0)]);
  req.params.emplace("days", "3650");
  state.SetLabel(kWords[state.range(0)]);
  run(state, api::get_project_brief, req, 5);
}
BENCHMARK(BM_BriefOneWord)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
