#!/usr/bin/env python3
"""The query server's answers on one snapshot, written to one file, for comparing two builds.

    python3 bench/answers.py BIN_DIR DATA_DIR PROFILE OUT

Starts BIN_DIR/selvarin-api on DATA_DIR (port 8000 must be free: `unshare -n` with
`ip link set lo up` gives it a namespace of its own), asks for the thread list, eight queries,
pages, filters, facets, months, the thread detail and audit trail of eleven threads spread over
the list and of the three largest, project briefs, relationship reports of six participants and
the participant statistics, and writes one line per answer: path, status and body (with every
`generatedAt` removed, the one value that differs from run to run). Two builds give the same
answers exactly when their files are equal byte for byte (`cmp`).
"""
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

HOST, PORT = "127.0.0.1", 8000
QUERIES = ["figures", "budget deadline", "kickoff", "1003", "re", "acme", "pdf", "smith"]
PAGES = ["50", "100", "1000"]
FILTERS = ["direction=in", "direction=out&q=budget", "since=2024-01-01&until=2024-06-30"]


def get(path: str, token: str = "") -> tuple[int, bytes]:
    conn = http.client.HTTPConnection(HOST, PORT, timeout=600)
    conn.request("GET", path, headers={"X-KIVREL-Token": token} if token else {})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


class NotStarted(Exception):
    """The server did not come up; the message says why."""


def start_server(bin_dir: str, env: dict) -> subprocess.Popen:
    return subprocess.Popen([os.path.join(bin_dir, "selvarin-api")], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)


def session_token(server: subprocess.Popen) -> str:
    """Waits for /health, then reads the main page's session token."""
    deadline = time.monotonic() + 60
    while True:
        if server.poll() is not None:
            raise NotStarted(f"selvarin-api exited with status {server.returncode}")
        try:
            if get("/health")[0] == 200:
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise NotStarted("selvarin-api did not answer /health within 60 s")
        time.sleep(0.01)
    found = re.search(rb'KIVREL_TOKEN\s*=\s*"([0-9a-f]{64})"', get("/")[1])
    if not found:
        raise NotStarted("the main page carries no session token")
    return found.group(1).decode()


def without_generated_at(body: bytes) -> str:
    try:
        value = json.loads(body)
    except ValueError:
        return body.decode("utf-8", "replace")

    def walk(v):
        if isinstance(v, dict):
            return {k: walk(x) for k, x in v.items() if k != "generatedAt"}
        if isinstance(v, list):
            return [walk(x) for x in v]
        return v
    return json.dumps(walk(value), ensure_ascii=False)


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, data_dir, profile, out = sys.argv[1:5]
    env = dict(os.environ, KIVREL_DATA_DIR=data_dir, KIVREL_PROFILE=profile)
    server = start_server(bin_dir, env)
    try:
        try:
            token = session_token(server)
        except NotStarted as e:
            print(e, file=sys.stderr)
            return 1
        answers = []

        def ask(path: str) -> bytes:
            status, body = get(path, token)
            answers.append((path, status, without_generated_at(body)))
            return body

        listing = json.loads(ask("/threads?q="))
        for q in QUERIES:
            ask("/threads?q=" + urllib.parse.quote(q))
        for offset in PAGES:
            ask("/threads?q=&offset=" + offset)
        for f in FILTERS:
            ask("/threads?q=&" + f)
        for path in ("/thread-facets", "/thread-facets?q=budget", "/timeline/months", "/meta"):
            ask(path)
        spread = [t["threadId"] for t in listing][::max(1, len(listing) // 11)][:11]
        largest = sorted(listing, key=lambda t: -t.get("messageCount", 0))[:3]
        for thread_id in spread + [t["threadId"] for t in largest]:
            quoted = urllib.parse.quote(thread_id, safe="")
            ask("/threads/" + quoted)
            ask("/audit-trail/" + quoted)
        for path in ("/project-brief?q=", "/project-brief?q=budget",
                     "/project-brief?domain=acme.example"):
            ask(path)
        people: list[str] = []
        for t in listing:
            for address in t.get("participants", []):
                if address not in people and len(people) < 6:
                    people.append(address)
        for address in people:
            ask("/relationship-intelligence/" + urllib.parse.quote(address, safe=""))
        # The statistics are built in the background after the load.
        for _ in range(1200):
            if json.loads(get("/participant-stats", token)[1]).get("ready"):
                break
            time.sleep(0.1)
        ask("/participant-stats")
        with open(out, "w", encoding="utf-8") as f:
            for path, status, body in answers:
                f.write(f"{path}\t{status}\t{body}\n")
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:16]
        print(f"{len(answers)} answers, sha256 {digest}: {out}")
        return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
