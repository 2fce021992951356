// Times the main page in headless Chromium on an indexed mailbox (bench/browser/run.sh prepares
// it and starts this in a network namespace of its own): how long after the server's answer a
// common word's results show, the list's CSV export of a 1,000-thread page, a 200-message tree
// opened from a direct link, and the mailbox owner's relationship report page until its content
// shows. Prints one line per figure, the median of --runs runs.
//   node browser_bench.mjs --data DIR --profile FILE --bin-dir DIR [--runs 5] [--contact ADDRESS]
//                          [--only report]
import { BASE, launch, startServer } from "../../tests/browser/harness.mjs";

const args = Object.fromEntries(process.argv.slice(2).join(" ").split(/\s*--/).filter(Boolean).map((a) => a.split(/\s+/)));
for (const k of ["data", "profile", "bin-dir"]) if (!args[k]) { console.error("missing --" + k); process.exit(2); }
const RUNS = Number(args.runs || 5);
// The generated mailbox's owner unless --contact names another.
const CONTACT = args.contact || "alex.morgan@riverbend-legal.example";
process.env.SELVARIN_API = args["bin-dir"] + "/selvarin-api";
process.env.KIVREL_PROFILE = args.profile;

const median = (v) => { const s = v.slice().sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const report = (label, v) => console.log(label.padEnd(58) + median(v).toFixed(0).padStart(7) + " ms   (runs: " + v.map((x) => x.toFixed(0)).join(", ") + ")");

// The later end of the page's answers whose address holds one of `parts`.
const answered = (parts) => Math.max(...performance.getEntriesByType("resource")
  .filter((e) => parts.some((p) => e.name.includes(p))).map((e) => e.responseEnd));

async function main() {
  const server = await startServer(args.data);
  const browser = await launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 }, acceptDownloads: true });
    context.setDefaultTimeout(120000);
    const page = await context.newPage();
    // --only report times the relationship report alone.
    if (args.only !== "report") {
      await page.goto(BASE + "/");
      await page.waitForSelector("#thread-rows .thread");
      const { word, chain, events } = await page.evaluate(async () => {
        const meta = await Kivrel.api("/meta");
        let word = "";
        for (const w of ["please", "attached", "thanks", "meeting", "re"]) {
          const { body } = await Kivrel.api("/threads?q=" + w + "&syntax=extended");
          if (Array.isArray(body) && body.length >= 1000) { word = w; break; }
        }
        const { body } = await Kivrel.api("/threads?q=longchain&syntax=extended");
        return { word, chain: body && body[0] ? { id: body[0].threadId, n: body[0].messageCount } : null, events: meta.body.eventCount };
      });
      console.log(`[browser] ${events} messages; common word "${word}"; long thread of ${chain && chain.n} messages`);
      if (!word || !chain) throw new Error("the mailbox has no common word or no long thread");

      const shown = [], drawn = [], csv = [];
      for (let i = 0; i < RUNS; i++) {
        await page.goto(BASE + "/");
        await page.waitForSelector("#thread-rows .thread");
        await page.evaluate(() => { performance.setResourceTimingBufferSize(100000); performance.clearResourceTimings(); });
        await page.fill("#search", word);
        await page.press("#search", "Enter");
        // Polled each frame: the first frame that holds the answer's rows.
        const first = await (await page.waitForFunction((q) => {
          const c = document.getElementById("thread-count");
          return c && c.textContent.includes("“" + q + "”") && document.querySelector("#thread-rows .thread .badge.match") ? performance.now() : false;
        }, word, { polling: "raf" })).jsonValue();
        const all = await (await page.waitForFunction(() => {
          const rows = document.querySelectorAll("#thread-rows .thread").length;
          return rows >= 1000 ? performance.now() : false;
        }, null, { polling: "raf" })).jsonValue();
        const answer = await page.evaluate(answered, ["/threads?q=", "/thread-facets?q="]);
        shown.push(first - answer);
        drawn.push(all - answer);
        const button = page.locator("#thread-count button", { hasText: "Export CSV" });
        const t0 = Date.now();
        const [download] = await Promise.all([page.waitForEvent("download"), button.click()]);
        csv.push(Date.now() - t0);
        await download.delete();
      }
      report(`results of "${word}" shown, after the answer`, shown);
      report(`all 1000 threads drawn, after the answer`, drawn);
      report(`CSV of the 1000-thread page, click to file`, csv);

      const tree = [], treeAfter = [];
      for (let i = 0; i < RUNS; i++) {
        await page.goto("about:blank");
        await page.goto(BASE + "/?thread=" + encodeURIComponent(chain.id));
        const at = await (await page.waitForFunction((n) =>
          document.querySelectorAll("#thread-tree [role=treeitem]").length >= n ? performance.now() : false, chain.n, { polling: "raf" })).jsonValue();
        tree.push(at);
        treeAfter.push(at - await page.evaluate(answered, ["/threads/"]));
      }
      report(`${chain.n}-message tree from a direct link, from navigation`, tree);
      report(`${chain.n}-message tree, after its answer`, treeAfter);

    }

    // The owner is in nearly every thread: the largest relationship report there is. Its first
    // run is the first report of the load.
    const shownReport = [], reportAfter = [];
    for (let i = 0; i < RUNS; i++) {
      await page.goto("about:blank");
      await page.goto(BASE + "/relationship-intelligence-report/" + encodeURIComponent(CONTACT));
      // Shown: the frame after the one that first holds the content has begun, so that one's
      // layout and paint, most of the page's own work, are done.
      const at = await page.evaluate(() => new Promise((resolve) => {
        const ready = () => document.querySelector("#report h1") && document.querySelector("#thread-history tbody tr");
        const tick = () => requestAnimationFrame(ready() ? () => resolve(performance.now()) : tick);
        tick();
      }));
      shownReport.push(at);
      reportAfter.push(at - await page.evaluate(answered, ["/relationship-intelligence/"]));
    }
    report(`relationship report of the owner shown, from navigation`, shownReport);
    report(`relationship report of the owner, after its answer`, reportAfter);
  } finally {
    await browser.close();
    const gone = new Promise((r) => server.once("exit", r));
    server.kill("SIGTERM");
    await gone;
  }
}
main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });
