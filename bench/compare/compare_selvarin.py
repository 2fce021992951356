"""Selvarin's side of the benchmark: its data folder, the indexer runs and the query server."""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

from compare_mailbox import Query
from compare_measure import HERE, Measured, fail, log, run_measured, summary_ms, tail, \
    write_json_atomic

API_HOST = "127.0.0.1"
API_PORT = 8000
STORE_NAME = "Benchmark Mailbox"
UNLIMITED_ITEMS = 999999


def selvarin_env(data_dir: Path, profile: Path) -> dict[str, str]:
    env = dict(os.environ)
    env["KIVREL_DATA_DIR"] = str(data_dir)
    env["KIVREL_PROFILE"] = str(profile)
    return env


def prepare_selvarin(work: Path, mailbox: Path, folders: list[str], time_range_days: int,
                     name: str = "selvarin") -> tuple[Path, Path]:
    """A data folder and profile of their own for one mailbox, its folders all selected."""
    data_dir = work / f"{name}-data"
    data_dir.mkdir(parents=True, exist_ok=True)
    profile = work / f"{name}-profile.json"
    write_json_atomic(profile, {"stores": [{"path": str(mailbox), "display_name": STORE_NAME}]})
    # The configuration store merges its defaults under these keys. A named mailbox keeps the
    # indexer from asking on standard input which store to read.
    write_json_atomic(data_dir / "config.json", {
        "first_run_complete": True,
        "mailbox": {"account_name": STORE_NAME, "selected_folders": folders},
        "indexing": {"time_range_days": time_range_days,
                     "max_items_per_folder": UNLIMITED_ITEMS},
        "behaviour": {"auto_refresh_on_open": False},
        "updates": {"check_on_startup": False},
    })
    return data_dir, profile


def selvarin_index(bin_dir: Path, data_dir: Path, profile: Path, mode: str,
                   work: Path, case: str = "") -> tuple[Measured, int]:
    snapshot = data_dir / "kivrel_snapshot.json"
    before = file_digest(snapshot)
    log_name = f"selvarin-index-{case + '-' if case else ''}{mode}.log"
    m = run_measured([str(bin_dir / "selvarin-indexer"), "--mode", mode],
                     selvarin_env(data_dir, profile), work / log_name,
                     f"selvarin-indexer --mode {mode}{' (' + case + ')' if case else ''}")
    progress_path = data_dir / "export_progress.json"
    try:
        progress = json.loads(progress_path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        fail(f"selvarin-indexer --mode {mode} left no readable progress file ({e})")
    if progress.get("status") != "complete":
        fail(f"selvarin-indexer --mode {mode} did not complete: {progress.get('message')} "
             f"{progress.get('error', '')}\n{tail(work / log_name)}")
    after = file_digest(snapshot)
    if after is None:
        fail(f"selvarin-indexer --mode {mode} reported success but left no snapshot")
    # A refresh with nothing new leaves the snapshot as it was (the server phase then checks
    # that it still loads); a full run writes a new one, sealed under a fresh nonce.
    if mode == "incremental" and after != before:
        fail("the refresh with nothing new rewrote the snapshot")
    if mode == "full" and after == before:
        fail(f"selvarin-indexer --mode {mode} reported success but wrote no snapshot")
    return m, int(progress.get("total", 0))


def file_digest(path: Path) -> str | None:
    """The SHA-256 of a file's bytes, or None when there is no file."""
    try:
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
    except FileNotFoundError:
        return None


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
    cmd = ["unshare", "-n", "sh", "-c", script, sys.executable, str(HERE / "compare.py"),
           "--api-phase-only", str(result_path), "--bin-dir", str(bin_dir), "--runs",
           str(args.runs), "--work", str(work), "--data-dir", str(data_dir), "--profile",
           str(profile), "--queries", json.dumps([vars(q) for q in queries])]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        fail(f"the server phase in its own network namespace failed (exit {proc.returncode})")
    return json.loads(result_path.read_text())

