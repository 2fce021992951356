#!/usr/bin/env python3
"""Side-by-side benchmark: Selvarin against notmuch and mu on one generated Maildir.

Generates a mailbox, indexes it with each tool (wall time, CPU time, peak memory), refreshes it
with nothing new, then times the same queries against each: Selvarin over HTTP on a keep-alive
connection, the peers as one command invocation each. Prints one table and writes it as JSON.
Every figure comes from a real run; any tool failure ends the run with a message and exit 1.
"""

from __future__ import annotations

import argparse
import base64
import http.client
import json
import math
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
API_HOST = "127.0.0.1"
API_PORT = 8000
STORE_NAME = "Benchmark Mailbox"
UNLIMITED_ITEMS = 999999
SEARCH_CAP = 1000  # thread search answers at most this many threads
BODY_NOTE = ("notmuch and mu index whole bodies; Selvarin indexes headers, recipients, attachment "
             "names and a 500-character body snippet.")


class BenchError(Exception):
    """A tool failed or answered something unusable: the run stops without a number."""


def fail(msg: str) -> None:
    raise BenchError(msg)


def log(msg: str) -> None:
    print(f"[compare] {msg}", file=sys.stderr, flush=True)


def tail(path: Path, lines: int = 25) -> str:
    try:
        text = path.read_text(errors="replace").splitlines()
    except OSError:
        return "(no output captured)"
    return "\n".join(text[-lines:])


# ---------------------------------------------------------------------------------------------
# Measured child processes


@dataclass
class Measured:
    wall_s: float
    cpu_s: float
    peak_rss_mib: float
    returncode: int


def run_measured(cmd: list[str], env: dict[str, str], log_path: Path, what: str,
                 ok_codes: tuple[int, ...] = (0,)) -> Measured:
    """Runs cmd to completion; wall time, user+sys CPU and peak RSS from the child's rusage."""
    log(f"{what}: {' '.join(cmd)}")
    with open(log_path, "ab") as out:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode not in ok_codes:
        fail(f"{what} failed with exit status {proc.returncode}; last output "
             f"({log_path}):\n{tail(log_path)}")
    # ru_maxrss is in KiB on Linux.
    return Measured(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0,
                    proc.returncode)


def run_checked(cmd: list[str], env: dict[str, str], what: str,
                ok_codes: tuple[int, ...] = (0,)) -> subprocess.CompletedProcess:
    proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    if proc.returncode not in ok_codes:
        fail(f"{what} failed with exit status {proc.returncode}: "
             f"{(proc.stderr or proc.stdout).strip()[-2000:]}")
    return proc


def time_invocations(cmd: list[str], env: dict[str, str], what: str, runs: int,
                     budget_s: float, ok_codes: tuple[int, ...] = (0,)) -> list[float]:
    """Wall time of each invocation (fork and exec included), after one untimed warm-up run.

    Stops early once budget_s is spent, but never before three timed runs."""
    run_checked(cmd, env, what, ok_codes)
    samples: list[float] = []
    spent = 0.0
    while len(samples) < runs and (len(samples) < 3 or spent < budget_s):
        start = time.monotonic()
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        elapsed = time.monotonic() - start
        if proc.returncode not in ok_codes:
            fail(f"{what} failed with exit status {proc.returncode}: "
                 f"{proc.stderr.decode(errors='replace').strip()[-2000:]}")
        samples.append(elapsed)
        spent += elapsed
    return samples


def percentile(samples: list[float], p: float) -> float:
    """Nearest-rank percentile: with 50 samples the 99th is the largest."""
    ordered = sorted(samples)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]


def summary_ms(samples: list[float]) -> dict:
    return {
        "runs": len(samples),
        "median_ms": statistics.median(samples) * 1000.0,
        "p99_ms": percentile(samples, 99) * 1000.0,
        "samples_ms": [round(s * 1000.0, 4) for s in samples],
    }


def dir_size_mib(path: Path) -> float:
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += (Path(root) / name).lstat().st_size
            except OSError:
                pass
    return total / (1024.0 * 1024.0)


# ---------------------------------------------------------------------------------------------
# Mailbox generation and the query set


GENERATOR = REPO / "tools" / "generate_mailbox.py"


