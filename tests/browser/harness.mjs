// Shared pieces of the browser tests: a generated mailbox snapshot, the real selvarin-api on it,
// and Debian's chromium driven through playwright-core.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const BASE = "http://127.0.0.1:8000";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.error("playwright-core is missing: run scripts/deps.sh (npm install in tests/browser)");
  process.exit(1);
}

export function tempDataDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "kivrel-browser-"));
}

function ts(day, hour) {
  const d = new Date(Date.UTC(2024, 0, 1 + day, hour, 0, 0));
  return d.toISOString().slice(0, 19);
}

function event(id, fields) {
  return {
    id, subject: "", direction: "in", sender: { name: null, address: null }, to: [], cc: [], bcc: [],
    sent_at: null, received_at: null, timestamp: null, attachments: [],
    threading: { message_id: null, in_reply_to: null, references: null, conversation_index: null },
    body_snippet: null, source_mailbox: "analyst@acme.com", ...fields,
  };
}

// A small mailbox: threads linked by each of the three methods, attachments, and filler threads.
export function generatedEvents() {
  const people = [["Anna Meyer", "anna.meyer@acme.com"], ["Ben Novak", "ben.novak@client-corp.de"],
                  ["Clara Rossi", "clara@partner.co.uk"], ["", "dev@mail.net"]];
  const ev = [];
  const who = (i) => ({ name: people[i][0] || null, address: people[i][1] });
  const rcpt = (i) => ({ name: people[i][0], address: people[i][1] });
  // Budget thread: reply by header, a reply to the reply, and one joined by the heuristic.
  ev.push(event("B1", { subject: "Budget Q3 review", sender: who(0), to: [rcpt(1)], cc: [rcpt(2)],
    sent_at: ts(10, 9), timestamp: ts(10, 9), threading: { message_id: "<b1@acme>", in_reply_to: null, references: null, conversation_index: null },
    attachments: [{ filename: "budget_q3_v1.xlsx", size: 48000 }],
    body_snippet: "Please find the draft budget attached. The numbers for the third quarter are still open." }));
  ev.push(event("B2", { subject: "RE: Budget Q3 review", sender: who(1), to: [rcpt(0)],
    sent_at: ts(10, 14), timestamp: ts(10, 14), threading: { message_id: "<b2@client>", in_reply_to: "<b1@acme>", references: null, conversation_index: null },
    body_snippet: "Thanks Anna, the travel line looks high. Can we cut it before Friday?" }));
  ev.push(event("B3", { subject: "RE: Budget Q3 review", sender: who(0), to: [rcpt(1)],
    sent_at: ts(11, 9), timestamp: ts(11, 9), threading: { message_id: "<b3@acme>", in_reply_to: "<b2@client>", references: null, conversation_index: null },
    attachments: [{ filename: "budget_q3_v2.xlsx", size: 49500 }],
    body_snippet: "Updated version with reduced travel budget attached." }));
  ev.push(event("B4", { subject: "Re: Budget Q3 review", sender: who(2), to: [rcpt(0), rcpt(1)],
    sent_at: ts(11, 16), timestamp: ts(11, 16),
    body_snippet: "Agreed from our side, the budget works for us." }));
  // Contract thread linked by conversation index.
  const ci = "01d" + "0".repeat(41);
  ev.push(event("C1", { subject: "Contract renewal", sender: who(2), to: [rcpt(0)],
    sent_at: ts(20, 10), timestamp: ts(20, 10), threading: { message_id: null, in_reply_to: null, references: null, conversation_index: ci },
    body_snippet: "The renewal terms are in the attached contract." , attachments: [{ filename: "contract.pdf", size: 120000 }] }));
  ev.push(event("C2", { subject: "AW: Contract renewal", sender: who(0), to: [rcpt(2)],
    sent_at: ts(21, 10), timestamp: ts(21, 10), threading: { message_id: null, in_reply_to: null, references: null, conversation_index: ci + "0a0b0c0d0e" },
    body_snippet: "Signed contract attached.", attachments: [{ filename: "contract.pdf", size: 121000 }] }));
  for (let i = 0; i < 40; i++) {
    ev.push(event("F" + i, { subject: "Weekly status " + i, sender: who(i % 4), to: [rcpt((i + 1) % 4)],
      sent_at: ts(30 + i, 8), timestamp: ts(30 + i, 8), body_snippet: "Status update number " + i + " with nothing unusual." }));
  }
  return ev;
}

