// The main window's script, first of two files: helpers, highlighting, keyboard lists and the
// thread list and tree. Classic scripts share one global scope, so the second file
// (kivrel_main_views.js) sees these names; this one only declares, the second starts the page.
"use strict";
const { $, el, clear, shortDate, dateTime, plural } = Kivrel;
// selected: the open thread; shown: the one whose tree is on screen.
const state = { query: "", tab: "threads", selected: null, shown: null, seq: 0, filters: {}, offset: 0 };
const FILTER_KEYS = ["from", "to", "direction", "mailbox", "since", "until"];
const PAGE = 1000;  // the thread list's page size, fixed by the server
function filterParams() {
  let p = "";
  for (const k of FILTER_KEYS) if (state.filters[k]) p += "&" + k + "=" + encodeURIComponent(state.filters[k]);
  return p;
}

// Every protected call carries the session token; no answer at all, or a refused token, stays
// on screen until the page is reloaded.
function api(path) {
  return Kivrel.api(path, {
    unreachable: () => lasting("Selvarin is not answering: the program may have been closed. Start it again, then reload this page."),
    expired: () => lasting("This page belongs to an earlier run of Selvarin. Reload it to continue."),
  });
}
// Failures that stay until the page is reloaded: shown in the banner, not a passing toast.
function lasting(text) { const e = new Error(text); e.lasting = true; return e; }
function showBanner(text) {
  const b = clear($("banner"));
  b.appendChild(el("span", "", text));
  const reload = el("button", "", "Reload");
  reload.type = "button";
  // A reload asks the server for the page again, and with it the current session token.
  reload.addEventListener("click", () => location.reload());
  b.appendChild(reload);
  b.hidden = false;
}
function failed(e) { if (e && e.lasting) showBanner(e.message); else toast((e && e.message) || String(e), true); }

// Stored times are local times of this machine without a zone; the browser runs on the same
// machine, so its zone names them. Shown readable with the zone; the stored text on hover.
const ZONE = (() => { try { return Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) { return ""; } })();
const FMT_TIME = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", timeZoneName: "short" });
const FMT_DAY = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
function parseLocal(ts) {
  const m = /^(\d{4})-(\d\d)-(\d\d)(?:[T ](\d\d):(\d\d)(?::(\d\d))?)?/.exec(String(ts || ""));
  if (!m) return null;
  // An explicit zone (rare in stored text) is honoured; otherwise the text is local time.
  if (/(Z|[+-]\d\d:?\d\d)$/.test(ts)) { const d = new Date(ts); return isNaN(d) ? null : d; }
  const d = new Date(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0));
  return isNaN(d) ? null : d;
}
function readableTime(ts, dayOnly) {
  const d = parseLocal(ts);
  if (!d) return ts ? String(ts) : "";
  return (dayOnly ? FMT_DAY : FMT_TIME).format(d);
}
function timeEl(cls, ts, dayOnly) {
  const t = el("time", cls, readableTime(ts, dayOnly));
  if (ts) { t.dateTime = String(ts); t.title = "Stored as " + ts + (ZONE ? " (local time, " + ZONE + ")" : ""); }
  return t;
}
function toast(text, bad) {
  const t = $("toast");
  t.textContent = text; t.className = bad ? "bad" : ""; t.style.display = "block";
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => { t.style.display = "none"; }, 4000);
}
function personLabel(p, map) {
  if (!p || typeof p !== "object") return "";
  const addr = (p.address || "").trim().toLowerCase();
  const name = (p.name || "").trim() || (map && map[addr]) || "";
  return name ? name : addr;
}
// ---- Contact reports and project brief ----------------------------------------------------
// A participant's label as a link to that contact's relationship report, in a new tab.
function contactLink(p, map, fallback) {
  const label = personLabel(p, map) || fallback || "";
  const addr = p && typeof p === "object" ? String(p.address || "").trim() : "";
  if (!addr) return isolated(el("span", "", label));
  const a = isolated(el("a", "contact", label));
  a.href = "/relationship-intelligence-report/" + encodeURIComponent(addr.toLowerCase());
  a.target = "_blank"; a.rel = "noopener";
  a.title = "Relationship report for " + addr;
  a.addEventListener("click", (ev) => ev.stopPropagation());
  return a;
}
function openBriefDialog() {
  $("brief-q").value = state.query.trim();
  $("brief-dialog").showModal();
  $("brief-q").focus();
}
function openBrief() {
  const url = "/project-brief-report?q=" + encodeURIComponent($("brief-q").value.trim()) +
    "&domain=" + encodeURIComponent($("brief-domain").value.trim()) + "&days=365";
  window.open(url, "_blank", "noopener");
}
// ---- end of contact reports and project brief ----------------------------------------------
// An unknown size shows nothing here.
function sizeText(n) { return n === null || n === undefined ? "" : Kivrel.sizeText(n); }

