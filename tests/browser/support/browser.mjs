// Launches Debian's Chromium through playwright-core with the flags that keep it off the network.
import fs from "node:fs";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TARNWICK_CHROMIUM || "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // A fake capture device stands in for the microphone of the web view; the permission prompt is answered yes.
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
];

export function chromiumAvailable() {
  return fs.existsSync(CHROMIUM);
}

// playwright gives every launch a fresh, temporary user-data-dir and runs headless.
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// A page whose requests to the local server are recorded as {method, path, body}.
export async function newRecordedPage(browser, { width = 960, height = 720, colorScheme = "dark" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (req) => {
    const url = new URL(req.url());
    requests.push({ method: req.method(), url: req.url(), origin: url.origin, path: url.pathname + url.search, body: req.postData() });
  });
  const consoleErrors = [];
  page.on("pageerror", (err) => consoleErrors.push(String(err)));
  return { context, page, requests, pageErrors: consoleErrors };
}

export function requestsTo(requests, method, path) {
  return requests.filter((r) => r.method === method && r.path === path);
}

// Starts `app` (a Tarnwick from tarnwick.mjs) and opens `url` in a recorded page. `beforeLoad(rec)` runs before the
// page is loaded (clock, permissions, storage) and `afterLoad(rec)` after it; if any step fails, the page and the
// binary are closed before the error goes on. close() closes both, once.
export async function openRecordedApp(browser, app, url, { beforeLoad = async () => {}, afterLoad = async () => {} } = {}) {
  await app.start();
  const rec = await newRecordedPage(browser);
  try {
    await beforeLoad(rec);
    await rec.page.goto(url);
    await afterLoad(rec);
  } catch (e) {
    await rec.context.close();
    await app.stop();
    throw e;
  }
  let closed = false;
  return {
    app,
    page: rec.page,
    rec,
    async close() {
      if (closed) return;
      closed = true;
      await rec.context.close();
      await app.stop();
    },
  };
}
