// The main page as a reviewer uses it, at both window widths: a long reply chain, readable
// times, the accessibility check, and a lasting banner once the server has gone.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { BASE, generatedEvents, runAtWidths, startServer, writeSnapshot, waitForThreadList } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

// A reply chain of `n` messages, each answering the one before, with long addresses that do not
// wrap on their own.
function replyChain(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const when = new Date(Date.UTC(2024, 1, 1, 8, 0, 0) + i * 3600000).toISOString().slice(0, 19);
    out.push({
      id: "D" + i, subject: (i ? "RE: " : "") + "Deep chain negotiation", direction: i % 2 ? "out" : "in",
      sender: { name: i % 2 ? "Paul Averylongsurname-Hyphenated" : "Quentin Lengthy", address: (i % 2 ? "paul" : "quentin") + ".averyveryverylongmailboxname@subsidiary.example-holdings.com" },
      to: [{ name: "Legal Department Distribution List", address: "legal-department-distribution@example-holdings.com" }],
      cc: [], bcc: [], sent_at: when, received_at: when, timestamp: when, attachments: [],
      threading: { message_id: "<d" + i + "@x>", in_reply_to: i ? "<d" + (i - 1) + "@x>" : null, references: null, conversation_index: null },
      body_snippet: "Round " + i + " of the negotiation.", source_mailbox: "analyst@acme.com",
    });
  }
  return out;
}

// Mail whose subject and text hold markup, which must stay text.
function markupThread() {
  const when = "2024-01-05T10:00:00";
  return [{
    id: "H1", subject: "Budget <b>bold</b> plan", direction: "in", sender: { name: "Mallory", address: "mallory@evil.example" },
    to: [], cc: [], bcc: [], sent_at: when, received_at: when, timestamp: when, attachments: [],
    threading: { message_id: "<h1@x>", in_reply_to: null, references: null, conversation_index: null },
    body_snippet: "The markup <b> in mail stays text.", source_mailbox: "analyst@acme.com",
  }, {
    id: "P1", subject: "Przegląd umowy", direction: "in", sender: { name: "Małgorzata Wójcik", address: "mw@firma.pl" },
    to: [], cc: [], bcc: [], sent_at: "2023-12-01T09:00:00", received_at: null, timestamp: "2023-12-01T09:00:00", attachments: [],
    threading: { message_id: "<p1@x>", in_reply_to: null, references: null, conversation_index: null },
    body_snippet: "Umowa do przeglądu.", source_mailbox: "analyst@acme.com",
  }];
}

// More threads than one page of the list: distinct subjects, two sender domains, one file each,
// a shared file from three senders and inline images.
function ledgerThreads(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const when = new Date(Date.UTC(2023, 0, 1) + i * 3600000).toISOString().slice(0, 19);
    const attachments = [{ filename: "ledger_" + i + ".pdf", size: 1000 + i }];
    if (i < 3) attachments.push({ filename: "terms.pdf", size: 100 });
    if (i % 100 === 0) attachments.push({ filename: "image001.png", size: 2000 + i });
    out.push({
      id: "L" + i, subject: "Ledger entry " + i, direction: "in",
      sender: { name: "Clerk " + i, address: "clerk" + i + (i % 3 ? "@books.example" : "@audit.example") },
      to: [{ name: "", address: "analyst@acme.com" }], cc: [], bcc: [], sent_at: when, received_at: when, timestamp: when,
      attachments, threading: { message_id: "<l" + i + "@x>", in_reply_to: null, references: null, conversation_index: null },
      body_snippet: "Entry " + i, source_mailbox: "analyst@acme.com",
    });
  }
  return out;
}

