// Mail text on the report pages at a small window: a 3,000-character subject without a blank
// wraps instead of widening the page, and a direction override in a sender's name stays inside
// the name in the brief's party register and the relationship report's counterparties.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, startServer, writeSnapshot, runAtWidths } from "./harness.mjs";

const RLO = "\u202e";
const daysAgo = (d) => new Date(Date.now() - d * 86400000 - 3600000).toISOString().slice(0, 19);
const LONG = "Q".repeat(3000);

function event(id, parent, days, sender, to, subject) {
  return {
    id, subject, direction: "in", sender, to, cc: [], bcc: [], sent_at: daysAgo(days), received_at: null,
    timestamp: daysAgo(days), attachments: [], body_snippet: "About it.", source_mailbox: "me@org.example",
    threading: { message_id: "<" + id + "@p>", in_reply_to: parent ? "<" + parent + "@p>" : null, references: null, conversation_index: null },
  };
}

function events() {
  const eve = { name: "Eve " + RLO + "Tarik", address: "eve@far.example" };
  const bob = { name: "Bob", address: "bob@near.example" }, me = { name: "Me", address: "me@org.example" };
  return [
    event("A1", null, 9, eve, [me, bob], LONG),
    event("A2", "A1", 8, bob, [me, eve], "RE: " + LONG),
    event("B1", null, 7, eve, [me, bob], "Plans"),
    event("B2", "B1", 6, bob, [me, eve], "RE: Plans"),
  ];
}

// Elements past the window's right edge, and an address beside an overriding name drawn reversed.
function layoutFaults() {
  const W = document.documentElement.clientWidth, past = [], reversed = [];
  for (const e of document.querySelectorAll("body *")) {
    const r = e.getBoundingClientRect();
    if (r.width && r.right > W + 0.5) past.push(e.tagName + "." + e.className + " " + Math.round(r.right));
  }
  // Eve's address follows her name: its letters must run left to right wherever it is drawn.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    for (let at = t.data.indexOf("eve@far.example"); at >= 0; at = t.data.indexOf("eve@far.example", at + 1)) {
      let last = null;
      for (let i = at; i < at + "eve@far.example".length; i++) {
        const range = document.createRange();
        range.setStart(t, i); range.setEnd(t, i + 1);
        const r = range.getBoundingClientRect();
        if (!r.width) continue;
        if (last && Math.abs(r.top - last.top) < 2 && r.left < last.left - 0.5) { reversed.push(JSON.stringify(t.data)); break; }
        last = r;
      }
    }
  }
  return { past: past.slice(0, 6), reversed: reversed.slice(0, 6), scroll: document.documentElement.scrollWidth - W };
}

await runAtWidths("mail text on the report pages", {
  async setup(dataDir) {
    writeSnapshot(dataDir, events(), daysAgo(0));
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ mailbox: { account_name: "me@org.example" } }));
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/project-brief-report?days=365");
    await page.locator("#party-register tbody tr").first().waitFor();
    assert.match(await page.locator("#party-register").innerText(), /Eve/);
    assert.deepEqual(await page.evaluate(layoutFaults), { past: [], reversed: [], scroll: 0 }, "the brief");

    await page.goto(BASE + "/relationship-intelligence-report/bob%40near.example?days=365");
    await page.locator("#counterparties li").first().waitFor();
    assert.match(await page.locator("#counterparties").innerText(), /eve@far\.example/);
    assert.deepEqual(await page.evaluate(layoutFaults), { past: [], reversed: [], scroll: 0 }, "the relationship report");
  },
});
