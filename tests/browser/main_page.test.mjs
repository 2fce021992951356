// The main interface against the real server: status bar, search as you type, the thread tree
// with each link's method and confidence, timeline and attachments lens.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, generatedEvents, runAtWidths, startServer, writeSnapshot, waitForThreadList } from "./harness.mjs";

await runAtWidths("main page", {
  async setup(dataDir) {
    writeSnapshot(dataDir, generatedEvents());
    fs.writeFileSync(path.join(dataDir, "config.json"),
      JSON.stringify({ mailbox: { account_name: "analyst@acme.com" }, updates: { latest_version: "9.0.0" } }));
    fs.writeFileSync(path.join(dataDir, ".auto_refresh_skipped_outlook"), "");
    return startServer(dataDir);
  },
  async test(page) {
    const calls = [];
    page.on("request", (r) => { if (!r.url().endsWith("/")) calls.push(r); });
    await page.goto(BASE + "/?v=1.4.4");

    // Status bar from "/meta": counts, range, mailbox, last index; the two notices.
    const status = page.locator("#status");
    await status.getByText("46", { exact: true }).waitFor();
    const bar = await status.innerText();
    assert.match(bar, /Emails\s+46/);
    assert.match(bar, /Threads\s+\d+/);
    assert.match(bar, /Mailbox\s+analyst@acme\.com/);
    assert.match(bar, /Range\s+\S.*2024/);
    assert.equal(await status.locator("time").first().getAttribute("datetime"), "2024-01-11T09:00:00");
    assert.match(await status.locator("time", { hasText: "08:30" }).getAttribute("title"), /Stored as 2024-03-02T08:30:00/);
    const notices = await page.locator("#notices").innerText();
    assert.match(notices, /Automatic refresh was skipped/);
    assert.match(notices, /9\.0\.0 is available/);

    // Without a query every thread is listed, newest activity first.
    await page.locator(".thread").first().waitFor();
    assert.equal(await page.locator(".thread").count(), 42);

    // Search as you type: one request after the typing settles.
    const before = calls.filter((r) => r.url().includes("/threads?q=")).length;
    await page.locator("#search").pressSequentially("budget", { delay: 30 });
    await waitForThreadList(page, "budget");
    const searches = calls.filter((r) => r.url().includes("/threads?q=")).slice(before);
    assert.equal(searches.length, 1, "debounced: " + searches.map((r) => r.url()).join(", "));
    assert.equal(await page.locator(".thread").count(), 1);
    const item = page.locator(".thread").first();
    assert.match(await item.innerText(), /Budget Q3 review/);
    assert.match(await item.innerText(), /4 msgs/);
    assert.match(await item.innerText(), /matches/);
    assert.match(await item.locator(".match-list").innerText(), /draft budget attached/);

    // Every protected call carried the token; the page's scripts and style sheets need none.
    for (const r of calls) {
      const url = new URL(r.url());
      if (["/", "/ui", "/health", "/progress"].includes(url.pathname) || url.pathname.startsWith("/assets/")) continue;
      assert.ok(r.headers()["x-kivrel-token"], "token header on " + url.pathname);
    }

    // The thread tree shows each link's method and confidence.
    await item.click();
    const tree = page.locator("#thread-tree");
    await tree.waitFor();
    assert.equal(await tree.locator(".node").count(), 4);
    const links = await tree.locator(".link").allInnerTexts();
    assert.equal(links[0], "thread start", links.join("|"));
    assert.equal(links.filter((t) => /in-reply-to/.test(t) && /1\.0/.test(t)).length, 2, links.join("|"));
    assert.ok(links.some((t) => /heuristic/.test(t) && /0\.5/.test(t)), links.join("|"));

    // A conversation-index link.
    await page.locator("#search").fill("contract");
    await waitForThreadList(page, "contract");
    await page.locator(".thread").first().click();
    await page.locator("#thread-tree .link", { hasText: "conversation-index" }).waitFor();
    assert.match(await page.locator("#thread-tree").innerText(), /0\.8/);

    // Timeline: a chart and the list of matching messages.
    await page.locator("#search").fill("budget");
    await page.locator("#tabs button", { hasText: "Timeline" }).click();
    await page.locator("#timeline-list table").waitFor();
    assert.equal(await page.locator("#timeline-list tr").count(), 1 + 4);
    assert.ok(await page.locator("#chart rect").count() >= 1);
    // Drawn is not enough: the chart must keep its room when the list overflows a short window
    // (the tab's flex column once shrank it to nothing).
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: viewport.width, height: 260 });
    const chartBox = await page.locator("#chart").boundingBox();
    assert.ok(chartBox && chartBox.height >= 100, "chart height " + (chartBox && chartBox.height));
    await page.setViewportSize(viewport);

    // Attachments lens: the two budget versions are separate files.
    await page.locator("#tabs button", { hasText: "Attachments" }).click();
    await page.locator("#attachment-list table").waitFor();
    const files = await page.locator("#attachment-list td:first-child").allInnerTexts();
    assert.deepEqual(files.sort(), ["budget_q3_v1.xlsx", "budget_q3_v2.xlsx"]);

    // Mail text is shown as text, never run as markup.
    await page.locator("#search").fill("<img src=x onerror=alert(1)>");
    await page.locator("#attachment-list .empty").waitFor();
  },
});