let server;
await runAtWidths("main page review", {
  async setup(dataDir) {
    writeSnapshot(dataDir, [...generatedEvents(), ...replyChain(200), ...markupThread(), ...ledgerThreads(1100)]);
    server = await startServer(dataDir);
    return server;
  },
  async test(page) {
    const { width, height } = page.viewportSize();
    await page.goto(BASE + "/");
    await page.locator(".thread").first().waitFor();

    // The deepest message of a 200-message chain still shows its method and confidence.
    await page.locator("#search").fill("negotiation");
    await waitForThreadList(page, "negotiation");
    await page.locator(".thread").first().click();
    const nodes = page.locator("#thread-tree .node");
    await nodes.nth(199).waitFor();
    const deepest = nodes.nth(199);
    await deepest.scrollIntoViewIfNeeded();
    assert.match(await deepest.innerText(), /reply level 199/);
    for (const part of [".link .method", ".link .conf", ".open-btn"]) {
      const box = await deepest.locator(part).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= width && box.y >= 0 && box.y + box.height <= height,
        part + " at " + JSON.stringify(box));
    }
    const detail = page.locator("#thread-detail");
    assert.ok(await detail.evaluate((d) => d.scrollWidth <= d.clientWidth + 1), "thread view overflows sideways");

    // Times are readable, name their zone, and keep the stored text on hover.
    const when = deepest.locator(".when");
    const stored = "2024-02-09T15:00:00";
    assert.equal(await when.getAttribute("datetime"), stored);
    assert.match(await when.getAttribute("title"), new RegExp("Stored as " + stored));
    const shown = await when.innerText();
    assert.notEqual(shown, stored);
    assert.match(shown, /2024/);
    assert.match(shown, /[A-Z]{2,5}|GMT[+-]?\d*/, "zone named in " + shown);


    // The search box's own words, said in one line: accents optional, phrases in order, fields.
    assert.match(await page.locator("#search-help").innerText(), /"exact phrase".*from:.*-word/);
    const search = async (q) => {
      await page.locator("#search").fill(q);
      await page.keyboard.press("Enter");
      await waitForThreadList(page, q);
      return page.locator("#thread-list .thread").evaluateAll((rows) => rows.map((r) => r.dataset.threadId));
    };
    assert.deepEqual(await search("malgorzata"), ["P1"]);
    assert.deepEqual(await page.locator(".thread .people mark").allInnerTexts(), ["Małgorzata"]);
    assert.deepEqual(await search('"draft budget"'), ["B1"]);
    assert.deepEqual(await search('"budget draft"'), []);
    assert.deepEqual(await search("from:clara contract"), ["C1"]);
    assert.deepEqual(await search("contract -signed"), []);

    // The list's CSV: one row per message of each listed thread, with its link and whether it matched.
    assert.deepEqual(await search("from:quentin negotiation"), ["D0"]);
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.locator(".count-line button", { hasText: "Export CSV" }).click(),
    ]);
    const csv = await readFile(await download.path(), "utf8");
    const table = csv.replace(/^\ufeff/, "").split("\r\n").filter(Boolean)
      .map((line) => [...line.matchAll(/"((?:[^"]|"")*)"/g)].map((m) => m[1].replace(/""/g, '"')));
    assert.deepEqual(table[0].slice(0, 6), ["thread_id", "thread_subject", "matched", "email_id", "parent_id", "depth"]);
    assert.equal(table.length, 201);
    const d1 = table.find((r) => r[3] === "D1"), d2 = table.find((r) => r[3] === "D2");
    assert.equal(d1[0], "D0");
    assert.equal(d1[4], "D0");
    assert.equal(d1[2], "", "Paul's reply did not match from:quentin");
    assert.equal(d2[2], "yes");
    assert.ok(d1[table[0].indexOf("link_method")] && d1[table[0].indexOf("link_confidence")], d1.join(" | "));
    // Mail text that a spreadsheet would run as a formula, ASCII or full-width signs, stays text.
    const cells = ["=1+1", "+1", "-1", "@SUM(A1)", "\tx", "\rx", "\uff1d1+1", "\uff0b1", "\uff0d1", "\uff20SUM(A1)", "a=1", "\uff41"];
    assert.deepEqual(await page.evaluate((list) => list.map(csvCell), cells),
      cells.map((c, i) => '"' + (i < 10 ? "'" : "") + c + '"'));

    // Keyboard only: "/" to search, arrows and j/k to move, Enter to open, Esc to go back.
    await page.locator("#tabs [role=tab]", { hasText: "Threads" }).click();
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    await page.keyboard.press("Control+A");
    await page.keyboard.type("budget <b>");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "budget <b>");
    await page.keyboard.press("ArrowDown");
    const focused = () => page.evaluate(() => {
      const a = document.activeElement;
      return { role: a.getAttribute("role"), id: a.dataset.threadId || (a.querySelector(".node") || {}).dataset?.emailId || a.id };
    });
    assert.deepEqual(await focused(), { role: "option", id: "H1" });
    await page.keyboard.press("Enter");
    await page.locator("#thread-tree").waitFor();
    assert.equal((await focused()).role, "treeitem");
    // Mail text is highlighted with text nodes only: the tag in the subject stays text.
    const title = page.locator("#thread-title");
    assert.deepEqual(await title.locator("mark").allInnerTexts(), ["Budget", "<b>"]);
    assert.equal(await title.locator("b").count(), 0);
    assert.equal(await page.locator("#thread-list .subject b").count(), 0);
    // Space shows the stored text; Enter reads the whole message.
    await page.keyboard.press(" ");
    const snippet = page.locator("#thread-tree [role=treeitem][aria-expanded=true] .snippet").first();
    await snippet.waitFor();
    assert.match(await snippet.innerText(), /markup <b> in mail/);
    await page.keyboard.press("Escape");
    assert.deepEqual(await focused(), { role: "option", id: "H1" });
    await page.keyboard.press("k");
    await page.keyboard.press("j");
    assert.deepEqual(await focused(), { role: "option", id: "H1" });

    // Matching messages of a thread are marked, and n jumps between them.
    await page.locator("#search").fill("budget");
    await page.keyboard.press("Enter");
    await page.locator(".thread", { hasText: "Budget Q3 review" }).click();
    await page.locator("#thread-tree").waitFor();
    const hits = await page.locator("#thread-tree .node.hit").count();
    assert.ok(hits >= 3, "hits " + hits);
    await page.locator("#thread-tree [role=treeitem]").first().focus();
    await page.keyboard.press("n");
    await page.locator("#match-pos", { hasText: /match \d of \d/ }).waitFor();

    // The address names the view; reload and Back restore it.
    const url = new URL(page.url());
    assert.equal(url.searchParams.get("q"), "budget");
    assert.equal(url.searchParams.get("thread"), "B1");
    await page.reload();
    await page.locator("#thread-tree .node").first().waitFor();
    assert.equal(await page.locator("#search").inputValue(), "budget");
    assert.equal(await page.locator(".thread.selected").getAttribute("data-thread-id"), "B1");
    await page.goBack();
    await page.waitForURL((u) => !new URL(u).searchParams.get("thread"));
    await page.locator("#thread-detail .empty").waitFor();

    // The accessibility check, on views small enough for it to be quick.
    await page.locator(".thread", { hasText: "Budget Q3 review" }).click();
    await page.locator("#thread-tree").waitFor();
    await assertAccessible(page, "main page, thread open");

    // A timeline row opens the whole thread of its message.
    await page.locator("#tabs [role=tab]", { hasText: "Timeline" }).click();
    const row = page.locator("#timeline-list tr.row").first();
    await row.waitFor();
    await assertAccessible(page, "main page, timeline");
    await row.focus();
    await page.keyboard.press("Enter");
    await page.locator("#thread-tree").waitFor();
    assert.match(await page.locator("#thread-detail .sub").innerText(), /4 messages/);
    assert.equal(new URL(page.url()).searchParams.get("thread"), "B1");

    // More than a page of threads: the list says how many matched and pages as the API does.
    await page.locator("#tabs [role=tab]", { hasText: "Threads" }).click();
    await page.locator("#search").fill("ledger");
    await page.keyboard.press("Enter");
    const count = page.locator("#thread-count");
    await count.getByText("Showing 1–1,000 of 1,100 threads").waitFor();
    const apiIds = (path) => page.evaluate(async (p) => {
      const r = await fetch(p, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } });
      return (await r.json()).map((t) => t.threadId);
    }, path);
    // Long lists are drawn in pieces: the rows are compared once the last piece is in.
    const listIs = async (path) => {
      const want = await apiIds(path);
      await page.waitForFunction((ids) => JSON.stringify([...document.querySelectorAll("#thread-rows .thread")].map((r) => r.dataset.threadId)) === JSON.stringify(ids), want);
      assert.ok(want.length > 0, path);
    };
    await count.getByRole("button", { name: "Next 1000" }).click();
    await count.getByText("Showing 1,001–1,100 of 1,100").waitFor();
    await listIs("/threads?q=ledger&offset=1000");
    assert.equal(new URL(page.url()).searchParams.get("offset"), "1000");

    // A facet narrows the list to what the API answers for it.
    const domain = page.locator("#facets select[data-facet=from]");
    const option = domain.locator("option", { hasText: /^audit\.example \(/ });
    assert.match(await option.innerText(), /audit\.example \(367\)/);
    await domain.selectOption("audit.example");
    await count.getByText("Showing 1–367 of 367 threads").waitFor();
    await listIs("/threads?q=ledger&from=audit.example");
    await page.locator("#facets").getByRole("button", { name: "Clear filters" }).click();
    await count.getByText("of 1,100").waitFor();
    // One sender address, then a range of days, each as the API answers it.
    const address = await domain.locator("optgroup[label=Addresses] option").first().getAttribute("value");
    await domain.selectOption(address);
    await listIs("/threads?q=ledger&from=" + encodeURIComponent(address));
    await page.locator("#facets").getByRole("button", { name: "Clear filters" }).click();
    await count.getByText("of 1,100").waitFor();
    await page.locator("#facets input[data-facet=since]").fill("2023-01-02");
    await page.locator("#facets input[data-facet=until]").fill("2023-01-03");
    await listIs("/threads?q=ledger&since=2023-01-02&until=2023-01-03");
    assert.equal(new URL(page.url()).searchParams.get("until"), "2023-01-03");
    await page.locator("#facets").getByRole("button", { name: "Clear filters" }).click();
    await count.getByText("of 1,100").waitFor();

    // The attachments lens renders a page at a time, collapses senders, hides inline images.
    // "ledger" names the ledger files alone; "entry" (their text) names none, so all are listed.
    await page.locator("#search").fill("entry");
    await page.keyboard.press("Enter");
    await page.locator("#tabs [role=tab]", { hasText: "Attachments" }).click();
    const lens = page.locator("#attachment-list");
    await lens.locator("table").waitFor();
    assert.equal(await lens.locator("tr.row").count(), 200);
    assert.equal(await lens.locator("td:first-child", { hasText: "image001.png" }).count(), 0);
    const more = lens.locator("button.more");
    await more.click();
    assert.ok(await lens.locator("tr.row").count() >= 400);
    // The toggle works from the keyboard and keeps the focus while the list is drawn anew.
    await lens.locator("#show-inline").focus();
    await page.keyboard.press("Space");
    await lens.locator("td:first-child", { hasText: "image001.png" }).first().waitFor({ state: "attached" });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "show-inline");
    await page.evaluate(() => { let b; while ((b = document.querySelector("#attachment-list button.more"))) b.click(); });
    const terms = lens.locator("tr.row", { hasText: "terms.pdf" });
    const senders = terms.getByRole("button", { name: "3 senders" });
    await senders.click();
    assert.equal(await senders.getAttribute("aria-expanded"), "true");
    assert.match(await terms.innerText(), /clerk0@audit\.example/);
    await page.locator("#search").fill("contract");
    await page.keyboard.press("Enter");
    await lens.locator("tr.row", { hasText: "contract.pdf" }).first().waitFor();
    await assertAccessible(page, "main page, attachments");

    // The server stops: a new search says so in a lasting banner and keeps no old results.
    server.kill("SIGTERM");
    await new Promise((r) => server.once("exit", r));
    await page.locator("#tabs [role=tab]", { hasText: "Threads" }).click();
    await page.locator("#search").fill("budget");
    const banner = page.locator("#banner");
    await banner.getByText("not answering").waitFor();
    await banner.getByRole("button", { name: "Reload" }).waitFor();
    assert.equal(await page.locator(".thread").count(), 0, "old results left under the new query");
    await page.waitForTimeout(4500);
    assert.ok(await banner.isVisible(), "the banner stays");
  },
});
