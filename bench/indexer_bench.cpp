// Indexing runs over a generated Maildir of 100,000 messages: a full run with the folder limit
// off and a time range that takes every message, and an incremental run that finds nothing
// new. Each is measured with one parse thread and with the default number (one per core).
//
// The Maildir is generated once into $TMPDIR/kivrel_bench_maildir_<count>_<seed> by the
// project's generator and reused by later runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/quiet_stdout.h"
#include "foundation/config_manager.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "outlook/installation.h"
#include "storage/snapshot_file.h"

namespace {

namespace fs = std::filesystem;
using kivrel::indexer::Indexer;
using kivrel::indexer::IndexerEnvironment;
using kivrel::indexer::RunMode;

constexpr int kMessages = 100000;
constexpr int kSeed = 7;

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

const fs::path& maildir() {
  static const fs::path dir = [] {
    const fs::path d = temp_root() / ("kivrel_bench_maildir_" + std::to_string(kMessages) + "_" +
                                      std::to_string(kSeed));
    if (!fs::exists(d / ".complete")) {
      fs::remove_all(d);
      const std::string cmd = "python3 '" KIVREL_SOURCE_DIR
                              "/tools/generate_mailbox.py' --format maildir --count " +
                              std::to_string(kMessages) + " --seed " + std::to_string(kSeed) +
                              " --out '" + d.string() + "' > /dev/null";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "generator failed: %s\n", cmd.c_str());
        std::exit(1);
      }
      std::ofstream(d / ".complete") << "ok\n";
    }
    return d;
  }();
  return dir;
}

// Every top-level folder of the Maildir, so that the run's selection takes all messages.
std::vector<std::string> top_folders(const std::shared_ptr<kivrel::outlook::Installation>& inst) {
  kivrel::outlook::ComSession com;
  const auto root = inst->create_application().GetNamespace("MAPI").DefaultStore().GetRootFolder();
  std::vector<std::string> names;
  for (const auto& f : root.Folders()) names.push_back(f.Name());
  return names;
}

using kivrel::bench::QuietStdout;

struct BenchSetup {
  fs::path data;
  std::unique_ptr<kivrel::config::ConfigStore> config;
  std::unique_ptr<Indexer> indexer;

  explicit BenchSetup(unsigned parse_threads) {
    data = temp_root() / ("kivrel_indexer_bench_" + std::to_string(::getpid()) + "_" +
                          std::to_string(parse_threads));
    fs::remove_all(data);
    fs::create_directories(data);
    kivrel::outlook::Profile profile;
    profile.stores.push_back({maildir(), "bench@example.org"});
    kivrel::outlook::MailboxFilesOptions options;
    options.data_directory = data;
    options.parse_threads = parse_threads;
    auto installation = kivrel::outlook::mailbox_files_installation(profile, options);
    nlohmann::ordered_json cfg = {
        {"mailbox",
         {{"account_name", "bench@example.org"}, {"selected_folders", top_folders(installation)}}},
        {"indexing", {{"time_range_days", 100000}, {"max_items_per_folder", 999999}}}};
    std::ofstream(data / "config.json") << cfg.dump(2);
    config = std::make_unique<kivrel::config::ConfigStore>(data / "config.json");
    IndexerEnvironment env;
    env.data_dir = data;
    env.logs_dir = data / "logs";
    env.config = config.get();
    env.installation = installation;
    QuietStdout quiet;
    indexer = std::make_unique<Indexer>(env);
  }
  ~BenchSetup() { fs::remove_all(data); }

  void run(RunMode mode) {
    QuietStdout quiet;
    indexer->run(mode);
  }

  // The events the snapshot holds: a check of the run, timed apart from it.
  std::size_t count(benchmark::State& state) {
    state.PauseTiming();
    const std::size_t n = count_events();
    state.ResumeTiming();
    return n;
  }

  std::size_t count_events() {
    kivrel::LocalSecretsStore secrets;
    return kivrel::count_snapshot_events(data / kivrel::kSnapshotFileName, secrets)
        .count.value_or(0);
  }
};

void BM_FullRun(benchmark::State& state) {
  BenchSetup setup(static_cast<unsigned>(state.range(0)));
  std::size_t events = 0;
  for (auto _ : state) {
    setup.run(RunMode::kFull);
    events = setup.count(state);
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_IncrementalNothingNew(benchmark::State& state) {
  BenchSetup setup(static_cast<unsigned>(state.range(0)));
  setup.run(RunMode::kFull);
  const std::size_t events = setup.count_events();
  for (auto _ : state) {
    setup.run(RunMode::kIncremental);
    if (setup.count(state) != events) state.SkipWithError("the incremental run changed the count");
  }
  state.counters["events"] = static_cast<double>(events);
}

// 1: one parse thread; 0: the mailbox layer's default (one per core, up to 14).
BENCHMARK(BM_FullRun)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IncrementalNothingNew)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
