// The thread view in the window it is given: the largest thread of a generated mailbox, a
// subject of 3,000 characters without a space and a sender name with a direction override, at
// 1024 and 1366 px, stay inside the window with every message's link method and confidence in
// view; mail text never reverses its neighbours; the filters work from the keyboard.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { BASE, run, startServer, tempDataDir } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const COUNT = 20000;
const LONG_SUBJECT = "Overflow" + "0123456789".repeat(299) + "XY";  // 3,000 characters
const RLO = "\u202e";
const EVE = "Eve " + RLO + "gnp.exe";

function message(dir, name, headers, body) {
  fs.writeFileSync(path.join(dir, "cur", name + ":2,S"),
    headers.join("\n") + "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n");
}

// The generated mailbox, two hand-made threads beside it, and one full indexing run.
function indexedMailbox(dataDir) {
  const mail = path.join(dataDir, "mail");
  execFileSync("python3", [path.join(HERE, "../../tools/generate_mailbox.py"), "--format", "maildir",
    "--count", String(COUNT), "--seed", "7", "--out", mail, "--owner", "analyst@acme.com"]);
  const date = "Date: Tue, 02 Jan 2024 09:00:00 +0000";
  message(mail, "1704186000.long1", ["From: Hugo Adler <hugo@harbor.example>", "To: analyst@acme.com",
    "Subject: " + LONG_SUBJECT, date, "Message-ID: <long1@harbor.example>"], "The subject has no space to break at.");
  message(mail, "1704189600.long2", ["From: Analyst <analyst@acme.com>", "To: hugo@harbor.example",
    "Subject: Re: " + LONG_SUBJECT, "Date: Tue, 02 Jan 2024 10:00:00 +0000", "Message-ID: <long2@acme.com>",
    "In-Reply-To: <long1@harbor.example>"], "Answered.");
  message(mail, "1704272400.rtl1", ["From: \"" + EVE + "\" <eve@evil.example>", "To: Anna Meyer <anna.meyer@acme.com>",
    "Cc: Analyst <analyst@acme.com>", "Subject: Quarterly invoice review", "Date: Wed, 03 Jan 2024 09:00:00 +0000",
    "Message-ID: <rtl1@evil.example>"], "Invoice attached.");
  message(mail, "1704276000.rtl2", ["From: Anna Meyer <anna.meyer@acme.com>", "To: \"" + EVE + "\" <eve@evil.example>",
    "Cc: Ben Novak <ben.novak@client-corp.de>", "Subject: Re: Quarterly invoice review",
    "Date: Wed, 03 Jan 2024 10:00:00 +0000", "Message-ID: <rtl2@acme.com>", "In-Reply-To: <rtl1@evil.example>"],
    "Thanks, we will check it.");
  const folders = ["Inbox", ...fs.readdirSync(mail).filter((d) => d.startsWith(".") && !d.slice(1).includes("."))
    .map((d) => d.slice(1).replace(/&([^-]*)-/g, (m, b64) => b64 ? Buffer.from(b64.replace(/,/g, "/"), "base64").swap16().toString("utf16le") : "&"))];
  fs.writeFileSync(path.join(dataDir, "profile.json"), JSON.stringify({ stores: [{ path: mail, display_name: "Generated" }] }));
  fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
    first_run_complete: true, mailbox: { account_name: "Generated", selected_folders: folders },
    indexing: { time_range_days: 100000, max_items_per_folder: 999999 },
    behaviour: { auto_refresh_on_open: false }, updates: { check_on_startup: false } }));
  const exe = process.env.SELVARIN_INDEXER;
  if (!exe) throw new Error("SELVARIN_INDEXER names the selvarin-indexer executable");
  execFileSync(exe, ["--mode", "full"], { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env,
    KIVREL_DATA_DIR: dataDir, KIVREL_PROFILE: path.join(dataDir, "profile.json"), XDG_DATA_HOME: path.join(dataDir, "xdg") } });
}

async function apiJson(page, p) {
  return page.evaluate(async (url) => {
    const r = await fetch(url, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } });
    return r.json();
  }, p);
}

