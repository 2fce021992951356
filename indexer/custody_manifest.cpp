/*
 * Turns threads of indexed messages into flat rows, one for a message and one for each of its
 * attachments, and writes them as a CSV file or as a DAT file with a header file beside it.
 * build_manifest walks the threads, sorts the messages by control number, fills and normalises the
 * rows and last hashes them. The writers combine that Manifest with a ManifestHeader. Escaping is
 * applied to the output text alone, so both forms carry the same values and one rows_sha256 covers
 * both. Rows changed after build_manifest no longer match that hash or the counts.
 */
#include "indexer/custody_manifest.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/atomic_file.h"
#include "foundation/version.h"
#include "outlook/mail_model.h"
#include "thread_builder/iso_timestamp.h"

namespace kivrel::custody {

namespace {

using Json = nlohmann::ordered_json;
using Row = std::vector<std::string>;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kDatSeparator = "\x14";    // U+0014
constexpr std::string_view kDatQuote = "\xC3\xBE";    // U+00FE
constexpr std::string_view kDatNewline = "\xC2\xAE";  // U+00AE

// The values are column positions: manifest_fields() lists the names in the same order, and
// kFieldCount sizes each row. A field added or moved here must be added or moved there too, or
// values land under the wrong name.
enum Field : std::size_t {
  kControlNumber,
  kItemType,
  kAttachedTo,
  kFamilyFirst,
  kFamilyLast,
  kCustodian,
  kSourceFile,
  kFolder,
  kEmailId,
  kMessageId,
  kInReplyTo,
  kDateSent,
  kDateSentOffset,
  kFrom,
  kTo,
  kCc,
  kBcc,
  kSubject,
  kAttachmentNames,
  kAttachmentSha256,
  kFileName,
  kFileSize,
  kSha256,
  kMd5,
  kThreadId,
  kParentControlNumber,
  kLinkMethod,
  kLinkConfidence,
  kFieldCount
};

std::string lower_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string two_digits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The sign is taken off before dividing, so hours and minutes both come out non-negative: -12600
// gives "-03:30". Seconds beyond the full minute are dropped.
std::string offset_text(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const std::int64_t a = seconds < 0 ? -seconds : seconds;
  return sign + two_digits(static_cast<int>(a / 3600)) + ":" +
         two_digits(static_cast<int>(a / 60 % 60));
}

std::string utc_text(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The sent time in UTC and the offset it was stored with: a stored text without a zone is the
// indexing machine's local time, so its offset is that clock's at that moment.
std::pair<std::string, std::string> sent_utc(const std::optional<std::string>& stored) {
  if (!stored) return {};
  const auto parsed = parse_iso_timestamp(*stored);
  if (!parsed) return {};
  std::int64_t wall = parsed->clock_us / 1000000;
  // Division rounds towards zero, so a time before 1970 with a fraction is stepped down to the
  // second it lies in: -1500000 gives -1, then -2.
  if (parsed->clock_us < 0 && parsed->clock_us % 1000000) --wall;
  std::int64_t offset = 0;
  if (parsed->offset_seconds) {
    offset = *parsed->offset_seconds;
  } else {
    // The wall time is split into calendar fields as if it were UTC, and mktime then reads those
    // fields as local time. The difference is the zone's offset: on a clock two hours ahead of
    // UTC, 12:00 comes back as 10:00 UTC, which makes 7200.
    const std::time_t as_utc = static_cast<std::time_t>(wall);
    std::tm tm{};
    gmtime_r(&as_utc, &tm);
    // Lets mktime decide whether daylight saving applies. gmtime_r leaves 0 here, which would have
    // summer times read as standard time and put the offset out.
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1)) return {};
    offset = wall - static_cast<std::int64_t>(local);
  }
  // The offset is local time minus UTC, so taking it from the wall time gives UTC. Both columns
  // come from the same value and together restore the stored clock time.
  return {utc_text(wall - offset), offset_text(offset)};
}

// Gives "Name <address>" entries joined by "; ". An entry with neither part is left out without a
// stray separator, and a name that only repeats the address is written once.
std::string people_text(const std::vector<RecipientRecord>& people) {
  std::string out;
  for (const RecipientRecord& r : people) {
    if (r.name.empty() && r.address.empty()) continue;
    if (!out.empty()) out += "; ";
    if (r.name.empty() || r.name == r.address) {
      out += r.address;
    } else {
      out += r.name;
      if (!r.address.empty()) out += " <" + r.address + ">";
    }
  }
  return out;
}

// A list of one person, so a sender follows the recipients' rules and one with no name or address
// gives an empty text.
std::string sender_text(const SenderRecord& s) {
  return people_text({{s.name.value_or(""), s.address.value_or("")}});
}

// The JSON writer gives a number text that reads back to the same double and ignores the locale's
// decimal sign: 1.0 is "1.0", 0.85 is "0.85".
std::string confidence_text(double c) {
  return Json(c).dump();
}

// Where a message sits in its source, as far as its id tells: the folder (a Maildir folder or
// mbox file, relative to the store) and the file or offset within it. Empty for ids of other
// forms (PST items).
struct Location {
  std::string source_file, folder;
};

Location location_of(const EventRecord& e) {
  if (!e.id) return {};
  std::string store, locator;
  if (!outlook::files::parse_entry_id(*e.id, store, locator)) return {};
  // U+001E parts the folder from the place within it. Without one, substr takes the whole locator
  // as the key, and that key serves as both folder and source file.
  const auto sep = locator.find('\x1e');
  const std::string key = locator.substr(0, sep);
  Location l;
  l.folder = key.empty() ? "." : key;  // the store's top folder
  if (sep == std::string::npos) {
    l.source_file = l.folder;
    return l;
  }
  const std::string rest = locator.substr(sep + 1);
  // Only digits after the separator mean an offset: key "Sent" with "1024" gives "Sent@1024". With
  // an empty key, "cur/a" gives folder "." and source file "cur/a".
  const bool offset = !rest.empty() && std::all_of(rest.begin(), rest.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  // An mbox message is its file at a byte offset; other messages are files of their own.
  l.source_file = offset ? l.folder + "@" + rest : (key.empty() ? rest : key + "/" + rest);
  return l;
}

// Pads on the left and never cuts: "7" at width 3 is "007", while "12345" stays as it is.
std::string zero_padded(std::string digits, std::size_t width) {
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// ".001": wide enough for the message's last attachment, at least three digits.
std::string attachment_suffix(std::size_t i, std::size_t count) {
  // The width depends on the count, not on i, so one message's suffixes are equally long and sort
  // as text: the second of 12 is ".002", the second of 1200 is ".0002".
  return "." +
         zero_padded(std::to_string(i), std::max<std::size_t>(3, std::to_string(count).size()));
}

// The values both forms carry alike: line breaks as one line feed, and no U+0014 (the DAT's
// separator, which has no escape) in any text.
void normalise(Row& row) {
  for (std::string& f : row) {
    if (f.find_first_of("\r\x14") == std::string::npos) continue;
    std::string out;
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] == '\r') {
        // Skips the line feed of a CR LF pair, so "a\r\nb" and "a\rb" both become "a\nb" and not
        // two breaks.
        if (k + 1 < f.size() && f[k + 1] == '\n') ++k;
        out += '\n';
      } else {
        out += f[k] == '\x14' ? ' ' : f[k];
      }
    }
    f = std::move(out);
  }
}

