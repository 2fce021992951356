// Control numbers: given when a message is first indexed, kept by every later run (full or
// incremental, over a changed mailbox), never given again once a message is gone.

#include <gtest/gtest.h>

#include <map>

#include "indexer/control_numbers.h"
#include "indexer/tests/indexer_test_support.h"

namespace kivrel::indexer::testing {
namespace {

using outlook::fake::FakeFolder;

std::map<std::string, std::int64_t> numbers_by_id(const SnapshotDocument& doc) {
  std::map<std::string, std::int64_t> out;
  for (const EventRecord& e : doc.events) {
    EXPECT_TRUE(e.control_number) << e.id.value_or("(no id)");
    if (e.id && e.control_number) out[*e.id] = *e.control_number;
  }
  return out;
}

TEST(ControlNumbers, KeptAcrossRunsAndNeverGivenAgain) {
  RunHarness h;
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  for (int i = 0; i < 4; ++i) add_mail(inbox, "E" + std::to_string(i), days_ago(4 - i));
  h.run(RunMode::kFull);
  const auto first = numbers_by_id(h.snapshot());
  ASSERT_EQ(first.size(), 4u);
  std::set<std::int64_t> given;
  for (const auto& [id, n] : first) given.insert(n);
  EXPECT_EQ(given, (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(h.snapshot().export_metadata[kNextControlNumberKey], 5);

  // The highest-numbered message goes, another comes: a full run keeps the rest and gives the
  // newcomer a number the lost one never had.
  const std::string highest = std::max_element(first.begin(), first.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                              })->first;
  std::erase_if(inbox.items, [&](auto& item) { return item->entry_id == outlook::Value(highest); });
  add_mail(inbox, "E9", days_ago(0.5));
  h.run(RunMode::kFull);
  auto second = numbers_by_id(h.snapshot());
  for (const auto& [id, n] : first) {
    if (id == highest) continue;
    EXPECT_EQ(second.at(id), n) << id;
  }
  EXPECT_EQ(second.count(highest), 0u);
  EXPECT_EQ(second.at("E9"), 5);

  // An incremental run carries the numbers over and numbers what is new after them.
  add_mail(inbox, "E10", days_ago(0));  // after the last run
  h.run(RunMode::kIncremental);
  auto third = numbers_by_id(h.snapshot());
  for (const auto& [id, n] : second) EXPECT_EQ(third.at(id), n) << id;
  EXPECT_EQ(third.at("E10"), 6);
  EXPECT_EQ(h.snapshot().export_metadata[kNextControlNumberKey], 7);
}

// A message whose id changed (a Maildir file renamed by a flag change, say) keeps its number
// by its bytes; two copies of the same bytes each keep their own.
TEST(ControlNumbers, TheSameBytesUnderANewIdKeepTheirNumber) {
  RunHarness h;
  FakeFolder& inbox = h.store().root->add_folder("Inbox");
  const std::string sha_a(64, 'a'), sha_b(64, 'b');
  add_mail(inbox, "A1", days_ago(3)).properties[outlook::kPropSourceSha256] = outlook::Value(sha_a);
  add_mail(inbox, "B1", days_ago(2)).properties[outlook::kPropSourceSha256] = outlook::Value(sha_b);
  add_mail(inbox, "B2", days_ago(1)).properties[outlook::kPropSourceSha256] = outlook::Value(sha_b);
  h.run(RunMode::kFull);
  const auto first = numbers_by_id(h.snapshot());
  inbox.items[0]->entry_id = outlook::Value("A1-renamed");
  h.run(RunMode::kFull);
  const auto second = numbers_by_id(h.snapshot());
  EXPECT_EQ(second.at("A1-renamed"), first.at("A1"));
  EXPECT_EQ(second.at("B1"), first.at("B1"));
  EXPECT_EQ(second.at("B2"), first.at("B2"));
  EXPECT_EQ(h.snapshot().export_metadata[kNextControlNumberKey], 4);
}

}  // namespace
}  // namespace kivrel::indexer::testing
