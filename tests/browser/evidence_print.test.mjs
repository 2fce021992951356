// The evidence on the reports: the audit trail names its snapshot by hash and build time, each
// message by its hash (short on screen, in full on paper), and ends with the rows hash of the
// thread's manifest, also in the PDF; the project brief and the relationship report name the
// snapshot too. The main window exports the manifest of its search.
import assert from "node:assert/strict";
import { assertAccessible } from "./axe_check.mjs";
import { BASE, run, startServer, writeSnapshot } from "./harness.mjs";
import { pdfPages, squeeze } from "./pdf_text.mjs";

const hex = (c) => c.repeat(64);
function thread() {
  const at = (d) => "2024-02-0" + d + "T09:00:00";
  const ev = (id, d, from, parent, sha) => ({
    id, subject: (parent ? "Re: " : "") + "Harbour contract", direction: "in",
    sender: { name: from, address: from.toLowerCase() + "@acme.com" }, to: [{ name: "", address: "me@home.net" }],
    cc: [], bcc: [], sent_at: at(d), received_at: at(d), timestamp: at(d), attachments: [],
    threading: { message_id: "<" + id + "@x>", in_reply_to: parent ? "<" + parent + "@x>" : null, references: null, conversation_index: null },
    body_snippet: "Text " + id, source_mailbox: "me@home.net", sha256: sha, control_number: d,
  });
  return [ev("h1", 1, "Ann", null, hex("a")), ev("h2", 2, "Bob", "h1", hex("b")), ev("h3", 3, "Ann", "h2", hex("c"))];
}

await run("evidence on the reports", {
  async setup(dataDir) {
    writeSnapshot(dataDir, thread());
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/audit-trail-report/h1");
    const line = page.locator("#rows-hash-line");
    await line.waitFor();
    const ev = await page.evaluate(() => Kivrel.evidence("thread=h1"));
    assert.match(ev.snapshotSha256 || "", /^[0-9a-f]{64}$/, "the snapshot's hash");
    assert.match(ev.rowsSha256, /^[0-9a-f]{64}$/);
    assert.equal(await line.innerText(), "3 messages, rows SHA-256 " + ev.rowsSha256);
    assert.equal(await page.locator("#report > *").last().getAttribute("id"), "rows-hash-line", "the trail ends with it");
    const evidence = page.locator("#evidence");
    assert.ok((await evidence.innerText()).includes(ev.snapshotSha256.slice(0, 12) + "…"), "the short snapshot hash on screen");
    assert.ok(!(await evidence.innerText()).includes(ev.snapshotSha256), "not the full one");
    assert.deepEqual(await page.locator("#messages tr.msg .msg-hash").allInnerTexts(),
                     ["SEL0000001 · SHA-256 aaaaaaaaaaaa…", "SEL0000002 · SHA-256 bbbbbbbbbbbb…", "SEL0000003 · SHA-256 cccccccccccc…"],
                     "each message's control number and short hash on screen");
    await assertAccessible(page, "audit trail with its evidence");

    await page.emulateMedia({ media: "print" });
    assert.ok((await evidence.innerText()).includes(ev.snapshotSha256), "the full snapshot hash on paper");
    const pages = pdfPages(await page.pdf({ format: "A4" }));
    const all = squeeze(pages.join(""));
    assert.ok(all.includes(squeeze(ev.snapshotSha256)), "the PDF names the snapshot by its full hash");
    assert.ok(squeeze(pages[pages.length - 1]).includes(squeeze("3 messages, rows SHA-256 " + ev.rowsSha256)),
              "the last page ends with the rows hash");
    assert.deepEqual(ev.messages.map((m) => m.sha256), [hex("a"), hex("b"), hex("c")], "each message's stored hash");
    for (const m of ev.messages) assert.ok(all.includes(squeeze(m.sha256)), "the PDF names message " + m.emailId + " by its hash");
    await page.emulateMedia({ media: "screen" });

    for (const report of ["/project-brief-report?days=3650", "/relationship-intelligence-report/ann%40acme.com?days=3650"]) {
      await page.goto(BASE + report);
      await page.locator("#evidence").waitFor();
      assert.ok((await page.locator("#evidence").innerText()).includes(ev.snapshotSha256.slice(0, 12)), report + " names the snapshot");
      await assertAccessible(page, report);
    }

    // The main window's manifest of its search: the server's file, with the same rows hash.
    await page.goto(BASE + "/?q=harbour");
    const button = page.locator("button[data-manifest=csv]");
    await button.waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), button.click()]);
    const text = await (await download.createReadStream()).toArray().then((c) => Buffer.concat(c).toString("utf8"));
    assert.ok(text.startsWith("\ufeff"), "UTF-8 with a byte-order mark");
    assert.ok(text.includes('"# rows_sha256","' + ev.rowsSha256 + '"'), "the search's one thread has the thread's rows hash");
    assert.equal(download.suggestedFilename(), "selvarin-manifest.csv");
  },
});