def generate(count: int, seed: int, owner: str, out: Path, work: Path) -> float:
    if not GENERATOR.is_file():
        fail(f"the sample-mailbox generator {GENERATOR} is missing")
    cmd = [sys.executable, str(GENERATOR), "--format", "maildir", "--count", str(count), "--seed",
                                     str(seed), "--out", str(out), "--owner", owner]
    m = run_measured(cmd, dict(os.environ), work / "generate.log", "generating the mailbox")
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

    The address is the busiest correspondent's (among plain ASCII addresses); the rare word is the least used invoice or claim
    number of the subjects (the generator draws them from 1000 to 9999), smallest on a tie."""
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


# ---------------------------------------------------------------------------------------------
# Selvarin


def write_json_atomic(path: Path, value) -> None:
    tmp = path.with_name(path.name + ".tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2, ensure_ascii=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


def selvarin_env(data_dir: Path, profile: Path) -> dict[str, str]:
    env = dict(os.environ)
    env["KIVREL_DATA_DIR"] = str(data_dir)
    env["KIVREL_PROFILE"] = str(profile)
    return env


def prepare_selvarin(work: Path, maildir: Path, time_range_days: int) -> tuple[Path, Path]:
    data_dir = work / "selvarin-data"
    data_dir.mkdir(parents=True, exist_ok=True)
    profile = work / "selvarin-profile.json"
    write_json_atomic(profile, {"stores": [{"path": str(maildir), "display_name": STORE_NAME}]})
    # The configuration store merges its defaults under these keys. A named mailbox keeps the
    # indexer from asking on standard input which store to read.
    write_json_atomic(data_dir / "config.json", {
        "first_run_complete": True,
        "mailbox": {"account_name": STORE_NAME, "selected_folders": maildir_folder_paths(maildir)},
        "indexing": {"time_range_days": time_range_days,
                     "max_items_per_folder": UNLIMITED_ITEMS},
        "behaviour": {"auto_refresh_on_open": False},
        "updates": {"check_on_startup": False},
    })
    return data_dir, profile


def selvarin_index(bin_dir: Path, data_dir: Path, profile: Path, mode: str,
                   work: Path) -> tuple[Measured, int]:
    snapshot = data_dir / "kivrel_snapshot.json"
    before = snapshot.stat().st_mtime_ns if snapshot.exists() else None
    m = run_measured([str(bin_dir / "selvarin-indexer"), "--mode", mode],
                     selvarin_env(data_dir, profile), work / f"selvarin-index-{mode}.log",
                     f"selvarin-indexer --mode {mode}")
    progress_path = data_dir / "export_progress.json"
    try:
        progress = json.loads(progress_path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        fail(f"selvarin-indexer --mode {mode} left no readable progress file ({e})")
    if progress.get("status") != "complete":
        fail(f"selvarin-indexer --mode {mode} did not complete: {progress.get('message')} "
             f"{progress.get('error', '')}\n{tail(work / f'selvarin-index-{mode}.log')}")
    if not snapshot.exists() or snapshot.stat().st_mtime_ns == before:
        fail(f"selvarin-indexer --mode {mode} reported success but wrote no snapshot")
    return m, int(progress.get("total", 0))


def port_is_free(host: str, port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def proc_memory_mib(pid: int) -> tuple[float, float]:
    """(VmRSS, VmHWM) of a running process, in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(rest.split()[0]) / 1024.0
    if "VmRSS" not in fields:
        fail(f"could not read the memory of process {pid}")
    return fields["VmRSS"], fields.get("VmHWM", fields["VmRSS"])


class ApiClient:
    """One keep-alive HTTP/1.1 connection to the query server."""

    def __init__(self) -> None:
        self.conn = http.client.HTTPConnection(API_HOST, API_PORT, timeout=600)
        self.token = ""

    def get(self, path: str) -> tuple[int, bytes]:
        headers = {"X-KIVREL-Token": self.token} if self.token else {}
        self.conn.request("GET", path, headers=headers)
        resp = self.conn.getresponse()
        body = resp.read()
        return resp.status, body

    def close(self) -> None:
        self.conn.close()


TOKEN_RE = re.compile(rb'window\.KIVREL_TOKEN\s*=\s*"([0-9a-f]{64})"')


