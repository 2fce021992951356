// Classifying the addresses of one thread's messages into primary actors, observers and mixed.

#include "reports/actor_classification.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "reports/message_flattening.h"
#include "reports/project_brief.h"
#include "reports/tests/report_fixture.h"

namespace kivrel {
namespace {

using nlohmann::ordered_json;

ordered_json party(const std::string& address, const std::string& name = "") {
  return {{"name", name}, {"address", address}};
}

// Builds one flattened message with just the fields these tests use. An empty `ts` becomes a JSON
// null, which stands for an undated message, and recipients get an empty name, so a display name
// can come only from a sender.
ordered_json message(const std::string& ts, ordered_json sender, std::vector<std::string> to,
                     std::vector<std::string> cc = {}) {
  ordered_json m = {{"timestamp", ts.empty() ? ordered_json(nullptr) : ordered_json(ts)},
                    {"sender", std::move(sender)},
                    {"to", ordered_json::array()},
                    {"cc", ordered_json::array()}};
  for (const auto& a : to) m["to"].push_back(party(a));
  for (const auto& a : cc) m["cc"].push_back(party(a));
  return m;
}

// Sets the role rules against each other in one thread: first sender, share of messages sent, and
// To against Cc. The tallies checked below depend on all ten messages, so adding or changing one
// shifts the shares as well as the counts.
TEST(ActorClassificationTest, RolesInATenMessageThread) {
  ordered_json messages = ordered_json::array();
  // Pads the day to two digits, so that the texts sort as the dates do: "01" to "10".
  const auto ts = [](int i) {
    return "2025-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "T09:00:00";
  };
  messages.push_back(message(ts(1), party("Root@x", "R"), {"three@x"}));
  messages.push_back(message(ts(2), party("three@x"), {"two-two@x"}));
  messages.push_back(message(ts(3), party("three@x", "Three Sender"), {"two-two@x"}));
  messages.push_back(message(ts(4), party("three@x", "Three"), {"five@x"}, {"two-two@x"}));
  messages.push_back(message(ts(5), party("one@x"), {"five@x"}, {"two-two@x"}));
  messages.push_back(message(ts(6), party("five@x"), {"three@x"}, {"cc-three@x"}));
  messages.push_back(message(ts(7), party("five@x"), {"three@x"}, {"cc-three@x"}));
  messages.push_back(message(ts(8), party("five@x"), {"three@x"}, {"cc-three@x"}));
  messages.push_back(message(ts(9), party("five@x"), {"cc-three@x"}));
  // The blanks and capitals are deliberate: this copy must count for root@x and not open a seventh
  // actor, which the order check and the `ccCount` of 1 below both show.
  messages.push_back(message(ts(10), party("five@x"), {"three@x"}, {" ROOT@x "}));

  const ordered_json actors = _classify_actors_server_side(messages);
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"root@x", "primary"},       // sender of message 1, later only copied
      {"three@x", "primary"},      // sent 3 of 10
      {"two-two@x", "primary"},    // To twice, Cc twice: ties go to To
      {"five@x", "primary"},       // sent 5 of 10
      {"one@x", "mixed"},          // sent 1 of 10
      {"cc-three@x", "observer"},  // Cc three times, To once
  };
  std::vector<std::string> order;
  for (const auto& [k, v] : actors.items()) order.push_back(k);
  // Actors come in the order they are first met, the sender of a message before its recipients:
  // message 1 gives root and three, 2 two-two, 4 five, 5 one and 6 cc-three. The check works
  // because ordered_json keeps insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"root@x", "three@x", "two-two@x", "five@x", "one@x",
                                             "cc-three@x"}));
  for (const auto& [address, role] : roles) EXPECT_EQ(actors[address]["role"], role) << address;

  const ordered_json& three = actors["three@x"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : three.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "displayName", "role", "toCount", "ccCount",
                                            "sentCount", "total", "firstSeen", "lastSeen"}));
  // Messages 1 and 2 name no one for this address, message 3 says "Three Sender" and message 4
  // "Three". The result fits both the first name met and the longest, so this check does not tell
  // those two rules apart.
  EXPECT_EQ(three["displayName"], "Three Sender");
  EXPECT_EQ(three["sentCount"], 3);
  // To in messages 1, 6, 7, 8 and 10 makes 5; with the 3 sent and no Cc the total is 8. Being a
  // recipient counts as being seen, hence `firstSeen` is message 1 although the first message sent
  // is number 2.
  EXPECT_EQ(three["toCount"], 5);
  EXPECT_EQ(three["total"], 8);
  EXPECT_EQ(three["firstSeen"], ts(1));
  EXPECT_EQ(three["lastSeen"], ts(10));
  EXPECT_EQ(actors["root@x"]["ccCount"], 1);
}

