/*
 * Reduces a message to digests of its source bytes and one hash over a canonical text of its
 * fields. Those fields are trimmed, lower-cased, sorted or normalised, then joined as
 * length-prefixed records whose order is part of the hashed text. The message's fields and
 * attachment digests must be filled in before the evidence is set, because the duplicate hash
 * reads them.
 */
#include "outlook/evidence.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "foundation/digest.h"
#include "foundation/unicode_text.h"

namespace kivrel::outlook::files {

namespace {

std::string lower_trimmed(std::string_view s) {
  return unicode::lower(unicode::trim(s));
}

std::string utc_text(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // A time gmtime_r cannot express gives an empty string, the same text as a missing date.
  if (!gmtime_r(&tt, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// The length counts bytes, so line feeds inside a value cannot be taken for a field's end: subject
// "Hi" adds "subject 2\nHi\n".
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ' ';
  out += std::to_string(value.size());
  out += '\n';
  out += value;
  out += '\n';
}

std::string normalised_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  // pos may equal the size, which handles the empty line after a final break. "a \r\nb\r\r\n"
  // becomes "a\nb\n\n" here and "a\nb" once the trailing line feeds go.
  while (pos <= body.size()) {
    std::size_t eol = body.find_first_of("\r\n", pos);
    std::string_view line =
        body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f' ||
                             line.back() == '\v')) {
      line.remove_suffix(1);
    }
    out += line;
    if (eol == std::string_view::npos) break;
    out += '\n';
    pos = eol + (body[eol] == '\r' && eol + 1 < body.size() && body[eol + 1] == '\n' ? 2 : 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string duplicate_form(const MessageData& m) {
  std::string out = "kivrel-duplicate-1\n";
  append_field(out, "from",
               lower_trimmed(m.sender_address.empty() ? m.sender_name : m.sender_address));
  for (int type : {kRecipientTo, kRecipientCc, kRecipientBcc}) {
    std::vector<std::string> list;
    for (const AddressData& a : m.recipients) {
      if (a.type != type) continue;
      list.push_back(lower_trimmed(a.address.empty() ? a.name : a.address));
    }
    // Sorting makes the order of recipients irrelevant; repeated ones stay.
    std::sort(list.begin(), list.end());
    std::string joined;
    for (const std::string& a : list) {
      if (!joined.empty()) joined += '\n';
      joined += a;
    }
    append_field(out, type == kRecipientTo ? "to" : type == kRecipientCc ? "cc" : "bcc", joined);
  }
  append_field(out, "subject", unicode::trim(m.subject));
  append_field(out, "date", m.sent_on ? utc_text(*m.sent_on) : std::string());
  append_field(out, "body", normalised_body(m.body));
  // Attachments keep their order, and one without a digest still adds an empty field.
  for (const AttachmentData& a : m.attachments)
    append_field(out, "attachment", a.sha256.value_or(""));
  return out;
}

std::string duplicate_hash(const MessageData& m) {
  return digest::sha256_hex(duplicate_form(m));
}

void set_evidence(MessageData& m, std::string_view head, const std::function<std::string()>& more) {
  if (!more) {
    m.sha256 = digest::sha256_hex(head);
    m.md5 = digest::md5_hex(head);
  } else {
    digest::Hasher sha(digest::Hasher::Kind::kSha256), md5(digest::Hasher::Kind::kMd5);
    sha.update(head);
    md5.update(head);
    // Pieces are hashed as they arrive, so the message is not gathered in memory.
    for (std::string piece = more(); !piece.empty(); piece = more()) {
      sha.update(piece);
      md5.update(piece);
    }
    m.sha256 = sha.hex();
    m.md5 = md5.hex();
  }
  m.duplicate_hash = duplicate_hash(m);
}

}  // namespace kivrel::outlook::files
