// The pages while nothing happens. At rest no animation runs (an endless one would repaint the window, and the blur
// of any overlay above it, for as long as it is open); while the window is hidden no timer runs and nothing is polled;
// shown again, the page polls at once and its timers resume; the marks move again while a download or a check runs,
// unless the user asked for reduced motion. The states the binary can be put into are taken from the real binary
// (with a local model hub and update server); exact in-progress states of the tiers and updates from a stand-in.
//
// Headless Chromium keeps every page visible, so the tests hide and show the page the way the native window does:
// document.hidden and visibilityState change and a visibilitychange event fires.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newRecordedPage, openRecordedApp, requestsTo } from "./support/browser.mjs";
import { Standin, reply } from "./support/standin.mjs";
import { settingsStandin, setupStatus } from "./support/settings_standin.mjs";
import { servedPages } from "./support/pages.mjs";
import { Tarnwick, BASE_URL } from "./support/tarnwick.mjs";
import { advanceUntil, eventually, gate } from "./support/wait.mjs";

const BASE_FILES = "/Systran/faster-whisper-base/resolve/main/";
const START = new Date("2026-06-01T12:00:00Z").getTime();

let browser;
let pages;
const servers = [];
before(async () => {
  pages = await servedPages();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const server of servers) await server.close();
});

// Runs in the page before its own script: the window's visibility under the test's control, and a count of the
// timer callbacks that ran (the page's timers wrap the test clock's, so only the page's own callbacks count).
function pageProbe() {
  let hidden = false;
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => hidden });
  Object.defineProperty(Document.prototype, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  window.__setHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };
  window.__timerRuns = 0;
  for (const name of ["setTimeout", "setInterval"]) {
    const inner = window[name];
    window[name] = function (fn, ...rest) {
      const counted = typeof fn === "function" ? function (...args) { window.__timerRuns++; return fn.apply(this, args); } : fn;
      return inner.call(window, counted, ...rest);
    };
  }
}

// The page's clock stands still and moves only when the test says so; the probe goes in after it.
async function freezeClockAndProbe(page) {
  await page.clock.install({ time: START - 60000 });
  await page.clock.pauseAt(START);
  await page.addInitScript(pageProbe);
}

const setHidden = (page, hidden) => page.evaluate((h) => window.__setHidden(h), hidden);
const timerRuns = (page) => page.evaluate(() => window.__timerRuns);

// "name on element" of every running animation (CSS animations and transitions alike).
function runningAnimations(page) {
  return page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").map((a) => {
    const target = a.effect && a.effect.target;
    const where = target ? target.id || String(target.className && target.className.baseVal !== undefined ? target.className.baseVal : target.className) || target.tagName : "?";
    return (a.animationName || a.transitionProperty || a.constructor.name) + " on " + where;
  }));
}

// At rest: whatever was moving (a transition, a toast sliding in) has ended and nothing else runs.
async function assertAtRest(page, what) {
  let last = [];
  try {
    await eventually(async () => (last = await runningAnimations(page)).length === 0, { timeout: 5000, message: what });
  } catch {
    assert.fail(`${what}: animations still running at rest: ${last.join(", ")}`);
  }
}

// Runs `ms` of the page's clock with the page shown and checks that its polls changed nothing in the document: a
// poll that finds what is already shown must not rewrite it (each rewrite repaints, and blurs again any overlay above).
async function assertUnchangedWhileShown(page, ms, what) {
  await page.evaluate(() => {
    window.__mutations = [];
    window.__observer = new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        window.__mutations.push(r.type + (r.attributeName ? " " + r.attributeName : "") + " on " + (el.closest("[id]")?.id || el.tagName));
      }
    });
    window.__observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.clock.runFor(ms);
  // The polls' replies come back on real time.
  await new Promise((r) => setTimeout(r, 1000));
  const mutations = await page.evaluate(() => { window.__observer.disconnect(); return window.__mutations; });
  assert.deepEqual(mutations, [], `${what}: the page changed at rest`);
}

async function assertAnimating(page, animationName, what) {
  await eventually(async () => (await runningAnimations(page)).some((a) => a.startsWith(animationName + " ")), { timeout: 5000, message: what });
}

// Hides the page, runs `ms` of its clock, and checks that no timer ran and none of `paths` was requested meanwhile.
async function assertIdleWhileHidden(page, requests, paths, ms = 60000) {
  await setHidden(page, true);
  // A request sent before the page was hidden may still be on its way: let it land first (the frozen clock starts
  // nothing new meanwhile).
  await new Promise((r) => setTimeout(r, 500));
  const runs = await timerRuns(page);
  const before = requests.length;
  await page.clock.runFor(ms);
  // Give a request that a timer might have sent the time to arrive.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await timerRuns(page), runs, "a timer ran while the page was hidden");
  const polled = requests.slice(before).filter((r) => paths.some((p) => r.path.startsWith(p)));
  assert.deepEqual(polled.map((r) => r.path), [], "polled while the page was hidden");
}

