// Snapshot read, write and memory for a generated mailbox of 100,000 events (about 190 MB of
// JSON), the size the storage layer is designed for.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "storage/secrets_store.h"
#include "storage/snapshot_buffers.h"
#include "storage/snapshot_document.h"
#include "storage/snapshot_file.h"

namespace {

using namespace kivrel;

// Both the data written and the checks in the read and count benchmarks use this one number, so a
// snapshot that loads only in part counts as a failure.
constexpr std::size_t kEvents = 100000;

// Every value comes from the one engine rng_, in call order. An extra pick() anywhere shifts all
// the values drawn after it and so changes the sizes being measured.
class Generator {
 public:
  std::string word() {
    static const char* kWords[] = {"project", "review",   "budget", "Übergabe", "contract",
                                   "meeting", "schedule", "draft",  "final",    "approval",
                                   "réunion", "invoice",  "plan",   "status",   "update"};
    return kWords[pick(std::size(kWords))];
  }
  // Spaces go between words only, so the text neither starts nor ends with one, and n = 0 gives an
  // empty string.
  std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }
  std::string address() { return "person" + std::to_string(pick(5000)) + "@example-corp.com"; }
  std::string name() { return "Person " + std::to_string(pick(5000)) + " " + word(); }
  std::string message_id() {
    std::string id(1, '<');
    id += std::to_string(rng_());
    id += '.';
    id += std::to_string(rng_());
    id += "@mail.example-corp.com>";
    return id;
  }
  // Two digits per byte: hex(35) returns 70 characters.
  std::string hex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes * 2; ++i) s += kHex[pick(16)];
    return s;
  }
  std::string timestamp() {
    char buf[32];
    // Days stop at 28 so that each month can take any of them. The text is 19 characters long and
    // fits buf with its terminator.
    std::snprintf(buf, sizeof buf, "2024-%02zu-%02zuT%02zu:%02zu:%02zu", 1 + pick(12), 1 + pick(28),
                  pick(24), pick(60), pick(60));
    return buf;
  }
  // Returns 0 to n - 1. n must not be 0, since it is the divisor.
  std::size_t pick(std::size_t n) { return rng_() % n; }

  EventRecord event(std::size_t i) {
    EventRecord e;
    e.id = "00000000" + hex(35);
    // 3 + pick(6) gives three to eight words, and about half the subjects get the prefix.
    e.subject = (pick(2) ? "RE: " : "") + words(3 + pick(6));
    e.direction = pick(3) ? "in" : "out";
    e.sender = {name(), address()};
    // The count is drawn once, in the loop's initialiser, giving one to four recipients. The cc
    // loop has no "1 +" and can therefore run zero times.
    for (std::size_t n = 1 + pick(4); n > 0; --n) e.to.push_back({name(), address()});
    for (std::size_t n = pick(4); n > 0; --n) e.cc.push_back({name(), address()});
    if (pick(10) == 0) e.bcc.push_back({name(), address()});
    e.sent_at = timestamp();
    e.received_at = timestamp();
    e.timestamp = e.sent_at;
    for (std::size_t n = pick(3); n > 0; --n) {
      e.attachments.push_back({words(2) + ".pdf", static_cast<std::int64_t>(pick(5000000))});
    }
    e.threading.message_id = message_id();
    // Events 0, 3, 6 and so on have no in_reply_to. The others get a freshly drawn id, not the
    // message_id of another event, so this data has the size of real threading fields but not
    // their links.
    if (i % 3) e.threading.in_reply_to = message_id();
    std::string refs;
    for (std::size_t n = pick(6); n > 0; --n) {
      if (!refs.empty()) refs += ' ';
      refs += message_id();
    }
    // With no ids drawn the field keeps its default instead of being set to an empty string.
    if (!refs.empty()) e.threading.references = refs;
    // pick(4) adds 0, 5, 10 or 15 to 22 bytes, so the text has 44, 54, 64 or 74 digits.
    e.threading.conversation_index = hex(22 + 5 * pick(4));
    std::string body = words(25 + pick(50));
    if (body.size() > 500) body.resize(500);
    e.body_snippet = body;
    e.source_mailbox = "analyst@example-corp.com";
    return e;
  }

 private:
  // The fixed seed gives repeated runs of one build the same mailbox, which keeps their timings
  // comparable.
  std::mt19937_64 rng_{20250301};
};