// ---- Highlighting -----------------------------------------------------------------------
// The query's words marked in mail text: the text is split into text nodes and <mark>
// elements holding slices of it, so nothing from mail is ever parsed as markup.
// The search box's words, as the server reads them with syntax=extended: "phrases",
// from:/to:/subject:/between: fields, -word exclusions, OR and groups, accents not required.
const FOLD = { "ł": "l", "ø": "o", "ß": "ss", "æ": "ae", "œ": "oe", "đ": "d", "ð": "d", "þ": "th", "ı": "i", "ħ": "h", "ŧ": "t", "ĸ": "k", "ŀ": "l", "ŉ": "n", "ŋ": "n", "ſ": "s", "ĳ": "ij" };
function foldChar(c) {
  const l = c.toLowerCase();
  if (FOLD[l]) return FOLD[l];
  return l.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
}
function fold(text) { let out = ""; for (const c of String(text || "")) out += foldChar(c); return out; }
const foldWords = (text) => fold(text).split(/\s+/).filter(Boolean);
// The query's words, split at white space outside quotes (a quote runs to its closing quote).
function rawWords(q) {
  const out = [];
  let i = 0;
  while (i < q.length) {
    if (/\s/.test(q[i])) { i++; continue; }
    let end = i;
    while (end < q.length && !/\s/.test(q[end])) {
      if (q[end] === '"') { const c = q.indexOf('"', end + 1); end = c < 0 ? q.length : c + 1; } else end++;
    }
    out.push(q.slice(i, end));
    i = end;
  }
  return out;
}
// One word as a term: [-][from:|to:|subject:]word or "phrase", between:ann,ben or has:gaps; null when
// only quotes are left.
function termOfWord(word) {
  let exclude = false;
  if (word.length > 1 && word[0] === "-") { exclude = true; word = word.slice(1); }
  const lower = word.toLowerCase();
  // has:gaps: the messages that name a message this mailbox lacks; no words to mark.
  if (lower === "has:gaps") return { exclude, field: "gaps", words: [] };
  if (lower.length > 8 && lower.startsWith("between:")) {
    const sides = [""];
    let quoted = false;
    for (const c of lower.slice(8)) {
      if (c === '"') quoted = !quoted; else if (c === "," && !quoted) sides.push(""); else sides[sides.length - 1] += c;
    }
    const [a, b] = sides.map(foldWords);
    if (sides.length === 2 && a.length && b.length) return { exclude, field: "between", words: a, with: b };
  }
  const m = /^(from|to|subject):([\s\S]+)$/.exec(lower);
  const words = foldWords((m ? m[2] : lower).replace(/"/g, ""));
  return words.length ? { exclude, field: m ? m[1] : "", words } : null;
}
// Parentheses group at the edges of words when they pair up (32 levels at most); otherwise they
// are part of the words.
function queryTokens(words, parens) {
  const out = [];
  for (let w of words) {
    if (parens && w.startsWith("-(")) { out.push({ open: true, exclude: true }); w = w.slice(2); }
    while (parens && w.startsWith("(")) { out.push({ open: true, exclude: false }); w = w.slice(1); }
    let closes = 0;
    if (parens && (w.split('"').length - 1) % 2 === 0) {
      let end = w.length;
      while (end > 0 && w[end - 1] === ")") end--;
      const head = w.slice(0, end);
      const inner = head.split("(").length - head.split(")").length;
      closes = (w.length - end) - Math.min(w.length - end, Math.max(inner, 0));
    }
    if (w.length > closes) out.push({ word: w.slice(0, w.length - closes) });
    for (let k = 0; k < closes; k++) out.push({ close: true });
  }
  return out;
}
function pairUp(tokens) {
  let depth = 0;
  for (const t of tokens) {
    if (t.open && ++depth > 32) return false;
    if (t.close && --depth < 0) return false;
  }
  return depth === 0;
}
// The search box's query as the server reads it with syntax=extended: terms joined by AND and by
// OR (upper case, between two terms; it binds tighter), groups in parentheses, -( ) leaves out.
// { root, positive }: positive when some term is not left out.
function parseQuery(q) {
  const words = rawWords(String(q || ""));
  let tokens = queryTokens(words, true);
  if (!pairUp(tokens)) tokens = queryTokens(words, false);
  const terms = tokens.map((t) => (t.word !== undefined ? termOfWord(t.word) : null));
  const member = (list, item, kind) => { if (item.kind === kind && !item.exclude) list.push(...item.children); else list.push(item); };
  const group = (exclude) => ({ exclude, members: [], orPending: false });
  const add = (g, item) => {
    if (g.orPending && g.members.length) {
      let last = g.members[g.members.length - 1];
      if (last.kind !== "or" || last.exclude) { last = { kind: "or", exclude: false, children: [last] }; g.members[g.members.length - 1] = last; }
      member(last.children, item, "or");
    } else g.members.push(item);  // whole until the group ends: a following OR takes it as one term
    g.orPending = false;
  };
  const joined = (g) => { const out = []; for (const m of g.members) member(out, m, "and"); return out; };
  const close = (g) => {
    g.members = joined(g);
    if (!g.members.length) return null;
    if (g.members.length > 1) return { kind: "and", exclude: g.exclude, children: g.members };
    const n = g.members[0];
    n.exclude = n.exclude !== g.exclude;
    return n;
  };
  const open = [group(false)];
  let afterOperand = false;
  tokens.forEach((t, k) => {
    const next = tokens[k + 1];
    if (t.open) { open.push(group(t.exclude)); afterOperand = false; }
    else if (t.close) { const n = close(open.pop()); if (n) add(open[open.length - 1], n); afterOperand = !!n; }
    else if (t.word === "OR" && afterOperand && next && (next.open || (terms[k + 1] && next.word !== "OR"))) { open[open.length - 1].orPending = true; afterOperand = false; }
    else if (terms[k]) { add(open[open.length - 1], { kind: "term", exclude: terms[k].exclude, term: terms[k] }); afterOperand = true; }
  });
  const root = { kind: "and", exclude: false, children: joined(open[0]) };
  let positive = false;
  const words2 = [];
  (function walk(n, out) {
    const left = out !== n.exclude;
    if (n.kind === "term" && !left) { positive = true; words2.push(...n.term.words, ...(n.term.with || [])); }
    for (const c of n.children || []) walk(c, left);
  })(root, false);
  return { root, positive, words: words2 };
}
function queryTerms() { return parseQuery(state.query); }
// The words to mark: those of every term that is not left out.
function queryWords() { return queryTerms().words; }
function wordPattern() { const words = queryWords(); return words.length ? words : null; }
// Marks every folded occurrence of the words; slices of the original text go into text nodes.
function marked(text, words) {
  const frag = document.createDocumentFragment();
  text = text === null || text === undefined ? "" : String(text);
  if (!words) { frag.appendChild(document.createTextNode(text)); return frag; }
  // ASCII folds to its lower case letter for letter: a text holding none of the words needs no
  // walk over its characters (most texts of a long list).
  if (/^[\x00-\x7f]*$/.test(text)) {
    const lower = text.toLowerCase();
    if (!words.some((w) => lower.includes(w))) { frag.appendChild(document.createTextNode(text)); return frag; }
  }
  const chars = Array.from(text);
  let folded = "";
  const from = [];  // folded offset -> index into chars
  chars.forEach((c, i) => { const f = foldChar(c); for (let k = 0; k < f.length; k++) from.push(i); folded += f; });
  from.push(chars.length);
  const hit = new Array(chars.length).fill(false);
  for (const w of words) {
    for (let at = folded.indexOf(w); at >= 0; at = folded.indexOf(w, at + 1)) {
      for (let i = from[at]; i <= from[at + w.length - 1]; i++) hit[i] = true;
    }
  }
  let i = 0;
  while (i < chars.length) {
    let j = i;
    while (j < chars.length && hit[j] === hit[i]) j++;
    const piece = chars.slice(i, j).join("");
    frag.appendChild(hit[i] ? el("mark", "", piece) : document.createTextNode(piece));
    i = j;
  }
  return frag;
}
// Mail text is isolated from its neighbours: a direction override in a name or subject (as in
// "invoice\u202Efdp.exe") must not reverse the text around it. dir=auto isolates the element and
// takes its direction from its own first strong letter.
function isolated(e) { e.dir = "auto"; return e; }
function elMarked(tag, cls, text, re) { const e = isolated(el(tag, cls)); e.appendChild(marked(text, re)); return e; }
// A list of mail texts, each isolated on its own, between plain separators.
function isolatedList(tag, cls, texts, re, tail) {
  const e = el(tag, cls);
  texts.forEach((t, i) => {
    if (i) e.appendChild(document.createTextNode(", "));
    e.appendChild(elMarked("bdi", "", t, re));
  });
  if (tail) e.appendChild(document.createTextNode(tail));
  return e;
}
// The element's own text, marked in place (links keep their target).
function markedInto(node, re) { const t = node.textContent; clear(node).appendChild(marked(t, re)); return node; }
// The rule the server applies to one message: each term in its field, AND, OR and what is left
// out. between: is from one person to the other; a message that only its Bcc makes a match
// counts through the server's matches of the listed thread (`query.listed`).
function nodeMatches(node, query) {
  if (!query.positive) return false;
  if (query.listed && query.listed.has(node.emailId)) return true;
  const s = node.sender && typeof node.sender === "object" ? node.sender : {};
  const records = (list) => list.filter((p) => p && typeof p === "object");
  const people = (list) => records(list).map((p) => (p.name || "") + " " + (p.address || "")).join(" ");
  const recipients = records([...(node.to || []), ...(node.cc || [])]);
  const field = {
    from: people([s]),
    to: people(recipients),
    subject: node.subject || "",
  };
  field[""] = [field.subject, field.from, field.to, ...(node.attachments || []).filter((a) => a && a.filename).map((a) => a.filename), node.bodySnippet || ""].join(" ");
  for (const k in field) field[k] = foldWords(field[k]).join(" ");
  const is = (p, words) => foldWords((p.name || "") + " " + (p.address || "")).join(" ").includes(words.join(" "));
  const term = (t) => {
    if (t.field === "gaps") return !!node._namesGap;
    if (t.field !== "between") return field[t.field].includes(t.words.join(" "));
    const a = is(s, t.words), b = is(s, t.with);
    return recipients.some((r) => (a && is(r, t.with)) || (b && is(r, t.words)));
  };
  const holds = (x) => (x.kind === "term" ? term(x.term) : x.kind === "and" ? x.children.every(holds) : x.children.some(holds)) !== x.exclude;
  return holds(query.root);
}

// ---- Keyboard lists ---------------------------------------------------------------------
// One item of a list is in the tab order; arrows, j/k, Home/End move within it.
function rovingItems(container, selector) { return Array.from(container.querySelectorAll(selector)); }
function focusItem(items, i) {
  if (!items.length) return;
  i = Math.max(0, Math.min(items.length - 1, i));
  for (const it of items) it.tabIndex = -1;
  items[i].tabIndex = 0;
  items[i].focus();
  items[i].scrollIntoView({ block: "nearest" });
}
function listKeys(container, selector, onEnter) {
  container.addEventListener("keydown", (ev) => {
    if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const items = rovingItems(container, selector);
    const i = items.indexOf(document.activeElement);
    if (i < 0) return;
    const k = ev.key;
    if (k === "ArrowDown" || k === "j") { ev.preventDefault(); focusItem(items, i + 1); }
    else if (k === "ArrowUp" || k === "k") { ev.preventDefault(); focusItem(items, i - 1); }
    else if (k === "Home") { ev.preventDefault(); focusItem(items, 0); }
    else if (k === "End") { ev.preventDefault(); focusItem(items, items.length - 1); }
    else if (k === "Enter" || k === " ") { ev.preventDefault(); onEnter(items[i], ev); }
  });
}

// ---- Threads ----------------------------------------------------------------------------
// `asked` is the query the list answers; the search box may hold a newer one still to run;
// `params` is the request that listed it.
function renderThreads(list, facets, asked, params) {
  const box = $("thread-list");
  const q = asked.trim();
  const re = wordPattern();
  const narrowed = FILTER_KEYS.some((k) => state.filters[k]);
  // A filter control that has the focus stays where it is: drawing it anew would drop the
  // keyboard user's place to the page body.
  const oldBar = $("facets");
  const focused = document.activeElement;
  const held = oldBar && oldBar.contains(focused) && focused.dataset.facet ? oldBar : null;
  for (const child of Array.from(box.childNodes)) if (child !== held) child.remove();
  if (facets) {
    const bar = renderFacets(facets);
    if (held) mergeFacets(held, bar); else box.appendChild(bar);
  } else if (held) held.remove();
  const count = el("div", "count-line");
  count.id = "thread-count";
  const total = facets ? facets.threadCount : null;
  const shown = list.length ? (state.offset + 1).toLocaleString() + "–" + (state.offset + list.length).toLocaleString() : "0";
  count.textContent = (total !== null ? "Showing " + shown + " of " + plural(total, "thread").replace(/^\d+/, total.toLocaleString())
    : (list.length >= PAGE ? "First 1000 threads" : plural(list.length, "thread"))) + (q ? " matching “" + q + "”" : "") + (narrowed ? " (filtered)" : "");
  const pager = el("span", "pager");
  const page = (label, offset) => {
    const b = el("button", "open-btn", label);
    b.type = "button";
    b.addEventListener("click", () => { state.offset = offset; state.selected = null; saveAddress(true); refresh(); });
    pager.appendChild(b);
  };
  if (state.offset > 0) page("Previous " + PAGE, Math.max(0, state.offset - PAGE));
  if (list.length >= PAGE && (total === null || state.offset + list.length < total)) page("Next " + PAGE, state.offset + PAGE);
  const csv = el("button", "open-btn", "Export CSV");
  csv.type = "button";
  csv.title = "The listed threads as a CSV file: one row per message, with how it was linked";
  csv.addEventListener("click", () => exportThreadList(list, params, csv).catch((e) => toast(e.message || String(e), true)));
  if (list.length) pager.appendChild(csv);
  // The custody manifest: control numbers, locations and hashes of every listed thread's
  // messages and attachments, as CSV or as the DAT load file review platforms read.
  const listed = params.replace(/&offset=\d+/, "");
  for (const [form, text] of [["csv", "Manifest CSV"], ["dat", "Manifest DAT"]]) {
    const b = el("button", "open-btn", text);
    b.type = "button";
    b.dataset.manifest = form;
    b.title = "A custody manifest of " + (q || narrowed ? "every thread this search lists" : "the whole snapshot") +
      (form === "dat" ? ": the DAT load file and its header file" : " as a CSV file");
    b.addEventListener("click", () => exportManifest(form, listed, b).catch((e) => toast(e.message || String(e), true)));
    if (list.length) pager.appendChild(b);
  }
  count.appendChild(pager);
  box.appendChild(count);
  if (!list.length) { box.appendChild(el("div", "empty", q || narrowed ? "No thread matches this search." : "No threads indexed yet.")); return; }
  const lb = el("div", "rows");
  lb.id = "thread-rows";
  lb.setAttribute("role", "listbox");
  lb.setAttribute("aria-label", "Threads");
  box.appendChild(lb);
  // The first screen is drawn at once, the rest in pieces between frames, so a long list shows
  // without waiting for its last row; a newer search stops the drawing.
  const seq = state.seq;
  let next = 0;
  const piece = (n) => {
    if (seq !== state.seq || !lb.isConnected) return;
    const frag = document.createDocumentFragment();
    let focusable = null;
    for (const end = Math.min(list.length, next + n); next < end; next++) {
      const item = threadRow(list[next], q, re);
      if (item.classList.contains("selected")) focusable = item;
      frag.appendChild(item);
    }
    const first = !lb.firstChild;
    lb.appendChild(frag);
    if (first) lb.firstChild.tabIndex = 0;
    if (focusable && !lb.querySelector(".thread[tabindex='0']:focus")) {
      for (const r of lb.querySelectorAll(".thread[tabindex='0']")) r.tabIndex = -1;
      focusable.tabIndex = 0;
    }
    if (next < list.length) setTimeout(() => piece(THREAD_PIECE), 0);
  };
  piece(THREAD_FIRST_SCREEN);
}
const THREAD_FIRST_SCREEN = 50, THREAD_PIECE = 150;  // rows: more than a tall window shows
function threadRow(t, q, re) {
  const item = el("div", "thread");
  item.setAttribute("role", "option");
  item.tabIndex = -1;
  item.dataset.threadId = t.threadId;
  const sel = t.threadId === state.selected;
  item.classList.toggle("selected", sel);
  item.setAttribute("aria-selected", sel ? "true" : "false");
  const row1 = el("div", "row1");
  row1.appendChild(elMarked("span", "subject", t.subject || "(no subject)", re));
  const badges = el("span", "badges");
  badges.appendChild(el("span", "badge", plural(t.messageCount, "msg")));
  if (q) badges.appendChild(el("span", "badge match", plural(t.matchCount, "match", "matches")));
  if (t.hasAttachments) badges.appendChild(el("span", "badge", plural((t.attachmentNames || []).length, "file")));
  if (t.status === "gaps") {
    const gap = badges.appendChild(el("span", "badge gap", t.missingCount + " missing"));
    gap.title = "Messages this thread names are not in this mailbox";
  }
  row1.appendChild(badges);
  const first = shortDate(t.firstTimestamp), last = shortDate(t.lastTimestamp);
  const dates = el("span", "dates");
  if (first && last && first !== last) {
    dates.appendChild(timeEl("", t.firstTimestamp, true));
    dates.appendChild(document.createTextNode(" – "));
  }
  if (last || first) dates.appendChild(timeEl("", last ? t.lastTimestamp : t.firstTimestamp, true));
  row1.appendChild(dates);
  item.appendChild(row1);
  const map = t.participantMap || {};
  const people = (t.participants || []).map((a) => map[a] || a);
  item.appendChild(isolatedList("div", "people", people.slice(0, 6), re, people.length > 6 ? " +" + (people.length - 6) : ""));
  if (t.matches && t.matches.length) {
    const ul = el("ul", "match-list");
    for (const m of t.matches.slice(0, 3)) {
      const li = el("li");
      li.appendChild(elMarked("span", "from", m.from || "(unknown sender)", re));
      li.appendChild(timeEl("when", m.date));
      if (m.preview) li.appendChild(elMarked("div", "", m.preview, re));
      ul.appendChild(li);
    }
    if (t.matches.length > 3) ul.appendChild(el("li", "", "+" + (t.matches.length - 3) + " more matching messages"));
    item.appendChild(ul);
  }
  item.addEventListener("click", () => openThread(t.threadId, { focus: false }));
  return item;
}

async function loadThreads(seq) {
  const asked = state.query;
  const q = "q=" + encodeURIComponent(asked) + "&syntax=extended" + filterParams();
  // The facets say how many threads match in all; the list shows one page of them.
  const [list, facets] = await Promise.all([
    api("/threads?" + q + "&gaps=1" + (state.offset ? "&offset=" + state.offset : "")),
    api("/thread-facets?" + q).catch(() => ({ body: null })),
  ]);
  if (seq !== state.seq) return;  // a newer search has started
  const body = list.body;
  renderThreads(Array.isArray(body) ? body : [], facets.body && typeof facets.body.threadCount === "number" ? facets.body : null, asked,
                q + (state.offset ? "&offset=" + state.offset : ""));
  // Typing during the load leaves the box ahead of this list: the pending search still runs.
  state.listedQuery = asked;
  // The server's matches of each listed thread: it also sees Bcc, which thread records leave out.
  state.listedMatches = new Map((Array.isArray(body) ? body : []).map((t) => [t.threadId, new Set((t.matches || []).map((m) => m.emailId))]));
  // A thread named by the address opens with its list.
  if (state.selected && !state.shown) openThread(state.selected, { focus: false, history: false });
}

// Moves the new bar's controls into the one on screen, all but the focused control, which keeps
// its element and only takes the new options (unless it holds a choice not yet applied).
function mergeFacets(bar, fresh) {
  const focused = document.activeElement;
  const key = (n) => n.nodeType === 1 && n.dataset.facet ? n.tagName + ":" + n.dataset.facet : null;
  const twin = Array.from(fresh.children).find((n) => key(n) && key(n) === key(focused));
  for (const child of Array.from(bar.childNodes)) if (child !== focused) child.remove();
  let before = true;
  for (const n of Array.from(fresh.childNodes)) {
    if (n === twin) { before = false; continue; }
    if (before) bar.insertBefore(n, focused); else bar.appendChild(n);
  }
  if (!twin || focused.dataset.pending) return;
  const value = twin.value;
  if (focused.tagName === "SELECT") {
    clear(focused);
    while (twin.firstChild) focused.appendChild(twin.firstChild);
  }
  focused.value = value;
}
// A select or date field applies its value on Enter or when the focus leaves it. Chromium fires
// "change" at every arrow key on a closed select and every typed part of a date, and a choice
// made with the mouse, or by a script, applies at once.
function applyOnCommit(control, apply) {
  let keyed = false;
  const commit = () => { if (control.dataset.pending) { delete control.dataset.pending; apply(); } };
  control.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") { if (control.dataset.pending) { ev.preventDefault(); commit(); } return; }
    // Keys that open a select's list leave the pick to the list, which applies like a click.
    keyed = !(ev.altKey || ev.key === " " || ev.key === "F4");
  });
  control.addEventListener("pointerdown", () => { keyed = false; });
  control.addEventListener("change", () => {
    if (keyed) control.dataset.pending = "1"; else { delete control.dataset.pending; apply(); }
  });
  control.addEventListener("blur", commit);
}

