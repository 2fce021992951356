// The setup server's pages against the real selvarin-setup: the prerequisites page and its
// re-check, the agreement page, and the wizard driven with the keyboard through to the save and
// the move to the main server; each page is checked for accessibility.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { launch } from "./harness.mjs";

const SETUP = "http://127.0.0.1:9000";

function writeMessage(folder, name, subject) {
  for (const sub of ["cur", "new", "tmp"]) fs.mkdirSync(path.join(folder, sub), { recursive: true });
  fs.writeFileSync(path.join(folder, "cur", name + ":2,S"),
    `From: Ada <ada@example.org>\nTo: me@example.org\nSubject: ${subject}\n` +
    `Date: Wed, 01 May 2024 09:00:00 +0000\nMessage-ID: <${name}@example.org>\n\nHello.\n`);
}

function writeMaildir(root) {
  for (let i = 0; i < 3; i++) writeMessage(root, "in" + i, "Inbox mail " + i);
  for (let i = 0; i < 2; i++) writeMessage(path.join(root, ".Sent"), "out" + i, "Sent mail " + i);
  writeMessage(path.join(root, ".Projects"), "p0", "Project mail");
  writeMessage(path.join(root, ".Projects.Acme"), "a0", "Acme mail");
  writeMessage(path.join(root, ".Archive"), "r0", "Archived mail");
  writeMessage(path.join(root, ".Projects.Sent"), "ps0", "Project sent mail");
}

async function startSetup(dir, mailbox) {
  const exe = process.env.SELVARIN_SETUP;
  if (!exe) throw new Error("SELVARIN_SETUP names the selvarin-setup executable");
  const log = fs.openSync(path.join(dir, "setup.log"), "w");
  const child = spawn(exe, [], {
    cwd: dir, stdio: ["ignore", log, log],
    env: { ...process.env, KIVREL_DATA_DIR: path.join(dir, "data"), KIVREL_PROFILE: mailbox,
           XDG_DATA_HOME: path.join(dir, "xdg"), HOME: dir },
  });
  for (let i = 0; i < 300; i++) {
    try { if ((await fetch(SETUP + "/api/setup/main-ready")).ok) return child; } catch (e) { /* not up */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill("SIGKILL");
  throw new Error("selvarin-setup did not come up: " + fs.readFileSync(path.join(dir, "setup.log"), "utf8"));
}

function config(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, "data", "config.json"), "utf8"));
}

async function seriousViolations(page, where) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", "));
  assert.deepEqual(bad, [], "accessibility of " + where);
}

// A page that records its own window.close() instead of closing.
async function newPage(browser, errors) {
  const context = await browser.newContext();
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  await page.addInitScript(() => { window.close = () => { window.__closed = true; }; });
  page.on("pageerror", (e) => errors.push(String(e)));
  return page;
}