// The largest thread, paging through the whole list.
async function largestThread(page) {
  let best = null;
  for (let offset = 0; ; offset += 1000) {
    const list = await apiJson(page, "/threads?q=&offset=" + offset);
    for (const t of list) if (!best || t.messageCount > best.messageCount) best = t;
    if (list.length < 1000) return best;
  }
}

// What reaches past the window's right edge: an element (as far as no ancestor clips it), or a
// scrolling box that scrolls sideways; and every message's link method and confidence.
function measure() {
  const W = document.documentElement.clientWidth;
  const name = (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : "");
  const past = [];
  for (const e of document.querySelectorAll("body *")) {
    const r = e.getBoundingClientRect();
    if (!r.width && !r.height) continue;
    let right = r.right;
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== "visible") right = Math.min(right, a.getBoundingClientRect().right);
    }
    if (right > W + 0.5) past.push(name(e) + " to " + Math.round(r.right));
    const s = getComputedStyle(e).overflowX;
    if ((s === "auto" || s === "scroll") && e.scrollWidth > e.clientWidth + 1) past.push(name(e) + " scrolls sideways by " + (e.scrollWidth - e.clientWidth));
  }
  const links = [];
  for (const node of document.querySelectorAll("#thread-tree .node")) {
    const link = node.querySelector(":scope > .head > .link");
    const r = link && link.getBoundingClientRect();
    const text = link ? link.innerText.replace(/\s+/g, " ").trim() : "";
    const ok = r && r.width > 0 && r.left >= 0 && r.right <= W + 0.5 && (/^thread start$/.test(text) || /^[a-z-]+ \d\.\d$/.test(text));
    if (!ok) links.push((node.dataset.emailId || "?") + ": " + JSON.stringify(text) + (r ? " at " + Math.round(r.left) + "–" + Math.round(r.right) : ""));
  }
  return { W, past: past.slice(0, 8), pastCount: past.length, messages: document.querySelectorAll("#thread-tree .node").length, links: links.slice(0, 5), badLinks: links.length };
}

// Text nodes under `root` whose letters run right to left on screen, leaving out the mail text
// that itself holds an override (it is shown as it asks).
function reversedText(root) {
  const bad = [];
  const walker = document.createTreeWalker(document.querySelector(root), NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const own = t.parentElement.closest("[dir], bdi");
    if (own && own.textContent.includes("\u202e")) continue;
    if (t.textContent.includes("\u202e")) continue;
    let last = null;
    for (let i = 0; i < t.length; i++) {
      if (/\s/.test(t.data[i])) continue;
      const range = document.createRange();
      range.setStart(t, i); range.setEnd(t, i + 1);
      const r = range.getBoundingClientRect();
      if (!r.width) continue;
      if (last && Math.abs(r.top - last.top) < 2 && r.left < last.left - 0.5) { bad.push(JSON.stringify(t.data)); break; }
      last = r;
    }
  }
  return bad;
}

async function openThread(page, id) {
  await page.goto(BASE + "/?thread=" + encodeURIComponent(id));
  await page.locator("#thread-tree .node").first().waitFor();
}

