// The main window's script, second of two files: timeline, attachments, CSV export, status bar,
// wiring, address and keys; it starts the page. kivrel_main_threads.js comes before it.
"use strict";

// ---- Timeline ---------------------------------------------------------------------------
// Messages per day, week or month (by the span), with empty periods kept so gaps show.
function renderChart(entries) {
  const svg = $("chart");
  clear(svg);
  const days = entries.map((e) => shortDate(e.timestamp)).filter(Boolean).sort();
  if (!days.length) return;
  const day0 = new Date(days[0] + "T00:00:00Z"), day1 = new Date(days[days.length - 1] + "T00:00:00Z");
  const spanDays = (day1 - day0) / 86400000;
  const unit = spanDays > 400 ? "month" : spanDays > 90 ? "week" : "day";
  const keyOf = (d) => unit === "month" ? d.slice(0, 7) : unit === "week" ? weekOf(d) : d;
  const counts = new Map();
  for (const d of days) { const k = keyOf(d); counts.set(k, (counts.get(k) || 0) + 1); }
  const keys = [];
  for (let t = new Date(keyOf(days[0]).length === 7 ? keyOf(days[0]) + "-01T00:00:00Z" : keyOf(days[0]) + "T00:00:00Z");
       keys.length < 2000; ) {
    const k = keyOf(t.toISOString().slice(0, 10));
    if (keys[keys.length - 1] !== k) keys.push(k);
    if (k >= keyOf(days[days.length - 1])) break;
    if (unit === "month") t.setUTCMonth(t.getUTCMonth() + 1); else t.setUTCDate(t.getUTCDate() + (unit === "week" ? 7 : 1));
  }
  drawBars(svg, keys, counts, (k) => (unit === "week" ? "week of " : "") + k,
           "messages per " + unit + (entries.length >= 200 ? " (newest 200)" : ""));
}
// One bar per key (a key without messages keeps its slot, so gaps show), the first and last
// key beneath, and the caption in the middle.
function drawBars(svg, keys, counts, tipOf, caption) {
  const W = svg.clientWidth || 800, H = 150, pad = 18, ns = "http://www.w3.org/2000/svg";
  svg.setAttribute("viewBox", "0 0 " + W + " " + H);
  const max = Math.max(...counts.values());
  const slot = (W - 2 * pad) / keys.length, bw = Math.max(1, Math.min(28, slot - 2));
  keys.forEach((k, i) => {
    const n = counts.get(k) || 0;
    if (!n) return;
    const h = Math.max(2, (H - 2 * pad) * n / max);
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", pad + i * slot + (slot - bw) / 2); r.setAttribute("y", H - pad - h);
    r.setAttribute("width", bw); r.setAttribute("height", h);
    const tip = document.createElementNS(ns, "title");
    tip.textContent = tipOf(k) + ": " + plural(n, "message");
    r.appendChild(tip); svg.appendChild(r);
  });
  const label = (x, anchor, text) => {
    const t = document.createElementNS(ns, "text");
    t.setAttribute("x", x); t.setAttribute("y", H - 4); t.setAttribute("text-anchor", anchor);
    t.textContent = text; svg.appendChild(t);
  };
  label(pad, "start", keys[0]);
  if (keys.length > 1) label(W - pad, "end", keys[keys.length - 1]);
  label(W / 2, "middle", caption);
}
// Every matching message per month, from the server's count (the list shows only the newest).
function renderMonths(answer) {
  const svg = clear($("chart"));
  const counts = new Map(answer.months.map((m) => [m.month, m.count]));
  if (!counts.size) return;
  const keys = [];
  const first = answer.months[0].month, last = answer.months[answer.months.length - 1].month;
  for (let y = +first.slice(0, 4), m = +first.slice(5, 7); keys.length < 1200; m++) {
    if (m > 12) { m = 1; y++; }
    const k = y + "-" + String(m).padStart(2, "0");
    keys.push(k);
    if (k >= last) break;
  }
  drawBars(svg, keys, counts, (k) => k, "messages per month, all " + answer.messageCount.toLocaleString() + " matching" + (answer.undated ? " (" + answer.undated + " undated)" : ""));
  svg.setAttribute("aria-label", "Matching messages per month: " + answer.months.map((m) => m.month + " " + m.count).join(", "));
}
function weekOf(d) {
  const dt = new Date(d + "T00:00:00Z"); dt.setUTCDate(dt.getUTCDate() - ((dt.getUTCDay() + 6) % 7));
  return dt.toISOString().slice(0, 10);
}

