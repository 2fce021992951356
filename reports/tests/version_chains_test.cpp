// The document test, the file-name grouping key and attachment version chains.

#include "reports/version_chains.h"

#include <gtest/gtest.h>

#include "reports/document_files.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;

TEST(VersionChainsTest, DocumentTest) {
  // The last extension decides, in any letter case, and it must belong to the final path
  // component: "folder.pdf/x" has none. Leading dots do not start an extension, so ".pdf" and
  // "..docx" fail, while ".x.numbers" has a real one after its second dot.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"image001.png", false},
      {"Minutes.PDF", true},
      {".pdf", false},
      {"report.tar.gz", true},
      {"", false},
      {"notes", false},
      {"a.b/c.docx", true},
      {"folder.pdf/x", false},
      {"..docx", false},
      {".x.numbers", true},
      {"Deck.KEY", true},
      {"photo.jpeg", false},
  };
  for (const auto& [name, document] : cases) EXPECT_EQ(_is_document_file(name), document) << name;
}

TEST(VersionChainsTest, GroupingKeys) {
  // One extension is removed, then version words, digits and the separators before them. Markers
  // are cut even inside a word, so "Review notes" becomes "iew notes" and "Budget 2024 Q3" becomes
  // "budgetq". Brackets go when they hold a number, as in "(1)", but "(a)" stays. A name made of a
  // marker alone gives an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Contract_v2_FINAL.docx", "contract"}, {"Contract v3.docx", "contract"},
      {"Contract (1).docx", "contract"},      {"Draft-Agreement_rev2.docx", "agreement"},
      {"Budget 2024 Q3.xlsx", "budgetq"},     {"Review notes.pdf", "iew notes"},
      {"report.tar.gz", "report.tar"},        {"v2.pdf", ""},
      {"Plan_V12 - Final.docx", "plan"},      {"Memo (a).pdf", "memo (a)"},
      {"Bericht_٣.pdf", "bericht"},  // digits of any script
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(normalise_attachment_name(name), key) << name;
}

ordered_json message(int seq, const std::string& ts, std::vector<ordered_json> attachments) {
  // An empty `ts` becomes a JSON null, which is how the tests express a message without a date.
  return {{"sequenceNumber", seq},
          {"emailId", "e" + std::to_string(seq)},
          {"timestamp", ts.empty() ? ordered_json(nullptr) : ordered_json(ts)},
          {"sender", {{"name", "Ann"}, {"address", "ann@x"}}},
          {"attachments", attachments}};
}

// The size is passed as JSON so that a test can give null for an unknown size.
ordered_json file(const std::string& name, ordered_json size) {
  return {{"filename", name}, {"size", std::move(size)}};
}

TEST(VersionChainsTest, RepeatedTransmissionsMergeAndChainsSortByVersions) {
  ordered_json messages = ordered_json::array();
  // The second attachment is a plain string, not an object, and has to be skipped without losing
  // the file beside it.
  messages.push_back(
      message(1, "2025-01-01T00:00:00", {file("notes.txt", 1), ordered_json("not a record")}));
  messages.push_back(message(2, "2025-01-02T00:00:00", {file("Plan_v2.docx", 120000)}));
  messages.push_back(
      message(3, "2025-01-03T00:00:00", {file("Plan_v2.docx", 120000), file("image001.png", 5)}));
  // The leading space and lower-case name still count as the same file, so this is another
  // transmission of Plan_v2.docx and not a new version.
  messages.push_back(message(4, "2025-01-04T00:00:00", {file(" plan_v2.docx", 120000)}));
  messages.push_back(message(5, "2025-01-05T00:00:00", {file("Plan_v2.docx", 120000)}));
  messages.push_back(message(6, "2025-01-06T00:00:00", {file("Plan_v3.docx", 121000)}));
  messages.push_back(message(7, "2025-01-07T00:00:00", {file("Minutes.docx", nullptr)}));
  messages.push_back(message(8, "", {file("Minutes.docx", nullptr)}));

  const ordered_json chains = _build_attachment_version_chains(messages);
  // The three chains are plan, minutes and notes; the picture in message 3 is no document and
  // starts none. Plan and minutes tie at two versions and keep the order in which they were first
  // seen.
  ASSERT_EQ(chains.size(), 3u);
  const ordered_json& plan = chains[0];
  EXPECT_EQ(plan["normalisedName"], "plan");
  EXPECT_EQ(plan["versionCount"], 2);
  const ordered_json& first = plan["versions"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"filename", "size", "sentAt", "senderEmail", "senderName",
                                      "sequenceNumber", "emailId", "transmissionCount"}));
  EXPECT_EQ(first["filename"], "Plan_v2.docx");
  // Messages 2, 3, 4 and 5 carry the same name and size. The merged version keeps the details of
  // the first of them, hence sequence number 2.
  EXPECT_EQ(first["transmissionCount"], 4);
  EXPECT_EQ(first["sequenceNumber"], 2);
  EXPECT_EQ(first["senderEmail"], "ann@x");
  EXPECT_EQ(plan["versions"][1]["filename"], "Plan_v3.docx");
  EXPECT_EQ(plan["versions"][1]["transmissionCount"], 1);

  // Unknown sizes are never merged; an undated carrier sorts first within its chain.
  const ordered_json& minutes = chains[1];
  EXPECT_EQ(minutes["normalisedName"], "minutes");
  EXPECT_EQ(minutes["versionCount"], 2);
  EXPECT_EQ(minutes["versions"][0]["sentAt"], nullptr);
  EXPECT_EQ(minutes["versions"][0]["transmissionCount"], 1);
  // The chain seen first but with fewest versions goes last.
  EXPECT_EQ(chains[2]["normalisedName"], "notes");

  // With no document attached the result is an empty array, not null.
  ordered_json pictures = ordered_json::array();
  pictures.push_back(message(1, "2025-01-01T00:00:00", {file("image001.png", 5)}));
  EXPECT_EQ(_build_attachment_version_chains(pictures), ordered_json::array());
}

}  // namespace
}  // namespace kivrel