const shared = tempDataDir();
try {
  indexedMailbox(shared);
  await run("thread view fits the window", {
    async setup(dataDir) {
      for (const f of ["kivrel_snapshot.json", "config.json", "profile.json"]) fs.copyFileSync(path.join(shared, f), path.join(dataDir, f));
      return startServer(dataDir);
    },
    async test(page) {
      await page.goto(BASE + "/");
      await page.locator(".thread").first().waitFor();
      const big = await largestThread(page);
      // At 20,000 messages, seed 7 gives a largest thread of 61 messages (the generator caps a
      // conversation at 80 messages).
      assert.ok(big.messageCount >= 50, "the largest thread has " + big.messageCount + " messages");
      const long = (await apiJson(page, "/threads?q=" + encodeURIComponent(LONG_SUBJECT.slice(0, 30))))[0];
      const rtl = (await apiJson(page, "/threads?q=quarterly+invoice+review"))[0];
      assert.equal(long.subject, LONG_SUBJECT);
      assert.match(JSON.stringify(rtl.participantMap), new RegExp(RLO));

      for (const width of [1024, 1366]) {
        await page.setViewportSize({ width, height: 768 });
        for (const [what, t] of [["largest thread", big], ["long subject", long], ["override in a name", rtl]]) {
          await openThread(page, t.threadId);
          await page.locator("#thread-tree .node").nth(t.messageCount - 1).waitFor();
          const m = await page.evaluate(measure);
          const where = what + " at " + width + " px: ";
          assert.equal(m.W, width);
          assert.equal(m.messages, t.messageCount, where + "every message is shown");
          assert.deepEqual(m.past, [], where + m.pastCount + " elements past the right edge");
          assert.deepEqual(m.links, [], where + m.badLinks + " messages without their method and confidence in view");
          for (const b of ["Report a bug", "Quit"]) {
            const box = await page.getByRole("button", { name: b, exact: true }).boundingBox();
            assert.ok(box && box.x >= 0 && box.x + box.width <= width, where + b + " at " + JSON.stringify(box));
          }
        }
        // The thread's first message says so instead of a method and confidence.
        assert.equal(await page.locator("#thread-tree .node").first().locator(".link").innerText(), "thread start");
      }

      // The override stays inside the name: in the list, the match lines and the thread view.
      await page.locator("#search").fill("invoice review");
      await page.keyboard.press("Enter");
      const row = page.locator(".thread", { hasText: "Quarterly invoice review" });
      await row.locator(".match-list").waitFor();
      await row.click();
      await page.locator("#thread-tree .node").nth(1).waitFor();
      await page.locator("#thread-tree .node").evaluateAll((nodes) => nodes.forEach((n) => n.click()));
      assert.deepEqual(await page.evaluate(reversedText, "#thread-list"), []);
      assert.deepEqual(await page.evaluate(reversedText, "#thread-detail"), []);
      assert.match(await page.locator("#thread-tree .rcpt").nth(1).innerText(), /Ben Novak/);
      await assertAccessible(page, "main page at 1366 px");

      // On paper the thread goes without the search help, the badges and the confidence bars.
      await page.emulateMedia({ media: "print" });
      const shown = await page.evaluate(() => ["#search-help", "#thread-tree .badge", "#thread-tree .conf"]
        .filter((s) => [...document.querySelectorAll(s)].some((e) => getComputedStyle(e).display !== "none")));
      assert.deepEqual(shown, []);
      await page.emulateMedia({ media: "screen" });
    },
  });

  // A select applies its choice on Enter or when the focus leaves it; the control keeps the focus.
  await run("filters by keyboard", {
    async setup(dataDir) {
      for (const f of ["kivrel_snapshot.json", "config.json", "profile.json"]) fs.copyFileSync(path.join(shared, f), path.join(dataDir, f));
      return startServer(dataDir);
    },
    async test(page) {
      await page.goto(BASE + "/");
      const month = page.locator("#facets select[data-facet=month]");
      await month.waitFor();
      await month.focus();
      await month.evaluate((s) => { s.__held = true; });
      const since = () => new URL(page.url()).searchParams.get("since");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const picked = await month.inputValue();
      assert.notEqual(picked, "");
      await page.waitForTimeout(700);
      assert.equal(since(), null, "arrow keys alone apply nothing");
      assert.ok(await page.evaluate(() => document.activeElement.__held === true), "the month select keeps the focus");

      await page.keyboard.press("Enter");
      await page.waitForFunction((m) => new URL(location.href).searchParams.get("since") === m + "-01", picked);
      await page.locator("#thread-count", { hasText: "(filtered)" }).waitFor();
      assert.ok(await page.evaluate(() => document.activeElement.__held === true), "after Enter the same select has the focus");
      assert.equal(await month.inputValue(), picked);

      // Tab applies the next choice, and the focus stays on the control it moved to.
      await page.keyboard.press("ArrowDown");
      const next = await month.inputValue();
      await page.keyboard.press("Tab");
      await page.evaluate(() => { document.activeElement.__held = "next"; });
      await page.waitForFunction((m) => new URL(location.href).searchParams.get("since") === m + "-01", next);
      await page.locator("#thread-count", { hasText: "(filtered)" }).waitFor();
      assert.ok(await page.evaluate(() => document.activeElement.__held === "next" && document.activeElement.dataset.facet === "since"),
        "the focus stays on the control Tab moved to");
      assert.equal(await month.inputValue(), next);
    },
  });
} finally {
  fs.rmSync(shared, { recursive: true, force: true });
}
