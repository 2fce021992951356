#!/usr/bin/env python3
"""Load and fault benchmark: the real query server under load and attack, the indexer under kill -9.

1. search   64 keep-alive clients on thread search for 30 s against selvarin-api serving a
            generated snapshot of 100,000 events: requests, errors (must be 0), req/s, latencies.
2. attack   the same load while 8 connections flood header lines and 300 clients send one byte
            every 2 s; a probe makes one normal request (new connection) every 250 ms and must be
            answered within 1 s; the server's resident memory 10 s after the attack must be
            within 10% of its level before it.
3. kills    100 runs of selvarin-indexer (full and incremental in turn, new mail before each)
            killed with SIGKILL at a random moment; after each, selvarin-api must load the
            snapshot, and it must be the one from before the run or the complete new one; then a
            run to completion must succeed.

Prints the figures and writes them as JSON. Any failed check makes the exit status 1.
Port 8000 is fixed: bench/load/run.sh runs this in a network namespace of its own.
"""

from __future__ import annotations

import argparse
import email.utils
import hashlib
import http.client
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "compare"))
import compare as C  # noqa: E402  (the side-by-side benchmark's helpers)

HOST, PORT = C.API_HOST, C.API_PORT
# Words of the generated 100,000-event snapshot (bench/bench_mailbox.h): common, rare, two words,
# an attachment name, a two-letter prefix.
QUERIES = ["kari", "venmo", "talsorel", "zorix", "meyer", "acme", "v3.pdf", "kari anna", "mo",
           "brado"]
PROBE_LIMIT_S = 1.0
RSS_TOLERANCE = 0.10


def log(msg: str) -> None:
    print(f"[load] {msg}", file=sys.stderr, flush=True)


def pct(samples: list[float], p: float) -> float:
    return C.percentile(samples, p) * 1000.0 if samples else float("nan")


def latency_ms(samples: list[float]) -> dict:
    return {"count": len(samples), "p50_ms": pct(samples, 50), "p90_ms": pct(samples, 90),
            "p99_ms": pct(samples, 99), "p999_ms": pct(samples, 99.9),
            "max_ms": max(samples) * 1000.0 if samples else float("nan")}


def rss_mib(pid: int) -> float:
    return C.proc_memory_mib(pid)[0]


# ---------------------------------------------------------------------------------------------
# The server


def someone_listens() -> bool:
    """A bind test would fail on the closed connections of an earlier server (TIME_WAIT)."""
    try:
        socket.create_connection((HOST, PORT), timeout=1).close()
        return True
    except OSError:
        return False


