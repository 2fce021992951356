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
// With `pick`, a bar is a button that calls it with its key.
function drawBars(svg, keys, counts, tipOf, caption, pick) {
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
    tip.textContent = tipOf(k) + ": " + plural(n, "message") + (pick ? " (show this month)" : "");
    r.appendChild(tip); svg.appendChild(r);
    if (pick) {
      // One bar is in the tab order (the newest); arrows move between them.
      r.setAttribute("role", "button");
      r.setAttribute("tabindex", "-1");
      r.setAttribute("aria-label", tip.textContent);
      r.classList.add("pick");
      r.addEventListener("click", () => pick(k));
      r.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); ev.stopPropagation(); pick(k); return; }
        const step = ev.key === "ArrowRight" ? 1 : ev.key === "ArrowLeft" ? -1 : 0;
        if (!step) return;
        ev.preventDefault(); ev.stopPropagation();
        const bars = Array.from(svg.querySelectorAll("rect.pick")), i = bars.indexOf(r) + step;
        if (i < 0 || i >= bars.length) return;
        for (const b of bars) b.setAttribute("tabindex", "-1");
        bars[i].setAttribute("tabindex", "0");
        bars[i].focus();
      });
    }
  });
  const bars = svg.querySelectorAll("rect.pick");
  if (bars.length) bars[bars.length - 1].setAttribute("tabindex", "0");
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
  // A bar narrows every tab to its month; a chart of one month has nothing to narrow.
  const pick = keys.length > 1 ? pickMonth : null;
  drawBars(svg, keys, counts, (k) => k, "messages per month, all " + answer.messageCount.toLocaleString() + " matching" + (answer.undated ? " (" + answer.undated + " undated)" : ""), pick);
  svg.setAttribute("role", pick ? "group" : "img");
  svg.setAttribute("aria-label", "Matching messages per month: " + answer.months.map((m) => m.month + " " + m.count).join(", "));
}
function pickMonth(month) {
  state.filters.since = month + "-01";
  state.filters.until = month + "-31";
  state.offset = 0; state.selected = null;
  saveAddress(true);
  refresh();
}
// The filters of the thread list's bar, said in words, with a button that clears them: the
// timeline and the attachments show the same narrowed set.
function filterNote() {
  const parts = [];
  const month = filterMonth();
  if (month) parts.push("month " + month);
  else {
    if (state.filters.since) parts.push("from " + state.filters.since);
    if (state.filters.until) parts.push("until " + state.filters.until);
  }
  if (state.filters.from) parts.push("sender " + state.filters.from);
  if (state.filters.to) parts.push("recipient " + state.filters.to);
  if (state.filters.direction) parts.push(state.filters.direction === "out" ? "sent" : "received");
  if (state.filters.mailbox) parts.push("mailbox " + state.filters.mailbox);
  if (!parts.length) return null;
  const note = el("span", "filter-note", "Filtered: " + parts.join(", ") + " ");
  const b = el("button", "open-btn", "Clear filters");
  b.type = "button";
  b.addEventListener("click", () => { state.filters = {}; state.offset = 0; saveAddress(true); refresh(); });
  note.appendChild(b);
  return note;
}
function weekOf(d) {
  const dt = new Date(d + "T00:00:00Z"); dt.setUTCDate(dt.getUTCDate() - ((dt.getUTCDay() + 6) % 7));
  return dt.toISOString().slice(0, 10);
}