// Narrowing by sender and recipient (a domain or one address), direction, source mailbox,
// month or a range of days, each value with the number of threads it occurs in.
const FACETS = [
  [[["fromDomain", "Domains"], ["from", "Addresses"]], "from", "Sender", "Any sender"],
  [[["toDomain", "Domains"], ["to", "Addresses"]], "to", "Recipient", "Any recipient"],
  [[["direction"]], "direction", "Direction", "Sent and received"],
  [[["mailbox"]], "mailbox", "Mailbox", "Any mailbox"],
  [[["month"]], "month", "Month", "Any month"],
];
// The month a since/until pair spans exactly, as the month select sets it; "" otherwise.
function filterMonth() {
  const since = state.filters.since || "", until = state.filters.until || "";
  return /^\d{4}-\d{2}-01$/.test(since) && until === since.slice(0, 7) + "-31" ? since.slice(0, 7) : "";
}
function renderFacets(answer) {
  const bar = el("div", "facets");
  bar.id = "facets";
  bar.setAttribute("role", "group");
  bar.setAttribute("aria-label", "Filters");
  const f = answer.facets || {};
  const changed = () => { state.offset = 0; state.selected = null; saveAddress(true); refresh(); };
  for (const [groups, param, label, any] of FACETS) {
    const current = param === "month" ? filterMonth() : state.filters[param] || "";
    const shown = groups.filter(([key]) => (f[key] || []).length);
    // One mailbox is no choice.
    if (param === "mailbox" && (f.mailbox || []).length < 2 && !current) continue;
    if (!shown.length && !current) continue;
    const sel = el("select");
    sel.dataset.facet = param;
    sel.setAttribute("aria-label", label);
    sel.appendChild(el("option", "", any)).value = "";
    let found = false;
    for (const [key, heading] of shown) {
      const parent = heading && shown.length > 1 ? sel.appendChild(el("optgroup")) : sel;
      if (parent !== sel) parent.label = heading;
      const values = key === "month" ? f[key].slice().reverse() : f[key];
      for (const v of values) {
        const o = el("option", "", (key === "direction" ? (v.value === "out" ? "sent" : "received") : v.value) + " (" + v.count.toLocaleString() + ")");
        o.value = v.value;
        if (v.value === current && !found) { o.selected = true; found = true; }
        parent.appendChild(o);
      }
    }
    if (current && !found) { const o = sel.appendChild(el("option", "", current)); o.value = current; o.selected = true; }
    applyOnCommit(sel, () => {
      if (sel.value === (param === "month" ? filterMonth() : state.filters[param] || "")) return;
      if (param === "month") {
        state.filters.since = sel.value ? sel.value + "-01" : "";
        state.filters.until = sel.value ? sel.value + "-31" : "";
      } else state.filters[param] = sel.value;
      changed();
    });
    bar.appendChild(sel);
  }
  // Any range of days, first and last included.
  for (const [param, label] of [["since", "First day"], ["until", "Last day"]]) {
    const input = el("input");
    input.type = "date";
    input.dataset.facet = param;
    input.setAttribute("aria-label", label);
    input.title = label;
    input.value = (state.filters[param] || "").slice(0, 10);
    applyOnCommit(input, () => {
      if (input.value && !/^\d{4}-\d{2}-\d{2}$/.test(input.value)) return;
      if (input.value === (state.filters[param] || "").slice(0, 10)) return;
      state.filters[param] = input.value;
      changed();
    });
    bar.appendChild(input);
  }
  if (FILTER_KEYS.some((k) => state.filters[k])) {
    const b = el("button", "open-btn", "Clear filters");
    b.type = "button";
    b.addEventListener("click", () => { state.filters = {}; state.offset = 0; saveAddress(true); refresh(); });
    bar.appendChild(b);
  }
  return bar;
}

