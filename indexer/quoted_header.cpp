/*
 * Finds the first quoted message header in a mail's text and turns it into a record of sender,
 * time, recipients and subject. parse_quoted_header goes through the lines from the top and tries
 * at each an Outlook label block, then a one-line "wrote" form, then that form wrapped over two
 * lines. Both kinds use parse_quoted_time, which also reports how many bytes of the text belong to
 * the date; some "wrote" forms need that to find where the writer starts. Month, weekday, filler
 * and label words are compared after folding, so those tables must hold folded text.
 */
#include "indexer/quoted_header.h"

#include <array>
#include <cstdio>
#include <vector>

#include "foundation/unicode_text.h"

namespace kivrel::indexer {

namespace {

// Month names as the long dates of the eight languages write them, folded (lower case, no
// accents); Polish in the genitive its dates use. A word names a month when it is one of these
// or the first three letters or more of one ("Mar", "Sept.", "févr.").
constexpr std::array<std::array<std::string_view, 12>, 8> kMonths = {{
    {"january", "february", "march", "april", "may", "june", "july", "august", "september",
     "october", "november", "december"},
    {"januar", "februar", "marz", "april", "mai", "juni", "juli", "august", "september", "oktober",
     "november", "dezember"},
    {"janvier", "fevrier", "mars", "avril", "mai", "juin", "juillet", "aout", "septembre",
     "octobre", "novembre", "decembre"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
     "octubre", "noviembre", "diciembre"},
    {"janeiro", "fevereiro", "marco", "abril", "maio", "junho", "julho", "agosto", "setembro",
     "outubro", "novembro", "dezembro"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
     "ottobre", "novembre", "dicembre"},
    {"januari", "februari", "maart", "april", "mei", "juni", "juli", "augustus", "september",
     "oktober", "november", "december"},
    {"stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia", "wrzesnia",
     "pazdziernika", "listopada", "grudnia"},
}};

// Matched by prefix in is_weekday, so "mon" or "mo" needs no entry of its own; short forms that
// begin no full name, such as "pt", do.
constexpr std::string_view kWeekdays[] = {
    "monday",    "tuesday",  "wednesday", "thursday",     "friday",   "saturday", "sunday",
    "montag",    "dienstag", "mittwoch",  "donnerstag",   "freitag",  "samstag",  "sonntag",
    "lundi",     "mardi",    "mercredi",  "jeudi",        "vendredi", "samedi",   "dimanche",
    "lunes",     "martes",   "miercoles", "jueves",       "viernes",  "sabado",   "domingo",
    "segunda",   "terca",    "quarta",    "quinta",       "sexta",    "lunedi",   "martedi",
    "mercoledi", "giovedi",  "venerdi",   "maandag",      "dinsdag",  "woensdag", "donderdag",
    "vrijdag",   "zaterdag", "zondag",    "poniedzialek", "wtorek",   "sroda",    "czwartek",
    "piatek",    "sobota",   "niedziela", "sonnabend",    "mi",       "pt",       "ma",
};

// The little words between the parts of a date: "3 de marzo de 2025", "um 15:03 Uhr", "à 15:03",
// "segunda-feira", "alle ore 15:03", "o godz. 15:03".
constexpr std::string_view kFillers[] = {"de",  "del", "le",   "den", "der",   "the", "of",
                                         "at",  "um",  "a",    "las", "as",    "om",  "alle",
                                         "ore", "o",   "godz", "uhr", "feira", "em",  "godzinie"};

bool is_filler(std::string_view w) {
  for (std::string_view f : kFillers)
    if (w == f) return true;
  return false;
}

bool is_weekday(std::string_view w) {
  // A single letter would begin too many of the names to mean anything.
  if (w.size() < 2) return false;
  for (std::string_view d : kWeekdays)
    if (d.starts_with(w)) return true;
  return false;
}

// Gives 1 to 12, or 0 for no month. Three letters are the least accepted, since "ma" or "ju"
// begins more than one month. "mar" gives 3 whatever the language, so parse_quoted_time has to
// cope with it meaning a weekday.
int month_of(std::string_view w) {
  if (w == "mrt") return 3;  // Dutch abbreviates maart so
  if (w.size() < 3) return 0;
  for (const auto& names : kMonths)
    for (std::size_t m = 0; m < names.size(); ++m)
      if (names[m].starts_with(w)) return static_cast<int>(m) + 1;
  return 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up are parts of UTF-8 sequences; counting them as letters keeps "März" one
  // word.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

// Holds byte offsets into the text instead of a copy, so a token's end is also the place to peek
// for the next one.
struct Token {
  enum Kind { kNumber, kWord, kPunct, kEnd } kind = kEnd;
  std::size_t begin = 0, end = 0;
};

// Tokens of a date: digit runs, letter runs (any non-ASCII byte counts as a letter, except the
// white space of Unicode), and single punctuation; white space between them is skipped.
class Tokens {
 public:
  explicit Tokens(std::string_view t) : t_(t) {}
  // Keeps no position of its own: a caller looks ahead by peeking from the previous token's end.
  // White space is skipped silently, so comparing a token's begin with the previous end is the way
  // to tell whether the two touch.
  Token peek(std::size_t at) const {
    std::size_t i = at;
    while (i < t_.size()) {
      const std::size_t sp = unicode::space_length_at(t_, i);
      if (sp == 0) break;
      i += sp;
    }
    if (i >= t_.size()) return {Token::kEnd, i, i};
    if (is_digit(t_[i])) {
      std::size_t e = i;
      while (e < t_.size() && is_digit(t_[e])) ++e;
      return {Token::kNumber, i, e};
    }
    if (is_word_byte(t_[i])) {
      std::size_t e = i;
      while (e < t_.size() && is_word_byte(t_[e]) && unicode::space_length_at(t_, e) == 0) ++e;
      return {Token::kWord, i, e};
    }
    return {Token::kPunct, i, i + 1};
  }
  std::string_view text(const Token& k) const { return t_.substr(k.begin, k.end - k.begin); }
  // Gives '\0' for any other kind of token, which lets callers compare with a character without
  // testing the kind first.
  char punct(const Token& k) const { return k.kind == Token::kPunct ? t_[k.begin] : '\0'; }
  int number(const Token& k) const {
    int v = 0;
    // Reads six digits at most, so a long digit run cannot overflow the int.
    for (std::size_t i = k.begin; i < k.end && i < k.begin + 6; ++i) v = v * 10 + (t_[i] - '0');
    return v;
  }
  // The written length matters apart from the value: it tells a year from a day and requires "03"
  // for minutes.
  std::size_t digits(const Token& k) const { return k.end - k.begin; }

 private:
  std::string_view t_;
};

// Years of fewer than four digits get a century: "25" becomes 2025, "69" 2069 and "70" 1970.
int full_year(int y, std::size_t digits) {
  if (digits >= 4) return y;
  return y < 70 ? 2000 + y : 1900 + y;
}

// `m` must be 1 to 12, as it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

std::optional<QuotedTime> parse_quoted_time(std::string_view text) {
  Tokens tk(text);
  // Zero stands for a day, month or year not read yet, and hour -1 for no time; the lambdas and
  // the loop test these instead of separate flags.
  int day = 0, month = 0, year = 0, hour = -1, minute = -1, second = 0;
  std::optional<std::int32_t> offset;
  bool pm = false, am = false;
  // A month word read before any number may be a weekday's abbreviation (Spanish and French
  // "mar" is Tuesday): a later month word replaces it.
  bool month_from_lead_word = false;
  // `pos` is where reading goes on, `consumed` the end of the last part that counted. Commas,
  // weekdays and fillers move only `pos`, so in "3 March 2025, Anna" consumed stays at 12, right
  // after the year.
  std::size_t pos = 0, consumed = 0;
  const auto date_done = [&] { return day && month && year; };
  const auto accept = [&](const Token& k) { pos = consumed = k.end; };
  // "HH:MM[:SS]" at `k`; true when read.
  const auto read_clock = [&](const Token& k) {
    Token colon = tk.peek(k.end);
    const char sep = tk.punct(colon);
    if (sep != ':' && sep != '.') return false;
    Token mm = tk.peek(colon.end);
    // Minutes must be two digits directly after the separator, which keeps other numbers with a
    // colon or dot from passing as a time.
    if (mm.kind != Token::kNumber || tk.digits(mm) != 2 || mm.begin != colon.end) return false;
    if (sep == '.') {
      // "3.03" is a time only once the date is read, and only when no third part follows.
      const Token after = tk.peek(mm.end);
      if (!date_done() || (tk.punct(after) == '.' && tk.peek(after.end).kind == Token::kNumber))
        return false;
    }
    hour = tk.number(k);
    minute = tk.number(mm);
    accept(mm);
    const Token c2 = tk.peek(mm.end);
    if (tk.punct(c2) == sep) {
      const Token ss = tk.peek(c2.end);
      // Seconds are optional; if they do not fit the pattern the time ends after the minutes and
      // `second` stays 0.
      if (ss.kind == Token::kNumber && tk.digits(ss) == 2 && ss.begin == c2.end) {
        second = tk.number(ss);
        accept(ss);
      }
    }
    return true;
  };
  // "+0100", "-05:00", "+01": after a time, or after GMT/UTC.
  const auto read_offset = [&](const Token& sign) {
    const char s = tk.punct(sign);
    if (s != '+' && s != '-') return false;
    const Token hh = tk.peek(sign.end);
    if (hh.kind != Token::kNumber || hh.begin != sign.end) return false;
    int h = 0, m = 0;
    Token last = hh;
    // Four digits hold hours and minutes together: "+0100" gives 60. One or two are hours with
    // optional minutes after a colon: "-05:00" gives -300. Three digits are refused.
    if (tk.digits(hh) == 4) {
      h = tk.number(hh) / 100, m = tk.number(hh) % 100;
    } else if (tk.digits(hh) <= 2) {
      h = tk.number(hh);
      const Token colon = tk.peek(hh.end);
      const Token mm = tk.peek(colon.end);
      if (tk.punct(colon) == ':' && mm.kind == Token::kNumber && tk.digits(mm) == 2) {
        m = tk.number(mm);
        last = mm;
      }
    } else {
      return false;
    }
    // Checked before anything is stored, so a refused offset leaves `offset` and both positions as
    // they were.
    if (h > 14 || m > 59) return false;
    offset = (s == '-' ? -1 : 1) * (h * 60 + m);
    accept(last);
    return true;
  };

  // Each turn reads one part of the date or time and moves `pos` on, or leaves the loop at the
  // first thing that does not fit. The cap bounds the work on long runs of punctuation and
  // fillers.
  for (int steps = 0; steps < 40; ++steps) {
    const Token k = tk.peek(pos);
    if (k.kind == Token::kEnd) break;
    const bool time_done = hour >= 0;
    if (k.kind == Token::kNumber) {
      // A number after the time belongs to the text that follows.
      if (time_done) break;
      // A numeric date: "03/03/2025", "03.03.2025", "2025-03-03", "3/3/25".
      const Token s1 = tk.peek(k.end);
      const char sep = tk.punct(s1);
      if (!date_done() && (sep == '/' || sep == '.' || sep == '-') && s1.begin == k.end) {
        const Token n2 = tk.peek(s1.end);
        const Token s2 = tk.peek(n2.end);
        const Token n3 = tk.peek(s2.end);
        // The same separator twice and no spaces between the parts; otherwise the number is tried
        // below as a day, year or time.
        if (n2.kind == Token::kNumber && tk.punct(s2) == sep && n3.kind == Token::kNumber &&
            n2.begin == s1.end && s2.begin == n2.end && n3.begin == s2.end) {
          const int a = tk.number(k), b = tk.number(n2), c = tk.number(n3);
          if (tk.digits(k) == 4) {
            year = a, month = b, day = c;
          } else {
            // Day first, as most of the languages write it; month first only when the
            // second part cannot be a month.
            day = a, month = b;
            // "03/13/2025" becomes 13 March, while "03/04/2025" stays 3 April. "13/13/2025" is
            // left with month 13 and fails the range check after the loop.
            if (b > 12 && a <= 12) day = b, month = a;
            year = full_year(c, tk.digits(n3));
          }
          accept(n3);
          continue;
        }
      }
      if (date_done() || day) {
        if (read_clock(k)) continue;
      }
      if (!date_done() && tk.digits(k) == 4 && year == 0) {
        year = tk.number(k);
        accept(k);
        continue;
      }
      if (date_done() && read_clock(k)) continue;
      if (!date_done() && day == 0 && tk.digits(k) <= 2 && tk.number(k) >= 1 &&
          tk.number(k) <= 31) {
        day = tk.number(k);
        accept(k);
        // German "3." before the month.
        const Token dot = tk.peek(k.end);
        // The dot is taken only if it touches the number, and it then counts as part of the date.
        if (tk.punct(dot) == '.' && dot.begin == k.end) accept(dot);
        continue;
      }
      // A two-digit year is believed only once day and month are known, because a lone "25" could
      // be the day: "3. März 25" gives 2025.
      if (!date_done() && year == 0 && day && month && tk.digits(k) == 2) {
        year = full_year(tk.number(k), 2);
        accept(k);
        continue;
      }
      break;
    }
    if (k.kind == Token::kWord) {
      const std::string w = unicode::fold(tk.text(k));
      if (time_done) {
        // Accepted once, and only before an offset, so a later "am" in the text cannot change the
        // time.
        if ((w == "am" || w == "pm") && !am && !pm && !offset) {
          (w == "pm" ? pm : am) = true;
          accept(k);
          const Token dot = tk.peek(k.end);
          if (tk.punct(dot) == '.' && dot.begin == k.end) accept(dot);
          continue;
        }
        if ((w == "a" || w == "p") && !am && !pm) {
          // "a.m." / "p.m."
          const Token d1 = tk.peek(k.end), m = tk.peek(d1.end), d2 = tk.peek(m.end);
          if (tk.punct(d1) == '.' && tk.text(m) == "m" && tk.punct(d2) == '.') {
            (w == "p" ? pm : am) = true;
            accept(d2);
            continue;
          }
          break;
        }
        if (w == "uhr" || w == "h") {
          accept(k);
          continue;
        }
        if ((w == "gmt" || w == "utc" || w == "z") && !offset) {
          accept(k);
          // GMT or UTC alone means offset 0, while "GMT+1" gives 60.
          if (!read_offset(tk.peek(k.end))) offset = 0;
          continue;
        }
        break;
      }
      if (date_done()) {
        if (is_filler(w)) {
          pos = k.end;  // taken only if a time follows
          continue;
        }
        break;
      }
      const int named = month_of(w);
      if (named && (month == 0 || month_from_lead_word)) {
        // True only if nothing was read before this word. In "mar. 4 févr. 2025" the first word
        // sets month 3 and the flag, then "févr" replaces it with 2, giving 4 February.
        month_from_lead_word = month == 0 && day == 0 && year == 0;
        month = named;
        accept(k);
        const Token dot = tk.peek(k.end);
        if (tk.punct(dot) == '.' && dot.begin == k.end) accept(dot);
        continue;
      }
      // Weekdays and fillers before the date are stepped over without counting as consumed. Any
      // other word ends the reading, so ordinary prose gives up at its first unknown word.
      if (is_weekday(w) || is_filler(w)) {
        pos = k.end;
        const Token dot = tk.peek(k.end);
        if (tk.punct(dot) == '.' && dot.begin == k.end) pos = dot.end;
        continue;
      }
      break;
    }
    // Punctuation.
    const char p = tk.punct(k);
    if (time_done && (p == '+' || p == '-')) {
      if (!offset && read_offset(k)) continue;
      break;
    }
    if (time_done && p == '(') {
      // "(GMT+01:00)" or "(UTC)"
      const Token w = tk.peek(k.end);
      const std::string z = w.kind == Token::kWord ? unicode::fold(tk.text(w)) : std::string();
      if ((z == "gmt" || z == "utc") && !offset) {
        const std::size_t before = consumed;
        if (!read_offset(tk.peek(w.end))) offset = 0;
        // The closing bracket is looked for after the offset if one was read, and otherwise after
        // the word itself.
        const Token close = tk.peek(consumed > before ? consumed : w.end);
        if (tk.punct(close) == ')') {
          accept(close);
          continue;
        }
      }
      break;
    }
    // These separate parts of a date and are skipped without being consumed; other punctuation
    // ends the reading.
    if (p == ',' || p == '-' || p == '.') {
      pos = k.end;
      continue;
    }
    break;
  }
  // The month is tested before days_in_month is called, as that function needs it in range. This
  // also drops dates such as 30 February.
  if (!date_done() || month < 1 || month > 12 || year < 1900 || year > 2200 || day < 1 ||
      day > days_in_month(year, month))
    return std::nullopt;
  QuotedTime out;
  out.consumed = consumed;
  if (hour >= 0) {
    // "3:03 PM" gives 15, "12:15 PM" stays 12 and "12:15 AM" becomes 0; an hour already above 12
    // is left alone.
    if (pm && hour < 12) hour += 12;
    if (am && hour == 12) hour = 0;
    // An impossible clock time gives up the time only: the caller still gets the date's
    // `consumed`, with `local` unset, just as for a date written without a time.
    if (hour > 23 || minute > 59 || second > 59) return out;
    char buf[80];  // room for any int in each field, so the compiler can see no cut
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    out.local = buf;
    out.offset_minutes = offset;
  }
  return out;
}

namespace {

// kNone means the line has no known label, while kOther marks a known label whose value is not
// kept; the difference decides whether a block goes on.
enum class Field { kNone, kFrom, kSent, kTo, kCc, kSubject, kOther };

// `folded` is compared with the folded label text, so an entry with capitals or accents would
// never match.
struct Label {
  std::string_view folded;
  Field field;
};

// Outlook's words for the lines of its header block in the eight languages, folded; newer
// Outlook and other programs write "Date" where older ones write "Sent".
constexpr Label kLabels[] = {
    {"from", Field::kFrom},
    {"von", Field::kFrom},
    {"de", Field::kFrom},
    {"da", Field::kFrom},
    {"van", Field::kFrom},
    {"od", Field::kFrom},
    {"expediteur", Field::kFrom},
    {"sent", Field::kSent},
    {"date", Field::kSent},
    {"gesendet", Field::kSent},
    {"datum", Field::kSent},
    {"envoye", Field::kSent},
    {"envoye le", Field::kSent},
    {"enviado el", Field::kSent},
    {"enviado", Field::kSent},
    {"fecha", Field::kSent},
    {"enviada em", Field::kSent},
    {"enviada", Field::kSent},
    {"data", Field::kSent},
    {"inviato", Field::kSent},
    {"verzonden", Field::kSent},
    {"wyslano", Field::kSent},
    {"to", Field::kTo},
    {"an", Field::kTo},
    {"a", Field::kTo},
    {"para", Field::kTo},
    {"aan", Field::kTo},
    {"do", Field::kTo},
    {"destinataire", Field::kTo},
    {"cc", Field::kCc},
    {"dw", Field::kCc},
    {"kopie", Field::kCc},
    {"kopia", Field::kCc},
    {"copie", Field::kCc},
    {"subject", Field::kSubject},
    {"betreff", Field::kSubject},
    {"objet", Field::kSubject},
    {"asunto", Field::kSubject},
    {"assunto", Field::kSubject},
    {"oggetto", Field::kSubject},
    {"onderwerp", Field::kSubject},
    {"temat", Field::kSubject},
    {"bcc", Field::kOther},
    {"importance", Field::kOther},
    {"wichtigkeit", Field::kOther},
    {"attachments", Field::kOther},
    {"anlagen", Field::kOther},
    {"priority", Field::kOther},
};

// One line of the text without its quote markers ("> > ") and the asterisks that mark bold
// labels when HTML mail is read as text ("*From:* ...").
std::string_view strip_line(std::string_view line) {
  // Trims again after each marker, so "> > Von: x" comes out as "Von: x" however the markers are
  // spaced.
  for (;;) {
    line = unicode::trim(line);
    if (line.starts_with('>')) {
      line.remove_prefix(1);
      continue;
    }
    return line;
  }
}

// The label of a header line and its value ("From: x" -> kFrom, "x"; "De : x" and
// "De\u00a0: x" too).
Field label_of(std::string_view line, std::string_view& value) {
  const std::size_t colon = line.find(':');
  // A label is short, so a colon further in than 24 bytes is taken as prose.
  if (colon == std::string_view::npos || colon == 0 || colon > 24) return Field::kNone;
  std::string_view name = line.substr(0, colon);
  while (name.starts_with('*')) name.remove_prefix(1);
  name = unicode::trim(name);
  if (name.empty()) return Field::kNone;
  const std::string folded = unicode::fold(name);
  for (const Label& l : kLabels) {
    if (folded != l.folded) continue;
    // For "*From:* x" the closing asterisk comes after the colon, so it is removed here and not
    // with the name. `value` is a view into `line` and is set only when a label matches.
    std::string_view v = line.substr(colon + 1);
    while (v.starts_with('*')) v.remove_prefix(1);
    value = unicode::trim(v);
    return l.field;
  }
  return Field::kNone;
}

std::string_view unquote(std::string_view s) {
  s = unicode::trim(s);
  // Repeats for nested quotes: "'Anna'" inside double quotes loses both pairs.
  while (s.size() >= 2 &&
         ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = unicode::trim(s.substr(1, s.size() - 2));
  }
  return s;
}

// "Name <addr>", "Name [mailto:addr]", "Name (addr)", "<addr>", "addr" or "Name".
RecipientRecord person_of(std::string_view text) {
  text = unicode::trim(text);
  RecipientRecord r;
  // Takes the address between the brackets and what stands before them as the name; text after the
  // closing bracket is ignored. `skip` is the length of the opening part, 8 for "[mailto:" and 1
  // for a single bracket.
  const auto take = [&](std::size_t open, std::size_t close, std::size_t skip) {
    std::string_view addr = unicode::trim(text.substr(open + skip, close - open - skip));
    if (addr.starts_with("mailto:")) addr.remove_prefix(7);
    r.address = std::string(addr);
    r.name = std::string(unquote(text.substr(0, open)));
  };
  // The most specific form is tried first, and each later one only if the earlier brackets are
  // missing or incomplete.
  if (const std::size_t m = text.find("[mailto:"); m != std::string_view::npos) {
    const std::size_t close = text.find(']', m);
    if (close != std::string_view::npos) {
      take(m, close, 8);
      return r;
    }
  }
  // Looks from the right, so a "<" inside the name does not start the address.
  if (const std::size_t open = text.rfind('<'); open != std::string_view::npos) {
    const std::size_t close = text.find('>', open);
    if (close != std::string_view::npos && close > open + 1) {
      take(open, close, 1);
      return r;
    }
  }
  if (const std::size_t open = text.rfind('('); open != std::string_view::npos) {
    const std::size_t close = text.find(')', open);
    // Brackets count only with an "@" inside, so "Anna (Sales)" stays a name.
    if (close != std::string_view::npos &&
        text.substr(open, close - open).find('@') != std::string_view::npos) {
      take(open, close, 1);
      return r;
    }
  }
  const std::string_view plain = unquote(text);
  // Without brackets, text is an address only if it has an "@" and no space; otherwise it is kept
  // whole as the name.
  if (plain.find('@') != std::string_view::npos && plain.find(' ') == std::string_view::npos)
    r.address = std::string(plain);
  else
    r.name = std::string(plain);
  return r;
}

// Recipients separated by ";" (Outlook) or "," (others). A comma piece without an address
// belongs to the next piece: "Smith, John <j@x>" is one person.
std::vector<RecipientRecord> people_of(std::string_view text) {
  std::vector<std::string_view> parts;
  // One semicolon anywhere makes it the separator for the whole list, and commas then stay inside
  // names.
  const bool semicolons = text.find(';') != std::string_view::npos;
  const char sep = semicolons ? ';' : ',';
  bool in_quote = false;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // One step past the end acts as a separator, which closes the last piece.
    const char c = i < text.size() ? text[i] : sep;
    if (c == '"') in_quote = !in_quote;
    if (c == '<' || c == '[' || c == '(') ++depth;
    if ((c == '>' || c == ']' || c == ')') && depth > 0) --depth;
    // Separators within double quotes or brackets belong to the entry and do not split it.
    if (c == sep && !in_quote && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<RecipientRecord> out;
  std::string pending;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string_view p = parts[k];
    std::string piece = pending.empty() ? std::string(p) : pending + "," + std::string(p);
    if (unicode::trim(piece).empty()) {
      pending.clear();
      continue;
    }
    // In "Smith, John <j@x>, Ann <a@x>" the piece "Smith" waits and is joined to " John <j@x>",
    // while Ann stands alone. The last piece is taken even without an address, as there is nothing
    // left to join it to.
    if (!semicolons && piece.find('@') == std::string::npos && k + 1 < parts.size()) {
      pending = std::move(piece);
      continue;
    }
    pending.clear();
    out.push_back(person_of(piece));
  }
  return out;
}

// Sets only the parts that were found, leaving a missing name or address as it was in `q`.
void set_sender(QuotedHeaderRecord& q, std::string_view who) {
  RecipientRecord p = person_of(who);
  if (!p.name.empty()) q.name = std::move(p.name);
  if (!p.address.empty()) q.address = std::move(p.address);
}

void set_time(QuotedHeaderRecord& q, std::string_view written) {
  written = unicode::trim(written);
  if (written.empty()) return;
  // The text as written is kept even if no date can be read from it.
  q.sent_text = std::string(written);
  if (const auto t = parse_quoted_time(written)) {
    q.sent_local = t->local;
    if (t->local) q.sent_offset_minutes = t->offset_minutes;
  }
}

// The lines are views, so `text` must outlive them. There is one line at least: empty text gives a
// single empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      std::string_view l = text.substr(start, i - start);
      if (l.ends_with('\r')) l.remove_suffix(1);
      out.push_back(l);
      start = i + 1;
    }
  }
  return out;
}

// Outlook's block starting at line `i`: its From line, then header lines without a blank
// between them (a wrapped recipient list continues the line before).
std::optional<QuotedHeaderRecord> outlook_block(const std::vector<std::string_view>& lines,
                                                std::size_t i) {
  std::string_view value;
  // A From label without a value is refused at once, before the following lines are looked at.
  if (label_of(strip_line(lines[i]), value) != Field::kFrom || value.empty()) return std::nullopt;
  std::string from(value), sent, to, cc, subject;
  bool has_sent = false, has_to = false, has_subject = false;
  // `last` names the string that a line without a label may continue. Starting at `from` allows no
  // continuation, since only `to` and `cc` are accepted for that below.
  std::string* last = &from;
  // Looks at 15 lines after the From line at most, which keeps the search short when a body line
  // merely resembles a header.
  for (std::size_t j = i + 1; j < lines.size() && j < i + 16; ++j) {
    const std::string_view line = strip_line(lines[j]);
    if (line.empty()) break;
    const Field f = label_of(line, value);
    if (f == Field::kNone || f == Field::kFrom) {
      // A line without a label continues a wrapped recipient list; anything else ends it.
      if (f == Field::kNone && !has_subject && (last == &to || last == &cc)) {
        *last += " ";
        *last += line;
        continue;
      }
      break;
    }
    std::string* target = nullptr;
    // The first line of each kind wins. The flags record that the label was there, even if its
    // value was empty.
    if (f == Field::kSent && !has_sent) target = &sent, has_sent = true;
    if (f == Field::kTo && !has_to) target = &to, has_to = true;
    if (f == Field::kCc && cc.empty()) target = &cc;
    if (f == Field::kSubject && !has_subject) target = &subject, has_subject = true;
    if (target) *target = std::string(value);
    // A repeated or unused label leaves no target, so a wrapped line after it ends the block
    // instead of being added to the wrong list.
    last = target;
    if (!target) last = nullptr;
  }
  // A From line alone is common in prose, so a subject and a date or recipient line are required
  // too.
  if (!has_subject || !(has_sent || has_to)) return std::nullopt;
  QuotedHeaderRecord q;
  set_sender(q, from);
  if (has_sent) set_time(q, sent);
  q.to = people_of(to);
  q.cc = people_of(cc);
  q.subject = std::string(unicode::trim(subject));
  return q;
}

// The forms of the "wrote" line: what starts it, the word before the writer when the writer
// follows the verb (German, Dutch), and what ends it.
struct WroteForm {
  std::string_view start;
  std::string_view verb_before;  // "schrieb": "<start> <date> schrieb <who>:"
  std::string_view end;          // " wrote:": "<start> <date>, <who> wrote:"
};

// Compared with the line exactly as written, without folding. The French endings differ in what
// stands before the colon: a space, a no-break space or nothing. "Il giorno " needs its own form
// because "giorno" is no filler word and would stop the date reader.
constexpr WroteForm kWroteForms[] = {
    {"On ", "", " wrote:"},
    {"Am ", " schrieb ", ":"},
    {"Op ", " schreef ", ":"},
    {"Le ", "", " a écrit :"},
    {"Le ", "", " a écrit\u00a0:"},
    {"Le ", "", " a écrit:"},
    {"El ", "", " escribió:"},
    {"Em ", "", " escreveu:"},
    {"Il giorno ", "", " ha scritto:"},
    {"Il ", "", " ha scritto:"},
    {"W dniu ", "", " pisze:"},
    {"W dniu ", "", " napisał(a):"},
    {"W dniu ", "", " napisał:"},
};

// Tries the forms in turn and moves to the next whenever a form's frame fits but its date or
// writer does not.
std::optional<QuotedHeaderRecord> wrote_line(std::string_view line) {
  for (const WroteForm& f : kWroteForms) {
    if (!line.starts_with(f.start) || !line.ends_with(f.end)) continue;
    std::string_view middle = line.substr(f.start.size());
    middle.remove_suffix(f.end.size());
    std::string_view date = middle, who;
    if (!f.verb_before.empty()) {
      // The verb splits the two parts: "3. März 2025 um 15:03 schrieb Anna" gives the date on its
      // left and the writer on its right.
      const std::size_t v = middle.rfind(f.verb_before);
      if (v == std::string_view::npos) continue;
      date = middle.substr(0, v);
      who = middle.substr(v + f.verb_before.size());
    }
    const auto t = parse_quoted_time(date);
    // The readable date is what tells a header from prose: "On reflection, Anna wrote:" fits the
    // frame but is refused here.
    if (!t) continue;
    // Without a verb in between, the writer starts where the date ends. In "3 March 2025 at 15:03,
    // Anna" consumed is 21, leaving ", Anna", and the comma is removed below.
    if (f.verb_before.empty()) who = middle.substr(t->consumed);
    // Drops what follows the date, so sent_text holds only the date and time as written.
    std::string_view written = unicode::trim(date.substr(0, t->consumed));
    while (written.ends_with(',')) written = unicode::trim(written.substr(0, written.size() - 1));
    who = unicode::trim(who);
    while (who.starts_with(',')) who = unicode::trim(who.substr(1));
    while (who.ends_with(',')) who = unicode::trim(who.substr(0, who.size() - 1));
    if (who.empty()) continue;
    QuotedHeaderRecord q;
    set_sender(q, who);
    q.sent_text = std::string(written);
    q.sent_local = t->local;
    if (t->local) q.sent_offset_minutes = t->offset_minutes;
    return q;
  }
  return std::nullopt;
}

}  // namespace

// The first match from the top is returned, so with replies quoted inside replies the outermost
// header is the one found.
std::optional<QuotedHeaderRecord> parse_quoted_header(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = strip_line(lines[i]);
    if (line.empty()) continue;
    // Gets the raw lines, as outlook_block strips each one itself and has to look ahead.
    if (auto q = outlook_block(lines, i)) return q;
    if (auto q = wrote_line(line)) return q;
    // Mail programs wrap a long "wrote" line; the writer's address often goes to the next line.
    if (i + 1 < lines.size()) {
      const std::string_view next = strip_line(lines[i + 1]);
      if (!next.empty()) {
        // Handles "On 3 March 2025 at 15:03, Anna" followed by "<a@x> wrote:". Only two lines are
        // joined, and the record copies its strings, so it does not depend on `joined`.
        const std::string joined = std::string(line) + " " + std::string(next);
        if (auto q = wrote_line(joined)) return q;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kivrel::indexer
