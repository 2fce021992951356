// The main page's controls against the real server and real mailbox files: the settings drawer,
// a refresh that reloads the data, re-index on the next start, the update check, a bug report
// with the page's errors, and quitting.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, generatedEvents, startServer, writeSnapshot, runAtWidths } from "./harness.mjs";

function rfcDate(d) { return d.toUTCString().replace("GMT", "+0000"); }

function writeMessage(dir, name, id, date) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name),
    "Message-ID: <" + id + ">\r\nFrom: Ann <ann@example.org>\r\nTo: analyst@acme.com\r\n" +
    "Subject: Note " + id + "\r\nDate: " + rfcDate(date) +
    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n");
}

async function token(page) { return page.evaluate(() => window.KIVREL_TOKEN); }
async function getJson(page, p) {
  const res = await fetch(BASE + p, { headers: { "X-KIVREL-Token": await token(page) } });
  return res.json();
}

let server;
await runAtWidths("main page controls", {
  async setup(dataDir) {
    writeSnapshot(dataDir, generatedEvents());
    // Three messages on disk, one of them from 2014: only "all mail" reaches it.
    const maildir = path.join(dataDir, "Maildir");
    for (const sub of ["cur", "new", "tmp"]) fs.mkdirSync(path.join(maildir, sub), { recursive: true });
    writeMessage(path.join(maildir, "cur"), "1.M1:2,S", "old@example.org", new Date(Date.UTC(2014, 4, 13, 9)));
    writeMessage(path.join(maildir, "cur"), "2.M2:2,S", "recent@example.org", new Date(Date.now() - 86400000));
    writeMessage(path.join(maildir, "cur"), "3.M3:2,S", "today@example.org", new Date(Date.now() - 60000));
    fs.writeFileSync(path.join(dataDir, "profile.json"),
      JSON.stringify({ stores: [{ path: maildir, display_name: "analyst@acme.com" }] }));
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      first_run_complete: true, mailbox: { account_name: "analyst@acme.com", selected_folders: ["Inbox", "Deleted Items"] },
      indexing: { time_range_days: 180, max_items_per_folder: 2000 },
      updates: { latest_version: "9.0.0", download_url: "javascript:alert(1)" } }));
    // The update server is a closed loopback port: the manual check fails at once.
    process.env.KIVREL_UPDATE_URL = "https://127.0.0.1:1";
    server = await startServer(dataDir);
    return server;
  },
  async test(page, dataDir) {
    const uiErrors = [];
    page.on("request", (r) => { if (r.url().endsWith("/ui_error")) uiErrors.push(r.postDataJSON()); });
    await page.goto(BASE + "/?v=1.4.4");
    const status = page.locator("#status");
    await status.getByText("46", { exact: true }).waitFor();

    // The update notice never links to anything but an https address.
    await page.locator("#notices", { hasText: "9.0.0 is available" }).waitFor();
    assert.equal(await page.locator("#notices a").count(), 0);

    // Settings drawer: choose all mail, save, and the server holds it.
    await page.getByRole("button", { name: "Settings" }).click();
    const drawer = page.locator("#settings-drawer");
    await drawer.waitFor();
    await page.locator("#set-folders input[type=checkbox]").first().waitFor();
    assert.equal(await page.locator("#set-range").inputValue(), "180");
    assert.equal(await page.locator("#set-account").inputValue(), "analyst@acme.com");
    // A folder the tree hides is named, and an unchanged tree keeps it chosen.
    assert.match(await page.locator("#hidden-folders").innerText(), /not shown here: Deleted Items\. They stay chosen/);
    await page.locator("#set-range").selectOption("36500");
    await page.locator("#set-threshold").fill("0");
    await page.getByRole("button", { name: "Save settings" }).click();
    // A refusal shows beside its field, and nothing is saved.
    await page.locator("#err-threshold", { hasText: "auto_refresh_threshold_hours must be 1-168" }).waitFor();
    assert.equal((await getJson(page, "/get-config")).time_range_days, 180);
    await page.locator("#set-threshold").fill("12");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.locator("#settings-result.ok", { hasText: "Settings saved: all mail" }).waitFor();
    assert.equal(await page.locator("#err-threshold").innerText(), "");
    const config = await getJson(page, "/get-config");
    assert.equal(config.time_range_days, 36500);
    assert.equal(config.behaviour.auto_refresh_threshold_hours, 12);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8")).mailbox.selected_folders, ["Inbox", "Deleted Items"]);

    // The manual update check says why it failed.
    await page.getByRole("button", { name: "Check for updates now" }).click();
    await page.locator("#check-result", { hasText: "Could not reach update server. Check your connection." }).waitFor();

    // Re-index on the next start: the flag file names the range and limit.
    await page.locator("#set-nolimit").check();
    await page.getByRole("button", { name: "Re-index on next start" }).click();
    await page.locator("#settings-result.ok", { hasText: "Restart Selvarin to re-index all mail with UNLIMITED email limit." }).waitFor();
    const flag = fs.readFileSync(path.join(dataDir, ".refresh_requested"), "utf8");
    assert.match(flag, /^Refresh requested at \S+\nTime range: all mail\nEmail limit: UNLIMITED\n$/);
    await page.getByRole("button", { name: "Close" }).first().click();
    assert.ok(await drawer.isHidden());

    // Refresh: everything again, over the mailbox files; the page reloads the new data by itself.
    await page.getByRole("button", { name: "Refresh ▾" }).click();
    await page.getByRole("menuitem", { name: /Everything again/ }).click();
    await page.locator("#refresh-progress").waitFor();
    await page.locator("#refresh-headline", { hasText: "Refresh complete" }).waitFor({ timeout: 60000 });
    await status.getByText("3", { exact: true }).first().waitFor();
    assert.match(await status.innerText(), /Emails\s+3\b/);
    assert.match(await status.innerText(), /Range\s+(2014-05-13|May 13, 2014)/);

    // Page errors reach the server's log and the bug report.
    await page.evaluate(() => { window.dispatchEvent(new ErrorEvent("error", { message: "synthetic failure for the report", filename: "page.js", lineno: 7, colno: 3 })); });
    for (let i = 0; i < 50 && !uiErrors.length; i++) await page.waitForTimeout(100);
    assert.ok(uiErrors.some((b) => /synthetic failure for the report/.test(b.message)), JSON.stringify(uiErrors));

    await page.getByRole("button", { name: "Report a bug" }).click();
    const dialog = page.locator("#bug-dialog");
    await dialog.waitFor();
    assert.equal(await page.locator("#bug-error-count").innerText(), "1");
    await page.getByRole("button", { name: "Save report" }).click();
    await page.locator("#err-bug-what", { hasText: "Describe what happened." }).waitFor();
    await page.locator("#bug-what").fill("The timeline showed nothing for “Säule”.");
    await page.locator("#bug-expected").fill("Two messages.");
    await page.getByRole("button", { name: "Save report" }).click();
    const saved = page.locator("#bug-result.ok");
    await saved.waitFor();
    const savedPath = (await saved.innerText()).replace(/^Saved to /, "");
    assert.ok(savedPath.startsWith(path.join(dataDir, "bug_reports")), savedPath);
    const report = JSON.parse(fs.readFileSync(savedPath, "utf8"));
    assert.equal(report.what_happened, "The timeline showed nothing for “Säule”.");
    assert.equal(report.expected, "Two messages.");
    assert.ok(report.page_errors.some((e) => /synthetic failure/.test(e.message)));
    assert.ok(/\\u00e4/.test(fs.readFileSync(savedPath, "utf8")));
    await page.getByRole("button", { name: "Close" }).last().click();

    // An https download address becomes a link.
    const cfg = JSON.parse(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"));
    cfg.updates.download_url = "https://downloads.example/selvarin-9.0.0.deb";
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify(cfg));
    await page.reload();
    const link = page.locator("#notices a");
    await link.waitFor();
    assert.equal(await link.getAttribute("href"), "https://downloads.example/selvarin-9.0.0.deb");

    // Quit: the program answers, says it has stopped, and is gone a second later.
    const exited = new Promise((resolve) => server.once("exit", (code) => resolve(code)));
    await page.getByRole("button", { name: "Quit" }).click();
    await page.getByRole("button", { name: "Stop Selvarin" }).click();
    await page.locator("#stopped", { hasText: "Selvarin has stopped" }).waitFor();
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 5000))]);
    assert.equal(code, 0);
  },
});
