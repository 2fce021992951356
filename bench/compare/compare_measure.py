"""The side-by-side benchmark's measured child processes and their figures, shared with
bench/load: a failed run, timings, peak memory, percentiles, atomic JSON output."""

from __future__ import annotations

import json
import math
import os
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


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
