#!/usr/bin/env python3
"""Writes a deterministic, realistic mailbox of one owner: a Maildir++ tree or an mbox tree.

The same --seed and --count give the same messages, folders and dates in both formats, so the
two can be compared message for message.

    generate_mailbox.py --format maildir --count 100000 --seed 7 --out /tmp/mail
    generate_mailbox.py --format mbox --count 5000 --seed 7 --out /tmp/mbox --owner me@example.org
    generate_mailbox.py --format maildir --count 2000 --seed 3 --out /tmp/gaps \
        --quoted-share 0.5 --drop-share 0.1 --truth /tmp/gaps.jsonl

Messages come in threads. Each reply's real parent is the message before it in its thread; in a
thread that carries conversation indexes (Thread-Index) every message does, the first one a
22-byte header and each reply its parent's index plus one 5-byte block.

--quoted-share F ends that share of replies and forwards with the parent quoted below a header
block, in the replier's own mail program and language: Outlook's From/Sent/To/Cc/Subject block in
English, German, French, Spanish, Portuguese, Italian, Dutch or Polish (the Sent time in the
replier's local time, without a zone), or an "On <date>, <name> <addr> wrote:" line (German "Am
<date> schrieb <name> <addr>:") over the parent's text in "> " lines. Each correspondent keeps one
program and language; the owner's replies come from an English Outlook. Replies quote the
parent's own quote in turn, three levels deep at most. With 0 (the default) no byte changes.

--drop-share F leaves that share of messages out of the written mailbox (chosen by --drop-seed,
the --seed by default); every other message keeps the bytes and the file name it has without the
option, so the result is the full mailbox with messages removed.

--truth FILE writes JSON Lines, one object per generated message in generation order, dropped
ones included:

    message_id         the Message-ID as in its header, angle brackets included
    parent_message_id  its real parent's Message-ID, or null for the first message of a thread
    thread, depth      the thread's number (from 1) and the message's place in it (0 for the first)
    folder             the folder path ("Inbox", "Clients/Acme")
    file, offset       where it was written, relative to --out: the message file (offset null) of
                       a Maildir, or the mbox file and the byte offset of its "From " line; both
                       null when dropped
    dropped            true when left out by --drop-share
    sent_utc           the time it was sent, "YYYY-MM-DDTHH:MM:SSZ" (also when the Date header is
                       missing or broken; see malformed)
    from, subject      the sender's address and the subject text
    in_reply_to        whether the written message carries In-Reply-To (likewise references)
    thread_index       the Thread-Index it carries, as lowercase hexadecimal, or null
    quoted_form        "outlook" or "wrote" when it ends with the parent's quoted header, else null
    quoted_language    en, de, fr, es, pt, it, nl or pl (null without a quote)
    quoted_variant     outlook: "original-message" (the "-----Original Message-----" line),
                       "rule" (a line of underscores) or "plain" (neither); wrote: "gmail" or
                       "thunderbird" (the date's form)
    malformed          null, or how the message is broken: no_date, bad_date, truncated,
                       no_header, bad_charset, empty, binary (empty and binary carry nothing)

The file is written beside FILE and renamed into place when the mailbox is complete.
"""

import argparse
import base64
import calendar
import json
import os
import random
import sys
import time

DOMAINS = [
    "kestrel-partners.example", "bramblewood.example", "oakline-bau.example",
    "ferrovia.example", "lumenhaus.example", "saltmarsh.example", "quillon.example",
    "riverbend-legal.example", "mail.example", "correio.example",
]

FIRST = ["Anna", "Ben", "Clara", "David", "Emma", "Felix", "Greta", "Hugo", "Ines", "Jonas",
         "Karin", "Liam", "Maria", "Noah", "Olga", "Paul", "Rosa", "Sven", "Tara", "Umar",
         "Jürgen", "François", "José", "Zoë", "Łukasz", "Søren", "Ana María", "Björn",
         "Chloé", "Dağhan", "Élodie", "Małgorzata", "Núria", "Ørjan", "Renée", "Şule",
         "Ярослав", "Δημήτρης", "美咲", "Thảo"]
LAST = ["Adler", "Becker", "Costa", "Dubois", "Evans", "Fischer", "García", "Hansen",
        "Ivanova", "Jensen", "Kowalski", "Lefèvre", "Müller", "Nowak", "Oliveira", "Peña",
        "Quint", "Rossi", "Schäfer", "Tanaka", "Weiß", "Åström", "Brontë", "Gonçalves",
        "Wiśniewski", "Øvergaard", "Smith", "Taylor", "Brown", "Wilson"]

