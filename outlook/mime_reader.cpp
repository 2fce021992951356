#include "outlook/mime_reader.h"

#include <gmime/gmime.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "outlook/encoded_words.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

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

// End of the header block: offset of the blank line, or the whole text.
std::size_t header_end(std::string_view m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != '\n') continue;
    if (i + 1 < m.size() && m[i + 1] == '\n') return i + 1;
    if (i + 2 < m.size() && m[i + 1] == '\r' && m[i + 2] == '\n') return i + 1;
  }
  return m.size();
}

// The unfolded value of the first header called name (case-insensitive), or nullopt.
std::optional<std::string> first_header(std::string_view headers, std::string_view name) {
  std::size_t pos = 0;
  while (pos < headers.size()) {
    auto eol = headers.find('\n', pos);
    if (eol == headers.npos) eol = headers.size();
    std::string_view line = headers.substr(pos, eol - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        iequals(line.substr(0, name.size()), name)) {
      std::string value(line.substr(name.size() + 1));
      std::size_t next = eol + 1;
      while (next < headers.size() && (headers[next] == ' ' || headers[next] == '\t')) {
        auto e2 = headers.find('\n', next);
        if (e2 == headers.npos) e2 = headers.size();
        value += headers.substr(next, e2 - next);
        next = e2 + 1;
      }
      std::string clean;
      for (char c : value)
        if (c != '\r' && c != '\n') clean += c;
      return clean;
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

// The common RFC 5322 form ("Tue, 02 Jan 2024 11:00:00 +0100"), read without allocating;
// nullopt sends anything else to GMime's more forgiving reader.
std::optional<std::int64_t> quick_date(std::string_view t) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  auto number = [&](int max_digits, int& out) {
    int n = 0, v = 0;
    while (i < t.size() && n < max_digits && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + (t[i++] - '0');
      ++n;
    }
    out = v;
    return n > 0;
  };
  skip_space();
  if (i + 4 <= t.size() && t[i + 3] == ',') i += 4;  // day of week
  skip_space();
  int day, year, hour, minute, second = 0;
  if (!number(2, day)) return std::nullopt;
  skip_space();
  if (i + 3 > t.size()) return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (iequals(t.substr(i, 3), kMonths[m])) month = m;
  if (month < 0) return std::nullopt;
  i += 3;
  skip_space();
  if (!number(4, year) || year < 1900) return std::nullopt;
  skip_space();
  if (!number(2, hour) || i >= t.size() || t[i++] != ':' || !number(2, minute)) return std::nullopt;
  if (i < t.size() && t[i] == ':') {
    ++i;
    if (!number(2, second)) return std::nullopt;
  }
  skip_space();
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
  int sign = t[i++] == '-' ? -1 : 1;
  int zone;
  std::size_t zstart = i;
  if (!number(4, zone) || i - zstart != 4) return std::nullopt;
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::int64_t utc = static_cast<std::int64_t>(timegm(&tm));
  return utc - sign * ((zone / 100) * 3600 + (zone % 100) * 60);
}

std::optional<std::int64_t> decode_date(const std::string& text) {
  if (auto quick = quick_date(text)) return quick;
  ensure_gmime();
  GDateTime* d = g_mime_utils_header_decode_date(text.c_str());
  if (!d) return std::nullopt;
  std::int64_t t = g_date_time_to_unix(d);
  g_date_time_unref(d);
  return t;
}

// Address lists (RFC 5322 mailboxes and groups), read without building GObjects: this runs
// for every message and GLib's allocator serialises threads. Names may hold encoded words.
std::vector<std::string> split_addresses(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int angle = 0, comment = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < v.size())
        cur += v[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"' && comment == 0)
      quoted = true;
    else if (c == '(')
      ++comment;
    else if (c == ')' && comment > 0)
      --comment;
    else if (c == '<' && comment == 0)
      ++angle;
    else if (c == '>' && comment == 0 && angle > 0)
      --angle;
    if ((c == ',' || c == ';') && !angle && !comment) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    // "Team: a@x, b@x;" - the group's name is dropped, its members kept.
    if (c == ':' && !angle && !comment && cur.find('@') == std::string::npos) {
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

std::string strip_comments(std::string_view s) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    if (!depth && c == '"') quoted = !quoted;
    if (!quoted && c == '(') {
      ++depth;
      continue;
    }
    if (!quoted && c == ')' && depth) {
      --depth;
      continue;
    }
    if (!depth) out += c;
  }
  return out;
}

std::string unquote_name(std::string_view s) {
  std::string t = trim(s);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      if (t[i] == '\\' && i + 2 < t.size()) ++i;
      out += t[i];
    }
    // Encoded words inside quotes are not allowed, but common: decode them all the same.
    return decode_header_text(out);
  }
  return decode_header_text(t);
}

