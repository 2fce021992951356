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
The server and its clients, the attackers and the phases are in the load_*.py modules beside
this one.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import load_shared as C
from load_phases import kill_phase, server_phases

# ---------------------------------------------------------------------------------------------
# The report and the command line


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
