// Reading a generated 100,000-message Maildir through the mailbox layer the way the indexer
// does: every folder sorted newest first, every property the extraction reads.
//
// The mailbox is generated once into $KIVREL_BENCH_MAILDIR (default
// /tmp/kivrel-bench-maildir-100k) by tools/generate_mailbox.py.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "outlook/installation.h"
#include "outlook/outlook.h"

namespace {

namespace fs = std::filesystem;
using namespace kivrel::outlook;

// A "cur" folder marks a mailbox as already generated. Without one, whatever is at the path is
// deleted first, so the variable must name a folder that may be lost. An empty variable counts as
// unset.
fs::path bench_maildir() {
  const char* env = std::getenv("KIVREL_BENCH_MAILDIR");
  fs::path p = env && *env ? fs::path(env) : fs::path("/tmp/kivrel-bench-maildir-100k");
  if (!fs::exists(p / "cur")) {
    fs::remove_all(p);
    std::string cmd =
        "python3 '" KIVREL_SOURCE_DIR
        "/tools/generate_mailbox.py' --format maildir --count 100000 --seed 11 --out '" +
        p.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return p;
}

// The sum of text lengths gives the caller a result that depends on the reads. An OutlookError
// ends the item early and returns the sum so far.
long read_item(const Item& item) {
  long n = 0;
  try {
    if (item.Class() != Value(item_class::kMail)) return 0;
    n += static_cast<long>(item.SenderName().to_text().size() +
                           item.SenderEmailAddress().to_text().size());
    for (Recipient r : item.Recipients())
      n += static_cast<long>(r.Name().to_text().size() + r.Type().to_text().size());
    for (Attachment a : item.Attachments()) n += static_cast<long>(a.FileName().to_text().size());
    auto pa = item.PropertyAccessor();
    auto slots = pa.GetProperties({kPropMessageId, kPropInReplyTo, kPropConversationIndex});
    n += static_cast<long>(slots.size());
    // An error on the references is caught here, because the outer handler would skip the size,
    // body, subject and dates as well.
    try {
      n += static_cast<long>(pa.GetProperty(kPropReferences).to_text().size());
    } catch (const OutlookError&) {
    }
    // The size is fetched first so that a large body is never loaded: 20000 is read, 20001 is not.
    // A body adds at most 1 to the sum, not its length.
    auto size = pa.GetProperties({kPropBodySize});
    if (size[0].integer() && *size[0].integer() <= 20000)
      n += static_cast<long>(item.Body().to_text().size() > 0);
    n += static_cast<long>(item.Subject().to_text().size());
    item.SentOn();
    item.ReceivedTime();
    item.EntryID();
  } catch (const OutlookError&) {
  }
  return n;
}

void BM_IndexerReadOfMaildir(benchmark::State& state) {
  // Any generation happens here, before the timed loop.
  fs::path dir = bench_maildir();
  // Runs on across iterations, as the rate divides it by the time of all of them: two passes over
  // 100,000 messages count 200,000.
  long items = 0;
  for (auto _ : state) {
    // Installation, session and application are made anew in each iteration, so opening the
    // mailbox is timed too.
    auto inst = mailbox_files_installation(Profile{{{dir, ""}}, ""});
    ComSession session;
    auto ns = inst->create_application().GetNamespace("MAPI");
    std::function<void(const Folder&)> walk = [&](const Folder& f) {
      Items list = f.Items();
      list.Sort("[SentOn]", true);
      for (Item i : list) {
        benchmark::DoNotOptimize(read_item(i));
        ++items;
      }
      for (Folder c : f.Folders()) walk(c);
    };
    // Stores are numbered from 1, as in Outlook's object model.
    walk(ns.Stores().Item(1).GetRootFolder());
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexerReadOfMaildir)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
