// The audit-trail report against the real server: opened from the main page's thread view in a
// new tab, every message with its link method and confidence, the summary chips, the version
// chains, mail text kept as text, the print form, accessibility, and the error messages.
import assert from "node:assert/strict";
import { AxeBuilder } from "@axe-core/playwright";
import { BASE, generatedEvents, run, startServer, writeSnapshot, waitForThreadList, runAtWidths } from "./harness.mjs";

function withHostileMessage(events) {
  const base = events[0];
  events.push({
    ...base, id: "X1", subject: "<b>bold</b><img src=x onerror=\"window.__pwned=1\">",
    body_snippet: "<script>window.__pwned=2</script>Plain words", attachments: [],
    sender: { name: "<i>Mallory</i>", address: "mallory@evil.example" },
    threading: { message_id: "<x1@evil>", in_reply_to: null, references: null, conversation_index: null },
  });
  return events;
}

// Serious or critical accessibility violations of the page at `url` once `ready` shows. The
// checker needs a context of its own.
async function seriousViolations(page, url, ready) {
  const context = await page.context().browser().newContext();
  try {
    const fresh = await context.newPage();
    await fresh.goto(url);
    await fresh.locator(ready).waitFor();
    const result = await new AxeBuilder({ page: fresh }).analyze();
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", "));
  } finally {
    await context.close();
  }
}

await runAtWidths("audit trail page", {
  async setup(dataDir) {
    writeSnapshot(dataDir, withHostileMessage(generatedEvents()));
    return startServer(dataDir);
  },
  async test(page) {
    // Entry point: the thread view's action opens the report in a new tab.
    await page.goto(BASE + "/");
    await page.locator("#search").fill("budget");
    await waitForThreadList(page, "budget");
    await page.locator(".thread").first().click();
    const action = page.locator("#audit-trail-link");
    await action.waitFor();
    assert.equal(await action.getAttribute("target"), "_blank");
    const [report] = await Promise.all([page.context().waitForEvent("page"), action.click()]);
    await report.waitForLoadState();
    assert.equal(new URL(report.url()).pathname, "/audit-trail-report/B1");
    const errors = [];
    report.on("pageerror", (e) => errors.push(String(e)));

    const rows = report.locator("#messages tbody tr.msg");
    await rows.first().waitFor();
    assert.equal(await report.locator("h1.subject").innerText(), "Budget Q3 review");
    assert.equal(await rows.count(), 4);
    const header = await report.locator(".meta").innerText();
    assert.match(header, /B1/);
    assert.match(header, /4 messages/);
    assert.match(header, /1 day/);
    assert.match(header, /1\.4\.4/);

    // Messages in time order with their number, sender and link.
    const cells = await rows.evaluateAll((trs) => trs.map((tr) => tr.innerText));
    assert.match(cells[0], /^1\b[\s\S]*Anna Meyer[\s\S]*thread start/);
    assert.doesNotMatch(cells[0], /thread start\s*0\.0/, "a thread's start has no link confidence");
    assert.match(cells[1], /^2\b[\s\S]*Ben Novak[\s\S]*in-reply-to[\s\S]*1\.0/);
    assert.match(cells[3], /^4\b[\s\S]*Clara Rossi[\s\S]*heuristic[\s\S]*0\.5/);
    assert.match(cells[0], /To: Ben Novak <ben\.novak@client-corp\.de>/);

    // The stored text shows on hover.
    const preview = rows.first().locator(".preview");
    await preview.waitFor({ state: "hidden" });
    await rows.first().hover();
    await preview.waitFor({ state: "visible" });
    assert.match(await preview.innerText(), /draft budget attached/);

    // Reconstruction summary: a chip per method.
    const chip = (m) => report.locator(`#method-chips [data-method="${m}"] b`).innerText();
    assert.equal(await chip("in-reply-to"), "2");
    assert.equal(await chip("conversation-index"), "0");
    assert.equal(await chip("heuristic"), "1");

    // Participants with their roles, and the version chain v1 -> v2 with sizes and senders.
    const actors = await report.locator("#actors tbody").innerText();
    assert.match(actors, /anna\.meyer@acme\.com[\s\S]*primary/);
    const chain = report.locator("#chains .chain").first();
    const versions = await chain.locator(".version").allInnerTexts();
    assert.equal(versions.length, 2);
    assert.match(versions[0], /v1[\s\S]*budget_q3_v1\.xlsx[\s\S]*46\.9 KB[\s\S]*Anna Meyer/);
    assert.match(versions[1], /v2[\s\S]*budget_q3_v2\.xlsx[\s\S]*48\.3 KB[\s\S]*message #3/);
    assert.equal(await chain.locator(".arrow").count(), 1);

    assert.deepEqual(await seriousViolations(report, report.url(), "#chains"), []);

    // Paper: light, without controls, table headers repeated, texts shown.
    await report.emulateMedia({ media: "print" });
    const look = await report.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      bar: getComputedStyle(document.querySelector(".topbar")).display,
      head: getComputedStyle(document.querySelector("#messages thead")).display,
      preview: getComputedStyle(document.querySelector("#messages tr.msg-text .preview")).display,
    }));
    assert.deepEqual(look, { bg: "rgb(255, 255, 255)", bar: "none", head: "table-header-group", preview: "block" });
    const pdf = await report.pdf({ format: "A4" });
    assert.ok(pdf.length > 5000 && pdf.subarray(0, 5).toString() === "%PDF-", "a PDF of " + pdf.length + " bytes");
    await report.emulateMedia({ media: "screen" });

    // Mail text is inserted as text.
    await report.goto(BASE + "/audit-trail-report/X1");
    await report.locator("h1.subject").waitFor();
    assert.equal(await report.locator("h1.subject").innerText(), "<b>bold</b><img src=x onerror=\"window.__pwned=1\">");
    assert.match(await report.locator("#messages").innerText(), /<i>Mallory<\/i>/);
    assert.equal(await report.evaluate(() => window.__pwned), undefined);
    assert.equal(await report.locator("#report img").count(), 0);
    assert.equal(await report.locator("#report b", { hasText: "bold" }).count(), 0);
    assert.equal(await report.locator("#report i", { hasText: "Mallory" }).count(), 0);

    // Errors as readable messages: an unknown thread, a stale token.
    await report.goto(BASE + "/audit-trail-report/NO-SUCH-THREAD");
    await report.locator("#report-error").waitFor();
    assert.match(await report.locator("#report-error").innerText(), /Thread not found[\s\S]*NO-SUCH-THREAD/);
    await report.route("**/audit-trail/**", (route) =>
      route.continue({ headers: { ...route.request().headers(), "x-kivrel-token": "0".repeat(64) } }));
    await report.goto(BASE + "/audit-trail-report/B1");
    await report.locator("#report-error").waitFor();
    assert.match(await report.locator("#report-error").innerText(), /earlier run/);
    assert.deepEqual(errors, []);
  },
});

await run("audit trail page without data", {
  async setup(dataDir) {
    return startServer(dataDir);
  },
  async test(page) {
    await page.goto(BASE + "/audit-trail-report/B1");
    await page.locator("#report-error").waitFor();
    assert.match(await page.locator("#report-error").innerText(), /No data yet[\s\S]*Data not yet loaded/);
    assert.deepEqual(await seriousViolations(page, page.url(), "#report-error"), []);
  },
});
