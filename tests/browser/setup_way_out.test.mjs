// The offline set-up overlay appears only for a pipeline that needs the offline files, and never locks the user in:
// from its progress or its error the user reaches the engine choice, picks a cloud engine, and the page follows a
// running download in the Settings tab. Played against a stand-in of the local API that records every request.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newRecordedPage } from "./support/browser.mjs";
import { settingsStandin, setupStatus, defaultConfig } from "./support/settings_standin.mjs";
import { servedPages } from "./support/pages.mjs";
import { advanceUntil, eventually, shownText } from "./support/wait.mjs";

let browser;
let settingsHtml;

before(async () => {
  settingsHtml = (await servedPages()).settings;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const MISSING = setupStatus({ is_ready: false, progress_percent: 0, current_step: "Not installed" });
const downloading = (pct) => setupStatus({
  is_ready: false, is_downloading: true, progress_percent: pct, downloaded_bytes: pct * 1476625,
  total_bytes: 147662500, current_step: "Downloading Whisper base files...",
});

// A stand-in whose stored configuration is what the page last posted, as the engine keeps it.
async function openSettings(config, routes = {}) {
  let stored = config;
  const server = await settingsStandin(settingsHtml, {
    "GET /api/config": () => stored,
    "POST /api/config": (body) => { stored = JSON.parse(body); return { status: "ok" }; },
    ...routes,
  });
  const rec = await newRecordedPage(browser);
  const start = new Date("2026-06-01T12:00:00Z").getTime();
  const load = async () => {
    const pages = server.received("GET", "/").length;
    const statuses = server.received("GET", "/api/setup/status").length;
    if (pages === 0) await rec.page.goto(server.baseUrl + "/");
    else await rec.page.reload();
    await eventually(() => server.received("GET", "/api/setup/status").length > statuses, { message: "setup status at load" });
    // Past the quiet update check and enough of the setup's poll to see whether a download was started.
    await rec.page.clock.runFor(2000);
  };
  try {
    await rec.page.clock.install({ time: start - 60000 });
    await rec.page.clock.pauseAt(start);
    await load();
  } catch (e) {
    await rec.context.close();
    await server.close();
    throw e;
  }
  return {
    server,
    page: rec.page,
    stored: () => stored,
    reload: load,
    async close() {
      await rec.context.close();
      await server.close();
    },
  };
}

const overlayShown = (page) => page.isVisible("#setup-overlay");

describe("the set-up overlay follows the configured pipeline", () => {
  // [what, configuration, overlay shown and download started]
  const cases = [
    ["offline", { mode: "offline" }, true],
    ["claude without a Gemini key (transcribed offline)", { mode: "claude", claude_api_key: "sk-ant-x" }, true],
    ["claude with a Gemini key only of blanks", { mode: "claude", claude_api_key: "sk-ant-x", gemini_api_key: "   " }, true],
    ["no mode stored (the offline default)", { mode: undefined }, true],
    ["claude with a Gemini key", { mode: "claude", claude_api_key: "sk-ant-x", gemini_api_key: "g-key" }, false],
    ["gemini with its key", { mode: "gemini", gemini_api_key: "g-key" }, false],
    ["gemini before its key is pasted", { mode: "gemini" }, false],
    ["openai", { mode: "openai", openai_api_key: "sk-proj-x" }, false],
  ];
  for (const [what, fields, needed] of cases) {
    test(`${what}: ${needed ? "overlay and download at load" : "no overlay, no download; the offline section offers it"}`, async () => {
      let setup = MISSING;
      const ui = await openSettings({ ...defaultConfig(), ...fields }, {
        "GET /api/setup/status": () => setup,
        "GET /api/setup/status_tier?tier=base": () => setup,
        "POST /api/setup/start": () => { setup = downloading(1); return { started: true }; },
        "POST /api/setup/start_tier": () => { setup = downloading(1); return { started: true, tier: "base" }; },
      });
      try {
        const { page, server } = ui;
        assert.equal(await overlayShown(page), needed);
        assert.equal(server.received("POST", "/api/setup/start").length, needed ? 1 : 0);
        assert.equal(server.received("POST", "/api/setup/start_tier").length, 0);
        if (needed) return;
        // The dashboard, not set-up text, is what a cloud user meets first.
        assert.equal(await page.isVisible("#view-dashboard"), true);
        await page.click("#tab-settings");
        assert.equal(await page.isVisible("#offline-files-card"), true);
        await eventually(async () => (await shownText(page, "#offline-files-card #tier-badge")) === "Not Installed (Click to Download)", { message: "tier state" });
        // Its download button starts the tier's download and no overlay.
        await page.click("#tier-badge");
        await eventually(() => server.received("POST", "/api/setup/start_tier").length === 1, { message: "tier download" });
        assert.deepEqual(JSON.parse(server.received("POST", "/api/setup/start_tier")[0].body), { tier: "base" });
        await eventually(async () => (await shownText(page, "#tier-badge")) === "Downloading...", { message: "downloading" });
        assert.equal(await overlayShown(page), false);
      } finally {
        await ui.close();
      }
    });
  }
});

describe("the way out of the set-up overlay", () => {
  test("from the progress: the engine choice, a cloud engine saved, the download followed in Settings, no overlay on reload; offline again brings it back", async () => {
    let setup = downloading(10);
    const ui = await openSettings({ ...defaultConfig(), mode: "offline" }, {
      "GET /api/setup/status": () => setup,
      "GET /api/setup/status_tier?tier=base": () => setup,
    });
    try {
      const { page, server } = ui;
      assert.equal(await overlayShown(page), true);
      await advanceUntil(page, 500, async () => (await shownText(page, "#setup-percent")) === "10%", { message: "overlay progress" });
      assert.equal(await shownText(page, "#setup-use-cloud"), "Use a cloud engine instead");
      assert.equal(server.received("POST", "/api/setup/start").length, 0, "a running download is not started again");

      await page.click("#setup-use-cloud");
      assert.equal(await overlayShown(page), false);
      assert.equal(await page.isVisible("#view-settings"), true);
      assert.equal(await page.isVisible("#view-dashboard"), false);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.mode), "gemini", "the engine choice has the focus");
      const box = await page.locator("#engine-section").boundingBox();
      assert.ok(box.y >= -1 && box.y < 720, `the engine choice is in view (top at ${box.y})`);
      // The overlay's own poll ends; the Settings tab's tier poll takes over.
      const overlayPolls = server.received("GET", "/api/setup/status").length;

      await page.click('.engine-card[data-mode="gemini"]');
      await eventually(() => server.received("POST", "/api/config").length === 1, { message: "engine saved" });
      assert.equal(JSON.parse(server.received("POST", "/api/config")[0].body).mode, "gemini");
      assert.equal(await overlayShown(page), false);
      assert.equal(await page.isVisible("#group-gemini"), true);

      // The running download's progress, in the offline files section of the Settings tab.
      setup = downloading(40);
      await advanceUntil(page, 800, async () => (await shownText(page, "#offline-files-card #tier-pane-percent")) === "40%", { message: "progress in Settings" });
      assert.equal(await shownText(page, "#offline-files-card #tier-badge"), "Downloading...");
      assert.equal(await shownText(page, "#offline-files-card #tier-pane-text"), "Downloading Whisper base files...");
      assert.equal(await page.$eval("#tier-pane-bar", (e) => e.style.width), "40%");
      assert.equal(server.received("GET", "/api/setup/status").length, overlayPolls, "no overlay poll after the way out");

      // Reloaded with the cloud engine saved: the download still runs, and no overlay comes back.
      await ui.reload();
      assert.equal(await overlayShown(page), false);
      assert.equal(server.received("POST", "/api/setup/start").length, 0);

      // The offline engine chosen again while the files are still missing: the set-up is back, following the download.
      await page.click("#tab-settings");
      await page.click('.engine-card[data-mode="offline"]');
      await eventually(() => overlayShown(page), { message: "overlay back" });
      await eventually(() => ui.stored().mode === "offline", { message: "offline saved" });
      setup = downloading(55);
      await advanceUntil(page, 500, async () => (await shownText(page, "#setup-percent")) === "55%", { message: "overlay follows the download" });
      assert.equal(await page.isVisible("#setup-use-cloud"), true);
      assert.equal(server.received("POST", "/api/setup/start").length, 0);

      // Claude without a Gemini key transcribes offline too; with the key it does not.
      await page.click("#setup-use-cloud");
      await page.click('.engine-card[data-mode="claude"]');
      await eventually(() => overlayShown(page), { message: "overlay for claude without a Gemini key" });
      await page.click("#setup-use-cloud");
      await page.click('.engine-card[data-mode="gemini"]');
      await page.fill("#gemini-key", "g-key");
      await page.click('.engine-card[data-mode="claude"]');
      await eventually(() => ui.stored().mode === "claude", { message: "claude saved" });
      assert.equal(await overlayShown(page), false);
    } finally {
      await ui.close();
    }
  });

  // [failed step, current_step the status kept, error text, title of the error box]
  const failures = [
    ["the model download", "Downloading Whisper base files...", "Failed to download model files. Please check internet connection.", "Failed to download required files."],
    ["the speech runtime's install", "Installing speech runtime...", "Failed to install the speech runtime with pip: ERROR: No matching distribution found for faster-whisper", "Failed to install the speech runtime."],
    ["the interpreter search", "Finalizing speech engine...", "No Python 3 interpreter was found. Install Python 3, then retry the offline setup.", "Failed to install the speech runtime."],
  ];
  for (const [step, currentStep, error, title] of failures) {
    test(`from the error of ${step}: the box names the step, keeps Retry Download, and the way out leads to a saved cloud engine`, async () => {
      const failed = setupStatus({ is_ready: false, progress_percent: 98, current_step: currentStep, error });
      let setup = MISSING;
      const ui = await openSettings({ ...defaultConfig(), mode: "offline" }, {
        "GET /api/setup/status": () => setup,
        "GET /api/setup/status_tier?tier=base": () => setup,
        "POST /api/setup/start": () => { setup = failed; return { started: true }; },
      });
      try {
        const { page, server } = ui;
        await advanceUntil(page, 500, () => page.isVisible("#setup-error"), { message: "error box" });
        assert.equal(await shownText(page, "#setup-error-title"), title);
        assert.equal(await shownText(page, "#setup-error-detail"), error);
        assert.equal(await shownText(page, "#setup-retry"), "Retry Download");
        assert.equal(await shownText(page, "#setup-use-cloud"), "Use a cloud engine instead");

        await page.click("#setup-use-cloud");
        assert.equal(await overlayShown(page), false);
        assert.equal(await page.isVisible("#view-settings"), true);
        await page.click('.engine-card[data-mode="openai"]');
        await page.fill("#openai-key", "sk-proj-x");
        await page.locator("#openai-key").blur();
        await eventually(() => ui.stored().mode === "openai" && ui.stored().openai_api_key === "sk-proj-x", { message: "saved" });
        // The failure stays in view in the offline section, with its own retry.
        await eventually(async () => (await shownText(page, "#offline-files-card #tier-error-text")) === error, { message: "error in Settings" });
        assert.equal(server.received("POST", "/api/setup/start").length, 1, "no download was started again");

        await ui.reload();
        assert.equal(await overlayShown(page), false);
        assert.equal(server.received("POST", "/api/setup/start").length, 1);
      } finally {
        await ui.close();
      }
    });
  }
});
