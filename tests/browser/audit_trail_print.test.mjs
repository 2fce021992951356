// The audit trail on paper: a 200-message thread printed to PDF on A4 and US Letter has a number
// and a running head on every page, the report's head and its first messages on the first page,
// the full thread id once, times with their zone, names that wrap as names, and fewer than 40
// pages.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { BASE, run, startServer, writeSnapshot } from "./harness.mjs";
import { pdfPages, squeeze } from "./pdf_text.mjs";

const MESSAGES = 200;
// Ids as long as some mail programs make them.
const idOf = (i) => "AAAAAABkZmY0NjI3LWFlYzEtNDk2Ny1iNjhjLTc2ZTQ3YjRiMzQ2NQBGAAAAAAC7" + String(i).padStart(4, "0") + "x".repeat(82);
const RLO = "\u202e";
const PEOPLE = [
  ["Paul Averylongsurname-Hyphenated", "paul.averyveryverylongmailboxname@subsidiary.example-holdings.com"],
  ["Quentin Lengthy", "quentin@example-holdings.com"],
  ["Małgorzata Wójcik-Szczepańska", "m.wojcik@firma.example.pl"],
  ["Eve " + RLO + "gnp.exe", "eve@evil.example"],
];
const person = (i) => ({ name: PEOPLE[i % PEOPLE.length][0], address: PEOPLE[i % PEOPLE.length][1] });

// A long review: each message answers the one before (some joined by the heuristic only), to
// three people and one copy, with a full stored text of 500 characters.
function review() {
  const out = [];
  for (let i = 0; i < MESSAGES; i++) {
    const when = new Date(Date.UTC(2024, 2, 1, 8) + i * 5400000).toISOString().slice(0, 19);
    const text = ("Message " + (i + 1) + " of the review. " + "The figures for the second phase are attached and the open points are listed below. ".repeat(8)).slice(0, 500);
    out.push({
      id: idOf(i), subject: (i ? "RE: " : "") + "Phase two review of the harbour contract", direction: i % 3 ? "in" : "out",
      sender: person(i), to: [person(i + 1), person(i + 2), { name: "Legal Department Distribution List", address: "legal-department-distribution@example-holdings.com" }],
      cc: [person(i + 3)], bcc: [], sent_at: when, received_at: when, timestamp: when,
      attachments: i % 20 === 5 ? [{ filename: "phase2_figures_v" + i + ".xlsx", size: 48000 + i }] : [],
      threading: { message_id: "<r" + i + "@x>", in_reply_to: i && i % 25 ? "<r" + (i - 1) + "@x>" : null, references: null, conversation_index: null },
      body_snippet: text, source_mailbox: "analyst@acme.com",
    });
  }
  return out;
}

await run("audit trail print", {
  async setup(dataDir) {
    writeSnapshot(dataDir, review());
    fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ mailbox: { account_name: "analyst@acme.com" } }));
    return startServer(dataDir);
  },
  async test(page) {
    const id = idOf(0);
    // The report is opened after the main window, which has seen the mailbox's name.
    await page.goto(BASE + "/");
    await page.locator("#status", { hasText: "analyst@acme.com" }).waitFor();
    await page.goto(BASE + "/audit-trail-report/" + encodeURIComponent(id));
    await page.locator("#messages tbody tr.msg").nth(MESSAGES - 1).waitFor();
    const zone = await page.evaluate(() => new Intl.DateTimeFormat(undefined, { timeZoneName: "short" })
      .formatToParts(new Date(2024, 2, 1)).find((p) => p.type === "timeZoneName").value);
    assert.equal(await page.locator("#messages tbody tr.msg").count(), MESSAGES, "every message is in the report");
    assert.ok((await page.locator("#messages tbody tr.msg td.when").first().innerText()).includes(zone), "times name their zone " + zone);
    const shortId = id.slice(0, 12) + "…" + id.slice(-8);
    assert.match(await page.locator(".meta").innerText(), new RegExp("Thread\\s+" + shortId, "i"));

    // A direction override in a name turns nothing beside it.
    const order = await page.evaluate(() => {
      const bdi = [...document.querySelectorAll("#messages .rcpt bdi")].find((b) => b.textContent.includes("\u202e") && b.nextSibling);
      const after = bdi.nextSibling.nextSibling;  // the ", " and then the next person
      const r = document.createRange();
      const first = (n) => { r.setStart(n.firstChild, 0); r.setEnd(n.firstChild, 1); return r.getBoundingClientRect().left; };
      const last = (n) => { const t = n.firstChild; r.setStart(t, t.length - 1); r.setEnd(t, t.length); return r.getBoundingClientRect().left; };
      return { text: after.textContent, ltr: first(after) < last(after) };
    });
    assert.ok(order.ltr, "the name after the override reads left to right: " + order.text);

    // On paper, at A4's width, a name breaks between its words (at blanks and hyphens), never
    // inside one.
    await page.setViewportSize({ width: 703, height: 1000 });
    await page.emulateMedia({ media: "print" });
    const broken = await page.locator("#messages .who").evaluateAll((els) => els.filter((e) =>
      Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)) > e.textContent.split(/[\s-]+/).length)
      .map((e) => e.textContent));
    assert.deepEqual([...new Set(broken)], [], "names broken inside a word");

    for (const format of ["A4", "Letter"]) {
      const pdf = await page.pdf({ format });
      const pages = pdfPages(pdf);
      const n = pages.length;
      assert.equal((pdf.toString("latin1").match(/\/Type\s*\/Page\b/g) || []).length, n, format + ": the page tree holds every page");
      assert.ok(n < 40, format + ": " + n + " pages");
      pages.forEach((text, i) => {
        const t = squeeze(text);
        assert.ok(t.includes(squeeze("Page " + (i + 1) + " of " + n)), format + " page " + (i + 1) + " has no number: " + text.slice(0, 200));
        for (const head of ["Phase two review of the harbour contract", "Thread " + shortId, "analyst@acme.com", "printed"]) {
          assert.ok(t.includes(squeeze(head)), format + " page " + (i + 1) + " has no running head " + JSON.stringify(head));
        }
      });
      // The first page: the report's head and its first messages.
      const first = squeeze(pages[0]);
      for (const want of ["Phase two review of the harbour contract", "Messages in time order", "Message 1 of the review", "Message 2 of the review", "Message 3 of the review"]) {
        assert.ok(first.includes(squeeze(want)), format + ": the first page lacks " + JSON.stringify(want));
      }
      assert.equal(pages.map(squeeze).join("").split(squeeze(id)).length - 1, 1, format + ": the full thread id is printed once");
      assert.ok(pages.some((p) => squeeze(p).includes(squeeze("Message " + MESSAGES + " of the review"))), format + ": the last message is printed");
    }
    await page.emulateMedia({ media: "screen" });
  },
});
