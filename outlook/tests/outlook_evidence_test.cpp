// The evidence values the mailbox layer gives each message, against hashes computed apart
// from it: Python's hashlib over the stored bytes, and a PST's canonical form rebuilt here
// from the README's rule with libpff alone.

#include <gtest/gtest.h>
#include <libpff.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/digest.h"
#include "outlook/installation.h"
#include "outlook/outlook.h"
#include "outlook/outlook_folders.h"
#include "outlook_test_support.h"

namespace kivrel::outlook {
namespace {

namespace fs = std::filesystem;
using testing::corpus;
using testing::TempDir;

// Runs the helper script in a shell and parses what it prints as JSON. A script that cannot start,
// fails or prints nothing gives a null value, which is why callers test is_array() before
// comparing anything.
nlohmann::json python_hashes(const std::string& mode, const fs::path& target) {
  const std::string cmd = "python3 '" KIVREL_SOURCE_DIR "/outlook/tests/evidence_hashes.py' " +
                          mode + " '" + target.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A failing exit status throws away what was already printed, so a partial list cannot pass
    // for a complete one.
    if (pclose(p) != 0) out.clear();
  }
  if (out.empty()) return nullptr;
  return nlohmann::json::parse(out);
}

// Filled by position in read_evidence, so the fields must stay in the order of the properties
// requested there, with the subject last. All of them are strings: a swap would compile and
// compare the wrong hashes.
struct ItemEvidence {
  std::string sha256, md5, duplicate_hash, attachments;
  std::string subject;
};

// Every mail item of the store, in folder order.
std::vector<ItemEvidence> read_evidence(const fs::path& source) {
  auto inst = mailbox_files_installation(Profile{{{source, ""}}, ""});
  // Declared before the folders and items below, so that it is destroyed after them.
  ComSession session;
  Folder root = inst->create_application().GetNamespace("MAPI").Stores().Item(1).GetRootFolder();
  std::vector<ItemEvidence> out;
  // A std::function rather than a plain lambda, because the walk has to call itself by name for
  // the subfolders.
  std::function<void(Folder)> walk = [&](Folder f) {
    for (Item i : f.Items()) {
      try {
        // Contacts, appointments and the like are passed over. The test stands inside the try, so
        // an item whose class cannot be read is passed over too.
        if (i.Class() != Value(item_class::kMail)) continue;
        // The values come back in the order of this list, which the indexes below rely on.
        auto v = i.PropertyAccessor().GetProperties(
            {kPropSourceSha256, kPropSourceMd5, kPropDuplicateHash, kPropAttachmentHashes});
        // The whole entry is built before it is appended, so an item that throws here leaves
        // nothing half filled in the result.
        out.push_back({v[0].to_text(), v[1].to_text(), v[2].to_text(), v[3].to_text(),
                       i.Subject().to_text()});
      } catch (const OutlookError&) {
      }
    }
    // A folder's own items come before those of its subfolders, depth first.
    for (Folder c : f.Folders()) walk(c);
  };
  walk(root);
  return out;
}

// Uses the SHA-256 as the key: a message must match some stored file byte for byte, and that
// file's row then supplies the MD5 and attachment hashes to compare.
TEST(MessageEvidence, MaildirHashesAreThoseOfTheStoredFiles) {
  const fs::path maildir = corpus("mailing-list-maildir");
  if (!fs::exists(maildir)) GTEST_SKIP() << "../shared/corpora is absent";
  const nlohmann::json files = python_hashes("files", maildir);
  ASSERT_TRUE(files.is_array()) << "python3 did not run";
  std::map<std::string, const nlohmann::json*> by_sha;
  // The map points into the JSON array, so the array must outlive it and stay unchanged. Files
  // with the same bytes share one key, and the last one wins.
  for (const auto& f : files) by_sha[f["sha256"]] = &f;
  const std::vector<ItemEvidence> items = read_evidence(maildir);
  // Without this an empty walk would pass, since the loop below would check nothing.
  ASSERT_GT(items.size(), 40u);
  std::size_t with_attachments = 0;
  for (const ItemEvidence& e : items) {
    SCOPED_TRACE(e.subject);
    const auto it = by_sha.find(e.sha256);
    ASSERT_NE(it, by_sha.end()) << "no file has the bytes of " << e.sha256;
    const nlohmann::json& f = *it->second;
    EXPECT_EQ(e.md5, f["md5"].get<std::string>());
    // Only the length is checked: 64 characters, as a SHA-256 takes in hex.
    EXPECT_EQ(e.duplicate_hash.size(), 64u);
    // The expected text joins the hashes with single spaces, so "aa" and "bb" become "aa bb". A
    // row whose attachments are not an array is not compared.
    if (f["attachments"].is_array()) {
      std::string expected;
      for (const auto& a : f["attachments"])
        expected += (expected.empty() ? "" : " ") + a.get<std::string>();
      EXPECT_EQ(e.attachments, expected) << f["path"];
      // Adds 1 for a message with at least one attachment. The check after the loop then proves
      // that the comparison met more than empty lists.
      with_attachments += !f["attachments"].empty();
    }
  }
  EXPECT_GT(with_attachments, 0u);
}

// Three messages cover quoted From lines, CRLF line ends and a base64 attachment. Both sides hash
// the same file, and the results are paired by position in it.
TEST(MessageEvidence, MboxHashesKeepTheQuotingAndLeaveOutTheSeparators) {
  TempDir dir;
  const fs::path file = dir.path() / "Archive";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before Python and the store read it.
  std::ofstream(file, std::ios::binary)
      << "From a@x Mon Jan  1 10:00:00 2024\nSubject: one\nMessage-ID: <1@x>\n\nbody\n"
         ">From quoted\n>>From two\n\n"
         "From b@x Tue Jan  2 10:00:00 2024\r\nSubject: two\r\n\r\nsecond\r\n\n"
         "From c@x Wed Jan  3 10:00:00 2024\nSubject: three\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n"
         "--b\nContent-Type: application/octet-stream; name=a.bin\n"
         "Content-Transfer-Encoding: base64\n\nAAECAw==\n--b--\n\n";
  const nlohmann::json expected = python_hashes("mbox", file);
  ASSERT_TRUE(expected.is_array()) << "python3 did not run";
  const std::vector<ItemEvidence> items = read_evidence(file);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(items[k].sha256, expected[k]["sha256"].get<std::string>()) << k;
    EXPECT_EQ(items[k].md5, expected[k]["md5"].get<std::string>()) << k;
  }
  // "AAECAw==" decodes to the bytes 0, 1, 2, 3. The length 4 is given because the first byte is
  // zero and would otherwise end the string at once.
  EXPECT_EQ(items[2].attachments, digest::sha256_hex(std::string("\0\1\2\3", 4)));
  // The quoting is in the hashed bytes: the same message with an unquoted line differs.
  EXPECT_NE(items[0].sha256, digest::sha256_hex("Subject: one\nMessage-ID: <1@x>\n\nbody\n"
                                                "From quoted\n>From two\n"));
}