def api_phase(bin_dir: Path, data_dir: Path, profile: Path, queries: list[Query], runs: int,
              work: Path) -> dict:
    """Starts selvarin-api on the snapshot, measures its load and the queries, stops it."""
    if not port_is_free(API_HOST, API_PORT):
        fail(f"port {API_PORT} on {API_HOST} is taken; stop what listens there, or run as root "
             "with unshare available so the server gets a network namespace of its own")
    log_path = work / "selvarin-api.log"
    out = open(log_path, "ab")
    start = time.monotonic()
    proc = subprocess.Popen([str(bin_dir / "selvarin-api")], env=selvarin_env(data_dir, profile),
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            cwd=str(work))
    result: dict = {}
    try:
        def alive() -> None:
            if proc.poll() is not None:
                fail(f"selvarin-api exited with status {proc.returncode}:\n{tail(log_path)}")

        # Listening: the first answer of the token-free health route.
        deadline = start + 120
        while True:
            alive()
            try:
                probe = http.client.HTTPConnection(API_HOST, API_PORT, timeout=5)
                probe.request("GET", "/health")
                status = probe.getresponse().status
                probe.close()
                if status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                fail("selvarin-api did not answer /health within 120 s")
            time.sleep(0.005)
        result["listening_s"] = time.monotonic() - start

        client = ApiClient()
        for page in ("/", "/progress"):
            status, body = client.get(page)
            match = TOKEN_RE.search(body) if status == 200 else None
            if match:
                client.token = match.group(1).decode()
                break
        if not client.token:
            fail("selvarin-api served no page carrying the session token ('/' and '/progress')")

        # Loading is lazy: the first thread search decrypts, parses and builds everything.
        status, body = client.get("/threads?q=")
        alive()
        if status != 200:
            fail(f"selvarin-api answered /threads with HTTP {status}: {body[:300]!r}")
        listing = json.loads(body)
        if not isinstance(listing, list) or not listing:
            fail("selvarin-api answered /threads with no threads: the snapshot did not load "
                 f"\n{tail(log_path)}")
        result["first_threads_s"] = time.monotonic() - start
        result["rss_after_load_mib"], _ = proc_memory_mib(proc.pid)

        status, body = client.get("/meta")
        if status != 200:
            fail(f"selvarin-api answered /meta with HTTP {status}: {body[:300]!r}")
        meta = json.loads(body)
        if "error_code" in meta:
            fail(f"selvarin-api /meta reports {meta.get('error_code')}: "
                 f"{meta.get('error_message')}")
        result["meta"] = {k: meta.get(k) for k in ("eventCount", "threadCount", "dateRange")}

        result["queries"] = []
        for q in queries:
            path = "/threads?q=" + urllib.parse.quote(q.text)
            status, body = client.get(path)  # warm-up, not timed
            if status != 200:
                fail(f"selvarin-api answered {path} with HTTP {status}: {body[:300]!r}")
            found = json.loads(body)
            samples = []
            for _ in range(runs):
                t0 = time.perf_counter()
                status, body = client.get(path)
                samples.append(time.perf_counter() - t0)
                if status != 200:
                    fail(f"selvarin-api answered {path} with HTTP {status}")
            alive()
            entry = summary_ms(samples)
            entry["threads"] = len(found)
            entry["matches"] = sum(int(t.get("matchCount", 0)) for t in found)
            if not found:
                fail(f"selvarin-api found nothing for {q.text!r}, a word of this mailbox")
            entry["answer_bytes"] = len(body)
            result["queries"].append(entry)
        result["rss_end_mib"], result["peak_rss_mib"] = proc_memory_mib(proc.pid)
        client.close()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.close()
    return result


def api_phase_isolated(args, bin_dir: Path, data_dir: Path, profile: Path, queries: list[Query],
                       work: Path) -> dict:
    """The API phase, in a network namespace of its own when port 8000 is taken here.

    --netns prefer uses a namespace whenever one can be made (tests that run beside other
    servers); --netns never keeps the server here whatever the port's state."""
    can_isolate = os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip")
    if args.netns == "never" or (args.netns == "prefer" and not can_isolate) or \
            (args.netns == "auto" and port_is_free(API_HOST, API_PORT)):
        return api_phase(bin_dir, data_dir, profile, queries, args.runs, work)
    if not can_isolate:
        fail(f"port {API_PORT} on {API_HOST} is taken and no private network namespace can be "
             "made (needs root, unshare and ip): stop what listens there and run again")
    log("the server runs in a network namespace of its own")
    result_path = work / "api-phase.json"
    script = ("ip link set lo up && exec \"$0\" \"$@\"")
    cmd = ["unshare", "-n", "sh", "-c", script, sys.executable, str(Path(__file__).resolve()),
           "--api-phase-only", str(result_path), "--bin-dir", str(bin_dir), "--runs",
           str(args.runs), "--work", str(work), "--data-dir", str(data_dir), "--profile",
           str(profile), "--queries", json.dumps([vars(q) for q in queries])]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        fail(f"the server phase in its own network namespace failed (exit {proc.returncode})")
    return json.loads(result_path.read_text())


