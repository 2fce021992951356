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

#include "api/api_context.h"
#include "api/api_server.h"
#include "api/search_facets.h"
#include "api/snapshot_loader.h"
#include "api/thread_search.h"
#include "storage/snapshot_file.h"

namespace {

using namespace kivrel;
namespace fs = std::filesystem;

std::size_t event_target() {
  const char* v = std::getenv("KIVREL_BENCH_EVENTS");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 100000;
}

// A mailbox with the shape of real mail: long-tailed thread sizes, replies after their parent,
// a Zipf-like vocabulary, a few thousand correspondents, some attachments.
class Generator {
 public:
  Generator() {
    static const char* kSyl[] = {"ka", "ri", "mo",  "ven", "tal", "sor", "el",  "qui", "bra", "don",
                                 "fe", "lu", "nar", "pis", "to",  "ga",  "hel", "mun", "zor", "ix"};
    for (int i = 0; i < 30000; ++i) {
      std::string w;
      int n = 2 + i % 3;
      unsigned x = static_cast<unsigned>(i) * 2654435761u;
      for (int k = 0; k < n; ++k, x /= 20) w += kSyl[x % 20];
      vocab_.push_back(w);
    }
    static const char* kFirst[] = {"Anna", "Ben",  "Clara", "David", "Eva",   "Felix", "Greta",
                                   "Hugo", "Ines", "Jonas", "Karin", "Lukas", "Mia",   "Noah"};
    static const char* kLast[] = {"Meyer",    "Schmidt", "Novak", "Rossi",  "Dubois", "Silva",
                                  "Kowalski", "Jensen",  "Smith", "Garcia", "Müller", "Berg"};
    static const char* kDomains[] = {"acme.com", "example.org", "client-corp.de", "mail.net",
                                     "partner.co.uk"};
    for (int i = 0; i < 3000; ++i) {
      const std::string first = kFirst[i % 14], last = kLast[(i / 14) % 12];
      people_.push_back({first + " " + last, lower(first) + "." + lower(last) + std::to_string(i) +
                                                 "@" + kDomains[i % 5]});
    }
  }

  std::vector<EventRecord> events(std::size_t n) {
    std::vector<EventRecord> out;
    out.reserve(n);
    std::size_t thread = 0;
    while (out.size() < n) {
      const double u = unit();
      std::size_t size = u < 0.5 ? 1 : u < 0.85 ? 2 + pick(4) : 6 + pick(25);
      size = std::min(size, n - out.size());
      add_thread(out, thread++, size);
    }
    return out;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::size_t pick(std::size_t n) { return rng_() % n; }
  const std::string& word() {
    return vocab_[static_cast<std::size_t>(vocab_.size() * std::pow(unit(), 3))];
  }
  std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) (s += i ? " " : "") += word();
    return s;
  }
  static std::string ts(long long minutes) {
    const long long day = minutes / 1440, m = minutes % 1440;
    char buf[96];  // room for any long long, so the format is never cut
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:00", 2022 + day / 336,
                  1 + day % 336 / 28, 1 + day % 28, m / 60, m % 60);
    return buf;
  }

  void add_thread(std::vector<EventRecord>& out, std::size_t thread, std::size_t size) {
    const std::string subject = words(2 + pick(5));
    std::vector<std::size_t> members;
    std::vector<const std::pair<std::string, std::string>*> cast;
    for (std::size_t k = 0; k < 2 + pick(4); ++k)
      cast.push_back(&people_[static_cast<std::size_t>(people_.size() * std::pow(unit(), 2))]);
    long long t = static_cast<long long>(pick(3 * 336 * 1440));
    for (std::size_t i = 0; i < size; ++i) {
      EventRecord e;
      const std::string num = std::to_string(thread) + "." + std::to_string(i);
      e.id = "00000000" + std::to_string(1000000000ULL + thread * 64 + i) + "ABCDEF0123456789";
      e.subject = (i ? "RE: " : "") + subject;
      e.direction = pick(4) ? "in" : "out";
      const auto* from = cast[pick(cast.size())];
      e.sender = {from->first, from->second};
      for (const auto* p : cast)
        if (p != from) (pick(3) ? e.to : e.cc).push_back({p->first, p->second});
      t += 5 + static_cast<long long>(pick(3000));
      e.sent_at = ts(t);
      e.received_at = ts(t + 1);
      e.timestamp = e.sent_at;
      if (pick(5) == 0) {
        e.attachments.push_back({word() + "_v" + std::to_string(1 + pick(4)) + ".pdf",
                                 static_cast<std::int64_t>(1000 + pick(5000000))});
      }
      e.threading.message_id = "<" + num + "@mail.acme.com>";
      if (i) {
        const std::size_t parent = members[pick(members.size())];
        if (pick(10)) e.threading.in_reply_to = out[parent].threading.message_id;
      }
      std::string body = words(40 + pick(50));
      if (body.size() > 500) body.resize(500);
      e.body_snippet = body;
      e.source_mailbox = "analyst@acme.com";
      members.push_back(out.size());
      out.push_back(std::move(e));
    }
  }

  std::mt19937_64 rng_{20250301};
  std::vector<std::string> vocab_;
  std::vector<std::pair<std::string, std::string>> people_;
};

std::uintmax_t write_generated_snapshot(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  SnapshotDocument doc;
  doc.export_metadata = {
      {"version", "1.4.4"}, {"export_time", "2025-03-01T10:00:00"}, {"total_events", n}};
  doc.events = Generator().events(n);
  LocalSecretsStore store;
  const auto path = dir / kSnapshotFileName;
  const auto result = write_snapshot(path, doc, store);
  if (!result.ok) throw std::runtime_error(result.error);
  return fs::file_size(path);
}

double rss_mb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

struct Fixture {
  fs::path dir;
  std::uintmax_t file_size = 0;
  double rss_before = 0, rss_loaded = 0;
  std::unique_ptr<api::ApiServer> server;

  Fixture() {
    dir = fs::temp_directory_path() / ("kivrel-api-bench-" + std::to_string(getpid()));
    file_size = write_generated_snapshot(dir, event_target());
    malloc_trim(0);
    rss_before = rss_mb();
    api::ApiServerOptions options;
    options.port = 0;
    options.data_dir = dir;
    server = std::make_unique<api::ApiServer>(options);
    if (!api::load_data_if_exists(server->context())) throw std::runtime_error("load failed");
    rss_loaded = rss_mb();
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

void BM_FirstLoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    api::ApiServerOptions options;
    options.port = 0;
    options.data_dir = f.dir;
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

using Handler = void (*)(api::ApiContext&, const httplib::Request&, httplib::Response&);

// Server time of one call of `handler`: from request to serialised answer.
void run_handler(benchmark::State& state, Handler handler,
                 std::initializer_list<std::pair<const char*, const char*>> params) {
  Fixture& f = fixture();
  api::ApiContext& ctx = f.server->context();
  httplib::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      httplib::Response res;
      const auto t0 = std::chrono::steady_clock::now();
      handler(ctx, req, res);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      bytes = res.body.size();
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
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
