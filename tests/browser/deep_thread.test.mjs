// A reply chain far deeper than the page's script stack: the thread tree shows every message in
// order with its level, and its lists nest no deeper than the indentation shows.
import assert from "node:assert/strict";
import { BASE, startServer, writeSnapshot, runAtWidths } from "./harness.mjs";

const DEPTH = 20000;

function chain() {
  const events = [];
  for (let i = 0; i < DEPTH; i++) {
    const at = new Date(Date.UTC(2024, 0, 1) + i * 60000).toISOString().slice(0, 19);
    events.push({
      id: "D" + i, subject: i ? "RE: Deep chain" : "Deep chain", direction: "in",
      sender: { name: "Anna Meyer", address: "anna.meyer@acme.com" }, to: [], cc: [], bcc: [],
      sent_at: at, received_at: null, timestamp: at, attachments: [],
      threading: { message_id: "<d" + i + "@acme>", in_reply_to: i ? "<d" + (i - 1) + "@acme>" : null,
                   references: null, conversation_index: null },
      body_snippet: "Reply " + i, source_mailbox: "analyst@acme.com",
    });
  }
  return events;
}

await runAtWidths("deep thread", {
  async setup(dataDir) {
    writeSnapshot(dataDir, chain());
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/?v=1.4.4");
    await page.locator(".thread").first().click();
    const tree = page.locator("#thread-tree");
    await tree.waitFor({ timeout: 120000 });
    const shape = await tree.evaluate((ul) => {
      const items = [...ul.querySelectorAll("[role=treeitem]")];
      let nesting = 0, ordered = true;
      items.forEach((li, i) => {
        if (li.getAttribute("aria-level") !== String(i + 1)) ordered = false;
        let n = 0;
        for (let p = li.parentElement; p && p !== ul.parentElement; p = p.parentElement) if (p.matches("ul.tree")) n++;
        nesting = Math.max(nesting, n);
      });
      return { count: items.length, ordered, nesting, last: items.at(-1).querySelector(".snippet").textContent };
    });
    assert.equal(shape.count, DEPTH);
    assert.ok(shape.ordered, "every message follows its parent, with its own level");
    assert.equal(shape.nesting, 9, "lists nest as deep as the indentation shows, no deeper");
    assert.equal(shape.last, "Reply " + (DEPTH - 1));
    // The deepest message still opens and shows its text.
    const last = tree.locator("[role=treeitem]").last();
    await last.locator(".node").click();
    assert.equal(await last.getAttribute("aria-expanded"), "true");
  },
});
