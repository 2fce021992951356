/*
 * Reads one stored message again from the place it was loaded from and breaks it into header
 * fields, text, HTML, attachments and raw bytes. ReadMessageContent gets the folder and reference
 * behind an item; a folder that is a ContentReader does the whole read itself, and otherwise the
 * reference's path, offset and length select the bytes. mime_content then parses those bytes
 * twice: parse_mime supplies the body text, and a GMime tree of its own goes through content_walk,
 * which gathers the HTML and the attachments in a ContentWalk. Failures leave as OutlookError.
 */
#include "outlook/message_content.h"

#include <gmime/gmime.h>

#include <filesystem>

#include "foundation/unicode_text.h"
#include "outlook/encoded_words.h"
#include "outlook/file_reader.h"
#include "outlook/message_item.h"
#include "outlook/mime_internal.h"
#include "outlook/mime_reader.h"

namespace kivrel::outlook {

namespace {

namespace fs = std::filesystem;

// Owns one GObject reference and drops it at scope exit, also when an exception passes through.
// Copying is deleted because two owners would release the same reference twice.
template <typename T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* x) : p(x) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Serialises the object, headers included. The byte array belongs to the memory stream, so it is
// copied into the string before mem releases the stream.
std::string written(GMimeObject* obj) {
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, nullptr, mem.p);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

// Writing the data wrapper out undoes the part's transfer encoding, so base64 text comes back as
// the original bytes. A part without content gives an empty string, just as an empty attachment
// does.
std::string decoded(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.p);
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

std::string type_of(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return {};
  // GMime allocates this string for the caller, hence the g_free after the copy.
  char* s = g_mime_content_type_get_mime_type(ct);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

struct ContentWalk {
  // Unset until the first HTML part is met. An HTML part with no text still sets it, to an empty
  // string, and so keeps later ones out.
  std::optional<std::string> html;
  std::vector<AttachmentContent> attachments;
};

// The same parts as the indexer's walk takes for attachments, in the same order, so that the
// attachment numbers of a view name the attachments the snapshot lists.
void content_walk(GMimeObject* obj, ContentWalk& w, int depth) {
  // Bounds the recursion on deeply nested messages. walk() in mime_bodies.cpp stops at the same
  // depth; changing one limit alone could make the two attachment lists differ.
  if (!obj || depth > 32) return;
  if (GMIME_IS_MULTIPART(obj)) {
    auto* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) content_walk(g_mime_multipart_get_part(mp, i), w, depth + 1);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(obj)) {
    const char* disp = g_mime_object_get_disposition(obj);
    const char* fname = g_mime_object_get_content_disposition_parameter(obj, "filename");
    // An embedded message counts as an attachment if it has a file name or is marked as one;
    // otherwise it is skipped whole, its text and inner attachments included. Without a file name
    // the inner subject is used: "Minutes" gives "Minutes.eml", and no Subject header gives
    // "message.eml".
    if ((fname && *fname) || (disp && g_ascii_strcasecmp(disp, "attachment") == 0)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      std::string name = fname && *fname ? decode_header_text(fname) : std::string();
      if (name.empty() && inner) {
        const char* s = g_mime_object_get_header(GMIME_OBJECT(inner), "Subject");
        name = (s ? decode_header_text(s) : std::string("message")) + ".eml";
      }
      w.attachments.push_back(
          {name, "message/rfc822", inner ? written(GMIME_OBJECT(inner)) : std::string()});
    }
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  auto* part = GMIME_PART(obj);
  const char* fname = g_mime_part_get_filename(part);
  // A file name decides before the type does, so a named text/html part is an attachment and does
  // not become the message's HTML.
  if (fname && *fname) {
    w.attachments.push_back({decode_header_text(fname), type_of(obj), decoded(part)});
    return;
  }
  const char* disp = g_mime_object_get_disposition(obj);
  // An unnamed attachment is neither listed nor shown. walk() drops it as well, which keeps the
  // numbering equal.
  if (disp && g_ascii_strcasecmp(disp, "attachment") == 0) return;
  if (w.html || !GMIME_IS_TEXT_PART(obj)) return;
  if (g_mime_content_type_is_type(g_mime_object_get_content_type(obj), "text", "html")) {
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    w.html = t ? to_utf8(t, "") : std::string();
    g_free(t);
  }
}

// Which kind of file source a message reference points into.
std::string file_kind(const files::MessageRef& ref) {
  // The first message of an mbox has offset 0, so the length is tested too. This test comes before
  // the extension, so a slice of a file named "x.eml" is still "mbox". Of the rest, "inbox/cur/17"
  // is "maildir" by its parent directory and "inbox/17" is "mh".
  if (ref.offset > 0 || ref.length > 0) return "mbox";
  const fs::path p(ref.path);
  if (unicode::iequals(p.extension().string(), ".eml")) return "eml";
  const std::string dir = p.parent_path().filename().string();
  if (dir == "cur" || dir == "new") return "maildir";
  return "mh";
}

// Undoes mboxrd quoting (">From " loses one ">"), as the mbox source does before parsing.
std::string unquote_from(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  std::size_t pos = 0;
  while (pos < m.size()) {
    const auto eol = m.find('\n', pos);
    const std::size_t end = eol == std::string_view::npos ? m.size() : eol + 1;
    std::string_view line = m.substr(pos, end - pos);
    // gt is the number of leading '>' characters. ">>From x" has gt 2 and becomes ">From x"; "From
    // x" has gt 0 and stays as it is, as does a quoted line with other text after the marks.
    const std::size_t gt = line.find_first_not_of('>');
    if (gt > 0 && gt != std::string_view::npos && line.substr(gt, 5) == "From ")
      line.remove_prefix(1);
    out += line;
    pos = end;
  }
  return out;
}

}  // namespace

// Collects the fields in stored order and keeps repeated names as separate entries. Names lose
// surrounding blanks but keep their letter case.
std::vector<HeaderField> parse_header_block(std::string_view block) {
  std::vector<HeaderField> out;
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto eol = block.find('\n', pos);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the block
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      // The folding blank stays in the value as the separator: "Subject: a" followed by " b" gives
      // "a b".
      out.back().value += line;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = unicode::trim_ascii(line.substr(0, colon));
    if (name.empty()) continue;
    out.push_back({std::string(name), std::string(line.substr(colon + 1))});
  }
  // Trimming and conversion wait until the folded lines are joined, so each value is converted as
  // a whole.
  for (auto& f : out) f.value = to_utf8(unicode::trim_ascii(f.value), "");
  return out;
}