std::vector<AddressData> parse_addresses(const std::optional<std::string>& raw, int type) {
  std::vector<AddressData> out;
  if (!raw) return out;
  for (auto& entry : split_addresses(*raw)) {
    AddressData a;
    a.type = type;
    auto lt = entry.rfind('<');
    auto gt = lt == std::string::npos ? std::string::npos : entry.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos) {
      a.address = trim(entry.substr(lt + 1, gt - lt - 1));
      a.name = unquote_name(strip_comments(entry.substr(0, lt)));
    } else {
      // "addr (Name)" still names its owner in the comment.
      auto open = entry.find('(');
      auto close = entry.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open)
        a.name = decode_header_text(entry.substr(open + 1, close - open - 1));
      a.address = trim(strip_comments(entry));
    }
    if (a.address.empty() && a.name.empty()) continue;
    a.address = to_utf8(a.address, "");
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// In-Reply-To often carries a comment or a phrase beside the id ("<e1@x> (message from A)");
// Outlook keeps only the id it names, the first <...>. A value without one stays as it is.
std::optional<std::string> replied_id(const std::optional<std::string>& v) {
  std::optional<std::string> t = trimmed(v);
  if (!t) return t;
  const auto open = t->find('<');
  const auto close = open == std::string::npos ? open : t->find('>', open + 1);
  if (close == std::string::npos) return t;
  return t->substr(open, close - open + 1);
}

struct BodyWalk {
  std::string plain, html;
  bool have_plain = false, have_html = false;
  std::vector<AttachmentData> attachments;
};

std::int64_t decoded_size(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GMimeStream* null = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(content, null);
  auto n = static_cast<std::int64_t>(GMIME_STREAM_NULL(null)->written);
  g_object_unref(null);
  return n;
}

