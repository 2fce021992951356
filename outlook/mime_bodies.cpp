/*
 * Finds the plain body, the HTML body and the attachments of a MIME message, and turns HTML into
 * text. Two routes fill the same BodyWalk: quick_entity scans the raw text, and walk goes through
 * a tree parsed by GMime. They apply the same rules on names, dispositions and first text parts,
 * so that either gives the same kind of result. quick_entity can return false after it has already
 * stored some parts, so falling back to walk needs an empty BodyWalk. html_to_text stands apart
 * from both but shares the character helpers.
 */
#include <gmime/gmime.h>

#include "foundation/digest.h"
#include "foundation/unicode_text.h"
#include "outlook/encoded_words.h"
#include "outlook/mime_internal.h"
#include "outlook/mime_reader.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace mime {

namespace {

// The part's decoded bytes: their count and SHA-256.
AttachmentData decoded_attachment(std::string name, GMimePart* part) {
  AttachmentData a{std::move(name), 0};
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  // A part without content is recorded as zero bytes with the hash of empty input, so it has a
  // hash like the other attachments.
  if (!content) {
    a.sha256 = digest::sha256_hex({});
    return a;
  }
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The view points into memory owned by the stream, so size and hash are taken before the
  // g_object_unref.
  const std::string_view view(reinterpret_cast<const char*>(bytes->data), bytes->len);
  a.size = static_cast<std::int64_t>(view.size());
  a.sha256 = digest::sha256_hex(view);
  g_object_unref(mem);
  return a;
}

// Returns an empty string if GMime has no text for the part. The caller marks the body as found
// all the same, so a later part does not replace it.
std::string part_text(GMimePart* part) {
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!t) return {};
  std::string s = to_utf8(t, "");
  g_free(t);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 turns 'A' to 'F' into lower case: 'B' (0x42) becomes 'b' (0x62) and gives 11.
  // Digits have returned before this.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_code_point(std::string& out, unsigned cp) {
  // Zero, surrogates and values beyond the Unicode range append nothing, which keeps the output
  // valid UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  char buf[8];
  int n = g_unichar_to_utf8(cp, buf);
  // g_unichar_to_utf8 writes no terminator, so the length it returns is what bounds the copy.
  out.append(buf, static_cast<std::size_t>(n));
}

// Decodes byte by byte and leaves the charset to the caller: "=3D" has digits 3 and 13, so it
// becomes byte 61, which is '='.
std::string quoted_printable_decode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '=') {
      out += t[i];
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '\n') {  // soft line break
      ++i;
      continue;
    }
    if (i + 2 < t.size() && t[i + 1] == '\r' && t[i + 2] == '\n') {
      i += 2;
      continue;
    }
    // A digit beyond the end counts as -1, so a cut sequence such as "=3" at the end takes the
    // literal branch below.
    int h = i + 1 < t.size() ? hex_digit(t[i + 1]) : -1;
    int l = i + 2 < t.size() ? hex_digit(t[i + 2]) : -1;
    if (h >= 0 && l >= 0) {
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      // An '=' that starts no valid sequence is kept and scanning goes on with the next character,
      // so "a=z" comes through unchanged.
      out += '=';
    }
  }
  return out;
}

// The transfer encoding is undone first, since the charset describes the decoded bytes. Without an
// encoding header the body is used as it stands.
std::string plain_body(std::string_view headers, std::string_view body) {
  std::string cte = unicode::lower(
      unicode::trim_ascii(first_header(headers, "Content-Transfer-Encoding").value_or("")));
  std::string bytes = cte == "base64"             ? base64_decode(body)
                      : cte == "quoted-printable" ? quoted_printable_decode(body)
                                                  : std::string(body);
  std::string charset = header_param(first_header(headers, "Content-Type").value_or(""), "charset");
  return to_utf8(bytes, charset);
}
// Splits an entity into its header block and body (after the blank line).
std::pair<std::string_view, std::string_view> split_entity(std::string_view e) {
  // An entity that opens with a line break has no headers: "\r\nHi" gives an empty header block
  // and the body "Hi". Parts inside a multipart may have this form.
  if (!e.empty() && (e[0] == '\n' || (e[0] == '\r' && e.size() > 1 && e[1] == '\n')))
    return {{}, e.substr(e[0] == '\n' ? 1 : 2)};
  std::size_t end = header_end(e);
  std::size_t body = end;
  // Steps over one line break, either CRLF or a bare LF, so further blank lines stay in the body.
  if (body < e.size() && e[body] == '\r') ++body;
  if (body < e.size() && e[body] == '\n') ++body;
  return {e.substr(0, end), e.substr(std::min(body, e.size()))};
}

}  // namespace

