// The manifest and evidence routes on a live server over a real snapshot file.

#include <gtest/gtest.h>

#include "api_test_support.h"
#include "indexer/custody_manifest.h"

namespace kivrel::api {
namespace {

using testing::Ev;
using testing::LiveServer;
using Json = nlohmann::ordered_json;

std::vector<EventRecord> evidence_fixture() {
  std::vector<EventRecord> events = {
      Ev("c1")
          .subject("Contract")
          .from("ann@acme.com", "Ann")
          .to("me@home.net")
          .at("2025-01-01T10:00:00")
          .message_id("<c1>")
          .attach("Contract_v1.docx", 1000),
      Ev("c2")
          .subject("Re: Contract")
          .from("me@home.net", "Me")
          .to("ann@acme.com")
          .at("2025-01-02T10:00:00")
          .message_id("<c2>")
          .reply_to("<c1>"),
      Ev("lunch")
          .subject("Lunch, \"Friday\"")
          .from("bob@other.org")
          .to("me@home.net")
          .at("2025-01-05T12:00:00")
          .message_id("<l1>"),
  };
  // Hashes and control numbers follow the position: c1 gets 64 times "a" and number 1, c2 gets "b"
  // and 2, lunch gets "c" and 3. The tests below rely on this order.
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].sha256 = std::string(64, static_cast<char>('a' + i));
    events[i].control_number = static_cast<std::int64_t>(i + 1);
  }
  return events;
}

// The header block's value of `name` in a CSV manifest.
std::string csv_header(const std::string& csv, const std::string& name) {
  // A header line reads "# rows","4 (...)", so the key includes the opening quote of the value.
  // The value ends at the next quote, which means it must not contain one itself. An unknown name
  // gives an empty string.
  const std::string key = "\"# " + name + "\",\"";
  const auto at = csv.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return csv.substr(from, csv.find('"', from) - from);
}

TEST(EvidenceRoutes, NeedTheToken) {
  LiveServer s;
  s.write_snapshot(evidence_fixture());
  for (const char* path : {"/manifest?form=csv", "/manifest?form=dat", "/evidence?thread=c1"}) {
    const auto r = s.get(path, false);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
  }
  // These two requests carry the token, so the errors come from the route: 422 for an unknown form
  // and 404 for an unknown thread.
  EXPECT_EQ(s.get("/manifest?form=xml")->status, 422);
  EXPECT_EQ(s.json("/evidence?thread=nope", 404)["detail"], "Thread not found: nope");
}

// A search's manifest holds the threads the search lists; the evidence of a thread names the
// rows hash that manifest carries, and the sealed file's hash.
TEST(EvidenceRoutes, ManifestOfASearchAndTheThreadsEvidenceAgree) {
  LiveServer s;
  s.write_snapshot(evidence_fixture());
  const auto whole = s.get("/manifest?form=csv");
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Disposition"),
            "attachment; filename=\"selvarin-manifest.csv\"");
  EXPECT_EQ(csv_header(whole->body, "query"), "(whole snapshot)");
  // Attachments have rows of their own: three messages and one file make four.
  EXPECT_EQ(csv_header(whole->body, "rows"), "4 (3 messages, 1 attachments)");

  const auto search = s.get("/manifest?form=csv&q=contract");
  ASSERT_EQ(search->status, 200);
  EXPECT_EQ(csv_header(search->body, "query"), "q=contract");
  // The search leaves the two contract messages and their attachment, which are exactly the rows
  // of thread c1. That is why the hashes further down can be equal.
  EXPECT_EQ(csv_header(search->body, "rows"), "3 (2 messages, 1 attachments)");
  EXPECT_EQ(search->body.find("Lunch"), std::string::npos);

  const Json ev = s.json("/evidence?thread=c1");
  // The hash is recomputed from the bytes on disk, so the reported value has to describe the file
  // as stored, not the events parsed from it.
  const std::string sealed = kivrel::testing::read_file(s.ctx().data_file);
  EXPECT_EQ(ev["snapshotSha256"], custody::sha256_hex(sealed));
  EXPECT_EQ(csv_header(search->body, "snapshot_sha256"), ev["snapshotSha256"]);
  EXPECT_EQ(ev["messageCount"], 2);
  ASSERT_EQ(ev["messages"].size(), 2u);
  EXPECT_EQ(ev["messages"][0]["emailId"], "c1");
  EXPECT_EQ(ev["messages"][0]["controlNumber"], "SEL0000001");
  EXPECT_EQ(ev["messages"][0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(ev["messages"][1]["sha256"], std::string(64, 'b'));
  EXPECT_EQ(ev["withoutHashes"], 0);
  // One rows hash must appear in three places: the evidence answer, the manifest's header block
  // and the response header.
  EXPECT_EQ(ev["rowsSha256"], csv_header(search->body, "rows_sha256"));
  EXPECT_EQ(ev["rowsSha256"], search->get_header_value("X-Manifest-Rows-Sha256"));

  const auto dat = s.get("/manifest?form=dat&q=contract");
  // The dat form starts directly with its column names, so its header block is requested
  // separately with part=header.
  const auto side = s.get("/manifest?form=dat&part=header&q=contract");
  ASSERT_EQ(dat->status, 200);
  // A byte order mark, then the first column name between thorn characters, then the 0x14
  // separator. The literal is split because a hex escape would otherwise swallow the "c" of
  // control_number as another digit.
  EXPECT_TRUE(
      dat->body.starts_with("\xEF\xBB\xBF\xC3\xBE"
                            "control_number\xC3\xBE\x14"));
  EXPECT_NE(side->body.find("rows_sha256: " + ev["rowsSha256"].get<std::string>()),
            std::string::npos);

  // Entries may still be waiting to be written, so the log is flushed before the file is read.
  s.ctx().activity->flush();
  const std::string log = kivrel::testing::read_file(s.ctx().activity->log_file());
  // The log counts threads, not rows: the whole snapshot holds two, the contract search one.
  EXPECT_NE(log.find("[EXPORT] Exported 2 threads to manifest csv"), std::string::npos) << log;
  EXPECT_NE(log.find("[EXPORT] Exported 1 threads to manifest dat"), std::string::npos) << log;
}

}  // namespace
}  // namespace kivrel::api
