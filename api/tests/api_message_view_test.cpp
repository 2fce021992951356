// The message view: a message read back from its mailbox source through the mailbox layer.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>

#include "api_test_support.h"
#include "outlook/installation.h"

namespace kivrel::api {
namespace {

namespace fs = std::filesystem;
using testing::LiveServer;
using testing::TempDir;
using Json = nlohmann::ordered_json;

std::string sha256(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Subject -> EntryID of every item of the profile's first store.
std::map<std::string, std::string> entry_ids(outlook::Installation& inst) {
  outlook::ComSession session;
  std::map<std::string, std::string> out;
  std::function<void(const outlook::Folder&)> visit = [&](const outlook::Folder& f) {
    for (const outlook::Item item : f.Items()) {
      try {
        out[item.Subject().to_text()] = item.EntryID().to_text();
      } catch (const outlook::OutlookError&) {
      }
    }
    for (const outlook::Folder sub : f.Folders()) visit(sub);
  };
  visit(inst.create_application().GetNamespace("MAPI").Stores().Item(1).GetRootFolder());
  return out;
}

// A body longer than the stored snippet, with a word far past its end.
std::string long_text() {
  std::string t;
  while (t.size() < 900) t += "Filler words about the quarterly pipeline review. ";
  return t + "zanzibarword closes it.";
}

constexpr char kPdfBytes[] = "%PDF-1.4\n\x01\x02\xff binary\n";
const std::string kPdf(kPdfBytes, sizeof kPdfBytes - 1);

std::string multipart_message() {
  return "From: =?utf-8?q?Ann_M=C3=BCller?= <ann@x.org>\nTo: bob@y.org\nSubject: Report\n"
         "Date: Tue, 02 Jan 2024 11:00:00 +0100\nMessage-ID: <m1@x.org>\n"
         "X-Folded: one\n two\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
         "Content-Type: text/plain; charset=utf-8\n\n" +
         long_text() +
         "\n--B\nContent-Type: application/pdf; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
         "Content-Disposition: attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKAQL/IGJpbmFyeQo=\n--B--\n";
}

const char* kHtmlOnly =
    "From: eve@z.org\nTo: bob@y.org\nSubject: Html only\nMessage-ID: <m2@z.org>\n"
    "Content-Type: text/html; charset=utf-8\n\n"
    "<html><body><p>Hello <b>there</b></p><script>window.ran=1</script>"
    "<img src=\"http://remote.example/pixel.png\"></body></html>\n";

struct Maildir {
  TempDir dir;
  fs::path report, html;
  std::shared_ptr<outlook::Installation> inst;
  Maildir() {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir.path() / sub);
    report = dir.path() / "cur" / "1700000000.1.host:2,S";
    html = dir.path() / "cur" / "1700000001.2.host:2,S";
    kivrel::testing::write_file(report, multipart_message());
    kivrel::testing::write_file(html, kHtmlOnly);
    inst = outlook::mailbox_files_installation(outlook::Profile{{{dir.path(), ""}}, ""});
  }
};

ApiServerOptions with(const std::shared_ptr<outlook::Installation>& inst) {
  ApiServerOptions o;
  o.installation = inst;
  return o;
}

// The whole message of a Maildir file: all its headers as stored, the whole text, the
// attachment's name, size and hash, the raw source equal to the file.
TEST(MessageView, MaildirMessageGivesHeadersWholeTextAttachmentsAndRaw) {
  Maildir m;
  const auto ids = entry_ids(*m.inst);
  ASSERT_TRUE(ids.count("Report"));
  LiveServer live(with(m.inst));
  const std::string id = ids.at("Report");
  const Json view = live.json("/messages/" + id);
  EXPECT_EQ(view["sourceKind"], "maildir");
  std::vector<std::string> names;
  for (const Json& h : view["headers"]) names.push_back(h["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID",
                                             "X-Folded", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(view["headers"][5]["value"], "one two");
  EXPECT_EQ(view["headers"][0]["value"], "=?utf-8?q?Ann_M=C3=BCller?= <ann@x.org>");
  EXPECT_EQ(view["headers"][0]["decoded"], "Ann M\xc3\xbcller <ann@x.org>");
  EXPECT_FALSE(view["headers"][1].contains("decoded"));
  EXPECT_EQ(view["text"].get<std::string>().find(long_text()), 0u);
  EXPECT_GT(view["text"].get<std::string>().find("zanzibarword"), 500u);
  EXPECT_EQ(view["textFromHtml"], false);
  ASSERT_EQ(view["attachments"].size(), 1u);
  const Json& a = view["attachments"][0];
  EXPECT_EQ(a["filename"], "r\xc3\xa9sum\xc3\xa9.pdf");
  EXPECT_EQ(a["contentType"], "application/pdf");
  EXPECT_EQ(a["size"], kPdf.size());
  EXPECT_EQ(a["sha256"], sha256(kPdf));

  auto att = live.get(a["url"].get<std::string>());
  ASSERT_TRUE(att);
  EXPECT_EQ(att->status, 200);
  EXPECT_EQ(att->body, kPdf);
  EXPECT_EQ(att->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(att->get_header_value("X-Content-Type-Options"), "nosniff");
  // The client library undoes percent escapes in header values; the wire has r%C3%A9sum%C3%A9.
  EXPECT_EQ(att->get_header_value("Content-Disposition"),
            "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r\xc3\xa9sum\xc3\xa9.pdf");
  EXPECT_NE(att->get_header_value("Content-Security-Policy").find("sandbox"), std::string::npos);

  const std::string file = kivrel::testing::read_file(m.report);
  EXPECT_EQ(view["raw"]["size"], file.size());
  auto raw = live.get(view["raw"]["url"].get<std::string>());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, file);
  EXPECT_EQ(kivrel::testing::read_file(m.report), multipart_message())
      << "the source is never changed";

  EXPECT_EQ(live.get("/messages/" + id + "/attachments/2")->status, 404);
  EXPECT_EQ(live.get("/messages/" + id + "/attachments/0")->status, 404);
}

// An HTML-only message: its text without markup, and the HTML itself for a sandboxed view.
TEST(MessageView, HtmlOnlyMessageGivesItsTextAndItsHtml) {
  Maildir m;
  LiveServer live(with(m.inst));
  const Json view = live.json("/messages/" + entry_ids(*m.inst).at("Html only"));
  EXPECT_EQ(view["textFromHtml"], true);
  EXPECT_EQ(view["text"].get<std::string>().find('<'), std::string::npos) << view["text"];
  EXPECT_NE(view["text"].get<std::string>().find("Hello there"), std::string::npos);
  EXPECT_NE(view["html"].get<std::string>().find("<script>"), std::string::npos);
  EXPECT_TRUE(view["attachments"].empty());
}

// Without the session token nothing of a message is given; a message whose file was removed,
// an unknown id, and no mailbox at all each say what is wrong.
TEST(MessageView, TokenRequiredAndMissingMessagesSaySo) {
  Maildir m;
  const auto ids = entry_ids(*m.inst);
  LiveServer live(with(m.inst));
  const std::string id = ids.at("Report");
  for (const std::string path : {"", "/raw", "/attachments/1"})
    EXPECT_EQ(live.get("/messages/" + id + path, false)->status, 401) << path;

  fs::remove(m.report);
  for (const std::string path : {"", "/raw", "/attachments/1"}) {
    const Json gone = live.json("/messages/" + id + path, 404);
    EXPECT_EQ(gone["detail"]["error"], "message_not_found") << path;
    EXPECT_NE(gone["detail"]["error_message"].get<std::string>().find("no longer in its mailbox"),
              std::string::npos);
  }
  EXPECT_EQ(live.json("/messages/nothing-like-an-id", 404)["detail"]["error"], "message_not_found");

  LiveServer none(with(outlook::mailbox_files_installation(outlook::Profile{})));
  EXPECT_EQ(none.json("/messages/" + id, 503)["detail"]["error"], "mailbox_unreachable");
}

// An mbox message: the raw source is its slice of the file as stored (quoting kept), the text
// is unquoted; a file rewritten since leaves the old id unknown.
TEST(MessageView, MboxMessageGivesItsSliceAndNoticesARewrite) {
  TempDir dir;
  const fs::path mbox = dir.path() / "Inbox";
  const std::string first = "Subject: one\nMessage-ID: <a@x>\n\nfirst body\n>From the start\n";
  const std::string second = "Subject: two\nMessage-ID: <b@x>\n\nsecond body\n";
  kivrel::testing::write_file(mbox, "From a@x Mon Jan  1 10:00:00 2024\n" + first + "\n" +
                                        "From b@x Mon Jan  1 11:00:00 2024\n" + second);
  auto inst = outlook::mailbox_files_installation(outlook::Profile{{{mbox, ""}}, ""});
  const auto ids = entry_ids(*inst);
  LiveServer live(with(inst));
  live.write_snapshot({testing::Ev(ids.at("one")).subject("one").message_id("<a@x>"),
                       testing::Ev(ids.at("two")).subject("two").message_id("<b@x>")});
  const Json view = live.json("/messages/" + ids.at("one"));
  EXPECT_EQ(view["sourceKind"], "mbox");
  EXPECT_NE(view["text"].get<std::string>().find("\nFrom the start"), std::string::npos);
  const std::string raw = live.get(view["raw"]["url"].get<std::string>())->body;
  EXPECT_EQ(raw.find(first), 0u) << raw;
  EXPECT_LE(raw.size(), first.size() + 1);
  EXPECT_EQ(live.json("/messages/" + ids.at("two"))["raw"]["size"], second.size());

  // The new file's only message starts where "one" did.
  kivrel::testing::write_file(
      mbox, "From c@x Mon Jan  1 12:00:00 2024\nSubject: other\nMessage-ID: <c@x>\n\nnew\n");
  EXPECT_EQ(live.json("/messages/" + ids.at("two"), 404)["detail"]["error"], "message_not_found");
  const Json changed = live.json("/messages/" + ids.at("one"), 410);
  EXPECT_EQ(changed["detail"]["error"], "message_changed");
  EXPECT_NE(changed["detail"]["error_message"].get<std::string>().find("<c@x> instead of <a@x>"),
            std::string::npos)
      << changed.dump();
}

// Folders of .eml files and MH folders: each message is a file, given back as its raw source.
TEST(MessageView, EmlAndMhMessagesGiveTheirFiles) {
  const std::string message =
      "From: ann@x.org\nSubject: Single\nMessage-ID: <s@x>\n\nOne file, one message.\n";
  for (const auto& [kind, name] : {std::pair{"eml", "note.eml"}, std::pair{"mh", "1"}}) {
    TempDir dir;
    dir.write(std::string("Inbox/") + name, message);
    auto inst = outlook::mailbox_files_installation(outlook::Profile{{{dir.path(), ""}}, ""});
    const auto ids = entry_ids(*inst);
    ASSERT_TRUE(ids.count("Single")) << kind;
    LiveServer live(with(inst));
    const Json view = live.json("/messages/" + ids.at("Single"));
    EXPECT_EQ(view["sourceKind"], kind);
    EXPECT_EQ(view["text"], "One file, one message.\n") << kind;
    EXPECT_EQ(live.get(view["raw"]["url"].get<std::string>())->body, message) << kind;
  }
}

// A real PST: a message with the transport headers the item keeps, and its text; no raw
// source, since the data file keeps properties.
TEST(MessageView, PstMessageGivesTransportHeadersAndText) {
  const fs::path pst = fs::path(KIVREL_SHARED_DIR) / "corpora" / "enron-lokay.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
  auto inst = outlook::mailbox_files_installation(outlook::Profile{{{pst, ""}}, ""});
  const auto ids = entry_ids(*inst);
  ASSERT_FALSE(ids.empty());
  LiveServer live(with(inst));
  int checked = 0;
  for (const auto& [subject, id] : ids) {
    const Json view = live.json("/messages/" + id);
    EXPECT_EQ(view["sourceKind"], "pst");
    EXPECT_TRUE(view["raw"].is_null());
    if (view["headers"].empty() || view["text"].get<std::string>().size() < 20) continue;
    // Names as the transport wrote them, in any case.
    std::map<std::string, std::string> h;
    for (const Json& f : view["headers"]) {
      std::string name = f["name"];
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      h.emplace(name, f["value"]);
    }
    EXPECT_TRUE(h.count("message-id") && h.count("from") && h.count("date"))
        << view["headers"].dump();
    EXPECT_EQ(live.get("/messages/" + id + "/raw")->status, 404);
    if (++checked == 3) break;
  }
  EXPECT_EQ(checked, 3) << "no PST message with transport headers and text";

  // A file attachment downloads as the bytes the view hashed.
  bool downloaded = false;
  for (auto it = ids.begin(); it != ids.end() && !downloaded; ++it) {
    const Json view = live.json("/messages/" + it->second);
    for (const Json& a : view["attachments"]) {
      if (a["url"].is_null()) continue;
      const auto got = live.get(a["url"].get<std::string>());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body.size(), a["size"]);
      EXPECT_EQ(sha256(got->body), a["sha256"]);
      downloaded = true;
      break;
    }
  }
  EXPECT_TRUE(downloaded) << "no PST message with a file attachment";
}

}  // namespace
}  // namespace kivrel::api
