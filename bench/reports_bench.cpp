// The reports over generated mailboxes: server time of the audit trail of a 1,000-message
// thread, the scope of a brief and the open items, the coverage block (per request, and the
// once-per-load span it rests on), the newest message that "as of latest" counts from, the
// relationship report of the most active correspondent, and the project brief over every thread,
// for one word and counted from the newest message. Each handler is timed from request to
// serialised answer. 100,000 events by default; KIVREL_BENCH_EVENTS=1000000 for the large case.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/report/analysis_report_endpoints.h"
#include "api/report/report_endpoints.h"
#include "api/report/report_scope_index.h"
#include "bench/bench_mailbox.h"
#include "reports/actor_classification.h"
#include "reports/audit_trail.h"
#include "reports/message_flattening.h"
#include "reports/people.h"
#include "reports/report_as_of.h"
#include "reports/report_scope.h"
#include "reports/version_chains.h"

namespace {

using namespace kivrel;
namespace fs = std::filesystem;
using bench::event_target;

constexpr const char* kOwner = "owner@acme.com";
constexpr const char* kBigThread = "BIG-THREAD-ROOT";

std::string local_text(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Threads of 1 to 30 messages over the last 400 days, the owner writing about a third of them,
// a few thousand correspondents over five domains, some versioned attachments; and one thread
// of 1,000 replies with several people, attachments and all three kinds of recipients.
class OwnerGenerator {
 public:
  std::vector<EventRecord> events(std::size_t n) {
    std::vector<EventRecord> out;
    out.reserve(n);
    add_thread(out, kBigThread, std::min<std::size_t>(1000, n), 12);
    for (std::size_t t = 0; out.size() < n; ++t) {
      const double u = unit();
      std::size_t size = u < 0.5 ? 1 : u < 0.85 ? 2 + pick(4) : 6 + pick(25);
      add_thread(out, "T" + std::to_string(t), std::min(size, n - out.size()), 2 + pick(4));
    }
    return out;
  }

 private:
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::size_t pick(std::size_t n) { return rng_() % n; }
  std::string person(std::size_t i) {
    static const char* kDomains[] = {"acme.com", "example.org", "client-corp.de", "mail.net",
                                     "partner.co.uk"};
    return "person" + std::to_string(i) + "@" + kDomains[i % 5];
  }
  std::string words(std::size_t n) {
    static const char* kWords[] = {"budget",  "review", "contract", "meeting",  "draft",
                                   "numbers", "travel", "signed",   "quarter",  "plan",
                                   "project", "status", "invoice",  "delivery", "team"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i) (s += i ? " " : "") += kWords[pick(15)];
    return s;
  }

  void add_thread(std::vector<EventRecord>& out, const std::string& id, std::size_t size,
                  std::size_t cast_size) {
    std::vector<std::string> cast{kOwner};
    for (std::size_t k = 1; k < cast_size; ++k) cast.push_back(person(pick(3000)));
    const std::string subject = words(3);
    auto t = now_ - std::chrono::minutes(pick(400 * 1440));
    for (std::size_t i = 0; i < size; ++i) {
      EventRecord e;
      e.id = i ? id + "." + std::to_string(i) : id;
      e.subject = (i ? "RE: " : "") + subject;
      const std::string& from = cast[pick(3) == 0 ? 0 : pick(cast.size())];
      e.direction = from == kOwner ? "out" : "in";
      e.sender = {"Sender " + from.substr(0, from.find('@')), from};
      for (const std::string& p : cast)
        if (p != from) (pick(3) ? e.to : e.cc).push_back({"", p});
      t += std::chrono::minutes(5 + pick(600));
      e.timestamp = local_text(std::min(t, now_));
      e.sent_at = e.timestamp;
      if (pick(6) == 0)
        e.attachments.push_back({"report_v" + std::to_string(1 + pick(4)) + ".docx",
                                 static_cast<std::int64_t>(10000 + pick(90000))});
      e.threading.message_id = "<" + *e.id + "@bench>";
      if (i)
        e.threading.in_reply_to =
            "<" + out[out.size() - 1 - pick(std::min(i, 5ul))].id.value() + "@bench>";
      e.body_snippet = words(60);
      e.source_mailbox = kOwner;
      out.push_back(std::move(e));
    }
  }

  std::mt19937_64 rng_{20251221};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// The owner's mailbox of the audit trail, scope and open-item benchmarks.
struct OwnerFixture {
  std::unique_ptr<bench::LoadedServer> server;

  OwnerFixture() {
    const fs::path dir = bench::bench_folder("reports");
    bench::write_bench_snapshot(dir,
                                bench::bench_document(OwnerGenerator().events(event_target())));
    server = std::make_unique<bench::LoadedServer>(dir);
  }
  std::shared_ptr<const api::LoadedData> data() const { return server->context().data(); }
};

// The query server benchmarks' generated mailbox, for the relationship report and the brief.
struct AnalystFixture {
  std::unique_ptr<bench::LoadedServer> server;
  std::string most_active;  // the address in the most messages, as sender or recipient
  std::size_t most_active_messages = 0;

  AnalystFixture() {
    const fs::path dir = bench::bench_folder("report");
    const SnapshotDocument doc = bench::bench_document(bench::Generator().events(event_target()));
    std::unordered_map<std::string, std::size_t> seen;
    for (const EventRecord& e : doc.events) {
      ++seen[*e.sender.address];
      for (const auto& r : e.to) ++seen[r.address];
      for (const auto& r : e.cc) ++seen[r.address];
    }
    for (const auto& [address, n] : seen)
      if (n > most_active_messages) most_active = address, most_active_messages = n;
    bench::write_bench_snapshot(dir, doc);
    // The owner of the generated mailbox, so the brief has open items to look for.
    std::FILE* config = std::fopen((dir / "config.json").c_str(), "w");
    std::fputs(R"({"mailbox": {"account_name": "analyst@acme.com"}})", config);
    std::fclose(config);
    server = std::make_unique<bench::LoadedServer>(dir);
  }
};

// The mailbox of the benchmark running. The benchmarks of each mailbox run in a row, so only one
// is kept loaded: two of a million events would double the resident memory.
template <typename Fixture>
Fixture& loaded() {
  static std::shared_ptr<void> current;
  static const std::type_info* type = nullptr;
  if (type != &typeid(Fixture)) {
    current.reset();
    current = std::make_shared<Fixture>();
    type = &typeid(Fixture);
  }
  return *static_cast<Fixture*>(current.get());
}

// Median and 99th percentile of `runs` timed calls.
template <typename F>
void timed(benchmark::State& state, int runs, F call) {
  const auto ms = bench::timed_calls(state, runs, call);
  state.counters["median_ms"] = bench::median_of(ms);
  state.counters["p99_ms"] = bench::p99_of(ms);
}

// Median and slowest of `rounds` calls of a report handler; the answer's size.
void run(benchmark::State& state, bench::Handler handler, httplib::Request& req, int rounds) {
  AnalystFixture& f = loaded<AnalystFixture>();
  std::size_t bytes = 0;
  const auto ms = bench::timed_handler(
      state, rounds, handler, f.server->context(), req, [&](const httplib::Response& res) {
        if (res.status != 200) state.SkipWithError(("HTTP " + std::to_string(res.status)).c_str());
        bytes = res.body.size();
      });
  state.counters["median_ms"] = bench::median_of(ms);
  state.counters["max_ms"] = ms.back();
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
  state.counters["events"] = static_cast<double>(event_target());
}

// The "/audit-trail/{id}" handler from request to serialised answer (its log line included).
void BM_AuditTrail1000Messages(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  httplib::Request req;
  req.path = std::string("/audit-trail/") + kBigThread;
  static const std::regex route(R"(/audit-trail/([^/]+))");
  std::regex_match(req.path, req.matches, route);
  std::size_t bytes = 0, messages = 0;
  timed(state, 50, [&] {
    httplib::Response res;
    api::get_audit_trail(f.server->context(), req, res);
    if (res.status != 200) state.SkipWithError("audit trail failed");
    bytes = res.body.size();
  });
  messages = f.data()->builder->get_thread_by_id(kBigThread) ? 1000 : 0;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_AuditTrail1000Messages)->Unit(benchmark::kMillisecond)->Iterations(1);

// Where the audit trail's time goes: flattening, actors, chains, the whole record, serialising.
void BM_AuditTrailParts(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  const auto data = f.data();
  const auto root = data->builder->get_thread_by_id(kBigThread);
  const nlohmann::ordered_json messages = _flatten_thread_messages(*root);
  const nlohmann::ordered_json trail =
      _build_audit_trail(kBigThread, *root, data->export_metadata, "2025-01-01T00:00:00");
  const std::function<void()> parts[] = {
      [&] { benchmark::DoNotOptimize(_flatten_thread_messages(*root)); },
      [&] { benchmark::DoNotOptimize(_classify_actors_server_side(messages)); },
      [&] { benchmark::DoNotOptimize(_build_attachment_version_chains(messages)); },
      [&] {
        benchmark::DoNotOptimize(
            _build_audit_trail(kBigThread, *root, data->export_metadata, "2025-01-01T00:00:00"));
      },
      [&] { benchmark::DoNotOptimize(api::compact_json(trail)); },
  };
  static const char* kNames[] = {"flatten", "actors", "chains", "record", "serialise"};
  timed(state, 30, parts[state.range(0)]);
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_AuditTrailParts)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

// A brief's scope over the whole index: no filter, two words, a domain, and both.
void BM_ScopeThreadsForBrief(benchmark::State& state) {
  static const std::pair<const char*, const char*> kCases[] = {
      {"", ""}, {"budget signed", ""}, {"", "@Client-Corp.de"}, {"invoice", "partner.co.uk"}};
  const auto [q, domain] = kCases[state.range(0)];
  OwnerFixture& f = loaded<OwnerFixture>();
  std::size_t taken = 0;
  timed(state, 20, [&] {
    const auto index = api::make_scope_index(f.data());
    taken = _scope_threads_for_brief(q, domain, 365, index.get()).size();
  });
  state.counters["threads"] = static_cast<double>(taken);
  state.counters["events"] = static_cast<double>(f.data()->events->size());
  state.SetLabel(std::string("q=\"") + q + "\" domain=\"" + domain + "\"");
}
BENCHMARK(BM_ScopeThreadsForBrief)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

// The open-item rule over every thread of the index.
void BM_OpenItems(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  std::size_t items = 0;
  const auto& roots = f.data()->threads;
  timed(state, 20, [&] { items = _get_open_items(roots, kOwner).size(); });
  state.counters["open_items"] = static_cast<double>(items);
  state.counters["threads"] = static_cast<double>(roots.size());
}
BENCHMARK(BM_OpenItems)->Unit(benchmark::kMillisecond)->Iterations(1);

// Scope and open items together, as a brief asks for them.
void BM_ScopeThenOpenItems(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  timed(state, 20, [&] {
    const auto index = api::make_scope_index(f.data());
    const auto scoped = _scope_threads_for_brief("", "", 365, index.get());
    std::vector<const ThreadNode*> roots;
    roots.reserve(scoped.size());
    for (const auto& r : scoped) roots.push_back(r.get());
    benchmark::DoNotOptimize(_get_open_items(roots, kOwner));
  });
}
BENCHMARK(BM_ScopeThenOpenItems)->Unit(benchmark::kMillisecond)->Iterations(1);

// The coverage block per request (the span is kept with the load), and the span itself, which
// a load computes once.
void BM_Coverage(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  const auto data = f.data();
  api::coverage_of(*data);  // the load's first request computes the span
  timed(state, 1000, [&] { benchmark::DoNotOptimize(api::coverage_of(*data)); });
}
BENCHMARK(BM_Coverage)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EventSpanOncePerLoad(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  const auto data = f.data();
  timed(state, 20, [&] { benchmark::DoNotOptimize(_compute_event_span(*data->events)); });
}
BENCHMARK(BM_EventSpanOncePerLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// What "as of latest" counts from: the newest message by instant, found once per load.
void BM_NewestMessageOncePerLoad(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  const auto data = f.data();
  const auto run_time = indexing_run_time(data->export_metadata);
  timed(state, 20,
        [&] { benchmark::DoNotOptimize(newest_indexed_message(*data->events, run_time)); });
}
BENCHMARK(BM_NewestMessageOncePerLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// The people of a whole load under the owner's settings, which the brief and the relationship
// report work out per request.
void BM_BuildPeople(benchmark::State& state) {
  OwnerFixture& f = loaded<OwnerFixture>();
  const auto data = f.data();
  const PeopleSettings settings{kOwner, {}, {}};
  timed(state, 5, [&] { benchmark::DoNotOptimize(build_people(*data->events, settings)); });
}
BENCHMARK(BM_BuildPeople)->Unit(benchmark::kMillisecond)->Iterations(1);

// The generated mail spans 2022 to 2025; ten years take in all of it.
void BM_RelationshipMostActive(benchmark::State& state) {
  AnalystFixture& f = loaded<AnalystFixture>();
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

// The default year counted back from the newest message, as the page asks for old mail.
void BM_BriefAsOfLatest(benchmark::State& state) {
  httplib::Request req;
  req.params.emplace("asOf", "latest");
  run(state, api::get_project_brief, req, 3);
}
BENCHMARK(BM_BriefAsOfLatest)->Unit(benchmark::kMillisecond)->Iterations(1);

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
