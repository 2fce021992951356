#!/usr/bin/env python3
"""Side-by-side benchmark: Selvarin against notmuch and mu on one generated Maildir.

Generates a mailbox, indexes it with each tool (wall time, CPU time, peak memory), refreshes it
with nothing new, then times the same queries against each: Selvarin over HTTP on a keep-alive
connection, the peers as one command invocation each. Prints one table and writes it as JSON.
Every figure comes from a real run; any tool failure ends the run with a message and exit 1.
The command line and the run are here; the mailbox and its queries, the measured processes,
Selvarin's runs, the peers' and the table are in the compare_*.py modules beside this one.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path

from compare_mailbox import Query, count_message_files, generate, maildir_folder_paths, \
    mbox_folder_paths, query_set
from compare_measure import REPO, BenchError, Measured, fail, log, write_json_atomic
from compare_peers import mu_phase, notmuch_phase, tool_version
from compare_selvarin import api_phase, api_phase_isolated, prepare_selvarin, selvarin_index
from compare_table import BODY_NOTE, build_rows, render_table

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
        data_dir, profile = prepare_selvarin(work, maildir, maildir_folder_paths(maildir),
                                             args.time_range_days)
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

        # The same mail as mbox files, Selvarin alone: the peers read Maildir only.
        mbox: dict = {}
        if not args.no_mbox:
            tree = work / "mbox"
            report["generate_mbox_s"] = generate(args.count, args.seed, args.owner, tree, work,
                                                 "mbox")
            # Mail at rest, as a user's is: files changed within the last two seconds are
            # listed again on every run, however often.
            time.sleep(2.1)
            m_data, m_profile = prepare_selvarin(work, tree, mbox_folder_paths(tree),
                                                 args.time_range_days, "selvarin-mbox")
            mbox["full"], m_count = selvarin_index(bin_dir, m_data, m_profile, "full", work,
                                                   "mbox")
            if m_count != s_count:
                fail(f"Selvarin indexed {m_count:,} messages of the mbox tree and {s_count:,} of "
                     "the Maildir holding the same mail")
            mbox["inc"], m_inc_count = selvarin_index(bin_dir, m_data, m_profile, "incremental",
                                                      work, "mbox")
            if m_inc_count != m_count:
                fail(f"the mbox refresh with nothing new changed the event count ({m_count} to "
                     f"{m_inc_count})")

        # notmuch and mu
        nm: dict = {}
        mu: dict = {}
        if peers:
            report["versions"]["notmuch"] = tool_version(["notmuch", "--version"])
            report["versions"]["mu"] = tool_version(["mu", "--version"])
            nm = notmuch_phase(work, maildir, queries, args.runs, args.peer_budget, check_indexed)
            mu = mu_phase(work, maildir, queries, args.runs, args.peer_budget, check_indexed)

        rows = build_rows(s_full, s_inc, s_count, s_size, api, nm, mu, queries, mbox)
        table = render_table(rows, peers)
        report["rows"] = rows
        report["selvarin"] = {"full": vars(s_full), "incremental": vars(s_inc),
                              "events": s_count, "snapshot_mib": s_size, "api": api}
        if mbox:
            report["selvarin"]["mbox"] = {k: vars(v) for k, v in mbox.items()}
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
    p.add_argument("--no-mbox", action="store_true",
                   help="skip Selvarin's run over the same mail as mbox files")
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
