#pragma once

// A generated mailbox for the query server's benchmarks, its snapshot in a folder of its own and
// a server with it loaded, and the timing of repeated calls. Header-only: each benchmark
// executable includes it.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/frame/api_server.h"
#include "api/loading/snapshot_loader.h"
#include "storage/event_record.h"
#include "storage/snapshot_file.h"

namespace kivrel::bench {

// Events generated per benchmark: KIVREL_BENCH_EVENTS, else 100,000.
inline std::size_t event_target() {
  const char* v = std::getenv("KIVREL_BENCH_EVENTS");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 100000;
}

// "kivrel-<name>-bench-<pid>" in the temporary folder: benchmarks running at once keep apart.
inline std::filesystem::path bench_folder(std::string_view name) {
  return std::filesystem::temp_directory_path() /
         ("kivrel-" + std::string(name) + "-bench-" + std::to_string(getpid()));
}

// The events as a snapshot document of the generated mailbox's export.
inline SnapshotDocument bench_document(std::vector<EventRecord> events) {
  SnapshotDocument doc;
  doc.export_metadata = {{"version", "1.4.4"}, {"export_time", "2025-03-01T10:00:00"}};
  doc.events = std::move(events);
  return doc;
}

// `doc` as the snapshot file of `dir`, which is created when missing; the file's size.
inline std::uintmax_t write_bench_snapshot(const std::filesystem::path& dir,
                                           const SnapshotDocument& doc) {
  std::filesystem::create_directories(dir);
  LocalSecretsStore store;
  const auto path = dir / kSnapshotFileName;
  const auto written = write_snapshot(path, doc, store);
  if (!written.ok) throw std::runtime_error(written.error);
  return std::filesystem::file_size(path);
}

// A query server (not listening) over the snapshot folder `dir`, its data loaded. The folder is
// removed with it.
class LoadedServer {
 public:
  explicit LoadedServer(std::filesystem::path dir) : dir_(std::move(dir)) {
    api::ApiServerOptions options;
    options.port = 0;
    options.data_dir = dir_;
    server_ = std::make_unique<api::ApiServer>(options);
    if (!api::load_data_if_exists(server_->context())) throw std::runtime_error("load failed");
  }
  ~LoadedServer() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoadedServer(const LoadedServer&) = delete;
  LoadedServer& operator=(const LoadedServer&) = delete;

  api::ApiContext& context() { return server_->context(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<api::ApiServer> server_;
};

// Milliseconds of each of `rounds` calls of `call` in every iteration of `state`, sorted;
// `after` runs after each call, outside its time.
template <typename Call, typename After>
std::vector<double> timed_calls(benchmark::State& state, int rounds, Call&& call, After&& after) {
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      after();
    }
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}
template <typename Call>
std::vector<double> timed_calls(benchmark::State& state, int rounds, Call&& call) {
  return timed_calls(state, rounds, std::forward<Call>(call), [] {});
}

using Handler = void (*)(api::ApiContext&, const httplib::Request&, httplib::Response&);

// Server time of `rounds` calls of a query server handler, from request to serialised answer;
// `check` sees each answer, outside the time, before it is freed.
template <typename Check>
std::vector<double> timed_handler(benchmark::State& state, int rounds, Handler handler,
                                  api::ApiContext& ctx, const httplib::Request& req,
                                  Check&& check) {
  std::optional<httplib::Response> res(std::in_place);
  return timed_calls(
      state, rounds, [&] { handler(ctx, req, *res); },
      [&] {
        check(*res);
        res.emplace();
      });
}

// The median and the 99th percentile of sorted timings.
inline double median_of(const std::vector<double>& sorted) {
  return sorted[sorted.size() / 2];
}
inline double p99_of(const std::vector<double>& sorted) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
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

}  // namespace kivrel::bench
