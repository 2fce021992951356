#!/usr/bin/env python3
"""The reports over HTTP on one indexed snapshot: time and the server's memory.

    python3 bench/report_memory.py BIN_DIR DATA_DIR PROFILE --contact ADDRESS [--runs 5]

Starts BIN_DIR/selvarin-api on DATA_DIR (port 8000 must be free: `unshare -n` with
`ip link set lo up` gives it a namespace of its own), loads the snapshot, then times the
relationship report of ADDRESS (the mailbox owner, who is in nearly every thread) over all the
mail and over the default year, and the project brief of every thread, each the median of
--runs requests after one warm-up. Prints the figures with the server's resident memory after
the load and after the reports, also as a multiple of the snapshot file's size.
"""
import argparse
import os
import statistics
import sys
import time
import urllib.parse

# The server start and requests are the answers script's, beside this one.
from answers import NotStarted, get, session_token, start_server

SNAPSHOT = "kivrel_snapshot.json"


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(f"no VmRSS for process {pid}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bin_dir")
    p.add_argument("data_dir")
    p.add_argument("profile")
    p.add_argument("--contact", required=True, help="the address whose report is timed")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()

    env = dict(os.environ, KIVREL_DATA_DIR=args.data_dir, KIVREL_PROFILE=args.profile)
    server = start_server(args.bin_dir, env)
    try:
        try:
            token = session_token(server)
        except NotStarted as e:
            print(e, file=sys.stderr)
            return 1
        status, _ = get("/threads?q=", token)  # the load
        if status != 200:
            print(f"/threads answered HTTP {status}", file=sys.stderr)
            return 1
        after_load = rss_mib(server.pid)

        contact = urllib.parse.quote(args.contact, safe="")
        cases = [
            ("relationship report, all mail", f"/relationship-intelligence/{contact}?days=36500"),
            ("relationship report, the default year", f"/relationship-intelligence/{contact}"),
            ("project brief of every thread", "/project-brief?q=&days=36500"),
        ]
        for label, path in cases:
            samples, size = [], 0
            for run in range(args.runs + 1):
                t0 = time.perf_counter()
                status, body = get(path, token)
                elapsed = time.perf_counter() - t0
                if status != 200:
                    print(f"{path} answered HTTP {status}: {body[:200]!r}", file=sys.stderr)
                    return 1
                if run:  # the first is the warm-up
                    samples.append(elapsed)
                size = len(body)
            print(f"{label:<42} {statistics.median(samples) * 1000:8.0f} ms median "
                  f"(max {max(samples) * 1000:.0f}), answer {size / 1e6:.2f} MB")
        after = rss_mib(server.pid)
        snapshot = os.path.getsize(os.path.join(args.data_dir, SNAPSHOT)) / (1024.0 * 1024.0)
        print(f"{'snapshot file':<42} {snapshot:8.1f} MiB")
        print(f"{'server RSS after the load':<42} {after_load:8.1f} MiB "
              f"({after_load / snapshot:.2f}x the snapshot)")
        print(f"{'server RSS after the reports':<42} {after:8.1f} MiB "
              f"({after / snapshot:.2f}x the snapshot)")
        return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