std::string part_text(GMimePart* part) {
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!t) return {};
  std::string s = to_utf8(t, "");
  g_free(t);
  return s;
}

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
      std::int64_t size = 0;
      if (inner) {
        GMimeStream* null = g_mime_stream_null_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, null);
        size = static_cast<std::int64_t>(GMIME_STREAM_NULL(null)->written);
        g_object_unref(null);
      }
      w.attachments.push_back({name, size});
    }
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  auto* part = GMIME_PART(obj);
  const char* fname = g_mime_part_get_filename(part);
  if (fname && *fname) {
    w.attachments.push_back({decode_header_text(fname), decoded_size(part)});
    return;
  }
  const char* disp = g_mime_object_get_disposition(obj);
  if (disp && g_ascii_strcasecmp(disp, "attachment") == 0) return;
  if (!GMIME_IS_TEXT_PART(obj)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!w.have_plain && g_mime_content_type_is_type(ct, "text", "plain")) {
    w.plain = part_text(part);
    w.have_plain = true;
  } else if (!w.have_html && g_mime_content_type_is_type(ct, "text", "html")) {
    w.html = part_text(part);
    w.have_html = true;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_code_point(std::string& out, unsigned cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  char buf[8];
  int n = g_unichar_to_utf8(cp, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// The value of a parameter (charset=..., name=...) of a structured header, or "".
std::string header_param(const std::string& value, std::string_view name) {
  std::string low = to_lower(value);
  std::size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    bool starts = pos == 0 || low[pos - 1] == ';' || low[pos - 1] == ' ' || low[pos - 1] == '\t';
    std::size_t eq = pos + name.size();
    while (eq < low.size() && low[eq] == ' ') ++eq;
    if (!starts || eq >= low.size() || low[eq] != '=') {
      pos += name.size();
      continue;
    }
    std::size_t v = eq + 1;
    while (v < value.size() && value[v] == ' ') ++v;
    if (v < value.size() && value[v] == '"') {
      auto close = value.find('"', v + 1);
      return value.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
    }
    auto end = value.find_first_of("; \t", v);
    return value.substr(v, end == std::string::npos ? std::string::npos : end - v);
  }
  return {};
}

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
    int h = i + 1 < t.size() ? hex_digit(t[i + 1]) : -1;
    int l = i + 2 < t.size() ? hex_digit(t[i + 2]) : -1;
    if (h >= 0 && l >= 0) {
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

std::string plain_body(std::string_view headers, std::string_view body) {
  std::string cte = to_lower(trim(first_header(headers, "Content-Transfer-Encoding").value_or("")));
  std::string bytes = cte == "base64"             ? base64_decode(body)
                      : cte == "quoted-printable" ? quoted_printable_decode(body)
                                                  : std::string(body);
  std::string charset = header_param(first_header(headers, "Content-Type").value_or(""), "charset");
  return to_utf8(bytes, charset);
}

// Whether text begins with a header field ("Name:"), as every message does.
bool starts_with_field(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && t[i] > ' ' && t[i] < 127 && t[i] != ':') ++i;
  return i > 0 && i < t.size() && t[i] == ':';
}

// Splits an entity into its header block and body (after the blank line).
std::pair<std::string_view, std::string_view> split_entity(std::string_view e) {
  if (!e.empty() && (e[0] == '\n' || (e[0] == '\r' && e.size() > 1 && e[1] == '\n')))
    return {{}, e.substr(e[0] == '\n' ? 1 : 2)};
  std::size_t end = header_end(e);
  std::size_t body = end;
  if (body < e.size() && e[body] == '\r') ++body;
  if (body < e.size() && e[body] == '\n') ++body;
  return {e.substr(0, end), e.substr(std::min(body, e.size()))};
}

// Walks the MIME structure itself for the shapes mail nearly always has (multipart/* of
// text and base64 or quoted-printable parts), so most messages need no GObjects at all, which
// serialise threads on GLib's locks. Returns false for anything unusual - a missing closing
// boundary, an attached message, RFC 2231 parameters - and the caller lets GMime read it.
bool quick_entity(std::string_view headers, std::string_view body, BodyWalk& w, int depth) {
  if (depth > 16) return false;
  std::string ct = first_header(headers, "Content-Type").value_or("text/plain");
  std::string type = to_lower(trim(ct.substr(0, ct.find(';'))));
  std::optional<std::string> disp = first_header(headers, "Content-Disposition");
  std::string low_ct = to_lower(ct), low_disp = disp ? to_lower(*disp) : std::string();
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
      if (line.size() >= delim.size() && line.compare(0, delim.size(), delim) == 0) {
        std::string rest = trim(line.substr(delim.size()));
        if (rest.empty() || rest == "--") {
          if (part_start != std::string_view::npos) {
            std::size_t part_end = pos;  // the line break before a delimiter belongs to it
            if (part_end > part_start && body[part_end - 1] == '\n') --part_end;
            if (part_end > part_start && body[part_end - 1] == '\r') --part_end;
            parts.push_back(body.substr(part_start, part_end - part_start));
          }
          if (rest == "--") {
            closed = true;
            break;
          }
          part_start = next;
        }
      }
      pos = next;
    }
    if (!closed) return false;
    for (auto p : parts) {
      auto [h, b] = split_entity(p);
      if (!quick_entity(h, b, w, depth + 1)) return false;
    }
    return true;
  }
  if (type == "message/rfc822" || type.rfind("message/", 0) == 0) return false;
  std::string filename = disp ? header_param(*disp, "filename") : std::string();
  if (filename.empty()) filename = header_param(ct, "name");
  std::string cte = to_lower(trim(first_header(headers, "Content-Transfer-Encoding").value_or("")));
  if (!cte.empty() && cte != "7bit" && cte != "8bit" && cte != "binary" && cte != "base64" &&
      cte != "quoted-printable")
    return false;
  if (!filename.empty()) {
    std::int64_t size = cte == "base64" ? static_cast<std::int64_t>(base64_decode(body).size())
                        : cte == "quoted-printable"
                            ? static_cast<std::int64_t>(quoted_printable_decode(body).size())
                            : static_cast<std::int64_t>(body.size());
    w.attachments.push_back({decode_header_text(filename), size});
    return true;
  }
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

}  // namespace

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
      if (close == h.npos) break;
      std::string tag = to_lower(h.substr(i + 1, close - i - 1));
      std::string tname;
      for (char t : tag) {
        if (t == '/' && tname.empty()) continue;
        if (!g_ascii_isalnum(t)) break;
        tname += t;
      }
      i = close + 1;
      if ((tname == "script" || tname == "style") && tag[0] != '/') {
        auto end = to_lower(h.substr(i)).find("</" + tname);
        i = end == std::string::npos ? h.size() : i + end;
        continue;
      }
      for (auto* b : kBlocks)
        if (tname == b) out += '\n';
      continue;
    }
    if (c == '&') {
      auto semi = h.find(';', i);
      if (semi != h.npos && semi - i <= 10) {
        std::string_view ent = h.substr(i + 1, semi - i - 1);
        bool done = false;
        if (!ent.empty() && ent[0] == '#') {
          unsigned cp = 0;
          bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
          for (std::size_t k = hex ? 2 : 1; k < ent.size(); ++k) {
            int d = hex ? hex_digit(ent[k]) : (ent[k] >= '0' && ent[k] <= '9' ? ent[k] - '0' : -1);
            if (d < 0 || cp > 0x10FFFF) {
              cp = 0;
              break;
            }
            cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(d);
          }
          append_code_point(out, cp);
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
    out += c;
    ++i;
  }
  return out;
}

HeaderDates scan_header_dates(std::string_view message) {
  std::string_view headers = message.substr(0, header_end(message));
  HeaderDates d;
  if (auto v = first_header(headers, "Date")) d.sent = decode_date(*v);
  if (auto v = first_header(headers, "Received")) {
    auto semi = v->rfind(';');
    if (semi != std::string::npos) d.received = decode_date(v->substr(semi + 1));
  }
  return d;
}

LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback) {
  return parse_mime(message, received_fallback, false);
}

