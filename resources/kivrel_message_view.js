// The message view of the main page: one message read again from its mailbox source, in a
// dialog. Mail text only ever goes in as text; the HTML part, when asked for, is drawn in a
// frame that may run nothing and load nothing. Uses the names of kivrel_main_threads.js.
"use strict";

// The frame's own policy comes first in its document, so nothing the mail names is fetched.
const MESSAGE_FRAME_POLICY = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">";

const messageView = { returnTo: null, seq: 0 };

function messageDialog() {
  let d = $("message-dialog");
  if (d) return d;
  d = el("dialog", "kv-dialog message-view");
  d.id = "message-dialog";
  d.setAttribute("aria-labelledby", "message-title");
  const head = el("div", "mv-head");
  const title = el("h2", "", "Message");
  title.id = "message-title";
  const close = el("button", "ctl-btn", "Close");
  close.type = "button";
  close.id = "message-close";
  close.title = "Esc";
  close.addEventListener("click", () => d.close());
  head.append(title, close);
  const body = el("div", "mv-body");
  body.id = "message-body";
  d.append(head, body);
  d.addEventListener("close", () => {
    messageView.seq++;
    clear($("message-body"));
    const back = messageView.returnTo;
    messageView.returnTo = null;
    if (back && back.isConnected) back.focus();
  });
  document.body.appendChild(d);
  return d;
}

// Opens the view of the message with this id; focus goes back to `returnTo` when it closes.
async function openMessageView(id, returnTo) {
  if (!id) return;
  const d = messageDialog();
  const seq = ++messageView.seq;
  messageView.returnTo = returnTo || document.activeElement;
  $("message-title").textContent = "Message";
  const body = clear($("message-body"));
  body.appendChild(el("div", "empty", "Reading the message from its mailbox…"));
  if (!d.open) d.showModal();
  $("message-close").focus();
  let res;
  try {
    res = await api("/messages/" + encodeURIComponent(id));
  } catch (e) {
    if (seq === messageView.seq) clear(body).appendChild(el("div", "empty", "The message could not be read."));
    failed(e);
    return;
  }
  if (seq !== messageView.seq) return;
  clear(body);
  const m = res.body;
  if (res.status !== 200 || !m) {
    const why = m && m.detail && m.detail.error_message;
    const msg = el("div", "open-error", why || "The message could not be read.");
    msg.setAttribute("role", "alert");
    body.appendChild(msg);
    return;
  }
  drawMessage(body, id, m);
}

function headerValue(headers, name) {
  const h = headers.find((x) => x.name.toLowerCase() === name);
  return h ? h.decoded || h.value : "";
}

function drawMessage(body, id, m) {
  const headers = m.headers || [];
  const title = $("message-title");
  clear(title).appendChild(Kivrel.mailText(headerValue(headers, "subject") || "Message"));

  // Headers as the source keeps them.
  const hd = el("details", "mv-headers");
  hd.open = true;
  hd.appendChild(el("summary", "", headers.length ? plural(headers.length, "header") : "No transport headers: the data file keeps none for this item"));
  if (headers.length) {
    const table = el("table");
    for (const h of headers) {
      const tr = el("tr");
      tr.appendChild(el("th", "", h.name)).scope = "row";
      const td = tr.appendChild(el("td"));
      td.appendChild(Kivrel.mailText(h.decoded || h.value));
      if (h.decoded) td.appendChild(el("div", "small", "as stored: ")).appendChild(Kivrel.mailText(h.value));
      table.appendChild(tr);
    }
    hd.appendChild(table);
  }
  body.appendChild(hd);

  // One of: the text, the rendered HTML, the raw source.
  const modes = el("div", "mv-modes");
  modes.setAttribute("role", "group");
  modes.setAttribute("aria-label", "Show the message as");
  const pane = el("div", "mv-pane");
  const choices = [["text", "Text"]];
  if (m.html) choices.push(["html", "Rendered HTML"]);
  if (m.raw) choices.push(["raw", "Raw source"]);
  const buttons = choices.map(([key, label]) => {
    const b = el("button", "open-btn", label);
    b.type = "button";
    b.dataset.mode = key;
    b.addEventListener("click", () => show(key));
    modes.appendChild(b);
    return b;
  });
  if (m.htmlTooLarge) modes.appendChild(el("span", "small", "The HTML part is too large to render here."));
  const show = (key) => {
    for (const b of buttons) b.setAttribute("aria-pressed", b.dataset.mode === key ? "true" : "false");
    clear(pane);
    if (key === "text") drawText(pane, m);
    else if (key === "html") drawHtml(pane, m.html);
    else drawRaw(pane, m.raw);
  };
  body.appendChild(modes);
  body.appendChild(pane);
  show("text");

  drawAttachments(body, m.attachments || []);
}

