#include "outlook/encoded_words.h"

#include <glib.h>

#include <optional>
#include <vector>

#include "foundation/unicode_text.h"
#include "outlook/text_util.h"

namespace kivrel::outlook {

namespace {

struct EncodedWord {
  std::size_t begin = 0, end = 0;  // byte range of "=?...?=" in the raw text
  std::string charset;
  std::string bytes;  // decoded octets, still in charset
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string q_decode(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      int h = i + 1 < t.size() ? hex_value(t[i + 1]) : -1;
      int l = i + 2 < t.size() ? hex_value(t[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Parses an encoded word starting at raw[pos] ("=?"); nullopt when it is not one.
std::optional<EncodedWord> parse_word(std::string_view raw, std::size_t pos) {
  if (raw.compare(pos, 2, "=?") != 0) return std::nullopt;
  auto q1 = raw.find('?', pos + 2);
  if (q1 == raw.npos || q1 == pos + 2) return std::nullopt;
  if (q1 + 2 >= raw.size() || raw[q1 + 2] != '?') return std::nullopt;
  char enc = raw[q1 + 1];
  if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return std::nullopt;
  auto close = raw.find("?=", q1 + 3);
  if (close == raw.npos) return std::nullopt;
  std::string_view text = raw.substr(q1 + 3, close - (q1 + 3));
  if (text.find_first_of(" \t\r\n") != text.npos) return std::nullopt;
  EncodedWord w;
  w.begin = pos;
  w.end = close + 2;
  w.charset = std::string(raw.substr(pos + 2, q1 - (pos + 2)));
  if (auto star = w.charset.find('*'); star != std::string::npos)
    w.charset.resize(star);  // RFC 2231 language
  w.bytes = (enc == 'B' || enc == 'b') ? base64_decode(text) : q_decode(text);
  return w;
}

bool only_space(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == s.npos;
}

std::string literal_to_utf8(std::string_view s) {
  return to_utf8(s, "");
}

// UTF-8 text with a few bad bytes (a cut character, a stray Latin-1 byte) is still UTF-8:
// decoding it whole as an 8-bit charset would garble every other accent in it. The text counts
// as UTF-8 when its well-formed multi-byte characters are at least as many as its bad bytes;
// each bad byte then becomes U+FFFD. Otherwise nothing is returned.
std::optional<std::string> mostly_utf8(std::string_view bytes) {
  std::size_t multi = 0, bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = unicode::valid_length_at(bytes, i);
    if (n == 0) {
      ++bad;
      ++i;
    } else {
      multi += n > 1;
      i += n;
    }
  }
  if (multi == 0 || multi < bad) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + 2 * bad);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = unicode::valid_length_at(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string base64_encode(std::string_view b) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(b.data()), b.size());
  std::string out(e);
  g_free(e);
  return out;
}

// Splits raw into literal text and runs of encoded words, calling on_literal and on_run.
template <typename L, typename R>
void walk(std::string_view raw, L on_literal, R on_run) {
  std::size_t pos = 0;
  std::size_t literal_start = 0;
  while (pos < raw.size()) {
    auto start = raw.find("=?", pos);
    if (start == raw.npos) break;
    auto w = parse_word(raw, start);
    if (!w) {
      pos = start + 2;
      continue;
    }
    std::vector<EncodedWord> run{*w};
    std::size_t after = w->end;
    // Extend the run over words of the same charset separated only by white space.
    while (true) {
      auto next = raw.find("=?", after);
      if (next == raw.npos || !only_space(raw.substr(after, next - after))) break;
      auto w2 = parse_word(raw, next);
      if (!w2 || !unicode::iequals(w2->charset, run.back().charset)) break;
      run.push_back(*w2);
      after = w2->end;
    }
    on_literal(raw.substr(literal_start, start - literal_start));
    on_run(run);
    pos = literal_start = after;
    // White space between this run and a following encoded word of another charset is dropped.
    auto next = raw.find("=?", after);
    if (next != raw.npos && only_space(raw.substr(after, next - after)) && parse_word(raw, next))
      pos = literal_start = next;
  }
  on_literal(raw.substr(literal_start));
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else
      continue;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  std::string cs = unicode::lower(unicode::trim_ascii(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
      return std::string(bytes);
    if (auto text = mostly_utf8(bytes)) return *std::move(text);
    cs = "windows-1252";
  }
  // Mail that says latin1 is nearly always windows-1252 in practice.
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii") cs = "windows-1252";
  gsize written = 0;
  gchar* out = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                       cs.c_str(), "?", nullptr, &written, nullptr);
  if (!out && cs != "windows-1252")
    out = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                  "windows-1252", "?", nullptr, &written, nullptr);
  if (!out) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string r(valid);
    g_free(valid);
    return r;
  }
  std::string r(out, written);
  g_free(out);
  return r;
}

std::string decode_header_text(std::string_view raw_in) {
  std::string raw = unfold(raw_in);
  std::string out;
  walk(
      raw, [&](std::string_view lit) { out += literal_to_utf8(lit); },
      [&](const std::vector<EncodedWord>& run) {
        std::string bytes;
        for (auto& w : run) bytes += w.bytes;
        out += to_utf8(bytes, run.front().charset);
      });
  return std::string(unicode::trim_ascii(out));
}

std::string merge_encoded_words(std::string_view raw_in) {
  std::string raw = unfold(raw_in);
  if (raw.find("=?") == std::string::npos) return raw;
  std::string out;
  walk(
      raw, [&](std::string_view lit) { out += lit; },
      [&](const std::vector<EncodedWord>& run) {
        if (run.size() == 1) {
          out.append(raw, run[0].begin, run[0].end - run[0].begin);
          return;
        }
        std::string bytes;
        for (auto& w : run) bytes += w.bytes;
        out += "=?" + run.front().charset + "?B?" + base64_encode(bytes) + "?=";
      });
  return out;
}

}  // namespace kivrel::outlook