namespace files {

MessageContent mime_content(std::string_view message) {
  MessageContent c;
  c.headers = parse_header_block(message.substr(0, mime::header_end(message)));
  LoadedMessage parsed = parse_mime(message, std::nullopt);
  // parse_mime reports failure by leaving data empty. A result code of zero would not read as an
  // error, so kCorruptData takes its place.
  if (!parsed.data)
    throw OutlookError(parsed.hresult ? parsed.hresult : hresult::kCorruptData, parsed.error);
  c.text = parsed.data->body;
  mime::ensure_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  // The input is a single message, so GMime must not look for mbox "From " separators in it.
  g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
  Ref<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
  ContentWalk w;
  // If GMime yields no message, the headers and text gathered above are still returned, with no
  // HTML and no attachments.
  if (msg.p) content_walk(g_mime_message_get_mime_part(msg.p), w, 0);
  // Has to be set before the comparison below, which reads it: HTML "<b>Hi</b>" with the body text
  // "Hi" makes text_from_html true.
  c.html = std::move(w.html);
  c.attachments = std::move(w.attachments);
  // The text came from the HTML part when the message has HTML and the text is its text.
  c.text_from_html = c.html && html_to_text(*c.html) == c.text;
  return c;
}

}  // namespace files

MessageContent ReadMessageContent(const Item& item) {
  item.EntryID();  // checks the session and the thread
  std::shared_ptr<files::SourceFolder> folder;
  files::MessageRef ref;
  // Refuses items that make_message_item did not build, and those built without a folder.
  if (!item.backend() || !files::message_location(*item.backend(), folder, ref) || !folder)
    throw OutlookError(hresult::kNotFound, "The message is not one of a mailbox file.");
  // Asked before the path is looked at, so such a folder may use references with an empty path.
  if (auto* reader = dynamic_cast<files::ContentReader*>(folder.get()))
    return reader->read_content(ref);
  if (ref.path.empty())
    throw OutlookError(hresult::kNotFound, "The message is not one of a mailbox file.");
  files::ReadOnlyFile f(ref.path);
  const std::string kind = file_kind(ref);
  const std::uint64_t length = kind == "mbox" ? ref.length : f.size();
  // The mbox may have changed since it was indexed. With offset 1000 and length 500, a file of
  // 1200 bytes throws here instead of yielding a cut message.
  if (kind == "mbox" && ref.offset + ref.length > f.size())
    throw OutlookError(hresult::kNotFound,
                       "The mbox file " + ref.path + " is shorter than when it was read.");
  // For the kinds other than mbox the offset is 0, since file_kind calls anything with an offset
  // "mbox". The size cap is applied before the cast to size_t.
  std::string raw =
      f.read_at(ref.offset,
                static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxMessageContentBytes)));
  // Quoting is undone in the parsed copy alone; raw keeps the bytes as stored.
  MessageContent c = files::mime_content(kind == "mbox" ? unquote_from(raw) : raw);
  c.source_kind = kind;
  c.raw = std::move(raw);
  return c;
}

}  // namespace kivrel::outlook