// ---- the PST canonical form, rebuilt from the README's rule ----

std::string utf8_entry(libpff_item_t* item, int set, std::uint32_t type) {
  // libpff expects handles to start as null, and returns 1 on success. What is obtained here is
  // freed again before returning; a missing record set or entry gives an empty string.
  libpff_record_set_t* rs = nullptr;
  if (libpff_item_get_record_set_by_index(item, set, &rs, nullptr) != 1) return {};
  libpff_record_entry_t* e = nullptr;
  std::string s;
  if (libpff_record_set_get_entry_by_type(
          rs, type, 0, &e, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, nullptr) == 1) {
    std::size_t n = 0;
    if (libpff_record_entry_get_data_as_utf8_string_size(e, &n, nullptr) == 1 && n > 0) {
      s.resize(n);
      libpff_record_entry_get_data_as_utf8_string(e, reinterpret_cast<std::uint8_t*>(s.data()), n,
                                                  nullptr);
      // The size reported by libpff counts the closing zero, so "abc" arrives with n = 4 and is
      // cut back to 3. If the read fails, the zero-filled buffer shrinks to an empty string.
      s.resize(std::strlen(s.c_str()));
    }
    libpff_record_entry_free(&e, nullptr);
  }
  libpff_record_set_free(&rs, nullptr);
  return s;
}

