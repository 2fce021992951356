"""notmuch and mu, the peers of the side-by-side benchmark."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path
from typing import Callable

from compare_mailbox import Query
from compare_measure import dir_size_mib, fail, run_checked, run_measured, summary_ms, \
    time_invocations

def notmuch_setup(work: Path, maildir: Path) -> dict[str, str]:
    db = work / "notmuch-db"
    db.mkdir()
    cfg = work / "notmuch-config"
    cfg.write_text(
        "[database]\n"
        f"path={db}\n"
        f"mail_root={maildir}\n"
        "[user]\nname=Benchmark\nprimary_email=owner@invalid\n"
        "[new]\ntags=unread;inbox;\nignore=\n"
        "[search]\nexclude_tags=\n"
        "[maildir]\nsynchronize_flags=false\n")
    env = dict(os.environ)
    env["NOTMUCH_CONFIG"] = str(cfg)
    env.pop("NOTMUCH_PROFILE", None)
    return env


def notmuch_count(env: dict[str, str], query: str, output: str = "threads") -> int:
    proc = run_checked(["notmuch", "count", f"--output={output}", query], env,
                       f"notmuch count {query!r}")
    return int(proc.stdout.strip())


def mu_messages_in_store(muhome: Path) -> int:
    proc = run_checked(["mu", "info", f"--muhome={muhome}", "store"], dict(os.environ),
                       "mu info store")
    match = re.search(r"messages in store\s*\|\s*(\d+)", proc.stdout)
    if not match:
        fail(f"mu info store gave no message count:\n{proc.stdout[-800:]}")
    return int(match.group(1))


MU_NO_MATCHES = 4  # mu find's exit status when nothing matched


def mu_find_count(muhome: Path, query: str) -> int:
    proc = run_checked(["mu", "find", f"--muhome={muhome}", "--fields=i", query],
                       dict(os.environ), f"mu find {query!r}", ok_codes=(0, MU_NO_MATCHES))
    return 0 if proc.returncode == MU_NO_MATCHES else len(proc.stdout.splitlines())


def tool_version(cmd: list[str]) -> str:
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    text = (out.stdout or out.stderr).strip().splitlines()
    return text[0] if text else "unknown"


def notmuch_phase(work: Path, maildir: Path, queries: list[Query], runs: int, budget_s: float,
                  check_indexed: Callable[[str, int], None]) -> dict:
    """notmuch on a fresh database: the index, the refresh with nothing new, the queries."""
    nm: dict = {}
    nm_env = notmuch_setup(work, maildir)
    nm["full"] = run_measured(["notmuch", "new", "--quiet"], nm_env, work / "notmuch-new.log",
                              "notmuch new (fresh database)")
    nm["count"] = notmuch_count(nm_env, "*", "messages")
    check_indexed("notmuch", nm["count"])
    nm["size"] = dir_size_mib(work / "notmuch-db")
    nm["inc"] = run_measured(["notmuch", "new", "--quiet"], nm_env,
                             work / "notmuch-new-again.log", "notmuch new (nothing new)")
    nm["queries"] = []
    for q in queries:
        found = {"threads": notmuch_count(nm_env, q.text),
                 "messages": notmuch_count(nm_env, q.text, "messages")}
        if not found["messages"]:
            fail(f"notmuch found nothing for {q.text!r}, a word of this mailbox")
        samples = time_invocations(["notmuch", "count", "--output=threads", q.text],
                                   nm_env, f"notmuch count {q.text!r}", runs, budget_s)
        nm["queries"].append({**summary_ms(samples), **found})
    return nm


def mu_phase(work: Path, maildir: Path, queries: list[Query], runs: int, budget_s: float,
             check_indexed: Callable[[str, int], None]) -> dict:
    """mu in a fresh home: the index, the refresh with nothing new, the queries."""
    mu: dict = {}
    muhome = work / "mu-home"
    mu_env = dict(os.environ)
    run_checked(["mu", "init", f"--maildir={maildir}", f"--muhome={muhome}"], mu_env, "mu init")
    mu["full"] = run_measured(["mu", "index", "--quiet", f"--muhome={muhome}"], mu_env,
                              work / "mu-index.log", "mu index (fresh home)")
    mu["count"] = mu_messages_in_store(muhome)
    check_indexed("mu", mu["count"])
    mu["size"] = dir_size_mib(muhome)
    mu["inc"] = run_measured(["mu", "index", "--quiet", f"--muhome={muhome}"], mu_env,
                             work / "mu-index-again.log", "mu index (nothing new)")
    mu["queries"] = []
    for q in queries:
        found = mu_find_count(muhome, q.text)
        if not found:
            fail(f"mu found nothing for {q.text!r}, a word of this mailbox")
        cmd = ["mu", "find", f"--muhome={muhome}", q.text]
        samples = time_invocations(cmd, mu_env, f"mu find {q.text!r}", runs, budget_s)
        mu["queries"].append({**summary_ms(samples), "messages": found})
    return mu