async function loadTimeline(seq) {
  const box = $("timeline-list");
  const narrowed = FILTER_KEYS.some((k) => state.filters[k]);
  if (!state.query.trim() && !narrowed) { clear($("chart")); clear(box).appendChild(el("div", "empty", "Type a search to see its messages over time.")); return; }
  const q = "q=" + encodeURIComponent(state.query) + "&syntax=extended" + filterParams();
  // The page of the timeline belongs to one search and its filters; another starts at the top.
  if (state.timelineFor !== q) { state.timelineFor = q; state.timelineOffset = 0; }
  const offset = state.timelineOffset || 0;
  const [{ body }, months] = await Promise.all([api("/demo/timeline?" + q + (offset ? "&offset=" + offset : "")),
                                                api("/timeline/months?" + q).catch(() => ({ body: null }))]);
  if (seq !== state.seq) return;
  const list = Array.isArray(body) ? body : [];
  if (months.body && Array.isArray(months.body.months)) renderMonths(months.body); else renderChart(list);
  clear(box);
  const all = months.body && months.body.messageCount;
  const line = el("div", "count-line", !list.length ? "No message matches this search."
    : list.length >= TIMELINE_PAGE || offset ? "Newest " + (offset + 1).toLocaleString() + "–" + (offset + list.length).toLocaleString() + " of " + (all ? all.toLocaleString() + " " : "") + "matching messages"
    : plural(list.length, "matching message"));
  line.id = "timeline-count";
  const note = filterNote();
  if (note) line.appendChild(note);
  const pager = line.appendChild(el("span", "pager"));
  const page = (label, to) => {
    const b = el("button", "open-btn", label);
    b.type = "button";
    b.addEventListener("click", () => { state.timelineOffset = to; refresh(); });
    pager.appendChild(b);
  };
  if (offset > 0) page("Newer " + TIMELINE_PAGE, Math.max(0, offset - TIMELINE_PAGE));
  if (list.length >= TIMELINE_PAGE && (!all || offset + list.length < all)) page("Older " + TIMELINE_PAGE, offset + TIMELINE_PAGE);
  if (list.length) {
    const csv = el("button", "open-btn", "Export CSV");
    csv.type = "button";
    csv.title = "Every matching message, not only this page, as a CSV file";
    csv.addEventListener("click", () => exportTimeline(q, csv).catch(failed));
    pager.appendChild(csv);
  }
  box.appendChild(line);
  if (!list.length) return;
  const table = el("table"); const head = el("tr");
  for (const h of ["Date", "From", "To", "Subject", "", ""]) head.appendChild(el("th", "", h));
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
    tr.appendChild(el("td")).appendChild(readButton(e.emailId, tr));
    table.appendChild(tr);
  }
  box.appendChild(table);
}
const TIMELINE_PAGE = 200;  // the server's page

