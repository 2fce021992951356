// The message view: a message of a real Maildir, indexed by the indexer, read from the thread
// tree by keyboard. Its HTML part carries a script and remote images: the rendered view runs
// nothing and loads nothing; the text shows with the search's words marked; the raw source is
// the file's bytes; Esc closes and gives the focus back to the tree; the accessibility check.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { BASE, runAtWidths, startServer, waitForThreadList } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

const LONG = "The budget plan for next year, line by line. ".repeat(30) + "Deepest budget remark at the very end.";
const HTML = "<html><head><style>p { color: #333; }</style></head><body>" +
  "<p>Hello <b>there</b>, the budget figures are below.</p>" +
  "<script>window.scriptRan = 1; parent.postMessage('script ran', '*');</script>" +
  "<img src=\"http://remote.example/pixel.png\" onerror=\"parent.postMessage('handler ran', '*')\">" +
  "<img src=\"https://tracker.example/open?id=1\"><img src=\"http://127.0.0.1:8099/pixel.png\">" +
  "<link rel=\"stylesheet\" href=\"http://127.0.0.1:8099/s.css\"><img srcset=\"http://127.0.0.1:8099/2x.png 2x\">" +
  "<form action=\"http://remote.example/post\"><input name=\"q\"></form></body></html>";

function files(dir) {
  for (const sub of ["cur", "new", "tmp"]) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  const root = ["From: Anna Meyer <anna.meyer@acme.com>", "To: analyst@acme.com", "Subject: Budget plan",
    "Date: Tue, 02 Jan 2024 09:00:00 +0000", "Message-ID: <plan1@acme.com>", "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8", "", LONG, ""].join("\n");
  const reply = ["From: Ben Novak <ben.novak@client-corp.de>", "To: Anna Meyer <anna.meyer@acme.com>",
    "Subject: Re: Budget plan", "Date: Tue, 02 Jan 2024 10:00:00 +0000", "Message-ID: <plan2@client-corp.de>",
    "In-Reply-To: <plan1@acme.com>", "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8", "", HTML, ""].join("\n");
  fs.writeFileSync(path.join(dir, "cur", "1704186000.plan1:2,S"), root);
  fs.writeFileSync(path.join(dir, "cur", "1704189600.plan2:2,S"), reply);
  return { root, reply };
}

// Stands for the mail's remote servers: every request that reaches it is one that left.
const leaked = [];
const remote = http.createServer((req, res) => { leaked.push(req.url); res.end(); });
await new Promise((r) => remote.listen(8099, "127.0.0.1", r));

