// OR, groups and between: in the search box, marked as the server matched them; in the thread
// view each message's number, the message it was linked to and why a heuristic link was made,
// the "heuristic links only" filter and its keys, and the accessibility check.
import assert from "node:assert/strict";
import { BASE, generatedEvents, startServer, writeSnapshot, waitForThreadList, runAtWidths } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

await runAtWidths("links and syntax", {
  async setup(dataDir) {
    // Anna's own note to Ben with Clara in blind copy: between them only through its Bcc.
    const note = { ...generatedEvents()[0], id: "X1", subject: "Private note", direction: "out",
      to: [{ name: "Ben Novak", address: "ben.novak@client-corp.de" }], cc: [],
      bcc: [{ name: "Clara Rossi", address: "clara@partner.co.uk" }], attachments: [],
      sent_at: "2024-02-01T09:00:00", timestamp: "2024-02-01T09:00:00", body_snippet: "Between us.",
      threading: { message_id: "<x1@acme>", in_reply_to: null, references: null, conversation_index: null } };
    writeSnapshot(dataDir, [...generatedEvents(), note]);
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/");
    await page.locator(".thread").first().waitFor();
    const help = await page.locator("#search-help").innerText();
    assert.match(help, /first 500 characters/);
    assert.match(help, /between:\S+,\S+.*OR/);

    const search = async (q) => {
      await page.locator("#search").fill(q);
      await page.keyboard.press("Enter");
      await waitForThreadList(page, q);
      return page.locator("#thread-list .thread").evaluateAll((rows) => rows.map((r) => r.dataset.threadId));
    };
    assert.deepEqual((await search("budget OR contract")).sort(), ["B1", "C1"]);
    assert.deepEqual(await search("(travel OR signed) contract"), ["C1"]);
    assert.deepEqual(await search("budget or contract"), []);

    // Anna and Clara wrote to each other in both threads; the tree marks the messages the server
    // matched, and the words of both people.
    assert.deepEqual((await search("between:anna,clara")).sort(), ["B1", "C1", "X1"]);
    await page.locator('.thread[data-thread-id="X1"]').click();
    await page.locator('#thread-tree .node.hit[data-email-id="X1"]').waitFor();
    const row = page.locator('.thread[data-thread-id="B1"]');
    const listed = await page.evaluate(async () => {
      const res = await fetch("/threads?syntax=extended&q=" + encodeURIComponent("between:anna,clara"),
        { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } });
      return (await res.json()).find((t) => t.threadId === "B1").matches.map((m) => m.emailId);
    });
    assert.deepEqual(listed.sort(), ["B1", "B4"]);
    await row.click();
    const tree = page.locator("#thread-tree");
    await tree.waitFor();
    const hits = await tree.locator(".node.hit").evaluateAll((n) => n.map((x) => x.dataset.emailId));
    assert.deepEqual(hits.sort(), listed);
    const marks = (await tree.locator("mark").allInnerTexts()).map((t) => t.toLowerCase());
    assert.ok(marks.includes("anna") && marks.includes("clara"), marks.join("|"));

    // Every message has its number; replies name their parent; the heuristic one says why.
    const nodes = tree.locator(".node");
    assert.deepEqual(await nodes.locator(".pos").allInnerTexts(), ["#1", "#2", "#3", "#4"]);
    const whys = await nodes.evaluateAll((n) => n.map((x) => (x.querySelector(".why") || {}).textContent || ""));
    assert.equal(whys[0], "");
    assert.equal(whys[1], "reply to #1");
    assert.equal(whys[2], "reply to #2");
    assert.match(whys[3], /^reply to #1 · why: the same subject “budget q3 review”, 3 shared participants of 3 \(anna\.meyer@acme\.com, ben\.novak@client-corp\.de, clara@partner\.co\.uk\), 31 hours later \(score 0\.82/);

    // "heuristic links only" leaves the other messages their first line; h and Shift+H step.
    const only = page.getByLabel("heuristic links only");
    await only.check();
    assert.equal(await tree.locator('[role=treeitem]:not([data-weak]) > .node > .subj').first().isVisible(), false);
    assert.equal(await tree.locator("[data-weak] > .node > .subj").isVisible(), true);
    await assertAccessible(page, "thread view with heuristic links only");
    await tree.locator("[role=treeitem]").first().focus();
    await page.keyboard.press("h");
    const focused = () => page.evaluate(() => document.activeElement.querySelector(".node").dataset.emailId);
    assert.equal(await focused(), "B4");
    assert.equal(await page.locator("#weak-pos").innerText(), "heuristic link 1 of 1");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Shift+H");
    assert.equal(await focused(), "B4");
    // n still steps through the matches.
    await page.keyboard.press("n");
    assert.equal(await focused(), "B1");
    await only.uncheck();
    assert.equal(await tree.locator('[role=treeitem]:not([data-weak]) > .node > .subj').first().isVisible(), true);

    // A thread linked by headers alone has nothing to filter.
    await search("contract");
    await page.locator('.thread[data-thread-id="C1"]').click();
    await page.locator("#thread-tree .pos").first().waitFor();
    assert.equal(await page.locator("#weak-only").count(), 0);
  },
});
