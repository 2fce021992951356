#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "foundation/config_manager.h"
#include "indexer/kivrel_pellwick_export_enhanced.h"
#include "outlook/fake_outlook.h"
#include "storage/snapshot_file.h"
#include "tests/support/temp_dir.h"

namespace kivrel::indexer::testing {

// The shared temporary folder of every subsystem's tests.
using kivrel::testing::TempDir;

outlook::DateTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);
// The indexer executable of this build, which tests start as a real process.
extern const std::filesystem::path kIndexer;
// A date as an RFC 5322 header writes it, in UTC.
std::string rfc_date(std::time_t t);

// A date `days` before now (local clock), for items inside the default time range.
outlook::DateTime days_ago(double days);

// A mail item with an entry id, subject and sending date (received one minute later).
outlook::fake::FakeItem& add_mail(outlook::fake::FakeFolder& folder, const std::string& id,
                                  const outlook::DateTime& sent, const std::string& subject = "");

// A data directory with a configuration, a scripted profile and an indexer over them.
struct RunHarness {
  TempDir dir;
  std::shared_ptr<outlook::fake::FakeProfile> profile =
      std::make_shared<outlook::fake::FakeProfile>();
  // Answers for the interactive mailbox choice: Enter, which takes the first store.
  std::istringstream input{std::string(8, '\n')};
  std::unique_ptr<config::ConfigStore> config;
  std::unique_ptr<Indexer> indexer;

  // Writes config.json from `indexing` and `mailbox` overrides of the defaults.
  explicit RunHarness(const nlohmann::ordered_json& overrides = nlohmann::ordered_json::object());
  void write_config(const nlohmann::ordered_json& overrides);
  outlook::fake::FakeStore& store(const std::string& name = "me@example.com");

  // Runs and answers the console output; a failure of the run propagates.
  std::string run(RunMode mode);
  SnapshotDocument snapshot();
  nlohmann::ordered_json progress();
  std::filesystem::path snapshot_path() const { return dir.path() / "kivrel_snapshot.json"; }
};

std::vector<std::string> event_ids(const SnapshotDocument& doc);

}  // namespace kivrel::indexer::testing
