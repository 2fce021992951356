"""The generated Maildir of the side-by-side benchmark and the queries asked of it."""

from __future__ import annotations

import base64
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

from compare_measure import REPO, fail, run_measured

GENERATOR = REPO / "tools" / "generate_mailbox.py"


def generate(count: int, seed: int, owner: str, out: Path, work: Path,
             form: str = "maildir") -> float:
    """Writes the generated mail as a Maildir or, from the same seed, as an mbox tree."""
    if not GENERATOR.is_file():
        fail(f"the sample-mailbox generator {GENERATOR} is missing")
    cmd = [sys.executable, str(GENERATOR), "--format", form, "--count", str(count), "--seed",
                                     str(seed), "--out", str(out), "--owner", owner]
    m = run_measured(cmd, dict(os.environ), work / f"generate-{form}.log",
                     f"generating the mailbox ({form})")
    if not out.is_dir():
        fail(f"the generator exited 0 but wrote no mailbox at {out}")
    return m.wall_s


def count_message_files(maildir: Path) -> int:
    n = 0
    for root, _, files in os.walk(maildir):
        if os.path.basename(root) in ("cur", "new"):
            n += len(files)
    return n


def mutf7_decode(name: str) -> str:
    """IMAP modified UTF-7, in which Maildir++ keeps folder names ("Entw&APw-rfe")."""

    def shifted(m: re.Match) -> str:
        b64 = m.group(1).replace(",", "/")
        if not b64:
            return "&"
        return base64.b64decode(b64 + "=" * (-len(b64) % 4)).decode("utf-16-be")

    return re.sub(r"&([A-Za-z0-9+,]*)-", shifted, name)


def maildir_folder_paths(maildir: Path) -> list[str]:
    """The folder paths to select so that the indexer reads every folder of a Maildir++ tree.

    The mailbox layer shows the top level as Inbox and `.A.B` as A/B. Selecting a folder indexes
    all its descendants, so a folder is selected only when no ancestor of it is a folder too:
    selecting a parent and its child would index the child twice."""

    def is_maildir(p: Path) -> bool:
        return (p / "cur").is_dir() or (p / "new").is_dir()

    folders: list[str] = []
    if is_maildir(maildir):
        folders.append("Inbox")
    for entry in sorted(maildir.iterdir()):
        if not entry.is_dir() or entry.name in ("cur", "new", "tmp") or not is_maildir(entry):
            continue
        if entry.name.startswith("."):
            folders.append("/".join(mutf7_decode(part) for part in entry.name[1:].split(".")
                                    if part))
        else:
            folders.append(entry.name)
    real = set(folders)

    def has_folder_ancestor(path: str) -> bool:
        parts = path.split("/")
        return any("/".join(parts[:i]) in real for i in range(1, len(parts)))

    return [f for f in folders if not has_folder_ancestor(f)]


def mbox_folder_paths(tree: Path) -> list[str]:
    """The folders to select so that the indexer reads every mbox file of a tree: the top-level
    files, whose subfolders (in "<name>.sbd") come with them."""
    folders = [e.name for e in sorted(tree.iterdir())
               if e.is_file() and not e.name.startswith(".")]
    if not folders:
        fail(f"the generator wrote no mbox files at {tree}")
    return folders


@dataclass
class Query:
    kind: str
    text: str
    why: str


# Words the generator writes: a body line ("Could you check the figures before Friday?"), a
# subject topic ("Project {p} kickoff"), and a subject topic word with a body word.
FIXED_QUERIES = [
    Query("common body word", "figures", "in one of the generator's body lines"),
    Query("subject word", "kickoff", "in the generator's 'Project ... kickoff' subjects"),
    Query("two words", "budget deadline", "a subject word and a body word"),
]

SUBJECT_NUMBER_RE = re.compile(
    rb"^Subject: (?:[A-Za-z]+: )*(?:Invoice|Claim|Change request|Lieferverzug) (\d{4})[ \t]*$",
    re.M)
FROM_ADDRESS_RE = re.compile(rb"^From: [^\n]*?<?([^\s<>\"]+@[^\s<>\"]+)>?[ \t]*$", re.M)
# A plain dot-atom address: every tool parses and tokenises it the same way.
PLAIN_ADDRESS_RE = re.compile(rb"[A-Za-z0-9]+(?:[.+-][A-Za-z0-9]+)*@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+")


def query_set(maildir: Path, owner: str) -> list[Query]:
    """The fixed words plus two taken from this mailbox's headers, the same for every tool.

    The address is the busiest correspondent's (among plain ASCII addresses); the rare word is the
    least used invoice or claim number of the subjects (the generator draws them from 1000 to
    9999), smallest on a tie."""
    senders: dict[bytes, int] = {}
    numbers: dict[bytes, int] = {}
    for root, _, files in os.walk(maildir):
        if os.path.basename(root) not in ("cur", "new"):
            continue
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                head = f.read(8192).split(b"\n\n", 1)[0]
            m = FROM_ADDRESS_RE.search(head)
            addr = m.group(1).lower() if m else b""
            if PLAIN_ADDRESS_RE.fullmatch(addr) and addr != owner.encode():
                senders[addr] = senders.get(addr, 0) + 1
            m = SUBJECT_NUMBER_RE.search(head)
            if m:
                numbers[m.group(1)] = numbers.get(m.group(1), 0) + 1
    if not senders or not numbers:
        fail("the generated mailbox has no correspondent addresses or numbered subjects to query")
    address = min(senders, key=lambda a: (-senders[a], a)).decode()
    rare = min(numbers, key=lambda n: (numbers[n], n)).decode()
    return [FIXED_QUERIES[0],
            Query("address", address, f"the busiest correspondent ({senders[address.encode()]} "
                  "messages sent)"),
            FIXED_QUERIES[1], FIXED_QUERIES[2],
            Query("rare word", rare, f"the least used invoice or claim number "
                  f"({numbers[rare.encode()]} subjects)")]
