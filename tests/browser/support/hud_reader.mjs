// Reads the HUD page as a user sees it: opens /hud of the running Tarnwick in headless Chromium and prints one JSON
// line {cls, label, hint, shown} whenever what the page shows changes, until its standard input closes. The first
// line is {"ready": true}, printed once the page follows the event stream.
//   node tests/browser/support/hud_reader.mjs [http://127.0.0.1:19842/hud]
import { launchBrowser } from "./browser.mjs";

const url = process.argv[2] || "http://127.0.0.1:19842/hud";
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(url);
  // The page opens its event stream as it loads; a message published before then is not its to show.
  await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("/api/events")),
    null, { timeout: 10000 }).catch(() => {});
  // Every change is caught in the page as it happens: a state the engine holds for a few milliseconds (a quick
  // transcription) would slip between two polls.
  await page.evaluate(() => {
    const pill = document.getElementById("pill");
    const label = document.getElementById("status-label");
    const hint = document.getElementById("subtext");
    window.__hudSeen = [];
    let last = "";
    const record = () => {
      const seen = {
        cls: pill ? pill.className : "",
        label: label ? label.textContent : "",
        hint: hint ? hint.textContent : "",
        shown: pill ? pill.getClientRects().length > 0 && getComputedStyle(pill).visibility !== "hidden" : false,
      };
      const text = JSON.stringify(seen);
      if (text !== last) {
        window.__hudSeen.push(text);
        last = text;
      }
    };
    new MutationObserver(record).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
    record();
  });
  process.stdout.write(JSON.stringify({ ready: true }) + "\n");
  let open = true;
  process.stdin.on("end", () => { open = false; });
  process.stdin.resume();
  while (open) {
    for (const text of await page.evaluate(() => window.__hudSeen.splice(0))) process.stdout.write(text + "\n");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
} finally {
  await browser.close();
}
