"""The side-by-side benchmark's table: one row per measure, a column per tool and ratios."""

from __future__ import annotations

from compare_mailbox import Query
from compare_measure import Measured

SEARCH_CAP = 1000  # thread search answers at most this many threads
BODY_NOTE = ("notmuch and mu index whole bodies; Selvarin indexes headers, recipients, attachment "
             "names and a 500-character body snippet.")


def ratio(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b > 0:
        return a / b
    return None


def fmt(v, digits: int) -> str:
    if v is None:
        return "—"
    if isinstance(v, int):
        return f"{v:,}"
    if isinstance(v, str):
        return v
    return f"{v:,.{digits}f}"


def render_table(rows: list[dict], peers: list[str]) -> str:
    head = ["measure", "Selvarin"] + peers + [f"Selvarin/{p}" for p in peers]
    body = []
    for r in rows:
        d = r.get("digits", 2)
        line = [r["measure"], fmt(r.get("selvarin"), d)]
        line += [fmt(r.get(p), d) for p in peers]
        line += [fmt(ratio(r.get("selvarin"), r.get(p)) if r.get("ratio", True) else None, 2)
                 for p in peers]
        body.append(line)
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                         for i, c in enumerate(cells))

    out = [line(head), "  ".join("-" * w for w in widths)]
    out += [line(b) for b in body]
    return "\n".join(out)



def build_rows(s_full: Measured, s_inc: Measured, s_count: int, s_size: float, api: dict,
               nm: dict, mu: dict, queries: list[Query], mbox: dict | None = None) -> list[dict]:
    def get(d, *keys):
        for k in keys:
            if d is None:
                return None
            d = d.get(k) if isinstance(d, dict) else getattr(d, k, None)
        return d

    rows = [
        {"measure": "messages indexed", "selvarin": s_count, "notmuch": nm.get("count"),
         "mu": mu.get("count"), "ratio": False},
        {"measure": "full index: wall (s)", "selvarin": s_full.wall_s,
         "notmuch": get(nm, "full", "wall_s"), "mu": get(mu, "full", "wall_s")},
        {"measure": "full index: CPU user+sys (s)", "selvarin": s_full.cpu_s,
         "notmuch": get(nm, "full", "cpu_s"), "mu": get(mu, "full", "cpu_s")},
        {"measure": "full index: peak RSS (MiB)", "selvarin": s_full.peak_rss_mib,
         "notmuch": get(nm, "full", "peak_rss_mib"), "mu": get(mu, "full", "peak_rss_mib"),
         "digits": 0},
        {"measure": "index on disk (MiB)", "selvarin": s_size, "notmuch": nm.get("size"),
         "mu": mu.get("size"), "digits": 1},
        {"measure": "refresh, nothing new: wall (s)", "selvarin": s_inc.wall_s,
         "notmuch": get(nm, "inc", "wall_s"), "mu": get(mu, "inc", "wall_s"), "digits": 3},
        {"measure": "refresh, nothing new: CPU (s)", "selvarin": s_inc.cpu_s,
         "notmuch": get(nm, "inc", "cpu_s"), "mu": get(mu, "inc", "cpu_s"), "digits": 3},
        {"measure": "refresh, nothing new: peak RSS (MiB)", "selvarin": s_inc.peak_rss_mib,
         "notmuch": get(nm, "inc", "peak_rss_mib"), "mu": get(mu, "inc", "peak_rss_mib"),
         "digits": 0},
    ]
    if mbox:
        rows += [
            {"measure": "mbox: full index: wall (s)", "selvarin": mbox["full"].wall_s,
             "ratio": False},
            {"measure": "mbox: full index: peak RSS (MiB)", "selvarin": mbox["full"].peak_rss_mib,
             "digits": 0, "ratio": False},
            {"measure": "mbox: refresh, nothing new: wall (s)", "selvarin": mbox["inc"].wall_s,
             "digits": 3, "ratio": False},
            {"measure": "mbox: refresh, nothing new: peak RSS (MiB)",
             "selvarin": mbox["inc"].peak_rss_mib, "digits": 0, "ratio": False},
        ]
    rows += [
        {"measure": "server: start to listening (s)", "selvarin": api["listening_s"],
         "digits": 3, "ratio": False},
        {"measure": "server: start to first /threads (s)", "selvarin": api["first_threads_s"],
         "digits": 2, "ratio": False},
        {"measure": "server: RSS after load (MiB)", "selvarin": api["rss_after_load_mib"],
         "digits": 0, "ratio": False},
        {"measure": "server: peak RSS after queries (MiB)", "selvarin": api["peak_rss_mib"],
         "digits": 0, "ratio": False},
    ]
    for i, q in enumerate(queries):
        s = api["queries"][i]
        n = get(nm, "queries")[i] if nm.get("queries") else None
        m = get(mu, "queries")[i] if mu.get("queries") else None
        label = f"q {q.kind} '{q.text}'"
        rows.append({"measure": f"{label}: median (ms)", "selvarin": s["median_ms"],
                     "notmuch": get(n, "median_ms"), "mu": get(m, "median_ms"), "digits": 2})
        rows.append({"measure": f"{label}: p99 (ms)", "selvarin": s["p99_ms"],
                     "notmuch": get(n, "p99_ms"), "mu": get(m, "p99_ms"), "digits": 2})
        rows.append({"measure": f"{label}: runs", "selvarin": s["runs"],
                     "notmuch": get(n, "runs"), "mu": get(m, "runs"), "ratio": False})
        capped = s["threads"] >= SEARCH_CAP
        rows.append({"measure": f"{label}: threads found",
                     "selvarin": f"≥{s['threads']:,}" if capped else s["threads"],
                     "notmuch": get(n, "threads"), "mu": None, "ratio": False})
        rows.append({"measure": f"{label}: messages found",
                     "selvarin": f"≥{s['matches']:,}" if capped else s["matches"],
                     "notmuch": get(n, "messages"), "mu": get(m, "messages"), "ratio": False})
    return rows