async function localServer() {
  const server = await new Standin().listen();
  servers.push(server);
  return server;
}

describe("settings page at rest on the real binary", () => {
  test("files present: Dashboard and Settings run no animation; hidden, nothing runs or polls; shown, it polls at once and resumes", async () => {
    const app = new Tarnwick();
    app.installBaseModel();
    // Two hours old: its age reads "2h ago" through every stretch below, so a reload has nothing to change.
    app.writeHistoryFile([{ id: "1", text: "hello there", timestamp: Math.floor(START / 1000) - 2 * 3600 - 90, word_count: 2, mode: "gemini", latency_ms: 5 }]);
    const ui = await openRecordedApp(browser, app, BASE_URL + "/", { beforeLoad: (rec) => freezeClockAndProbe(rec.page) });
    try {
      const { page } = ui;
      const requests = ui.rec.requests;
      // Past the quiet update check (1.5 s after load).
      await advanceUntil(page, 1000, async () => requestsTo(requests, "GET", "/api/update/check").length >= 1, { message: "the quiet update check" });
      assert.equal(await page.isVisible("#setup-overlay"), false);
      await assertAtRest(page, "Dashboard");
      await page.click("#tab-settings");
      await assertAtRest(page, "Settings tab");
      await page.click("#tab-dashboard");
      await assertAtRest(page, "Dashboard again");
      // A minute shown: the history's slow reload (it moves the ages on) runs and, with nothing new, changes nothing.
      const polls = requestsTo(requests, "GET", "/api/history").length;
      await assertUnchangedWhileShown(page, 61000, "Dashboard");
      assert.equal(requestsTo(requests, "GET", "/api/history").length, polls + 1, "the history's reload ran once in the minute");

      await assertIdleWhileHidden(page, requests, ["/api/"]);

      const history = requestsTo(requests, "GET", "/api/history").length;
      const permissions = requestsTo(requests, "GET", "/api/permissions").length;
      await setHidden(page, false);
      // Current the moment it is seen, before any timer has run ...
      await eventually(() => requestsTo(requests, "GET", "/api/history").length === history + 1, { message: "history on show" });
      await eventually(() => requestsTo(requests, "GET", "/api/permissions").length === permissions + 1, { message: "permissions on show" });
      // ... and polling again on its periods: the history every minute; the permissions every 15 s at the slowest.
      await page.clock.runFor(60000);
      await eventually(() => requestsTo(requests, "GET", "/api/history").length === history + 2, { message: "history timer resumed" });
      await eventually(() => requestsTo(requests, "GET", "/api/permissions").length >= permissions + 5, { message: "permission timer resumed" });
      await assertAtRest(page, "Dashboard after showing");
    } finally {
      await ui.close();
    }
  });

  test("first start: the setup mark pulses while files download, polling stops while hidden, and the failed download waits at rest", async () => {
    const held = gate();
    const hub = await localServer();
    for (const name of ["config.json", "vocabulary.txt", "tokenizer.json"]) {
      hub.on("GET", BASE_FILES + name, () => reply(200, { text: "{}", type: "application/octet-stream" }));
    }
    hub.on("GET", BASE_FILES + "model.bin", async () => {
      await held.opened;
      return reply(503, { text: "unavailable" });
    });
    const app = new Tarnwick({ env: { TARNWICK_MODEL_HUB_URL: hub.baseUrl } });
    const ui = await openRecordedApp(browser, app, BASE_URL + "/", { beforeLoad: (rec) => freezeClockAndProbe(rec.page) });
    try {
      const { page } = ui;
      const requests = ui.rec.requests;
      await eventually(() => hub.received("GET", BASE_FILES + "model.bin").length === 1, { message: "model.bin requested" });
      await advanceUntil(page, 500, async () => (await page.textContent("#setup-status")) === "Downloading Whisper base files...", { message: "download progress" });
      // Settled: past the quiet update check 1.5 s after load.
      await page.clock.runFor(2000);
      await assertAnimating(page, "pulse", "the setup mark while files download");

      await assertIdleWhileHidden(page, requests, ["/api/setup/status", "/api/history", "/api/permissions"]);
      // Hidden, the mark does not move either.
      const polls = requestsTo(requests, "GET", "/api/setup/status").length;
      await setHidden(page, false);
      await eventually(() => requestsTo(requests, "GET", "/api/setup/status").length === polls + 1, { message: "setup status on show" });
      await assertAnimating(page, "pulse", "the setup mark after showing");

      held.release();
      await advanceUntil(page, 500, () => page.isVisible("#setup-error"), { message: "the error box" });
      assert.equal(await page.isVisible("#setup-retry"), true);
      // The Settings tab's tier box learns of the failure from its own poll, which may come a step later.
      await advanceUntil(page, 500, () => page.$eval("#tier-error", (e) => !e.classList.contains("hidden")), { message: "the tier's error box" });
      await assertAtRest(page, "the failed download waiting for Retry");
      await assertUnchangedWhileShown(page, 11000, "the failed download waiting for Retry");
      // The error stopped the setup poll: only the page's lifetime polls remain, and hidden they stop too.
      const afterError = requestsTo(requests, "GET", "/api/setup/status").length;
      await page.clock.runFor(5000);
      assert.equal(requestsTo(requests, "GET", "/api/setup/status").length, afterError);
      await assertIdleWhileHidden(page, requests, ["/api/"]);
    } finally {
      held.release();
      await ui.close();
    }
  });

  test("the update icon turns while a check runs and stops with its answer", async () => {
    const held = gate();
    const server = await localServer();
    server.on("GET", "/api/version.json", async () => {
      await held.opened;
      return { version: "0.1.0", release_date: "", notes: "", mandatory: false };
    });
    const app = new Tarnwick({ env: { TARNWICK_UPDATE_SERVER_URL: server.baseUrl } });
    app.installBaseModel();
    const ui = await openRecordedApp(browser, app, BASE_URL + "/", { beforeLoad: (rec) => freezeClockAndProbe(rec.page) });
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      // The quiet check 1.5 s after load waits on the held manifest.
      await page.clock.runFor(1600);
      await eventually(() => server.received("GET", "/api/version.json").length === 1, { message: "update check sent" });
      await assertAnimating(page, "spin", "the update icon during the check");
      held.release();
      await eventually(async () => !(await page.$("#update-check-btn .ic.spin")), { message: "check finished" });
      await assertAtRest(page, "Settings after the check");
    } finally {
      held.release();
      await ui.close();
    }
  });
});

