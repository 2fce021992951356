#!/usr/bin/env python3
"""The browser benchmark's mailbox: a generated Maildir of --count messages, one 200-message reply
chain among them, indexed by the release selvarin-indexer into a data folder of its own.

    prepare.py --count 20000 --work /tmp/kivrel-browser-bench --bin-dir build/release/bin
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "compare"))

from compare_mailbox import maildir_folder_paths  # noqa: E402
from compare_selvarin import prepare_selvarin, selvarin_index  # noqa: E402

CHAIN = 200  # messages of the long thread the benchmark opens from a direct link


def write_chain(maildir: Path, length: int) -> None:
    """One reply chain, each message answering the one before, a day apart; written in the
    Inbox so it stays inside the indexed time range."""
    start = int(time.time()) - (length + 5) * 86400
    people = ["Olga Hansen <olga.hansen@kestrel-partners.example>",
              "Alex Morgan <alex.morgan@riverbend-legal.example>"]
    for i in range(length):
        t = start + i * 86400
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(t))
        head = [f"From: {people[i % 2]}", f"To: {people[(i + 1) % 2]}",
                f"Subject: {'Re: ' if i else ''}Longchain handover plan", f"Date: {date}",
                f"Message-ID: <chain{i}@bench.example>"]
        if i:
            head.append(f"In-Reply-To: <chain{i - 1}@bench.example>")
        body = f"Step {i} of the handover plan: see the notes below.\n"
        path = maildir / "cur" / f"{t}.M{900000 + i}P1.kivrel-bench:2,S"
        path.write_text("\n".join(head) + "\n\n" + body, encoding="utf-8")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--work", type=Path, required=True)
    ap.add_argument("--bin-dir", type=Path, required=True)
    a = ap.parse_args()
    maildir = a.work / "mail"
    if not maildir.exists():
        subprocess.run([sys.executable, str(REPO / "tools" / "generate_mailbox.py"), "--format",
                        "maildir", "--count", str(a.count - CHAIN), "--seed", "7", "--out",
                        str(maildir)], check=True, stdout=subprocess.DEVNULL)
        write_chain(maildir, CHAIN)
    data_dir, profile = prepare_selvarin(a.work, maildir, maildir_folder_paths(maildir), 36500)
    if not (data_dir / "kivrel_snapshot.json").exists():
        m, total = selvarin_index(a.bin_dir, data_dir, profile, "full", a.work)
        print(f"[browser] indexed {total} messages", file=sys.stderr)
    print(data_dir)
    print(profile)


if __name__ == "__main__":
    main()
