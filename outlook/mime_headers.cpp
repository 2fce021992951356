/*
 * Reads a message's header block as text: it finds where the block ends, pulls out single fields,
 * and turns their values into dates, addresses, ids and parameters. Callers cut the block with
 * header_end, look a field up with first_header, and hand the optional result to parse_addresses,
 * trimmed or replied_id, which accept a missing field. scan_header_dates runs that path for the
 * two dates alone. No state is kept between calls.
 */
#include <ctime>

#include "foundation/unicode_text.h"
#include "outlook/encoded_words.h"
#include "outlook/mime_internal.h"
#include "outlook/mime_reader.h"
#include "outlook/text_util.h"

namespace kivrel::outlook::files {

namespace mime {

// End of the header block: offset of the blank line, or the whole text.
std::size_t header_end(std::string_view m) {
  // The offset lies past the last field's line break, so the block keeps that break: "A:
  // b\r\n\r\nHi" gives 6, where the blank line's \r stands. Run again on the cut block, the search
  // finds no blank line and gives its full size.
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
    // The colon must follow the name directly, so "Date" does not match "Date-X:". The size test
    // comes first to keep the index in range.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        unicode::iequals(line.substr(0, name.size()), name)) {
      std::string value(line.substr(name.size() + 1));
      std::size_t next = eol + 1;
      // A line starting with a blank or tab continues the value. That blank stays and parts the
      // words once the line breaks are dropped: "a\r\n b" becomes "a b".
      while (next < headers.size() && (headers[next] == ' ' || headers[next] == '\t')) {
        auto e2 = headers.find('\n', next);
        if (e2 == headers.npos) e2 = headers.size();
        value += headers.substr(next, e2 - next);
        next = e2 + 1;
      }
      std::string clean;
      for (char c : value)
        if (c != '\r' && c != '\n') clean += c;
      // The blank after the colon is still there: "Subject: Hi" gives " Hi". Callers trim where it
      // matters.
      return clean;
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

namespace {

// The common RFC 5322 form ("Tue, 02 Jan 2024 11:00:00 +0100"), read without allocating;
// nullopt sends anything else to GMime's more forgiving reader.
std::optional<std::int64_t> quick_date(std::string_view t) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  // Moves i past at most max_digits digits and fails when there is none. The cap also keeps v from
  // overflowing.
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
    if (unicode::iequals(t.substr(i, 3), kMonths[m])) month = m;
  if (month < 0) return std::nullopt;
  i += 3;
  skip_space();
  // A two-digit year such as "24" fails here and goes to GMime. So does a month written out, since
  // a letter follows the "Jan" of "January".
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
  // Exactly four digits, because the sum below splits them into hours and minutes. A zone name
  // such as "GMT" has already failed for want of a sign; text after the digits, such as "(CET)",
  // is not read.
  if (!number(4, zone) || i - zstart != 4) return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC whatever the machine's zone, and the offset then comes off. For
  // 02 Jan 2024 11:00:00 +0100 that is 1704193200 - 3600 = 1704189600; for -0530 the sign makes it
  // add 19800.
  std::int64_t utc = static_cast<std::int64_t>(timegm(&tm));
  return utc - sign * ((zone / 100) * 3600 + (zone % 100) * 60);
}

std::optional<std::int64_t> decode_date(const std::string& text) {
  if (auto quick = quick_date(text)) return quick;
  // scan_header_dates can get here without parse_mime having run, so GMime is set up here too.
  ensure_gmime();
  GDateTime* d = g_mime_utils_header_decode_date(text.c_str());
  if (!d) return std::nullopt;
  std::int64_t t = g_date_time_to_unix(d);
  // The date object belongs to this function and is released once its seconds are read.
  g_date_time_unref(d);
  return t;
}

// Address lists (RFC 5322 mailboxes and groups), read without building GObjects: this runs
// for every message and GLib's allocator serialises threads. Names may hold encoded words.
std::vector<std::string> split_addresses(std::string_view v) {
  // One pass cuts at commas and semicolons outside quotes, angle brackets and comments. "Team:
  // a@x, b@x;" gives " a@x", " b@x" and a last empty entry, which parse_addresses drops.
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int angle = 0, comment = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (quoted) {
      cur += c;
      // An escaped character is copied along with its backslash, so \" does not end the quoted
      // part. unquote_name removes the backslash later.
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
    // Quotes count only outside comments, and parentheses only outside quotes, so "A (B)" in
    // quotes keeps its (B).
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
  std::string t(unicode::trim_ascii(s));
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      // The bound stops a backslash just before the closing quote from skipping onto that quote.
      if (t[i] == '\\' && i + 2 < t.size()) ++i;
      out += t[i];
    }
    // Encoded words inside quotes are not allowed, but common: decode them all the same.
    return decode_header_text(out);
  }
  return decode_header_text(t);
}

}  // namespace

std::vector<AddressData> parse_addresses(const std::optional<std::string>& raw, int type) {
  std::vector<AddressData> out;
  if (!raw) return out;
  for (auto& entry : split_addresses(*raw)) {
    AddressData a;
    a.type = type;
    // The last < opens the address, since a quoted name may hold one as well: "A <B>" <a@x> gives
    // a@x.
    auto lt = entry.rfind('<');
    auto gt = lt == std::string::npos ? std::string::npos : entry.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos) {
      a.address = unicode::trim_ascii(entry.substr(lt + 1, gt - lt - 1));
      a.name = unquote_name(strip_comments(entry.substr(0, lt)));
    } else {
      // "addr (Name)" still names its owner in the comment.
      auto open = entry.find('(');
      auto close = entry.rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open)
        a.name = decode_header_text(entry.substr(open + 1, close - open - 1));
      a.address = unicode::trim_ascii(strip_comments(entry));
    }
    if (a.address.empty() && a.name.empty()) continue;
    a.address = to_utf8(a.address, "");
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(unicode::trim_ascii(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// In-Reply-To often carries a comment or a phrase beside the id ("<e1@x> (message from A)");
// Outlook keeps only the id it names, the first <...>. A value without one stays as it is.
std::optional<std::string> replied_id(const std::optional<std::string>& v) {
  std::optional<std::string> t = trimmed(v);
  if (!t) return t;
  const auto open = t->find('<');
  // Without a <, close takes open's npos, so one test covers either bracket missing. For "<e1@x>
  // (message from A)" open is 0 and close 5, and six characters are kept, brackets included.
  const auto close = open == std::string::npos ? open : t->find('>', open + 1);
  if (close == std::string::npos) return t;
  return t->substr(open, close - open + 1);
}

// The value of a parameter (charset=..., name=...) of a structured header, or "".
std::string header_param(const std::string& value, std::string_view name) {
  // The search runs on a lower-case copy, so name must be passed in lower case; the result is cut
  // from value and keeps its case.
  std::string low = unicode::lower(value);
  std::size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    // The name must begin a parameter: "name" is also found inside "filename=", but the e before
    // it rules that match out.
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
      // A quoted value may hold blanks and semicolons. Without a closing quote it runs to the end
      // of the header.
      return value.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
    }
    auto end = value.find_first_of("; \t", v);
    return value.substr(v, end == std::string::npos ? std::string::npos : end - v);
  }
  return {};
}

}  // namespace mime

HeaderDates scan_header_dates(std::string_view message) {
  std::string_view headers = message.substr(0, mime::header_end(message));
  HeaderDates d;
  if (auto v = mime::first_header(headers, "Date")) d.sent = mime::decode_date(*v);
  // Servers add their Received line on top, so the first is the latest hop. Its date follows the
  // last semicolon.
  if (auto v = mime::first_header(headers, "Received")) {
    auto semi = v->rfind(';');
    if (semi != std::string::npos) d.received = mime::decode_date(v->substr(semi + 1));
  }
  return d;
}

}  // namespace kivrel::outlook::files