// Visits the parts depth first, in message order, and appends attachments in that order.
// content_walk in message_content.cpp repeats these rules, so a change to what counts as an
// attachment has to be made in both.
void walk(GMimeObject* obj, BodyWalk& w, int depth) {
  if (!obj || depth > 32) return;
  if (GMIME_IS_MULTIPART(obj)) {
    auto* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), w, depth + 1);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(obj)) {
    const char* disp = g_mime_object_get_disposition(obj);
    const char* fname = g_mime_object_get_content_disposition_parameter(obj, "filename");
    if ((fname && *fname) || (disp && g_ascii_strcasecmp(disp, "attachment") == 0)) {
      std::string name = fname && *fname ? decode_header_text(fname) : std::string();
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (name.empty() && inner) {
        const char* s = g_mime_object_get_header(GMIME_OBJECT(inner), "Subject");
        name = (s ? decode_header_text(s) : std::string("message")) + ".eml";
      }
      AttachmentData a{name, 0};
      // With no inner message the entry is still added, with size 0 and the hash of empty input,
      // so later attachments keep their position.
      if (inner) {
        GMimeStream* mem = g_mime_stream_mem_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
        const std::string_view view(reinterpret_cast<const char*>(bytes->data), bytes->len);
        a.size = static_cast<std::int64_t>(view.size());
        a.sha256 = digest::sha256_hex(view);
        g_object_unref(mem);
      } else {
        a.sha256 = digest::sha256_hex({});
      }
      w.attachments.push_back(std::move(a));
    }
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  auto* part = GMIME_PART(obj);
  const char* fname = g_mime_part_get_filename(part);
  if (fname && *fname) {
    w.attachments.push_back(decoded_attachment(decode_header_text(fname), part));
    return;
  }
  const char* disp = g_mime_object_get_disposition(obj);
  // An unnamed attachment must not be taken for the body, and it is not listed either.
  if (disp && g_ascii_strcasecmp(disp, "attachment") == 0) return;
  if (!GMIME_IS_TEXT_PART(obj)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  // The first part of each type wins. A second text/plain fails this test and the text/html test
  // too, so it is ignored.
  if (!w.have_plain && g_mime_content_type_is_type(ct, "text", "plain")) {
    w.plain = part_text(part);
    w.have_plain = true;
  } else if (!w.have_html && g_mime_content_type_is_type(ct, "text", "html")) {
    w.html = part_text(part);
    w.have_html = true;
  }
}
// Walks the MIME structure itself for the shapes mail nearly always has (multipart/* of
// text and base64 or quoted-printable parts), so most messages need no GObjects at all, which
// serialise threads on GLib's locks. Returns false for anything unusual - a missing closing
// boundary, an attached message, RFC 2231 parameters - and the caller lets GMime read it.
bool quick_entity(std::string_view headers, std::string_view body, BodyWalk& w, int depth) {
  // Unlike walk, which drops what lies too deep, this gives up on the whole message so that GMime
  // can read it.
  if (depth > 16) return false;
  // MIME treats an entity without a Content-Type as plain text. The next line keeps what precedes
  // the first ';', so "Text/HTML; charset=x" gives "text/html".
  std::string ct = first_header(headers, "Content-Type").value_or("text/plain");
  std::string type = unicode::lower(unicode::trim_ascii(ct.substr(0, ct.find(';'))));
  std::optional<std::string> disp = first_header(headers, "Content-Disposition");
  std::string low_ct = unicode::lower(ct), low_disp = disp ? unicode::lower(*disp) : std::string();
  // "*=" marks RFC 2231 parameters, which are encoded or split into pieces; header_param is not
  // relied on for them.
  if (low_ct.find("*=") != std::string::npos || low_disp.find("*=") != std::string::npos)
    return false;
  if (type.rfind("multipart/", 0) == 0) {
    std::string boundary = header_param(ct, "boundary");
    if (boundary.empty()) return false;
    std::string delim = "--" + boundary;
    std::vector<std::string_view> parts;
    std::size_t part_start = std::string_view::npos;
    bool closed = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t eol = body.find('\n', pos);
      std::size_t next = eol == std::string_view::npos ? body.size() : eol + 1;
      std::string_view line = body.substr(pos, next - pos);
      // The prefix alone does not make a delimiter. With the boundary "ab", "--ab" starts a part
      // and "--ab--" closes the list, but "--abc" leaves "c" over and stays content.
      if (line.size() >= delim.size() && line.compare(0, delim.size(), delim) == 0) {
        std::string rest(unicode::trim_ascii(line.substr(delim.size())));
        if (rest.empty() || rest == "--") {
          // At the first delimiter no part is open yet, so the text before it is discarded.
          if (part_start != std::string_view::npos) {
            std::size_t part_end = pos;  // the line break before a delimiter belongs to it
            if (part_end > part_start && body[part_end - 1] == '\n') --part_end;
            if (part_end > part_start && body[part_end - 1] == '\r') --part_end;
            parts.push_back(body.substr(part_start, part_end - part_start));
          }
          if (rest == "--") {
            // Text after the closing delimiter is ignored.
            closed = true;
            break;
          }
          part_start = next;
        }
      }
      pos = next;
    }
    // Tested before the parts are visited, so an unclosed multipart adds nothing to w at this
    // level.
    if (!closed) return false;
    for (auto p : parts) {
      auto [h, b] = split_entity(p);
      if (!quick_entity(h, b, w, depth + 1)) return false;
    }
    return true;
  }
  if (type == "message/rfc822" || type.rfind("message/", 0) == 0) return false;
  // The disposition's file name takes precedence; the "name" of the content type is the fallback.
  std::string filename = disp ? header_param(*disp, "filename") : std::string();
  if (filename.empty()) filename = header_param(ct, "name");
  std::string cte = unicode::lower(
      unicode::trim_ascii(first_header(headers, "Content-Transfer-Encoding").value_or("")));
  // Encodings that this code cannot undo go to GMime. An absent header passes, and the body is
  // then taken as is.
  if (!cte.empty() && cte != "7bit" && cte != "8bit" && cte != "binary" && cte != "base64" &&
      cte != "quoted-printable")
    return false;
  if (!filename.empty()) {
    std::string decoded;
    if (cte == "base64") {
      decoded = base64_decode(body);
    } else if (cte == "quoted-printable") {
      decoded = quoted_printable_decode(body);
    }
    // Unencoded bodies are hashed in place without a copy. For the other two the view points into
    // decoded, which must outlive it.
    const std::string_view bytes =
        cte == "base64" || cte == "quoted-printable" ? std::string_view(decoded) : body;
    w.attachments.push_back({decode_header_text(filename), static_cast<std::int64_t>(bytes.size()),
                             digest::sha256_hex(bytes)});
    return true;
  }
  // A prefix test, because low_disp still holds the parameters, as in "attachment; size=10".
  if (low_disp.rfind("attachment", 0) == 0) return true;
  if (!w.have_plain && type == "text/plain") {
    w.plain = plain_body(headers, body);
    w.have_plain = true;
  } else if (!w.have_html && type == "text/html") {
    w.html = plain_body(headers, body);
    w.have_html = true;
  }
  return true;
}

}  // namespace mime