// One message waiting to be sorted. The node belongs to the caller's tree, which must outlive
// build_manifest; the thread id is the root's, copied to each message under it.
struct Item {
  const ThreadNode* node;
  std::string thread_id;
  std::size_t order;  // position in thread order
};

}  // namespace

std::optional<ManifestForm> manifest_form_named(std::string_view text) {
  const std::string t = lower_ascii(text);
  if (t == "csv") return ManifestForm::kCsv;
  if (t == "dat") return ManifestForm::kDat;
  return std::nullopt;
}

// extension() keeps its dot, so the first character is dropped: "list.CSV" is looked up as "CSV"
// and matches, as case is ignored. A name without an extension, or ending in a bare dot, gives no
// form.
std::optional<ManifestForm> manifest_form_of(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (ext.empty()) return std::nullopt;
  return manifest_form_named(std::string_view(ext).substr(1));
}

// Each setting is read on its own: one that is missing or of the wrong type keeps the default of
// ControlNumbering and does not affect the other.
ControlNumbering control_numbering(const Json& config) {
  ControlNumbering n;
  const auto section = config.find("custody");
  if (section == config.end() || !section->is_object()) return n;
  if (const auto p = section->find("control_prefix"); p != section->end() && p->is_string())
    n.prefix = p->get<std::string>();
  if (const auto d = section->find("control_digits");
      d != section->end() && d->is_number_integer()) {
    const auto v = d->get<std::int64_t>();
    // A width outside 1 to 18 is ignored, not clamped, so the default stays. The test on the
    // 64-bit value comes before the cast to int, which could otherwise change it.
    if (v >= 1 && v <= 18) n.digits = static_cast<int>(v);
  }
  return n;
}

