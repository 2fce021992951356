/*
 * Reads one message again from its mailbox source and answers with a JSON view, its stored bytes
 * or one attachment. The three handlers take the entry id from the route's first capture and go
 * through `read_message`, which either returns the content or has already written the error
 * answer, so on an empty result they just return. This code keeps no content between requests. The
 * view shortens long text and numbers the attachments as the download expects them; bytes leave
 * through `reply_download`, whose headers keep a browser from showing them as a page.
 */
#include "api/control/message_view_endpoints.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/frame/api_context.h"
#include "api/frame/json_reply.h"
#include "api/loading/snapshot_loader.h"
#include "foundation/logging.h"
#include "foundation/unicode_text.h"
#include "outlook/encoded_words.h"
#include "outlook/installation.h"
#include "outlook/message_content.h"

namespace kivrel::api {

namespace {

using Json = nlohmann::ordered_json;

// Texts of a view past these sizes are cut there (the view says so); downloads are whole up to
// the size the mailbox layer reads a message to.
constexpr std::size_t kMaxViewText = 4u << 20;
// HTML past this size is left out whole instead of being cut, since a cut could fall inside a tag.
constexpr std::size_t kMaxViewHtml = 2u << 20;

// An error answer: `code` goes out as `error` and `message` as `error_message`, both under
// `detail`, with `status` as the HTTP status.
struct Failure {
  int status;
  std::string code, message;
};

void reply_failure(httplib::Response& res, const Failure& f) {
  Json detail;
  detail["error"] = f.code;
  detail["error_message"] = f.message;
  reply_json(res, Json{{"detail", detail}}, f.status);
}

// A Message-ID without its angle brackets and blanks, for comparing stored and read forms.
std::string bare_id(std::string_view id) {
  // Blanks are trimmed outside and inside the brackets: ` < a@b > ` becomes `a@b`. The length test
  // comes first because `front()` and `back()` need text that is not empty.
  id = unicode::trim_ascii(id);
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(unicode::trim_ascii(id));
}

// The Message-ID the snapshot stores for the message with this id; none when the snapshot
// does not list it or stored none.
std::optional<std::string> indexed_message_id(ApiContext& ctx, const std::string& entry_id) {
  // Walks the events one by one until the id matches, so the cost grows with the snapshot.
  load_data_if_exists(ctx);
  const auto data = ctx.data();
  for (const EventRecord& e : *data->events)
    if (e.id && *e.id == entry_id) return e.threading.message_id;
  return std::nullopt;
}

// Reads the message again from its source, or says why it cannot be had.
std::optional<outlook::MessageContent> read_message(ApiContext& ctx, const std::string& entry_id,
                                                    httplib::Response& res) {
  try {
    // Declared before any mailbox object so that it is destroyed after them: COM has to stay
    // initialised on this thread while they exist.
    outlook::ComSession session;
    if (!ctx.installation) throw std::runtime_error("no mailbox layer configured");
    outlook::Item item;
    try {
      item = ctx.installation->create_application().GetNamespace("MAPI").GetItemFromID(entry_id);
    } catch (const outlook::OutlookError& e) {
      // Only "not found" is answered here. Other errors are rethrown, because they concern the
      // mailbox and not this message.
      if (e.hresult() != outlook::hresult::kNotFound) throw;
      reply_failure(res, {404, "message_not_found",
                          "This message is no longer in its mailbox source: it was moved or "
                          "deleted there, or the source changed since it was indexed. Refresh "
                          "the data to see the mailbox as it is now."});
      return std::nullopt;
    }
    // An mbox message is found by its place in the file: after a rewrite another message may
    // stand there, which is then not the indexed one.
    if (const auto indexed = indexed_message_id(ctx, entry_id)) {
      std::string now;
      // An ID that cannot be read leaves `now` empty, which differs from any stored ID that is not
      // blank and so leads to the 410 answer below.
      try {
        now = item.PropertyAccessor().GetProperty(outlook::kPropMessageId).to_text();
      } catch (const outlook::OutlookError&) {
      }
      if (bare_id(now) != bare_id(*indexed)) {
        reply_failure(res, {410, "message_changed",
                            "The mailbox source holds another message under this reference now (" +
                                (now.empty() ? std::string("one without a Message-ID")
                                             : "Message-ID " + now) +
                                " instead of " + *indexed +
                                "): the source changed since it was indexed. Refresh the data to "
                                "see the mailbox as it is now."});
        return std::nullopt;
      }
    }
    // A try of its own tells a message that was found but cannot be read (410 when its file is
    // gone, otherwise 422) from a mailbox that cannot be reached (503).
    try {
      return outlook::ReadMessageContent(item);
    } catch (const outlook::OutlookError& e) {
      logging::warning("Message " + entry_id.substr(0, 12) + "... could not be read: " + e.what());
      if (e.hresult() == outlook::hresult::kNotFound) {
        reply_failure(res, {410, "message_gone", "The message's file is gone: " + e.text()});
      } else {
        reply_failure(res,
                      {422, "message_unreadable", "The message could not be read: " + e.text()});
      }
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    logging::error(std::string("Failed to reach the mailbox: ") + e.what());
    reply_failure(res, {503, "mailbox_unreachable",
                        std::string("The mailbox cannot be reached: ") + e.what()});
    return std::nullopt;
  }
}

// Each byte gives two lower-case digits, high half first: 0xA7 becomes `a7`. The buffer fits the
// largest digest; `n` holds the length really written, 32 bytes for SHA-256, so the text has 64
// digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Cut at a character boundary at most max bytes in.
std::string cut_utf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // `text[end]` is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
  // would split a character, so it moves back: for the bytes 61 C3 A9 and max 2 it stops at 1 and
  // keeps only `a`.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// EntryIDs are hex text, safe in a path as they are.
std::string message_path(const std::string& entry_id) {
  return "/messages/" + entry_id;
}

// A download: the bytes as they are, never shown by the browser as a page of this origin.
void reply_download(httplib::Response& res, std::string bytes, const std::string& file_name) {
  // Two names are built: an ASCII one for clients that know only `filename`, and a percent-encoded
  // one for `filename*`. They go byte by byte, so `é.txt` becomes `__.txt` and `%C3%A9.txt`.
  // Quotes, backslashes and line breaks turn into `_` in the first, so they cannot end the quoted
  // string or the header.
  std::string fallback, encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (const unsigned char c : file_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    fallback += plain || c == ' ' ? static_cast<char>(c) : '_';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  // A name left with only dots, underscores and blanks says nothing: one of two Chinese characters
  // would be six underscores. The encoded name still carries the original.
  if (fallback.find_first_not_of("._ ") == std::string::npos) fallback = "attachment";
  if (encoded.empty()) encoded = "attachment";
  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
  // Mail content is not to stay in the browser's cache; the view sets the same header.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(bytes), "application/octet-stream");
}

}  // namespace

void get_message_view(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string entry_id = req.matches[1];
  auto content = read_message(ctx, entry_id, res);
  if (!content) return;
  Json body;
  body["emailId"] = entry_id;
  body["sourceKind"] = content->source_kind;
  Json headers = Json::array();
  for (const auto& h : content->headers) {
    Json field{{"name", h.name}, {"value", h.value}};
    // Encoded words (RFC 2047) read as text beside the stored form.
    if (h.value.find("=?") != std::string::npos) {
      std::string text = outlook::decode_header_text(h.value);
      // Added only when decoding changed something, so a value that merely contains `=?`, as a
      // link may, gets no second copy.
      if (text != h.value) field["decoded"] = std::move(text);
    }
    headers.push_back(std::move(field));
  }
  body["headers"] = std::move(headers);
  body["text"] = cut_utf8(content->text, kMaxViewText);
  // The full length in bytes, taken before the cut: a 5 MiB text is sent as at most 4 MiB with
  // `textLength` 5242880.
  body["textLength"] = content->text.size();
  body["textTruncated"] = content->text.size() > kMaxViewText;
  body["textFromHtml"] = content->text_from_html;
  // `html` is null both when the message has no HTML part and when the part is too large;
  // `htmlTooLarge` tells the two apart.
  if (content->html && content->html->size() <= kMaxViewHtml) {
    body["html"] = *content->html;
  } else {
    body["html"] = nullptr;
  }
  body["htmlTooLarge"] = content->html && content->html->size() > kMaxViewHtml;
  Json attachments = Json::array();
  for (std::size_t i = 0; i < content->attachments.size(); ++i) {
    const auto& a = content->attachments[i];
    Json item;
    // Counted from 1, as in the link below; `get_message_attachment` subtracts the 1 again.
    item["index"] = i + 1;
    item["filename"] = a.file_name;
    item["contentType"] = a.content_type;
    // An attachment without bytes stays in the list with nulls, so the numbers of those after it
    // do not shift.
    if (a.has_bytes) {
      item["size"] = a.bytes.size();
      item["sha256"] = sha256_hex(a.bytes);
      item["url"] = message_path(entry_id) + "/attachments/" + std::to_string(i + 1);
    } else {
      item["size"] = nullptr;
      item["sha256"] = nullptr;
      item["url"] = nullptr;
    }
    attachments.push_back(std::move(item));
  }
  body["attachments"] = std::move(attachments);
  if (content->raw) {
    // Size and hash are those of the complete stored bytes, which the raw link hands out
    // unshortened.
    body["raw"] = {{"size", content->raw->size()},
                   {"sha256", sha256_hex(*content->raw)},
                   {"url", message_path(entry_id) + "/raw"}};
  } else {
    body["raw"] = nullptr;
  }
  res.set_header("Cache-Control", "no-store");
  reply_json(res, body);
}

void get_message_raw(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string entry_id = req.matches[1];
  auto content = read_message(ctx, entry_id, res);
  if (!content) return;
  if (!content->raw) {
    reply_failure(res, {404, "no_raw_source",
                        "This message has no stored source of its own: its data file keeps "
                        "messages as properties, not as Internet mail."});
    return;
  }
  // The content belongs to this request alone, so its bytes are moved out rather than copied.
  reply_download(res, std::move(*content->raw), "message.eml");
}

void get_message_attachment(ApiContext& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string entry_id = req.matches[1];
  const std::string number = req.matches[2];
  auto content = read_message(ctx, entry_id, res);
  if (!content) return;
  std::size_t n = 0;
  // The order of the tests matters: at most six characters reach `std::stoul`, so the number
  // cannot overflow, and `n` is set before it is compared. The route must capture digits only,
  // since `stoul` throws on other text. With three attachments, 0 and 4 are both answered with
  // 404.
  if (number.size() > 6 || (n = std::stoul(number)) == 0 || n > content->attachments.size()) {
    reply_failure(res, {404, "attachment_not_found",
                        "The message has no attachment " + number + " (it has " +
                            std::to_string(content->attachments.size()) + ")."});
    return;
  }
  auto& a = content->attachments[n - 1];
  if (!a.has_bytes) {
    reply_failure(res, {404, "attachment_not_a_file",
                        "Attachment " + number +
                            " is an attached item or a link, not a file: it has no bytes to "
                            "download."});
    return;
  }
  reply_download(res, std::move(a.bytes), a.file_name);
}

}  // namespace kivrel::api
