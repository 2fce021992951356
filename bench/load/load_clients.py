"""The load benchmark's clients: keep-alive search clients, attackers and the probe."""

from __future__ import annotations

import http.client
import multiprocessing
import random
import socket
import threading
import time
import urllib.parse

import load_shared as C
from load_server import HOST, PORT, QUERIES, latency_ms, rss_mib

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


def attacker_process(kind: str, args: dict, token: str, stop, out) -> None:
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

