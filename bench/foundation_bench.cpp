// The per-call cost of the activity log and the diagnostic log's file writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/activity_logger.h"
#include "foundation/logging.h"
#include "foundation/rotating_file_writer.h"

namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "selvarin-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Memory-only adds: the flush point is set beyond the run.
void BM_ActivityLogAdd(benchmark::State& state) {
  ScratchDir dir;
  kivrel::activity::ActivityLogger log(dir.path, 200, 1u << 30);
  long long i = 0;
  for (auto _ : state) kivrel::activity::log_search("budget review", ++i, 0.01, log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivityLogAdd);

// Adds with the real flush point: every hundredth caller rewrites the 200-entry file.
void BM_ActivityLogAddWithFlushes(benchmark::State& state) {
  ScratchDir dir;
  kivrel::activity::ActivityLogger log(dir.path);
  long long i = 0;
  for (auto _ : state) kivrel::activity::log_thread_view("thread-id", ++i, log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActivityLogAddWithFlushes);

// One formatted record through the rotating writer (rotations included).
void BM_DiagnosticRecord(benchmark::State& state) {
  ScratchDir dir;
  std::string error;
  auto writer = kivrel::RotatingFileWriter::open(dir.path / "kivrel_debug.log", error);
  for (auto _ : state) {
    writer->write(kivrel::logging::format_record(kivrel::Clock::now(),
                                                 kivrel::logging::Level::kInfo,
                                                 "[INFO] Search for 'budget' returned 42 threads"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticRecord);

}  // namespace

BENCHMARK_MAIN();