let sources;
await runAtWidths("message view", {
  async setup(dataDir) {
    const mail = path.join(dataDir, "mail");
    sources = files(mail);
    fs.writeFileSync(path.join(dataDir, "profile.json"), JSON.stringify({ stores: [{ path: mail, display_name: "analyst@acme.com" }] }));
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      first_run_complete: true, mailbox: { account_name: "analyst@acme.com", selected_folders: ["Inbox"] },
      indexing: { time_range_days: 100000, max_items_per_folder: 999999 },
      behaviour: { auto_refresh_on_open: false }, updates: { check_on_startup: false } }));
    const exe = process.env.SELVARIN_INDEXER;
    if (!exe) throw new Error("SELVARIN_INDEXER names the selvarin-indexer executable");
    execFileSync(exe, ["--mode", "full"], { stdio: ["ignore", "ignore", "inherit"], env: { ...process.env,
      KIVREL_DATA_DIR: dataDir, KIVREL_PROFILE: path.join(dataDir, "profile.json"), XDG_DATA_HOME: path.join(dataDir, "xdg") } });
    return startServer(dataDir);
  },
  async test(page) {
    const requests = [];
    page.context().on("request", (r) => requests.push(r.url()));
    await page.goto(BASE + "/");
    await page.evaluate(() => { window.frameMessages = []; window.addEventListener("message", (e) => window.frameMessages.push(String(e.data))); });
    await page.locator("#search").fill("budget");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "budget");
    await page.locator(".thread", { hasText: "Budget plan" }).first().click();
    await page.locator("#thread-tree").waitFor();

    // Enter on the reply's node opens its view.
    await page.evaluate(() => {
      const subj = Array.from(document.querySelectorAll("#thread-tree .subj")).find((s) => s.textContent === "Re: Budget plan");
      subj.closest("[role=treeitem]").focus();
    });
    const nodeId = () => page.evaluate(() => (document.activeElement.querySelector(":scope > .node") || {}).dataset?.emailId || document.activeElement.id);
    const replyId = await nodeId();
    assert.ok(replyId && replyId !== "message-close", "the reply's node has the focus");
    await page.keyboard.press("Enter");
    const dialog = page.locator("#message-dialog[open]");
    await dialog.waitFor();
    const text = page.locator("#message-text");
    await text.waitFor();
    assert.match(await text.innerText(), /Hello there, the budget figures are below\./);
    assert.equal(await text.getAttribute("dir"), "auto");
    assert.deepEqual(await text.locator("mark").allInnerTexts(), ["budget"]);
    assert.equal(await page.locator("#message-title bdi").innerText(), "Re: Budget plan");
    assert.match(await dialog.locator(".mv-headers").innerText(), /In-Reply-To\s+<plan1@acme\.com>/);
    await assertAccessible(page, "message view");

    // The HTML part rendered: no script, no handler, no request for anything it names.
    await dialog.getByRole("button", { name: "Rendered HTML" }).click();
    const frame = dialog.locator("iframe.mv-html");
    await frame.waitFor();
    assert.equal(await frame.getAttribute("sandbox"), "");
    await page.frameLocator("iframe.mv-html").locator("b", { hasText: "there" }).waitFor();
    await page.waitForTimeout(1000);
    assert.deepEqual(await page.evaluate(() => window.frameMessages), []);
    assert.equal(await page.evaluate(() => window.scriptRan), undefined);
    assert.deepEqual(leaked, []);
    assert.deepEqual(requests.filter((u) => !u.startsWith(BASE) && !u.startsWith("about:") && !u.startsWith("data:")), []);

    // The raw source is the file as stored.
    await dialog.getByRole("button", { name: "Raw source" }).click();
    const raw = page.locator("#message-raw");
    await page.waitForFunction(() => { const r = document.getElementById("message-raw"); return r && r.textContent.startsWith("From:"); });
    assert.equal(await raw.evaluate((r) => r.textContent), sources.reply);

    // Esc closes; the focus is back on the node.
    await page.keyboard.press("Escape");
    await page.locator("#message-dialog:not([open])").waitFor({ state: "attached" });
    assert.equal(await nodeId(), replyId);

    // The root's whole text: far past the stored 500 characters, every word of the search marked.
    await page.evaluate(() => {
      const subj = Array.from(document.querySelectorAll("#thread-tree .subj")).find((s) => s.textContent === "Budget plan");
      Array.from(subj.closest("[role=treeitem]").querySelectorAll(":scope > .node .head .read-btn"))[0].click();
    });
    await dialog.waitFor();
    await page.locator("#message-text", { hasText: "Deepest budget remark" }).waitFor();
    assert.equal(await page.locator("#message-text mark").count(), 31);
    assert.equal(await dialog.locator(".mv-modes button").count(), 2, "text and raw source, no HTML part");
    await page.keyboard.press("Escape");
    await page.locator("#message-dialog:not([open])").waitFor({ state: "attached" });

    // From the timeline: "Read" on a row, closed by its button, the focus back on the row.
    await page.locator("#tabs [role=tab]", { hasText: "Timeline" }).click();
    const row = page.locator("#timeline-list tr.row", { hasText: "Re: Budget plan" });
    await row.locator(".read-btn").click();
    await page.locator("#message-text", { hasText: "Hello there" }).waitFor();
    await page.locator("#message-close").click();
    await page.locator("#message-dialog:not([open])").waitFor({ state: "attached" });
    assert.equal(await row.evaluate((r) => r === document.activeElement), true);
  },
});
remote.close();
