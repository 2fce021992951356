/*
 * Turns the text of one message into a LoadedMessage. The public entry points all lead to one
 * parse function, which cuts off the header block, gets bodies and attachments from the quick walk
 * or else from GMime, and then fills MessageData from the header fields. Failures come back as an
 * error code and text in the result, without data. The one state shared between calls is the flag
 * that starts GMime once.
 */
#include "outlook/mime_reader.h"

#include <gmime/gmime.h>

#include <mutex>

#include "outlook/encoded_words.h"
#include "outlook/evidence.h"
#include "outlook/mime_internal.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace mime {

void ensure_gmime() {
  // Threads that arrive during the first call wait until g_mime_init has finished, so none goes on
  // with GMime half set up.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace mime

namespace {

// Owns one reference to a GLib object and gives it back at scope end, early returns included.
// Copying is off because two owners would release the same reference twice; a null pointer is
// allowed.
template <typename T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* x) : p(x) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
};

// Whether text begins with a header field ("Name:"), as every message does.
bool starts_with_field(std::string_view t) {
  // Takes printable ASCII up to the colon. "Subject: x" passes; "Hello world" stops at the blank
  // and ": x" has no name, so both fail.
  std::size_t i = 0;
  while (i < t.size() && t[i] > ' ' && t[i] < 127 && t[i] != ':') ++i;
  return i > 0 && i < t.size() && t[i] == ':';
}

// Borrows both the view and the function, so it must not outlive the parse_mime_as_stored call
// that builds it.
struct StoredBytes {
  std::string_view source;
  const std::function<std::string()>& more;
};

// Declared ahead for the entry points below. A null stored means that no evidence values are set.
LoadedMessage parse(std::string_view message, std::optional<std::int64_t> received_fallback,
                    bool gmime_only, const StoredBytes* stored);

}  // namespace

LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback) {
  return parse(message, received_fallback, false, nullptr);
}

LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback,
                         bool gmime_only) {
  return parse(message, received_fallback, gmime_only, nullptr);
}

LoadedMessage parse_mime_as_stored(std::string_view source, std::string_view message,
                                   std::optional<std::int64_t> received_fallback,
                                   const std::function<std::string()>& more) {
  const StoredBytes stored{source, more};
  return parse(message, received_fallback, false, &stored);
}

namespace {

LoadedMessage parse(std::string_view message, std::optional<std::int64_t> received_fallback,
                    bool gmime_only, const StoredBytes* stored) {
  using mime::BodyWalk, mime::first_header, mime::parse_addresses;
  mime::ensure_gmime();
  // A single message saved from an mbox keeps its "From " envelope line; it is no header.
  if (message.rfind("From ", 0) == 0) {
    auto eol = message.find('\n');
    message.remove_prefix(eol == std::string_view::npos ? message.size() : eol + 1);
  }
  LoadedMessage result;
  // Fills the error into result and returns a copy, with data left unset.
  auto fail = [&](const char* why) {
    result.hresult = hresult::kCorruptData;
    result.error = why;
    return result;
  };
  std::size_t end = mime::header_end(message);
  std::string_view headers = message.substr(0, end);
  if (!starts_with_field(headers)) return fail("The message could not be parsed: no header.");
  BodyWalk w;
  // Steps over the blank line, whether \r\n or \n. In "A: b\r\n\r\nHi" it moves from 6 to 8; with
  // no blank line it stays at the end and the body is empty.
  std::size_t body_start = end;
  if (body_start < message.size() && message[body_start] == '\r') ++body_start;
  if (body_start < message.size() && message[body_start] == '\n') ++body_start;
  if (gmime_only ||
      !mime::quick_entity(headers, message.substr(std::min(body_start, message.size())), w, 0)) {
    // Discards whatever the quick walk put in before it gave up, so that nothing is listed twice.
    w = BodyWalk{};
    GObjectRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    GObjectRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) return fail("The message could not be parsed.");
    // The part is borrowed from msg, which must stay alive during the walk.
    mime::walk(g_mime_message_get_mime_part(msg.p), w, 0);
  }

  auto data = std::make_shared<MessageData>();
  if (auto s = first_header(headers, "Subject")) data->subject = decode_header_text(*s);
  auto from = parse_addresses(first_header(headers, "From"), kRecipientTo);
  // Sender stands in only when From yields no mailbox. The recipient type passed here is not used
  // for senders.
  if (from.empty()) from = parse_addresses(first_header(headers, "Sender"), kRecipientTo);
  if (!from.empty()) {
    data->sender_name = from[0].name.empty() ? from[0].address : from[0].name;
    data->sender_address = from[0].address;
  }
  // This order, not that of the headers in the message, decides the order of the recipients.
  struct {
    const char* header;
    int type;
  } const kRecipientHeaders[] = {
      {"To", kRecipientTo}, {"Cc", kRecipientCc}, {"Bcc", kRecipientBcc}};
  for (auto& rh : kRecipientHeaders)
    for (auto& a : parse_addresses(first_header(headers, rh.header), rh.type))
      data->recipients.push_back(std::move(a));

  HeaderDates dates = scan_header_dates(headers);
  data->sent_on = dates.sent;
  data->received_time = dates.received ? dates.received : received_fallback;
  data->message_id = mime::trimmed(first_header(headers, "Message-ID"));
  data->in_reply_to = mime::replied_id(first_header(headers, "In-Reply-To"));
  data->references = mime::trimmed(first_header(headers, "References"));
  if (auto ti = first_header(headers, "Thread-Index")) {
    std::string bytes = base64_decode(*ti);
    if (!bytes.empty()) data->conversation_index = Bytes(bytes.begin(), bytes.end());
  }

  // A plain body wins even when it is empty; HTML is converted only when there was no plain part.
  data->body = w.have_plain ? std::move(w.plain) : html_to_text(w.html);
  data->attachments = std::move(w.attachments);
  // Comes after the body and attachments are in place, and before data is moved into the result.
  if (stored) set_evidence(*data, stored->source, stored->more);
  result.data = std::move(data);
  return result;
}

}  // namespace

}  // namespace kivrel::outlook::files