// Makes one pass over the markup: tags are dropped, block tags become line breaks and known
// entities are replaced. Other characters, white space included, are copied unchanged.
std::string html_to_text(std::string_view h) {
  static const char* kBlocks[] = {"br", "p",  "div", "tr",    "li",        "h1",
                                  "h2", "h3", "h4",  "table", "blockquote"};
  static const std::pair<const char*, const char*> kEntities[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
  std::string out;
  std::size_t i = 0;
  while (i < h.size()) {
    char c = h[i];
    if (c == '<') {
      auto close = h.find('>', i);
      // A '<' with no '>' after it ends the output, and the rest of the input is dropped.
      if (close == h.npos) break;
      std::string tag = unicode::lower(h.substr(i + 1, close - i - 1));
      std::string tname;
      // Takes the bare name: "/p" gives "p" and "br/" gives "br". Opening and closing block tags
      // therefore both add a line break, and "<p>Hi</p>" becomes "\nHi\n".
      for (char t : tag) {
        if (t == '/' && tname.empty()) continue;
        if (!g_ascii_isalnum(t)) break;
        tname += t;
      }
      i = close + 1;
      if ((tname == "script" || tname == "style") && tag[0] != '/') {
        auto end = unicode::lower(h.substr(i)).find("</" + tname);
        // Moves to the closing tag, which the next pass drops like any other tag. If there is
        // none, the rest of the input counts as script or style and is skipped.
        i = end == std::string::npos ? h.size() : i + end;
        continue;
      }
      for (auto* b : kBlocks)
        if (tname == b) out += '\n';
      continue;
    }
    if (c == '&') {
      auto semi = h.find(';', i);
      // Allows at most nine characters between '&' and ';', so a plain ampersand with a semicolon
      // far behind it stays text.
      if (semi != h.npos && semi - i <= 10) {
        std::string_view ent = h.substr(i + 1, semi - i - 1);
        bool done = false;
        if (!ent.empty() && ent[0] == '#') {
          unsigned cp = 0;
          bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
          for (std::size_t k = hex ? 2 : 1; k < ent.size(); ++k) {
            int d = hex ? mime::hex_digit(ent[k])
                        : (ent[k] >= '0' && ent[k] <= '9' ? ent[k] - '0' : -1);
            // Testing cp before the multiplication keeps it from overflowing: at most 0x10FFFF
            // times 16 plus 15 fits in 32 bits. "&#x41;" runs through 4 to 65, which is 'A'.
            if (d < 0 || cp > 0x10FFFF) {
              cp = 0;
              break;
            }
            cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(d);
          }
          // A reference that is malformed or out of range gives no character but is still
          // consumed, so "&#0;" disappears.
          mime::append_code_point(out, cp);
          done = true;
        } else {
          for (auto& [n, v] : kEntities)
            if (ent == n) {
              out += v;
              done = true;
            }
        }
        if (done) {
          i = semi + 1;
          continue;
        }
      }
    }
    // Also reached by an '&' that begins no known entity; the characters after it are then copied
    // one by one.
    out += c;
    ++i;
  }
  return out;
}

}  // namespace kivrel::outlook::files