async function loadTimeline(seq) {
  const box = $("timeline-list");
  if (!state.query.trim()) { clear($("chart")); clear(box).appendChild(el("div", "empty", "Type a search to see its messages over time.")); return; }
  const q = "q=" + encodeURIComponent(state.query) + "&syntax=extended";
  const [{ body }, months] = await Promise.all([api("/demo/timeline?" + q), api("/timeline/months?" + q).catch(() => ({ body: null }))]);
  if (seq !== state.seq) return;
  const list = Array.isArray(body) ? body : [];
  if (months.body && Array.isArray(months.body.months)) renderMonths(months.body); else renderChart(list);
  clear(box);
  if (!list.length) { box.appendChild(el("div", "empty", "No message matches this search.")); return; }
  const table = el("table"); const head = el("tr");
  for (const h of ["Date", "From", "To", "Subject", ""]) head.appendChild(el("th", "", h));
  table.appendChild(head);
  const re = wordPattern();
  for (const e of list) {
    const tr = el("tr", "row");
    tr.tabIndex = table.rows.length === 1 ? 0 : -1;
    tr.dataset.emailId = e.emailId || "";
    tr.title = "Enter or click: open its thread";
    tr.addEventListener("click", () => openFromTimeline(tr));
    tr.appendChild(el("td", "when")).appendChild(timeEl("", e.timestamp));
    tr.appendChild(elMarked("td", "small", e.from, re));
    tr.appendChild(elMarked("td", "small", (e.to || []).join(", "), re));
    tr.appendChild(elMarked("td", "", e.subject || "(no subject)", re));
    tr.appendChild(el("td", "small", e.hasAttachments ? plural(e.attachmentCount, "file") : ""));
    table.appendChild(tr);
  }
  const all = months.body && months.body.messageCount;
  const line = el("div", "count-line", list.length >= 200 ? "Newest 200 of " + (all ? all.toLocaleString() + " " : "") + "matching messages" : plural(list.length, "matching message"));
  const csv = el("button", "open-btn", "Export CSV");
  csv.type = "button";
  csv.addEventListener("click", () => exportTimeline(list));
  line.appendChild(el("span", "pager")).appendChild(csv);
  box.appendChild(line);
  box.appendChild(table);
}