const METHOD_HELP = {
  "in-reply-to": "linked by the In-Reply-To header",
  "conversation-index": "linked by Outlook's conversation index",
  "heuristic": "linked by subject, participants and time",
  "references": "linked by the nearest present message its References header names",
  "quoted-header": "linked by the quoted header block of its text: same sender, subject and time",
  "unknown": "thread start"
};

// The lists nest only as deep as the indentation shows (the ninth level on sits flush): deeper
// replies follow in order in that level's list, keeping their own aria-level. Built without
// recursion, so a reply chain of any length neither exhausts the script's stack nor nests the
// document beyond what the browser lays out.
const TREE_NEST_MAX = 9;
function renderNode(root, map, re, words, level) {
  let top = null;
  const stack = [[root, level, null]];  // a node, its level, the list it goes in
  while (stack.length) {
    const [node, lvl, list] = stack.pop();
    const li = renderItem(node, map, re, words, lvl);
    if (list) list.appendChild(li); else top = li;
    const kids = node.children || [];
    if (!kids.length) continue;
    let into = list;
    if (!list || lvl < TREE_NEST_MAX) {
      into = el("ul", "tree");
      into.setAttribute("role", "group");
      li.appendChild(into);
    }
    for (let i = kids.length - 1; i >= 0; i--) stack.push([kids[i], lvl + 1, into]);
  }
  return top;
}
// A message the mail names but this mailbox lacks: an outline with what its replies tell, the
// evidence shown on hover and focus (and on paper).
let gapSerial = 0;
function gapSummary(node) {
  const parts = [];
  const from = node.sender && (node.sender.address || node.sender.name);
  if (from) parts.push("probably from " + from);
  if (node.earliest && node.latest) parts.push("between " + readableTime(node.earliest) + " and " + readableTime(node.latest));
  else if (node.latest) parts.push("before " + readableTime(node.latest));
  else if (node.earliest) parts.push("after " + readableTime(node.earliest));
  if (node.subject) parts.push("'" + node.subject + "'");
  return "Not in this mailbox" + (parts.length ? ": " + parts.join(", ") : "");
}
function renderGapItem(node, level) {
  const li = el("li", "item gap");
  li.setAttribute("role", "treeitem");
  li.setAttribute("aria-level", String(level));
  li.tabIndex = -1;
  const box = el("div", "node missing");
  box.appendChild(isolated(el("div", "gap-text", gapSummary(node))));
  const ev = el("div", "gap-evidence");
  ev.id = "gap-evidence-" + (++gapSerial);
  const lines = [];
  if (node.messageId) lines.push("Message-ID " + node.messageId);
  else if (node.conversationIndex) lines.push("Conversation index " + node.conversationIndex);
  for (const n of node.namedBy || []) lines.push("Named by the " + n.via + " of '" + (n.subject || "(no subject)") + "'" + (n.timestamp ? " (" + readableTime(n.timestamp) + ")" : ""));
  for (const e of node.evidence || []) {
    const value = Array.isArray(e.value) ? e.value.map((p) => p.address).join(", ") : String(e.value);
    lines.push(e.field + ": " + value + " — " + e.source);
  }
  for (const line of lines) ev.appendChild(isolated(el("div", "", line)));
  box.appendChild(ev);
  li.setAttribute("aria-describedby", ev.id);
  li.setAttribute("aria-label", gapSummary(node));
  li.appendChild(box);
  return li;
}
function renderItem(node, map, re, words, level) {
  if (node.missing) return renderGapItem(node, level);
  const li = el("li", "item");
  li.setAttribute("role", "treeitem");
  li.setAttribute("aria-level", String(level));
  li.tabIndex = -1;
  const box = el("div", "node");
  box.dataset.emailId = node.emailId || "";
  const hit = nodeMatches(node, words);
  if (hit) { box.classList.add("hit"); li.dataset.hit = "1"; }
  const head = el("div", "head");
  if (hit) head.appendChild(el("span", "badge match", "match"));
  const who = el("span", "who");
  who.appendChild(markedInto(contactLink(node.sender, map, "(unknown sender)"), re));
  head.appendChild(who);
  head.appendChild(timeEl("when", node.timestamp));
  if (node.depth >= 8) head.appendChild(el("span", "depth", "reply level " + node.depth));
  if (node.direction) head.appendChild(el("span", "dir", node.direction === "out" ? "sent" : "received"));
  // The first message of a thread was linked to nothing: it says so, without a confidence.
  const start = node.isRoot || node.connectionMethod === "unknown";
  const link = el("span", "link m-" + (start ? "unknown" : node.connectionMethod));
  link.title = start ? "the first message of this thread" : METHOD_HELP[node.connectionMethod] || "";
  link.appendChild(el("span", "method", start ? "thread start" : node.connectionMethod));
  if (!start) {
    const conf = el("span", "conf"); const bar = el("i"); bar.style.width = Math.round((node.connectionConfidence || 0) * 100) + "%";
    conf.appendChild(bar); link.appendChild(conf);
    link.appendChild(el("span", "", Number(node.connectionConfidence || 0).toFixed(1)));
  }
  head.appendChild(link);
  if (node.emailId) {
    const b = el("button", "open-btn", "Open");
    b.type = "button";
    b.tabIndex = -1;
    b.title = "Show this message in the mail program";
    b.addEventListener("click", (ev) => { ev.stopPropagation(); openEmail(node.emailId, box); });
    head.appendChild(readButton(node.emailId, li));
    head.appendChild(b);
  }
  box.appendChild(head);
  showLink(li, box, head, node);
  box.appendChild(elMarked("div", "subj", node.subject || "(no subject)", re));
  const to = (node.to || []).filter((p) => personLabel(p, map));
  const cc = (node.cc || []).filter((p) => personLabel(p, map));
  if (to.length || cc.length) {
    const rcpt = el("div", "rcpt");
    for (const [word, list] of [["to ", to], ["  cc ", cc]]) {
      if (!list.length) continue;
      rcpt.appendChild(document.createTextNode(rcpt.firstChild ? word : word.trimStart()));
      list.forEach((p, i) => { if (i) rcpt.appendChild(document.createTextNode(", ")); rcpt.appendChild(markedInto(contactLink(p, map), re)); });
    }
    box.appendChild(rcpt);
  }
  const atts = (node.attachments || []).filter((a) => a && a.filename);
  if (atts.length) {
    const line = el("div", "att", "Attached: ");
    atts.forEach((a, i) => {
      if (i) line.appendChild(document.createTextNode(", "));
      line.appendChild(elMarked("bdi", "", a.filename, re));
      if (a.size) line.appendChild(document.createTextNode(" (" + sizeText(a.size) + ")"));
    });
    box.appendChild(line);
  }
  // The stored text (the start of the body) shows on expanding the message.
  const text = elMarked("div", "snippet", node.bodySnippet || "(no stored text)", re);
  text.hidden = true;
  box.appendChild(text);
  li.appendChild(box);
  li.setAttribute("aria-expanded", "false");
  box.addEventListener("click", () => toggleText(li));
  return li;
}
function toggleText(li, open) {
  const text = li.querySelector(":scope > .node > .snippet");
  if (!text) return;
  open = open === undefined ? text.hidden : open;
  text.hidden = !open;
  li.setAttribute("aria-expanded", open ? "true" : "false");
}
function treeItems() { return rovingItems($("thread-detail"), "[role=treeitem]"); }
function jumpToMatch(step) {
  const items = treeItems(), hits = items.filter((i) => i.dataset.hit);
  if (!hits.length) return;
  const cur = items.indexOf(document.activeElement);
  let next = step > 0 ? hits.find((h) => items.indexOf(h) > cur) : hits.slice().reverse().find((h) => items.indexOf(h) < cur);
  if (!next) next = step > 0 ? hits[0] : hits[hits.length - 1];
  focusItem(items, items.indexOf(next));
  toggleText(next, true);
  const pos = $("match-pos");
  if (pos) pos.textContent = "match " + (hits.indexOf(next) + 1) + " of " + hits.length;
}