// The page on a stand-in of the local API, with the page's clock frozen.
async function openOnStandin(routes, { reducedMotion = "no-preference" } = {}) {
  const server = await settingsStandin(pages.settings, routes);
  const rec = await newRecordedPage(browser);
  try {
    await rec.page.emulateMedia({ reducedMotion });
    await freezeClockAndProbe(rec.page);
    await rec.page.goto(server.baseUrl + "/");
    await eventually(() => server.received("GET", "/api/config").length > 0 && server.received("GET", "/api/setup/status").length > 0, { message: "load requests" });
  } catch (e) {
    await rec.context.close();
    await server.close();
    throw e;
  }
  return {
    server,
    page: rec.page,
    async close() {
      await rec.context.close();
      await server.close();
    },
  };
}

describe("polls of work in progress stop while hidden", () => {
  const downloadingTier = setupStatus({ is_ready: false, is_downloading: true, progress_percent: 40, current_step: "Downloading Whisper small files..." });
  const updateAvailable = {
    update_available: true, current_version: "0.1.0", latest_version: "0.2.0", release_date: "", release_notes: "",
    download_url: "http://127.0.0.1:9/Tarnwick_0.2.0.dmg", sha256: "ab".repeat(32), mandatory: false,
  };
  // [what, routes, how it starts, the polled path]
  const cases = [
    ["the setup download", { "GET /api/setup/status": setupStatus({ is_ready: false, is_downloading: true, progress_percent: 10 }) },
      async () => {}, "/api/setup/status"],
    ["a tier download", { "GET /api/setup/status_tier?tier=base": downloadingTier },
      async () => {}, "/api/setup/status_tier?tier=base"],
    ["an update download", {
      "GET /api/update/check": updateAvailable,
      "POST /api/update/download": { status: "started" },
      "GET /api/update/status": { state: "downloading", progress: 12.0 },
    }, async (ui) => {
      await ui.page.clock.runFor(1600);
      await eventually(() => ui.page.isVisible("#update-banner"), { message: "update banner" });
      await ui.page.click("#update-banner-btn");
      await eventually(() => ui.server.received("POST", "/api/update/download").length === 1, { message: "download started" });
    }, "/api/update/status"],
  ];
  for (const [what, routes, startWork, path] of cases) {
    test(`${what}: no poll while hidden, one at once when shown, then on its period again`, async () => {
      const ui = await openOnStandin(routes);
      try {
        const { page, server } = ui;
        await startWork(ui);
        // Past the quiet update check (1.5 s after load), then stepped, not one long jump: some polls start their
        // timer only once the first status has come back.
        await page.clock.runFor(2000);
        await advanceUntil(page, 500, () => server.received("GET", path).length >= 2, { message: `${path} polled` });
        await assertIdleWhileHidden(page, server.requests, [path]);
        const polls = server.received("GET", path).length;
        await setHidden(page, false);
        // At least one at once (the tier's may be asked twice: the configuration re-read on show paints its tier too).
        await eventually(() => server.received("GET", path).length >= polls + 1, { message: `${path} on show` });
        await page.clock.runFor(1000);
        await eventually(() => server.received("GET", path).length >= polls + 2, { message: `${path} timer resumed` });
      } finally {
        await ui.close();
      }
    });
  }

  test("reduced motion: the marks stay still even while a download and a check run", async () => {
    const held = gate();
    const ui = await openOnStandin({
      "GET /api/setup/status": setupStatus({ is_ready: false, is_downloading: true, progress_percent: 10 }),
      "GET /api/update/check": async () => { await held.opened; return reply(500, { json: { error: "no" } }); },
    }, { reducedMotion: "reduce" });
    try {
      const { page, server } = ui;
      await page.clock.runFor(1600);
      await eventually(() => server.received("GET", "/api/update/check").length === 1, { message: "check sent" });
      assert.ok(await page.$("#update-check-btn .ic.spin"), "the check is running");
      assert.equal(await page.isVisible("#setup-overlay"), true);
      await assertAtRest(page, "reduced motion during a download and a check");
    } finally {
      held.release();
      await ui.close();
    }
  });
});