# ---------------------------------------------------------------------------------------------
# notmuch and mu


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


# ---------------------------------------------------------------------------------------------
# The table


def ratio(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b > 0:
        return a / b
    return None


def fmt(v, digits: int) -> str:
    if v is None:
        return "—"
    if isinstance(v, int):
        return f"{v:,}"
    if isinstance(v, str):
        return v
    return f"{v:,.{digits}f}"


def render_table(rows: list[dict], peers: list[str]) -> str:
    head = ["measure", "Selvarin"] + peers + [f"Selvarin/{p}" for p in peers]
    body = []
    for r in rows:
        d = r.get("digits", 2)
        line = [r["measure"], fmt(r.get("selvarin"), d)]
        line += [fmt(r.get(p), d) for p in peers]
        line += [fmt(ratio(r.get("selvarin"), r.get(p)) if r.get("ratio", True) else None, 2)
                 for p in peers]
        body.append(line)
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                         for i, c in enumerate(cells))

    out = [line(head), "  ".join("-" * w for w in widths)]
    out += [line(b) for b in body]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------------
# The run


def main_run(args) -> int:
    bin_dir = Path(args.bin_dir).resolve()
    for exe in ("selvarin-indexer", "selvarin-api"):
        if not (bin_dir / exe).is_file():
            fail(f"{exe} is missing from {bin_dir}: build the project first")
    peers = [] if args.selvarin_only else ["notmuch", "mu"]
    for p in peers:
        if not shutil.which(p):
            fail(f"{p} is not installed (bench/compare/run.sh installs it)")

    work_root = Path(args.work).resolve() if args.work else None
    if work_root:
        work_root.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix=f"compare-{args.count}-", dir=work_root))
    log(f"working in {work}")
    report: dict = {
        "count": args.count,
        "seed": args.seed,
        "query_runs": args.runs,
        "machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                    "python": platform.python_version()},
        "versions": {},
        "note": BODY_NOTE,
    }
    try:
        maildir = work / "Maildir"
        report["generate_s"] = generate(args.count, args.seed, args.owner, maildir, work)
        files = count_message_files(maildir)
        report["message_files"] = files
        log(f"generated {files:,} message files in {report['generate_s']:.1f} s")
        if files < args.count:
            fail(f"the generator wrote {files} message files, fewer than the {args.count} asked")
        queries = query_set(maildir, args.owner)
        for q in queries:
            log(f"query {q.kind}: {q.text!r} ({q.why})")

        def check_indexed(name: str, n: int) -> None:
            # Every tool must take (nearly) the whole mailbox, or the figures compare different
            # work; malformed messages may be passed over by any of them.
            if n < files * args.min_indexed:
                fail(f"{name} indexed {n:,} of {files:,} message files, below "
                     f"{args.min_indexed:.0%}: its settings did not take the whole mailbox")

        # Selvarin
        data_dir, profile = prepare_selvarin(work, maildir, args.time_range_days)
        s_full, s_count = selvarin_index(bin_dir, data_dir, profile, "full", work)
        check_indexed("Selvarin", s_count)
        s_size = (data_dir / "kivrel_snapshot.json").stat().st_size / (1024.0 * 1024.0)
        s_inc, s_inc_count = selvarin_index(bin_dir, data_dir, profile, "incremental", work)
        if s_inc_count != s_count:
            fail(f"the refresh with nothing new changed the event count ({s_count} to "
                 f"{s_inc_count})")
        api = api_phase_isolated(args, bin_dir, data_dir, profile, queries, work)
        if api["meta"]["eventCount"] != s_count:
            fail(f"selvarin-api serves {api['meta']['eventCount']} events, the indexer wrote "
                 f"{s_count}")

        # notmuch
        nm: dict = {}
        mu: dict = {}
        if peers:
            report["versions"]["notmuch"] = tool_version(["notmuch", "--version"])
            report["versions"]["mu"] = tool_version(["mu", "--version"])
            nm_env = notmuch_setup(work, maildir)
            nm["full"] = run_measured(["notmuch", "new", "--quiet"], nm_env,
                                      work / "notmuch-new.log", "notmuch new (fresh database)")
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
                                           nm_env, f"notmuch count {q.text!r}", args.runs,
                                           args.peer_budget)
                nm["queries"].append({**summary_ms(samples), **found})

            muhome = work / "mu-home"
            mu_env = dict(os.environ)
            run_checked(["mu", "init", f"--maildir={maildir}", f"--muhome={muhome}"], mu_env,
                        "mu init")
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
                samples = time_invocations(cmd, mu_env, f"mu find {q.text!r}", args.runs,
                                           args.peer_budget)
                mu["queries"].append({**summary_ms(samples), "messages": found})

        rows = build_rows(s_full, s_inc, s_count, s_size, api, nm, mu, queries)
        table = render_table(rows, peers)
        report["rows"] = rows
        report["selvarin"] = {"full": vars(s_full), "incremental": vars(s_inc),
                              "events": s_count, "snapshot_mib": s_size, "api": api}
        report["notmuch"] = {k: (vars(v) if isinstance(v, Measured) else v)
                             for k, v in nm.items()}
        report["mu"] = {k: (vars(v) if isinstance(v, Measured) else v) for k, v in mu.items()}
        report["queries"] = [vars(q) for q in queries]
        report["table"] = table

        out_path = Path(args.out) if args.out else REPO / "bench" / "out" / \
            f"compare-{args.count}.json"
        out_path.parent.mkdir(parents=True, exist_ok=True)
        write_json_atomic(out_path, report)

        print(f"\nSelvarin vs notmuch and mu: {files:,} generated messages (seed {args.seed}), "
              f"{os.cpu_count()} CPUs" if peers else
              f"\nSelvarin alone: {files:,} generated messages (seed {args.seed}), "
              f"{os.cpu_count()} CPUs")
        print(table)
        print(BODY_NOTE)
        print(f"Ratios below 1 favour Selvarin. Queries: Selvarin over HTTP, keep-alive, "
              f"{args.runs} timed requests after one warm-up; peers one process per query "
              f"(runs as listed). Percentiles by nearest rank. JSON: {out_path}")
    finally:
        if args.keep:
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


