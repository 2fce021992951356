// The main window's controls: refresh, settings, update check, bug report, quit, page errors.
// It reaches the page through window.KivrelPage, which kivrel_main_views.js sets.
(function () {
  "use strict";
  const TOKEN = window.KIVREL_TOKEN || "";
  const { $ } = Kivrel;
  const page = window.KivrelPage;
  const { el, clear, toast } = page;
  const ALL_MAIL = 36500, NO_LIMIT = 999999;

  // ---- Page errors: kept for bug reports and posted to the server's log -------------------
  const recentErrors = [];
  let posted = [];
  function pageError(text) {
    const message = String(text).slice(0, 2000);
    recentErrors.push({ time: new Date().toISOString(), message });
    if (recentErrors.length > 20) recentErrors.shift();
    $("bug-error-count").textContent = String(recentErrors.length);
    // A burst of errors sends a few records, not hundreds.
    const now = Date.now();
    posted = posted.filter((t) => now - t < 60000);
    if (posted.length >= 10) return;
    posted.push(now);
    rawFetch("/ui_error", post_options({ message })).catch(() => {});
  }
  window.onerror = (message, source, line, column, error) => {
    pageError((error && error.stack) || (String(message) + (source ? " at " + source + ":" + line + ":" + column : "")));
  };
  window.addEventListener("unhandledrejection", (ev) => {
    const r = ev.reason;
    pageError("Unhandled rejection: " + ((r && (r.stack || r.message)) || String(r)));
  });
  // Failed calls of the whole page: no answer at all, or a server failure.
  const rawFetch = window.fetch.bind(window);
  window.fetch = async function (input, init) {
    const url = typeof input === "string" ? input : (input && input.url) || "";
    const method = (init && init.method) || "GET";
    try {
      const res = await rawFetch(input, init);
      if (res.status >= 500 && !url.endsWith("/ui_error")) pageError(method + " " + url + " answered HTTP " + res.status);
      return res;
    } catch (e) {
      if (!url.endsWith("/ui_error")) pageError(method + " " + url + " failed: " + e.message);
      throw e;
    }
  };

  function post_options(body) {
    return { method: "POST", headers: { "X-KIVREL-Token": TOKEN, "Content-Type": "application/json" },
             body: JSON.stringify(body === undefined ? {} : body) };
  }
  async function post(path, body) {
    const res = await fetch(path, post_options(body));
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (res.status === 401) throw new Error("This page belongs to an earlier run of Selvarin. Reload it.");
    return { status: res.status, body: data };
  }
  function httpsOnly(url) {
    try { const u = new URL(String(url || "")); return u.protocol === "https:" ? u.href : ""; } catch (e) { return ""; }
  }
  function setResult(id, kind, text) {
    const r = $(id);
    r.className = "result" + (kind ? " " + kind : "");
    r.textContent = text || "";
    return r;
  }
  function rangeText(days) { return days >= ALL_MAIL ? "all mail" : days + " days"; }

  // ---- Update notice: a link only to an https address -------------------------------------
  function updateNotice(latest, url) {
    const n = el("div", "notice info", "Selvarin " + latest + " is available");
    const safe = httpsOnly(url);
    if (safe) {
      n.appendChild(document.createTextNode(": "));
      const a = el("a", "", "download it");
      a.href = safe; a.target = "_blank"; a.rel = "noopener noreferrer";
      n.appendChild(a);
    }
    n.appendChild(document.createTextNode("."));
    return n;
  }
  page.updateNotice = updateNotice;

  // ---- Refresh ----------------------------------------------------------------------------
  const refreshMenu = $("refresh-menu");
  function closeMenu() { refreshMenu.hidden = true; $("refresh-btn").setAttribute("aria-expanded", "false"); }
  $("refresh-btn").addEventListener("click", (ev) => {
    ev.stopPropagation();
    const open = refreshMenu.hidden;
    refreshMenu.hidden = !open;
    $("refresh-btn").setAttribute("aria-expanded", String(open));
    if (open) refreshMenu.querySelector("button").focus();
  });
  document.addEventListener("click", (ev) => { if (!refreshMenu.contains(ev.target)) closeMenu(); });
  refreshMenu.addEventListener("keydown", (ev) => { if (ev.key === "Escape") { closeMenu(); $("refresh-btn").focus(); } });
  for (const b of refreshMenu.querySelectorAll("button")) {
    b.addEventListener("click", () => { closeMenu(); startRefresh(b.dataset.mode); });
  }

  let polling = null;
  function showProgress(kind, headline, detail) {
    const box = $("refresh-progress");
    box.hidden = false;
    box.className = kind || "";
    $("refresh-headline").textContent = headline;
    $("refresh-detail").textContent = detail || "";
    $("refresh-close").hidden = kind !== "bad";
  }
  $("refresh-close").addEventListener("click", () => { $("refresh-progress").hidden = true; });

  async function startRefresh(mode) {
    if (polling) return;
    let before = "";
    try {
      const p = await page.api("/export-progress");
      before = (p.body && p.body.timestamp) || "";
      const { body } = await post("/refresh-data", { mode });
      if (!body || body.status !== "started") {
        toast((body && body.message) || "The refresh could not be started.", true);
        return;
      }
      $("refresh-btn").disabled = true;
      showProgress("", body.message.replace(/\. Monitor progress at \/progress$/, "…"), "Starting…");
    } catch (e) { toast(e.message, true); return; }
    polling = setInterval(async () => {
      let p;
      try { p = (await page.api("/export-progress")).body || {}; } catch (e) { return; }
      const fresh = p.timestamp && p.timestamp !== before;
      if (fresh && p.status === "complete") {
        stopPolling();
        showProgress("done", "Refresh complete", Number(p.total || p.current || 0).toLocaleString() + " emails indexed");
        page.reload();
        setTimeout(() => { $("refresh-progress").hidden = true; }, 4000);
      } else if (fresh && p.status === "error") {
        stopPolling();
        showProgress("bad", "Refresh failed", failureText(p.error || p.message || ""));
      } else if (fresh) {
        showProgress("", p.message || "Refreshing…",
          (p.current ? Number(p.current).toLocaleString() + " emails so far" : "") + (p.detail ? (p.current ? " · " : "") + p.detail : ""));
      }
    }, 1000);
  }
  // The run's short failure codes as sentences; other failures already read as one.
  const FAILURE_TEXT = {
    "No Inbox found": "No Inbox was found in the mailbox, so nothing was indexed. Choose the folders to index in Settings.",
    "No folders found to index": "None of the chosen folders was found in the mailbox, so nothing was indexed. Choose the folders to index in Settings.",
  };
  function failureText(text) {
    const t = String(text).trim();
    if (FAILURE_TEXT[t]) return FAILURE_TEXT[t];
    return t ? t.replace(/^Indexing failed: (.*)$/, "Indexing stopped with an error: $1.").replace(/\.\.$/, ".") : "Indexing stopped with an error.";
  }
  function stopPolling() { clearInterval(polling); polling = null; $("refresh-btn").disabled = false; }

  // ---- Settings drawer --------------------------------------------------------------------
  const drawer = $("settings-drawer"), backdrop = $("controls-backdrop");
  const FIELD_OF = [["Invalid time range", "err-range"], ["Invalid email limit", "err-limit"],
    ["selected_folders", "err-folders"], ["auto_refresh_on_open", "err-threshold"],
    ["auto_refresh_threshold_hours", "err-threshold"], ["check_on_startup", "err-check"],
    ["account_name", "err-account"]];
  let loadedAccount = null, foldersLoaded = false;
  // The ticked folders as loaded: the list is sent only when the user changed it.
  let loadedTicks = null;
  const tickedKey = () => [...$("set-folders").querySelectorAll("input:checked")].map((b) => b.value.toLowerCase()).sort().join("\n");

  function openDrawer() {
    drawer.hidden = false; backdrop.hidden = false;
    for (const e of drawer.querySelectorAll(".field-error")) e.textContent = "";
    setResult("settings-result", "", ""); setResult("check-result", "", "");
    loadSettings();
    $("settings-close").focus();
  }
  function closeDrawer() { drawer.hidden = true; backdrop.hidden = true; $("settings-btn").focus(); }
  $("settings-btn").addEventListener("click", openDrawer);
  $("settings-close").addEventListener("click", closeDrawer);
  backdrop.addEventListener("click", closeDrawer);
  drawer.addEventListener("keydown", (ev) => { if (ev.key === "Escape") closeDrawer(); });

  function chooseRange(days) {
    const sel = $("set-range");
    if (![...sel.options].some((o) => Number(o.value) === days)) {
      const o = el("option", "", rangeText(days)); o.value = String(days);
      sel.insertBefore(o, sel.querySelector('option[value="' + ALL_MAIL + '"]'));
    }
    sel.value = String(days);
  }
  function showLimit(limit) {
    const none = limit === null || limit === undefined;
    $("set-nolimit").checked = none;
    $("set-limit").value = none ? "" : String(limit);
    $("set-limit").disabled = none;
  }
  $("set-nolimit").addEventListener("change", () => {
    $("set-limit").disabled = $("set-nolimit").checked;
    if (!$("set-nolimit").checked && !$("set-limit").value) $("set-limit").value = "2000";
  });

  async function loadSettings() {
    try {
      const { body } = await page.api("/get-config");
      if (!body || body.success === false) setResult("settings-result", "bad", "The settings could not be read; defaults are shown.");
      const c = body || {};
      chooseRange(Number(c.time_range_days || 180));
      showLimit(c.max_emails_per_folder);
      const b = c.behaviour || {}, u = c.updates || {};
      $("set-auto").checked = b.auto_refresh_on_open !== false;
      $("set-threshold").value = String(b.auto_refresh_threshold_hours ?? 1);
      $("set-check").checked = u.check_on_startup !== false;
      $("check-last").textContent = u.checked_at ? "Last checked " + String(u.checked_at).slice(0, 16).replace("T", " ") +
        (u.latest_version ? ": newest version " + u.latest_version : "") : "";
    } catch (e) { setResult("settings-result", "bad", e.message); }
    loadAccounts();
    loadPeople();
  }

  // ---- People: the owner, the merges made on address evidence, the user's own merge list.
  let loadedPeople = null;
  const EVIDENCE_TEXT = { "gateway-form": "gateway form", "owner-form": "owner's own form", "user": "your merge list" };
  const mergesText = (groups) => (groups || []).map((g) => g.join(", ")).join("\n");
  function readMerges() {
    return $("set-merges").value.split("\n").map((line) => line.split(",").map((a) => a.trim().toLowerCase()).filter(Boolean))
      .filter((g) => g.length);
  }
  async function loadPeople() {
    try {
      const { body } = await page.api("/api/people");
      loadedPeople = body || {};
    } catch (e) { loadedPeople = null; $("owner-source").textContent = e.message; return; }
    const p = loadedPeople;
    $("set-owner").value = p.owner || "";
    $("owner-source").textContent = p.ownerSource === "settings" ? "The reports use this address as the owner's."
      : p.ownerSource === "store" ? "Taken from the mailbox's name. Type another address to use that one."
      : "No owner is known: open items and counterparties need one. Type the owner's address.";
    $("set-merges").value = mergesText(p.userMerges);
    const list = clear($("people-merges"));
    if (!(p.merges || []).length) list.appendChild(el("li", "hint", "Every address is a person of its own."));
    for (const m of p.merges || []) {
      const li = el("li");
      li.appendChild(el("span", "", m.address + " → " + m.person + " "));
      li.appendChild(el("span", "hint", "(" + (EVIDENCE_TEXT[m.evidence] || m.evidence) + ": " + m.detail + ") "));
      if (m.source === "automatic") {
        const undo = el("button", "ctl-btn", "Undo"); undo.type = "button";
        undo.setAttribute("aria-label", "Undo: keep " + m.address + " apart");
        undo.addEventListener("click", () => savePeople({ unmerged: [...(p.unmerged || []), m.address] }));
        li.appendChild(undo);
      }
      list.appendChild(li);
    }
    const undone = clear($("people-unmerged"));
    for (const a of p.unmerged || []) {
      const li = el("li");
      li.appendChild(el("span", "", a + " kept apart "));
      const redo = el("button", "ctl-btn", "Merge again"); redo.type = "button";
      redo.setAttribute("aria-label", "Merge " + a + " again");
      redo.addEventListener("click", () => savePeople({ unmerged: (p.unmerged || []).filter((x) => x !== a) }));
      li.appendChild(redo);
      undone.appendChild(li);
    }
  }
  // Saves what changed; answers false when the server refused it (the message is shown).
  async function savePeople(change) {
    $("err-owner").textContent = ""; $("err-merges").textContent = "";
    const { body } = await post("/api/people", change);
    if (!body || !body.success) {
      const message = (body && body.message) || "The people settings could not be saved.";
      $(message.startsWith("owner_address") ? "err-owner" : "err-merges").textContent = message;
      return false;
    }
    await loadPeople();
    return true;
  }
  function peopleChange() {
    if (!loadedPeople) return null;
    const change = {};
    const owner = $("set-owner").value.trim().toLowerCase();
    if (owner !== (loadedPeople.owner || "")) change.owner_address = owner;
    const merges = readMerges();
    if (mergesText(merges) !== mergesText(loadedPeople.userMerges)) change.merges = merges;
    return Object.keys(change).length ? change : null;
  }

  async function loadAccounts() {
    const sel = clear($("set-account"));
    try {
      const { body } = await page.api("/accounts");
      const list = (body && body.accounts) || [];
      loadedAccount = (body && body.current_account) || null;
      if (!loadedAccount) { const o = el("option", "", "Default mailbox"); o.value = ""; sel.appendChild(o); }
      for (const a of list) { const o = el("option", "", a.name); o.value = a.name; sel.appendChild(o); }
      if (loadedAccount && ![...sel.options].some((o) => o.value.toLowerCase() === loadedAccount.toLowerCase())) {
        const o = el("option", "", loadedAccount + " (not found)"); o.value = loadedAccount; sel.appendChild(o);
      }
      if (loadedAccount) sel.value = [...sel.options].find((o) => o.value.toLowerCase() === loadedAccount.toLowerCase()).value;
    } catch (e) { const o = el("option", "", "Accounts unavailable"); o.value = ""; sel.appendChild(o); }
    loadFolders();
  }
  $("set-account").addEventListener("change", loadFolders);

  function folderList(nodes, selected) {
    const ul = el("ul");
    for (const n of nodes || []) {
      const li = el("li"), label = el("label"), box = el("input");
      box.type = "checkbox"; box.value = n.path; box.checked = selected.has(String(n.path).toLowerCase());
      label.appendChild(box); label.appendChild(document.createTextNode(n.name));
      li.appendChild(label);
      if (n.children && n.children.length) li.appendChild(folderList(n.children, selected));
      ul.appendChild(li);
    }
    return ul;
  }
  async function loadFolders() {
    const box = clear($("set-folders"));
    foldersLoaded = false;
    const account = $("set-account").value;
    box.appendChild(el("span", "hint", "Loading…"));
    try {
      const { body } = await page.api("/folders" + (account ? "?account=" + encodeURIComponent(account) : ""));
      clear(box);
      if (!body || body.status !== "ok") { box.appendChild(el("span", "hint", (body && body.message) || "The folders could not be listed.")); return; }
      // Another account's folders start unticked: a selection belongs to one mailbox.
      const same = !loadedAccount || account.toLowerCase() === loadedAccount.toLowerCase();
      const selected = new Set(same ? (body.selected_folders || []).map((p) => String(p).toLowerCase()) : []);
      box.appendChild(folderList(body.folders, selected));
      // Folders the tree hides (Deleted Items, Junk E-mail…) may be chosen too; saving keeps them.
      const shown = new Set();
      (function walk(ns) { for (const n of ns || []) { shown.add(String(n.path).toLowerCase()); walk(n.children); } })(body.folders);
      const hidden = same ? (body.selected_folders || []).filter((p) => !shown.has(String(p).toLowerCase())) : [];
      if (hidden.length) {
        const note = el("p", "hint", "Also chosen, though not shown here: " + hidden.join(", ") + ". They stay chosen when you save.");
        note.id = "hidden-folders";
        box.appendChild(note);
      }
      foldersLoaded = true;
      loadedTicks = tickedKey();
    } catch (e) { clear(box).appendChild(el("span", "hint", e.message)); }
  }

  function wholeNumber(input) {
    const v = input.value.trim();
    return v === "" ? null : Number(v);
  }
  function indexingChoice() {
    return { time_range_days: Number($("set-range").value),
             max_emails_per_folder: $("set-nolimit").checked ? null : wholeNumber($("set-limit")) };
  }
  function showRefusal(message) {
    const hit = FIELD_OF.find(([prefix]) => String(message).startsWith(prefix));
    if (hit) $(hit[1]).textContent = message;
    setResult("settings-result", "bad", hit ? "Not saved: see the marked field." : message);
  }

  $("settings-save").addEventListener("click", async () => {
    for (const e of drawer.querySelectorAll(".field-error")) e.textContent = "";
    setResult("settings-result", "info", "Saving…");
    const choice = indexingChoice();
    const body = { time_range_days: choice.time_range_days,
      max_emails_per_folder: choice.max_emails_per_folder === null && $("set-nolimit").checked ? NO_LIMIT : choice.max_emails_per_folder,
      auto_refresh_on_open: $("set-auto").checked,
      auto_refresh_threshold_hours: wholeNumber($("set-threshold")),
      check_on_startup: $("set-check").checked };
    const account = $("set-account").value;
    const folders = foldersLoaded ? [...$("set-folders").querySelectorAll("input:checked")].map((b) => b.value) : null;
    const changed = account && (!loadedAccount || account.toLowerCase() !== loadedAccount.toLowerCase());
    if (account) body.account_name = account;
    if (folders && !changed && tickedKey() !== loadedTicks) body.selected_folders = folders;
    try {
      const people = peopleChange();
      if (people && !(await savePeople(people))) { setResult("settings-result", "bad", "Not saved: see the marked field."); return; }
      let { body: answer } = await post("/update-config", body);
      // A new account clears the old selection; the folders ticked in its own tree follow.
      if (answer && answer.success && changed && folders) ({ body: answer } = await post("/update-config", { selected_folders: folders }));
      if (!answer || !answer.success) { showRefusal((answer && answer.message) || "The settings could not be saved."); return; }
      if (account) loadedAccount = account;
      if (folders) loadedTicks = tickedKey();
      const limit = body.max_emails_per_folder;
      setResult("settings-result", "ok", "Settings saved: " + rangeText(choice.time_range_days) + ", " +
        (limit == null ? "the email limit as it was" : limit >= NO_LIMIT ? "no limit" : limit + " emails per folder") +
        ". They apply from the next refresh.");
    } catch (e) { setResult("settings-result", "bad", e.message); }
  });

  $("reindex-btn").addEventListener("click", async () => {
    for (const e of drawer.querySelectorAll(".field-error")) e.textContent = "";
    try {
      const { body } = await post("/api/reindex", indexingChoice());
      if (body && body.success) setResult("settings-result", "ok", body.message);
      else showRefusal((body && body.message) || "The re-index could not be requested.");
    } catch (e) { setResult("settings-result", "bad", e.message); }
  });

  $("check-now").addEventListener("click", async () => {
    const btn = $("check-now");
    btn.disabled = true;
    setResult("check-result", "info", "Checking…");
    try {
      const { body } = await post("/check-update-now");
      const b = body || {};
      if (!b.success) setResult("check-result", "bad", b.message || "The check failed.");
      else if (b.upToDate) setResult("check-result", "ok", "Selvarin " + b.currentVersion + " is the newest version.");
      else {
        const n = updateNotice(b.latestVersion, b.downloadUrl);
        n.className = "";
        setResult("check-result", "info", "").appendChild(n);
      }
    } catch (e) { setResult("check-result", "bad", e.message); }
    btn.disabled = false;
  });

  // ---- Bug report -------------------------------------------------------------------------
  const bugDialog = $("bug-dialog");
  $("bug-btn").addEventListener("click", () => {
    $("err-bug-what").textContent = "";
    setResult("bug-result", "", "");
    $("bug-error-count").textContent = String(recentErrors.length);
    bugDialog.showModal();
    $("bug-what").focus();
  });
  $("bug-close").addEventListener("click", () => bugDialog.close());
  $("bug-save").addEventListener("click", async () => {
    const what = $("bug-what").value.trim();
    if (!what) { $("err-bug-what").textContent = "Describe what happened."; $("bug-what").focus(); return; }
    $("err-bug-what").textContent = "";
    const report = { what_happened: what, expected: $("bug-expected").value.trim(),
      page_errors: $("bug-attach").checked ? recentErrors.slice() : [],
      page: location.pathname + location.search, user_agent: navigator.userAgent,
      reported_at: new Date().toISOString() };
    setResult("bug-result", "info", "Saving…");
    try {
      const { body } = await post("/save-bug-report", report);
      if (body && body.success) {
        setResult("bug-result", "ok", "Saved to " + body.absolute_path);
        $("bug-what").value = ""; $("bug-expected").value = "";
      } else setResult("bug-result", "bad", "Not saved: " + ((body && body.error) || "unknown failure"));
    } catch (e) { setResult("bug-result", "bad", e.message); }
  });

  // ---- Quit -------------------------------------------------------------------------------
  const quitDialog = $("quit-dialog");
  $("quit-btn").addEventListener("click", () => { quitDialog.showModal(); $("quit-cancel").focus(); });
  $("quit-cancel").addEventListener("click", () => quitDialog.close());
  $("quit-confirm").addEventListener("click", async () => {
    try {
      const { body } = await post("/api/shutdown");
      quitDialog.close();
      if (!body || body.status !== "success") { toast("Selvarin did not confirm the stop.", true); return; }
      clearInterval(polling);
      $("stopped").hidden = false;
    } catch (e) { quitDialog.close(); toast(e.message, true); }
  });
})();
