// The launcher's run as a user sees it: the progress page follows the indexing run to its end,
// moves to the main interface, and a search finds a known thread.
// Usage: node launcher_e2e.mjs <progress url> <search term> <thread subject> <message count>
import assert from "node:assert/strict";
import { launch, waitForThreadList } from "./harness.mjs";

const [progressUrl, term, subject, messages] = process.argv.slice(2);
const browser = await launch();
try {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(progressUrl);
  await page.waitForURL((u) => new URL(u).pathname === "/", { timeout: 60000 });
  await page.locator("#status").waitFor();
  await page.locator("#search").fill(term);
  await waitForThreadList(page, term);
  const thread = page.locator(".thread", { hasText: subject }).first();
  await thread.waitFor();
  assert.match(await thread.innerText(), new RegExp(`${messages} msgs`));
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  console.log("PASS launcher end to end");
} catch (e) {
  console.error("FAIL launcher end to end: " + (e && e.stack || e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
