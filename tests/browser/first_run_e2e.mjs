// A first run as a new user meets it: the agreement page, the wizard (two folders, one year),
// the progress page and the main page holding the mail of just those folders.
// Usage: node first_run_e2e.mjs (KIVREL_MAIN_PORT: the port the main server is to take, 8000)
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { AxeBuilder } from "@axe-core/playwright";
import { launch, waitForThreadList } from "./harness.mjs";

const SETUP = "http://127.0.0.1:9000";
const MAIN_PORT = process.env.KIVREL_MAIN_PORT || "8000";

async function waitForPage(url) {
  for (let i = 0; i < 1200; i++) {
    try { if ((await fetch(url)).ok) return; } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(url + " never answered");
}

async function noSeriousViolations(page, where) {
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id);
  assert.deepEqual(bad, [], "accessibility of " + where);
}

async function search(page, term) {
  await page.locator("#search").fill(term);
  await waitForThreadList(page, term);
  return page.locator(".thread").count();
}

const browser = await launch();
const errors = [];
try {
  const context = await browser.newContext();
  // A busy machine runs the debug build slowly; the steps themselves take seconds.
  context.setDefaultTimeout(90000);
  await waitForPage(SETUP + "/eula");
  const eula = await context.newPage();
  eula.on("pageerror", (e) => errors.push(String(e)));
  await eula.goto(SETUP + "/eula");
  await noSeriousViolations(eula, "the agreement page");
  await eula.locator("#agree").check();
  await eula.locator("#continue").click();
  await eula.locator("#continue", { hasText: "✓ Agreement accepted" }).waitFor();

  // The launcher opens the wizard once it has seen the acceptance (it looks every 2 s): a user
  // meets the wizard then, not before. KIVREL_OPENED_LOG lists what the launcher opened.
  const openedLog = process.env.KIVREL_OPENED_LOG;
  if (openedLog) {
    const wizardOpened = () => existsSync(openedLog) && readFileSync(openedLog, "utf8").includes(SETUP + "/\n");
    for (let i = 0; !wizardOpened(); i++) {
      if (i > 600) throw new Error("the launcher never opened the wizard");
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(SETUP + "/");
  await page.locator("#status", { hasText: "System check passed" }).waitFor();
  await page.locator("#check-next").click();
  await page.locator("#accounts input[type=radio]:checked").waitFor();
  await page.locator("#mailbox-next").click();
  await page.locator("#status", { hasText: "Tick the folders" }).waitFor();
  await noSeriousViolations(page, "the wizard");
  await page.locator('#tree input[value="Sent"]').uncheck();
  await page.locator('#tree input[value="Projects"]').check();
  await page.locator("#folders-next").click();
  await page.getByLabel("1 year").check();
  await page.locator("#range-next").click();
  assert.match(await page.locator("#summary").innerText(), /Inbox, Projects/);
  await page.locator("#save").click();

  // The launcher stops the setup server for the first index; the page follows to the port the
  // main server took.
  await page.waitForURL((u) => new URL(u).port === MAIN_PORT, { timeout: 60000 });
  await page.waitForURL((u) => new URL(u).port === MAIN_PORT && new URL(u).pathname === "/",
                        { timeout: 120000 });
  await page.locator("#status").waitFor();
  assert.equal(await search(page, "zephyr"), 1, "the recent Projects message");
  assert.match(await page.locator(".thread").first().innerText(), /Zephyr kickoff/);
  assert.equal(await search(page, "crane"), 1, "the Inbox");
  assert.equal(await search(page, "memo"), 0, "Sent was not chosen");
  assert.equal(await search(page, "ledger"), 0, "Archive was not chosen");
  assert.equal(await search(page, "ancient"), 0, "older than the year chosen");
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  console.log("PASS first run end to end");
} catch (e) {
  console.error("FAIL first run end to end: " + (e && e.stack || e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