// Returns the stored bytes of an entry in the first record set, with no text conversion. An absent
// entry gives nullopt, while one of size zero gives an empty string.
std::optional<std::string> raw_entry(libpff_item_t* item, std::uint32_t type) {
  libpff_record_set_t* rs = nullptr;
  if (libpff_item_get_record_set_by_index(item, 0, &rs, nullptr) != 1) return std::nullopt;
  libpff_record_entry_t* e = nullptr;
  std::optional<std::string> out;
  if (libpff_record_set_get_entry_by_type(
          rs, type, 0, &e, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, nullptr) == 1) {
    std::size_t n = 0;
    if (libpff_record_entry_get_data_size(e, &n, nullptr) == 1) {
      out.emplace(n, '\0');
      if (n) {
        libpff_record_entry_get_data(e, reinterpret_cast<std::uint8_t*>(out->data()), n, nullptr);
      }
    }
    libpff_record_entry_free(&e, nullptr);
  }
  libpff_record_set_free(&rs, nullptr);
  return out;
}

// Writes the name, the value's length in bytes, then the value: field("subject", "Hi") gives
// "subject 2\nHi\n". The length keeps a value with line breaks from being read as further fields.
std::string field(const std::string& name, const std::string& value) {
  return name + " " + std::to_string(value.size()) + "\n" + value + "\n";
}