async function press(page, selector, key) {
  await page.locator(selector).focus();
  await page.keyboard.press(key);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kivrel-setup-pages-"));
const mailbox = path.join(dir, "Maildir");
let server, browser, mainStub;
const errors = [];
try {
  server = await startSetup(dir, mailbox);
  browser = await launch();

  // Prerequisites page: the mailbox is missing, then appears and a re-check passes.
  const gate = await newPage(browser, errors);
  await gate.goto(SETUP + "/prereqs-failed");
  await gate.locator(".check-item", { hasText: "Microsoft Outlook (classic desktop)" }).waitFor();
  assert.equal(await gate.locator(".check-item").count(), 5);
  assert.match(await gate.locator(".check-item", { hasText: "Local mailbox file" }).innerText(),
    /✗[\s\S]*No local \.pst or \.ost file detected/);
  assert.match(await gate.locator(".check-item", { hasText: "Microsoft Outlook" }).innerText(),
    /Outlook is not currently open/);
  assert.equal(await gate.locator("#recheck").innerText(), "Re-check prerequisites");
  assert.equal(config(dir).prereqs_passed, false);
  await seriousViolations(gate, "the prerequisites page");
  writeMaildir(mailbox);
  await press(gate, "#recheck", "Enter");
  await gate.locator("#passed").waitFor({ state: "visible" });
  assert.ok(await gate.locator("#checks").isHidden());
  assert.ok(await gate.locator("#recheck").isHidden());
  assert.equal(config(dir).prereqs_passed, true);
  await gate.waitForFunction(() => window.__closed === true, null, { timeout: 3000 });

  // Agreement page: the box enables the button; the accept is recorded; the tab closes itself.
  const eula = await newPage(browser, errors);
  await eula.goto(SETUP + "/eula");
  assert.match(await eula.locator(".eula-box").innerText(), /evaluation/);
  assert.ok(await eula.locator("#continue").isDisabled());
  await seriousViolations(eula, "the agreement page");
  await press(eula, "#agree", "Space");
  assert.ok(await eula.locator("#continue").isEnabled());
  await press(eula, "#agree", "Space");
  assert.ok(await eula.locator("#continue").isDisabled());
  await press(eula, "#agree", "Space");
  await press(eula, "#continue", "Enter");
  await eula.locator("#continue", { hasText: "✓ Agreement accepted" }).waitFor();
  assert.equal(await eula.locator("#feedback").innerText(), "Selvarin will continue shortly…");
  assert.equal(config(dir).eula_accepted, true);
  await eula.waitForFunction(() => window.__closed === true, null, { timeout: 3000 });

  // The wizard, with the keyboard alone.
  const wiz = await newPage(browser, errors);
  await wiz.goto(SETUP + "/");
  await wiz.locator("#status", { hasText: "System check passed" }).waitFor();
  assert.match(await wiz.locator("#source").innerText(), /KIVREL_PROFILE/);
  assert.match(await wiz.locator("#source").innerText(), /Maildir \(maildir\)/);
  await seriousViolations(wiz, "the wizard's system check");
  await press(wiz, "#check-next", "Enter");
  await wiz.locator("#accounts label.choice").first().waitFor();
  assert.match(await wiz.locator("#accounts").innerText(), /3 in the Inbox · 2 sent/);
  assert.match(await wiz.locator("#accounts").innerText(), new RegExp("Reads " + mailbox));
  assert.equal(await wiz.evaluate(() => document.activeElement.id), "h-mailbox");
  const accountName = await wiz.locator("#accounts strong").first().innerText();
  await seriousViolations(wiz, "the wizard's mailbox step");
  await press(wiz, "#mailbox-next", "Enter");
  await wiz.locator("#status", { hasText: "Tick the folders" }).waitFor();
  const box = (p) => wiz.locator(`#tree input[value="${p}"]`);
  assert.ok(await box("Inbox").isChecked());
  assert.ok(await box("Sent").isChecked());
  assert.ok(!(await box("Archive").isChecked()));
  // Sent folders are found below the top level too, and a parent counts its subfolders' mail.
  assert.ok(await box("Projects/Sent").isChecked());
  assert.match(await wiz.locator("#tree").innerText(), /Inbox\s*\(3\)/);
  assert.match(await wiz.locator("#tree").innerText(), /Projects\s*\(3\)/);
  assert.match(await wiz.locator("#mailbox-span").innerText(), /holds 9 messages, from 1 May 2024 to 1 May 2024/);
  // Collapse and expand with the keyboard.
  const toggle = wiz.locator("#tree .toggle").first();
  await press(wiz, "#collapse-all", "Enter");
  assert.ok(await box("Projects/Acme").isHidden());
  await press(wiz, "#expand-all", "Enter");
  assert.ok(await box("Projects/Acme").isVisible());
  assert.equal(await toggle.getAttribute("aria-expanded"), "true");
  await seriousViolations(wiz, "the wizard's folder tree");
  await box("Sent").focus();
  await wiz.keyboard.press("Space");
  await box("Projects/Sent").focus();
  await wiz.keyboard.press("Space");
  await box("Projects/Acme").focus();
  await wiz.keyboard.press("Space");
  assert.equal(await wiz.locator("#folder-count").innerText(), "2 folders ticked.");
  await press(wiz, "#folders-next", "Enter");
  // The default range would leave every message out, and the summary says so.
  await press(wiz, "#range-next", "Enter");
  assert.equal(await wiz.locator("#coverage").innerText(), "0 of 4 messages are in the last 6 months: the others are not indexed.");
  await press(wiz, "#summary-back", "Enter");
  // A range counted back from the newest message keeps them all.
  await wiz.getByLabel("Half a year up to 1 May 2024").focus();
  await wiz.keyboard.press("Space");
  await press(wiz, "#range-next", "Enter");
  assert.equal(await wiz.locator("#coverage").count(), 0);
  await press(wiz, "#summary-back", "Enter");
  await wiz.getByLabel("All mail").focus();
  await wiz.keyboard.press("Space");
  await wiz.getByLabel("No limit").focus();
  await wiz.keyboard.press("Space");
  await seriousViolations(wiz, "the wizard's time range");
  await press(wiz, "#range-next", "Enter");
  const summary = await wiz.locator("#summary").innerText();
  assert.match(summary, /All mail/);
  assert.match(summary, /No limit/);
  assert.match(summary, /Inbox, Projects\/Acme/);
  // The owner's address the reports will use, found in the Sent mail; the user may type another.
  const found = /^[^\s@]+@[^\s@]+$/.test(accountName) ? accountName.toLowerCase() : "";
  assert.equal(await wiz.locator("#owner").inputValue(), found);
  await wiz.locator("#owner").fill("Owner@Example.org");
  await seriousViolations(wiz, "the wizard's summary");

  // A stand-in main server on 8000, for the move once the launcher signals.
  mainStub = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!DOCTYPE html><title>main</title><p id='main'>main interface</p>");
  }).listen(8000, "127.0.0.1");
  await press(wiz, "#save", "Enter");
  await wiz.locator("#status", { hasText: "Saved." }).waitFor();
  const saved = config(dir);
  assert.equal(saved.first_run_complete, true);
  assert.deepEqual(saved.mailbox.selected_folders, ["Inbox", "Projects/Acme"]);
  assert.deepEqual(saved.mailbox.folders, ["Inbox", "Acme"]);
  assert.equal(saved.mailbox.account_name, accountName);
  assert.equal(saved.mailbox.owner_address, "owner@example.org");
  assert.equal(saved.indexing.time_range_days, 36500);
  assert.equal(saved.indexing.max_items_per_folder, 999999);
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(new URL(wiz.url()).port, "9000", "no move before the signal");
  await fetch(SETUP + "/api/setup/signal-main-ready", { method: "POST" });
  await wiz.waitForURL("http://127.0.0.1:8000/", { timeout: 10000 });
  await wiz.locator("#main").waitFor();

  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  console.log("PASS setup pages");
} catch (e) {
  console.error("FAIL setup pages: " + (e && e.stack || e));
  try { console.error(fs.readFileSync(path.join(dir, "setup.log"), "utf8").slice(-3000)); } catch (x) { /* none */ }
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (server) server.kill("SIGTERM");
  if (mainStub) mainStub.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
