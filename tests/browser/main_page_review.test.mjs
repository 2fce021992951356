// The main page as a reviewer uses it: a long reply chain at 1024 px, readable times, the
// accessibility check, and a lasting banner once the server has gone.
import assert from "node:assert/strict";
import { BASE, generatedEvents, run, startServer, writeSnapshot } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

// A reply chain of `n` messages, each answering the one before, with long addresses that do not
// wrap on their own.
function replyChain(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const when = new Date(Date.UTC(2024, 1, 1, 8, 0, 0) + i * 3600000).toISOString().slice(0, 19);
    out.push({
      id: "D" + i, subject: (i ? "RE: " : "") + "Deep chain negotiation", direction: i % 2 ? "out" : "in",
      sender: { name: i % 2 ? "Paul Averylongsurname-Hyphenated" : "Quentin Lengthy", address: (i % 2 ? "paul" : "quentin") + ".averyveryverylongmailboxname@subsidiary.example-holdings.com" },
      to: [{ name: "Legal Department Distribution List", address: "legal-department-distribution@example-holdings.com" }],
      cc: [], bcc: [], sent_at: when, received_at: when, timestamp: when, attachments: [],
      threading: { message_id: "<d" + i + "@x>", in_reply_to: i ? "<d" + (i - 1) + "@x>" : null, references: null, conversation_index: null },
      body_snippet: "Round " + i + " of the negotiation.", source_mailbox: "analyst@acme.com",
    });
  }
  return out;
}

let server;
await run("main page review", {
  async setup(dataDir) {
    writeSnapshot(dataDir, [...generatedEvents(), ...replyChain(200)]);
    server = await startServer(dataDir);
    return server;
  },
  async test(page) {
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.goto(BASE + "/");
    await page.locator(".thread").first().waitFor();

    // The deepest message of a 200-message chain still shows its method and confidence.
    await page.locator("#search").fill("negotiation");
    await page.locator(".count-line", { hasText: "matching “negotiation”" }).waitFor();
    await page.locator(".thread").first().click();
    const nodes = page.locator("#thread-tree .node");
    await nodes.nth(199).waitFor();
    const deepest = nodes.nth(199);
    await deepest.scrollIntoViewIfNeeded();
    assert.match(await deepest.innerText(), /reply level 199/);
    for (const part of [".link .method", ".link .conf", ".open-btn"]) {
      const box = await deepest.locator(part).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 1024 && box.y >= 0 && box.y + box.height <= 768,
        part + " at " + JSON.stringify(box));
    }
    const detail = page.locator("#thread-detail");
    assert.ok(await detail.evaluate((d) => d.scrollWidth <= d.clientWidth + 1), "thread view overflows sideways");

    // Times are readable, name their zone, and keep the stored text on hover.
    const when = deepest.locator(".when");
    const stored = "2024-02-09T15:00:00";
    assert.equal(await when.getAttribute("datetime"), stored);
    assert.match(await when.getAttribute("title"), new RegExp("Stored as " + stored));
    const shown = await when.innerText();
    assert.notEqual(shown, stored);
    assert.match(shown, /2024/);
    assert.match(shown, /[A-Z]{2,5}|GMT[+-]?\d*/, "zone named in " + shown);

    await assertAccessible(page, "main page, thread open");
    await page.locator("#tabs [role=tab]", { hasText: "Timeline" }).click();
    await page.locator("#timeline-list table").waitFor();
    await assertAccessible(page, "main page, timeline");

    // The server stops: a new search says so in a lasting banner and keeps no old results.
    server.kill("SIGTERM");
    await new Promise((r) => server.once("exit", r));
    await page.locator("#tabs [role=tab]", { hasText: "Threads" }).click();
    await page.locator("#search").fill("budget");
    const banner = page.locator("#banner");
    await banner.getByText("not answering").waitFor();
    await banner.getByRole("button", { name: "Reload" }).waitFor();
    assert.equal(await page.locator(".thread").count(), 0, "old results left under the new query");
    await page.waitForTimeout(4500);
    assert.ok(await banner.isVisible(), "the banner stays");
  },
});