class Server:
    """selvarin-api on a data directory, with its log in the work folder."""

    def __init__(self, bin_dir: Path, data_dir: Path, work: Path, profile: Path | None = None,
                 name: str = "api"):
        if someone_listens():
            C.fail(f"port {PORT} is taken: run bench/load/run.sh (a network namespace of its own)")
        env = dict(os.environ)
        env["KIVREL_DATA_DIR"] = str(data_dir)
        env["XDG_DATA_HOME"] = str(work / "xdg")
        env["KIVREL_PROFILE"] = str(profile or (work / "no-profile.json"))
        self.log_path = work / f"{name}.log"
        self._out = open(self.log_path, "ab")
        self.proc = subprocess.Popen([str(bin_dir / "selvarin-api")], env=env, cwd=str(work),
                                     stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        self.token = ""
        deadline = time.monotonic() + 60
        while True:
            self.alive()
            try:
                status, _ = self.get("/health", timeout=2)
                if status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                C.fail("selvarin-api did not answer /health within 60 s")
            time.sleep(0.01)
        status, body = self.get("/")
        m = C.TOKEN_RE.search(body) if status == 200 else None
        if not m:
            C.fail(f"selvarin-api's main page carries no session token (HTTP {status})")
        self.token = m.group(1).decode()

    def alive(self) -> None:
        if self.proc.poll() is not None:
            C.fail(f"selvarin-api exited with status {self.proc.returncode}:\n"
                   f"{C.tail(self.log_path)}")

    def get(self, path: str, timeout: float = 60) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
        try:
            conn.request("GET", path, headers={"X-KIVREL-Token": self.token} if self.token else {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


# ---------------------------------------------------------------------------------------------
# Search clients: processes of threads, each thread one keep-alive connection


def _search_process(token: str, threads: int, start_at: float, seconds: float, seed: int,
                    out) -> None:
    latencies: list[float] = []
    errors: list[str] = []
    lock = threading.Lock()
    time.sleep(max(0.0, start_at - time.time()))
    deadline = time.monotonic() + seconds

    def client(k: int) -> None:
        rng = random.Random(seed * 1000 + k)
        mine: list[float] = []
        bad: list[str] = []
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        headers = {"X-KIVREL-Token": token}
        while time.monotonic() < deadline:
            path = "/threads?q=" + urllib.parse.quote(rng.choice(QUERIES))
            t0 = time.perf_counter()
            try:
                conn.request("GET", path, headers=headers)
                resp = conn.getresponse()
                body = resp.read()
                if resp.status != 200 or not body.startswith(b"["):
                    bad.append(f"HTTP {resp.status} for {path}: {body[:120]!r}")
                else:
                    mine.append(time.perf_counter() - t0)
                if resp.will_close:
                    conn.close()
            except (OSError, http.client.HTTPException) as e:
                bad.append(f"{type(e).__name__} for {path}: {e}")
                conn.close()
        conn.close()
        with lock:
            latencies.extend(mine)
            errors.extend(bad)

    workers = [threading.Thread(target=client, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out.put((latencies, errors))


def search_load(token: str, clients: int, seconds: float, processes: int) -> dict:
    """`clients` connections spread over `processes` processes (Python threads share one core)."""
    # Spawned, not forked: the attack's threads are running in this process. All clients begin
    # at one moment once every process is up.
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    per = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    start_at = time.time() + 3.0
    procs = [ctx.Process(target=_search_process, args=(token, n, start_at, seconds, i, q))
             for i, n in enumerate(per) if n]
    for p in procs:
        p.start()
    latencies: list[float] = []
    errors: list[str] = []
    for _ in procs:
        lat, err = q.get()
        latencies.extend(lat)
        errors.extend(err)
    for p in procs:
        p.join()
    wall = time.time() - start_at
    result = {"clients": clients, "seconds": round(wall, 2), "ok": len(latencies),
              "errors": len(errors), "error_samples": errors[:10],
              "req_per_s": round(len(latencies) / wall, 1)}
    result.update(latency_ms(latencies))
    return result


# ---------------------------------------------------------------------------------------------
# Attackers


class HeaderFlood(threading.Thread):
    """One connection that sends endless header lines; reconnects each time it is cut off."""

    LINE = b"X-Flood: " + b"a" * 1000 + b"\r\n"

    def __init__(self, stop: threading.Event):
        super().__init__(daemon=True)
        self.stop_event = stop
        self.sent = 0
        self.connections = 0
        self.answers: dict[str, int] = {}

    def run(self) -> None:
        chunk = self.LINE * 64
        while not self.stop_event.is_set():
            try:
                s = socket.create_connection((HOST, PORT), timeout=5)
            except OSError:
                time.sleep(0.05)
                continue
            self.connections += 1
            try:
                s.sendall(b"GET /threads?q=flood HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n")
                while not self.stop_event.is_set():
                    s.sendall(chunk)
                    self.sent += len(chunk)
            except OSError:
                pass
            self._read_answer(s)
            s.close()

    def _read_answer(self, s: socket.socket) -> None:
        try:
            s.settimeout(1)
            head = s.recv(64)
            status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "none"
        except (OSError, IndexError):
            status = "none"
        self.answers[status] = self.answers.get(status, 0) + 1


class SlowClients(threading.Thread):
    """`count` connections each sending one byte of a request header every `interval` seconds,
    spread evenly over the interval; a connection the server closes is opened again."""

    REQUEST = b"GET /threads?q=slow HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nX-Slow: " + b"s" * 4000

    def __init__(self, stop: threading.Event, count: int, interval: float):
        super().__init__(daemon=True)
        self.stop_event = stop
        self.count = count
        self.interval = interval
        self.opened = 0
        self.closed_by_server = 0
        self.answers: dict[str, int] = {}

    def _open(self) -> tuple[socket.socket | None, int]:
        try:
            s = socket.create_connection((HOST, PORT), timeout=5)
            s.setblocking(False)
            self.opened += 1
            return s, 0
        except OSError:
            return None, 0

    def _note(self, what: str) -> None:
        self.answers[what] = self.answers.get(what, 0) + 1

    def _closed(self, s: socket.socket) -> bool:
        try:
            data = s.recv(4096)
        except BlockingIOError:
            return False
        except OSError as e:
            self._note(type(e).__name__)
            return True
        if data.startswith(b"HTTP/"):
            self._note(data.split(b" ", 2)[1].decode(errors="replace"))
            return True
        if data == b"":
            self._note("closed without an answer")
            return True
        return False

    def run(self) -> None:
        conns = [self._open() for _ in range(self.count)]
        step = self.interval / self.count
        i = 0
        while not self.stop_event.is_set():
            s, sent = conns[i]
            if s is None or self._closed(s):
                if s is not None:
                    self.closed_by_server += 1
                    s.close()
                conns[i] = self._open()
            else:
                try:
                    s.send(self.REQUEST[sent % len(self.REQUEST):][:1])
                    conns[i] = (s, sent + 1)
                except BlockingIOError:
                    pass
                except OSError as e:
                    self._note(type(e).__name__)
                    self.closed_by_server += 1
                    s.close()
                    conns[i] = self._open()
            i = (i + 1) % self.count
            self.stop_event.wait(step)
        for s, _ in conns:
            if s is not None:
                s.close()


class Probe(threading.Thread):
    """A normal user's request on a new connection every `every` seconds."""

    def __init__(self, stop: threading.Event, token: str, every: float):
        super().__init__(daemon=True)
        self.stop_event = stop
        self.token = token
        self.every = every
        self.latencies: list[float] = []
        self.failures: list[str] = []

    def run(self) -> None:
        while not self.stop_event.is_set():
            t0 = time.perf_counter()
            try:
                conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
                conn.request("GET", "/threads?q=kari", headers={"X-KIVREL-Token": self.token})
                resp = conn.getresponse()
                body = resp.read()
                conn.close()
                if resp.status != 200 or not body.startswith(b"["):
                    self.failures.append(f"HTTP {resp.status}")
            except (OSError, http.client.HTTPException) as e:
                self.failures.append(f"{type(e).__name__}: {e}")
            self.latencies.append(time.perf_counter() - t0)
            self.stop_event.wait(self.every)


class RssSampler(threading.Thread):
    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0.0
        self.stop_event = threading.Event()

    def run(self) -> None:
        while not self.stop_event.is_set():
            try:
                self.peak = max(self.peak, rss_mib(self.pid))
            except (OSError, C.BenchError):
                return
            self.stop_event.wait(0.1)


def _attacker(kind: str, args: dict, token: str, stop, out) -> None:
    """One attack (or the probe) in a process of its own, until `stop` is set."""
    local = threading.Event()
    if kind == "flood":
        threads = [HeaderFlood(local) for _ in range(args["floods"])]
    elif kind == "slow":
        threads = [SlowClients(local, args["slow"], args["slow_interval"])]
    else:
        threads = [Probe(local, token, args["probe_every"])]
    for t in threads:
        t.start()
    stop.wait()
    local.set()
    for t in threads:
        t.join(timeout=10)
    if kind == "flood":
        out.put((kind, [{"connections": t.connections, "sent": t.sent, "answers": t.answers}
                        for t in threads]))
    elif kind == "slow":
        t = threads[0]
        out.put((kind, {"connections_opened": t.opened, "closed_by_server": t.closed_by_server,
                        "answers": t.answers}))
    else:
        out.put((kind, {"latencies": threads[0].latencies, "failures": threads[0].failures}))


# ---------------------------------------------------------------------------------------------
# Phases 1 and 2


def server_phases(args, work: Path, bin_dir: Path, checks: list[str]) -> dict:
    data = work / "api-data"
    log(f"writing a generated snapshot of {args.events:,} events")
    C.run_checked([str(bin_dir / "api_bench"), "--write-snapshot", str(data), str(args.events)],
                  dict(os.environ), "api_bench --write-snapshot")
    server = Server(bin_dir, data, work)
    result: dict = {"events": args.events}
    try:
        t0 = time.monotonic()
        status, body = server.get("/threads?q=")
        if status != 200 or not body.startswith(b"["):
            C.fail(f"the first thread search answered HTTP {status}: {body[:200]!r}")
        result["first_load_s"] = round(time.monotonic() - t0, 2)
        status, body = server.get("/meta")
        meta = json.loads(body)
        if meta.get("eventCount") != args.events:
            C.fail(f"/meta reports {meta.get('eventCount')} events, not {args.events}")
        empty = [q for q in QUERIES
                 if server.get("/threads?q=" + urllib.parse.quote(q))[1] in (b"", b"[]")]
        if empty:
            C.fail(f"these queries find nothing in the generated snapshot: {empty}")
        result["rss_loaded_mib"] = round(rss_mib(server.proc.pid), 1)

        log(f"search: {args.clients} clients for {args.seconds:g} s")
        search = search_load(server.token, args.clients, args.seconds, args.processes)
        server.alive()
        result["search"] = search
        if search["errors"]:
            checks.append(f"search under load: {search['errors']} errors, e.g. "
                          f"{search['error_samples'][:3]}")

        time.sleep(1)
        rss_before = rss_mib(server.proc.pid)
        log(f"attack: the same load, {args.floods} header floods, {args.slow} slow clients "
            f"(a byte every {args.slow_interval:g} s), a probe every {args.probe_every:g} s")
        ctx = multiprocessing.get_context("spawn")
        stop = ctx.Event()
        q = ctx.Queue()
        # Each attacker and the probe in a process of its own, so that none waits for another's
        # turn at the interpreter and the probe's figures are the server's.
        workers = [ctx.Process(target=_attacker, args=(kind, vars(args), server.token, stop, q))
                   for kind in ("flood", "slow", "probe")]
        sampler = RssSampler(server.proc.pid)
        sampler.start()
        for w in workers[:2]:
            w.start()
        time.sleep(3)  # the attack is under way before the load and the probe begin
        workers[2].start()
        attacked = search_load(server.token, args.clients, args.seconds, args.processes)
        stop.set()
        got = dict(q.get() for _ in workers)
        for w in workers:
            w.join()
        sampler.stop_event.set()
        sampler.join()
        server.alive()
        after = []
        for _ in range(args.settle):
            time.sleep(1)
            after.append(rss_mib(server.proc.pid))
        floods, slow, probe = got["flood"], got["slow"], got["probe"]
        flood_answers: dict[str, int] = {}
        for f in floods:
            for k, v in f["answers"].items():
                flood_answers[k] = flood_answers.get(k, 0) + v
        result["attack"] = {
            "search": attacked,
            "probe": dict(latency_ms(probe["latencies"]), failures=len(probe["failures"]),
                          failure_samples=probe["failures"][:5],
                          over_limit=sum(1 for x in probe["latencies"] if x > PROBE_LIMIT_S)),
            "flood": {"connections": sum(f["connections"] for f in floods),
                      "header_mib_sent": round(sum(f["sent"] for f in floods) / 2**20, 1),
                      "answers": flood_answers},
            "slow": slow,
            "rss_before_mib": round(rss_before, 1),
            "rss_peak_mib": round(sampler.peak, 1),
            "rss_after_mib": [round(x, 1) for x in after],
        }
        if attacked["errors"]:
            checks.append(f"search under attack: {attacked['errors']} errors, e.g. "
                          f"{attacked['error_samples'][:3]}")
        pr = result["attack"]["probe"]
        if pr["failures"] or pr["over_limit"] or not pr["count"]:
            checks.append(f"probe under attack: {pr['failures']} failures, {pr['over_limit']} of "
                          f"{pr['count']} over {PROBE_LIMIT_S:g} s (max {pr['max_ms']:.0f} ms)")
        if after[-1] > rss_before * (1 + RSS_TOLERANCE):
            checks.append(f"memory after the attack: {after[-1]:.1f} MiB against "
                          f"{rss_before:.1f} MiB before (more than {RSS_TOLERANCE:.0%} above)")
    finally:
        server.stop()
    return result


# ---------------------------------------------------------------------------------------------
# Phase 3: kill -9 during indexing runs


def sha256(path: Path) -> str:
    if not path.exists():
        return ""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def loaded_event_count(bin_dir: Path, data_dir: Path, profile: Path, work: Path) -> int:
    """Starts selvarin-api on the data directory; the number of events it loaded (-1: none)."""
    server = Server(bin_dir, data_dir, work, profile, name="api-check")
    try:
        status, body = server.get("/threads?q=")
        if status != 200 or not body.startswith(b"["):
            return -1
        meta = json.loads(server.get("/meta")[1])
        if "error_code" in meta:
            return -1
        return int(meta.get("eventCount", -1))
    finally:
        server.stop()


def index_run(bin_dir: Path, data_dir: Path, profile: Path, mode: str, work: Path,
              kill_after: float | None) -> tuple[float, int | None]:
    """One indexer run; killed with SIGKILL after `kill_after` seconds unless it ended first.
    Returns (seconds, exit status or None when killed)."""
    with open(work / f"indexer-{mode}.log", "ab") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen([str(bin_dir / "selvarin-indexer"), "--mode", mode],
                                env=dict(C.selvarin_env(data_dir, profile),
                                         XDG_DATA_HOME=str(work / "xdg")),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            code = proc.wait(timeout=kill_after)
            return time.monotonic() - t0, code
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return time.monotonic() - t0, None


def add_mail(source: Path, inbox: Path, n: int) -> int:
    """Delivers up to n generated messages of any folder of `source` to the mailbox's Inbox,
    dated now (an incremental run reads only mail received since the last one)."""
    now = email.utils.formatdate(time.time() + 1, localtime=True).encode()
    moved = 0
    for d in sorted(source.rglob("*")):
        if d.name not in ("cur", "new") or not d.is_dir():
            continue
        for f in sorted(d.iterdir()):
            if moved == n:
                return moved
            data = f.read_bytes()
            data = re.sub(rb"(?m)^(Received: [^\r\n]*; )[^\r\n]*", rb"\g<1>" + now, data)
            data = re.sub(rb"(?m)^Date: [^\r\n]*", b"Date: " + now, data, count=1)
            tmp = inbox / "tmp" / f.name
            tmp.write_bytes(data)
            os.rename(tmp, inbox / "new" / f.name)
            f.unlink()
            moved += 1
    return moved


def kill_phase(args, work: Path, bin_dir: Path, checks: list[str]) -> dict:
    maildir, extra = work / "kill-maildir", work / "kill-extra"
    log(f"kills: generating {args.kill_messages:,} messages and "
        f"{(2 * args.kills + 22) * args.new_mail:,} to add between runs")
    C.generate(args.kill_messages, 1, args.owner, maildir, work)
    # Enough new mail for every attempt: a run may end before its kill and be tried again.
    C.generate(max(1, (2 * args.kills + 22) * args.new_mail), 2, args.owner, extra, work)
    data_dir, profile = C.prepare_selvarin(work, maildir, 36500)
    snapshot = data_dir / "kivrel_snapshot.json"
    seconds = {}
    for mode in ("full", "incremental"):
        add_mail(extra, maildir, args.new_mail)
        t, code = index_run(bin_dir, data_dir, profile, mode, work, None)
        if code != 0:
            C.fail(f"selvarin-indexer --mode {mode} failed ({code}):\n"
                   f"{C.tail(work / f'indexer-{mode}.log')}")
        seconds[mode] = t
    count = loaded_event_count(bin_dir, data_dir, profile, work)
    if count <= 0:
        C.fail("the snapshot of an uninterrupted run does not load")
    log(f"uninterrupted: full {seconds['full']:.2f} s, incremental {seconds['incremental']:.2f} s, "
        f"{count} events")
    rng = random.Random(args.seed)
    counts = [count]
    tally = {"kills": 0, "ended_before_kill": 0, "kept_previous": 0, "new_snapshot": 0,
             "failed_load": 0, "leftover_files": 0, "recovery_failed": 0}
    by_mode = {"full": 0, "incremental": 0}
    first_seconds = dict(seconds)
    attempt = 0
    while tally["kills"] < args.kills and attempt < 2 * args.kills + 20:
        mode = "full" if tally["kills"] % 2 == 0 else "incremental"
        add_mail(extra, maildir, args.new_mail)
        before_hash, before_count = sha256(snapshot), count
        # Half the kills anywhere in the run, half in its last third, where the snapshot is written.
        span = seconds[mode]
        at = rng.uniform(0.02, 1.0) * span if attempt % 4 < 2 else rng.uniform(0.67, 1.0) * span
        attempt += 1
        _, code = index_run(bin_dir, data_dir, profile, mode, work, at)
        killed = code is None
        changed = sha256(snapshot) != before_hash
        killed_count = loaded_event_count(bin_dir, data_dir, profile, work)
        # A run to completion afterwards gives the new snapshot's event count.
        took, rc = index_run(bin_dir, data_dir, profile, mode, work, None)
        if rc == 0:
            seconds[mode] = took  # the next kill's moment is drawn over the latest run's length
        count = loaded_event_count(bin_dir, data_dir, profile, work)
        counts.append(count)
        what = f"run {attempt} ({mode}, {'killed' if killed else 'ended'} at {at:.2f} s)"
        if rc != 0 or count <= 0:
            tally["recovery_failed"] += 1
            checks.append(f"{what}: the next run ended {rc}, its snapshot loaded {count} events")
        if not killed:
            tally["ended_before_kill"] += 1
            if code != 0 or killed_count != count:
                checks.append(f"{what}: exit {code}, {killed_count} events loaded")
            continue
        tally["kills"] += 1
        by_mode[mode] += 1
        if killed_count < 0:
            tally["failed_load"] += 1
            checks.append(f"{what}: the snapshot did not load")
        elif not changed and killed_count == before_count:
            tally["kept_previous"] += 1
        elif changed and killed_count == count:
            tally["new_snapshot"] += 1
        else:
            tally["failed_load"] += 1
            checks.append(f"{what}: the snapshot holds {killed_count} events, neither the "
                          f"previous {before_count} nor the new {count} (file changed: {changed})")
        leftovers = [p.name for p in data_dir.iterdir()
                     if p.is_file() and (".tmp" in p.name or p.name.endswith("~"))]
        tally["leftover_files"] = max(tally["leftover_files"], len(leftovers))
        if tally["kills"] % 10 == 0:
            log(f"kills: {tally['kills']}/{args.kills} done, {tally}")
    if tally["kills"] < args.kills:
        checks.append(f"only {tally['kills']} of {args.kills} runs could be killed before they "
                      "ended")
    return {"messages": args.kill_messages, "new_mail_per_run": args.new_mail,
            "uninterrupted_s": {k: round(v, 2) for k, v in first_seconds.items()},
            "event_counts": counts, "kills_by_mode": by_mode, **tally}


# ---------------------------------------------------------------------------------------------


def render(result: dict) -> str:
    lines = []
    s = result.get("server")
    if s:
        lines.append(f"snapshot of {s['events']:,} events: first load {s['first_load_s']} s, "
                     f"RSS loaded {s['rss_loaded_mib']} MiB")
        for name, r in (("search", s["search"]), ("search under attack", s["attack"]["search"])):
            lines.append(f"{name}: {r['clients']} clients, {r['seconds']} s, {r['ok']:,} answers, "
                         f"{r['errors']} errors, {r['req_per_s']:,} req/s; latency p50 "
                         f"{r['p50_ms']:.1f} ms, p90 {r['p90_ms']:.1f}, p99 {r['p99_ms']:.1f}, "
                         f"p99.9 {r['p999_ms']:.1f}, max {r['max_ms']:.1f}")
        a = s["attack"]
        p = a["probe"]
        lines.append(f"probe under attack: {p['count']} requests, {p['failures']} failures, "
                     f"{p['over_limit']} over 1 s; p50 {p['p50_ms']:.1f} ms, p99 "
                     f"{p['p99_ms']:.1f}, max {p['max_ms']:.1f}")
        lines.append(f"header floods: {a['flood']['connections']} connections, "
                     f"{a['flood']['header_mib_sent']} MiB sent, answers {a['flood']['answers']}")
        lines.append(f"slow clients: {a['slow']['connections_opened']} connections opened, "
                     f"{a['slow']['closed_by_server']} closed by the server, answers "
                     f"{a['slow']['answers']}")
        lines.append(f"RSS before the attack {a['rss_before_mib']} MiB, peak "
                     f"{a['rss_peak_mib']} MiB, after (1 s steps) {a['rss_after_mib']}")
    k = result.get("kills")
    if k:
        lines.append(f"kill -9: {k['kills']} kills ({k['kills_by_mode']}), "
                     f"{k['ended_before_kill']} runs ended first; previous snapshot kept "
                     f"{k['kept_previous']}, new snapshot {k['new_snapshot']}, failed to load "
                     f"{k['failed_load']}, next run failed {k['recovery_failed']}; "
                     f"uninterrupted runs {k['uninterrupted_s']} over {k['messages']:,} messages")
    lines.append("checks: " + ("all passed" if not result["failed_checks"] else
                               "\n  ".join(["FAILED"] + result["failed_checks"])))
    return "\n".join(lines)


def parse_args(argv: list[str]):
    p = argparse.ArgumentParser(description="Load and fault benchmark of Selvarin")
    p.add_argument("--bin-dir", default=str(C.REPO / "build" / "release" / "bin"),
                   help="where selvarin-api, selvarin-indexer and api_bench are")
    p.add_argument("--phases", default="server,kills", help="server, kills or both")
    p.add_argument("--events", type=int, default=100_000, help="events of the served snapshot")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--seconds", type=float, default=30.0, help="length of each load")
    p.add_argument("--processes", type=int, default=16, help="client processes for the load")
    p.add_argument("--floods", type=int, default=8)
    p.add_argument("--slow", type=int, default=300)
    p.add_argument("--slow-interval", type=float, default=2.0)
    p.add_argument("--probe-every", type=float, default=0.25)
    p.add_argument("--settle", type=int, default=10, help="seconds of RSS samples after the attack")
    p.add_argument("--kills", type=int, default=100)
    p.add_argument("--kill-messages", type=int, default=20000, help="mailbox size of the kill runs")
    p.add_argument("--new-mail", type=int, default=20, help="messages added before each run")
    p.add_argument("--owner", default="alex.morgan@riverbend-legal.example")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--work", help="folder for the run's files (default: a new temporary one)")
    p.add_argument("--out", help="JSON result path (default bench/out/load-N.json)")
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    bin_dir = Path(args.bin_dir).resolve()
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="kivrel-load-"))
    work.mkdir(parents=True, exist_ok=True)
    phases = set(args.phases.split(","))
    checks: list[str] = []
    result: dict = {"failed_checks": checks}
    try:
        if "server" in phases:
            result["server"] = server_phases(args, work, bin_dir, checks)
        if "kills" in phases:
            result["kills"] = kill_phase(args, work, bin_dir, checks)
    except C.BenchError as e:
        print(f"\nBENCHMARK FAILED: {e}", file=sys.stderr)
        checks.append(f"stopped: {e}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    out = Path(args.out) if args.out else None
    if out is None:
        (C.REPO / "bench" / "out").mkdir(parents=True, exist_ok=True)
        n = 1
        while (C.REPO / "bench" / "out" / f"load-{n}.json").exists():
            n += 1
        out = C.REPO / "bench" / "out" / f"load-{n}.json"
    C.write_json_atomic(out, result)
    print(render(result))
    print(f"(written to {out})")
    return 1 if checks else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
