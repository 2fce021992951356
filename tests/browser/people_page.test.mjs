// People in the pages: the party register shows one row per person with the addresses it holds,
// a click opens that person's relationship report with every address counted, and the settings
// drawer lists each merge with its evidence, undoes one, and saves the owner and the user's own
// merge list, which every report then applies. Accessibility of the drawer and the reports.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, startServer, writeSnapshot, runAtWidths } from "./harness.mjs";
import { seriousViolations } from "./report_fixture.mjs";

function daysAgo(days) {
  return new Date(Date.now() - days * 86400000 - 3600000).toISOString().slice(0, 19);
}

const DN = "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ME";
const NOTES = "IMCEANOTES-ann+40client+2Ecom+40ORG@org.example";

function event(id, parent, days, sender, to, direction = "in") {
  return {
    id, subject: parent ? "RE: Budget" : "Budget", direction, sender, to, cc: [], bcc: [],
    sent_at: daysAgo(days), received_at: null, timestamp: daysAgo(days), attachments: [],
    threading: { message_id: "<" + id + "@p>", in_reply_to: parent ? "<" + parent + "@p>" : null, references: null, conversation_index: null },
    body_snippet: "About the budget.", source_mailbox: "me@org.example",
  };
}

// The owner writes from her Sent folder under an Exchange DN; Ann writes plainly, through a
// Notes gateway and, once, from a second address.
function peopleEvents() {
  const me = { name: "Me", address: DN }, ann = { name: "Ann", address: "ann@client.com" };
  const notes = { name: "Ann", address: NOTES }, home = { name: "Ann", address: "ann@home.org" };
  const owner = { name: "Me", address: "me@org.example" };
  return [
    event("P1", null, 20, ann, [owner]),
    event("P2", "P1", 15, me, [notes], "out"),
    event("P3", "P2", 12, notes, [me]),
    event("P4", "P3", 10, me, [ann], "out"),
    { ...event("Q1", null, 3, home, [owner]), subject: "Lunch" },
  ];
}

await runAtWidths("people in the reports and the settings", {
  async setup(dataDir) {
    writeSnapshot(dataDir, peopleEvents());
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ mailbox: { account_name: "me@org.example" } }));
    return startServer(dataDir);
  },
  async test(page) {
    // The party register: the owner is one row, Ann's gateway form is counted as Ann.
    await page.goto(BASE + "/");
    const [brief] = await Promise.all([page.context().waitForEvent("page"),
      page.evaluate(() => window.open("/project-brief-report", "_blank"))]);
    await brief.waitForLoadState();
    const rows = brief.locator("#party-register tbody tr");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);
    const ownerRow = rows.filter({ hasText: "me@org.example" });
    assert.match(await ownerRow.innerText(), /Also: \/o=org\/ou=site\/cn=recipients\/cn=me/);
    assert.match(await brief.locator("#open-items").innerText(), /Open items \(1\)/);
    assert.deepEqual(await seriousViolations(brief, brief.url(), "#party-register tbody tr"), []);

    // A click on a person opens the person's report, every address counted.
    const annRow = rows.filter({ hasText: "ann@client.com" });
    const [report] = await Promise.all([brief.context().waitForEvent("page").catch(() => null),
      annRow.locator("a").first().click()]);
    const rel = report || brief;
    await rel.waitForLoadState();
    await rel.locator("#thread-history").waitFor();
    assert.match(decodeURIComponent(rel.url()), /\/relationship-intelligence-report\/ann@client\.com/);
    assert.match(await rel.locator("section.card").innerText(), /also imceanotes-ann\+40client\+2ecom\+40org@org\.example/);
    assert.match(await rel.locator("section.card").innerText(), /Sent by contact\s*2/);
    if (report) await report.close();

    // The settings drawer: the owner in use, each merge with its evidence.
    await page.locator("#settings-btn").click();
    const merges = page.locator("#people-merges li");
    await merges.filter({ hasText: "→" }).first().waitFor();
    assert.equal(await page.locator("#set-owner").inputValue(), "me@org.example");
    assert.match(await page.locator("#owner-source").innerText(), /mailbox's name/);
    assert.equal(await merges.count(), 2);
    assert.match(await merges.nth(0).innerText(), /owner's own form/);
    assert.match(await merges.nth(1).innerText(), /gateway form: The gateway form .* wraps ann@client\.com/);
    const violations = await (async () => {
      const { AxeBuilder } = await import("@axe-core/playwright");
      const result = await new AxeBuilder({ page }).include("#settings-drawer").analyze();
      return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id);
    })();
    assert.deepEqual(violations, []);

    // Undo the gateway merge, then join Ann's two addresses by hand and save.
    await merges.nth(1).locator("button", { hasText: "Undo" }).click();
    await page.locator("#people-unmerged li", { hasText: "kept apart" }).waitFor();
    assert.equal(await page.locator("#people-merges li").filter({ hasText: "→" }).count(), 1);
    await page.locator("#people-unmerged button").click();
    await page.locator("#people-merges li").filter({ hasText: "→" }).nth(1).waitFor();
    await page.locator("#set-merges").fill("ann@client.com, Ann@Home.org");
    await page.locator("#settings-save").click();
    await page.locator("#settings-result", { hasText: "Settings saved" }).waitFor();
    assert.match(await page.locator("#people-merges").innerText(), /ann@home\.org → ann@client\.com \(your merge list/);

    // Every report applies the user's list.
    const data = await page.evaluate(async () => {
      const get = async (p) => (await fetch(p, { headers: { "X-KIVREL-Token": window.KIVREL_TOKEN } })).json();
      return { brief: await get("/project-brief"), rel: await get("/relationship-intelligence/ann@home.org") };
    });
    assert.equal(data.brief.partyRegister.length, 2);
    assert.equal(data.rel.summary.totalThreads, 2);
  },
});
