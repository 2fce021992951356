// A real mailbox of 2000-2001 indexed by the real indexer: the brief and the relationship report
// count back from its newest message instead of from today, say so in one line with a button to
// switch, and offer "all mail" as a window.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BASE, startServer, runAtWidths } from "./harness.mjs";
import { seriousViolations } from "./report_fixture.mjs";

const pst = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../shared/corpora/enron-lokay.pst");
if (!fs.existsSync(pst)) {
  console.log("SKIP: " + pst + " is absent (the shared corpora are not beside this clone)");
  process.exit(77);
}
const OWNER = "michelle.lokay@enron.com";
const OLD_DAY = /\d{1,2} (Oct|Nov) 2001/;  // the newest message's day in any time zone

await runAtWidths("reports as of the newest message", {
  async setup(dataDir) {
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({
      indexing: { time_range_days: 36500, max_items_per_folder: 999999 },
      mailbox: { selected_folders: ["lokay-m"], account_name: OWNER },
    }));
    execFileSync(path.join(path.dirname(process.env.SELVARIN_API), "selvarin-indexer"), ["--mode", "full"], {
      env: { ...process.env, KIVREL_DATA_DIR: dataDir, KIVREL_PROFILE: pst, XDG_DATA_HOME: path.join(dataDir, "xdg") },
      stdio: "ignore",
    });
    return startServer(dataDir);
  },
  async test(page) {
    // The brief's year counted from today holds nothing of 2001: the page counts from the newest
    // message and says so.
    await page.goto(BASE + "/project-brief-report");
    const scope = page.locator("#scope-line");
    await scope.waitFor();
    const line = page.locator("#as-of-line");
    assert.match(await line.innerText(), new RegExp("^Counted back from the newest message, " + OLD_DAY.source + " Count back from today$"));
    const threads = Number((await scope.innerText()).match(/^(\d+) threads? /)[1]);
    assert.ok(threads > 10, await scope.innerText());
    assert.ok(await page.locator("#party-register tbody tr", { hasText: OWNER }).count() > 0);
    assert.doesNotMatch(page.url(), /asOf/);
    assert.deepEqual(await seriousViolations(page, page.url(), "#as-of-line"), []);

    // Today's window, asked for: empty, and the line offers the way back.
    await page.locator("#as-of-line button").click();
    await page.locator("#scope-line", { hasText: /^0 threads/ }).waitFor();
    assert.match(page.url(), /asOf=now/);
    assert.match(await line.innerText(), new RegExp("^Counted back from today; the newest message is from " + OLD_DAY.source));
    await page.locator("#as-of-line button", { hasText: "Count back from the newest message" }).click();
    await page.locator("#scope-line", { hasText: new RegExp("^" + threads + " threads") }).waitFor();
    assert.match(page.url(), /asOf=latest/);

    // "All mail" as a window keeps the chosen moment.
    assert.equal(await page.locator("#days-input option[value='36500']").innerText(), "All mail");
    await page.locator("#days-input").selectOption("36500");
    await Promise.all([page.waitForURL(/days=36500/), page.locator("#scope button[type=submit]").click()]);
    await page.locator("#scope-line", { hasText: "all mail" }).waitFor();
    assert.match(page.url(), /asOf=latest/);
    assert.match(await scope.innerText(), /^\d+ threads · \d+ messages · all mail · /);

    // The relationship report of the mailbox's owner likewise.
    await page.goto(BASE + "/relationship-intelligence-report/" + encodeURIComponent(OWNER));
    await page.locator("#thread-history tbody tr").first().waitFor();
    assert.match(await page.locator("#as-of-line").innerText(), new RegExp("^Counted back from the newest message, " + OLD_DAY.source));
    assert.ok(await page.locator("#thread-history tbody tr").count() > 10);
    assert.equal(await page.locator("#days option[value='36500']").innerText(), "All mail");
    await page.locator("#days").selectOption("36500");
    await page.locator(".sub", { hasText: "all mail" }).waitFor();
    assert.match(page.url(), /days=36500/);
    assert.deepEqual(await seriousViolations(page, page.url(), "#thread-history tbody tr"), []);

    // A date of one's own, in the address.
    await page.goto(BASE + "/relationship-intelligence-report/" + encodeURIComponent(OWNER) + "?days=30&asOf=2001-01-31");
    await page.locator("#as-of-line", { hasText: "Counted back from the end of 31 Jan 2001" }).waitFor();
    await page.goto(BASE + "/relationship-intelligence-report/" + encodeURIComponent(OWNER) + "?asOf=soon");
    await page.locator(".error", { hasText: "asOf must be now, latest or a date" }).waitFor();
  },
});
