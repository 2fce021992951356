// The opt-in link methods on the pages, with the References pass switched on in the
// configuration: the thread view names and explains "references" on the link and in its legend,
// the audit trail counts it in its chips and explains it beside the other methods; the
// accessibility check on both.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, generatedEvents, startServer, writeSnapshot, waitForThreadList, runAtWidths } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

const anna = { name: "Anna Meyer", address: "anna.meyer@acme.com" };
const ben = { name: "Ben Novak", address: "ben.novak@client-corp.de" };

function mail(id, fields) {
  return { id, subject: "", direction: "in", sender: { name: null, address: null }, to: [], cc: [], bcc: [],
    sent_at: null, received_at: null, timestamp: null, attachments: [], body_snippet: "Text of " + id,
    source_mailbox: "analyst@acme.com", ...fields };
}

await runAtWidths("opt-in link methods", {
  async setup(dataDir) {
    // R2 was deleted; R3's In-Reply-To names it, its References R1 before it.
    const r1 = mail("R1", { subject: "Venue shortlist", sender: anna, to: [ben], sent_at: "2024-02-06T09:00:00",
      timestamp: "2024-02-06T09:00:00",
      threading: { message_id: "<r1@acme>", in_reply_to: null, references: null, conversation_index: null } });
    const r3 = mail("R3", { subject: "Booked", sender: anna, to: [ben], sent_at: "2024-02-09T11:00:00",
      timestamp: "2024-02-09T11:00:00",
      threading: { message_id: "<r3@acme>", in_reply_to: "<r2@client>", references: "<r1@acme> <r2@client>", conversation_index: null } });
    writeSnapshot(dataDir, [...generatedEvents(), r1, r3]);
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ threading: { use_references: true } }));
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/");
    await page.locator(".thread").first().waitFor();
    await page.locator("#search").fill("venue");
    await page.keyboard.press("Enter");
    await waitForThreadList(page, "venue");
    await page.locator('.thread[data-thread-id="R1"]').click();
    const link = page.locator('#thread-tree .node[data-email-id="R3"] .link');
    await link.waitFor();
    assert.equal(await link.locator(".method").innerText(), "references");
    assert.equal(await link.getAttribute("title"), "linked by the nearest present message its References header names");
    const legend = await page.locator("#thread-detail .legend").innerText();
    for (const m of ["in-reply-to", "references", "conversation-index", "quoted-header", "heuristic"])
      assert.match(legend, new RegExp("■ " + m + " — "));
    await assertAccessible(page, "thread view with a References link");

    const [report] = await Promise.all([page.context().waitForEvent("page"), page.locator("#audit-trail-link").click()]);
    await report.waitForLoadState();
    await report.locator("#messages tbody tr.msg").first().waitFor();
    const chip = (m) => report.locator(`#method-chips [data-method="${m}"] b`).innerText();
    assert.equal(await chip("references"), "1");
    assert.equal(await chip("quoted-header"), "0");
    assert.equal(await chip("in-reply-to"), "0");
    const methods = await report.locator("ul.methods").innerText();
    assert.match(methods, /References header · 0\.9[\s\S]*the nearest present message the reply's References header names/);
    assert.match(methods, /quoted header · 0\.85/);
    assert.match(await report.locator("#messages").innerText(), /references/);
    await assertAccessible(report, "audit trail with a References link");
    await report.close();
  },
});
