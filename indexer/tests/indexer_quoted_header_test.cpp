/*
 * Feeds mail bodies to the parser that finds the header block quoted in a reply, and compares the
 * sender, date, subject and recipients it reads with expected values. One table holds texts that
 * must give a result, in several languages and in both the labelled block form and the one-line
 * "wrote" form. A second holds near misses that must give none. The last test calls the date
 * parser directly, because the "wrote" form depends on where the date ends. The tests share no
 * state, and each table row stands alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexer/quoted_header.h"

namespace kivrel::indexer {
namespace {

// One row of the table below, filled by position. The four texts after the input have the same
// type, so swapping two of them in a row, or reordering them here, still compiles and only shows
// as a failed comparison.
struct Case {
  const char* label;
  std::string text;
  // Expected; an empty text stands for unset.
  std::string name, address, sent_text, sent_local;
  // Minutes east of UTC, set only when the text gives a zone: +0100 is 60 and -0500 is -300. The
  // local time is not shifted by it, so "15:03:00 -0500" still expects 15:03:00.
  std::optional<int> offset;
  std::string subject;
  // Order counts. Both ";" and "," separate recipients, but a comma inside quotes belongs to the
  // name, so "Berg, Anna" stays one person. A To line that wraps after ";" goes on collecting from
  // the next line.
  std::vector<std::string> to_addresses;  // "name|address" per recipient
  std::vector<std::string> cc_addresses;
};

// Lets a row write "" for a field that is not set. Unset and empty therefore compare as equal in
// these tests.
std::string opt(const std::optional<std::string>& s) {
  return s.value_or("");
}

std::vector<std::string> people(const std::vector<RecipientRecord>& list) {
  std::vector<std::string> out;
  for (const RecipientRecord& r : list) out.push_back(r.name + "|" + r.address);
  return out;
}

// The reply text above the block, so that the block is found below other lines.
std::string reply(const std::string& block) {
  // The block brings its own final newline, so the one added here makes an empty line that ends
  // the headers. Without it the quoted text would come directly below the last header, where a
  // wrapped value would continue.
  return "Thanks, see below.\n\nRegards\nAnna\n\n" + block + "\nThe quoted text.\n";
}

// Labels vary by language, may be bold, may sit behind "> ", and may have a plain or no-break
// space before the colon. The separator line above the block is optional, as several rows leave it
// out. When a text holds two blocks, the upper one is expected, even if it is a "wrote" line and
// the lower one has more fields.
TEST(QuotedHeader, ReadsEveryLanguageAndForm) {
  // The dates cover the ambiguous readings. 12:15 AM is 00:15, "9.05" is 09:05, and the all-number
  // 03/04/2025 is day first, so 3 April. In "mar. 1 avr. 2025" the first word is Tuesday, not
  // March, which gives 2025-04-01. A "wrote" line has no subject or recipients, so those stay
  // empty in its rows.
  const std::vector<Case> cases = {
      {"en outlook, US date",
       reply("-----Original Message-----\nFrom: Jan Kowal <jan@example.com>\nSent: Monday, "
             "March 3, 2025 3:03 PM\nTo: Anna Berg <anna@example.org>; Bob <bob@example.org>\n"
             "Cc: Carl <carl@example.net>\nSubject: RE: Budget 2025\n"),
       "Jan Kowal",
       "jan@example.com",
       "Monday, March 3, 2025 3:03 PM",
       "2025-03-03T15:03:00",
       std::nullopt,
       "RE: Budget 2025",
       {"Anna Berg|anna@example.org", "Bob|bob@example.org"},
       {"Carl|carl@example.net"}},
      {"en outlook, day first, mailto, rule line",
       reply("________________________________\nFrom: Jan Kowal [mailto:jan@example.com]\nSent: "
             "03 March 2025 00:07\nTo: Anna Berg\nSubject: Budget\n"),
       "Jan Kowal",
       "jan@example.com",
       "03 March 2025 00:07",
       "2025-03-03T00:07:00",
       std::nullopt,
       "Budget",
       {"Anna Berg|"},
       {}},
      {"en outlook, 12 AM",
       reply("From: jan@example.com\nSent: Sunday, March 2, 2025 12:15 AM\nTo: "
             "anna@example.org\nSubject: x\n"),
       "",
       "jan@example.com",
       "Sunday, March 2, 2025 12:15 AM",
       "2025-03-02T00:15:00",
       std::nullopt,
       "x",
       {"|anna@example.org"},
       {}},
      {"de outlook",
       reply("-----Ursprüngliche Nachricht-----\nVon: Jörg Müller <joerg@example.de>\n"
             "Gesendet: Montag, 3. März 2025 15:03\nAn: Anna Berg <anna@example.org>\n"
             "Betreff: AW: Angebot\n"),
       "Jörg Müller",
       "joerg@example.de",
       "Montag, 3. März 2025 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "AW: Angebot",
       {"Anna Berg|anna@example.org"},
       {}},
      {"fr outlook, space before the colon",
       reply("-----Message d'origine-----\nDe : Élise Durand <elise@example.fr>\nEnvoyé : "
             "lundi 3 mars 2025 15:03\nÀ : Anna Berg <anna@example.org>\nCc : Paul "
             "<paul@example.fr>\nObjet : RE: Réunion\n"),
       "Élise Durand",
       "elise@example.fr",
       "lundi 3 mars 2025 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "RE: Réunion",
       {"Anna Berg|anna@example.org"},
       {"Paul|paul@example.fr"}},
      {"fr outlook, no-break space before the colon",
       reply("De\u00a0: Élise Durand <elise@example.fr>\nEnvoyé\u00a0: mercredi 5 février "
             "2025 09:41\nÀ\u00a0: anna@example.org\nObjet\u00a0: Devis\n"),
       "Élise Durand",
       "elise@example.fr",
       "mercredi 5 février 2025 09:41",
       "2025-02-05T09:41:00",
       std::nullopt,
       "Devis",
       {"|anna@example.org"},
       {}},
      {"es outlook",
       reply("-----Mensaje original-----\nDe: Lucía Pérez <lucia@example.es>\nEnviado el: "
             "miércoles, 12 de noviembre de 2025 18:30\nPara: Anna Berg <anna@example.org>\n"
             "CC: Pedro <pedro@example.es>\nAsunto: Contrato\n"),
       "Lucía Pérez",
       "lucia@example.es",
       "miércoles, 12 de noviembre de 2025 18:30",
       "2025-11-12T18:30:00",
       std::nullopt,
       "Contrato",
       {"Anna Berg|anna@example.org"},
       {"Pedro|pedro@example.es"}},
      {"pt outlook",
       reply("De: João Silva <joao@example.pt>\nEnviada em: segunda-feira, 3 de março de 2025 "
             "15:03\nPara: Anna Berg <anna@example.org>\nAssunto: Proposta\n"),
       "João Silva",
       "joao@example.pt",
       "segunda-feira, 3 de março de 2025 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "Proposta",
       {"Anna Berg|anna@example.org"},
       {}},
      {"it outlook, dotted time",
       reply("-----Messaggio originale-----\nDa: Marco Rossi <marco@example.it>\nInviato: "
             "lunedì 3 marzo 2025 9.05\nA: Anna Berg <anna@example.org>\nOggetto: Ordine\n"),
       "Marco Rossi",
       "marco@example.it",
       "lunedì 3 marzo 2025 9.05",
       "2025-03-03T09:05:00",
       std::nullopt,
       "Ordine",
       {"Anna Berg|anna@example.org"},
       {}},
      {"nl outlook",
       reply("Van: Pieter de Vries <pieter@example.nl>\nVerzonden: dinsdag 4 maart 2025 "
             "08:15\nAan: Anna Berg <anna@example.org>\nCC: Els <els@example.nl>\nOnderwerp: "
             "Planning\n"),
       "Pieter de Vries",
       "pieter@example.nl",
       "dinsdag 4 maart 2025 08:15",
       "2025-03-04T08:15:00",
       std::nullopt,
       "Planning",
       {"Anna Berg|anna@example.org"},
       {"Els|els@example.nl"}},
      {"pl outlook",
       reply("-----Wiadomość oryginalna-----\nOd: Łukasz Nowak <lukasz@example.pl>\n"
             "Wysłano: piątek, 31 października 2025 23:59\nDo: Anna Berg "
             "<anna@example.org>\nDW: Ewa <ewa@example.pl>\nTemat: Faktura\n"),
       "Łukasz Nowak",
       "lukasz@example.pl",
       "piątek, 31 października 2025 23:59",
       "2025-10-31T23:59:00",
       std::nullopt,
       "Faktura",
       {"Anna Berg|anna@example.org"},
       {"Ewa|ewa@example.pl"}},
      {"outlook block quoted with '>' and bold labels, wrapped To",
       reply("> *From:* Jan Kowal <jan@example.com>\n> *Sent:* Monday, March 3, 2025 3:03 "
             "PM\n> *To:* Anna Berg <anna@example.org>;\n> Bob <bob@example.org>\n> "
             "*Subject:* Budget\n"),
       "Jan Kowal",
       "jan@example.com",
       "Monday, March 3, 2025 3:03 PM",
       "2025-03-03T15:03:00",
       std::nullopt,
       "Budget",
       {"Anna Berg|anna@example.org", "Bob|bob@example.org"},
       {}},
      {"forwarded block, with a zone",
       reply("---------- Forwarded message ---------\nFrom: Jan Kowal <jan@example.com>\nDate: "
             "Mon, 3 Mar 2025 15:03:00 +0100\nSubject: Budget\nTo: \"Berg, Anna\" "
             "<anna@example.org>, bob@example.org\n"),
       "Jan Kowal",
       "jan@example.com",
       "Mon, 3 Mar 2025 15:03:00 +0100",
       "2025-03-03T15:03:00",
       60,
       "Budget",
       {"Berg, Anna|anna@example.org", "|bob@example.org"},
       {}},
      {"wrote, gmail",
       reply("On Mon, Mar 3, 2025 at 3:03 PM, Jan Kowal <jan@example.com> wrote:\n> hi\n"),
       "Jan Kowal",
       "jan@example.com",
       "Mon, Mar 3, 2025 at 3:03 PM",
       "2025-03-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, thunderbird day first",
       reply("On 03/04/2025 15:03, Jan Kowal <jan@example.com> wrote:\n> hi\n"),
       "Jan Kowal",
       "jan@example.com",
       "03/04/2025 15:03",
       "2025-04-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, without comma or address",
       reply("On 2025-03-03 15:03 Jan Kowal wrote:\n> hi\n"),
       "Jan Kowal",
       "",
       "2025-03-03 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, wrapped over two lines",
       reply("On Tue, Mar 4, 2025 at 11:20 AM Jan Kowal\n<jan@example.com> wrote:\n> hi\n"),
       "Jan Kowal",
       "jan@example.com",
       "Tue, Mar 4, 2025 at 11:20 AM",
       "2025-03-04T11:20:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, zone",
       reply("On Mon, 3 Mar 2025 15:03:00 -0500, <jan@example.com> wrote:\n> hi\n"),
       "",
       "jan@example.com",
       "Mon, 3 Mar 2025 15:03:00 -0500",
       "2025-03-03T15:03:00",
       -300,
       "",
       {},
       {}},
      {"wrote, german gmail",
       reply("Am Mo., 3. März 2025 um 15:03 Uhr schrieb Jörg Müller <joerg@example.de>:\n"),
       "Jörg Müller",
       "joerg@example.de",
       "Mo., 3. März 2025 um 15:03 Uhr",
       "2025-03-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, german thunderbird",
       reply("Am 03.03.2025 um 15:03 schrieb Jörg Müller:\n"),
       "Jörg Müller",
       "",
       "03.03.2025 um 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, french gmail, Tuesday abbreviated like March",
       reply("Le mar. 1 avr. 2025 à 10:00, Élise <elise@example.fr> a écrit :\n"),
       "Élise",
       "elise@example.fr",
       "mar. 1 avr. 2025 à 10:00",
       "2025-04-01T10:00:00",
       std::nullopt,
       "",
       {},
       {}},
      {"wrote, dutch",
       reply("Op di 4 mrt. 2025 om 08:15 schreef Pieter <pieter@example.nl>:\n"),
       "Pieter",
       "pieter@example.nl",
       "di 4 mrt. 2025 om 08:15",
       "2025-03-04T08:15:00",
       std::nullopt,
       "",
       {},
       {}},
      {"the first block wins over a later one",
       reply("On 03/03/2025 15:03, Jan <jan@example.com> wrote:\n> From: Old <old@example.com>\n"
             "> Sent: Sunday, March 2, 2025 1:00 PM\n> To: Jan\n> Subject: Older\n"),
       "Jan",
       "jan@example.com",
       "03/03/2025 15:03",
       "2025-03-03T15:03:00",
       std::nullopt,
       "",
       {},
       {}},
      {"a date that cannot be read is kept as written",
       reply("From: Jan <jan@example.com>\nSent: gestern Abend\nTo: Anna\nSubject: x\n"),
       "Jan",
       "jan@example.com",
       "gestern Abend",
       "",
       std::nullopt,
       "x",
       {"Anna|"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto q = parse_quoted_header(c.text);
    // The result is dereferenced below, so a missing one must end the test here. The later checks
    // only record a failure and let the remaining rows run.
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(opt(q->name), c.name);
    EXPECT_EQ(opt(q->address), c.address);
    // The date as the sender wrote it, without the "On", "Am" or "Le" before it. It is kept even
    // when it cannot be understood: "gestern Abend" stays here while the local time below is
    // unset.
    EXPECT_EQ(opt(q->sent_text), c.sent_text);
    EXPECT_EQ(opt(q->sent_local), c.sent_local);
    EXPECT_EQ(q->sent_offset_minutes, c.offset);
    // Reply prefixes such as "RE:" and "AW:" are part of the expected subject and are not
    // stripped.
    EXPECT_EQ(opt(q->subject), c.subject);
    EXPECT_EQ(people(q->to), c.to_addresses);
    EXPECT_EQ(people(q->cc), c.cc_addresses);
  }
}

// Ordinary prose can start with "From:" or end in "wrote:", so the parser has to ask for more than
// one sign before it reports a block.
TEST(QuotedHeader, TextsWithoutABlockGiveNothing) {
  // Each row lacks one thing that a real block has. From alone or with only To is too little, and
  // a blank line cuts off the headers after it. A "wrote" line needs a date that exists, which
  // 31/02 does not, and nothing may follow its colon on the line.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"plain prose", "From: the team, with thanks.\nWe met on Monday.\n"},
      {"a From line alone", "From: Jan <jan@example.com>\n\nHello\n"},
      {"From and To without a subject", "From: Jan <jan@example.com>\nTo: Anna\n\nHi\n"},
      {"From and Subject with a blank line between",
       "From: Jan <jan@example.com>\n\nSent: Monday, March 3, 2025 3:03 PM\nSubject: x\n"},
      {"a wrote line without a date", "On the whole, Jan wrote:\n> hi\n"},
      {"a wrote line with an impossible date", "On 31/02/2025 10:00, Jan wrote:\n"},
      {"wrote in the middle of a sentence",
       "On Monday, March 3, 2025 Jan wrote: a long letter, and then more.\n"},
      {"a French sentence", "Le projet avance bien.\nMerci a écrit :\n"},
      {"the bare words", "On wrote:\nAm schrieb :\n"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(parse_quoted_header(text).has_value());
  }
}

// Calls the date parser on text that starts with a date and runs on into other words, which it
// must leave unread.
TEST(QuotedHeader, DatesStopBeforeWhatFollows) {
  // The date's length is what separates it from the writer in a "wrote" line.
  const struct {
    std::string text;
    // Counted from the start of the text, without the separator after the date. "Mon, Mar 3, 2025
    // at 3:03 PM" is 27 long, so the comma and "May Smith" remain, although May is also a month. A
    // trailing "Uhr" or "(UTC)" does belong to the date, giving 23 and 30.
    std::size_t consumed;
    // Empty when the text has a day but no time of day. "3 March 2025" is still recognised, with a
    // length of 12, so the result itself is present and only this part is unset.
    std::string local;
  } cases[] = {
      {"Mon, Mar 3, 2025 at 3:03 PM, May Smith", 27, "2025-03-03T15:03:00"},
      {"3 March 2025, May Smith", 12, ""},
      {"03.03.2025 um 15:03 Uhr schrieb", 23, "2025-03-03T15:03:00"},
      {"Mon, 3 Mar 2025 15:03:00 (UTC) Jan", 30, "2025-03-03T15:03:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_quoted_time(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->consumed, c.consumed);
    EXPECT_EQ(t->local.value_or(""), c.local);
  }
}

}  // namespace
}  // namespace kivrel::indexer
