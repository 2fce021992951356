// PST and OST files through libpff. Each source owns its own file handle (libpff gives errors
// when one handle is shared by threads); sources belong to one Application, hence one thread.

#include <libpff.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "foundation/digest.h"
#include "foundation/unicode_text.h"
#include "outlook/display.h"
#include "outlook/encoded_words.h"
#include "outlook/evidence.h"
#include "outlook/message_content.h"
#include "outlook/mime_reader.h"
#include "outlook/source_common.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace {

namespace fs = std::filesystem;

// MAPI property ids read here.
enum : std::uint32_t {
  // These are bare property ids without a value type. find_entry accepts any type, so one id finds
  // a text property whichever string type it is stored in.
  kMessageClass = 0x001A,
  kTransportHeaders = 0x007D,
  kBody = 0x1000,
  kSubject = 0x0037,
  kClientSubmitTime = 0x0039,
  kConversationIndex = 0x0071,
  kSenderName = 0x0C1A,
  kSenderAddressType = 0x0C1E,
  kSenderEmail = 0x0C1F,
  kRecipientType = 0x0C15,
  kDeliveryTime = 0x0E06,
  kAttachSize = 0x0E20,
  kRecordKey = 0x0FF9,
  kBodyHtml = 0x1013,
  kMessageId = 0x1035,
  kReferences = 0x1039,
  kInReplyTo = 0x1042,
  kDisplayName = 0x3001,
  kAddressType = 0x3002,
  kEmailAddress = 0x3003,
  kAttachFilename = 0x3704,
  kAttachLongFilename = 0x3707,
  kIpmSubtreeEntryId = 0x35E0,
  kSmtpAddress = 0x39FE,
  kSenderSmtpAddress = 0x5D01,
};

