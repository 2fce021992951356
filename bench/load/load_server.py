"""The load benchmark's server: selvarin-api on a data folder, and the figures of its answers."""

from __future__ import annotations

import http.client
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import load_shared as C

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

