/*
 * Turns one mailbox item into an EventRecord, tolerating gaps: most reads have their own exception
 * handling, so a property that fails costs that value and not the message. event_from_mail drives
 * the helpers in a fixed order, because the attachment places found first are needed to match
 * hashes later, and the body size must be known before the body is fetched. Threading, size and
 * hash values come through one shared property accessor. Without it those fields stay unset while
 * the rest of the record is still filled.
 */
#include "indexer/mail_extraction.h"

#include <cmath>
#include <exception>
#include <functional>

#include "foundation/console.h"
#include "foundation/unicode_text.h"
#include "indexer/body_snippet.h"
#include "indexer/quoted_header.h"

namespace kivrel::indexer {

namespace {

using outlook::Value;

// The safe read: a failing read or an empty value gives nothing; text stays as it is; a date
// becomes local timestamp text; any other value its text form.
std::optional<std::string> safe_read(const std::function<Value()>& read) {
  try {
    const Value v = read();
    // Only an empty value counts as missing here; a text of length zero is returned as present.
    if (v.is_empty()) return std::nullopt;
    if (const std::string* s = v.text()) return *s;
    return v.to_text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A header value as stored: trimmed text, nothing when blank or not text.
std::optional<std::string> header_text(const Value& v) {
  const std::string* s = v.text();
  if (!s) return std::nullopt;
  std::string trimmed(unicode::trim(*s));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Name or address of a recipient: empty text when blank, the text form of any other value.
std::string plain_text(const Value& v) {
  if (v.is_empty()) return {};
  if (const std::string* s = v.text()) return *s;
  return v.to_text();
}

// Accepts a double only when it is finite and has no fraction: 3.0 gives 3, while 3.5, NaN and
// infinity give nothing.
std::optional<std::int64_t> whole_number(const Value& v) {
  if (const std::int64_t* i = v.integer()) return *i;
  if (const auto* d = std::get_if<double>(&v.storage())) {
    if (std::isfinite(*d) && std::floor(*d) == *d) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Failures are contained at two levels: a recipient that can't be read is skipped and the loop
// goes on, but a failure to get the collection or its count leaves all three lists empty.
void read_recipients(const outlook::Item& item, EventRecord& e) {
  try {
    const outlook::Recipients recipients = item.Recipients();
    const long count = recipients.Count();
    for (long i = 1; i <= count; ++i) {
      try {
        const outlook::Recipient r = recipients.Item(i);
        RecipientRecord rec;
        rec.name = plain_text(r.Name());  // a failing name skips the recipient
        // A failing address keeps the recipient, with its name and an empty address.
        try {
          rec.address = plain_text(r.Address());
        } catch (const std::exception&) {
        }
        std::int64_t type = outlook::kRecipientTo;
        try {
          type = whole_number(r.Type()).value_or(outlook::kRecipientTo);
        } catch (const std::exception&) {
        }
        // Any type other than Cc or Bcc, including a missing or unreadable one, files the
        // recipient under To.
        auto& list = type == outlook::kRecipientCc    ? e.cc
                     : type == outlook::kRecipientBcc ? e.bcc
                                                      : e.to;
        list.push_back(std::move(rec));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    e.to.clear();
    e.cc.clear();
    e.bcc.clear();
  }
}

// Returns the 1-based place in Attachments of each attachment kept.
std::vector<long> read_attachments(const outlook::Item& item, EventRecord& e) {
  std::vector<long> places;
  try {
    const outlook::Attachments attachments = item.Attachments();
    const long count = attachments.Count();
    for (long i = 1; i <= count; ++i) {
      try {
        const outlook::Attachment a = attachments.Item(i);
        std::string name = plain_text(a.FileName());
        // A nameless attachment is left out, yet the index still advances. If the second of three
        // has no name, the places returned are 1 and 3.
        if (name.empty()) continue;
        AttachmentRecord rec{std::move(name), std::nullopt};
        try {
          const auto size = whole_number(a.Size());
          // A reported size of zero is stored as no size, the same as a failed read.
          if (size && *size != 0) rec.size = *size;
        } catch (const std::exception&) {
        }
        e.attachments.push_back(std::move(rec));
        // Must stay paired with the push above: places[k] belongs to e.attachments[k], and the
        // hash matching relies on it.
        places.push_back(i);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    e.attachments.clear();
    places.clear();
  }
  return places;
}

void read_threading(const std::optional<outlook::PropertyAccessor>& pa, ThreadingRecord& t) {
  if (!pa) return;
  try {
    const std::vector<Value> slots = pa->GetProperties(
        {outlook::kPropMessageId, outlook::kPropInReplyTo, outlook::kPropConversationIndex});
    if (slots.size() > 0) t.message_id = header_text(slots[0]);
    if (slots.size() > 1) t.in_reply_to = header_text(slots[1]);
    if (slots.size() > 2) t.conversation_index = conversation_index_hex(slots[2]);
  } catch (const std::exception&) {
    // A failure part-way through the batch drops all three values, so the record never holds half
    // of them.
    t.message_id.reset();
    t.in_reply_to.reset();
    t.conversation_index.reset();
  }
  // References is read by a call of its own, so its failure leaves the three values above
  // untouched, and their failure doesn't prevent this read.
  try {
    const Value v = pa->GetProperty(outlook::kPropReferences);
    if (v.text()) {
      t.references = header_text(v);
    } else if (!v.is_empty() && !v.error()) {
      t.references = header_text(Value(v.to_text()));
    }
  } catch (const std::exception&) {
  }
}

// A lowercase hex text of the given length, as the mailbox layer gives its hashes.
std::optional<std::string> hex_text(const Value& v, std::size_t length) {
  const std::string* s = v.text();
  // Uppercase digits or a wrong length make the whole value unset; nothing is converted or cut.
  if (!s || s->size() != length || s->find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return *s;
}

// One batch read: the body size, and the evidence values where the mailbox has them.
std::optional<std::int64_t> read_body_size_and_evidence(
    const std::optional<outlook::PropertyAccessor>& pa, EventRecord& e,
    const std::vector<long>& attachment_places) {
  if (!pa) return std::nullopt;
  try {
    const std::vector<Value> slots = pa->GetProperties(
        {outlook::kPropBodySize, outlook::kPropSourceSha256, outlook::kPropSourceMd5,
         outlook::kPropDuplicateHash, outlook::kPropAttachmentHashes});
    // Hashes are taken only from a complete reply of five slots; the size below can still be used
    // from a shorter one.
    if (slots.size() >= 5) {
      e.sha256 = hex_text(slots[1], 64);
      e.md5 = hex_text(slots[2], 32);
      e.duplicate_hash = hex_text(slots[3], 64);
      if (const std::string* list = slots[4].text()) {
        std::vector<std::string_view> hashes;
        // Splits at each single blank, so two blanks in a row yield an empty entry. That entry
        // holds the place of an attachment without a hash: "a  c" gives "a", "" and "c", and "c"
        // stays third.
        for (std::string_view rest = *list; !rest.empty();) {
          const std::size_t blank = rest.find(' ');
          hashes.push_back(rest.substr(0, blank));
          rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        for (std::size_t k = 0; k < attachment_places.size() && k < e.attachments.size(); ++k) {
          // The list is matched by original position, not by k: with places 1 and 3, the second
          // kept attachment takes hashes[2].
          const auto at = static_cast<std::size_t>(attachment_places[k] - 1);
          if (at < hashes.size())
            e.attachments[k].sha256 = hex_text(Value(std::string(hashes[at])), 64);
        }
      }
    }
    if (slots.empty()) return std::nullopt;
    const auto size = whole_number(slots[0]);
    // A negative size counts as unknown, which does not stop read_snippet from fetching the body.
    if (size && *size >= 0) return size;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The snippet, and the first quoted header block of the same text, read with the one body call.
std::optional<std::string> read_snippet(const outlook::Item& item,
                                        const std::optional<std::int64_t>& size,
                                        Boxed<QuotedHeaderRecord>& quoted) {
  // Checked before Body() so that an oversized body is never fetched; such a message gets neither
  // a snippet nor a quoted header.
  if (size && *size > BODY_SNIPPET_SIZE_LIMIT) return std::nullopt;
  try {
    const Value body = item.Body();
    const std::string* text = body.text();
    if (!text) return std::nullopt;
    // Set before the snippet is tested, so a quoted header is kept even when the snippet turns out
    // blank.
    quoted = parse_quoted_header(std::string_view(*text).substr(0, kQuotedHeaderWindow));
    std::string snippet = collapse_snippet(*text, kSnippetWindow, kSnippetLength);
    if (snippet.empty()) return std::nullopt;
    return snippet;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Writes two lowercase digits per byte, high half first: 0x1F becomes "1f". Values that aren't
// bytes, or are shorter than the minimum, give nothing.
std::optional<std::string> conversation_index_hex(const Value& value) {
  const outlook::Bytes* bytes = value.bytes();
  if (!bytes || bytes->size() < kMinConversationIndexBytes) return std::nullopt;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes->size() * 2);
  for (const std::uint8_t b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Unlike safe_read, treats zero-length text as missing, which lets the timestamp fall back to the
// other date.
std::optional<std::string> date_text(const Value& value) {
  if (value.is_empty()) return std::nullopt;
  if (const outlook::DateTime* d = value.date()) return d->to_text();
  if (const std::string* s = value.text()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  return value.to_text();
}

std::optional<EventRecord> event_from_mail(const outlook::Item& item, std::string_view direction,
                                           const std::string& mailbox_name) {
  try {
    EventRecord e;
    e.sender.name = safe_read([&] { return item.SenderName(); });
    e.sender.address = safe_read([&] { return item.SenderEmailAddress(); });
    read_recipients(item, e);
    const std::vector<long> attachment_places = read_attachments(item, e);
    std::optional<outlook::PropertyAccessor> pa;
    try {
      pa = item.PropertyAccessor();
    } catch (const std::exception&) {
    }
    read_threading(pa, e.threading);
    // The size read runs first, as an argument, and also fills the hashes in e; the attachments
    // must already be in place by then.
    e.body_snippet =
        read_snippet(item, read_body_size_and_evidence(pa, e, attachment_places), e.quoted_header);
    e.subject = safe_read([&] { return item.Subject(); }).value_or(std::string());
    // These two reads are not wrapped: if either throws, the whole message is dropped with the
    // warning below.
    const Value sent_on = item.SentOn();
    const Value received = item.ReceivedTime();
    e.sent_at = date_text(sent_on);
    e.received_at = date_text(received);
    // Sent time wins, received time stands in for it, and with neither the timestamp stays unset.
    e.timestamp = e.sent_at ? e.sent_at : e.received_at;
    e.id = safe_read([&] { return item.EntryID(); });
    e.direction = std::string(direction);
    e.source_mailbox = mailbox_name;
    return e;
  } catch (const std::exception& ex) {
    console::print(std::string("[WARN] Failed to extract email: ") + ex.what());
    return std::nullopt;
  }
}

}  // namespace kivrel::indexer