// Names, order and the leading version line are all part of the hashed bytes, so changing any of
// them changes every hash. A missing text property still adds its field, with length 0.
std::string canonical_form(libpff_item_t* m) {
  std::string out = "kivrel-pst-canonical-1\n";
  out += field("transport-headers", utf8_entry(m, 0, 0x007D));
  out += field("subject", utf8_entry(m, 0, 0x0037));
  out += field("sender-name", utf8_entry(m, 0, 0x0C1A));
  out += field("sender-address", utf8_entry(m, 0, 0x0C1F));
  std::string submit;
  if (auto ft = raw_entry(m, 0x0039); ft && ft->size() == 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, ft->data(), 8);  // little-endian FILETIME
    // FILETIME counts 100-nanosecond steps from 1601. Dividing by 10000000 gives seconds and the
    // subtraction moves the start to 1970: 133485768000000000 becomes 13348576800, then
    // 1704103200. A zero time leaves the field empty.
    if (v) submit = std::to_string(static_cast<std::int64_t>(v / 10000000) - 11644473600LL);
  }
  out += field("submit-time", submit);
  out += field("message-id", utf8_entry(m, 0, 0x1035));
  libpff_item_t* recipients = nullptr;
  if (libpff_message_get_recipients(m, &recipients, nullptr) == 1) {
    int n = 0;
    libpff_item_get_number_of_record_sets(recipients, &n, nullptr);
    for (int i = 0; i < n; ++i) {
      // Stands when the recipient row has no type entry of its own.
      std::uint32_t type = 1;
      libpff_record_set_t* rs = nullptr;
      if (libpff_item_get_record_set_by_index(recipients, i, &rs, nullptr) == 1) {
        libpff_record_entry_t* e = nullptr;
        if (libpff_record_set_get_entry_by_type(
                rs, 0x0C15, 0, &e, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, nullptr) == 1) {
          libpff_record_entry_get_data_as_32bit_integer(e, &type, nullptr);
          libpff_record_entry_free(&e, nullptr);
        }
        libpff_record_set_free(&rs, nullptr);
      }
      // Joins type, name and address with tabs: type 1, name "A" and address "a@x" make a value of
      // 7 bytes.
      out += field("recipient", std::to_string(type) + "\t" + utf8_entry(recipients, i, 0x3001) +
                                    "\t" + utf8_entry(recipients, i, 0x3003));
    }
    libpff_item_free(&recipients, nullptr);
  }
  out += field("plain-body", utf8_entry(m, 0, 0x1000));
  // Taken as raw bytes, unlike the plain body, which libpff converts to UTF-8.
  out += field("html-body", raw_entry(m, 0x1013).value_or(""));
  int count = 0;
  libpff_message_get_number_of_attachments(m, &count, nullptr);
  for (int i = 0; i < count; ++i) {
    libpff_item_t* att = nullptr;
    // An attachment that cannot be opened adds no field, whereas one that is not plain data adds
    // an empty one.
    if (libpff_message_get_attachment(m, i, &att, nullptr) != 1) continue;
    std::string bytes;
    int type = 0;
    size64_t size = 0;
    if (libpff_attachment_get_type(att, &type, nullptr) == 1 &&
        type == LIBPFF_ATTACHMENT_TYPE_DATA &&
        libpff_attachment_get_data_size(att, &size, nullptr) == 1) {
      bytes.resize(static_cast<std::size_t>(size));
      libpff_attachment_data_seek_offset(att, 0, SEEK_SET, nullptr);
      std::size_t got = 0;
      // A read may return less than was asked for. If it stops early, the rest of the buffer stays
      // zero and the field keeps the declared size.
      while (got < bytes.size()) {
        const ssize_t r = libpff_attachment_data_read_buffer(
            att, reinterpret_cast<std::uint8_t*>(bytes.data() + got), bytes.size() - got, nullptr);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
    out += field("attachment", bytes);
    libpff_item_free(&att, nullptr);
  }
  return out;
}

// The canonical forms' hashes of every message below a folder.
void collect_canonical(libpff_item_t* folder, std::multiset<std::string>& out) {
  int messages = 0;
  libpff_folder_get_number_of_sub_messages(folder, &messages, nullptr);
  for (int i = 0; i < messages; ++i) {
    libpff_item_t* m = nullptr;
    if (libpff_folder_get_sub_message(folder, i, &m, nullptr) != 1) continue;
    // A multiset, so equal messages in several folders are each kept.
    out.insert(digest::sha256_hex(canonical_form(m)));
    libpff_item_free(&m, nullptr);
  }
  int folders = 0;
  libpff_folder_get_number_of_sub_folders(folder, &folders, nullptr);
  for (int i = 0; i < folders; ++i) {
    libpff_item_t* sub = nullptr;
    if (libpff_folder_get_sub_folder(folder, i, &sub, nullptr) != 1) continue;
    collect_canonical(sub, out);
    libpff_item_free(&sub, nullptr);
  }
}

// Checks one direction only: each hash the mailbox layer gives must occur among the rebuilt ones.
// The rebuilt set may hold more, since it takes every item libpff lists, not just mail.
TEST(MessageEvidence, PstHashesAreThoseOfTheDocumentedCanonicalForm) {
  for (const char* name : {"enron-lokay.pst", "outlook-com-4k-pages.ost"}) {
    SCOPED_TRACE(name);
    const fs::path pst = corpus(name);
    if (!fs::exists(pst)) GTEST_SKIP() << "../shared/corpora is absent";
    libpff_file_t* file = nullptr;
    ASSERT_EQ(libpff_file_initialize(&file, nullptr), 1);
    ASSERT_EQ(libpff_file_open(file, pst.c_str(), LIBPFF_OPEN_READ, nullptr), 1);
    libpff_item_t* root = nullptr;
    ASSERT_EQ(libpff_file_get_root_folder(file, &root, nullptr), 1);
    std::multiset<std::string> expected;
    collect_canonical(root, expected);
    // The folder handle came from the file, so it is released before the file is closed and freed.
    libpff_item_free(&root, nullptr);
    libpff_file_close(file, nullptr);
    libpff_file_free(&file, nullptr);

    const std::vector<ItemEvidence> items = read_evidence(pst);
    ASSERT_FALSE(items.empty());
    for (const ItemEvidence& e : items) {
      EXPECT_TRUE(expected.count(e.sha256)) << e.subject;
      EXPECT_EQ(e.md5.size(), 32u);
    }
  }
}

}  // namespace
}  // namespace kivrel::outlook
