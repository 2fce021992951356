/*
 * Checks that sanitize_text leaves valid UTF-8 alone and puts question marks where the bytes are
 * invalid, and that sanitize_for_json does the same, in place, to the text held in an event.
 */
#include <gtest/gtest.h>

#include "indexer/json_sanitize.h"

namespace kivrel::indexer {
namespace {

TEST(JsonSanitizeTest, InvalidSequencesBecomeQuestionMarks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone \xED\xA0\xBD surrogate", "lone ? surrogate"},
      {"\xED\xB8\x80\xED\xA0\xBD", "??"},
      {"stray \xFF byte", "stray ? byte"},
      {"cut \xE2\x82", "cut ??"},
      {"overlong \xC0\xAF", "overlong ??"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in), c.out) << c.in;
}

TEST(JsonSanitizeTest, EveryTextFieldOfAnEventIsCleaned) {
  const std::string bad = "x\xED\xA0\x80";
  EventRecord e;
  e.id = bad;
  e.subject = bad;
  e.sender = {bad, bad};
  e.to = {{bad, bad}};
  e.cc = {{bad, "ok"}};
  e.attachments = {{bad, 3}};
  e.threading.references = bad;
  e.body_snippet = bad;
  e.source_mailbox = bad;
  // An absent optional must stay absent: message_id is left unset above.
  sanitize_for_json(e);
  EXPECT_EQ(*e.id, "x?");
  EXPECT_EQ(e.subject, "x?");
  EXPECT_EQ(*e.sender.name, "x?");
  EXPECT_EQ(e.to[0].address, "x?");
  EXPECT_EQ(e.cc[0].name, "x?");
  EXPECT_EQ(e.cc[0].address, "ok");
  EXPECT_EQ(e.attachments[0].filename, "x?");
  EXPECT_EQ(*e.threading.references, "x?");
  EXPECT_EQ(*e.body_snippet, "x?");
  EXPECT_EQ(e.source_mailbox, "x?");
  EXPECT_FALSE(e.threading.message_id.has_value());
}

}  // namespace
}  // namespace kivrel::indexer