// ---- Attachments ------------------------------------------------------------------------
// One row per file name; its versions (one per size) and the messages that carried each copy
// open beneath it. Only the files the query names are listed, when it names any.
async function loadAttachments(seq) {
  const box = $("attachment-list");
  const narrowed = FILTER_KEYS.some((k) => state.filters[k]);
  if (!state.query.trim() && !narrowed) { clear(box).appendChild(el("div", "empty", "Type a search to see the attachments of its messages.")); return; }
  const { body } = await api("/attachments?q=" + encodeURIComponent(state.query) + "&syntax=extended&files=1" + filterParams());
  if (seq !== state.seq) return;
  clear(box);
  const groups = (body && body.attachments) || [];
  const note = filterNote();
  if (!groups.length) {
    const line = box.appendChild(el("div", "count-line"));
    if (note) line.appendChild(note);
    box.appendChild(el("div", "empty", "No attachments in the matching messages."));
    return;
  }
  // Inline images (signature logos and the like) hide behind a toggle.
  const allFiles = filesOf(groups);
  const inline = allFiles.filter((f) => INLINE_IMAGE.test(f.filename));
  const files = state.showInline ? allFiles : allFiles.filter((f) => !INLINE_IMAGE.test(f.filename));
  const line = el("div", "count-line");
  line.id = "attachment-count";
  const countText = line.appendChild(el("span"));
  const filter = el("input");
  filter.type = "search"; filter.id = "attachment-filter";
  filter.placeholder = "Filter by file name";
  filter.setAttribute("aria-label", "Filter by file name");
  filter.value = state.attachmentFilter || "";
  line.appendChild(filter);
  if (inline.length) {
    const lab = el("label", "toggle");
    const cb = el("input");
    cb.type = "checkbox"; cb.checked = !!state.showInline; cb.id = "show-inline";
    // The list is drawn anew for the choice; the keyboard user's place stays on the toggle.
    cb.addEventListener("change", () => { state.showInline = cb.checked; state.refocusInline = true; refresh(); });
    lab.appendChild(cb);
    lab.appendChild(document.createTextNode(" show " + plural(inline.length, "inline image")));
    line.appendChild(lab);
  }
  if (note) line.appendChild(note);
  box.appendChild(line);
  if (state.refocusInline) {
    state.refocusInline = false;
    const cb = $("show-inline");
    if (cb) cb.focus();
  }
  const table = el("table");
  table.id = "attachment-table";
  const head = el("tr");
  // Newest first until a column is chosen; a second click turns its order round.
  const sort = state.attachmentSort || (state.attachmentSort = { key: "last", down: true });
  const marks = () => {
    for (const th of head.children) {
      if (th.firstChild.dataset.sort === sort.key) th.setAttribute("aria-sort", sort.down ? "descending" : "ascending");
      else th.removeAttribute("aria-sort");
    }
  };
  for (const [key, label] of ATTACHMENT_COLUMNS) {
    const th = head.appendChild(el("th"));
    const b = th.appendChild(el("button", "sort", label));
    b.type = "button";
    b.dataset.sort = key;
    b.addEventListener("click", () => {
      sort.down = sort.key === key ? !sort.down : key !== "file";
      sort.key = key;
      marks();
      draw();
    });
  }
  marks();
  const thead = table.appendChild(el("thead"));
  thead.appendChild(head);
  box.appendChild(table);
  const re = wordPattern();
  let tbody = null, observer = null;
  const more = el("button", "open-btn more", "");
  more.type = "button";
  // Rows are added a page at a time, the next when the end of the table comes into view:
  // a common word can list tens of thousands of files.
  const draw = () => {
    if (tbody) tbody.remove();
    if (observer) observer.disconnect();
    more.remove();
    const words = fold(filter.value).split(/\s+/).filter(Boolean);
    const shown = files.filter((f) => { const n = fold(f.filename); return words.every((w) => n.includes(w)); });
    shown.sort(ATTACHMENT_ORDER[sort.key]);
    if (sort.down) shown.reverse();
    countText.textContent = plural(shown.length, "file") + (shown.length !== files.length ? " of " + files.length.toLocaleString() : "") +
      ", " + plural(shown.reduce((n, f) => n + f.versions.length, 0), "version") + " ";
    tbody = table.appendChild(el("tbody"));
    let next = 0;
    const addPage = () => {
      if (seq !== state.seq) return;
      const end = Math.min(shown.length, next + ATTACHMENT_PAGE);
      const frag = document.createDocumentFragment();
      for (; next < end; next++) frag.appendChild(fileRow(shown[next], re, next === 0));
      tbody.appendChild(frag);
      if (next >= shown.length) { more.remove(); if (observer) observer.disconnect(); }
      else more.textContent = "Show more (" + (shown.length - next).toLocaleString() + " left)";
    };
    more.onclick = addPage;
    observer = "IntersectionObserver" in window ? new IntersectionObserver((e) => { if (e.some((x) => x.isIntersecting)) addPage(); }) : null;
    addPage();
    if (!shown.length) tbody.appendChild(el("tr")).appendChild(el("td", "empty", "No file name holds “" + filter.value.trim() + "”.")).colSpan = ATTACHMENT_COLUMNS.length;
    if (next < shown.length) { box.appendChild(more); if (observer) observer.observe(more); }
  };
  filter.addEventListener("input", () => { state.attachmentFilter = filter.value; draw(); });
  draw();
}
const ATTACHMENT_PAGE = 200;
const INLINE_IMAGE = /^(image\d{3}\.(png|jpe?g|gif|bmp)|outlook-[\w-]+\.(png|jpe?g|gif)|~wrl\d+\.tmp)$/i;
const ATTACHMENT_COLUMNS = [["file", "File"], ["versions", "Versions"], ["size", "Size"], ["sent", "Sent"], ["first", "First"], ["last", "Last"], ["senders", "Senders"]];
const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
// Ascending orders; a second click on a column turns its order round.
const ATTACHMENT_ORDER = {
  file: (a, b) => a.filename.localeCompare(b.filename) || byText(a.last, b.last),
  versions: (a, b) => a.versions.length - b.versions.length || byText(a.last, b.last),
  size: (a, b) => (a.size ?? -1) - (b.size ?? -1) || byText(a.last, b.last),
  sent: (a, b) => a.count - b.count || byText(a.last, b.last),
  first: (a, b) => byText(a.first, b.first),
  last: (a, b) => byText(a.last, b.last),
  senders: (a, b) => a.senders.length - b.senders.length || byText(a.last, b.last),
};
// The server's groups (one per name and size) gathered per file name, versions oldest first.
function filesOf(groups) {
  const byName = new Map();
  for (const g of groups) {
    if (!g || !g.filename) continue;
    let f = byName.get(g.filename);
    if (!f) byName.set(g.filename, f = { filename: g.filename, versions: [], count: 0, first: "", last: "", senders: [] });
    f.versions.push(g);
    f.count += g.messageCount || 0;
    if (g.firstTimestamp && (!f.first || g.firstTimestamp < f.first)) f.first = g.firstTimestamp;
    if (g.lastTimestamp && g.lastTimestamp > f.last) f.last = g.lastTimestamp;
  }
  for (const f of byName.values()) {
    f.versions.sort((a, b) => byText(a.firstTimestamp || "", b.firstTimestamp || ""));
    f.senders = [...new Set(f.versions.flatMap((v) => v.senders || []).filter(Boolean))].sort();
    f.size = f.versions[f.versions.length - 1].size;  // the newest version's
  }
  return [...byName.values()];
}
function sendersCell(senders, re) {
  const cell = el("td", "small");
  if (senders.length <= 1) { cell.appendChild(marked(senders.join(""), re)); return cell; }
  // Many senders collapse to a count; the list opens on demand.
  const b = el("button", "open-btn", plural(senders.length, "sender"));
  b.type = "button";
  b.setAttribute("aria-expanded", "false");
  const names = elMarked("div", "senders", senders.join(", "), re);
  names.hidden = true;
  b.addEventListener("click", (ev) => { ev.stopPropagation(); names.hidden = !names.hidden; b.setAttribute("aria-expanded", names.hidden ? "false" : "true"); });
  b.addEventListener("keydown", (ev) => { if (ev.key === "Enter" || ev.key === " ") ev.stopPropagation(); });
  cell.appendChild(b); cell.appendChild(names);
  return cell;
}
function fileRow(f, re, first) {
  const tr = el("tr", "row file");
  tr.tabIndex = first ? 0 : -1;
  tr.dataset.filename = f.filename;
  tr.title = "Enter or click: its versions and the messages that carried them";
  tr.addEventListener("click", () => toggleFile(tr, f, re));
  tr.appendChild(elMarked("td", "", f.filename, re));
  // The row opens and closes its copies; the button says which (a table row cannot).
  const toggle = el("button", "open-btn versions", String(f.versions.length));
  toggle.type = "button";
  toggle.tabIndex = -1;
  toggle.title = plural(f.versions.length, "version") + ": show or hide the copies";
  toggle.setAttribute("aria-expanded", "false");
  tr.appendChild(el("td", "num")).appendChild(toggle);
  tr.appendChild(el("td", "num", sizeText(f.size)));
  tr.appendChild(el("td", "num", f.count + "×"));
  tr.appendChild(el("td", "when")).appendChild(timeEl("", f.first));
  tr.appendChild(el("td", "when")).appendChild(timeEl("", f.last));
  tr.appendChild(sendersCell(f.senders, re));
  return tr;
}
// Beneath a file: one row per copy, by version, each opening the message that carried it.
function toggleFile(tr, f, re) {
  const toggle = tr.querySelector("button.versions");
  const open = toggle.getAttribute("aria-expanded") !== "true";
  toggle.setAttribute("aria-expanded", open ? "true" : "false");
  if (!open) { while (tr.nextSibling && tr.nextSibling.classList.contains("copy")) tr.nextSibling.remove(); return; }
  const frag = document.createDocumentFragment();
  f.versions.forEach((v, i) => {
    const copies = v.messages && v.messages.length ? v.messages : [{ emailId: "", timestamp: v.lastTimestamp, from: (v.senders || []).join(", ") }];
    for (const m of copies) {
      const row = el("tr", "row copy");
      row.tabIndex = -1;
      row.dataset.emailId = m.emailId || "";
      row.title = "Enter or click: open the message that carried this copy";
      row.addEventListener("click", () => openFromAttachment(row));
      row.appendChild(el("td", "version", "version " + (i + 1) + " of " + f.versions.length));
      row.appendChild(el("td"));
      row.appendChild(el("td", "num", sizeText(v.size)));
      row.appendChild(el("td"));
      const when = row.appendChild(el("td", "when"));
      when.colSpan = 2;
      when.appendChild(timeEl("", m.timestamp));
      row.appendChild(elMarked("td", "small", m.from || "", re));
      frag.appendChild(row);
    }
  });
  tr.after(frag);
}

