// The helpers every Selvarin page shares, as window.Kivrel. Served by both servers without the
// session token (it holds none): the token is read from the page when a call is made, since the
// page's own block that sets it may come after this script.
(function () {
  "use strict";
  // Same origin when served over HTTP (whatever port the server got); the fixed base otherwise.
  const BASE = /^https?:$/.test(location.protocol) ? "" : (window.API_BASE || "http://127.0.0.1:8000");

  const $ = (id) => document.getElementById(id);

  // Mail text only ever goes in as text.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  // The same with attributes: "class", "text", on<event> handlers, true for a bare attribute;
  // false and null leave the attribute out. Children may be nodes or text.
  function build(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else if (v === true) e.setAttribute(k, "");
      else if (v !== false && v != null) e.setAttribute(k, v);
    }
    for (const c of children) if (c != null) e.append(c);
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

  // A GET that carries the session token: { status, body } with the JSON body, or null when the
  // answer is not JSON. `failures.unreachable()` and `failures.expired()` make the errors thrown
  // when the server does not answer or refuses the token (401); without them the fetch error is
  // thrown and a 401 is returned like any answer.
  async function api(path, failures) {
    const f = failures || {};
    let res;
    try {
      res = await fetch(BASE + path, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN || "" } });
    } catch (e) {
      throw f.unreachable ? f.unreachable() : e;
    }
    let body = null;
    try { body = await res.json(); } catch (e) { body = null; }
    if (res.status === 401 && f.expired) throw f.expired();
    return { status: res.status, body };
  }

  // Mail text drawn inline: each piece keeps its own direction, so a right-to-left override in a
  // name cannot turn the text beside it around.
  function mailText(text, cls) { const b = el("bdi", cls, text); b.dir = "auto"; return b; }
  // "Name <address>" (or the address alone) with both parts isolated.
  function personText(name, email) {
    const f = document.createDocumentFragment();
    if (name && name !== email) f.append(mailText(name), " <", mailText(email), ">");
    else f.append(mailText(email));
    return f;
  }
  // Texts joined by `sep`, each isolated.
  function mailList(texts, sep) {
    const f = document.createDocumentFragment();
    texts.forEach((t, i) => { if (i) f.append(sep === undefined ? ", " : sep); f.append(mailText(t)); });
    return f;
  }

  function shortDate(ts) { return ts ? String(ts).slice(0, 10) : ""; }
  function dateTime(ts) { return ts ? String(ts).slice(0, 16).replace("T", " ") : ""; }
  function plural(n, word, many) { return n + " " + (n === 1 ? word : many || word + "s"); }
  function sizeText(n) {
    if (n === null || n === undefined || n === "") return "size unknown";
    n = Number(n);
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
    return (n / 1048576).toFixed(1) + " MB";
  }
  // A thread's audit trail, in a tab of its own.
  function auditLink(id, text) {
    const a = el("a", "", text);
    a.dir = "auto";
    a.href = "/audit-trail-report/" + encodeURIComponent(id);
    a.target = "_blank"; a.rel = "noopener";
    return a;
  }

  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  // "23 Jan 2025" from a stored time's date, the same in every browser language.
  function dayText(ts) {
    const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(ts || ""));
    return m ? Number(m[3]) + " " + MONTHS[Number(m[2]) - 1] + " " + m[1] : "";
  }
  // True when a report's window (its `asOf` record) starts after the newest indexed message, so
  // counted back from today it can show none of the mail.
  function windowMissesNewest(asOf) {
    return !!(asOf && asOf.newestMessage && asOf.windowStart &&
              String(asOf.newestMessage).slice(0, 10) < asOf.windowStart);
  }
  // The line that says what a report counted back from, with a button that counts from the
  // other moment (`onSwitch("now")` or `onSwitch("latest")`); null when it counted from today and
  // today's window holds the newest mail, which needs no word.
  function asOfLine(asOf, onSwitch) {
    if (!asOf) return null;
    let text, label, to;
    if (asOf.requested === "now") {
      if (!windowMissesNewest(asOf)) return null;
      text = "Counted back from today; the newest message is from " + dayText(asOf.newestMessage);
      label = "Count back from the newest message"; to = "latest";
    } else {
      text = asOf.requested === "latest" ? "Counted back from the newest message, " + dayText(asOf.time)
        : "Counted back from the end of " + dayText(asOf.time);
      label = "Count back from today"; to = "now";
    }
    const line = el("div", "as-of", text + " ");
    line.id = "as-of-line";
    const b = el("button", "no-print", label);
    b.type = "button";
    b.addEventListener("click", () => onSwitch(to));
    line.appendChild(b);
    return line;
  }

  // ---- Evidence -------------------------------------------------------------------------
  // A hash on screen in short form (its start, the whole in the tooltip), on paper in full.
  function hashText(hex) {
    const t = String(hex || "");
    const box = el("span", "hash");
    if (!t) { box.textContent = "not recorded"; box.classList.add("hash-none"); return box; }
    const short = el("span", "hash-short", t.slice(0, 12) + "…");
    short.title = t;
    box.appendChild(short);
    box.appendChild(el("span", "hash-full", t));
    return box;
  }
  // The block that names the snapshot a report was read from: its SHA-256 (of the sealed file)
  // and when the index was built. `ev` is the answer of "/evidence".
  function evidenceBlock(ev, when) {
    const box = el("div", "evidence");
    box.id = "evidence";
    const line = (label, value) => {
      const d = el("div");
      d.appendChild(el("span", "evidence-label", label + " "));
      d.appendChild(value instanceof Node ? value : document.createTextNode(String(value)));
      box.appendChild(d);
    };
    line("Snapshot SHA-256", hashText(ev && ev.snapshotSha256));
    line("Index built", ev && ev.indexedAt ? (when ? when(ev.indexedAt) : ev.indexedAt) : "unknown");
    return box;
  }
  // The evidence of the loaded snapshot (with `query`: of a thread, or of messages); null when
  // it cannot be had, which a report shows as such rather than failing.
  async function evidence(query) {
    try {
      const { status, body } = await api("/evidence" + (query ? "?" + query : ""));
      return status === 200 && body ? body : null;
    } catch (e) { return null; }
  }

  // A report's button with the id "print" prints it.
  document.addEventListener("click", (ev) => {
    if (ev.target instanceof Element && ev.target.closest("#print")) window.print();
  });

  window.Kivrel = Object.freeze({ $, el, build, clear, api, shortDate, dateTime, plural, sizeText, auditLink,
    dayText, windowMissesNewest, asOfLine, mailText, personText, mailList, hashText, evidenceBlock,
    evidence });
})();