TEST(ActorClassificationTest, AQuarterOfTheMessagesSentIsPrimary) {
  // quarter@x sent 2 of 8 (exactly 0.25) and is otherwise only copied.
  ordered_json messages = ordered_json::array();
  const auto ts = [](int i) { return "2025-01-0" + std::to_string(i) + "T09:00:00"; };
  messages.push_back(message(ts(1), party("root@x"), {"a@x"}, {"quarter@x"}));
  messages.push_back(message(ts(2), party("quarter@x"), {"a@x"}));
  messages.push_back(message(ts(3), party("quarter@x"), {"a@x"}));
  for (int i = 4; i <= 8; ++i)
    messages.push_back(message(ts(i), party("a@x"), {"root@x"}, {"quarter@x"}));
  // The bound is inclusive. No other rule could give this role: root@x sent the first message, and
  // quarter@x is copied six times (messages 1 and 4 to 8) but never in To.
  EXPECT_EQ(_classify_actors_server_side(messages)["quarter@x"]["role"], "primary");
}

TEST(ActorClassificationTest, SameTimeFirstMessagesMakeTheRootsSenderTheRootSender) {
  // The root and a reply carry the same time; then nine messages between a and b with both
  // first senders copied. Neither sent enough to be primary by share.
  std::vector<testing::Msg> msgs = {
      {"r", "2025-01-05T09:00:00", "first@x", {"a@x"}},
      {"s", "2025-01-05T09:00:00", "second@x", {"a@x"}, {}, {}, "r"},
  };
  // The last field names the message answered: m0 answers s and each later one its predecessor, so
  // all eleven messages hang below r. Each first sender thus has 1 message sent of 11, about 0.09,
  // and 9 copies.
  for (int i = 0; i < 9; ++i)
    msgs.push_back({"m" + std::to_string(i),
                    testing::jan(6 + i),
                    i % 2 ? "a@x" : "b@x",
                    {i % 2 ? "b@x" : "a@x"},
                    {"first@x", "second@x"},
                    {},
                    i == 0 ? "s" : "m" + std::to_string(i - 1)});
  const testing::Mailbox box(msgs);
  const ordered_json actors =
      _classify_actors_server_side(_flatten_thread_messages(*box.root("r")));
  // With equal counts on both sides, only the place in the flattened order separates the two.
  // Equal times keep the walk order, in which the parent r precedes its reply s, so first@x is the
  // root sender and second@x falls to observer by its copies.
  EXPECT_EQ(actors["first@x"]["role"], "primary");
  EXPECT_EQ(actors["second@x"]["role"], "observer");
  // The brief's register breaks the tie the same way: the first message met.
  std::map<std::string, std::string> roles;
  // The register is built from the thread's events and not from the flattened JSON, so the tie is
  // broken on a second path. An address missing from it would read as an empty role here and fail
  // the checks.
  for (const ordered_json& p : _build_party_register(box.threads({"r"})))
    roles[p["email"]] = p["role"];
  EXPECT_EQ(roles["first@x"], "primary");
  EXPECT_EQ(roles["second@x"], "observer");
}

TEST(ActorClassificationTest, UndatedFirstMessageMakesItsSenderTheRootSender) {
  ordered_json messages = ordered_json::array();
  messages.push_back(message("", party("quiet@x"), {"a@x"}));
  // Nine copies against one message sent would make quiet@x an observer, as second@x is above;
  // only having sent the first message keeps it primary.
  for (int i = 0; i < 9; ++i)
    messages.push_back(message("2025-02-01T00:00:00", party("a@x"), {"b@x"}, {"quiet@x"}));
  // A malformed record: the sender is text, the To entries are a number and a string, and there is
  // no Cc at all. It has to be passed over without an exception.
  messages.push_back(
      {{"timestamp", "2025-03-01T00:00:00"}, {"sender", "not a record"}, {"to", {1, "x"}}});

  const ordered_json actors = _classify_actors_server_side(messages);
  EXPECT_EQ(actors["quiet@x"]["role"], "primary");
  // An empty first sighting is replaced by the first real time.
  EXPECT_EQ(actors["quiet@x"]["firstSeen"], "2025-02-01T00:00:00");
  EXPECT_EQ(actors["quiet@x"]["lastSeen"], "2025-02-01T00:00:00");
  // The three are quiet@x, a@x and b@x, so the malformed record added no actor. No messages at all
  // give an empty object rather than null.
  EXPECT_EQ(actors.size(), 3u);
  EXPECT_EQ(_classify_actors_server_side(ordered_json::array()), ordered_json::object());
}

}  // namespace
}  // namespace kivrel
