/*
 * Checks that the fake Outlook behaves as its profile scripts it. A FakeProfile, built in code or
 * from JSON, is wrapped by fake_installation and then read through the application, namespace and
 * item objects. A ComSession must be open on the calling thread first, and the objects stay tied
 * to that thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "outlook/fake_outlook.h"
#include "outlook/outlook.h"

namespace kivrel::outlook {
namespace {

using fake::FakeProfile;

// The days go in as 3, 1, 2, so neither the order of insertion nor its reverse can pass for a
// sorted list.
std::shared_ptr<FakeProfile> small_profile() {
  auto p = std::make_shared<FakeProfile>();
  auto& s = p->add_store("me@example.com", "/data/me.ost");
  auto& inbox = s.root->add_folder("Inbox");
  for (int day : {3, 1, 2}) {
    auto& i = inbox.add_item();
    i.entry_id = Value("E" + std::to_string(day));
    i.sent_on = Value(DateTime{2024, 5, day, 10, 0, 0});
  }
  inbox.add_item().entry_id = Value("undated");
  return p;
}

TEST(OutlookFake, MembersNeedASessionOnTheOwningThread) {
  auto inst = fake::fake_installation(small_profile());
  // Runs before any session is open on this thread, which is what makes the call fail.
  try {
    inst->create_application();
    FAIL() << "no session";
  } catch (const OutlookError& e) {
    EXPECT_STREQ(e.what(), "(-2147221008, 'CoInitialize has not been called.')");
  }
  ComSession session;
  Application app = inst->create_application();
  Namespace ns = app.GetNamespace("MAPI");
  std::string other_thread_error;
  // The second thread opens its own session, so the error can only be about the wrong thread.
  // Joining before the string is read avoids a race.
  std::thread([&] {
    ComSession s2;
    try {
      ns.Stores();
    } catch (const OutlookError& e) {
      other_thread_error = std::to_string(e.hresult());
    }
  }).join();
  EXPECT_EQ(other_thread_error, std::to_string(hresult::kWrongThread));
}

TEST(OutlookFake, SortsNewestFirstWithUndatedLast) {
  auto inst = fake::fake_installation(small_profile());
  ComSession session;
  auto ns = inst->create_application().GetNamespace("MAPI");
  Items items = ns.GetDefaultFolder(kFolderInbox).Items();
  items.Sort("[SentOn]", true);
  std::vector<std::string> ids;
  for (Item i : items) ids.push_back(i.EntryID().to_text());
  EXPECT_EQ(ids, (std::vector<std::string>{"E3", "E2", "E1", "undated"}));
  // Positions count from 1.
  EXPECT_THROW(items.Item(0), OutlookError);
  EXPECT_EQ(ns.GetItemFromID("E2").SentOn(), Value(DateTime{2024, 5, 2, 10, 0, 0}));
}

TEST(OutlookFake, ScriptedFailuresWrongTypesAndMissingProperties) {
  auto p = fake::fake_profile_from_json(R"({"stores": [{"display_name": "a", "folders": [
    {"name": "Inbox", "items": [{"subject": 42, "entry_id": "X",
      "properties": {"http://schemas.microsoft.com/mapi/proptag/0x1035001F": "<m@x>"},
      "faults": {"Body": {"hresult": -2147023174, "text": "The RPC server is unavailable."}}}]}]}]})");
  auto inst = fake::fake_installation(p);
  ComSession session;
  Item item = inst->create_application().GetNamespace("MAPI").GetItemFromID("X");
  // The number keeps its type and only turns into "42" when asked for as text.
  EXPECT_FALSE(item.Subject().is_text());
  EXPECT_EQ(item.Subject().to_text(), "42");
  try {
    item.Body();
    FAIL();
  } catch (const OutlookError& e) {
    EXPECT_STREQ(e.what(), "(-2147023174, 'The RPC server is unavailable.')");
  }
  auto slots = item.PropertyAccessor().GetProperties({kPropMessageId, kPropInReplyTo});
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], Value("<m@x>"));
  // A batch read reports a missing property in its own slot and still returns the others; the
  // single read below throws.
  EXPECT_NE(slots[1].error(), nullptr);
  EXPECT_THROW(item.PropertyAccessor().GetProperty(kPropInReplyTo), OutlookError);
}

}  // namespace
}  // namespace kivrel::outlook
