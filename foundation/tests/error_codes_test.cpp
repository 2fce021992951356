/*
 * Checks the two things an error code produces: a JSON record for the caller and a line in the
 * log. The tests call emit or log_only inside a helper that captures standard error, then compare
 * the record's keys in order and the log text exactly. The rule running through them is that
 * context belongs in the log and must stay out of the record.
 */
#include "foundation/error_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivrel {
namespace {

using json = nlohmann::ordered_json;

// Lists the keys in stored order, so comparing the result with a vector checks their order as well
// as their presence.
std::vector<std::string> keys_of(const json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// Runs f with standard error captured, where records go before the diagnostic log is set up;
// answers the records without their time: "{LEVEL padded to 8} | {message}" lines.
template <typename F>
std::string logged(F&& f) {
  ::testing::internal::CaptureStderr();
  // Whatever f throws must be caught inside f; otherwise the capture would stay open and the next
  // one could not start.
  f();
  const std::string raw = ::testing::internal::GetCapturedStderr();
  std::string out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    // A last line without a line feed still counts and gets one in the result.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    // Cuts at the first separator, which follows the time, so later ones such as the one before
    // "context=" remain. A line without a separator is kept whole, and no output at all gives an
    // empty string.
    const std::size_t sep = line.find(" | ");
    out += (sep == std::string::npos ? line : line.substr(sep + 3)) + "\n";
    start = end + 1;
  }
  return out;
}

// Codes are "SV-" followed by the member's name, so SV::THRB_002 must give "SV-THRB_002". A
// mismatch would point support to the wrong entry.
TEST(ErrorCodes, RegistryCodesFollowTheirMemberNames) {
  const std::pair<SV, const char*> members[] = {
      {SV::AUTH_001, "AUTH_001"}, {SV::SNAP_001, "SNAP_001"}, {SV::SNAP_006, "SNAP_006"},
      {SV::THRB_002, "THRB_002"}, {SV::IDX_005, "IDX_005"},   {SV::CFG_002, "CFG_002"},
      {SV::NET_002, "NET_002"}};
  for (const auto& [member, name] : members) {
    EXPECT_EQ(error_def(member).code, std::string("SV-") + name);
  }
  EXPECT_EQ(error_def(SV::THRB_001).domain, "thread_builder");
  EXPECT_EQ(error_def(SV::NET_001).user_facing, false);
}

// The full key list is compared, so a context key leaking into the record would fail here. A
// status was passed, and http_status comes after the four standard keys.
TEST(ErrorCodes, EmitWithContextLogsItButKeepsItOutOfTheRecord) {
  json record;
  const std::string log = logged([&] {
    record = emit(SV::THRB_001, json::object(), json{{"thread_id", "abc"}, {"n", 3}}, 404);
  });
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"error_code", "error_message", "error_domain", "support_ref",
                                      "http_status"}));
  EXPECT_EQ(record["error_code"], "SV-THRB_001");
  EXPECT_EQ(record["error_message"],
            "Thread not found. It may have been removed in the last re-index.");
  EXPECT_EQ(record["error_domain"], "thread_builder");
  EXPECT_EQ(record["http_status"], 404);
  EXPECT_EQ(log,
            "INFO     | [SV-THRB_001] Thread not found. It may have been removed in the last "
            "re-index. | context={'thread_id': 'abc', 'n': 3}\n");
}

TEST(ErrorCodes, EmitWithoutContextLogsCodeAndMessageOnly) {
  // An empty object and a null both mean "no context", and neither may leave an empty "context="
  // at the end of the line.
  for (const json& context : {json::object(), json()}) {
    const std::string log = logged([&] { emit(SV::SNAP_005, json::object(), context); });
    EXPECT_EQ(log,
              "INFO     | [SV-SNAP_005] Migrating index to encrypted format (one-time, "
              "automatic).\n");
  }
  // This code is not meant for users: the record says "Internal error." while the log carries the
  // real text. Without a status the http_status key is left out, not set to null.
  const json record = emit(SV::SNAP_005);
  EXPECT_EQ(record["error_message"], "Internal error.");
  EXPECT_FALSE(record.contains("http_status"));
  EXPECT_TRUE(std::string(emit(SV::IDX_002)["support_ref"]).ends_with("/support/codes#SV-IDX_002"));
}

TEST(ErrorCodes, ExtraFieldsFollowTheStandardKeysAndReplaceInPlace) {
  const json record =
      emit(SV::SNAP_002, json{{"error", "snapshot_tampered"}, {"appVersion", "1.4.4"}});
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"error_code", "error_message", "error_domain", "support_ref",
                                      "error", "appVersion"}));
  // error_domain is already a standard key, so its value changes but it keeps third place. The new
  // key x goes to the end, after http_status.
  const json replaced = emit(SV::AUTH_001, json{{"error_domain", "custom"}, {"x", 1}}, {}, 401);
  EXPECT_EQ(keys_of(replaced),
            (std::vector<std::string>{"error_code", "error_message", "error_domain", "support_ref",
                                      "http_status", "x"}));
  EXPECT_EQ(replaced["error_domain"], "custom");
}

// The call must be refused before anything is logged, so the mistake cannot put half of its
// effects in place.
TEST(ErrorCodes, ContextInsideExtraIsAProgrammingErrorAndLogsNothing) {
  std::string what;
  const std::string log = logged([&] {
    // Caught inside the lambda so that logged() can finish its capture and show that it is empty.
    try {
      emit(SV::THRB_001, json{{"context", {{"thread_id", "abc"}}}});
    } catch (const ErrorRegistryMisuse& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what,
            "emit() called with 'context' inside extra for SV-THRB_001. Context is log-only and "
            "must never be passed via extra.");
  EXPECT_EQ(log, "");
}

// The level comes from the code and not from the caller: IDX_001 logs as ERROR, IDX_004 as INFO.
// The first text holds both kinds of quote and a line feed. The single quote and the line feed
// come out escaped, the double quotes unchanged, so the record stays on one line.
TEST(ErrorCodes, LogOnlyWritesTheLineAtTheCodesLevel) {
  const std::string log = logged([] {
    log_only(SV::IDX_001, json{{"exception", "it's \"broken\"\n"}});
    log_only(SV::IDX_004, json{{"folder", "Inbox"}, {"max_items", 500}});
  });
  EXPECT_EQ(log,
            "ERROR    | [SV-IDX_001] Could not connect to Outlook COM interface. Ensure Classic "
            "Outlook is installed and running. | context={'exception': 'it\\'s \"broken\"\\n'}\n"
            "INFO     | [SV-IDX_004] Email limit reached for one or more folders. | "
            "context={'folder': 'Inbox', 'max_items': 500}\n");
}

}  // namespace
}  // namespace kivrel