// ---- Attachments ------------------------------------------------------------------------
async function loadAttachments(seq) {
  const box = $("attachment-list");
  if (!state.query.trim()) { clear(box).appendChild(el("div", "empty", "Type a search to see the attachments of its messages.")); return; }
  const { body } = await api("/attachments?q=" + encodeURIComponent(state.query) + "&syntax=extended");
  if (seq !== state.seq) return;
  clear(box);
  const all = (body && body.attachments) || [];
  if (!all.length) { box.appendChild(el("div", "empty", "No attachments in the matching messages.")); return; }
  // Inline images (signature logos and the like) hide behind a toggle.
  const inline = all.filter((a) => INLINE_IMAGE.test(a.filename || ""));
  const list = state.showInline ? all : all.filter((a) => !INLINE_IMAGE.test(a.filename || ""));
  const line = el("div", "count-line", plural(list.length, "file") + " (same name and size counted once)");
  if (inline.length) {
    const lab = el("label", "toggle");
    const cb = el("input");
    cb.type = "checkbox"; cb.checked = !!state.showInline; cb.id = "show-inline";
    cb.addEventListener("change", () => { state.showInline = cb.checked; refresh(); });
    lab.appendChild(cb);
    lab.appendChild(document.createTextNode(" show " + plural(inline.length, "inline image")));
    line.appendChild(lab);
  }
  box.appendChild(line);
  const table = el("table"); const head = el("tr");
  for (const h of ["File", "Size", "Sent", "First", "Last", "Senders"]) head.appendChild(el("th", "", h));
  table.appendChild(head);
  const re = wordPattern();
  box.appendChild(table);
  // Rows are added a page at a time, the next when the end of the table comes into view:
  // a common word can group tens of thousands of files.
  let next = 0;
  const more = el("button", "open-btn more", "");
  more.type = "button";
  const addPage = () => {
    if (seq !== state.seq) return;
    const end = Math.min(list.length, next + ATTACHMENT_PAGE);
    const frag = document.createDocumentFragment();
    for (; next < end; next++) frag.appendChild(attachmentRow(list[next], re, next === 0));
    table.appendChild(frag);
    if (next >= list.length) { more.remove(); if (observer) observer.disconnect(); }
    else more.textContent = "Show more (" + (list.length - next).toLocaleString() + " left)";
  };
  more.addEventListener("click", addPage);
  const observer = "IntersectionObserver" in window ? new IntersectionObserver((e) => { if (e.some((x) => x.isIntersecting)) addPage(); }) : null;
  addPage();
  if (next < list.length) { box.appendChild(more); if (observer) observer.observe(more); }
}
const ATTACHMENT_PAGE = 200;
const INLINE_IMAGE = /^(image\d{3}\.(png|jpe?g|gif|bmp)|outlook-[\w-]+\.(png|jpe?g|gif)|~wrl\d+\.tmp)$/i;
function attachmentRow(a, re, first) {
  const tr = el("tr", "row");
  tr.tabIndex = first ? 0 : -1;
  tr.dataset.filename = a.filename;
  tr.title = "Enter or click: the threads that carry this file";
  tr.addEventListener("click", () => openFromAttachment(tr));
  tr.appendChild(elMarked("td", "", a.filename, re));
  tr.appendChild(el("td", "num", sizeText(a.size)));
  tr.appendChild(el("td", "num", a.messageCount + "×"));
  tr.appendChild(el("td", "when")).appendChild(timeEl("", a.firstTimestamp));
  tr.appendChild(el("td", "when")).appendChild(timeEl("", a.lastTimestamp));
  const senders = (a.senders || []).filter(Boolean);
  const cell = tr.appendChild(el("td", "small"));
  if (senders.length <= 1) cell.appendChild(marked(senders.join(""), re));
  else {
    // Many senders collapse to a count; the list opens on demand.
    const b = el("button", "open-btn", plural(senders.length, "sender"));
    b.type = "button";
    b.setAttribute("aria-expanded", "false");
    const names = elMarked("div", "senders", senders.join(", "), re);
    names.hidden = true;
    b.addEventListener("click", (ev) => { ev.stopPropagation(); names.hidden = !names.hidden; b.setAttribute("aria-expanded", names.hidden ? "false" : "true"); });
    b.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") ev.stopPropagation(); });
    cell.appendChild(b); cell.appendChild(names);
  }
  return tr;
}

// A timeline row opens the whole thread its message belongs to.
function openFromTimeline(tr) {
  if (!tr.dataset.emailId) return;
  showTab("threads");
  refresh();
  openThread(tr.dataset.emailId, { whole: true });
}
// An attachment row lists the threads that carry the file.
function openFromAttachment(tr) {
  state.query = tr.dataset.filename;
  $("search").value = state.query;
  state.selected = null;
  showTab("threads");
  saveAddress(true);
  refresh();
}
listKeys($("timeline-list"), "tr.row", openFromTimeline);
listKeys($("attachment-list"), "tr.row", openFromAttachment);