struct Fixture {
  LocalSecretsStore store{std::string(64, 'f')};
  std::filesystem::path dir;
  std::filesystem::path path;
  SnapshotDocument document;
  std::size_t json_size = 0;
  std::size_t file_size = 0;

  Fixture() {
    // The process id keeps two runs at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() /
          ("kivrel-storage-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = dir / kSnapshotFileName;
    Generator g;
    ExportMetadata m;
    m.version = "1.4.4";
    m.total_events = m.new_emails_this_refresh = kEvents;
    document.export_metadata = export_metadata_json(m);
    document.events.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) document.events.push_back(g.event(i));
    // Only the length is kept; the serialised text is a temporary and is freed at the end of this
    // statement.
    json_size = serialize_snapshot(document).size();
    write_snapshot(path, document, store);
    file_size = std::filesystem::file_size(path);
  }
  ~Fixture() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built by the first benchmark that asks and shared by the rest. Each one calls fixture() ahead
  // of its loop, so the set-up is not timed.
  static Fixture f;
  return f;
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "VmRSS:  204800 kB". stod skips the blanks and stops at the unit, so this
    // gives 204.8. A field that is not found gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1e3;
  }
  return 0;
}

// Starts a new peak for VmHWM where the kernel allows it.
void reset_peak() {
  // The temporary stream is closed at the end of the statement, so the kernel has the request
  // before the caller goes on. If the file cannot be opened nothing is reported, and VmHWM keeps
  // its earlier peak.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Decrypt and parse into typed records, from a file in the page cache.
void BM_ReadSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    SnapshotReadResult r = read_snapshot(f.path, f.store);
    state.PauseTiming();  // freeing the events is not part of reading them
    if (r.status != SnapshotReadStatus::kOk || r.document.events.size() != kEvents) {
      state.SkipWithError("read failed");
    }
    r = {};
    state.ResumeTiming();
  }
  state.counters["json_MB"] = static_cast<double>(f.json_size) / 1e6;
  // Throughput here counts bytes of the encrypted file, whereas the two write benchmarks count
  // bytes of JSON.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_size));
}

// Serialise and encrypt in memory, the way the writer does: one buffer, sealed in place.
void BM_SerializeEncrypt(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The nonce's place is made first and the JSON is appended behind it, so the text need not be
    // moved when it is sealed.
    std::string blob(LocalSecretsStore::kNonceSize, '\0');
    append_serialized_snapshot(blob, f.document, LocalSecretsStore::kTagSize);
    f.store.encrypt_in_place(kSnapshotSecretName, blob);
    state.PauseTiming();
    blob = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json_size));
}

// The whole write: serialise, encrypt, write the temporary file, fsync, rename, fsync the dir.
void BM_WriteSnapshotFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // This replaces the fixture's own file, but with the same document, so benchmarks that run
    // later still find kEvents events in it.
    if (!write_snapshot(f.path, f.document, f.store).ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.json_size));
}

void BM_CountEvents(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = count_snapshot_events(f.path, f.store);
    if (r.count != kEvents) state.SkipWithError("count failed");
  }
}

// Resident memory of the loaded events against the file's size, and the peak while loading
// (file bytes, parser buffers and the growing records at once).
void BM_ResidentMemory(benchmark::State& state) {
  Fixture& f = fixture();
  double held = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Gives free heap pages back to the kernel. Otherwise the load could reuse pages already
    // counted in `before`, and its growth would look too small.
    malloc_trim(0);
    const double before = status_mb("VmRSS");
    reset_peak();
    state.ResumeTiming();
    SnapshotReadResult r = read_snapshot(f.path, f.store);
    state.PauseTiming();
    peak = status_mb("VmHWM") - before;
    // Drops what the parser has already freed, so that VmRSS shows what r still holds.
    malloc_trim(0);
    held = status_mb("VmRSS") - before;
    benchmark::DoNotOptimize(r);
    r = {};
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(f.file_size) / 1e6;
  state.counters["events_RSS_MB"] = held;
  // held is in MB and file_size in bytes: 300 MB held for a file of 200,000,000 bytes gives 1.5.
  state.counters["events_per_file"] = held * 1e6 / static_cast<double>(f.file_size);
  state.counters["peak_growth_MB"] = peak;
}

// Benchmarks run in the order of registration, so memory is measured before the others have used
// the heap. One iteration is enough, as each pass overwrites held and peak.
BENCHMARK(BM_ResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SerializeEncrypt)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteSnapshotFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
