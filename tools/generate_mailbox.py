#!/usr/bin/env python3
"""Writes a deterministic, realistic mailbox of one owner: a Maildir++ tree or an mbox tree.

The same --seed and --count give the same messages, folders and dates in both formats, so the
two can be compared message for message.

    generate_mailbox.py --format maildir --count 100000 --seed 7 --out /tmp/mail
    generate_mailbox.py --format mbox --count 5000 --seed 7 --out /tmp/mbox --owner me@example.org
"""

import argparse
import base64
import calendar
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
    __slots__ = ("name", "addr")

    def __init__(self, name, addr):
        self.name, self.addr = name, addr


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


def thread_index(rng, root_index, depth):
    """Outlook-style conversation index: 22 bytes for the root, 5 more per reply."""
    if root_index is None:
        return bytes([1]) + rng.randbytes(21)
    return root_index + rng.randbytes(5 * depth)


class Generator:
    def __init__(self, seed, owner):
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
        while made < count:
            size = min(self.thread_size(), count - made)
            subject = self.subject_for_thread()
            cast = rng.sample(self.people, min(len(self.people), rng.randint(1, 5)))
            t = start + rng.randrange(span)
            root_index = None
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
                    "malformed": None,
                }
                if threaded and parent is not None:
                    if rng.random() < 0.85:
                        m["in_reply_to"] = parent
                    if rng.random() < 0.75:
                        m["references"] = " ".join(refs[-10:])
                if rng.random() < 0.4:
                    if root_index is None:
                        root_index = thread_index(rng, None, 0)
                        m["thread_index"] = root_index
                    else:
                        m["thread_index"] = thread_index(rng, root_index, min(k, 20))
                if rng.random() < 0.15:
                    m["attachments"].append(("%s_%s_v%d.%s" % (doc, subject.split()[0], version, ext),
                                              ctype, rng.choice(self.blobs)))
                    version += 1
                if rng.random() < 0.01:
                    m["malformed"] = rng.choice(["no_date", "bad_date", "truncated", "no_header",
                                                 "bad_charset", "empty", "binary"])
                m["folder"] = self.folder_for(m)
                yield m
                parent = mid
                refs.append(mid)
                t += rng.randint(300, 3 * 86400) if rng.random() < 0.9 else rng.randint(86400, 60 * 86400)
                made += 1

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
        body = "\n".join(m["body"]) + "\n"
        if m["signature"] or m["attachments"]:
            name = m["from"].name or m["from"].addr
            body += "\n-- \n%s\n" % name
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

    def write(self, m, data):
        self.seq += 1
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

    def write(self, m, data):
        t = m["time"] + m["delay"]
        f = self.files[m["folder"]]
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

    def close(self):
        for f in self.files.values():
            f.close()


def main(argv):
    ap = argparse.ArgumentParser(description="Write a deterministic sample mailbox.")
    ap.add_argument("--format", choices=["maildir", "mbox"], required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--owner", default="alex.morgan@riverbend-legal.example")
    a = ap.parse_args(argv)
    if a.count < 0:
        ap.error("--count must not be negative")
    if os.path.exists(a.out) and os.listdir(a.out):
        ap.error("--out must be a new or empty directory: " + a.out)
    os.makedirs(a.out, exist_ok=True)
    gen = Generator(a.seed, a.owner)
    writer = MaildirWriter(a.out) if a.format == "maildir" else MboxWriter(a.out)
    made = 0
    step = max(1, a.count // 10)
    try:
        for i, m in enumerate(gen.plan(a.count)):
            m["seq_from_end"] = a.count - 1 - i
            writer.write(m, gen.render(m))
            made += 1
            if a.count >= 50000 and made % step == 0:
                print("%d/%d messages" % (made, a.count), file=sys.stderr)
    finally:
        writer.close()
    print("Wrote %d messages (%s) to %s" % (made, a.format, a.out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