// With prefix "ABC" and six digits, 42 becomes "ABC000042". A number longer than the width is
// written whole, a minus sign goes between prefix and digits, and no number gives an empty text
// without the prefix.
std::string control_number_text(const ControlNumbering& numbering, std::optional<std::int64_t> n) {
  if (!n) return {};
  const std::string digits = std::to_string(*n < 0 ? -*n : *n);
  return numbering.prefix + (*n < 0 ? "-" : "") +
         zero_padded(digits, static_cast<std::size_t>(numbering.digits));
}

const std::vector<std::string>& manifest_fields() {
  static const std::vector<std::string> fields = {"control_number",
                                                  "item_type",
                                                  "attached_to",
                                                  "family_first",
                                                  "family_last",
                                                  "custodian",
                                                  "source_file",
                                                  "folder",
                                                  "email_id",
                                                  "message_id",
                                                  "in_reply_to",
                                                  "date_sent",
                                                  "date_sent_offset",
                                                  "from",
                                                  "to",
                                                  "cc",
                                                  "bcc",
                                                  "subject",
                                                  "attachment_names",
                                                  "attachment_sha256",
                                                  "file_name",
                                                  "file_size",
                                                  "sha256",
                                                  "md5",
                                                  "thread_id",
                                                  "parent_control_number",
                                                  "link_method",
                                                  "link_confidence"};
  return fields;
}

