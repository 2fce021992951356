/*
 * Feeds raw header text and whole messages to the MIME layer and checks the Outlook-style fields
 * that come out. Small tables cover header decoding, dates and address lists; one larger message
 * then ties those together with properties, attachments and the body. The last two tests leave
 * single values behind: one gives the parser extreme nesting and sizes, the other parses the same
 * bytes by two routes and compares the results. Apart from the direct decoder calls, everything
 * goes through parse_mime, whose data pointer is null when nothing could be read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "outlook/encoded_words.h"
#include "outlook/file_reader.h"
#include "outlook/message_item.h"
#include "outlook/mime_reader.h"
#include "outlook/source_common.h"
#include "outlook_test_support.h"

namespace kivrel::outlook::files {
namespace {

TEST(OutlookMime, HeaderTextDecodesWordByWord) {
  // The literal with \xdf is split before its "e" because a hex escape takes in every hex digit
  // that follows, and "e" is one. Raw bytes are given as escapes so that the input does not depend
  // on the encoding of this source file.
  struct Case {
    const char* raw;
    const char* decoded;
  } cases[] = {
      // Two base64 words in one charset, the first padded: GMime alone keeps only "Gr".
      {"=?utf-8?b?R3I=?= =?utf-8?b?w7zDn2U=?=", "Grüße"},
      {"=?UTF-8?Q?Caf=C3=A9_cr=C3=A8me?= au lait", "Café crème au lait"},
      {"Re: =?iso-8859-1?q?F=FCr?= Sie", "Re: Für Sie"},
      // A character split across words still decodes once its bytes are joined.
      {"=?utf-8?b?w6k=?= =?utf-8?b?w6k=?=", "éé"},
      {"=?utf-8?q?a?= =?iso-8859-1?q?=E9?=", "aé"},
      {"plain\r\n\tfolded", "plain\tfolded"},
      {"=?utf-8?b?broken", "=?utf-8?b?broken"},
      {"Stra\xdf"
       "e",
       "Straße"},  // raw 8-bit windows-1252
      {"=?x-unknown?q?caf=E9?=", "café"},
      {"=?utf-8*en?Q?Caf=C3=A9?=", "Café"},  // a language tag after the charset
      // UTF-8 with a stray byte stays UTF-8; only the bad byte is replaced.
      {"\xc3\x89lodie\xa0Martin", "\u00c9lodie\ufffdMartin"},
      {"=?utf-8?q?=C3=89lodie_caf=C3?=", "\u00c9lodie caf\ufffd"},         // a cut Q-word
      {"caf\xe9 cr\xe8me \xc3\xa9", "caf\u00e9 cr\u00e8me \u00c3\u00a9"},  // mostly Latin-1
  };
  for (auto& c : cases) EXPECT_EQ(decode_header_text(c.raw), c.decoded) << c.raw;
  // Joining must work on decoded bytes, since the first word's padding ends its base64 run. "Gr"
  // and the five bytes of "üße" make seven bytes, which encode anew as R3LDvMOfZQ== in one word.
  // The address after the words stays as it was.
  EXPECT_EQ(merge_encoded_words("=?utf-8?b?R3I=?= =?utf-8?b?w7zDn2U=?= <g@x>"),
            "=?utf-8?B?R3LDvMOfZQ==?= <g@x>");
  // In this form of UTF-7, "&APw-" holds the UTF-16 unit 00FC, which is "ü", while "&-" stands for
  // a plain ampersand.
  EXPECT_EQ(decode_mutf7("Entw&APw-rfe &- Co"), "Entwürfe & Co");
}

// Most rows name one instant, 10:00 UTC on 2 January 2024, which is 1704189600. An offset is
// subtracted to reach UTC: 11:00 +0530 is 05:30, or 16200 seconds earlier, and 11:00 -0330 is
// 14:30, or 16200 seconds later.
TEST(OutlookMime, DatesInEveryCommonForm) {
  struct Case {
    const char* date;
    std::optional<std::int64_t> unix_time;
  } cases[] = {
      {"Tue, 02 Jan 2024 11:00:00 +0100", 1704189600},
      {"2 Jan 2024 10:00:00 +0000", 1704189600},
      {"Tue,  2 Jan 2024 05:00 -0500", 1704189600},
      {"Tue, 02 Jan 2024 10:00:00 GMT", 1704189600},  // GMime's reader
      {"Tue, 02 Jan 2024 10:00:00 +0000 (UTC)", 1704189600},
      // Zones that are not whole hours keep their minutes.
      {"Tue, 02 Jan 2024 11:00:00 +0530", 1704173400},
      {"Tue, 02 Jan 2024 11:00:00 +0545", 1704172500},
      {"Tue, 02 Jan 2024 11:00:00 -0330", 1704205800},
      {"sometime last week", std::nullopt},
  };
  for (auto& c : cases) {
    // No file time is passed, so a date that cannot be read has to leave sent_on empty.
    LoadedMessage m = parse_mime(std::string("Date: ") + c.date + "\n\nx\n", std::nullopt);
    ASSERT_TRUE(m.data);
    EXPECT_EQ(m.data->sent_on, c.unix_time) << c.date;
  }
}

TEST(OutlookMime, AddressLists) {
  // Commas inside quotes do not split an entry, a trailing comment can supply the name, and a
  // group contributes its members but not its own label, so an empty group gives no recipients.
  struct Case {
    const char* to;
    std::vector<std::pair<std::string, std::string>> expected;  // name, address
  } cases[] = {
      {"\"Doe, Jane\" <jane@x.example>, bob@x.example",
       {{"Doe, Jane", "jane@x.example"}, {"", "bob@x.example"}}},
      {"jane@x.example (Jane Doe)", {{"Jane Doe", "jane@x.example"}}},
      {"Team: a@x.example, B <b@x.example>;", {{"", "a@x.example"}, {"B", "b@x.example"}}},
      {"=?utf-8?b?R3I=?= =?utf-8?b?w7zDn2U=?= <g@x.example>", {{"Grüße", "g@x.example"}}},
      {"\"=?utf-8?q?J=C3=BCrgen?=\" <j@x.example>", {{"Jürgen", "j@x.example"}}},
      {"\"Quoted \\\"name\\\"\" <q@x.example>", {{"Quoted \"name\"", "q@x.example"}}},
      {"<only@x.example>", {{"", "only@x.example"}}},
      {"undisclosed-recipients:;", {}},
      {"\"Fran\xc3\xa7ois\" <f@x.example>", {{"François", "f@x.example"}}},
  };
  for (auto& c : cases) {
    LoadedMessage m = parse_mime(std::string("Subject: a\nTo: ") + c.to + "\n\nbody\n", 0);
    ASSERT_TRUE(m.data) << c.to;
    std::vector<std::pair<std::string, std::string>> got;
    // Pairs are gathered in the order of the recipients, so a right set in the wrong order fails
    // as well.
    for (auto& r : m.data->recipients) got.emplace_back(r.name, r.address);
    EXPECT_EQ(got, c.expected) << c.to;
  }
}

TEST(OutlookMime, MessageFieldsMapToOutlookProperties) {
  // The From name is cut into two encoded words, "Jür" and "gen", and References is folded over
  // two lines, so both have to be joined. The attachment carries two names, a.pdf and a_v2.pdf;
  // the one in Content-Disposition wins.
  const char* message =
      "Received: from a by b; Tue, 02 Jan 2024 10:00:05 +0000\n"
      "From: =?utf-8?b?SsO8cg==?= =?utf-8?b?Z2Vu?= <j@x.example>\n"
      "To: Ann <ann@x.example>, bob@x.example\n"
      "Cc: \"Doe, Jane\" <jane@x.example>\n"
      "Bcc: hidden@x.example\n"
      "Subject: =?utf-8?q?R=C3=A9union?=\n"
      "Date: Tue, 02 Jan 2024 11:00:00 +0100\n"
      "Message-ID: <m1@x.example>\n"
      "In-Reply-To: <m0@x.example>\n"
      "References: <r0@x.example>\n <m0@x.example>\n"
      "Thread-Index: AQHaAAECAwQFBgcICQoLDA0ODxAREhM=\n"
      "Content-Type: multipart/alternative; boundary=b\n\n"
      "--b\nContent-Type: text/html; "
      "charset=utf-8\n\n<p>Hello&nbsp;<b>there</b></p><script>x()</script>\n"
      "--b\nContent-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment; "
      "filename=\"a_v2.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nAAECAwQ=\n--b--\n";
  LoadedMessage m = parse_mime(message, 0);
  ASSERT_TRUE(m.data);
  const MessageData& d = *m.data;
  EXPECT_EQ(d.subject, "Réunion");
  EXPECT_EQ(d.sender_name, "Jürgen");
  EXPECT_EQ(d.sender_address, "j@x.example");
  // Recipients run To, Cc, Bcc, which puts the two To entries at 0 and 1 and makes the indexes
  // below meaningful. The assertion stops the test before an index could run past the end.
  ASSERT_EQ(d.recipients.size(), 4u);
  EXPECT_EQ(d.recipients[2].name, "Doe, Jane");
  EXPECT_EQ(d.recipients[2].type, kRecipientCc);
  EXPECT_EQ(d.recipients[3].type, kRecipientBcc);
  EXPECT_EQ(d.sent_on, 1704189600);
  // The time comes from the Received header, five seconds after the Date header, and not from the
  // 0 passed as the file's time.
  EXPECT_EQ(d.received_time, 1704189605);
  EXPECT_EQ(d.body, "\nHello\u00a0there\n");  // HTML-only: its text
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].file_name, "a_v2.pdf");
  EXPECT_EQ(d.attachments[0].size, 5);  // decoded bytes
  EXPECT_EQ(*message_property(d, kPropMessageId), Value("<m1@x.example>"));
  EXPECT_EQ(*message_property(d, kPropInReplyTo), Value("<m0@x.example>"));
  // Text around a bracketed id is dropped on either side; without brackets there is nothing to
  // pick out, so the whole value is kept.
  for (auto [header, stored] : {std::pair{"<e1@x> (message from A)", "<e1@x>"},
                                {"A's message of Monday <e2@x>", "<e2@x>"},
                                {"e3@x (no brackets)", "e3@x (no brackets)"}}) {
    LoadedMessage r = parse_mime(std::string("In-Reply-To: ") + header + "\n\nx\n", 0);
    ASSERT_TRUE(r.data);
    EXPECT_EQ(*message_property(*r.data, kPropInReplyTo), Value(stored)) << header;
  }
  EXPECT_EQ(*message_property(d, kPropReferences), Value("<r0@x.example> <m0@x.example>"));
  // The base64 value decodes to 23 bytes, shown as 46 hex digits.
  EXPECT_EQ(message_property(d, kPropConversationIndex)->to_text(),
            "0101da000102030405060708090a0b0c0d0e0f10111213");
  // The size counts UTF-8 bytes, not characters: the no-break space takes two, so this body is 14
  // bytes long.
  EXPECT_EQ(*message_property(d, kPropBodySize), Value(static_cast<std::int64_t>(d.body.size())));
  EXPECT_FALSE(message_property(d, "http://schemas.microsoft.com/mapi/proptag/0x12340003"));

  // An mbox "From " line ahead of the headers is not a header itself and must not hide those after
  // it.
  LoadedMessage enveloped =
      parse_mime("From someone Mon Jan  1 00:00:00 2024\nSubject: kept\n\nbody\n", 0);
  ASSERT_TRUE(enveloped.data);
  EXPECT_EQ(enveloped.data->subject, "kept");
  LoadedMessage no_date = parse_mime("Subject: x\n\nbody\n", 77);
  ASSERT_TRUE(no_date.data);
  EXPECT_FALSE(no_date.data->sent_on);
  EXPECT_EQ(no_date.data->received_time, 77);  // the file's time stands in
  for (const char* junk : {"", "no header here\n", "\x01\x02\x03"})
    EXPECT_FALSE(parse_mime(junk, 0).data) << junk;

  // A soft break (= at the line end) joins two lines while =3D yields a real equals sign, base64
  // is decoded across its line break, and CRLF is kept. A text part marked as an attachment leaves
  // the body empty.
  struct Body {
    const char* message;
    const char* body;
  } bodies[] = {
      {"Subject: a\nContent-Type: text/plain; charset=\"iso-8859-1\"\nContent-Transfer-Encoding: "
       "quoted-printable\n\n"
       "Gr=FC=DFe, a long=\n line=3D\n",
       "Grüße, a long line=\n"},
      {"Subject: a\nContent-Transfer-Encoding: base64\n\nSGVsbG8g\nd29ybGQ=\n", "Hello world"},
      {"Subject: a\nContent-Type: text/plain; charset=utf-8\n\n\xc3\x89lodie \x92 caf\xc3\xa9\n",
       "\u00c9lodie \ufffd caf\u00e9\n"},
      {"Subject: a\r\nContent-Type: TEXT/PLAIN; format=flowed\r\n\r\nline\r\n", "line\r\n"},
      {"Subject: a\nContent-Type: text/plain; name=notes.txt\nContent-Disposition: attachment; "
       "filename=notes.txt\n\nx\n",
       ""},
  };
  for (auto& b : bodies) {
    LoadedMessage m = parse_mime(b.message, 0);
    ASSERT_TRUE(m.data) << b.message;
    EXPECT_EQ(m.data->body, b.body) << b.message;
  }
}

TEST(OutlookMime, HostileStructureStillReads) {
  // Each pass opens one more multipart inside the last, from b0 to b1999, and none is ever closed.
  // The text therefore lies under 2000 levels, where a parser that recurses per level could
  // exhaust the stack.
  std::string deep = "Subject: deep\nContent-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 1; i < 2000; ++i)
    deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i) + "\n\n";
  deep += "--b1999\nContent-Type: text/plain\n\ninnermost\n";
  std::string huge_header =
      "Subject: " + std::string(2 << 20, 'x') + "\nTo: " + std::string(100000, ',') + "\n\nbody\n";
  for (const std::string* m : {&deep, &huge_header}) {
    LoadedMessage r = parse_mime(*m, 0);
    // Either outcome will do, a message or a stated error; what may not happen is a crash or a
    // failure without a reason.
    EXPECT_TRUE(r.data || !r.error.empty());
  }
  // The 2 MiB subject has to come back whole, not cut at some limit.
  EXPECT_EQ(parse_mime(huge_header, 0).data->subject.size(), std::size_t{2 << 20});
}

// The layer walks common MIME shapes itself; GMime reads the rest. Both must agree on every
// message of the corpora and of generated mail.
TEST(OutlookMime, OwnWalkAgreesWithGMime) {
  namespace fs = std::filesystem;
  testing::TempDir generated;
  ASSERT_TRUE(testing::generate_mailbox("maildir", 300, 21, generated.path()));
  std::vector<fs::path> roots = {generated.path()};
  for (const char* c : {"mailing-list-maildir", "broken-messages"})
    if (fs::exists(testing::corpus(c))) roots.push_back(testing::corpus(c));
  // Line ends at the close of a body may differ between the two readers, so they are removed from
  // both sides before comparing.
  auto rtrim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  int compared = 0;
  for (auto& root : roots)
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().filename() == "maildirfolder") continue;
      std::string bytes = read_file(e.path().string(), 1 << 24);
      LoadedMessage own = parse_mime(bytes, 0), reference = parse_mime(bytes, 0, true);
      // Both readers must accept or both refuse. After this, checking own alone is enough to skip
      // a refused message without touching a null reference.
      ASSERT_EQ(own.data != nullptr, reference.data != nullptr) << e.path();
      if (!own.data) continue;
      EXPECT_EQ(rtrim(own.data->body), rtrim(reference.data->body)) << e.path();
      ASSERT_EQ(own.data->attachments.size(), reference.data->attachments.size()) << e.path();
      for (std::size_t i = 0; i < own.data->attachments.size(); ++i) {
        EXPECT_EQ(own.data->attachments[i].file_name, reference.data->attachments[i].file_name)
            << e.path();
        EXPECT_EQ(own.data->attachments[i].size, reference.data->attachments[i].size) << e.path();
      }
      ++compared;
    }
  // Without a floor the test would pass on an empty directory or when every message was refused by
  // both readers.
  EXPECT_GT(compared, 250);
}

}  // namespace
}  // namespace kivrel::outlook::files
