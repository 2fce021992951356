/*
 * Runs event_from_mail on a scripted in-memory mail item, and date_text on single values, to pin
 * which failed reads cost one field and which cost the whole record. A test fills the item's maps,
 * calls extract and checks the record, in some tests also the call counters. Named members go
 * through member(), while properties are reached through PropertyAccessor, which hands back the
 * item itself. One item serves all rounds of a test, so what a round sets stays in force until it
 * is changed or cleared.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "indexer/mail_extraction.h"
#include "outlook/backend.h"

namespace kivrel::indexer {
namespace {

using outlook::Bytes;
using outlook::ErrorValue;
using outlook::OutlookError;
using outlook::Value;
namespace hr = outlook::hresult;

// A scripted item that counts every call the extraction makes into the mailbox layer.
struct ScriptedItem : outlook::backend::ItemBackend,
                      outlook::backend::PropertyAccessorBackend,
                      std::enable_shared_from_this<ScriptedItem> {
  // A name that is not in this map reads as an empty Value, not as a failure; only `failing` makes
  // a member throw.
  std::map<std::string, Value> values;         // member name -> value
  std::map<std::string, Value> properties;     // DASL name -> value
  std::map<std::string, bool> failing;         // member name -> throws
  std::vector<std::vector<Value>> recipients;  // name, address, type; empty Value = failing read
  // File name and size. An ErrorValue in either slot makes that one read throw, as it does in a
  // recipient row.
  std::vector<std::pair<Value, Value>> attachments;
  std::map<std::string, int> calls;

  // Counts before it throws, so a failed read shows up in `calls` too. Looking a name up in
  // `failing` adds it as false, which changes nothing for later reads.
  Value member(const std::string& name) {
    ++calls[name];
    if (failing[name]) throw OutlookError(hr::kFail, name + " failed");
    auto it = values.find(name);
    return it == values.end() ? Value() : it->second;
  }

  Value Class() override { return member("Class"); }
  Value EntryID() override { return member("EntryID"); }
  Value Subject() override { return member("Subject"); }
  Value SenderName() override { return member("SenderName"); }
  Value SenderEmailAddress() override { return member("SenderEmailAddress"); }
  Value SentOn() override { return member("SentOn"); }
  Value ReceivedTime() override { return member("ReceivedTime"); }
  Value Body() override { return member("Body"); }
  void Display() override {}

  struct Recips : outlook::backend::RecipientsBackend {
    // A plain pointer: the collection is usable only while the item lives, which the fixture's
    // shared_ptr ensures during a test.
    ScriptedItem* owner;
    long Count() override { return static_cast<long>(owner->recipients.size()); }
    std::shared_ptr<outlook::backend::RecipientBackend> Item(long i) override;
  };
  struct Recip : outlook::backend::RecipientBackend {
    std::vector<Value> v;
    // Throws for an ErrorValue at the moment the field is read, so one bad field leaves the other
    // two of the same recipient readable.
    Value get(std::size_t k, const char* what) {
      if (v[k] == Value(ErrorValue{})) throw OutlookError(hr::kFail, what);
      return v[k];
    }
    Value Name() override { return get(0, "Name"); }
    Value Address() override { return get(1, "Address"); }
    Value Type() override { return get(2, "Type"); }
  };
  struct Atts : outlook::backend::AttachmentsBackend {
    ScriptedItem* owner;
    long Count() override { return static_cast<long>(owner->attachments.size()); }
    std::shared_ptr<outlook::backend::AttachmentBackend> Item(long i) override;
  };
  struct Att : outlook::backend::AttachmentBackend {
    Value name, size;
    Value FileName() override {
      if (name == Value(ErrorValue{})) throw OutlookError(hr::kFail, "FileName");
      return name;
    }
    Value Size() override {
      if (size == Value(ErrorValue{})) throw OutlookError(hr::kFail, "Size");
      return size;
    }
  };

  std::shared_ptr<outlook::backend::RecipientsBackend> Recipients() override {
    // Called for its count and its possible throw; the returned Value is not needed.
    member("Recipients");
    auto r = std::make_shared<Recips>();
    r->owner = this;
    return r;
  }
  std::shared_ptr<outlook::backend::AttachmentsBackend> Attachments() override {
    member("Attachments");
    auto a = std::make_shared<Atts>();
    a->owner = this;
    return a;
  }
  std::shared_ptr<outlook::backend::PropertyAccessorBackend> PropertyAccessor() override {
    member("PropertyAccessor");
    // The item is its own property accessor. shared_from_this needs the item to be owned by a
    // shared_ptr already, so it must be made with make_shared and not on the stack.
    return shared_from_this();
  }
  // One result per name, in the order asked. A missing property fills its slot with an ErrorValue
  // and leaves the rest intact, unlike GetProperty below, which throws kNotFound for it.
  std::vector<Value> GetProperties(const std::vector<std::string>& names) override {
    ++calls["GetProperties"];
    if (failing["GetProperties"]) throw OutlookError(hr::kFail, "GetProperties failed");
    std::vector<Value> out;
    for (const auto& n : names) {
      auto it = properties.find(n);
      out.push_back(it == properties.end() ? Value(ErrorValue{}) : it->second);
    }
    return out;
  }
  Value GetProperty(std::string_view name) override {
    ++calls["GetProperty"];
    auto it = properties.find(std::string(name));
    if (it == properties.end()) throw OutlookError(hr::kNotFound, "The property is missing.");
    return it->second;
  }
};

// Positions start at 1 as in Outlook collections, so Item(1) reads row 0; Item(0) would wrap to a
// huge index. The row is copied into the result.
std::shared_ptr<outlook::backend::RecipientBackend> ScriptedItem::Recips::Item(long i) {
  auto r = std::make_shared<Recip>();
  r->v = owner->recipients[static_cast<std::size_t>(i - 1)];
  return r;
}
std::shared_ptr<outlook::backend::AttachmentBackend> ScriptedItem::Atts::Item(long i) {
  auto a = std::make_shared<Att>();
  a->name = owner->attachments[static_cast<std::size_t>(i - 1)].first;
  a->size = owner->attachments[static_cast<std::size_t>(i - 1)].second;
  return a;
}

class MailExtractionTest : public ::testing::Test {
 protected:
  // The starting item has both dates, a sender and a short body, and no recipients, attachments or
  // threading headers; each test adds or breaks only what it is about.
  MailExtractionTest() : item(std::make_shared<ScriptedItem>()) {
    item->values = {{"EntryID", "E1"},
                    {"Subject", "Budget"},
                    {"SenderName", "Ann"},
                    {"SenderEmailAddress", "ann@example.com"},
                    {"SentOn", outlook::DateTime{2024, 5, 1, 10, 0, 0, 0}},
                    {"ReceivedTime", outlook::DateTime{2024, 5, 1, 10, 1, 0, 250000}},
                    {"Body", "Hello"}};
    // Small enough for the body to be read, so tests that ignore the size still get a snippet.
    item->properties[outlook::kPropBodySize] = Value(std::int64_t{5});
  }
  std::optional<EventRecord> extract(const char* direction = "in") {
    return event_from_mail(outlook::Item(item, std::this_thread::get_id()), direction, "me@x");
  }
  // Captures standard output around the extraction and leaves the text in `warning`, replacing
  // that of the call before.
  std::optional<EventRecord> extract_quiet() {
    ::testing::internal::CaptureStdout();
    auto e = extract();
    warning = ::testing::internal::GetCapturedStdout();
    return e;
  }

  // Declared before the item so that it is constructed first and destroyed last.
  outlook::ComSession session;
  std::shared_ptr<ScriptedItem> item;
  std::string warning;
};

TEST_F(MailExtractionTest, BuildsTheRecordWithFixedReadsPerItem) {
  item->properties[outlook::kPropMessageId] = Value("  <m1@x>  ");
  item->properties[outlook::kPropReferences] = Value(" <r0@x> <r1@x> ");
  // Types 1, 2 and 3 must land in to, cc and bcc in that order.
  item->recipients = {{"Bob", "bob@x", 1}, {"Cy", "cy@x", 2}, {"Di", "di@x", 3}};
  item->attachments = {{Value("a.pdf"), Value(std::int64_t{10})}};
  const auto e = extract("out");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->id, "E1");
  EXPECT_EQ(e->subject, "Budget");
  EXPECT_EQ(e->direction, "out");
  EXPECT_EQ(*e->sender.name, "Ann");
  EXPECT_EQ(*e->sender.address, "ann@example.com");
  ASSERT_EQ(e->to.size(), 1u);
  EXPECT_EQ(e->to[0].address, "bob@x");
  ASSERT_EQ(e->cc.size(), 1u);
  ASSERT_EQ(e->bcc.size(), 1u);
  EXPECT_EQ(*e->sent_at, "2024-05-01T10:00:00");
  EXPECT_EQ(*e->received_at, "2024-05-01T10:01:00.250000");
  // With both dates present the sent time wins over the received one.
  EXPECT_EQ(e->timestamp, e->sent_at);
  EXPECT_EQ(e->attachments[0].filename, "a.pdf");
  EXPECT_EQ(*e->attachments[0].size, 10);
  EXPECT_EQ(*e->threading.message_id, "<m1@x>");
  EXPECT_FALSE(e->threading.in_reply_to);
  EXPECT_EQ(*e->threading.references, "<r0@x> <r1@x>");
  EXPECT_EQ(*e->body_snippet, "Hello");
  EXPECT_EQ(e->source_mailbox, "me@x");
  // Two batch reads (threading headers, body size) and one single read (References).
  EXPECT_EQ(item->calls["GetProperties"], 2);
  EXPECT_EQ(item->calls["GetProperty"], 1);
  EXPECT_EQ(item->calls["Body"], 1);
}

TEST_F(MailExtractionTest, BodyIsReadOnlyWhenSmallOrOfUnknownSize) {
  struct Case {
    Value size;
    bool body_read;
  };
  // 20000 is the last size that still allows the read. A missing size, a text or a negative number
  // does not rule the body out, so it is read then too.
  for (const Case& c : {Case{Value(std::int64_t{20000}), true},
                        Case{Value(std::int64_t{20001}), false}, Case{Value(ErrorValue{}), true},
                        Case{Value("12"), true}, Case{Value(std::int64_t{-1}), true}}) {
    // Without this the Body count would add up over the rounds.
    item->calls.clear();
    if (c.size == Value(ErrorValue{})) {
      item->properties.erase(outlook::kPropBodySize);
    } else {
      item->properties[outlook::kPropBodySize] = c.size;
    }
    const auto e = extract();
    ASSERT_TRUE(e);
    EXPECT_EQ(item->calls["Body"], c.body_read ? 1 : 0) << c.size.to_text();
    EXPECT_EQ(e->body_snippet.has_value(), c.body_read) << c.size.to_text();
  }
}

TEST_F(MailExtractionTest, SnippetCollapsesUnicodeWhiteSpaceWithinTheWindow) {
  struct Case {
    std::string body;
    std::optional<std::string> snippet;
  };
  std::string long_body;
  // Nine characters a round, five once collapsed: the first 1500 characters hold over 166 rounds,
  // more than enough to fill a snippet of 500.
  for (int i = 0; i < 400; ++i) long_body += "word\n\n\n\t ";
  std::string expected_long;
  while (expected_long.size() < 500) expected_long += "word ";
  // One hundred times "word " is exactly 500, so the expected snippet ends in a space: nothing is
  // trimmed after the cut.
  expected_long.resize(500);
  const Case cases[] = {
      {" \n\t\xC2\xA0 ", std::nullopt},
      {"a\xC2\xA0\xC2\xA0"
       "b\r\n\r\nc \xE2\x80\x83 d  ",
       "a b c d"},
      {long_body, expected_long},
      // 1500 characters are looked at: the text after them never shows.
      {std::string(1499, 'x') + " tail", std::string(500, 'x')},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    item->values["Body"] = Value(cases[i].body);
    const auto e = extract();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->body_snippet, cases[i].snippet) << i;
  }
  std::string umlauts;
  for (int i = 0; i < 600; ++i) umlauts += "\xC3\xBC";
  item->values["Body"] = Value(umlauts);
  EXPECT_EQ(extract()->body_snippet->size(), 1000u);  // 500 characters of two bytes
  // A body that is not text gives no snippet, and the item is still extracted.
  item->values["Body"] = Value(std::int64_t{7});
  EXPECT_FALSE(extract()->body_snippet);
}

TEST_F(MailExtractionTest, ThreadingHeadersAndConversationIndexForms) {
  // The two lengths sit on either side of the limit: 22 bytes are enough for a conversation index,
  // 21 are not.
  const Bytes b21(21, 0xAB), b22(22, 0x0F);
  struct Case {
    Value message_id, conv_index;
    std::optional<std::string> want_id, want_index;
  };
  const Case cases[] = {
      {Value(ErrorValue{}), Value(b22), std::nullopt, std::string(44, '0').replace(1, 1, "f")},
      {Value("   "), Value(b21), std::nullopt, std::nullopt},
      {Value(std::int64_t{5}), Value("not bytes"), std::nullopt, std::nullopt},
      {Value("<id@x>"), Value(outlook::OtherValue{"<memory at 0x7f>"}), "<id@x>", std::nullopt},
      {Value("<id@x>"), Value(Bytes{}), "<id@x>", std::nullopt},
  };
  for (const Case& c : cases) {
    item->properties[outlook::kPropMessageId] = c.message_id;
    item->properties[outlook::kPropConversationIndex] = c.conv_index;
    const auto e = extract();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->threading.message_id, c.want_id) << c.message_id.to_text();
    // want_index only tells whether an index is expected; the text compared is built here, 22
    // bytes of 0x0F as 44 lowercase hex digits.
    if (c.want_index) {
      std::string hex;
      for (int i = 0; i < 22; ++i) hex += "0f";
      EXPECT_EQ(e->threading.conversation_index, hex);
    } else {
      EXPECT_FALSE(e->threading.conversation_index) << c.conv_index.to_text();
    }
  }
  // A failing batch read costs the three headers only; References is read on its own.
  item->failing["GetProperties"] = true;
  item->properties[outlook::kPropReferences] = Value("<r@x>");
  const auto e = extract();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->threading.message_id);
  EXPECT_EQ(*e->threading.references, "<r@x>");
  EXPECT_EQ(*e->body_snippet, "Hello");  // unknown size counts as small
}

TEST_F(MailExtractionTest, UnreadablePropertiesCostOnlyTheirField) {
  const Value fail{ErrorValue{}};
  item->recipients = {{"Bob", fail, 1}, {fail, "x@x", 1}, {"", "", 9}, {"Cy", "cy@x", fail}};
  // A size of 0 is recorded as no size, just like an unreadable one, but the file stays listed. An
  // empty or unreadable name drops the attachment, leaving two of four.
  item->attachments = {{Value("zero.txt"), Value(std::int64_t{0})},
                       {Value(""), Value(std::int64_t{4})},
                       {fail, Value(std::int64_t{4})},
                       {Value("nosize.bin"), fail}};
  item->failing["Subject"] = true;
  item->failing["SenderName"] = true;
  // An empty date is not a failed read: sent_at stays unset and the timestamp falls back to the
  // received time.
  item->values["SentOn"] = Value();
  const auto e = extract();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->subject, "");
  EXPECT_FALSE(e->sender.name);
  ASSERT_EQ(e->to.size(), 3u);  // failing name skipped; bad and unreadable types go to `to`
  EXPECT_EQ(e->to[0].name, "Bob");
  EXPECT_EQ(e->to[0].address, "");
  EXPECT_EQ(e->to[1].name, "");
  EXPECT_EQ(e->to[2].name, "Cy");
  ASSERT_EQ(e->attachments.size(), 2u);
  EXPECT_EQ(e->attachments[0].filename, "zero.txt");
  EXPECT_FALSE(e->attachments[0].size);
  EXPECT_EQ(e->attachments[1].filename, "nosize.bin");
  EXPECT_FALSE(e->attachments[1].size);
  EXPECT_FALSE(e->sent_at);
  EXPECT_EQ(*e->timestamp, "2024-05-01T10:01:00.250000");

  // Now the collections themselves fail, not single entries. The lists come out empty, and without
  // the accessor the body size is unknown, so the body is still read.
  item->failing["Recipients"] = true;
  item->failing["Attachments"] = true;
  item->failing["PropertyAccessor"] = true;
  const auto bare = extract();
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->to.empty());
  EXPECT_TRUE(bare->attachments.empty());
  EXPECT_EQ(*bare->body_snippet, "Hello");
}

// A date read that throws gives up the whole record, where a failing subject or sender name costs
// just that field. The warning carries the error number and text, for example (-2147467259,
// 'SentOn failed').
TEST_F(MailExtractionTest, FailingDateReadAbandonsTheItemWithAWarning) {
  for (const char* member : {"SentOn", "ReceivedTime"}) {
    // Leaves one failing date per round, so the warning must name that member.
    item->failing.clear();
    item->failing[member] = true;
    EXPECT_FALSE(extract_quiet()) << member;
    EXPECT_EQ(warning, std::string("[WARN] Failed to extract email: (-2147467259, '") + member +
                           " failed')\n");
  }
}

TEST(DateTextTest, Conversions) {
  EXPECT_FALSE(date_text(Value()));
  EXPECT_FALSE(date_text(Value("")));
  // Microseconds are padded to six digits, 6 becoming .000006; a time with none has no fraction,
  // as 10:00:00 in the record test shows. Values that are not dates pass through as their text.
  EXPECT_EQ(*date_text(Value(outlook::DateTime{2025, 1, 2, 3, 4, 5, 6})),
            "2025-01-02T03:04:05.000006");
  EXPECT_EQ(*date_text(Value("yesterday")), "yesterday");
  EXPECT_EQ(*date_text(Value(std::int64_t{42})), "42");
}

}  // namespace
}  // namespace kivrel::indexer
