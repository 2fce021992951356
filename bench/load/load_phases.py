"""The load benchmark's phases: the server under search load and attack, the indexer under
kill -9."""

from __future__ import annotations

import email.utils
import hashlib
import json
import multiprocessing
import os
import random
import re
import subprocess
import time
import urllib.parse
from pathlib import Path

import load_shared as C
from load_clients import RssSampler, attacker_process, search_load
from load_server import PROBE_LIMIT_S, QUERIES, RSS_TOLERANCE, Server, latency_ms, log, rss_mib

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
        workers = [ctx.Process(target=attacker_process,
                               args=(kind, vars(args), server.token, stop, q))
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
    data_dir, profile = C.prepare_selvarin(work, maildir, C.maildir_folder_paths(maildir), 36500)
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