// A timeline row opens the whole thread its message belongs to.
function openFromTimeline(tr) {
  if (!tr.dataset.emailId) return;
  showTab("threads");
  refresh();
  openThread(tr.dataset.emailId, { whole: true });
}
// A copy's row opens the thread of the message that carried it, at that message; a file's row
// shows or hides its copies.
function openFromAttachment(tr) {
  if (tr.classList.contains("file")) { tr.click(); return; }
  if (!tr.dataset.emailId) return;
  showTab("threads");
  saveAddress(true);
  refresh();
  openThread(tr.dataset.emailId, { whole: true, message: tr.dataset.emailId });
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
// The custody manifest of the listed search (every thread it lists, not only this page) or of
// the whole snapshot, made by the server; a DAT comes with its side file, the header.
async function exportManifest(form, params, button) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Exporting manifest…";
  const fetchFile = async (part) => {
    const res = await fetch("/manifest?form=" + form + (part ? "&part=" + part : "") + "&" + params,
                            { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN || "" } });
    if (!res.ok) throw new Error("The manifest could not be exported (" + res.status + ").");
    return { blob: await res.blob(), rows: res.headers.get("X-Manifest-Rows-Sha256") || "" };
  };
  const save = (blob, name) => {
    const a = el("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  };
  try {
    const main = await fetchFile("");
    save(main.blob, "selvarin-manifest." + form);
    if (form === "dat") save((await fetchFile("header")).blob, "selvarin-manifest.header.txt");
    toast("Manifest exported: rows SHA-256 " + main.rows.slice(0, 12) + "…");
  } finally { button.disabled = false; button.textContent = label; }
}
// The thread CSV's columns, one row per message of a thread's tree, parents before replies.
const MESSAGE_COLUMNS = ["email_id", "parent_id", "depth", "timestamp", "from", "from_address", "to", "cc", "subject", "attachments", "direction", "link_method", "link_confidence", "stored_text"];
function messageRows(detail) {
  const rows = [], map = detail.participantMap || {};
  const walk = [[detail.tree, null]];
  while (walk.length) {
    const [n, parent] = walk.pop();
    if (!n || typeof n !== "object") continue;
    // A missing message is no row: its replies keep the message above it as their parent.
    if (n.missing) { for (const c of (n.children || []).slice().reverse()) walk.push([c, parent]); continue; }
    const who = (p) => (p && typeof p === "object" ? (p.address || p.name || "") : "");
    rows.push([n.emailId, parent, n.depth, n.timestamp, personLabel(n.sender, map), who(n.sender), (n.to || []).map(who).join("; "), (n.cc || []).map(who).join("; "),
               n.subject, (n.attachments || []).filter((a) => a && a.filename).map((a) => a.filename).join("; "), n.direction, n.connectionMethod, n.connectionConfidence, n.bodySnippet]);
    for (const c of (n.children || []).slice().reverse()) walk.push([c, n.emailId]);
  }
  return rows;
}
// One row per message of every listed thread, with how it was linked: the list asked again,
// with each thread's tree, in one request.
async function exportThreadList(list, params, button) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = "Exporting " + plural(list.length, "thread") + "…";
  let answer;
  try { answer = await api("/threads?" + params + "&trees=1"); } finally { button.disabled = false; button.textContent = label; }
  if (answer.status !== 200 || !Array.isArray(answer.body)) throw new Error("The threads could not be exported (" + answer.status + ").");
  const rows = [];
  for (const t of answer.body) {
    const matched = new Set((t.matches || []).map((m) => m.emailId));
    const mark = (id) => (matched.has(id) ? "yes" : "");
    if (t.tree) for (const r of messageRows(t)) rows.push([t.threadId, t.subject, mark(r[0]), ...r]);
    // A thread without its tree keeps its matches, without their links.
    else for (const m of t.matches || []) rows.push([t.threadId, t.subject, "yes", m.emailId, "", "", m.date, m.from, "", "", "", "", "", "", "", "", m.preview]);
  }
  download("selvarin-threads.csv", ["thread_id", "thread_subject", "matched", ...MESSAGE_COLUMNS], rows);
}
function exportThread(detail) {
  download("selvarin-thread-" + String(detail.threadId).replace(/[^\w.-]+/g, "_").slice(0, 40) + ".csv", MESSAGE_COLUMNS, messageRows(detail));
}
// Every page of the timeline's answer, newest first, then one file.
async function exportTimeline(q, button) {
  const list = [];
  button.disabled = true;
  try {
    for (let offset = 0; ; offset += TIMELINE_PAGE) {
      const { status, body } = await api("/demo/timeline?" + q + (offset ? "&offset=" + offset : ""));
      if (status !== 200 || !Array.isArray(body)) throw new Error("The timeline could not be read for the export.");
      list.push(...body);
      if (body.length < TIMELINE_PAGE) break;
    }
  } finally {
    button.disabled = false;
  }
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
  // The report pages name the mailbox on paper.
  try { localStorage.setItem("kivrel.mailbox", typeof body.mailboxName === "string" ? body.mailboxName : ""); } catch (e) { /* storage off */ }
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
// Enter reads the message in the view; Space (and the arrows) show or hide its stored text.
listKeys($("thread-detail"), "[role=treeitem]", (li, ev) => {
  if (ev.target !== li) return;
  const node = li.querySelector(":scope > .node");
  if (ev.key === "Enter" && node && node.dataset.emailId) openMessageView(node.dataset.emailId, li);
  else toggleText(li);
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
