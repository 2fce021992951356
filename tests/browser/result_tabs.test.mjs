// One result set in every tab, at both window widths: the thread list's filters narrow the
// timeline and the attachments, the timeline pages and its month bars narrow, the attachments
// list one row per file name with its versions and copies, and the list's CSV comes from one
// request.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { BASE, generatedEvents, runAtWidths, startServer, writeSnapshot, waitForThreadList } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

// 250 monthly reports over 2023, three versions of one plan from two senders with a logo beside
// the first, each report its own thread.
function reports() {
  const out = [];
  for (let i = 0; i < 250; i++) {
    const month = i % 10, when = new Date(Date.UTC(2023, month, 1 + (i % 28), 9, i % 60)).toISOString().slice(0, 19);
    const attachments = [];
    if (i < 3) attachments.push({ filename: "plan.docx", size: i === 0 ? 1000 : 1200 });
    if (i === 0) attachments.push({ filename: "logo.png", size: 50 });
    out.push({
      id: "R" + i, subject: "Monthly report " + i, direction: "in",
      sender: { name: "", address: i % 2 ? "ola@north.example" : "ida@south.example" },
      to: [{ name: "", address: "analyst@acme.com" }], cc: [], bcc: [], sent_at: when, received_at: when, timestamp: when,
      attachments, threading: { message_id: "<r" + i + "@x>", in_reply_to: null, references: null, conversation_index: null },
      body_snippet: "Report " + i + " of the plan", source_mailbox: "analyst@acme.com",
    });
  }
  return out;
}

await runAtWidths("result tabs", {
  async setup(dataDir) {
    writeSnapshot(dataDir, [...generatedEvents(), ...reports()]);
    return startServer(dataDir);
  },
  async test(page) {
    const apiGet = (p) => page.evaluate(async (path) => (await Kivrel.api(path)).body, p);
    await page.goto(BASE + "/?q=report");
    await waitForThreadList(page, "report");

    // The month filter of the thread list narrows the timeline too.
    await page.locator("#facets select[data-facet=month]").selectOption("2023-03");
    await page.locator("#thread-count").getByText("(filtered)").waitFor();
    await page.locator("#tabs [role=tab]", { hasText: "Timeline" }).click();
    const count = page.locator("#timeline-count");
    await count.getByText("Filtered: month 2023-03").waitFor();
    const march = (await apiGet("/demo/timeline?q=report&syntax=extended&since=2023-03-01&until=2023-03-31")).map((e) => e.emailId);
    assert.equal(march.length, 25);
    const rowIds = () => page.locator("#timeline-list tr.row").evaluateAll((rows) => rows.map((r) => r.dataset.emailId));
    assert.deepEqual(await rowIds(), march);
    assert.equal(await page.locator("#chart rect").count(), 1, "one month, one bar");

    // Without the filter: the newest 200 of all 250, then the older 50.
    await count.getByRole("button", { name: "Clear filters" }).click();
    await count.getByText("Newest 1–200 of 250 matching messages").waitFor();
    await count.getByRole("button", { name: "Older 200" }).click();
    await count.getByText("Newest 201–250 of 250").waitFor();
    assert.deepEqual(await rowIds(), (await apiGet("/demo/timeline?q=report&syntax=extended&offset=200")).map((e) => e.emailId));
    // The export holds every matching message, whichever page is on screen.
    const [timelineCsv] = await Promise.all([page.waitForEvent("download"), count.getByRole("button", { name: "Export CSV" }).click()]);
    assert.equal((await readFile(await timelineCsv.path(), "utf8")).split("\r\n").filter(Boolean).length, 1 + 250);
    await assertAccessible(page, "timeline with month bars");

    // A month bar narrows every tab to its month, by keyboard as by mouse.
    const bar = page.locator("#chart rect.pick", { hasText: "2023-06" });
    await bar.focus();
    await page.keyboard.press("Enter");
    await count.getByText("Filtered: month 2023-06").waitFor();
    assert.equal(new URL(page.url()).searchParams.get("since"), "2023-06-01");
    assert.ok((await page.locator("#timeline-list tr.row time").evaluateAll((t) => t.map((x) => x.dateTime))).every((d) => d.startsWith("2023-06")));
    await page.locator("#tabs [role=tab]", { hasText: "Threads" }).click();
    await page.locator("#thread-count").getByText("Showing 1–25 of 25 threads").waitFor();
    await page.locator("#facets").getByRole("button", { name: "Clear filters" }).click();

    // Attachments: "plan" names the plan, so the logo beside it is not listed; one row for its
    // three copies in two versions.
    await page.locator("#search").fill("plan");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "plan");
    await page.locator("#tabs [role=tab]", { hasText: "Attachments" }).click();
    const lens = page.locator("#attachment-list");
    const plan = lens.locator("tr.file", { hasText: "plan.docx" });
    await plan.waitFor();
    assert.deepEqual(await lens.locator("tr.file td:first-child").allInnerTexts(), ["plan.docx"]);
    assert.deepEqual((await plan.locator("td").allInnerTexts()).slice(1, 4), ["2", "1.2 KB", "3×"]);
    await plan.focus();
    await page.keyboard.press("Enter");
    const copies = lens.locator("tr.copy");
    assert.equal(await copies.count(), 3);
    assert.match(await copies.first().innerText(), /version 1 of 2/);
    assert.deepEqual(await copies.evaluateAll((r) => r.map((x) => x.dataset.emailId)), ["R0", "R2", "R1"]);
    await assertAccessible(page, "attachments with copies");

    // Every file of the matching messages when the query names none; columns sort; the
    // name filter narrows.
    await page.locator("#search").fill("ida");
    await page.keyboard.press("Enter");
    await lens.locator("tr.file", { hasText: "logo.png" }).waitFor();
    const names = () => lens.locator("tr.file td:first-child").allInnerTexts();
    await lens.locator("th button[data-sort=file]").click();
    assert.deepEqual(await names(), ["logo.png", "plan.docx"]);
    assert.equal(await lens.locator("th[aria-sort]").getAttribute("aria-sort"), "ascending");
    await lens.locator("th button[data-sort=file]").click();
    assert.deepEqual(await names(), ["plan.docx", "logo.png"]);
    await lens.getByLabel("Filter by file name").fill("LOGO");
    assert.deepEqual(await names(), ["logo.png"]);
    await lens.getByLabel("Filter by file name").fill("");

    // A copy opens the message that carried it, inside its whole thread.
    await lens.locator("tr.file", { hasText: "plan.docx" }).click();
    await lens.locator("tr.copy", { hasText: "version 2" }).first().click();
    const asked = page.locator("#thread-tree .item.asked > .node");
    await asked.waitFor();
    assert.equal(await asked.getAttribute("data-email-id"), "R2");
    assert.equal(await page.locator("#tabbtn-threads").getAttribute("aria-selected"), "true");

    // The list's CSV: one request for all its threads and their trees.
    await page.locator("#search").fill("report");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "report");
    const asks = [];
    page.on("request", (r) => { if (r.url().includes("/threads")) asks.push(new URL(r.url()).pathname + new URL(r.url()).search); });
    const [download] = await Promise.all([page.waitForEvent("download"),
      page.locator("#thread-count").getByRole("button", { name: "Export CSV" }).click()]);
    assert.equal(asks.length, 1, asks.join(" "));
    assert.match(asks[0], /^\/threads\?q=report&.*trees=1/);
    const lines = (await readFile(await download.path(), "utf8")).split("\r\n").filter(Boolean);
    assert.equal(lines.length, 1 + 250);
  },
});
