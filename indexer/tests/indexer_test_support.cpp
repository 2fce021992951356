/*
 * Builds the setting the indexer tests run in: a temporary data directory, a scripted Outlook
 * profile and an Indexer over both, held together by RunHarness. A test fills the profile's stores
 * with add_mail, calls run, then reads the outcome back from the files in that directory through
 * snapshot and progress.
 */
#include "indexer/tests/indexer_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "indexer/naive_time.h"
#include "storage/export_progress.h"

namespace kivrel::indexer::testing {

const std::filesystem::path kIndexer = std::filesystem::path(KIVREL_BIN_DIR) / "selvarin-indexer";

std::string rfc_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

outlook::DateTime at(int year, int month, int day, int hour, int minute, int second) {
  return outlook::DateTime{year, month, day, hour, minute, second, 0};
}

outlook::DateTime days_ago(double days) {
  // The product is cut to whole seconds: 0.5 days gives 43200.
  outlook::DateTime t = minus_seconds(local_now(), static_cast<std::int64_t>(days * 86400));
  t.microsecond = 0;
  return t;
}

outlook::fake::FakeItem& add_mail(outlook::fake::FakeFolder& folder, const std::string& id,
                                  const outlook::DateTime& sent, const std::string& subject) {
  outlook::fake::FakeItem& item = folder.add_item();
  item.entry_id = id;
  item.subject = subject.empty() ? "Subject " + id : subject;
  item.sent_on = sent;
  // Subtracting -60 seconds adds a minute, so mail arrives after it was sent.
  item.received_time = minus_seconds(sent, -60);
  item.sender_name = "Sender " + id;
  item.sender_email_address = id + "@example.com";
  item.body = "Body of " + id;
  return item;
}

RunHarness::RunHarness(const nlohmann::ordered_json& overrides) {
  // The file must be on disk before ConfigStore is built on its path.
  write_config(overrides);
  config = std::make_unique<config::ConfigStore>(dir.path() / "config.json");
  IndexerEnvironment env;
  env.data_dir = dir.path();
  env.logs_dir = dir.path() / "logs";
  env.config = config.get();
  env.installation = outlook::fake::fake_installation(profile);
  env.input = &input;
  indexer = std::make_unique<Indexer>(env);
}

void RunHarness::write_config(const nlohmann::ordered_json& overrides) {
  std::ofstream(dir.path() / "config.json") << overrides.dump(2);
}

// Asking twice for one name gives the same store, since a new one is added when no display name
// matches.
outlook::fake::FakeStore& RunHarness::store(const std::string& name) {
  for (auto& s : profile->stores) {
    if (s->display_name == name) return *s;
  }
  return profile->add_store(name, "/mail/" + name + ".pst");
}

std::string RunHarness::run(RunMode mode) {
  ::testing::internal::CaptureStdout();
  try {
    indexer->run(mode);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    // The capture is ended before rethrowing, because GoogleTest allows one stdout capture at a
    // time and the next run would abort.
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

SnapshotDocument RunHarness::snapshot() {
  LocalSecretsStore secrets;
  SnapshotReadResult r = read_snapshot(snapshot_path(), secrets);
  // A failed read marks the test failed but does not stop it, so the caller still gets a document.
  EXPECT_EQ(r.status, SnapshotReadStatus::kOk) << r.error;
  return std::move(r.document);
}

nlohmann::ordered_json RunHarness::progress() {
  return read_progress(dir.path() / "export_progress.json");
}

std::vector<std::string> event_ids(const SnapshotDocument& doc) {
  std::vector<std::string> ids;
  for (const EventRecord& e : doc.events) ids.push_back(e.id.value_or("<null>"));
  return ids;
}

}  // namespace kivrel::indexer::testing
