// The project brief against the real server: opened from the main page's search bar with a
// query and a domain, the scope line, the timeline strip, the sortable party register, the
// document inventory, the open items and their audit trails, the form that reloads the brief,
// print form and accessibility.
import assert from "node:assert/strict";
import { BASE, startServer, waitForThreadList, runAtWidths } from "./harness.mjs";
import { pdfPages, squeeze } from "./pdf_text.mjs";
import { seriousViolations, writeReportData } from "./report_fixture.mjs";

await runAtWidths("project brief page", {
  async setup(dataDir) {
    writeReportData(dataDir);
    return startServer(dataDir);
  },
  async test(page) {
    // Entry point: "Project brief" offers the current query and an optional domain.
    await page.goto(BASE + "/");
    await page.locator("#search").fill("budget");
    await waitForThreadList(page, "budget");
    await page.locator("#brief-btn").click();
    assert.equal(await page.locator("#brief-q").inputValue(), "budget");
    await page.locator("#brief-domain").fill("client-corp.de");
    const [brief] = await Promise.all([page.context().waitForEvent("page"), page.locator("#brief-open").click()]);
    await brief.waitForLoadState();
    const errors = [];
    brief.on("pageerror", (e) => errors.push(String(e)));
    const url = new URL(brief.url());
    assert.equal(url.pathname, "/project-brief-report");
    assert.equal(url.searchParams.get("q"), "budget");
    assert.equal(url.searchParams.get("domain"), "client-corp.de");

    // Within the default year only the recent sign-off thread is in scope; it is open.
    const scope = brief.locator("#scope-line");
    await scope.waitFor();
    assert.match(await scope.innerText(), /^1 thread · 3 messages · active in the last 365 days · 1 open item$/);
    assert.equal(await brief.locator("#q").inputValue(), "budget");
    const items = brief.locator("#open-items tbody tr");
    assert.equal(await items.count(), 1);
    assert.match(await items.first().innerText(), /6 days[\s\S]*Budget sign-off <img src=x[\s\S]*confirm the final figures/);
    assert.equal(await brief.locator("#brief img").count(), 0);
    // What waits for an answer comes before the timeline, on screen and on paper.
    assert.ok(await brief.evaluate(() => !!(document.querySelector("#open-items").compareDocumentPosition(document.querySelector("#strip")) & Node.DOCUMENT_POSITION_FOLLOWING)));
    assert.equal(await brief.evaluate(() => window.__pwned), undefined);

    // The open item links to a working audit trail.
    const [trail] = await Promise.all([brief.context().waitForEvent("page"), items.first().locator("a").click()]);
    await trail.waitForLoadState();
    assert.equal(new URL(trail.url()).pathname, "/audit-trail-report/S1");
    await trail.locator("#messages tbody tr.msg").first().waitFor();
    assert.equal(await trail.locator("#messages tbody tr.msg").count(), 3);
    await trail.close();

    // The form reloads the brief: ten years take in the 2024 threads as well (the budget one,
    // and every one with Ben of client-corp.de).
    await brief.locator("#days-input").selectOption("3650");
    await Promise.all([brief.waitForURL(/days=3650/), brief.locator("#scope button[type=submit]").click()]);
    await brief.locator("#scope-line", { hasText: "3,650 days" }).waitFor();
    const data = await brief.evaluate(async () => {
      const res = await fetch("/project-brief" + location.search, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } });
      return res.json();
    });
    assert.ok(data.scope.threadCount > 2, JSON.stringify(data.scope));
    assert.match(await brief.locator("#scope-line").innerText(),
      new RegExp("^" + data.scope.threadCount + " threads · " + data.scope.messageCount + " messages · active in the last 3,650 days · 1 open item$"));

    // Timeline strip: one bar per thread, to scale, the open one marked.
    assert.equal(await brief.locator("#strip rect.span").count(), data.timeline.length);
    assert.equal(await brief.locator("#strip rect.span.open").count(), 1);
    const open = await brief.locator("#strip rect.span.open").boundingBox();
    const all = await brief.locator("#strip").boundingBox();
    assert.ok(open.x + open.width > all.x + all.width * 0.9, "the recent thread sits at the right end");

    // Party register: every party, sortable by each count.
    const rows = brief.locator("#party-register tbody tr");
    assert.equal(await rows.count(), data.partyRegister.length);
    const column = async (i) => (await rows.evaluateAll((trs, i) => trs.map((tr) => Number(tr.children[i].innerText)), i));
    const sortedDown = (xs) => xs.every((x, k) => k === 0 || xs[k - 1] >= x);
    assert.ok(sortedDown(await column(5)), "by total");
    await brief.locator("#party-register th button", { hasText: "Sent" }).click();
    assert.equal(await brief.locator("#party-register th[aria-sort=descending]").innerText(), "Sent");
    assert.ok(sortedDown(await column(2)), "by sent");
    await brief.locator("#party-register th button", { hasText: "Sent" }).click();
    const up = await column(2);
    assert.ok(up.every((x, k) => k === 0 || up[k - 1] <= x), "by sent, ascending");
    assert.match(await rows.first().locator("a").getAttribute("href"), /^\/relationship-intelligence-report\//);

    // Document inventory with its version chains.
    const chains = brief.locator("#documents .chain");
    assert.equal(await chains.count(), data.documentInventory.length);
    const texts = await chains.allInnerTexts();
    assert.ok(texts.some((t) => /budget_q\n[\s\S]*2 versions[\s\S]*budget_q3_v1\.xlsx[\s\S]*budget_q3_v2\.xlsx/.test(t)), texts.join("|"));
    assert.ok(texts.some((t) => /signoff[\s\S]*2 versions/.test(t)), texts.join("|"));

    assert.deepEqual(await seriousViolations(brief, brief.url(), "#party-register tbody tr"), []);

    // Paper: light, without the form, table headers repeated.
    await brief.emulateMedia({ media: "print" });
    const look = await brief.evaluate(() => ({
      bg: getComputedStyle(document.body).backgroundColor,
      form: getComputedStyle(document.querySelector("#scope")).display,
      head: getComputedStyle(document.querySelector("#party-register thead")).display,
    }));
    assert.deepEqual(look, { bg: "rgb(255, 255, 255)", form: "none", head: "table-header-group" });
    const pdf = await brief.pdf({ format: "A4" });
    assert.ok(pdf.length > 5000 && pdf.subarray(0, 5).toString() === "%PDF-", "a PDF of " + pdf.length + " bytes");
    const pages = pdfPages(pdf);
    assert.ok(squeeze(pages[0]).includes("Openitems(1)"), "the open items are on the first page");
    assert.ok(squeeze(pages[0]).includes(squeeze("Page 1 of " + pages.length)), "pages are numbered");
    await brief.emulateMedia({ media: "screen" });

    // A days value that is not a whole number is refused with a readable message.
    await brief.goto(BASE + "/project-brief-report?q=budget&days=1.5");
    await brief.locator(".error").waitFor();
    assert.match(await brief.locator(".error").innerText(), /days: value is not a valid integer/);
    assert.deepEqual(await seriousViolations(brief, brief.url(), ".error"), []);
    assert.deepEqual(errors, []);
  },
});
