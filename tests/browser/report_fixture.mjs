// Shared pieces of the report page tests: a recent thread on top of the generated mailbox (the
// reports look back from today), the owner's configuration, and the accessibility check.
import fs from "node:fs";
import path from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { generatedEvents, writeSnapshot } from "./harness.mjs";

// An hour more than `days` whole days ago, so the days since it count exactly `days`.
function daysAgo(days) {
  return new Date(Date.now() - days * 86400000 - 3600000).toISOString().slice(0, 19);
}

function recentEvent(id, fields) {
  return {
    id, subject: "", direction: "in", sender: { name: null, address: null }, to: [], cc: [], bcc: [],
    sent_at: null, received_at: null, timestamp: null, attachments: [],
    threading: { message_id: "<" + id + "@r>", in_reply_to: null, references: null, conversation_index: null },
    body_snippet: null, source_mailbox: "analyst@acme.com", ...fields,
  };
}

// A budget sign-off the owner (analyst@acme.com) is waiting on, with Anna and Ben, and a
// hostile subject to show that mail text stays text.
export function reportEvents() {
  const ev = generatedEvents();
  const anna = { name: "Anna Meyer", address: "anna.meyer@acme.com" };
  const ben = { name: "Ben Novak", address: "ben.novak@client-corp.de" };
  const owner = { name: "Analyst", address: "analyst@acme.com" };
  const reply = (id, parent, fields) => recentEvent(id, { ...fields,
    threading: { message_id: "<" + id + "@r>", in_reply_to: "<" + parent + "@r>", references: null, conversation_index: null } });
  ev.push(recentEvent("S1", { subject: "Budget sign-off <img src=x onerror=\"window.__pwned=1\">", sender: anna, to: [ben, owner],
    timestamp: daysAgo(40), sent_at: daysAgo(40), attachments: [{ filename: "signoff_v1.pdf", size: 2048 }],
    body_snippet: "Draft sign-off attached." }));
  ev.push(reply("S2", "S1", { subject: "RE: Budget sign-off", sender: ben, to: [anna], cc: [owner],
    timestamp: daysAgo(20), sent_at: daysAgo(20), attachments: [{ filename: "signoff_v2.pdf", size: 2100 }],
    body_snippet: "Our comments are in v2." }));
  ev.push(reply("S3", "S2", { subject: "RE: Budget sign-off", sender: owner, to: [ben], cc: [anna],
    timestamp: daysAgo(6), sent_at: daysAgo(6), body_snippet: "Ben, can you confirm the final figures?" }));
  return ev;
}

export function writeReportData(dataDir) {
  // Indexed just now, as the recent mail needs.
  writeSnapshot(dataDir, reportEvents(), daysAgo(0));
  fs.writeFileSync(path.join(dataDir, "config.json"), JSON.stringify({ mailbox: { account_name: "analyst@acme.com" } }));
}

// Serious or critical accessibility violations of the page at `url` once `ready` shows, checked
// in a context of its own.
export async function seriousViolations(page, url, ready) {
  const context = await page.context().browser().newContext();
  try {
    const fresh = await context.newPage();
    await fresh.goto(url);
    await fresh.locator(ready).first().waitFor();
    const result = await new AxeBuilder({ page: fresh }).analyze();
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", "));
  } finally {
    await context.close();
  }
}