def build_rows(s_full: Measured, s_inc: Measured, s_count: int, s_size: float, api: dict,
               nm: dict, mu: dict, queries: list[Query]) -> list[dict]:
    def get(d, *keys):
        for k in keys:
            if d is None:
                return None
            d = d.get(k) if isinstance(d, dict) else getattr(d, k, None)
        return d

    rows = [
        {"measure": "messages indexed", "selvarin": s_count, "notmuch": nm.get("count"),
         "mu": mu.get("count"), "ratio": False},
        {"measure": "full index: wall (s)", "selvarin": s_full.wall_s,
         "notmuch": get(nm, "full", "wall_s"), "mu": get(mu, "full", "wall_s")},
        {"measure": "full index: CPU user+sys (s)", "selvarin": s_full.cpu_s,
         "notmuch": get(nm, "full", "cpu_s"), "mu": get(mu, "full", "cpu_s")},
        {"measure": "full index: peak RSS (MiB)", "selvarin": s_full.peak_rss_mib,
         "notmuch": get(nm, "full", "peak_rss_mib"), "mu": get(mu, "full", "peak_rss_mib"),
         "digits": 0},
        {"measure": "index on disk (MiB)", "selvarin": s_size, "notmuch": nm.get("size"),
         "mu": mu.get("size"), "digits": 1},
        {"measure": "refresh, nothing new: wall (s)", "selvarin": s_inc.wall_s,
         "notmuch": get(nm, "inc", "wall_s"), "mu": get(mu, "inc", "wall_s"), "digits": 3},
        {"measure": "refresh, nothing new: CPU (s)", "selvarin": s_inc.cpu_s,
         "notmuch": get(nm, "inc", "cpu_s"), "mu": get(mu, "inc", "cpu_s"), "digits": 3},
        {"measure": "refresh, nothing new: peak RSS (MiB)", "selvarin": s_inc.peak_rss_mib,
         "notmuch": get(nm, "inc", "peak_rss_mib"), "mu": get(mu, "inc", "peak_rss_mib"),
         "digits": 0},
        {"measure": "server: start to listening (s)", "selvarin": api["listening_s"],
         "digits": 3, "ratio": False},
        {"measure": "server: start to first /threads (s)", "selvarin": api["first_threads_s"],
         "digits": 2, "ratio": False},
        {"measure": "server: RSS after load (MiB)", "selvarin": api["rss_after_load_mib"],
         "digits": 0, "ratio": False},
        {"measure": "server: peak RSS after queries (MiB)", "selvarin": api["peak_rss_mib"],
         "digits": 0, "ratio": False},
    ]
    for i, q in enumerate(queries):
        s = api["queries"][i]
        n = get(nm, "queries")[i] if nm.get("queries") else None
        m = get(mu, "queries")[i] if mu.get("queries") else None
        label = f"q {q.kind} '{q.text}'"
        rows.append({"measure": f"{label}: median (ms)", "selvarin": s["median_ms"],
                     "notmuch": get(n, "median_ms"), "mu": get(m, "median_ms"), "digits": 2})
        rows.append({"measure": f"{label}: p99 (ms)", "selvarin": s["p99_ms"],
                     "notmuch": get(n, "p99_ms"), "mu": get(m, "p99_ms"), "digits": 2})
        rows.append({"measure": f"{label}: runs", "selvarin": s["runs"],
                     "notmuch": get(n, "runs"), "mu": get(m, "runs"), "ratio": False})
        capped = s["threads"] >= SEARCH_CAP
        rows.append({"measure": f"{label}: threads found",
                     "selvarin": f"≥{s['threads']:,}" if capped else s["threads"],
                     "notmuch": get(n, "threads"), "mu": None, "ratio": False})
        rows.append({"measure": f"{label}: messages found",
                     "selvarin": f"≥{s['matches']:,}" if capped else s["matches"],
                     "notmuch": get(n, "messages"), "mu": get(m, "messages"), "ratio": False})
    return rows


