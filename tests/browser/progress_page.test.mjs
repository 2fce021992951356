// The progress monitor follows the progress file from running to complete, shows an error
// clearly, and moves to the main page when the run is complete.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, startServer, runAtWidths } from "./harness.mjs";
import { assertAccessible } from "./axe_check.mjs";

function progress(dir, record) {
  const file = path.join(dir, "export_progress.json");
  fs.writeFileSync(file + ".tmp", JSON.stringify(record, null, 2));
  fs.renameSync(file + ".tmp", file);
}

const base = { current: 0, total: 0, detail: "", timestamp: "2024-03-01T10:00:00", logs: [], threads: 0 };

await runAtWidths("progress page", {
  async setup(dataDir) {
    return startServer(dataDir);
  },
  async test(page, dataDir) {
    await page.goto(BASE + "/progress");
    await page.locator("#headline", { hasText: "Waiting for export to start..." }).waitFor();

    progress(dataDir, { ...base, status: "running", current: 150, message: "Indexing Inbox...",
      detail: "Scanning emails from last 365 days", logs: ["Processed 50 emails from Inbox (total: 50)",
      "Processed 100 emails from Inbox (total: 100)"] });
    await page.locator("#headline", { hasText: "Indexing Inbox..." }).waitFor();
    assert.equal(await page.locator("#detail").innerText(), "Scanning emails from last 365 days");
    assert.match(await page.locator("#count").innerText(), /150 emails/);
    assert.equal(await page.locator("#log div").count(), 2);

    progress(dataDir, { ...base, status: "error", message: "Indexing failed", error: "Outlook is not open. Please open Outlook and try again." });
    await page.locator("#error", { hasText: "Outlook is not open" }).waitFor();
    assert.ok(await page.locator("#error").isVisible());
    await assertAccessible(page, "progress page");

    progress(dataDir, { ...base, status: "complete", current: 1200, total: 1200, message: "Indexing complete!",
      detail: "Indexed 1200 emails in 12.0s (100.0 emails/sec)", logs: ["Indexed 1200 emails from Inbox"] });
    await page.locator("#headline", { hasText: "Indexing complete!" }).waitFor();
    assert.match(await page.locator("#count").innerText(), /1,200 of 1,200/);
    await page.waitForURL(BASE + "/", { timeout: 10000 });
    await page.locator("#status").waitFor();
  },
});