TOPICS = [
    "Contract review", "Q{q} budget", "Site visit {city}", "Invoice {n}", "Project {p} kickoff",
    "Draft agreement", "Change request {n}", "Steering committee", "Audit findings",
    "Offer {p}", "Schedule for {city}", "Claim {n}", "Design freeze {p}", "Handover {p}",
    "Vertragsentwurf {p}", "Reunião de acompanhamento", "Réunion de chantier {city}",
    "Presupuesto {q}", "Lieferverzug {n}", "Proposta comercial {p}",
]
COMMON_SUBJECTS = ["Meeting", "Quick question", "Update", "Follow-up", "Documents", "Call tomorrow",
                   "Hello", "Status", "FYI", "Next steps"]
CITIES = ["Hamburg", "Lisboa", "Lyon", "Porto", "Madrid", "Leeds", "Graz", "Utrecht"]
PROJECTS = ["Atlas", "Birch", "Cobalt", "Delta", "Ember", "Falcon", "Granite", "Harbor", "Iris"]

REPLY_PREFIXES = ["Re: ", "Re: ", "Re: ", "RE: ", "AW: ", "Antw: ", "SV: ", "R: ", "RES: ", "Ynt: "]
FORWARD_PREFIXES = ["Fwd: ", "FW: ", "WG: ", "TR: ", "RV: ", "Enc: ", "I: "]