def parse_args(argv: list[str]):
    p = argparse.ArgumentParser(description="Selvarin against notmuch and mu, side by side")
    p.add_argument("--count", type=int, default=100_000, help="messages to generate")
    p.add_argument("--seed", type=int, default=1, help="generator seed")
    p.add_argument("--owner", default="alex.morgan@riverbend-legal.example",
                   help="the generated mailbox's owner")
    p.add_argument("--bin-dir", default=str(REPO / "build" / "release" / "bin"),
                   help="where selvarin-indexer, selvarin-api and the generator are")
    p.add_argument("--out", help="JSON result path (default bench/out/compare-N.json)")
    p.add_argument("--work", help="folder for the run's temporary files (default: system temp)")
    p.add_argument("--keep", action="store_true", help="keep the generated mailbox and indexes")
    p.add_argument("--runs", type=int, default=50, help="timed runs per query and tool")
    p.add_argument("--peer-budget", type=float, default=60.0,
                   help="seconds one peer query may take in all before fewer runs are made")
    p.add_argument("--time-range-days", type=int, default=36500,
                   help="Selvarin's time range; must reach the oldest generated message")
    p.add_argument("--min-indexed", type=float, default=0.95,
                   help="share of the message files every tool must index")
    p.add_argument("--selvarin-only", action="store_true", help="skip notmuch and mu")
    p.add_argument("--netns", choices=("auto", "prefer", "never"), default="auto",
                   help="run the server in a private network namespace: when port 8000 is "
                        "taken (auto), whenever root can make one (prefer), or never")
    # Internal: the server phase re-run inside a private network namespace.
    p.add_argument("--api-phase-only", help=argparse.SUPPRESS)
    p.add_argument("--data-dir", help=argparse.SUPPRESS)
    p.add_argument("--profile", help=argparse.SUPPRESS)
    p.add_argument("--queries", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.count < 1 or args.runs < 1:
        p.error("--count and --runs must be at least 1")
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        if args.api_phase_only:
            queries = [Query(**q) for q in json.loads(args.queries)]
            result = api_phase(Path(args.bin_dir), Path(args.data_dir), Path(args.profile),
                               queries, args.runs, Path(args.work))
            write_json_atomic(Path(args.api_phase_only), result)
            return 0
        return main_run(args)
    except BenchError as e:
        print(f"\nBENCHMARK FAILED: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