async function openThread(id, opts) {
  opts = opts || {};
  state.selected = id;
  state.shown = id;
  if (opts.history !== false) saveAddress(true);
  for (const n of document.querySelectorAll(".thread")) {
    const on = n.dataset.threadId === id;
    n.classList.toggle("selected", on);
    n.setAttribute("aria-selected", on ? "true" : "false");
  }
  const box = clear($("thread-detail"));
  box.appendChild(el("div", "empty", "Loading thread…"));
  let res;
  try {
    res = await api("/threads/" + encodeURIComponent(id) + "?snippets=1&links=1&gaps=1" + (opts.whole ? "&whole=1" : ""));
  } catch (e) {
    if (state.selected === id) clear(box).appendChild(el("div", "empty", "The thread could not be loaded."));
    failed(e);
    return;
  }
  const { status, body } = res;
  if (state.selected !== id) return;
  clear(box);
  if (status !== 200) {
    const d = body && body.detail;
    box.appendChild(el("div", "empty", (d && d.error_message) || "The thread could not be loaded."));
    return;
  }
  if (body.threadId !== id) { state.selected = state.shown = body.threadId; saveAddress(false); }
  const re = wordPattern(), words = queryTerms();
  if (state.listedQuery === state.query && state.listedMatches) words.listed = state.listedMatches.get(body.threadId);
  const title = elMarked("h2", "", body.subject || "(no subject)", re);
  title.id = "thread-title";
  box.appendChild(title);
  const sub = el("div", "sub", plural(body.messageCount, "message") + " · " + plural((body.participants || []).length, "participant") +
    (body.missingCount ? " · " + plural(body.missingCount, "message") + " not in this mailbox" : ""));
  box.appendChild(sub);
  // ---- Audit trail action: the thread's report in a new tab ----
  const audit = el("a", "open-btn report-link", "Audit trail");
  audit.id = "audit-trail-link";
  audit.href = "/audit-trail-report/" + encodeURIComponent(body.threadId);
  audit.target = "_blank";
  audit.rel = "noopener";
  audit.title = "Every message of this thread with how it was linked, for review or print";
  box.appendChild(audit);
  // ---- end of the audit trail action ----
  const legend = el("div", "legend");
  for (const m of ["in-reply-to", "references", "conversation-index", "quoted-header", "heuristic"]) legend.appendChild(el("span", "m-" + m, "■ " + m + " — " + METHOD_HELP[m]));
  box.appendChild(legend);
  const ul = el("ul", "tree");
  ul.id = "thread-tree";
  ul.setAttribute("role", "tree");
  ul.setAttribute("aria-labelledby", "thread-title");
  numberMessages(body.tree);
  ul.appendChild(renderNode(body.tree, body.participantMap || {}, re, words, 1));
  const hits = ul.querySelectorAll("[data-hit]").length;
  if (words.positive) {
    const nav = el("div", "match-nav");
    nav.appendChild(el("span", "", plural(hits, "matching message")));
    if (hits) {
      for (const [label, step] of [["Previous match", -1], ["Next match", 1]]) {
        const b = el("button", "open-btn", label);
        b.type = "button";
        b.title = step > 0 ? "n" : "Shift+N";
        b.addEventListener("click", () => jumpToMatch(step));
        nav.appendChild(b);
      }
      nav.appendChild(el("span", "", "")).id = "match-pos";
    }
    sub.appendChild(nav);
  }
  const weak = weakLinkTools(ul);
  if (weak) sub.appendChild(weak);
  box.appendChild(ul);
  const tools = el("div", "thread-tools");
  const csv = el("button", "open-btn", "Export CSV");
  csv.type = "button";
  csv.addEventListener("click", () => exportThread(body));
  const print = el("button", "open-btn", "Print");
  print.type = "button";
  print.addEventListener("click", () => window.print());
  tools.appendChild(csv); tools.appendChild(print);
  sub.appendChild(tools);
  // A message asked for (a file's copy) is shown open; else the first match or the root.
  const asked = opts.message && Array.from(ul.querySelectorAll(".node")).find((n) => n.dataset.emailId === opts.message);
  const first = (asked && asked.parentNode) || ul.querySelector("[data-hit]") || ul.querySelector("[role=treeitem]");
  first.tabIndex = 0;
  if (asked) { toggleText(first, true); first.classList.add("asked"); first.focus(); first.scrollIntoView({ block: "center" }); }
  else if (opts.focus !== false) first.focus();
}

