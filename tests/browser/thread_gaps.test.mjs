// A message the mail names but the mailbox lacks: drawn as an outline in the thread tree,
// reachable by keyboard with its evidence, printed; the gap report lists it, filters, prints and
// exports it; the accessibility check on both pages.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { BASE, generatedEvents, startServer, writeSnapshot, waitForThreadList, runAtWidths } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

const anna = { name: "Anna Meyer", address: "anna.meyer@acme.com" };
const ben = { name: "Ben Novak", address: "ben.novak@client-corp.de" };

function mail(id, fields) {
  return { id, subject: "", direction: "in", sender: { name: null, address: null }, to: [], cc: [], bcc: [],
    sent_at: null, received_at: null, timestamp: null, attachments: [], body_snippet: "Text of " + id,
    source_mailbox: "analyst@acme.com", ...fields };
}

await runAtWidths("missing messages", {
  async setup(dataDir) {
    // G2 (Ben's answer of 2024-02-05 10:00) was deleted; G3 answers it and names it.
    const g1 = mail("G1", { subject: "Offsite plan", sender: anna, to: [ben], sent_at: "2024-02-05T09:00:00",
      timestamp: "2024-02-05T09:00:00",
      threading: { message_id: "<g1@acme>", in_reply_to: null, references: null, conversation_index: null } });
    const g3 = mail("G3", { subject: "RE: RE: Offsite plan", sender: anna, to: [ben], sent_at: "2024-02-05T11:00:00",
      timestamp: "2024-02-05T11:00:00",
      threading: { message_id: "<g3@acme>", in_reply_to: "<g2@client>", references: "<g1@acme> <g2@client>", conversation_index: null } });
    writeSnapshot(dataDir, [...generatedEvents(), g1, g3]);
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/");
    // has:gaps in the search box finds the thread and marks the message that names the gap.
    await page.locator(".thread").first().waitFor();
    await page.locator("#search").fill("has:gaps");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "has:gaps");
    assert.deepEqual(await page.locator("#thread-list .thread").evaluateAll((rows) => rows.map((r) => r.dataset.threadId)), ["G1"]);
    assert.equal(await page.locator('.thread[data-thread-id="G1"] .badge.gap').innerText(), "1 missing");
    await page.locator('.thread[data-thread-id="G1"]').click();
    await page.locator("#thread-tree .node.hit").waitFor();
    assert.deepEqual(await page.locator("#thread-tree .node.hit").evaluateAll((n) => n.map((x) => x.dataset.emailId)), ["G3"]);
    const gap = page.locator("#thread-tree .item.gap");
    await gap.waitFor();
    assert.equal(await gap.count(), 1);
    assert.equal(await gap.locator(".gap-text").innerText(),
      "Not in this mailbox: probably from ben.novak@client-corp.de, between " +
      (await page.evaluate(() => [readableTime("2024-02-05T09:00:00"), readableTime("2024-02-05T11:00:00")].join(" and "))) +
      ", 'Offsite plan'");
    // Between the message it answered and its reply; only the present messages are numbered.
    assert.deepEqual(await page.locator("#thread-tree [role=treeitem]").evaluateAll((items) =>
      items.map((i) => i.getAttribute("aria-level") + (i.classList.contains("gap") ? "gap" : i.querySelector(".node").dataset.emailId))),
      ["1G1", "2gap", "3G3"]);
    assert.match(await page.locator("#thread-detail .sub").first().innerText(), /1 message not in this mailbox/);

    // The keyboard reaches it; focus shows the evidence, which the item names for readers.
    const evidence = gap.locator(".gap-evidence");
    assert.equal(await evidence.isVisible(), false);
    await page.locator('#thread-tree [role=treeitem]').first().focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("gap")), true);
    assert.equal(await evidence.isVisible(), true);
    const lines = await evidence.innerText();
    assert.match(lines, /Message-ID <g2@client>/);
    assert.match(lines, /Named by the in-reply-to of 'RE: RE: Offsite plan'/);
    assert.match(lines, /sender: ben\.novak@client-corp\.de — the reply's first To address/);
    assert.equal(await gap.getAttribute("aria-describedby"), await evidence.getAttribute("id"));
    await page.keyboard.press("Enter");  // nothing to open, nothing breaks
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".node").dataset.emailId), "G3");
    await assertAccessible(page, "thread view with a missing message");

    // Paper: the outline and its evidence are printed.
    await page.emulateMedia({ media: "print" });
    const look = await gap.evaluate((li) => ({
      node: getComputedStyle(li.querySelector(".node")).borderStyle,
      evidence: getComputedStyle(li.querySelector(".gap-evidence")).display,
    }));
    assert.deepEqual(look, { node: "dashed", evidence: "block" });
    const pdf = await page.pdf({ format: "A4" });
    assert.ok(pdf.subarray(0, 5).toString() === "%PDF-");
    await page.emulateMedia({ media: "screen" });

    // The thread's CSV has no row for the missing message; G3 keeps G1 as its parent.
    const [download] = await Promise.all([page.waitForEvent("download"),
      page.locator(".thread-tools button", { hasText: "Export CSV" }).click()]);
    const csv = (await readFile(await download.path(), "utf8")).split("\r\n").filter(Boolean);
    assert.equal(csv.length, 3);
    assert.match(csv[2], /^"G3","G1"/);

    // The audit trail's "Gaps" section, on screen and on paper.
    const [trail] = await Promise.all([page.context().waitForEvent("page"), page.locator("#audit-trail-link").click()]);
    await trail.waitForLoadState();
    const gapsList = trail.locator("#gaps li.gap");
    await gapsList.first().waitFor();
    assert.equal(await gapsList.count(), 1);
    const entry = await gapsList.first().innerText();
    assert.match(entry, /Offsite plan — probably from ben\.novak@client-corp\.de/);
    assert.match(entry, /Message-ID <g2@client>/);
    assert.match(entry, /Named by the in-reply-to of message G3/);
    await assertAccessible(trail, "audit trail with gaps");
    await trail.emulateMedia({ media: "print" });
    assert.equal(await gapsList.first().isVisible(), true);
    await trail.close();

    // The gap report, from the main page.
    const [report] = await Promise.all([page.context().waitForEvent("page"), page.locator("#gap-report-link").click()]);
    await report.waitForLoadState();
    const rows = report.locator("#report tbody tr");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().innerText(), /Offsite plan[\s\S]*1[\s\S]*ben\.novak@client-corp\.de[\s\S]*2024-02-05 09:00 – 2024-02-05 11:00/);
    assert.match(await report.locator("#summary").innerText(), /^1 missing message in 1 thread/);
    await assertAccessible(report, "gap report");
    const [gapsCsv] = await Promise.all([report.waitForEvent("download"), report.locator("#csv-btn").click()]);
    const table = (await readFile(await gapsCsv.path(), "utf8")).replace(/^\ufeff/, "").split("\r\n").filter(Boolean);
    assert.equal(table.length, 2);
    assert.match(table[1], /^"G1","Offsite plan","'?<g2@client>",""/);
    await report.emulateMedia({ media: "print" });
    assert.equal(await report.locator("#filters").isVisible(), false);
    assert.equal(await rows.first().isVisible(), true);
    await report.emulateMedia({ media: "screen" });

    // Filters by probable sender and by date.
    await report.locator("#sender").fill("clara");
    await report.locator("#filters button").click();
    await report.locator("#report .empty").waitFor();
    await report.locator("#sender").fill("");
    await report.locator("#after").fill("2024-02-06");
    await report.locator("#filters button").click();
    await report.locator("#report .empty").waitFor();
    assert.match(new URL(report.url()).search, /after=2024-02-06/);
  },
});