Manifest build_manifest(std::span<const ThreadNode* const> roots, const ControlNumbering& numbering,
                        std::string_view custodian) {
  Manifest m;
  std::vector<Item> items;
  for (const ThreadNode* root : roots) {
    if (!root) continue;
    ++m.threads;
    const std::string thread_id = root->get_thread_id();
    // An explicit stack instead of recursion, so a very long reply chain cannot exhaust the call
    // stack.
    std::vector<const ThreadNode*> stack{root};
    while (!stack.empty()) {
      const ThreadNode* n = stack.back();
      stack.pop_back();
      items.push_back({n, thread_id, items.size()});
      // Pushed last to first, so the first child is popped next and its whole branch is listed
      // before its siblings. This fixes the thread order that Item::order records.
      for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) stack.push_back(*c);
    }
  }
  // Numbered items by number, then the unnumbered ones as the threads list them.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const auto& na = a.node->event->control_number;
    const auto& nb = b.node->event->control_number;
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    // Reached when both items lack a number or share one, so the result is the same on each run
    // over the same threads.
    return a.order < b.order;
  });

  for (const Item& item : items) {
    const EventRecord& e = *item.node->event;
    const std::string number = control_number_text(numbering, e.control_number);
    const std::size_t count = e.attachments.size();
    const Location where = location_of(e);
    ++m.messages;
    if (!e.sha256) ++m.without_hashes;
    if (!e.control_number) ++m.without_control_numbers;
    if (where.folder.empty()) ++m.without_folder;

    Row row(kFieldCount);
    row[kControlNumber] = number;
    row[kItemType] = "message";
    row[kFamilyFirst] = number;
    // The family runs from the message to its last attachment: "ABC000042" with three attachments
    // ends at "ABC000042.003". Without attachments, or without a number, first and last are the
    // same text.
    row[kFamilyLast] =
        number.empty() || count == 0 ? number : number + attachment_suffix(count, count);
    row[kCustodian] = std::string(custodian);
    row[kSourceFile] = where.source_file;
    row[kFolder] = where.folder;
    row[kEmailId] = e.id.value_or("");
    row[kMessageId] = e.threading.message_id.value_or("");
    row[kInReplyTo] = e.threading.in_reply_to.value_or("");
    // The timestamp stands in only when the event has no sent_at. If the chosen text cannot be
    // parsed, both date columns stay empty.
    auto [utc, offset] = sent_utc(e.sent_at ? e.sent_at : e.timestamp);
    row[kDateSent] = std::move(utc);
    row[kDateSentOffset] = std::move(offset);
    row[kFrom] = sender_text(e.sender);
    row[kTo] = people_text(e.to);
    row[kCc] = people_text(e.cc);
    row[kBcc] = people_text(e.bcc);
    row[kSubject] = e.subject;
    for (const AttachmentRecord& a : e.attachments) {
      if (!row[kAttachmentNames].empty()) {
        row[kAttachmentNames] += "; ";
        row[kAttachmentSha256] += "; ";
      }
      row[kAttachmentNames] += a.filename;
      row[kAttachmentSha256] += a.sha256.value_or("");
    }
    row[kSha256] = e.sha256.value_or("");
    row[kMd5] = e.md5.value_or("");
    row[kThreadId] = item.thread_id;
    // A root has no parent and leaves the column empty, as does a reply whose parent was never
    // numbered.
    if (item.node->parent)
      row[kParentControlNumber] =
          control_number_text(numbering, item.node->parent->event->control_number);
    row[kLinkMethod] = std::string(connection_method_text(item.node->connection_method));
    row[kLinkConfidence] = confidence_text(item.node->connection_confidence);
    normalise(row);
    // Copied after normalising, so the attachments inherit the cleaned values. A reference into
    // m.rows would not do, as adding the attachment rows may move the vector's storage.
    const Row message = row;
    m.rows.push_back(std::move(row));

    for (std::size_t i = 0; i < count; ++i) {
      const AttachmentRecord& a = e.attachments[i];
      Row r(kFieldCount);
      // Attachments count from one, so the first is ".001". Under an unnumbered message they stay
      // unnumbered too, since a bare suffix would name nothing.
      r[kControlNumber] = number.empty() ? number : number + attachment_suffix(i + 1, count);
      r[kItemType] = "attachment";
      r[kAttachedTo] = number;
      // Only what places the attachment in its family, source and thread is repeated. Sender,
      // dates, subject and link fields stay empty and are found through attached_to.
      for (Field f : {kFamilyFirst, kFamilyLast, kCustodian, kSourceFile, kFolder, kEmailId,
                      kMessageId, kThreadId})
        r[f] = message[f];
      r[kFileName] = a.filename;
      // An unknown size is left empty, so that it differs from a file of 0 bytes.
      r[kFileSize] = a.size ? std::to_string(*a.size) : std::string();
      r[kSha256] = a.sha256.value_or("");
      normalise(r);
      m.rows.push_back(std::move(r));
      ++m.attachments;
    }
  }
  // Hashed last, when order and values are final.
  m.rows_sha256 = sha256_hex(rows_digest_text(m.rows));
  return m;
}

namespace {

// A JSON string as a compact serialiser writes it (nlohmann's and Python's json.dumps with
// ensure_ascii off agree): the short escapes, \u00XX for the other control characters, and
// everything else as itself.
void append_json_string(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : v) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the test
    // below 0x20; unsigned, they are copied as they are.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// A row of a and b becomes ["a","b"] and a line feed, with no blanks between. This text is what
// rows_sha256 covers, so any change to it, even in spacing, gives unchanged rows a different hash.
std::string rows_digest_text(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    out += '[';
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, r[i]);
    }
    out += "]\n";
  }
  return out;
}

// Gives 64 lower-case hex digits, or an empty text if the digest fails, so callers must not take
// an empty result for a hash.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The whole file is held in memory while it is hashed. One that cannot be opened gives nullopt; an
// empty one gives the hash of no bytes.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return sha256_hex(bytes.str());
}