DOCS = ["Proposal", "Contract", "Budget", "Minutes", "Requirements", "Offer", "Schedule", "Report"]
DOC_EXT = [("docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
           ("pdf", "application/pdf"),
           ("xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")]

ZONES = [0, 60, 120, -300, -240, 330, 540, 600, -180, 60]

BODY_LINES = [
    "Please find the latest version attached.",
    "Could you check the figures before Friday?",
    "Thanks for the quick reply.",
    "As discussed on the phone, here is the summary.",
    "From the meeting notes it looks like we agreed on the second option.",
    "Vielen Dank für die schnelle Rückmeldung.",
    "Merci pour votre retour, je vous envoie les pièces demain.",
    "Obrigado, segue em anexo a versão revista.",
    "Gracias por la información.",
    "The deadline moves to the end of the month.",
    "I have copied the team so everyone is on the same page.",
    "Let me know if anything is missing.",
]

# (folder path, share of incoming mail, share of sent mail). Paths use "/" between levels.
FOLDERS = [
    ("Inbox", 46, 0), ("Sent Items", 0, 62), ("Posteingang", 8, 0), ("Gesendet", 0, 10),
    ("Caixa de Entrada", 5, 0), ("Éléments envoyés", 0, 6), ("Clients", 2, 0),
    ("Clients/Acme", 6, 0), ("Clients/Acme/2024", 4, 0), ("Clients/Beta", 5, 0),
    ("Projekte", 2, 0), ("Projekte/Entwürfe", 2, 0), ("Archive", 6, 2), ("[Gmail]", 0, 0),
    ("[Gmail]/All Mail", 5, 0), ("[Gmail]/Sent Mail", 0, 20), ("Junk E-mail", 3, 0),
    ("Deleted Items", 4, 0), ("Calendar", 1, 0), ("Drafts", 0, 0),
]


class Person:
    __slots__ = ("name", "addr", "style")

    def __init__(self, name, addr):
        self.name, self.addr, self.style = name, addr, None


def b_words(text, rng):
    """Display text as RFC 2047 words; sometimes two adjacent base64 words with padding."""
    raw = text.encode("utf-8")
    if len(raw) > 4 and rng.random() < 0.35:
        # Split at a character boundary where the first word needs "=" padding.
        bounds = [i for i in range(1, len(raw)) if (raw[i] & 0xC0) != 0x80]
        padded = [i for i in bounds if i % 3] or bounds
        cut = padded[len(padded) // 2]
        return " ".join("=?utf-8?b?%s?=" % base64.b64encode(p).decode() for p in (raw[:cut], raw[cut:]))
    if rng.random() < 0.5:
        return "=?utf-8?b?%s?=" % base64.b64encode(raw).decode()
    q = "".join(chr(c) if (48 <= c < 58 or 65 <= c < 91 or 97 <= c < 123) else
                ("_" if c == 32 else "=%02X" % c) for c in raw)
    return "=?utf-8?q?%s?=" % q


def header_text(text, rng):
    if all(ord(c) < 128 for c in text):
        return text
    return b_words(text, rng)


def format_address(p, rng):
    if not p.name:
        return p.addr
    if all(ord(c) < 128 for c in p.name):
        name = p.name if rng.random() < 0.7 else '"%s"' % p.name
        return "%s <%s>" % (name, p.addr)
    if rng.random() < 0.15:  # some mailers send raw UTF-8 in headers
        return '"%s" <%s>' % (p.name, p.addr)
    return "%s <%s>" % (b_words(p.name, rng), p.addr)


def rfc_date(t, zone_minutes):
    lt = time.gmtime(t + zone_minutes * 60)
    sign = "+" if zone_minutes >= 0 else "-"
    z = abs(zone_minutes)
    return "%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d" % (
        ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[lt.tm_wday], lt.tm_mday,
        ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")[lt.tm_mon - 1],
        lt.tm_year, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, z // 60, z % 60)


def asctime_utc(t):
    return time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(t))


def skip_old_index_draws(rng, drew_root, k):
    """Makes the draws that random conversation indexes once took, so that a seed keeps giving
    the mail it gave before indexes followed the parent. Returns whether a root was drawn."""
    if rng.random() < 0.4:
        rng.randbytes(5 * min(k, 20) if drew_root else 21)
        return True
    return drew_root


FILETIME_EPOCH = 11644473600  # seconds from 1601-01-01 to 1970-01-01


def filetime(t):
    return (t + FILETIME_EPOCH) * 10_000_000


def index_header(t, rng):
    """A conversation index of a new thread: 0x01, the top 40 bits of the FILETIME, a GUID."""
    return bytes([1]) + (filetime(t) >> 24).to_bytes(5, "big") + rng.randbytes(16)


def index_reply(parent_index, t, rng):
    """The parent's index plus one block: a code bit, 31 bits of the time since the header's
    time (bits 18-48 of the difference, or 23-53 when it does not fit) and 8 random bits."""
    delta = max(0, filetime(t) - (int.from_bytes(parent_index[1:6], "big") << 24))
    code, shift = (0, 18) if delta < (1 << 49) else (1, 23)
    block = (code << 39) | (((delta >> shift) & 0x7FFFFFFF) << 8) | rng.getrandbits(8)
    return parent_index + block.to_bytes(5, "big")


# What Outlook writes above a quoted message, per language: the separator line of its
# "Original Message" form and the words of From, Sent, To, Cc and Subject.
OUTLOOK_WORDS = {
    "en": ("-----Original Message-----", "From", "Sent", "To", "Cc", "Subject"),
    "de": ("-----Ursprüngliche Nachricht-----", "Von", "Gesendet", "An", "Cc", "Betreff"),
    "fr": ("-----Message d'origine-----", "De", "Envoyé", "À", "Cc", "Objet"),
    "es": ("-----Mensaje original-----", "De", "Enviado el", "Para", "CC", "Asunto"),
    "pt": ("-----Mensagem original-----", "De", "Enviada em", "Para", "Cc", "Assunto"),
    "it": ("-----Messaggio originale-----", "Da", "Inviato", "A", "Cc", "Oggetto"),
    "nl": ("-----Oorspronkelijk bericht-----", "Van", "Verzonden", "Aan", "CC", "Onderwerp"),
    "pl": ("-----Wiadomość oryginalna-----", "Od", "Wysłano", "Do", "DW", "Temat"),
}
LANGUAGE_WEIGHTS = [("en", 30), ("de", 14), ("fr", 10), ("es", 10), ("pt", 10), ("it", 9),
                    ("nl", 9), ("pl", 8)]

# Weekdays from Monday and months from January, as the long date of each language writes them.
DAYS = {
    "en": "Monday Tuesday Wednesday Thursday Friday Saturday Sunday".split(),
    "de": "Montag Dienstag Mittwoch Donnerstag Freitag Samstag Sonntag".split(),
    "fr": "lundi mardi mercredi jeudi vendredi samedi dimanche".split(),
    "es": "lunes martes miércoles jueves viernes sábado domingo".split(),
    "pt": "segunda-feira terça-feira quarta-feira quinta-feira sexta-feira sábado "
          "domingo".split(),
    "it": "lunedì martedì mercoledì giovedì venerdì sabato domenica".split(),
    "nl": "maandag dinsdag woensdag donderdag vrijdag zaterdag zondag".split(),
    "pl": "poniedziałek wtorek środa czwartek piątek sobota niedziela".split(),
}
MONTHS = {
    "en": "January February March April May June July August September October November "
          "December".split(),
    "de": "Januar Februar März April Mai Juni Juli August September Oktober November "
          "Dezember".split(),
    "fr": "janvier février mars avril mai juin juillet août septembre octobre novembre "
          "décembre".split(),
    "es": "enero febrero marzo abril mayo junio julio agosto septiembre octubre noviembre "
          "diciembre".split(),
    "pt": "janeiro fevereiro março abril maio junho julho agosto setembro outubro novembro "
          "dezembro".split(),
    "it": "gennaio febbraio marzo aprile maggio giugno luglio agosto settembre ottobre novembre "
          "dicembre".split(),
    "nl": "januari februari maart april mei juni juli augustus september oktober november "
          "december".split(),
    # Polish dates name the month in the genitive.
    "pl": "stycznia lutego marca kwietnia maja czerwca lipca sierpnia września października "
          "listopada grudnia".split(),
}
DE_SHORT_DAYS = ["Mo.", "Di.", "Mi.", "Do.", "Fr.", "Sa.", "So."]
DE_SHORT_MONTHS = ["Jan.", "Feb.", "März", "Apr.", "Mai", "Juni", "Juli", "Aug.", "Sept.", "Okt.",
                   "Nov.", "Dez."]


class QuoteStyle:
    """How one person's mail program quotes: the form, its language and variant, and the small
    habits that differ between versions of the same program."""
    __slots__ = ("form", "language", "variant", "mailto", "us_date", "dot_time", "nbsp")

    def __init__(self, rng):
        langs, weights = zip(*LANGUAGE_WEIGHTS)
        lang = rng.choices(langs, weights)[0]
        if rng.random() < 0.7:
            self.form, self.language = "outlook", lang
            self.variant = rng.choice(["original-message", "original-message", "rule", "plain"])
        else:
            # The "wrote" line is written in English or German only.
            self.form, self.language = "wrote", "de" if lang == "de" else "en"
            self.variant = rng.choice(["gmail", "thunderbird"])
        self.mailto = rng.random() < 0.35  # older Outlook: "Name [mailto:addr]", To as names
        self.us_date = rng.random() < 0.7
        self.dot_time = rng.random() < 0.4  # older Italian Outlook: "3.03" for 03:03
        self.nbsp = rng.random() < 0.5  # French Outlook writes "De :" with a no-break space


def outlook_date(style, t):
    """The Sent line's date and time in t's wall clock, as Outlook writes it in the language."""
    lt = time.gmtime(t)
    lang, d, y, h, mi = style.language, lt.tm_mday, lt.tm_year, lt.tm_hour, lt.tm_min
    day, month = DAYS[lang][lt.tm_wday], MONTHS[lang][lt.tm_mon - 1]
    hm = "%02d:%02d" % (h, mi)
    if lang == "en":
        if style.us_date:
            return "%s, %s %d, %d %d:%02d %s" % (day, month, d, y, (h + 11) % 12 + 1, mi,
                                                 "AM" if h < 12 else "PM")
        return "%02d %s %d %s" % (d, month, y, hm)
    if lang == "de":
        return "%s, %d. %s %d %s" % (day, d, month, y, hm)
    if lang in ("es", "pt"):
        return "%s, %d de %s de %d %s" % (day, d, month, y, hm)
    if lang == "pl":
        return "%s, %d %s %d %s" % (day, d, month, y, hm)
    if lang == "it" and style.dot_time:
        hm = "%d.%02d" % (h, mi)
    return "%s %d %s %d %s" % (day, d, month, y, hm)


def wrote_line(style, t, who):
    lt = time.gmtime(t)
    d, mo, y, h, mi = lt.tm_mday, lt.tm_mon, lt.tm_year, lt.tm_hour, lt.tm_min
    if style.language == "de":
        if style.variant == "gmail":
            return "Am %s, %d. %s %d um %02d:%02d Uhr schrieb %s:" % (
                DE_SHORT_DAYS[lt.tm_wday], d, DE_SHORT_MONTHS[mo - 1], y, h, mi, who)
        return "Am %02d.%02d.%d um %02d:%02d schrieb %s:" % (d, mo, y, h, mi, who)
    if style.variant == "gmail":
        return "On %s, %s %d, %d at %d:%02d %s, %s wrote:" % (
            DAYS["en"][lt.tm_wday][:3], MONTHS["en"][mo - 1][:3], d, y, (h + 11) % 12 + 1, mi,
            "AM" if h < 12 else "PM", who)
    return "On %02d/%02d/%d %02d:%02d, %s wrote:" % (d, mo, y, h, mi, who)


def quoted_block(style, parent, zone, parent_text):
    """The parent below its header block, as the replier's program writes it; the parent's
    time in the replier's local time (zone minutes east of UTC)."""
    local = parent["time"] + zone * 60
    sender = parent["from"]
    if style.form == "wrote":
        who = "%s <%s>" % (sender.name, sender.addr) if sender.name else "<%s>" % sender.addr
        lines = [wrote_line(style, local, who)]
        lines += ["> " + line if line else ">" for line in parent_text.rstrip("\n").split("\n")]
        return "\n".join(lines) + "\n"

    def person(p, with_addr):
        if not p.name:
            return p.addr
        if not with_addr:
            return p.name
        return "%s [mailto:%s]" % (p.name, p.addr) if style.mailto else "%s <%s>" % (p.name, p.addr)

    separator, w_from, w_sent, w_to, w_cc, w_subject = OUTLOOK_WORDS[style.language]
    colon = (" :" if not style.nbsp else "\u00a0:") if style.language == "fr" else ":"
    lines = []
    if style.variant == "original-message":
        lines.append(separator)
    elif style.variant == "rule":
        lines.append("_" * 32)
    lines.append("%s%s %s" % (w_from, colon, person(sender, True)))
    lines.append("%s%s %s" % (w_sent, colon, outlook_date(style, local)))
    lines.append("%s%s %s" % (w_to, colon, "; ".join(person(p, not style.mailto)
                                                     for p in parent["to"])))
    if parent["cc"]:
        lines.append("%s%s %s" % (w_cc, colon, "; ".join(person(p, not style.mailto)
                                                         for p in parent["cc"])))
    lines.append("%s%s %s" % (w_subject, colon, parent["subject"]))
    return "\n".join(lines) + "\n\n" + parent_text


MAX_QUOTE_LEVELS = 3  # a reply quotes its parent's quote in turn, this many levels at most


def body_text(m, with_quote=True):
    """The message's text part: its lines, the signature, and the quoted parent if any."""
    body = "\n".join(m["body"]) + "\n"
    if m["signature"] or m["attachments"]:
        body += "\n-- \n%s\n" % (m["from"].name or m["from"].addr)
    if with_quote and m["quote"]:
        body += "\n" + m["quote"]
    return body


class Generator:
    def __init__(self, seed, owner, quoted_share=0.0):
        self.rng = random.Random(seed)
        rng = self.rng
        owner_name = owner.split("@")[0].replace(".", " ").title()
        self.owner = Person(owner_name, owner)
        self.people = []
        for i in range(240):
            first, last = rng.choice(FIRST), rng.choice(LAST)
            dom = DOMAINS[i % len(DOMAINS)]
            local = ("%s.%s" % (first, last)).lower()
            local = "".join(c for c in local if c.isascii() and (c.isalnum() or c == ".")) or "user%d" % i
            name = "%s %s" % (first, last) if rng.random() < 0.85 else ""
            self.people.append(Person(name, "%s%d@%s" % (local, i, dom)))
        self.blobs = [base64.encodebytes(rng.randbytes(n)).decode() for n in (300, 900, 1800, 4000)]
        self.png = base64.encodebytes(b"\x89PNG\r\n\x1a\n" + rng.randbytes(400)).decode()
        self.counter = 0
        # Conversation indexes and quoting draw from streams of their own, so that the mail
        # drawn from self.rng stays what a seed gave before they existed.
        self.index_rng = random.Random("%d/thread-index" % seed)
        self.quote_rng = random.Random("%d/quote" % seed)
        self.quoted_share = quoted_share
        style_rng = random.Random("%d/quote-style" % seed)
        for p in [self.owner] + self.people:
            p.style = QuoteStyle(style_rng)
        # The owner writes a third of the mail, all from one Outlook in English; a drawn
        # language would make that one language most of the quotes.
        own = self.owner.style
        if own.form == "wrote":
            own.variant = "original-message"
        own.form, own.language = "outlook", "en"

    def subject_for_thread(self):
        rng = self.rng
        if rng.random() < 0.25:
            return rng.choice(COMMON_SUBJECTS)
        return rng.choice(TOPICS).format(q=rng.randint(1, 4), city=rng.choice(CITIES),
                                         n=rng.randint(1000, 9999), p=rng.choice(PROJECTS))

    def thread_size(self):
        return min(80, int(self.rng.paretovariate(1.25)))

    def plan(self, count):
        """Yields message descriptions in thread order until count messages exist."""
        rng = self.rng
        start = calendar.timegm((2019, 1, 1, 0, 0, 0, 0, 0, 0))
        span = calendar.timegm((2025, 12, 31, 0, 0, 0, 0, 0, 0)) - start
        made = 0
        thread = 0
        while made < count:
            thread += 1
            size = min(self.thread_size(), count - made)
            subject = self.subject_for_thread()
            cast = rng.sample(self.people, min(len(self.people), rng.randint(1, 5)))
            t = start + rng.randrange(span)
            drew_root = False
            indexed = False
            parent = None
            refs = []
            doc = rng.choice(DOCS)
            ext, ctype = rng.choice(DOC_EXT)
            version = 1
            threaded = rng.random() < 0.8  # the rest are linked only by subject and people
            for k in range(size):
                self.counter += 1
                sent = rng.random() < 0.3
                sender = self.owner if sent else rng.choice(cast)
                others = [p for p in cast if p is not sender]
                if not sent:
                    others = [self.owner] + others
                to = others[:max(1, len(others) // 2)] or [rng.choice(self.people)]
                cc = others[len(to):]
                bcc = [rng.choice(self.people)] if sent and rng.random() < 0.1 else []
                if k == 0:
                    subj = subject
                elif rng.random() < 0.1:
                    subj = rng.choice(FORWARD_PREFIXES) + subject
                else:
                    subj = rng.choice(REPLY_PREFIXES) + subject
                dom = sender.addr.split("@")[1]
                mid = "<%08x.%d.%s@%s>" % (rng.getrandbits(32), self.counter, "kv", dom)
                m = {
                    "subject": subj, "from": sender, "to": to, "cc": cc, "bcc": bcc, "sent": sent,
                    "time": t, "zone": rng.choice(ZONES), "delay": rng.randint(2, 400),
                    "message_id": mid, "in_reply_to": None, "references": None, "thread_index": None,
                    "attachments": [], "signature": rng.random() < 0.2,
                    "body": [rng.choice(BODY_LINES) for _ in range(rng.randint(2, 8))],
                    "malformed": None, "parent": parent, "thread": thread, "depth": k,
                    "quote": None, "quote_levels": 0,
                }
                if threaded and parent is not None:
                    if rng.random() < 0.85:
                        m["in_reply_to"] = parent["message_id"]
                    if rng.random() < 0.75:
                        m["references"] = " ".join(refs[-10:])
                drew_root = skip_old_index_draws(rng, drew_root, k)
                if k == 0:
                    indexed = drew_root  # about 40% of threads, as many as messages before
                if indexed:
                    m["thread_index"] = (index_header(t, self.index_rng) if parent is None else
                                         index_reply(parent["thread_index"], t, self.index_rng))
                if rng.random() < 0.15:
                    m["attachments"].append(("%s_%s_v%d.%s" % (doc, subject.split()[0], version, ext),
                                              ctype, rng.choice(self.blobs)))
                    version += 1
                if rng.random() < 0.01:
                    m["malformed"] = rng.choice(["no_date", "bad_date", "truncated", "no_header",
                                                 "bad_charset", "empty", "binary"])
                m["folder"] = self.folder_for(m)
                if parent is not None:
                    self.quote_parent(m, parent)
                yield m
                parent = m
                refs.append(mid)
                t += rng.randint(300, 3 * 86400) if rng.random() < 0.9 else rng.randint(86400, 60 * 86400)
                made += 1

    def quote_parent(self, m, parent):
        # One draw per reply whatever the share, so a larger share quotes a superset.
        if self.quote_rng.random() >= self.quoted_share:
            return
        nested = parent["quote_levels"] < MAX_QUOTE_LEVELS
        style = m["from"].style
        m["quote"] = quoted_block(style, parent, m["zone"], body_text(parent, nested))
        m["quote_levels"] = 1 + (parent["quote_levels"] if nested else 0)

    def folder_for(self, m):
        rng = self.rng
        col = 2 if m["sent"] else 1
        total = sum(f[col] for f in FOLDERS)
        pick = rng.randrange(total)
        for f in FOLDERS:
            pick -= f[col]
            if pick < 0:
                return f[0]
        return "Inbox"

    def render(self, m):
        """The message as bytes (CRLF-free, as most local mail stores keep it)."""
        rng = self.rng
        kind = m["malformed"]
        if kind == "empty":
            return b""
        if kind == "binary":
            return rng.randbytes(300).replace(b"\n", b"\x00")
        h = []
        recv_t = m["time"] + m["delay"]
        h.append("Received: from mx.%s by mail.%s with ESMTPS; %s" % (
            m["from"].addr.split("@")[1], self.owner.addr.split("@")[1], rfc_date(recv_t, 0)))
        h.append("From: " + format_address(m["from"], rng))
        h.append("To: " + ", ".join(format_address(p, rng) for p in m["to"]))
        if m["cc"]:
            h.append("Cc: " + ", ".join(format_address(p, rng) for p in m["cc"]))
        if m["bcc"]:
            h.append("Bcc: " + ", ".join(format_address(p, rng) for p in m["bcc"]))
        h.append("Subject: " + header_text(m["subject"], rng))
        if kind == "bad_date":
            h.append("Date: sometime last week")
        elif kind != "no_date":
            h.append("Date: " + rfc_date(m["time"], m["zone"]))
        h.append("Message-ID: " + m["message_id"])
        if m["in_reply_to"]:
            h.append("In-Reply-To: " + m["in_reply_to"])
        if m["references"]:
            refs = m["references"].split()
            h.append("References: " + "\n\t".join(refs))
        if m["thread_index"]:
            h.append("Thread-Index: " + base64.b64encode(m["thread_index"]).decode())
        h.append("MIME-Version: 1.0")
        body = body_text(m)
        charset = "x-unknown-9" if kind == "bad_charset" else "utf-8"
        if not m["attachments"] and not m["signature"]:
            h.append("Content-Type: text/plain; charset=%s" % charset)
            h.append("Content-Transfer-Encoding: 8bit")
            text = "\n".join(h) + "\n\n" + body
        else:
            boundary = "=_kv_%d" % rng.getrandbits(40)
            h.append('Content-Type: multipart/mixed; boundary="%s"' % boundary)
            parts = ["--%s\nContent-Type: text/plain; charset=%s\nContent-Transfer-Encoding: 8bit\n\n%s"
                     % (boundary, charset, body)]
            if m["signature"]:
                parts.append("--%s\nContent-Type: image/png; name=\"image001.png\"\n"
                             "Content-Disposition: inline; filename=\"image001.png\"\n"
                             "Content-ID: <image001.png@01D9>\nContent-Transfer-Encoding: base64\n\n%s"
                             % (boundary, self.png))
            for fname, ctype, blob in m["attachments"]:
                parts.append("--%s\nContent-Type: %s; name=\"%s\"\n"
                             "Content-Disposition: attachment; filename=\"%s\"\n"
                             "Content-Transfer-Encoding: base64\n\n%s" % (boundary, ctype, fname, fname, blob))
            closing = "" if kind == "truncated" else "--%s--\n" % boundary
            if kind == "truncated":
                parts[-1] = parts[-1][: len(parts[-1]) // 2]
            text = "\n".join(h) + "\n\n" + "\n".join(parts) + closing
        if kind == "no_header":
            text = "this is not a message header line\n" + text
        return text.encode("utf-8")


def mutf7(name):
    """IMAP modified UTF-7, as Maildir++ stores folder names."""
    out, buf = [], []

    def flush():
        if buf:
            b = base64.b64encode("".join(buf).encode("utf-16-be")).decode().rstrip("=").replace("/", ",")
            out.append("&" + b + "-")
            buf.clear()

    for c in name:
        if 0x20 <= ord(c) < 0x7F:
            flush()
            out.append("&-" if c == "&" else c)
        else:
            buf.append(c)
    flush()
    return "".join(out)


class MaildirWriter:
    def __init__(self, out):
        self.out = out
        self.seq = 0
        for path, _, _ in FOLDERS:
            d = self.dir_for(path)
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(d, sub), exist_ok=True)
            if d != out:
                open(os.path.join(d, "maildirfolder"), "wb").close()

    def dir_for(self, path):
        if path == "Inbox":
            return self.out
        return os.path.join(self.out, "." + ".".join(mutf7(p) for p in path.split("/")))

    def write(self, m, data, keep=True):
        """Writes the message; returns its path relative to the tree, offset None. A message
        left out still takes its number, so the others keep their names."""
        self.seq += 1
        if not keep:
            return None, None
        t = m["time"] + m["delay"]
        unread = m["seq_from_end"] < 20
        name = "%d.M%dP4242.kivrel-sample" % (t, self.seq)
        sub = "new" if unread else "cur"
        if not unread:
            name += ":2,S"
        p = os.path.join(self.dir_for(m["folder"]), sub, name)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (t, t))
        return os.path.relpath(p, self.out), None

    def close(self):
        pass


class MboxWriter:
    def __init__(self, out):
        self.out = out
        self.files = {}
        for path, _, _ in FOLDERS:
            fp = self.file_for(path)
            os.makedirs(os.path.dirname(fp), exist_ok=True)
            self.files[path] = open(fp, "wb")

    def file_for(self, path):
        parts = path.split("/")
        return os.path.join(self.out, *[p + ".sbd" for p in parts[:-1]], parts[-1])

    def write(self, m, data, keep=True):
        """Appends the message; returns the mbox file relative to the tree and the offset of
        its "From " line."""
        if not keep:
            return None, None
        t = m["time"] + m["delay"]
        f = self.files[m["folder"]]
        offset = f.tell()
        f.write(b"From MAILER-DAEMON " + asctime_utc(t).encode() + b"\n")
        lines = data.split(b"\n")
        quoted = []
        for line in lines:
            if line.lstrip(b">").startswith(b"From "):
                line = b">" + line
            quoted.append(line)
        data = b"\n".join(quoted)
        if not data.endswith(b"\n"):
            data += b"\n"
        f.write(data + b"\n")
        return os.path.relpath(self.file_for(m["folder"]), self.out), offset

    def close(self):
        for f in self.files.values():
            f.close()


def truth_row(m, location, dropped):
    """What the truth file says of one message: what was written, not what was planned."""
    kind = m["malformed"]
    readable = kind not in ("empty", "binary")
    parent = m["parent"]
    style = m["from"].style if m["quote"] and readable else None
    return {
        "message_id": m["message_id"],
        "parent_message_id": parent["message_id"] if parent else None,
        "thread": m["thread"], "depth": m["depth"], "folder": m["folder"],
        "file": location[0], "offset": location[1], "dropped": dropped,
        "sent_utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(m["time"])),
        "from": m["from"].addr, "subject": m["subject"],
        "in_reply_to": readable and bool(m["in_reply_to"]),
        "references": readable and bool(m["references"]),
        "thread_index": m["thread_index"].hex() if readable and m["thread_index"] else None,
        "quoted_form": style.form if style else None,
        "quoted_language": style.language if style else None,
        "quoted_variant": style.variant if style else None,
        "malformed": kind,
    }


class TruthFile:
    """JSON Lines written beside the target and renamed into place by commit(), so a reader
    never sees half a file; discard() removes the temporary file."""

    def __init__(self, path):
        self.path = path
        self.tmp = "%s.tmp%d" % (path, os.getpid())
        self.f = open(self.tmp, "w", encoding="utf-8")

    def add(self, row):
        self.f.write(json.dumps(row, ensure_ascii=False) + "\n")

    def commit(self):
        self.f.flush()
        os.fsync(self.f.fileno())
        self.f.close()
        os.replace(self.tmp, self.path)

    def discard(self):
        self.f.close()
        if os.path.exists(self.tmp):
            os.remove(self.tmp)


def share(text):
    v = float(text)
    if not 0.0 <= v <= 1.0:
        raise argparse.ArgumentTypeError("must be between 0 and 1: %s" % text)
    return v


def main(argv):
    ap = argparse.ArgumentParser(description="Write a deterministic sample mailbox.")
    ap.add_argument("--format", choices=["maildir", "mbox"], required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--owner", default="alex.morgan@riverbend-legal.example")
    ap.add_argument("--quoted-share", type=share, default=0.0, metavar="F",
                    help="share of replies that end with the parent under a quoted header")
    ap.add_argument("--truth", metavar="FILE",
                    help="write every message's real parent and what it carries (JSON Lines)")
    ap.add_argument("--drop-share", type=share, default=0.0, metavar="F",
                    help="share of messages left out of the mailbox (kept in --truth)")
    ap.add_argument("--drop-seed", type=int, metavar="N",
                    help="chooses the messages left out (default: --seed)")
    a = ap.parse_args(argv)
    if a.count < 0:
        ap.error("--count must not be negative")
    if os.path.exists(a.out) and os.listdir(a.out):
        ap.error("--out must be a new or empty directory: " + a.out)
    if a.truth and os.path.isdir(a.truth):
        ap.error("--truth names a directory: " + a.truth)
    if a.truth and not os.path.isdir(os.path.dirname(os.path.abspath(a.truth))):
        ap.error("--truth: no such directory: " + os.path.dirname(os.path.abspath(a.truth)))
    os.makedirs(a.out, exist_ok=True)
    gen = Generator(a.seed, a.owner, a.quoted_share)
    drop_rng = random.Random("%d/drop" % (a.seed if a.drop_seed is None else a.drop_seed))
    writer = MaildirWriter(a.out) if a.format == "maildir" else MboxWriter(a.out)
    truth = TruthFile(a.truth) if a.truth else None
    made = dropped = 0
    step = max(1, a.count // 10)
    try:
        for i, m in enumerate(gen.plan(a.count)):
            m["seq_from_end"] = a.count - 1 - i
            # Rendered either way: the renderer's draws keep the other messages' bytes.
            data = gen.render(m)
            drop = drop_rng.random() < a.drop_share
            location = writer.write(m, data, keep=not drop)
            if truth:
                truth.add(truth_row(m, location, drop))
            made += 1
            dropped += drop
            if a.count >= 50000 and made % step == 0:
                print("%d/%d messages" % (made, a.count), file=sys.stderr)
        writer.close()
        if truth:
            truth.commit()
    except BaseException:
        writer.close()
        if truth:
            truth.discard()
        raise
    note = " (%d of %d left out)" % (dropped, made) if a.drop_share else ""
    print("Wrote %d messages (%s) to %s%s" % (made - dropped, a.format, a.out, note))
    if truth:
        print("Truth of %d messages in %s" % (made, a.truth))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
