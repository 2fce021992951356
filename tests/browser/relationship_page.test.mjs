// The relationship report against the real server: opened from a participant address in the
// main page's thread view, the window selector, the month chart, the tables, the links to
// other contacts, mail text kept as text, print form and accessibility.
import assert from "node:assert/strict";
import { BASE, startServer, waitForThreadList, runAtWidths } from "./harness.mjs";
import { seriousViolations, writeReportData } from "./report_fixture.mjs";

await runAtWidths("relationship page", {
  async setup(dataDir) {
    writeReportData(dataDir);
    return startServer(dataDir);
  },
  async test(page) {
    // Entry point: the sender of a message in the thread view.
    await page.goto(BASE + "/");
    await page.locator("#search").fill("sign-off");
    await waitForThreadList(page, "sign-off");
    await page.locator(".thread").first().click();
    const sender = page.locator("#thread-tree .node .who a").first();
    await sender.waitFor();
    assert.equal(await sender.getAttribute("target"), "_blank");
    const [report] = await Promise.all([page.context().waitForEvent("page"), sender.click()]);
    await report.waitForLoadState();
    const errors = [];
    report.on("pageerror", (e) => errors.push(String(e)));
    assert.equal(new URL(report.url()).pathname, "/relationship-intelligence-report/anna.meyer%40acme.com");

    // The default year holds the recent thread only; ten years take in the 2024 mail too.
    await report.locator("#thread-history tbody tr").first().waitFor();
    assert.equal(await report.locator("h1").innerText(), "Anna Meyer <anna.meyer@acme.com>");
    assert.equal(await report.locator("#thread-history tbody tr").count(), 1);
    await report.locator("#days").selectOption("3650");
    await report.waitForFunction(() => document.querySelectorAll("#thread-history tbody tr").length > 1);
    assert.match(report.url(), /\?days=3650$/);
    const data = await report.evaluate(async () => {
      const res = await fetch("/relationship-intelligence/anna.meyer%40acme.com?days=3650", { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } });
      return res.json();
    });
    assert.ok(data.frequencyTrend.length >= 4, JSON.stringify(data.frequencyTrend));

    // One bar group per month of the data, each with a sent and a received bar.
    const months = await report.locator("#chart g.month").evaluateAll((gs) => gs.map((g) => g.dataset.month));
    assert.deepEqual(months, data.frequencyTrend.map((r) => r.month));
    assert.equal(await report.locator("#chart g.month rect").count(), 2 * months.length);

    // Tables and lists fill from the answer.
    assert.equal(await report.locator("#thread-history tbody tr").count(), data.summary.totalThreads);
    const facts = await report.locator(".facts").innerText();
    assert.match(facts, new RegExp("Threads\\s+" + data.summary.totalThreads));
    assert.match(facts, /Dominant role\s+(primary|mixed|observer)/);
    assert.match(facts, /Index covers\s+2024-01-11/);
    const words = await report.locator("#subject-words li b").allInnerTexts();
    assert.deepEqual(words, data.subjectClusters.map((w) => w.word));
    assert.ok(words.includes("budget"), words.join(","));
    const docs = await report.locator("#documents tbody tr").allInnerTexts();
    assert.equal(docs.length, data.documentExchange.length);
    assert.ok(docs.some((d) => /signoff_v2\.pdf[\s\S]*received by contact/.test(d)), docs.join("|"));
    assert.ok(docs.some((d) => /budget_q3_v1\.xlsx[\s\S]*sent by contact/.test(d)), docs.join("|"));

    // Mail text is inserted as text.
    const history = await report.locator("#thread-history").innerText();
    assert.match(history, /Budget sign-off <img src=x onerror="window.__pwned=1">/);
    assert.equal(await report.locator("#report img").count(), 0);
    assert.equal(await report.evaluate(() => window.__pwned), undefined);

    // A thread opens its audit trail; a counterparty opens their own report.
    const threadLink = report.locator("#thread-history tbody a").first();
    assert.match(await threadLink.getAttribute("href"), /^\/audit-trail-report\//);
    const other = report.locator("#counterparties a", { hasText: "ben.novak@client-corp.de" });
    assert.match(await other.getAttribute("href"), /^\/relationship-intelligence-report\/ben\.novak%40client-corp\.de\?days=3650$/);
    await other.click();
    await report.locator("h1", { hasText: "Ben Novak" }).waitFor();

    assert.deepEqual(await seriousViolations(report, report.url(), "#thread-history tbody tr"), []);

    // Paper: light, without controls, table headers repeated.
    await report.emulateMedia({ media: "print" });
    const look = await report.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      controls: getComputedStyle(document.querySelector("header .controls")).display,
      head: getComputedStyle(document.querySelector("#thread-history thead")).display,
    }));
    assert.deepEqual(look, { bg: "rgb(255, 255, 255)", controls: "none", head: "table-header-group" });
    const pdf = await report.pdf({ format: "A4" });
    assert.ok(pdf.length > 5000 && pdf.subarray(0, 5).toString() === "%PDF-", "a PDF of " + pdf.length + " bytes");
    await report.emulateMedia({ media: "screen" });

    // An address nobody used, and one with a slash in it.
    await report.goto(BASE + "/relationship-intelligence-report/no%2Fone@nowhere.example");
    await report.locator(".empty", { hasText: "No thread in this window involves no/one@nowhere.example" }).waitFor();
    assert.deepEqual(await seriousViolations(report, report.url(), ".empty"), []);
    assert.deepEqual(errors, []);
  },
});
