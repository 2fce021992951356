/*
 * Writes JSON text straight into a growing string and checks text for that same form. append_value
 * walks a JSON tree and hands keys and texts to append_string, which copies plain runs found by
 * scan_plain and treats the bytes between them one at a time, with decode judging the multibyte
 * ones. skip_written_string accepts just what append_string writes in UTF-8, so a change to the
 * escapes in one must be made in the other. clean_utf8 shares decode and so replaces the same
 * sequences.
 */
#include "storage/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace kivrel::json_text {

namespace {

// 1 for bytes that leave the plain copy loop: control characters, quote, backslash, non-ASCII.
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> t{};
  // DEL is special because kAscii escapes it; kUtf8 then copies it through unchanged.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
  return t;
}
constexpr std::array<bool, 256> kSpecial = make_special();

constexpr char kHex[] = "0123456789abcdef";

// Nonzero when any byte of the word is special (see kSpecial). The borrow of the zero-byte test
// can only flag bytes above a truly special one, so a zero answer is exact.
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // Multiplying kOnes by a byte repeats it in all eight positions, and the exclusive or turns
  // matching bytes into zero. For control characters, 0x0a - 0x20 gives 0xea with the high bit
  // set, while 0x41 - 0x20 gives 0x21 without it; bytes that had the high bit already are masked
  // out by ~w and caught by the last term.
  return ((w - kOnes * 0x20) & ~w & kHighs) | zero_bytes(w ^ (kOnes * '"')) |
         zero_bytes(w ^ (kOnes * '\\')) | zero_bytes(w ^ (kOnes * 0x7f)) | (w & kHighs);
}

// The first special byte at or after p (or end); texts are mostly plain, eight bytes a step.
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A flagged word is left to the byte loop below, which finds the exact position and also
    // handles a tail shorter than eight bytes.
    if (special_bytes(w)) break;
    p += 8;
  }
  while (p < end && !kSpecial[*p]) ++p;
  return p;
}

// Writes the low 16 bits only, so a code point above U+FFFF must be split into surrogates first.
void append_u_escape(std::string& out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf],
      kHex[cp & 0xf]};
  out.append(buf, 6);
}

bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes one multibyte sequence at p (*p >= 0x80). Returns the bytes consumed; cp is the code
// point, or -1 when the consumed bytes are an invalid sequence (one "?" each).
std::size_t decode(const unsigned char* p, const unsigned char* end, long& cp) {
  const unsigned char c = *p;
  std::size_t need;
  // Range of the second byte, narrowed below to shut out overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) {
      // A lone surrogate as the mailbox layer encodes it: one character, so one "?".
      if (end - p >= 3 && p[1] >= 0xA0 && p[1] <= 0xBF && is_cont(p[2])) {
        cp = -1;
        return 3;
      }
      hi = 0x9F;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    cp = -1;
    return 1;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three following
  // bytes. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  long value = c & (0x3F >> need);
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) break;
    value = (value << 6) | (b & 0x3F);
  }
  // i is at least 1, so callers always move on, and the offending byte is not consumed: E2 82 41
  // returns 2, and 41 is then read as a letter of its own.
  if (i <= need) {
    cp = -1;  // maximal invalid prefix
    return i;
  }
  cp = value;
  return need + 1;
}

}  // namespace

void append_string(std::string& out, std::string_view s, Charset charset) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    p = scan_plain(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case 0x7f:
          if (charset == Charset::kAscii) {
            append_u_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          append_u_escape(out, c);
      }
      continue;
    }
    long cp;
    std::size_t n = decode(p, end, cp);
    if (cp < 0) {
      out.push_back('?');
    } else if (charset == Charset::kUtf8) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      const long v = cp - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
    p += n;
  }
  out.push_back('"');
}

// Moves p only on success. The text may end anywhere, so each escape checks the remaining length
// before its bytes are read.
bool skip_written_string(const char*& p, const char* end, bool& escaped) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  escaped = false;
  while (true) {
    q = scan_plain(q, e);
    if (q == e) return false;
    const unsigned char c = *q;
    if (c == '"') {
      p = reinterpret_cast<const char*>(q + 1);
      return true;
    }
    if (c >= 0x7f) {  // non-ASCII (already validated) and DEL are written as themselves
      ++q;
      continue;
    }
    if (c != '\\' || e - q < 2) return false;  // a raw control character
    escaped = true;
    switch (q[1]) {
      case '"':
      case '\\':
      case 'n':
      case 'r':
      case 't':
      case 'b':
      case 'f':
        q += 2;
        continue;
      case 'u': {
        // Only control characters without a short escape, in lowercase hexadecimal.
        if (e - q < 6 || q[2] != '0' || q[3] != '0' || (q[4] != '0' && q[4] != '1')) return false;
        const unsigned char h = q[5];
        const int low = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
        if (low < 0) return false;
        const int cp = (q[4] - '0') * 16 + low;
        if (cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;
        q += 6;
        continue;
      }
      default:
        return false;
    }
  }
}

std::string clean_utf8(std::string_view s) {
  std::string out;
  // Enough for the result, since a replaced sequence of one or more bytes shrinks to one.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    long cp;
    std::size_t n = decode(p, end, cp);
    if (cp < 0) {
      out.push_back('?');
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return out;
}

void append_newline_indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Recurses once per nesting level. The caller has already placed the start of the value, so the
// first line gets no indentation.
void append_value(std::string& out, const nlohmann::ordered_json& value, int depth,
                  Charset charset) {
  using V = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      return;
    case V::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case V::number_integer: {
      // The longest 64-bit value takes 20 characters, so to_chars has room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case V::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case V::number_float:
      // nlohmann writes digits that read back to the same double, and null for NaN or infinity.
      out += value.dump();
      return;
    case V::string:
      append_string(out, value.get_ref<const std::string&>(), charset);
      return;
    case V::binary:
      out += "null";
      return;
    case V::array:
    case V::object: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out.push_back(object ? '{' : '[');
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out.push_back(',');
        append_newline_indent(out, depth + 1);
        if (object) {
          append_string(out, it.key(), charset);
          out += ": ";
        }
        append_value(out, *it, depth + 1, charset);
      }
      append_newline_indent(out, depth);
      out.push_back(object ? '}' : ']');
      return;
    }
  }
}

// The first line goes out as it is, since the caller has placed it. At depth 2 each later line
// gets four more spaces, so one that had two ends up with six.
void append_reindented(std::string& out, std::string_view text, int depth) {
  const std::size_t indent = static_cast<std::size_t>(depth) * 2;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace kivrel::json_text