// The one list of header entries for both forms, in output order. The lines on missing hashes,
// numbers and folders appear only when their count is not zero.
std::vector<std::pair<std::string, std::string>> header_lines(const Manifest& m,
                                                              const ManifestHeader& h) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("program", std::string("Selvarin ") + kProgramVersion);
  out.emplace_back("snapshot_sha256", h.snapshot_sha256);
  out.emplace_back("indexed_at", h.indexed_at);
  out.emplace_back("custodian", h.custodian);
  if (h.sources.is_array() && !h.sources.empty()) {
    for (const Json& s : h.sources) {
      if (!s.is_object()) continue;
      // A missing or null key gives an empty text, so the labels stay in place. Values that are
      // not strings are written as JSON: a size of 2048 becomes "2048".
      const auto text = [&](const char* key) {
        const auto it = s.find(key);
        if (it == s.end() || it->is_null()) return std::string();
        return it->is_string() ? it->get<std::string>() : it->dump();
      };
      out.emplace_back("source", text("path") + " | size " + text("size") + " | modified " +
                                     text("modified") + " | sha256 " + text("sha256"));
    }
  } else {
    out.emplace_back("source", "not recorded in this snapshot; run a full index");
  }
  out.emplace_back("exported_by", h.exported_by);
  out.emplace_back("exported_at", h.exported_at);
  out.emplace_back("query", h.query);
  out.emplace_back("threads", std::to_string(m.threads));
  out.emplace_back("rows", std::to_string(m.rows.size()) + " (" + std::to_string(m.messages) +
                               " messages, " + std::to_string(m.attachments) + " attachments)");
  if (m.without_hashes)
    out.emplace_back("hashes", "not recorded for " + std::to_string(m.without_hashes) +
                                   " messages; run a full index");
  if (m.without_control_numbers)
    out.emplace_back("control_numbers",
                     "not assigned for " + std::to_string(m.without_control_numbers) +
                         " messages, listed in thread order after the numbered ones; run a full "
                         "index");
  if (m.without_folder)
    out.emplace_back("folders", "not known for " + std::to_string(m.without_folder) +
                                    " messages (items of PST and OST files)");
  out.emplace_back("rows_sha256", m.rows_sha256);
  out.emplace_back("rows_sha256_of",
                   "each row as a compact JSON array of its field texts and a line feed, in "
                   "control-number order; the DAT values, without the CSV's formula apostrophes");
  return out;
}

namespace {

// Spreadsheets run a cell that starts with a formula sign (the full-width forms too); such a
// cell gets a leading apostrophe, as the page's CSV exports do, since mail text is not trusted.
bool starts_formula(std::string_view t) {
  if (t.empty()) return false;
  if (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r')
    return true;
  // These signs take three bytes each in UTF-8, so they are compared as prefixes and not as single
  // characters.
  for (std::string_view wide : {"\xEF\xBC\x9D", "\xEF\xBC\x8B", "\xEF\xBC\x8D", "\xEF\xBC\xA0"})
    if (t.starts_with(wide)) return true;
  return false;
}

// Each cell is quoted, so commas and line feeds need no test. A quote is doubled, and =1+1 is
// written as "'=1+1". The apostrophe exists only in this output and must come off before a row is
// checked against rows_sha256.
void append_csv_cell(std::string& out, std::string_view v) {
  out += '"';
  if (starts_formula(v)) out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_row(std::string& out, const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    append_csv_cell(out, row[i]);
  }
  // Rows end in CR LF, while a break inside a normalised cell is a lone line feed.
  out += "\r\n";
}

// Inside a field U+00FE (the quote) is doubled, a U+00AE of the text is written after a U+00FE
// so that it is not read as a line break, and a line break is U+00AE.
void append_dat_row(std::string& out, const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Written without an escape, which is sound because normalise has already turned any U+0014 in
    // the values into a blank.
    if (i) out += kDatSeparator;
    out += kDatQuote;
    const std::string_view v = row[i];
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (v.substr(k).starts_with(kDatQuote)) {
        out += kDatQuote;
        out += kDatQuote;
        // The character takes two bytes; this skips the second, and the loop's own step the first.
        ++k;
      } else if (v.substr(k).starts_with(kDatNewline)) {
        out += kDatQuote;
        out += kDatNewline;
        ++k;
      } else if (v[k] == '\n') {
        out += kDatNewline;
      } else {
        out += v[k];
      }
    }
    out += kDatQuote;
  }
  out += "\r\n";
}

}  // namespace