// ---- CSV export -------------------------------------------------------------------------
// UTF-8 with a byte-order mark (spreadsheets then read it as UTF-8), CRLF rows, every field
// quoted. A cell that would start a formula gets a leading apostrophe: mail text is not trusted.
// Spreadsheets also read the full-width "＝＋－＠" as the formula signs.
function csvCell(v) {
  let t = v === null || v === undefined ? "" : String(v);
  if (/^[=+\-@\t\r\uff1d\uff0b\uff0d\uff20]/.test(t)) t = "'" + t;
  return '"' + t.replace(/"/g, '""') + '"';
}
function download(name, header, rows) {
  const text = "\ufeff" + [header, ...rows].map((r) => r.map(csvCell).join(",")).join("\r\n") + "\r\n";
  const a = el("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  a.download = name;
  document.body.appendChild(a); a.click(); a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
// The thread CSV's columns, one row per message of a thread's tree, parents before replies.
const MESSAGE_COLUMNS = ["email_id", "parent_id", "depth", "timestamp", "from", "from_address", "to", "cc", "subject", "attachments", "direction", "link_method", "link_confidence", "stored_text"];
function messageRows(detail) {
  const rows = [], map = detail.participantMap || {};
  const walk = [[detail.tree, null]];
  while (walk.length) {
    const [n, parent] = walk.pop();
    if (!n || typeof n !== "object") continue;
    const who = (p) => (p && typeof p === "object" ? (p.address || p.name || "") : "");
    rows.push([n.emailId, parent, n.depth, n.timestamp, personLabel(n.sender, map), who(n.sender), (n.to || []).map(who).join("; "), (n.cc || []).map(who).join("; "),
               n.subject, (n.attachments || []).filter((a) => a && a.filename).map((a) => a.filename).join("; "), n.direction, n.connectionMethod, n.connectionConfidence, n.bodySnippet]);
    for (const c of (n.children || []).slice().reverse()) walk.push([c, n.emailId]);
  }
  return rows;
}
// One row per message of every listed thread, with how it was linked. The list carries only
// the matches, so the threads' trees are asked for, a few at a time, when the export is asked.
async function exportThreadList(list, button) {
  const trees = new Array(list.length);
  let next = 0, done = 0;
  const label = button.textContent;
  button.disabled = true;
  const worker = async () => {
    while (next < list.length) {
      const i = next++;
      const { status, body } = await api("/threads/" + encodeURIComponent(list[i].threadId) + "?snippets=1");
      trees[i] = status === 200 && body && body.tree ? body : null;
      button.textContent = "Exporting " + (++done) + " of " + list.length + "…";
    }
  };
  try { await Promise.all(Array.from({ length: Math.min(6, list.length) }, worker)); } finally { button.disabled = false; button.textContent = label; }
  const rows = [];
  list.forEach((t, i) => {
    const matched = new Set((t.matches || []).map((m) => m.emailId));
    const mark = (id) => (matched.has(id) ? "yes" : "");
    if (trees[i]) for (const r of messageRows(trees[i])) rows.push([t.threadId, t.subject, mark(r[0]), ...r]);
    // A thread gone since the list was made keeps its matches, without their links.
    else for (const m of t.matches || []) rows.push([t.threadId, t.subject, "yes", m.emailId, "", "", m.date, m.from, "", "", "", "", "", "", "", "", m.preview]);
  });
  download("selvarin-threads.csv", ["thread_id", "thread_subject", "matched", ...MESSAGE_COLUMNS], rows);
}
function exportThread(detail) {
  download("selvarin-thread-" + String(detail.threadId).replace(/[^\w.-]+/g, "_").slice(0, 40) + ".csv", MESSAGE_COLUMNS, messageRows(detail));
}
function exportTimeline(list) {
  download("selvarin-timeline.csv", ["email_id", "timestamp", "from", "to", "subject", "attachments"],
    list.map((e) => [e.emailId, e.timestamp, e.from, (e.to || []).join("; "), e.subject, (e.attachments || []).map((a) => a && a.filename).filter(Boolean).join("; ")]));
}

// ---- Status bar -------------------------------------------------------------------------
function newer(latest, current) {
  const a = String(latest).split(".").map(Number), b = String(current).split(".").map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] || 0, y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}
function notice(kind, text) { $("notices").appendChild(el("div", "notice " + kind, text)); }

async function loadMeta() {
  const { body } = await api("/meta");
  const bar = clear($("status"));
  clear($("notices"));
  if (!body) { bar.appendChild(el("span", "", "Status unavailable")); return; }
  if (body.error === "snapshot_tampered") {
    notice("bad", (body.error_message || "The index failed its integrity check.") + " (" + body.error_code + ")");
    bar.appendChild(el("span", "", "Index unavailable"));
    return;
  }
  const add = (label, value) => {
    const s = el("span"); s.appendChild(document.createTextNode(label + " "));
    const b = s.appendChild(el("b"));
    if (typeof value === "string") b.textContent = value; else b.appendChild(value);
    bar.appendChild(s);
  };
  add("Emails", Number(body.eventCount || 0).toLocaleString());
  add("Threads", Number(body.threadCount || 0).toLocaleString());
  const r = body.dateRange || {};
  if (r.earliest) {
    const range = document.createDocumentFragment();
    range.appendChild(timeEl("", r.earliest, true)); range.appendChild(document.createTextNode(" – ")); range.appendChild(timeEl("", r.latest, true));
    add("Range", range);
  }
  if (body.mailboxName) add("Mailbox", body.mailboxName);
  const lastIndex = body.lastIncrementalRefresh || body.exportTime;
  if (lastIndex) add("Last index", timeEl("", lastIndex));
  if (body.appVersion) add("Version", body.appVersion);
  if (ZONE) add("Times in", ZONE);
  if (body.autoRefreshSkipped) notice("warn", "Automatic refresh was skipped because Outlook was not running; the index may be behind.");
  if (body.skippedFolders && body.skippedFolders.length) notice("info", "Folders not found during the last index: " + body.skippedFolders.join(", "));
  if (body.latestVersion && body.appVersion && newer(body.latestVersion, body.appVersion)) {
    // The controls' script links the download only when it is an https address.
    const updateNotice = window.KivrelPage && window.KivrelPage.updateNotice;
    if (updateNotice) $("notices").appendChild(updateNotice(body.latestVersion, body.downloadUrl));
    else notice("info", "Selvarin " + body.latestVersion + " is available.");
  }
  if (!body.eventCount) notice("info", "No emails are indexed yet.");
}

// ---- Wiring -----------------------------------------------------------------------------
async function refresh() {
  const seq = ++state.seq;
  $("busy").textContent = "searching…";
  try {
    if (state.tab === "threads") await loadThreads(seq);
    else if (state.tab === "timeline") await loadTimeline(seq);
    else await loadAttachments(seq);
  } catch (e) {
    if (seq === state.seq) {
      const box = $(state.tab === "threads" ? "thread-list" : state.tab === "timeline" ? "timeline-list" : "attachment-list");
      if (state.tab === "timeline") clear($("chart"));
      clear(box).appendChild(el("div", "empty", "No results: " + e.message));
    }
    failed(e);
  } finally {
    if (seq === state.seq) $("busy").textContent = "";
  }
}

// ---- Address and history --------------------------------------------------------------
// The address holds the query, the tab and the open thread, so reload, Back/Forward and a
// copied address all come back to the same view. Other parameters (the version) stay.
const TAB_NAMES = ["threads", "timeline", "attachments"];
function saveAddress(push) {
  const p = new URLSearchParams(location.search);
  const set = (k, v) => { if (v) p.set(k, v); else p.delete(k); };
  set("q", state.query);
  set("tab", state.tab === "threads" ? "" : state.tab);
  set("thread", state.selected || "");
  for (const k of FILTER_KEYS) set(k, state.filters[k] || "");
  set("offset", state.offset ? String(state.offset) : "");
  const url = location.pathname + (p.toString() ? "?" + p.toString() : "");
  if (url === location.pathname + location.search) return;
  if (push) history.pushState(null, "", url); else history.replaceState(null, "", url);
}
function readAddress() {
  const p = new URLSearchParams(location.search);
  state.query = p.get("q") || "";
  state.tab = TAB_NAMES.includes(p.get("tab")) ? p.get("tab") : "threads";
  state.selected = p.get("thread") || null;
  state.shown = null;
  state.filters = {};
  for (const k of FILTER_KEYS) if (p.get(k)) state.filters[k] = p.get(k);
  state.offset = Math.max(0, parseInt(p.get("offset") || "0", 10) || 0);
  $("search").value = state.query;
  showTab(state.tab);
  if (!state.selected) clear($("thread-detail")).appendChild(el("div", "empty", "Select a thread to see how its messages were linked."));
}
window.addEventListener("popstate", () => { readAddress(); refresh(); });

$("brief-btn").addEventListener("click", openBriefDialog);
$("brief-cancel").addEventListener("click", () => $("brief-dialog").close());
$("brief-form").addEventListener("submit", openBrief);

let debounce = null;
let typedSince = null;  // the query when typing began: one history entry per search, not per key
$("search").addEventListener("input", (ev) => {
  state.query = ev.target.value;
  clearTimeout(debounce);
  debounce = setTimeout(searchNow, 250);
});
function searchNow() {
  clearTimeout(debounce);
  // A list drawn meanwhile (the first load's) may already answer this query; searching again
  // would close the thread the user has opened from it.
  if (state.query === state.listedQuery) return;
  state.selected = null; state.shown = null; state.offset = 0;
  clear($("thread-detail")).appendChild(el("div", "empty", "Select a thread to see how its messages were linked."));
  saveAddress(typedSince === null);
  typedSince = state.query;
  refresh();
}
$("search").addEventListener("keydown", (ev) => {
  if (ev.key === "Enter") { searchNow(); typedSince = null; }
  if (ev.key === "Escape") { ev.target.value = ""; state.query = ""; searchNow(); typedSince = null; }
  if (ev.key === "ArrowDown") { ev.preventDefault(); focusResults(); }
});
$("search").addEventListener("blur", () => { typedSince = null; });

// ---- Keys -----------------------------------------------------------------------------
// "/" search; j/k or arrows move; Enter opens; Esc goes back; n / Shift+N next or previous
// match in the open thread, h / Shift+H its next or previous heuristic link. Keys typed into
// fields and dialogs are left alone.
function focusResults() {
  const box = state.tab === "threads" ? $("thread-rows") : state.tab === "timeline" ? $("timeline-list") : $("attachment-list");
  const item = box && (box.querySelector("[tabindex='0']") || box.querySelector("[tabindex]"));
  if (item) focusItem([item], 0);
}
document.addEventListener("keydown", (ev) => {
  const t = ev.target;
  if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.defaultPrevented) return;
  if (t.closest && (t.closest("input, textarea, select, [contenteditable], [role=dialog], dialog"))) return;
  if (ev.key === "/") { ev.preventDefault(); $("search").focus(); $("search").select(); return; }
  const inTree = t.closest && t.closest("#thread-tree");
  if (ev.key === "Escape") {
    if (inTree || (t.closest && t.closest("#thread-detail"))) {
      const row = document.querySelector(".thread.selected") || document.querySelector(".thread");
      if (row) focusItem([row], 0);
    } else if (state.tab !== "threads") {
      showTab("threads"); saveAddress(true); refresh();
    } else { $("search").focus(); }
    ev.preventDefault();
    return;
  }
  if (ev.key === "n" || ev.key === "N") { ev.preventDefault(); jumpToMatch(ev.shiftKey ? -1 : 1); return; }
  if (ev.key === "h" || ev.key === "H") { ev.preventDefault(); jumpToWeak(ev.shiftKey ? -1 : 1); return; }
  if (!t.closest || !t.closest("[role=listbox], [role=tree], [role=grid], table")) {
    if (ev.key === "j" || ev.key === "ArrowDown") { ev.preventDefault(); focusResults(); }
  }
});
listKeys($("thread-list"), "[role=option]", (row) => openThread(row.dataset.threadId));
listKeys($("thread-detail"), "[role=treeitem]", (li, ev) => {
  if (ev.key === "Enter" && ev.target === li) toggleText(li);
});
$("thread-detail").addEventListener("keydown", (ev) => {
  const li = ev.target.closest && ev.target.closest("[role=treeitem]");
  if (!li || ev.target !== li || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (ev.key === "o") { const b = li.querySelector(":scope > .node .open-btn"); if (b) { ev.preventDefault(); b.click(); } }
  if (ev.key === "ArrowRight") { ev.preventDefault(); toggleText(li, true); }
  if (ev.key === "ArrowLeft") { ev.preventDefault(); toggleText(li, false); }
});

function showTab(name) {
  state.tab = name;
  for (const o of document.querySelectorAll("#tabs button")) {
    const on = o.dataset.tab === name;
    o.classList.toggle("active", on);
    o.setAttribute("aria-selected", on ? "true" : "false");
    o.tabIndex = on ? 0 : -1;
  }
  for (const s of document.querySelectorAll(".tab")) s.classList.toggle("active", s.id === "tab-" + name);
}
for (const b of document.querySelectorAll("#tabs button")) {
  b.addEventListener("click", () => { showTab(b.dataset.tab); saveAddress(true); refresh(); });
  // Arrow keys move between the tabs, as in any tab list.
  b.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
    ev.preventDefault();
    const i = TAB_NAMES.indexOf(state.tab), next = TAB_NAMES[(i + (ev.key === "ArrowRight" ? 1 : 2)) % 3];
    showTab(next); saveAddress(true); refresh();
    $("tabbtn-" + next).focus();
  });
}

// The controls' script (refresh, settings, bug report, quit) reaches the page through this.
window.KivrelPage = { api, el, clear, toast,
  reload: () => loadMeta().catch(failed).finally(refresh) };

// "/meta" loads the index; the view the address names follows it.
readAddress();
loadMeta().catch(failed).finally(refresh);