function drawText(pane, m) {
  if (m.textFromHtml) pane.appendChild(el("div", "small", "This message has no plain text: its HTML part is shown with the markup removed."));
  const pre = isolated(el("pre", "mv-text"));
  pre.id = "message-text";
  pre.appendChild(marked(m.text || "", wordPattern()));
  pane.appendChild(pre);
  if (m.textTruncated) pane.appendChild(el("div", "small", "The text is cut here: it is " + sizeText(m.textLength) + " long."));
}

function drawHtml(pane, html) {
  const frame = el("iframe", "mv-html");
  frame.setAttribute("sandbox", "");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.title = "The message's HTML, without scripts or remote content";
  frame.srcdoc = MESSAGE_FRAME_POLICY + html;
  pane.appendChild(frame);
}

async function drawRaw(pane, raw) {
  const pre = el("pre", "mv-text mv-raw", "Reading the source…");
  pre.id = "message-raw";
  pane.appendChild(pre);
  pane.appendChild(el("div", "small", sizeText(raw.size) + " · SHA-256 " + raw.sha256));
  try {
    const res = await fetch(raw.url, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN || "" } });
    if (!res.ok) {
      let why = "";
      try { why = ((await res.json()).detail || {}).error_message || ""; } catch (e) { why = ""; }
      pre.textContent = why || "The source could not be read.";
      return;
    }
    pre.textContent = await res.text();
  } catch (e) {
    pre.textContent = "The source could not be read.";
  }
}

function drawAttachments(body, atts) {
  if (!atts.length) { body.appendChild(el("div", "small mv-none", "No attachments.")); return; }
  const table = el("table", "mv-attachments");
  const cap = el("caption", "", plural(atts.length, "attachment"));
  table.appendChild(cap);
  const head = el("tr");
  for (const h of ["Name", "Type", "Size", "SHA-256", ""]) head.appendChild(el("th", "", h)).scope = "col";
  table.appendChild(head);
  for (const a of atts) {
    const tr = el("tr");
    tr.appendChild(el("td")).appendChild(Kivrel.mailText(a.filename || "(no name)"));
    tr.appendChild(el("td", "small", a.contentType || ""));
    if (!a.url) {
      const none = el("td", "small", "an attached item or a link: no file to hash or download");
      none.colSpan = 3;
      tr.appendChild(none);
      table.appendChild(tr);
      continue;
    }
    tr.appendChild(el("td", "num", sizeText(a.size)));
    tr.appendChild(el("td", "hash", a.sha256));
    const b = el("button", "open-btn", "Download");
    b.type = "button";
    b.setAttribute("aria-label", "Download " + (a.filename || "the attachment"));
    b.addEventListener("click", () => downloadAttachment(a).catch(failed));
    tr.appendChild(el("td")).appendChild(b);
    table.appendChild(tr);
  }
  body.appendChild(table);
}

// Downloads carry the token, so they go through a fetch and a file link of this page.
async function downloadAttachment(a) {
  const res = await fetch(a.url, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN || "" } });
  if (!res.ok) {
    let why = "";
    try { why = ((await res.json()).detail || {}).error_message || ""; } catch (e) { why = ""; }
    toast(why || "The attachment could not be downloaded.", true);
    return;
  }
  const url = URL.createObjectURL(await res.blob());
  const link = el("a");
  link.href = url;
  link.download = a.filename || "attachment";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