// Owns the error object that libpff allocates through &e. Copying is deleted because two owners
// would free it twice.
struct PffError {
  libpff_error_t* e = nullptr;
  PffError() = default;
  PffError(const PffError&) = delete;
  PffError& operator=(const PffError&) = delete;
  ~PffError() {
    if (e) libpff_error_free(&e);
  }
  // Trailing line ends and blanks are cut so the text fits at the end of a one-line message.
  std::string text() const {
    if (!e) return "unknown libpff error";
    char buf[512];
    if (libpff_error_sprint(e, buf, sizeof buf) <= 0) return "unknown libpff error";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};

// Owns one libpff item. Getters fill p through its address, so loops declare a fresh PffItem for
// each pass and the item is released when the pass ends, also on continue or a throw.
struct PffItem {
  libpff_item_t* p = nullptr;
  PffItem() = default;
  PffItem(const PffItem&) = delete;
  PffItem& operator=(const PffItem&) = delete;
  ~PffItem() {
    if (p) libpff_item_free(&p, nullptr);
  }
};

struct PffRecordSet {
  libpff_record_set_t* p = nullptr;
  ~PffRecordSet() {
    if (p) libpff_record_set_free(&p, nullptr);
  }
};

struct PffEntry {
  libpff_record_entry_t* p = nullptr;
  ~PffEntry() {
    if (p) libpff_record_entry_free(&p, nullptr);
  }
};

// Takes the error by reference, so the caller's PffError still owns it while its text is copied
// into the exception.
[[noreturn]] void fail(const std::string& what, const PffError& err) {
  throw OutlookError(hresult::kCorruptData, what + ": " + err.text());
}

// Looks up one property in record set set_index of an item.
bool find_entry(libpff_item_t* item, int set_index, std::uint32_t type, PffEntry& out) {
  PffRecordSet set;
  if (libpff_item_get_record_set_by_index(item, set_index, &set.p, nullptr) != 1) return false;
  // The value type passed as 0 sets no limit, because the flag asks for a match on any type.
  return libpff_record_set_get_entry_by_type(
             set.p, type, 0, &out.p, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, nullptr) == 1;
}

// Returns nullopt when the property is absent or cannot be converted, and an empty string when it
// is there but has no size. libpff counts the closing zero byte in the size, so "Re" is read as 3
// bytes and cut back to 2. The cut also drops everything after an embedded zero.
std::optional<std::string> get_string(libpff_item_t* item, std::uint32_t type, int set_index = 0) {
  PffEntry e;
  if (!find_entry(item, set_index, type, e)) return std::nullopt;
  std::size_t size = 0;
  if (libpff_record_entry_get_data_as_utf8_string_size(e.p, &size, nullptr) != 1 || size == 0)
    return std::string();
  std::string s(size, '\0');
  if (libpff_record_entry_get_data_as_utf8_string(e.p, reinterpret_cast<std::uint8_t*>(s.data()),
                                                  size, nullptr) != 1)
    return std::nullopt;
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Unlike get_string, this keeps the bytes exactly, zeros included. A property of size 0 gives an
// empty value, not nullopt.
std::optional<Bytes> get_binary(libpff_item_t* item, std::uint32_t type, int set_index = 0) {
  PffEntry e;
  if (!find_entry(item, set_index, type, e)) return std::nullopt;
  std::size_t size = 0;
  if (libpff_record_entry_get_data_size(e.p, &size, nullptr) != 1) return std::nullopt;
  Bytes b(size);
  if (size && libpff_record_entry_get_data(e.p, b.data(), size, nullptr) != 1) return std::nullopt;
  return b;
}

// Turns a FILETIME, which counts 100-nanosecond ticks since 1601, into whole Unix seconds:
// 116444736000000000 / 10000000 - 11644473600 = 0, the start of 1970. Fractions of a second are
// dropped, and a stored 0 counts as no time.
std::optional<std::int64_t> get_time(libpff_item_t* item, std::uint32_t type) {
  PffEntry e;
  if (!find_entry(item, 0, type, e)) return std::nullopt;
  std::uint64_t ft = 0;
  if (libpff_record_entry_get_data_as_filetime(e.p, &ft, nullptr) != 1 || ft == 0)
    return std::nullopt;
  return static_cast<std::int64_t>(ft / 10000000ull) - 11644473600ll;
}

// set_index matters for tables such as the recipients, where each row is a record set of its own.
std::optional<std::uint32_t> get_u32(libpff_item_t* item, std::uint32_t type, int set_index = 0) {
  PffEntry e;
  if (!find_entry(item, set_index, type, e)) return std::nullopt;
  std::uint32_t v = 0;
  if (libpff_record_entry_get_data_as_32bit_integer(e.p, &v, nullptr) != 1) return std::nullopt;
  return v;
}

// Item classes by message class prefix, longest first where they overlap.
int class_of(const std::string& message_class) {
  static const std::pair<const char*, int> kClasses[] = {
      {"ipm.note", item_class::kMail},
      {"ipm.schedule.meeting", item_class::kMeetingRequest},
      {"ipm.appointment", item_class::kAppointment},
      {"ipm.contact", item_class::kContact},
      {"ipm.distlist", item_class::kDistributionList},
      {"ipm.task", item_class::kTask},
      {"ipm.stickynote", item_class::kNote},
      {"ipm.activity", item_class::kJournal},
      {"ipm.post", item_class::kPost},
      {"report.", item_class::kReport},
  };
  // Matching ignores case and tests prefixes: "IPM.Note.SMIME" is mail and "REPORT.IPM.Note.NDR"
  // is a report. An empty class counts as mail, an unknown one as a post.
  std::string low = unicode::lower(message_class);
  if (low.empty()) return item_class::kMail;
  for (auto& [prefix, cls] : kClasses)
    if (low.rfind(prefix, 0) == 0) return cls;
  return item_class::kPost;
}

// Exchange's internal addresses start with "/o="; they are not usable as mail addresses, so
// callers look for an SMTP address beside them.
bool is_x500(const std::string& address) {
  return address.size() > 3 && unicode::iequals(address.substr(0, 3), "/o=");
}

// One open file, shared by the source and its folders through shared_ptr, so the handle closes
// only after the last of them is gone.
class PstFile {
 public:
  // Throws when the file cannot be opened. A message store that cannot be read is no error: the
  // name then stays empty and the subtree id 0, and PstSource has fallbacks for both.
  explicit PstFile(const std::string& path) {
    PffError err;
    if (libpff_file_initialize(&file_, &err.e) != 1) fail("Cannot open " + path, err);
    if (libpff_file_open(file_, path.c_str(), LIBPFF_OPEN_READ, &err.e) != 1) {
      // The destructor does not run when a constructor throws, so the handle must be freed here.
      libpff_file_free(&file_, nullptr);
      fail("The file " + path + " could not be opened", err);
    }
    PffItem store;
    if (libpff_file_get_message_store(file_, &store.p, nullptr) == 1) {
      // Only a key of exactly 16 bytes is taken, since the layout of entry ids depends on that
      // length.
      if (auto key = get_binary(store.p, kRecordKey); key && key->size() == 16) record_key_ = *key;
      display_name_ = get_string(store.p, kDisplayName).value_or("");
      // An entry id is 4 flag bytes, the 16-byte record key and the 4-byte node id, so the node id
      // starts at byte 20.
      if (auto sub = get_binary(store.p, kIpmSubtreeEntryId); sub && sub->size() >= 24)
        std::memcpy(&ipm_subtree_, sub->data() + 20, 4);
    }
    // Keeps the key 16 bytes long in every case; entry_id and the comparison in PstSource::find
    // rely on it.
    if (record_key_.empty()) record_key_.assign(16, 0);
  }
  ~PstFile() {
    libpff_file_close(file_, nullptr);
    libpff_file_free(&file_, nullptr);
  }
  PstFile(const PstFile&) = delete;
  PstFile& operator=(const PstFile&) = delete;

  // The item with this node id, or false.
  bool item(std::uint32_t id, PffItem& out) const {
    return libpff_file_get_item_by_identifier(file_, id, &out.p, nullptr) == 1;
  }
  libpff_file_t* handle() const { return file_; }
  const Bytes& record_key() const { return record_key_; }
  const std::string& display_name() const { return display_name_; }
  std::uint32_t ipm_subtree() const { return ipm_subtree_; }

  // Builds 4 zero bytes, the record key and the node id with its low byte first, 24 bytes or 48
  // hex digits. Node 0x00200024 ends as 24002000. PstSource::find takes the same layout apart, so
  // both must change together.
  std::string entry_id(std::uint32_t node) const {
    Bytes b(4, 0);
    b.insert(b.end(), record_key_.begin(), record_key_.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(node >> (8 * i)));
    return hex_upper(b.data(), b.size());
  }

 private:
  libpff_file_t* file_ = nullptr;
  Bytes record_key_;
  std::string display_name_;
  std::uint32_t ipm_subtree_ = 0;
};

// Gives 0 when libpff cannot tell the id.
std::uint32_t identifier(libpff_item_t* item) {
  std::uint32_t id = 0;
  libpff_item_get_identifier(item, &id, nullptr);
  return id;
}

// The size includes the closing zero byte, which the last resize removes. An unreadable name comes
// back empty, and callers list the folder anyway.
std::string folder_name(libpff_item_t* folder) {
  std::size_t size = 0;
  if (libpff_folder_get_utf8_name_size(folder, &size, nullptr) != 1 || size == 0) return {};
  std::string s(size, '\0');
  if (libpff_folder_get_utf8_name(folder, reinterpret_cast<std::uint8_t*>(s.data()), size,
                                  nullptr) != 1)
    return {};
  s.resize(std::strlen(s.c_str()));
  return s;
}

// An attachment's data bytes; nothing for one without a byte stream (an embedded message, an
// OLE object, a reference) or whose data cannot be read.
std::optional<std::string> attachment_bytes(libpff_item_t* att) {
  int type = 0;
  if (libpff_attachment_get_type(att, &type, nullptr) != 1 || type != LIBPFF_ATTACHMENT_TYPE_DATA)
    return std::nullopt;
  size64_t size = 0;
  if (libpff_attachment_get_data_size(att, &size, nullptr) != 1) return std::nullopt;
  // The whole attachment is held in memory, because the hash and the canonical form need all of
  // it.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size == 0) return bytes;
  // A successful seek returns the new offset, so success is 0 here and not the 1 that other libpff
  // calls return.
  if (libpff_attachment_data_seek_offset(att, 0, SEEK_SET, nullptr) != 0) return std::nullopt;
  std::size_t got = 0;
  // A read may deliver less than asked, so the loop goes on until the announced size is reached.
  // If the data ends early the result is nullopt, so no hash is taken over part of an attachment.
  while (got < bytes.size()) {
    const ssize_t n = libpff_attachment_data_read_buffer(
        att, reinterpret_cast<std::uint8_t*>(bytes.data() + got), bytes.size() - got, nullptr);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The canonical form a PST message's hashes are taken over (README, "Message hashes"): fixed
// fields in a fixed order, each with its length, from the properties as stored.
std::string canonical_head(libpff_item_t* m) {
  // Labels, order and fallbacks are part of the hashed text: changing any of them changes the
  // hashes of all messages. Absent properties are written as empty fields, and the subject goes in
  // with the prefix mark that read_message strips from its own copy.
  std::string out = "kivrel-pst-canonical-1\n";
  append_field(out, "transport-headers", get_string(m, kTransportHeaders).value_or(""));
  append_field(out, "subject", get_string(m, kSubject).value_or(""));
  append_field(out, "sender-name", get_string(m, kSenderName).value_or(""));
  append_field(out, "sender-address", get_string(m, kSenderEmail).value_or(""));
  const auto sent = get_time(m, kClientSubmitTime);
  append_field(out, "submit-time", sent ? std::to_string(*sent) : std::string());
  append_field(out, "message-id", get_string(m, kMessageId).value_or(""));
  return out;
}

// Fills two things side by side: d, with values tidied for use, and canonical, with the properties
// as stored. Tidying steps must not leak into canonical, or the hashes would depend on them.
MessageData read_message(libpff_item_t* m) {
  MessageData d;
  std::string canonical = canonical_head(m);
  d.klass = class_of(get_string(m, kMessageClass).value_or(""));
  std::string subject = get_string(m, kSubject).value_or("");
  // A stored subject starts with 0x01 and a length byte that mark its prefix ("Re: ").
  if (subject.size() >= 2 && subject[0] == '\x01') subject.erase(0, 2);
  d.subject = subject;
  d.sender_name = get_string(m, kSenderName).value_or("");
  d.sender_address = get_string(m, kSenderEmail).value_or("");
  // Type "EX" or a "/o=" address marks an Exchange sender. The SMTP address replaces it when the
  // message carries one; otherwise the Exchange address stays.
  if (unicode::iequals(get_string(m, kSenderAddressType).value_or(""), "EX") ||
      is_x500(d.sender_address))
    if (auto smtp = get_string(m, kSenderSmtpAddress); smtp && !smtp->empty())
      d.sender_address = *smtp;
  d.sent_on = get_time(m, kClientSubmitTime);
  d.received_time = get_time(m, kDeliveryTime);
  d.message_id = get_string(m, kMessageId);
  d.in_reply_to = get_string(m, kInReplyTo);
  d.references = get_string(m, kReferences);
  d.conversation_index = get_binary(m, kConversationIndex);
  // Blank ids become absent, since to_eml writes a Message-ID line whenever the value is set.
  for (auto* o : {&d.message_id, &d.in_reply_to, &d.references})
    if (*o && unicode::trim_ascii(**o).empty()) o->reset();

  // Plain text is preferred. The HTML body is converted only when there is no plain text body or
  // its size is 0.
  std::size_t size = 0;
  if (libpff_message_get_plain_text_body_size(m, &size, nullptr) == 1 && size > 0) {
    std::string body(size, '\0');
    if (libpff_message_get_plain_text_body(m, reinterpret_cast<std::uint8_t*>(body.data()), size,
                                           nullptr) == 1) {
      body.resize(std::strlen(body.c_str()));
      d.body = to_utf8(body, "");
    }
  } else if (auto html = get_binary(m, kBodyHtml)) {
    d.body = html_to_text(to_utf8(std::string(html->begin(), html->end()), ""));
  }

  // All recipients sit in one libpff item with one record set per recipient, so i is passed on as
  // the record set index. If the count fails, n stays 0 and the list is empty.
  PffItem recipients;
  if (libpff_message_get_recipients(m, &recipients.p, nullptr) == 1) {
    int n = 0;
    libpff_item_get_number_of_record_sets(recipients.p, &n, nullptr);
    for (int i = 0; i < n; ++i) {
      AddressData a;
      a.name = get_string(recipients.p, kDisplayName, i).value_or("");
      a.address = get_string(recipients.p, kEmailAddress, i).value_or("");
      if (unicode::iequals(get_string(recipients.p, kAddressType, i).value_or(""), "EX") ||
          is_x500(a.address))
        if (auto smtp = get_string(recipients.p, kSmtpAddress, i); smtp && !smtp->empty())
          a.address = *smtp;
      a.type = static_cast<int>(get_u32(recipients.p, kRecipientType, i).value_or(kRecipientTo));
      // Reads the stored values again instead of using a, whose address may have been replaced by
      // the SMTP one. A missing type is written as 1.
      append_field(canonical, "recipient",
                   std::to_string(get_u32(recipients.p, kRecipientType, i).value_or(1)) + "\t" +
                       get_string(recipients.p, kDisplayName, i).value_or("") + "\t" +
                       get_string(recipients.p, kEmailAddress, i).value_or(""));
      d.recipients.push_back(std::move(a));
    }
  }
  // Takes the stored property and not d.body, which may have been made from the HTML.
  append_field(canonical, "plain-body", get_string(m, kBody).value_or(""));
  {
    const auto html = get_binary(m, kBodyHtml);
    append_field(canonical, "html-body",
                 html ? std::string_view(reinterpret_cast<const char*>(html->data()), html->size())
                      : std::string_view());
  }

  int attachments = 0;
  if (libpff_message_get_number_of_attachments(m, &attachments, nullptr) == 1) {
    for (int i = 0; i < attachments; ++i) {
      PffItem att;
      // An attachment that cannot be opened is left out of both the list and the canonical form.
      // The free function read_content skips the same ones, which keeps the two lists aligned.
      if (libpff_message_get_attachment(m, i, &att.p, nullptr) != 1) continue;
      AttachmentData a;
      // The long name is preferred, then the short one, then the display name; the name stays
      // empty if none is set.
      a.file_name = get_string(att.p, kAttachLongFilename).value_or("");
      if (a.file_name.empty()) a.file_name = get_string(att.p, kAttachFilename).value_or("");
      if (a.file_name.empty()) a.file_name = get_string(att.p, kDisplayName).value_or("");
      // The length of the data stream is used when there is one. Otherwise the stored size
      // property stands in, or 0 without it.
      size64_t data_size = 0;
      if (libpff_attachment_get_data_size(att.p, &data_size, nullptr) == 1 && data_size > 0)
        a.size = static_cast<std::int64_t>(data_size);
      else
        a.size = get_u32(att.p, kAttachSize).value_or(0);
      // Without readable bytes sha256 is not set, but an empty field is still appended, so the
      // canonical form shows that the attachment exists.
      const std::optional<std::string> bytes = attachment_bytes(att.p);
      if (bytes) a.sha256 = digest::sha256_hex(*bytes);
      append_field(canonical, "attachment", bytes ? std::string_view(*bytes) : std::string_view());
      d.attachments.push_back(std::move(a));
    }
  }
  // Must come after the last append_field, since the finished canonical text is handed over here.
  set_evidence(d, canonical);
  return d;
}

// What a reader of the message sees: the transport headers the item keeps (none for mail
// that never crossed a transport), the text, the HTML part and the data attachments' bytes.
MessageContent read_content(libpff_item_t* m) {
  MessageContent c;
  c.source_kind = "pst";
  if (auto h = get_string(m, kTransportHeaders)) c.headers = parse_header_block(*h);
  // Runs the full reading, hashes included, so that body and attachment names match what load
  // gives.
  MessageData d = read_message(m);
  c.text = d.body;
  if (auto html = get_binary(m, kBodyHtml)) {
    c.html = to_utf8(std::string(html->begin(), html->end()), "");
    std::size_t size = 0;
    // Repeats the condition under which read_message falls back to HTML, so the flag tells that
    // c.text was converted from c.html.
    c.text_from_html = libpff_message_get_plain_text_body_size(m, &size, nullptr) != 1 || size == 0;
  }
  int attachments = 0;
  if (libpff_message_get_number_of_attachments(m, &attachments, nullptr) != 1) attachments = 0;
  // The attachments read_message lists, in its order: those the table lets us open.
  std::size_t listed = 0;
  for (int i = 0; i < attachments && listed < d.attachments.size(); ++i) {
    PffItem att;
    if (libpff_message_get_attachment(m, i, &att.p, nullptr) != 1) continue;
    AttachmentContent a;
    a.file_name = d.attachments[listed++].file_name;
    int type = 0;
    size64_t size = 0;
    if (libpff_attachment_get_type(att.p, &type, nullptr) != 1 ||
        type != LIBPFF_ATTACHMENT_TYPE_DATA) {
      // An attached Outlook item or a link: no bytes of a file to give.
      a.has_bytes = false;
    } else if (libpff_attachment_get_data_size(att.p, &size, nullptr) == 1 && size > 0 &&
               libpff_attachment_data_seek_offset(att.p, 0, SEEK_SET, nullptr) == 0) {
      // The buffer is limited to kMaxMessageContentBytes, however large the attachment says it is,
      // and is then cut to the bytes actually read.
      a.bytes.resize(static_cast<std::size_t>(std::min<size64_t>(size, kMaxMessageContentBytes)));
      const ssize_t n = libpff_attachment_data_read_buffer(
          att.p, reinterpret_cast<std::uint8_t*>(a.bytes.data()), a.bytes.size(), nullptr);
      if (n < 0) a.has_bytes = false;
      a.bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    c.attachments.push_back(std::move(a));
  }
  return c;
}

// A plain RFC 5322 rendering of a PST message, for the desktop's mail viewer.
std::string to_eml(const MessageData& d) {
  // The time is broken down in UTC, which is why the fixed "+0000" is right whatever the local
  // time zone.
  auto date = [](std::int64_t t) {
    char buf[64];
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return std::string(buf);
  };
  // The address stands alone when the name is empty or merely repeats it; otherwise the name is
  // put in quotes before the address in angle brackets.
  auto addr = [](const std::string& name, const std::string& a) {
    return name.empty() || name == a ? a : "\"" + name + "\" <" + a + ">";
  };
  std::string out = "From: " + addr(d.sender_name, d.sender_address) + "\n";
  // Recipients of other types get no header line, and a list without entries writes no line at
  // all.
  for (int type : {kRecipientTo, kRecipientCc}) {
    std::string list;
    for (auto& r : d.recipients)
      if (r.type == type) list += (list.empty() ? "" : ", ") + addr(r.name, r.address);
    if (!list.empty()) out += (type == kRecipientTo ? "To: " : "Cc: ") + list + "\n";
  }
  out += "Subject: " + d.subject + "\n";
  if (d.sent_on) out += "Date: " + date(*d.sent_on) + "\n";
  if (d.message_id) out += "Message-ID: " + *d.message_id + "\n";
  // The second line break at the end is the empty line that separates headers from body. The
  // charset matches the body, which is passed on as UTF-8 without further encoding.
  out +=
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
      "8bit\n\n";
  out += d.body;
  return out;
}

// Keeps only the node id and a share of the file, and opens the libpff item anew for each
// operation, so no item stays open between calls.
class PstFolder : public BasicFolder, public ContentReader {
 public:
  PstFolder(std::string name, std::shared_ptr<PstFile> file, std::uint32_t id,
            SourceOptions options)
      : BasicFolder(std::move(name)),
        file_(std::move(file)),
        id_(id),
        options_(std::move(options)) {}

  const std::vector<std::shared_ptr<SourceFolder>>& children() override {
    // The subfolders are read on the first call and kept. One that cannot be opened is skipped; a
    // failed count is treated as none.
    if (!children_listed_) {
      children_listed_ = true;
      PffItem self;
      if (!file_->item(id_, self))
        throw OutlookError(hresult::kCorruptData, "The folder cannot be read.");
      int n = 0;
      if (libpff_folder_get_number_of_sub_folders(self.p, &n, nullptr) != 1) n = 0;
      for (int i = 0; i < n; ++i) {
        PffItem sub;
        if (libpff_folder_get_sub_folder(self.p, i, &sub.p, nullptr) != 1) continue;
        add_child(
            std::make_shared<PstFolder>(folder_name(sub.p), file_, identifier(sub.p), options_));
      }
    }
    return BasicFolder::children();
  }

  // Lists only ids on the first call, which keeps listing a large folder cheap. Dates are filled
  // in by scan_dates, and message contents are read by load.
  const std::vector<MessageRef>& messages() override {
    if (listed_) return refs_;
    listed_ = true;
    PffItem self;
    if (!file_->item(id_, self))
      throw OutlookError(hresult::kCorruptData, "The folder cannot be read.");
    int n = 0;
    if (libpff_folder_get_number_of_sub_messages(self.p, &n, nullptr) != 1) n = 0;
    for (int i = 0; i < n; ++i) {
      PffItem m;
      if (libpff_folder_get_sub_message(self.p, i, &m.p, nullptr) != 1) continue;
      MessageRef r;
      r.node_id = identifier(m.p);
      r.entry_id = file_->entry_id(r.node_id);
      refs_.push_back(std::move(r));
    }
    return refs_;
  }

  void scan_dates() override {
    // Fills refs_ first; on an unlisted folder the loop below would have nothing to work on.
    messages();
    if (scanned_) return;
    scanned_ = true;
    // Writes the dates into the stored refs, so a reference returned earlier by messages() sees
    // them too. A message that cannot be opened keeps its dates unset.
    for (auto& r : refs_) {
      PffItem m;
      if (!file_->item(r.node_id, m)) continue;
      r.sent = get_time(m.p, kClientSubmitTime);
      r.received = get_time(m.p, kDeliveryTime);
    }
  }

  // Goes by ref.node_id alone and does not use id_; find relies on this. A message that cannot be
  // opened is reported in the result, not thrown.
  LoadedMessage load(const MessageRef& ref) override {
    LoadedMessage out;
    PffItem m;
    if (!file_->item(ref.node_id, m)) {
      out.hresult = hresult::kCorruptData;
      out.error = "The message cannot be read from the data file.";
      return out;
    }
    out.data = std::make_shared<MessageData>(read_message(m.p));
    return out;
  }

  MessageContent read_content(const MessageRef& ref) override {
    PffItem m;
    if (!file_->item(ref.node_id, m))
      throw OutlookError(hresult::kNotFound, "The message is no longer in the data file.");
    // The qualifier is needed: inside the class the plain name finds this member function, which
    // hides the free function that takes a libpff item.
    return files::read_content(m.p);
  }

  // Turns the error value from load into an exception, then passes a text rendering to
  // open_message_copy; attachments and the HTML part are not in it.
  void display(const MessageRef& ref) override {
    LoadedMessage m = load(ref);
    if (!m.data) throw OutlookError(m.hresult, m.error);
    open_message_copy(options_.open_command, to_eml(*m.data));
  }

 private:
  std::shared_ptr<PstFile> file_;
  std::uint32_t id_;
  SourceOptions options_;
  bool children_listed_ = false, listed_ = false, scanned_ = false;
  std::vector<MessageRef> refs_;
};

// The store's top folder: named after the store, holding the folders of the top of its
// information store.
class PstTop : public BasicFolder {
 public:
  PstTop(std::string name, std::shared_ptr<PstFolder> ipm)
      : BasicFolder(std::move(name)), ipm_(std::move(ipm)) {}
  // Passes on the subfolders of the IPM folder, which does its own caching. That folder itself
  // never shows up as a level of its own.
  const std::vector<std::shared_ptr<SourceFolder>>& children() override { return ipm_->children(); }
  const std::vector<MessageRef>& messages() override { return none_; }
  void scan_dates() override {}
  // The top lists no messages, so it hands out no refs to load; the result is simply empty.
  LoadedMessage load(const MessageRef&) override { return {}; }
  void display(const MessageRef&) override {}

 private:
  std::shared_ptr<PstFolder> ipm_;
  std::vector<MessageRef> none_;
};

class PstSource : public StoreSource {
 public:
  // The file is opened in the initialiser list, so a failure throws before anything else is set
  // up. The body needs file_ for the name and name_ for the root, so the order matters.
  PstSource(const std::string& path, const std::string& display_name, const SourceOptions& options)
      : path_(path), file_(std::make_shared<PstFile>(path)), options_(options) {
    // The caller's name wins, then the one stored in the file, then the file name without
    // extension: "archive.pst" gives "archive".
    name_ = !display_name.empty()            ? display_name
            : !file_->display_name().empty() ? file_->display_name()
                                             : fs::path(path).stem().string();
    std::error_code ec;
    // The canonical form makes different spellings of one path, such as through ".." or a symbolic
    // link, lead to the same store id. If it cannot be found, the path is used as given.
    auto canon = fs::weakly_canonical(path, ec);
    store_id_ = path_store_id(ec ? path : canon.string());
    root_ = std::make_shared<PstTop>(
        name_, std::make_shared<PstFolder>("", file_, ipm_subtree_id(), options_));
  }

  std::string display_name() override { return name_; }
  std::string file_path() override { return path_; }
  std::string store_id() override { return store_id_; }
  std::shared_ptr<SourceFolder> root() override { return root_; }

  // Reverses PstFile::entry_id. An id of another length or with another record key belongs
  // elsewhere and gives a null folder, as does a node that cannot be opened.
  std::pair<std::shared_ptr<SourceFolder>, MessageRef> find(const std::string& entry_id) override {
    Bytes b = bytes_from_hex(entry_id);
    if (b.size() != 24 || entry_id.size() != 48 ||
        !std::equal(b.begin() + 4, b.begin() + 20, file_->record_key().begin()))
      return {nullptr, {}};
    MessageRef r;
    // The low byte comes first: 24 00 20 00 becomes 0x00200024.
    for (int i = 0; i < 4; ++i) r.node_id |= static_cast<std::uint32_t>(b[20 + i]) << (8 * i);
    PffItem m;
    if (!file_->item(r.node_id, m)) return {nullptr, {}};
    std::uint8_t type = 0;
    // Folders have node ids in the same form, so an id that names a folder must be turned away
    // here.
    if (libpff_item_get_type(m.p, &type, nullptr) != 1 || type == LIBPFF_ITEM_TYPE_FOLDER)
      return {nullptr, {}};
    // Building the id again gives it the same spelling as the ids from messages(), even when the
    // caller wrote the hex digits in lower case.
    r.entry_id = file_->entry_id(r.node_id);
    // The folder is only a carrier for load, read_content and display, which go by the ref. Its id
    // 0 names no real folder, so it is not meant for listing children or messages.
    return {std::make_shared<PstFolder>("", file_, 0, options_), r};
  }

 private:
  // The top of the information store, found as Outlook finds it: the message store's IPM
  // subtree entry id. Offline stores of Exchange and Outlook.com accounts may lack it; their
  // mail lies under "Root - Mailbox/IPM_SUBTREE" beside an empty "Root - Public/IPM_SUBTREE",
  // so the IPM_SUBTREE folder that holds folders is taken. Files with neither: the first
  // subfolder of the file's root that has subfolders of its own.
  std::uint32_t ipm_subtree_id() {
    // A stored id is used only if it is not 0 and its item can be opened; otherwise the search
    // below decides.
    PffItem probe;
    if (file_->ipm_subtree() && file_->item(file_->ipm_subtree(), probe))
      return file_->ipm_subtree();
    PffItem root;
    PffError err;
    if (libpff_file_get_root_folder(file_->handle(), &root.p, &err.e) != 1)
      fail("The data file has no folders", err);
    // A folder whose count cannot be read is treated as having no subfolders, so the search passes
    // over it.
    auto subfolder_count = [](libpff_item_t* folder) {
      int n = 0;
      return libpff_folder_get_number_of_sub_folders(folder, &n, nullptr) == 1 ? n : 0;
    };
    const int n = subfolder_count(root.p);
    for (int i = 0; i < n; ++i) {
      PffItem top;
      if (libpff_folder_get_sub_folder(root.p, i, &top.p, nullptr) != 1) continue;
      const int m = subfolder_count(top.p);
      for (int j = 0; j < m; ++j) {
        PffItem sub;
        if (libpff_folder_get_sub_folder(top.p, j, &sub.p, nullptr) != 1) continue;
        // The count test is what skips the empty public subtree, even when it comes before the
        // mailbox one.
        if (unicode::iequals(folder_name(sub.p), "IPM_SUBTREE") && subfolder_count(sub.p) > 0)
          return identifier(sub.p);
      }
    }
    for (int i = 0; i < n; ++i) {
      PffItem sub;
      if (libpff_folder_get_sub_folder(root.p, i, &sub.p, nullptr) != 1) continue;
      if (subfolder_count(sub.p) > 0) return identifier(sub.p);
    }
    // Last resort when no subfolder has folders below it: the root itself becomes the top.
    return identifier(root.p);
  }

  std::string path_;
  std::shared_ptr<PstFile> file_;
  SourceOptions options_;
  std::string name_, store_id_;
  std::shared_ptr<PstTop> root_;
};

}  // namespace

// Opening happens in the constructor, so an unreadable file shows up here as an OutlookError and
// not at first use.
std::shared_ptr<StoreSource> open_pst_source(const std::string& path,
                                             const std::string& display_name,
                                             const SourceOptions& options) {
  return std::make_shared<PstSource>(path, display_name, options);
}

}  // namespace kivrel::outlook::files