// Byte order mark, header entries as two-cell rows, an empty line, field names, then the rows.
// Header values pass through the same cell writer, so a query that starts with = gets its
// apostrophe too.
std::string manifest_csv(const Manifest& m, const ManifestHeader& h) {
  std::string out(kBom);
  for (const auto& [name, value] : header_lines(m, h)) append_csv_row(out, {"# " + name, value});
  out += "\r\n";
  append_csv_row(out, manifest_fields());
  for (const Row& r : m.rows) append_csv_row(out, r);
  return out;
}

std::string manifest_dat(const Manifest& m) {
  std::string out(kBom);
  append_dat_row(out, manifest_fields());
  for (const Row& r : m.rows) append_dat_row(out, r);
  return out;
}

std::string manifest_dat_header(const Manifest& m, const ManifestHeader& h) {
  std::string out(kBom);
  for (const auto& [name, value] : header_lines(m, h)) {
    out += name + ": ";
    // The side file holds one entry to a line, so a break inside a value becomes a blank;
    // otherwise its remainder would look like an entry of its own.
    for (char c : value) out += c == '\r' || c == '\n' ? ' ' : c;
    out += "\r\n";
  }
  return out;
}

// Only the last extension is replaced: "out/list.dat" gives "out/list.header.txt".
std::filesystem::path dat_header_path(const std::filesystem::path& dat_file) {
  std::filesystem::path p = dat_file;
  p.replace_extension(".header.txt");
  return p;
}

void write_manifest(const std::filesystem::path& file, ManifestForm form, const Manifest& m,
                    const ManifestHeader& h) {
  if (form == ManifestForm::kCsv) {
    write_file_atomically(file, manifest_csv(m, h));
    return;
  }
  // The side file first: a DAT file is never left without the header that names it.
  write_file_atomically(dat_header_path(file), manifest_dat_header(m, h));
  write_file_atomically(file, manifest_dat(m));
}

// Names the effective user, the one whose rights the process runs with, as "user@host". An account
// without a name gives its numeric id, and a host name that cannot be read is left off.
std::string export_account() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) user = pw->pw_name;
  if (user.empty()) user = std::to_string(::geteuid());
  // Zero-filled, with the last byte kept out of gethostname's reach, so a host name cut to fit
  // still ends in a null.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) user += std::string("@") + host;
  return user;
}

std::string utc_now_text() {
  return utc_text(static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace kivrel::custody

namespace kivrel::custody {

// Takes the first text that is not empty: the mailbox's owner_address, its account_name, then the
// snapshot's source_mailbox. Missing keys and values of other types count as empty, so the result
// may be empty.
std::string custodian_of(const nlohmann::ordered_json& config,
                         const nlohmann::ordered_json& export_metadata) {
  const auto text = [](const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return std::string();
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (config.is_object()) {
    if (const auto mailbox = config.find("mailbox"); mailbox != config.end()) {
      for (const char* key : {"owner_address", "account_name"})
        if (std::string v = text(*mailbox, key); !v.empty()) return v;
    }
  }
  return text(export_metadata, "source_mailbox");
}

// Metadata of the wrong type is passed over and leaves its field at the default. The query is not
// set here, so the caller fills it in. The export time is the moment of this call, not of the
// later write.
ManifestHeader header_from_snapshot(const nlohmann::ordered_json& export_metadata,
                                    std::string snapshot_sha256, std::string custodian) {
  ManifestHeader h;
  h.snapshot_sha256 = std::move(snapshot_sha256);
  h.custodian = std::move(custodian);
  if (export_metadata.is_object()) {
    if (const auto t = export_metadata.find("export_time");
        t != export_metadata.end() && t->is_string())
      h.indexed_at = t->get<std::string>();
    if (const auto s = export_metadata.find("source_files");
        s != export_metadata.end() && s->is_array())
      h.sources = *s;
  }
  h.exported_by = export_account();
  h.exported_at = utc_now_text();
  return h;
}

}  // namespace kivrel::custody