// ---- Weak links: the message each one was linked to, and why for a heuristic link --------
// Numbers the messages in the order the tree shows them (#1 is the first) and notes on each
// reply the number of the message it hangs below.
function numberMessages(root) {
  const stack = [root];
  let n = 0;
  while (stack.length) {
    const node = stack.pop();
    // A missing message has no number: its replies note the message above it.
    if (!node.missing) node._pos = ++n;
    const kids = node.children || [];
    for (let i = kids.length - 1; i >= 0; i--) {
      kids[i]._parentPos = node.missing ? node._parentPos : node._pos;
      kids[i]._namesGap = !!node.missing;
      stack.push(kids[i]);
    }
  }
}
function gapText(seconds) {
  const s = Math.abs(seconds), dir = seconds < 0 ? " earlier" : " later";
  if (s < 3600) return plural(Math.round(s / 60), "minute") + dir;
  if (s < 48 * 3600) return plural(Math.round(s / 360) / 10, "hour") + dir;
  return plural(Math.round(s / 8640) / 10, "day") + dir;
}
// "#N" in the head; below it "reply to #M" and, for a heuristic link, what decided it.
function showLink(li, box, head, node) {
  head.insertBefore(el("span", "pos", "#" + node._pos), head.firstChild);
  if (node.connectionMethod === "heuristic") li.dataset.weak = "1";
  if (!node._parentPos) return;
  const why = el("div", "why", "reply to #" + node._parentPos);
  const ev = node.linkEvidence;
  if (node.connectionMethod === "heuristic" && ev && typeof ev === "object") {
    const shared = ev.sharedParticipants || [];
    why.appendChild(document.createTextNode(" · why: the same subject “" + (ev.subject || "") + "”, " +
      plural(shared.length, "shared participant") + " of " + ev.participantCount + (shared.length ? " (" + shared.join(", ") + ")" : "") + ", " +
      (typeof ev.gapSeconds === "number" ? gapText(ev.gapSeconds) : "no time to compare") +
      " (score " + Number(ev.score || 0).toFixed(2) + "; the linker needs more than 0.30)"));
  }
  box.appendChild(why);
}
// "heuristic links only": the other messages shrink to their first line; h / Shift+H step
// through the heuristic links.
function weakLinkTools(tree) {
  const count = tree.querySelectorAll("[data-weak]").length;
  if (!count) return null;
  const nav = el("div", "weak-nav");
  const label = el("label");
  const box = el("input");
  box.type = "checkbox";
  box.id = "weak-only";
  box.checked = !!state.weakOnly;
  tree.classList.toggle("weak-only", box.checked);
  box.addEventListener("change", () => { state.weakOnly = box.checked; tree.classList.toggle("weak-only", box.checked); });
  label.appendChild(box);
  label.appendChild(document.createTextNode(" heuristic links only"));
  nav.appendChild(label);
  for (const [text, step, key] of [["Previous heuristic link", -1, "Shift+H"], ["Next heuristic link", 1, "h"]]) {
    const b = el("button", "open-btn", text);
    b.type = "button";
    b.title = key;
    b.setAttribute("aria-keyshortcuts", key);
    b.addEventListener("click", () => jumpToWeak(step));
    nav.appendChild(b);
  }
  const pos = el("span", "", plural(count, "heuristic link"));
  pos.id = "weak-pos";
  pos.setAttribute("aria-live", "polite");
  nav.appendChild(pos);
  return nav;
}
function jumpToWeak(step) {
  const items = treeItems(), weak = items.filter((i) => i.dataset.weak);
  if (!weak.length) return;
  const cur = items.indexOf(document.activeElement);
  let next = step > 0 ? weak.find((w) => items.indexOf(w) > cur) : weak.slice().reverse().find((w) => items.indexOf(w) < cur);
  if (!next) next = step > 0 ? weak[0] : weak[weak.length - 1];
  focusItem(items, items.indexOf(next));
  const pos = $("weak-pos");
  if (pos) pos.textContent = "heuristic link " + (weak.indexOf(next) + 1) + " of " + weak.length;
}
// ---- end of weak links --------------------------------------------------------------------

// "Read": the message in this page's view, read from its mailbox source (focus comes back to
// `returnTo`).
function readButton(id, returnTo) {
  const b = el("button", "read-btn", "Read");
  b.type = "button";
  b.tabIndex = -1;
  b.title = "Read the whole message here (Enter)";
  b.disabled = !id;
  b.addEventListener("click", (ev) => { ev.stopPropagation(); openMessageView(id, returnTo); });
  b.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") ev.stopPropagation(); });
  return b;
}

async function openEmail(id, where) {
  try {
    const { body } = await api("/open-email?entry_id=" + encodeURIComponent(id));
    if (body && body.success) { toast("Opened: " + (body.subject || "")); return; }
    // The error text is fixed; the details say what actually went wrong.
    const why = body && body.details ? "Could not open the message: " + body.details : (body && body.error) || "The message could not be opened.";
    toast(why, true);
    if (where) {
      const old = where.querySelector(":scope > .open-error");
      if (old) old.remove();
      where.appendChild(el("div", "open-error", why));
    }
  } catch (e) { failed(e); }
}