describe("HUD page at rest", () => {
  const LISTENING = '{"hint":"Shift to lock • Esc to cancel","state":"listening"}';

  async function openHud() {
    const server = await localServer();
    server.page("/hud", pages.hud);
    server.json("GET", "/api/config", { hotkey_preset: "fn" });
    const rec = await newRecordedPage(browser, { width: 440, height: 80 });
    await rec.page.addInitScript(pageProbe);
    // Counts the messages the page has handled, so the test knows when one has been applied.
    await rec.page.addInitScript(() => {
      window.__handled = 0;
      const Native = window.EventSource;
      window.EventSource = class extends Native {
        constructor(...args) { super(...args); window.__source = this; }
        set onmessage(fn) { super.onmessage = (ev) => { try { fn.call(this, ev); } finally { window.__handled++; } }; }
        get onmessage() { return super.onmessage; }
      };
    });
    await rec.page.goto(server.baseUrl + "/hud");
    await server.waitForEventClient();
    let sent = 0;
    return {
      page: rec.page,
      async send(...messages) {
        for (const m of messages) server.send(m);
        sent += messages.length;
        await rec.page.waitForFunction((n) => window.__handled >= n, sent);
      },
      close: () => rec.context.close(),
    };
  }

  test("each state at rest runs no animation; the polishing mark turns only while the panel is shown", async () => {
    const hud = await openHud();
    try {
      const { page } = hud;
      for (const state of [LISTENING, "vol:0.50", '{"state":"locked"}', "transcribing", "error", "done", LISTENING, "cancelled"]) {
        await hud.send(state);
        await assertAtRest(page, state);
      }
      await hud.send("polishing");
      await assertAnimating(page, "spin", "the polishing mark while shown");
      await setHidden(page, true);
      assert.deepEqual(await runningAnimations(page), [], "animations while the panel is hidden");
      await setHidden(page, false);
      await assertAnimating(page, "spin", "the polishing mark shown again");
    } finally {
      await hud.close();
    }
  });

  test("a state that arrives while the panel is hidden shows finished the moment the panel is shown", async () => {
    const hud = await openHud();
    try {
      const { page } = hud;
      await hud.send(LISTENING, "transcribing", "done");
      await assertAtRest(page, "done");
      await setHidden(page, true);
      // The message and the showing in one go, with no frame between them, as in a hidden web view that does not
      // render until it is shown.
      const shown = await page.evaluate(() => {
        window.__source.onmessage(new MessageEvent("message", { data: "transcribing" }));
        window.__setHidden(false);
        const running = document.getAnimations().filter((a) => a.playState === "running").map((a) => a.transitionProperty || a.animationName);
        const pill = document.getElementById("pill");
        return { running, pill: pill.getClientRects().length > 0, label: document.getElementById("status-label").textContent,
          hintOpacity: getComputedStyle(document.getElementById("subtext")).opacity };
      });
      assert.deepEqual(shown, { running: [], pill: true, label: "Transcribing", hintOpacity: "1" });
    } finally {
      await hud.close();
    }
  });
});
