#!/usr/bin/env python3
"""The sample-mailbox generator: conversation indexes, the truth file, quoted parents, dropped
messages and the same bytes for the same seed. Runs the script as its users do."""

import base64
import email.parser
import email.policy
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent.parent / "generate_mailbox.py"
spec = importlib.util.spec_from_file_location("generate_mailbox", SCRIPT)
gm = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gm)

HEADERS = email.parser.BytesParser(policy=email.policy.compat32)


def generate(out, fmt="maildir", count=400, seed=5, *extra):
    subprocess.run([sys.executable, str(SCRIPT), "--format", fmt, "--count", str(count),
                    "--seed", str(seed), "--out", str(out), *map(str, extra)],
                   check=True, stdout=subprocess.DEVNULL)


def read_truth(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def tree(root):
    """Every file under root, by relative path, with its bytes."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*"))
            if p.is_file()}


def mbox_messages(root, rows):
    """The written messages of an mbox tree, by Message-ID, cut at the truth file's offsets."""
    by_file = {}
    for r in rows:
        if r["file"]:
            by_file.setdefault(r["file"], []).append(r)
    out = {}
    for name, members in by_file.items():
        data = (Path(root) / name).read_bytes()
        members.sort(key=lambda r: r["offset"])
        ends = [r["offset"] for r in members[1:]] + [len(data)]
        for r, end in zip(members, ends):
            chunk = data[r["offset"]:end]
            assert chunk.startswith(b"From "), (name, r["offset"])
            lines = chunk.split(b"\n")[1:]
            out[r["message_id"]] = b"\n".join(l[1:] if re.match(rb">+From ", l) else l
                                              for l in lines)
    return out


def text_part(data):
    msg = HEADERS.parsebytes(data)
    part = next(p for p in msg.walk() if p.get_content_type() == "text/plain")
    return part.get_payload(decode=True).decode("utf-8")


class GeneratedMailbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kivrel-gen-test-")
        base = Path(cls.tmp.name)
        cls.maildir, cls.mbox = base / "maildir", base / "mbox"
        extra = ("--quoted-share", 0.6, "--drop-share", 0.15, "--drop-seed", 9)
        generate(cls.maildir, "maildir", 400, 5, *extra, "--truth", base / "maildir.jsonl")
        generate(cls.mbox, "mbox", 400, 5, *extra, "--truth", base / "mbox.jsonl")
        cls.rows = read_truth(base / "maildir.jsonl")
        cls.mbox_rows = read_truth(base / "mbox.jsonl")
        cls.by_id = {r["message_id"]: r for r in cls.rows}
        cls.written = {r["message_id"]: (cls.maildir / r["file"]).read_bytes()
                       for r in cls.rows if not r["dropped"]}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_truth_lists_exactly_the_written_messages(self):
        self.assertEqual(len(self.rows), 400)
        files = {str(p.relative_to(self.maildir)) for p in self.maildir.rglob("*")
                 if p.is_file() and p.parent.name in ("cur", "new")}
        self.assertEqual(files, {r["file"] for r in self.rows if not r["dropped"]})
        dropped = [r for r in self.rows if r["dropped"]]
        self.assertTrue(30 < len(dropped) < 100, len(dropped))
        self.assertTrue(all(r["file"] is None and r["offset"] is None for r in dropped))
        ids_written = set()
        for data in self.written.values():
            m = re.search(rb"^Message-ID: (\S+)$", data, re.M)
            if m:
                ids_written.add(m.group(1).decode())
        self.assertTrue(ids_written.isdisjoint(r["message_id"] for r in dropped))
        for mid, data in self.written.items():
            if self.by_id[mid]["malformed"] not in ("empty", "binary"):
                self.assertIn(("Message-ID: %s\n" % mid).encode(), data)

    def test_mbox_offsets_point_at_each_message(self):
        self.assertEqual([r["message_id"] for r in self.mbox_rows], list(self.by_id))
        self.assertEqual([r["dropped"] for r in self.mbox_rows],
                         [r["dropped"] for r in self.rows])
        messages = mbox_messages(self.mbox, self.mbox_rows)
        self.assertEqual(set(messages), set(self.written))
        for mid, data in messages.items():
            if self.by_id[mid]["malformed"] not in ("empty", "binary"):
                self.assertIn(("Message-ID: %s\n" % mid).encode(), data)

    def test_each_reply_extends_its_parents_conversation_index(self):
        indexed_threads = set()
        for mid, data in self.written.items():
            row = self.by_id[mid]
            if row["malformed"] in ("empty", "binary", "no_header"):
                continue
            header = HEADERS.parsebytes(data, headersonly=True)["Thread-Index"]
            carried = base64.b64decode(header).hex() if header else None
            self.assertEqual(carried, row["thread_index"], mid)
        for row in self.rows:
            index = row["thread_index"] and bytes.fromhex(row["thread_index"])
            if row["malformed"] in ("empty", "binary"):
                continue
            parent = self.by_id.get(row["parent_message_id"])
            if parent is None:
                self.assertTrue(index is None or len(index) == 22, row)
                if index:
                    self.assertEqual(index[0], 1)
                    indexed_threads.add(row["thread"])
                continue
            if parent["thread_index"] is None:
                # A thread carries indexes on every message or on none.
                self.assertTrue(index is None or parent["malformed"] in ("empty", "binary"), row)
                continue
            self.assertEqual(index[:-5], bytes.fromhex(parent["thread_index"]), row)
            self.assertEqual(len(index), 22 + 5 * row["depth"])
        self.assertGreater(len(indexed_threads), 10)

    def test_index_blocks_carry_the_time_since_the_thread_began(self):
        t0 = 1_600_000_000
        root = gm.index_header(t0, gm.random.Random(1))
        for seconds, code in [(3600, 0), (400 * 86400, 0), (700 * 86400, 1)]:
            block = int.from_bytes(gm.index_reply(root, t0 + seconds, gm.random.Random(2))[22:],
                                   "big")
            self.assertEqual(block >> 39, code)
            shift = 23 if code else 18
            delta = ((block >> 8) & 0x7FFFFFFF) << shift
            header_time = int.from_bytes(root[1:6], "big") << 24
            self.assertAlmostEqual((header_time + delta) / 1e7 - gm.FILETIME_EPOCH,
                                   t0 + seconds, delta=(1 << shift) / 1e7 + 2)

    def test_quoted_blocks_name_the_parent(self):
        forms = set()
        for mid, data in self.written.items():
            row = self.by_id[mid]
            if row["quoted_form"] is None:
                continue
            parent = self.by_id[row["parent_message_id"]]
            body = text_part(data)
            forms.add((row["quoted_form"], row["quoted_language"]))
            if row["quoted_form"] == "outlook":
                words = gm.OUTLOOK_WORDS[row["quoted_language"]]
                label = r"\n%s[ \u00a0]?: "
                start = re.search(label % words[1], body).start()
                first = body[start:].split("\n\n")[0]
                self.assertIn(parent["from"], first.split("\n")[1], mid)
                self.assertRegex(first, label % words[5])
                self.assertTrue(first.rstrip().endswith(parent["subject"]), first)
                above = body[:start].rsplit("\n", 1)[-1]
                variant = {words[0]: "original-message", "_" * 32: "rule", "": "plain"}[above]
                self.assertEqual(variant, row["quoted_variant"], mid)
            else:
                wrote = "schrieb" if row["quoted_language"] == "de" else "wrote:"
                line = next(l for l in body.split("\n") if wrote in l)
                self.assertIn(parent["from"], line)
                after = body[body.index(line) + len(line) + 1:]
                self.assertTrue(all(l.startswith(">") for l in after.rstrip("\n").split("\n")))
        self.assertGreater(len(forms), 6, forms)

    def test_wrote_line_gives_the_parents_time_in_the_repliers_zone(self):
        seen = 0
        for mid, data in self.written.items():
            row = self.by_id[mid]
            if row["quoted_variant"] != "thunderbird" or row["malformed"]:
                continue
            body = text_part(data)
            m = re.search(r"(?:On|Am) (\d\d)[/.](\d\d)[/.](\d{4}) (?:um )?(\d\d):(\d\d)", body)
            date = HEADERS.parsebytes(data, headersonly=True)["Date"]
            sign, hh, mm = re.search(r"([+-])(\d\d)(\d\d)$", date).groups()
            zone = (1 if sign == "+" else -1) * (int(hh) * 60 + int(mm))
            parent = self.by_id[row["parent_message_id"]]
            t = gm.calendar.timegm(gm.time.strptime(parent["sent_utc"], "%Y-%m-%dT%H:%M:%SZ"))
            lt = gm.time.gmtime(t + zone * 60)
            self.assertEqual(tuple(map(int, m.groups())),
                             (lt.tm_mday, lt.tm_mon, lt.tm_year, lt.tm_hour, lt.tm_min), mid)
            seen += 1
        self.assertGreater(seen, 0)


class DatesAsOutlookWritesThem(unittest.TestCase):
    def test_sent_line_in_each_language(self):
        t = gm.calendar.timegm((2024, 1, 1, 14, 32, 0))  # a Monday
        style = gm.QuoteStyle(gm.random.Random(0))
        style.us_date, style.dot_time = True, False
        cases = [
            ("en", "Monday, January 1, 2024 2:32 PM"),
            ("de", "Montag, 1. Januar 2024 14:32"),
            ("fr", "lundi 1 janvier 2024 14:32"),
            ("es", "lunes, 1 de enero de 2024 14:32"),
            ("pt", "segunda-feira, 1 de janeiro de 2024 14:32"),
            ("it", "lunedì 1 gennaio 2024 14:32"),
            ("nl", "maandag 1 januari 2024 14:32"),
            ("pl", "poniedziałek, 1 stycznia 2024 14:32"),
        ]
        for lang, want in cases:
            style.language = lang
            self.assertEqual(gm.outlook_date(style, t), want)
        style.language, style.dot_time = "it", True
        self.assertEqual(gm.outlook_date(style, t - 11 * 3600), "lunedì 1 gennaio 2024 3.32")
        style.language, style.us_date = "en", False
        self.assertEqual(gm.outlook_date(style, t), "01 January 2024 14:32")


class SameSeedSameMail(unittest.TestCase):
    def test_options_change_only_what_they_name(self):
        with tempfile.TemporaryDirectory(prefix="kivrel-gen-test-") as tmp:
            base = Path(tmp)
            generate(base / "plain", "maildir", 300, 11)
            generate(base / "again", "maildir", 300, 11)
            generate(base / "quoted", "maildir", 300, 11, "--quoted-share", 0.5,
                     "--drop-share", 0.2, "--truth", base / "truth.jsonl")
            plain, again, quoted = (tree(base / n) for n in ("plain", "again", "quoted"))
            self.assertEqual(plain, again)
            rows = read_truth(base / "truth.jsonl")
            kept = {r["file"] for r in rows if not r["dropped"]}
            self.assertEqual(set(quoted) - kept, {f for f in plain if "/cur/" not in "/" + f
                                                  and "/new/" not in "/" + f})
            for name in kept:
                row = next(r for r in rows if r["file"] == name)
                if row["quoted_form"] is None or row["malformed"] in ("empty", "binary"):
                    self.assertEqual(quoted[name], plain[name], name)
                else:
                    # The quote is the only addition, at the end of the text part.
                    a, b = plain[name].decode(), quoted[name].decode()
                    cut = next((i for i in range(len(a)) if a[i] != b[i]), len(a))
                    self.assertTrue(b.endswith(a[cut:]), name)

    def test_bad_arguments_are_refused(self):
        with tempfile.TemporaryDirectory(prefix="kivrel-gen-test-") as tmp:
            for extra in (["--quoted-share", "1.5"], ["--drop-share", "-0.1"],
                          ["--truth", tmp]):
                run = subprocess.run([sys.executable, str(SCRIPT), "--format", "maildir",
                                      "--count", "5", "--out", os.path.join(tmp, "m"), *extra],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 2, extra)
                self.assertIn("--", run.stderr)


if __name__ == "__main__":
    unittest.main()