// `indexedAt`, when given, is the time of the one indexing run; the reports take mail dated
// after the last run for misdated.
export function writeSnapshot(dir, events, indexedAt) {
  const doc = { export_metadata: { version: "1.4.4", export_time: indexedAt || "2024-03-01T10:00:00",
    last_incremental_refresh: indexedAt || "2024-03-02T08:30:00", skipped_folders: [] }, events };
  // Plaintext: the server encrypts it in place on its first load.
  fs.writeFileSync(path.join(dir, "kivrel_snapshot.json"), JSON.stringify(doc, null, 2));
}

export async function startServer(dataDir) {
  const exe = process.env.SELVARIN_API;
  if (!exe) throw new Error("SELVARIN_API names the selvarin-api executable");
  const log = fs.openSync(path.join(dataDir, "server.log"), "w");
  const child = spawn(exe, [], { env: { ...process.env, KIVREL_DATA_DIR: dataDir, XDG_DATA_HOME: path.join(dataDir, "xdg") }, stdio: ["ignore", log, log] });
  for (let i = 0; i < 300; i++) {
    try {
      const res = await fetch(BASE + "/health");
      if (res.ok) return child;
    } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill("SIGKILL");
  throw new Error("selvarin-api did not come up: " + fs.readFileSync(path.join(dataDir, "server.log"), "utf8"));
}

export function chromiumPath() {
  return execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

// Waits for the thread list that answers `query`: its count line names the query, and its first
// row carries a match badge (which only rows drawn for a query have) or the list says that no
// thread matches. A list drawn from an earlier answer while the search was pending is never
// taken for it.
export async function waitForThreadList(page, query) {
  await page.waitForFunction((q) => {
    const count = document.getElementById("thread-count");
    if (!count || !count.textContent.includes("“" + q + "”")) return false;
    const first = document.querySelector("#thread-rows .thread");
    if (first) return !!first.querySelector(".badge.match");
    return !!document.querySelector("#thread-list > .empty");
  }, query);
}

// The window sizes the pages are tested at: a small laptop's and the commonest one.
export const WIDTHS = [{ width: 1024, height: 768 }, { width: 1366, height: 768 }];
// The test once at each of them, one after the other, each with a server of its own.
export async function runAtWidths(name, body) {
  for (const viewport of WIDTHS) await run(name + " at " + viewport.width + "x" + viewport.height, { ...body, viewport });
}

// Runs the test body with a page; page errors fail the test; everything is cleaned up.
export async function run(name, body) {
  const dataDir = tempDataDir();
  let server, browser;
  try {
    server = await body.setup?.(dataDir) ?? null;
    browser = await launch();
    // A context of its own: the accessibility check needs one.
    const context = await browser.newContext(body.viewport ? { viewport: body.viewport } : {});
    // Waits sized for a loaded two-core machine running the sanitizer build.
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await body.test(page, dataDir);
    if (errors.length) throw new Error("page errors: " + errors.join("; "));
    console.log("PASS " + name);
  } catch (e) {
    console.error("FAIL " + name + ": " + (e && e.stack || e));
    try { console.error(fs.readFileSync(path.join(dataDir, "server.log"), "utf8").slice(-3000)); } catch (x) {}
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    if (server) {
      // Wait for it to go, so a following run can take the port.
      const gone = server.exitCode !== null || server.signalCode !== null
        ? Promise.resolve() : new Promise((r) => server.once("exit", r));
      server.kill("SIGTERM");
      await gone;
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}