LoadedMessage parse_mime(std::string_view message, std::optional<std::int64_t> received_fallback,
                         bool gmime_only) {
  ensure_gmime();
  // A single message saved from an mbox keeps its "From " envelope line; it is no header.
  if (message.rfind("From ", 0) == 0) {
    auto eol = message.find('\n');
    message.remove_prefix(eol == std::string_view::npos ? message.size() : eol + 1);
  }
  LoadedMessage result;
  auto fail = [&](const char* why) {
    result.hresult = hresult::kCorruptData;
    result.error = why;
    return result;
  };
  std::size_t end = header_end(message);
  std::string_view headers = message.substr(0, end);
  if (!starts_with_field(headers)) return fail("The message could not be parsed: no header.");
  BodyWalk w;
  std::size_t body_start = end;
  if (body_start < message.size() && message[body_start] == '\r') ++body_start;
  if (body_start < message.size() && message[body_start] == '\n') ++body_start;
  if (gmime_only ||
      !quick_entity(headers, message.substr(std::min(body_start, message.size())), w, 0)) {
    w = BodyWalk{};
    GObjectRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    GObjectRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) return fail("The message could not be parsed.");
    walk(g_mime_message_get_mime_part(msg.p), w, 0);
  }

  auto data = std::make_shared<MessageData>();
  if (auto s = first_header(headers, "Subject")) data->subject = decode_header_text(*s);
  auto from = parse_addresses(first_header(headers, "From"), kRecipientTo);
  if (from.empty()) from = parse_addresses(first_header(headers, "Sender"), kRecipientTo);
  if (!from.empty()) {
    data->sender_name = from[0].name.empty() ? from[0].address : from[0].name;
    data->sender_address = from[0].address;
  }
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
  data->message_id = trimmed(first_header(headers, "Message-ID"));
  data->in_reply_to = replied_id(first_header(headers, "In-Reply-To"));
  data->references = trimmed(first_header(headers, "References"));
  if (auto ti = first_header(headers, "Thread-Index")) {
    std::string bytes = base64_decode(*ti);
    if (!bytes.empty()) data->conversation_index = Bytes(bytes.begin(), bytes.end());
  }

  data->body = w.have_plain ? std::move(w.plain) : html_to_text(w.html);
  data->attachments = std::move(w.attachments);
  result.data = std::move(data);
  return result;
}

}  // namespace kivrel::outlook::files
