// The longer flows of the settings page (offline setup, updates, permissions, restart, reset, exit) against a
// stand-in of the local API, for the states the real binary cannot be put into on this machine or not on demand: exact
// progress figures (33.4 %, 50 MB of 148,000,000 bytes), setup and download failures at a chosen moment, the macOS
// permission texts and every combination of granted permissions, a restart (it would end the process), a refused
// reset, and the remaining controls at their edges. The same flows on the real binary are in flows_binary.test.mjs.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newRecordedPage, requestsTo } from "./support/browser.mjs";
import { reply } from "./support/standin.mjs";
import { settingsStandin, setupStatus, defaultConfig } from "./support/settings_standin.mjs";
import { servedPages } from "./support/pages.mjs";
import { advanceUntil, eventually, gate, shownText } from "./support/wait.mjs";

let browser;
let settingsHtml;

before(async () => {
  settingsHtml = (await servedPages()).settings;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page on a stand-in with the given routes; the page's clock stands still and is moved by the test.
async function openSettings(routes = {}) {
  const server = await settingsStandin(settingsHtml, routes);
  const rec = await newRecordedPage(browser);
  // The page's timers fire only when the test moves its clock.
  const start = new Date("2026-06-01T12:00:00Z").getTime();
  try {
    await rec.page.clock.install({ time: start - 60000 });
    await rec.page.clock.pauseAt(start);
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
    rec,
    async close() {
      await rec.context.close();
      await server.close();
    },
  };
}

function toastTexts(page) {
  return page.$$eval(".toast .toast-text", (els) => els.map((e) => e.textContent));
}

describe("offline files setup", () => {
  test("missing files: the overlay shows, downloads by itself, reports progress and errors, and fades once ready", async () => {
    const statuses = [setupStatus({ is_ready: false, progress_percent: 0, current_step: "Not installed" })];
    let index = 0;
    const ui = await openSettings({
      "GET /api/setup/status": () => statuses[Math.min(index, statuses.length - 1)],
      "POST /api/setup/start": () => { index = 1; return { started: true }; },
    });
    try {
      const { page, server } = ui;
      await eventually(() => server.received("POST", "/api/setup/start").length === 1, { message: "download start" });
      assert.equal(await shownText(page, "#setup-status"), "Downloading required files...");
      assert.equal(await shownText(page, "#setup-bytes"), "0 MB / 148 MB");

      statuses.push(setupStatus({ is_ready: false, is_downloading: true, progress_percent: 34, downloaded_bytes: 50 * 1048576, total_bytes: 148000000, current_step: "Downloading model.bin" }));
      await page.clock.runFor(500);
      await eventually(async () => (await shownText(page, "#setup-bytes")) === "50.0 MB / 141 MB", { message: "progress" });
      assert.equal(await shownText(page, "#setup-percent"), "34%");
      assert.equal(await shownText(page, "#setup-status"), "Downloading model.bin");
      assert.equal(await page.$eval("#setup-bar", (e) => e.style.width), "34%");
      assert.equal(await page.$eval("#storage-status", (e) => e.textContent), "Downloading... 34%");
      // Escape does not close it: its way out is the button that leads to the engine choice.
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#setup-overlay"), true);

      statuses.push(setupStatus({ is_ready: false, is_downloading: false, progress_percent: 34, error: "Network unreachable" }));
      index = statuses.length - 1;
      await page.clock.runFor(500);
      await eventually(() => page.isVisible("#setup-error"), { message: "error box" });
      assert.equal(await shownText(page, "#setup-error-detail"), "Network unreachable");
      const pollsAfterError = server.received("GET", "/api/setup/status").length;
      await page.clock.runFor(2000);
      assert.equal(server.received("GET", "/api/setup/status").length, pollsAfterError, "polling stops on an error");

      statuses.push(setupStatus({ is_ready: true }));
      await page.click("#setup-retry");
      await eventually(() => server.received("POST", "/api/setup/start").length === 2, { message: "retry start" });
      index = statuses.length - 1;
      await page.clock.runFor(500);
      await eventually(async () => (await shownText(page, "#setup-status")) === "✓ Ready", { message: "ready" });
      assert.equal(await shownText(page, "#setup-percent"), "100%");
      assert.equal(await page.$eval("#storage-status", (e) => e.textContent), "✓ Installed & Ready (148 MB)");
      assert.equal(await page.isVisible("#setup-overlay"), true, "stays 700 ms before fading");
      await page.clock.runFor(1100);
      await eventually(async () => !(await page.isVisible("#setup-overlay")), { message: "overlay hidden" });
    } finally {
      await ui.close();
    }
  });

  test("files already downloading: the overlay polls without starting another download", async () => {
    const ui = await openSettings({
      "GET /api/setup/status": setupStatus({ is_ready: false, is_downloading: true, progress_percent: 10, downloaded_bytes: 0 }),
    });
    try {
      // The polling timer starts only once the first status answer is in, which may come after a single clock
      // jump: step the clock until the polls show up.
      await advanceUntil(ui.page, 500, () => ui.server.received("GET", "/api/setup/status").length >= 3, { message: "polls" });
      assert.equal(await ui.page.isVisible("#setup-overlay"), true);
      assert.equal(ui.server.received("POST", "/api/setup/start").length, 0);
    } finally {
      await ui.close();
    }
  });
});

describe("software updates", () => {
  const notes = "N".repeat(85) + "abcdefghij" + "z".repeat(105);
  const available = {
    update_available: true, current_version: "0.1.4", latest_version: "0.2.0", release_date: "2026-05-30",
    release_notes: notes, download_url: "http://127.0.0.1:9/Tarnwick_0.2.0.dmg", sha256: "ab12", mandatory: false,
  };

  test("a quiet check shows the banner and details; the download reports progress and ends in the ready dialog", async () => {
    let status = { state: "idle", progress: 0, error: null, target_file: null, latest_version: null };
    const ui = await openSettings({
      "GET /api/update/check": available,
      "POST /api/update/download": { status: "started" },
      "GET /api/update/status": () => status,
      "POST /api/update/install": { status: "installing" },
    });
    try {
      const { page, server } = ui;
      assert.equal(await page.isVisible("#update-banner"), false);
      await page.clock.runFor(1500);
      await eventually(() => page.isVisible("#update-banner"), { message: "banner" });
      assert.equal(await shownText(page, "#update-banner-title"), "Update Available: Tarnwick v0.2.0");
      assert.equal(await shownText(page, "#update-banner-detail"), notes.slice(0, 90) + "...");
      assert.equal(await page.$eval("#update-title", (e) => e.textContent), "Update Available: v0.2.0");
      assert.equal(await page.$eval("#update-version-tag", (e) => e.textContent), "v0.1.4");
      assert.equal(await page.$eval("#update-details-date", (e) => e.textContent), "Released: 2026-05-30");
      assert.deepEqual(await toastTexts(page), [], "a quiet check shows no toast");

      await page.click("#update-banner-btn");
      await eventually(() => server.received("POST", "/api/update/download").length === 1, { message: "download post" });
      assert.deepEqual(JSON.parse(server.received("POST", "/api/update/download")[0].body), {
        download_url: available.download_url, sha256: "ab12", version: "0.2.0",
      });
      status = { ...status, state: "downloading", progress: 33.4 };
      await advanceUntil(page, 400, async () => (await shownText(page, "#update-banner-btn")) === "Downloading (33%)...", { message: "33%" });
      await page.click("#tab-settings");
      assert.equal(await shownText(page, "#update-install-btn"), "Downloading (33%)...");
      assert.equal(await shownText(page, "#update-progress-percent"), "33%");
      assert.equal(await page.$eval("#update-progress-bar", (e) => e.style.width), "33%");
      assert.equal(await page.isDisabled("#update-banner-btn"), true);

      status = { ...status, state: "ready", progress: 100, target_file: "/tmp/x.dmg", latest_version: "0.2.0" };
      await advanceUntil(page, 400, () => page.isVisible("#ready-dialog"), { message: "ready dialog" });
      assert.equal(await shownText(page, "#ready-text"), "Tarnwick v0.2.0 has been downloaded and verified. The application will close, install the update silently, and reopen automatically.");
      assert.equal(await shownText(page, "#update-progress-status"), "✓ Verified SHA-256 checksum successfully!");
      assert.equal(await shownText(page, "#update-install-btn"), "Install & Restart Tarnwick");
      assert.equal(await shownText(page, "#update-banner-btn"), "Install Update");
      assert.ok((await toastTexts(page)).includes("Update downloaded and verified! Ready to install."));

      // Once ready, the banner button opens the dialog again instead of downloading a second time.
      await page.click("#ready-later");
      assert.equal(await page.isVisible("#ready-dialog"), false);
      await page.click("#update-banner-btn");
      assert.equal(await page.isVisible("#ready-dialog"), true);
      assert.equal(server.received("POST", "/api/update/download").length, 1);

      await page.click("#ready-install");
      await eventually(() => server.received("POST", "/api/update/install").length === 1, { message: "install post" });
      assert.equal(await shownText(page, "#ready-install"), "Restarting Tarnwick...");
      assert.equal(await shownText(page, "#update-banner-btn"), "Restarting...");
      assert.ok((await toastTexts(page)).includes("Launching update installer... Tarnwick will restart automatically."));
    } finally {
      await ui.close();
    }
  });

  test("a download that fails to start or fails later restores the buttons", async () => {
    let status = { state: "downloading", progress: 5, error: null, target_file: null, latest_version: "0.2.0" };
    let downloadReply = reply(500, { json: { error: "disk full" } });
    const ui = await openSettings({
      "GET /api/update/check": { ...available, release_notes: "" },
      "POST /api/update/download": () => downloadReply,
      "GET /api/update/status": () => status,
    });
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      await page.clock.runFor(1500);
      await eventually(() => page.isVisible("#update-banner"), { message: "banner" });
      assert.equal(await shownText(page, "#update-banner-detail"), "Tarnwick v0.2.0 is ready to install.");
      assert.equal(await shownText(page, "#update-details-notes"), "Performance enhancements and stability updates.");

      await page.click("#update-install-btn");
      await eventually(async () => (await toastTexts(page)).includes("Failed to start update download: Failed to start download"), { message: "start failure toast" });
      assert.equal(await shownText(page, "#update-install-btn"), "Download & Install");
      assert.equal(await shownText(page, "#update-banner-btn"), "Update Now");
      assert.equal(await page.isDisabled("#update-install-btn"), false);

      downloadReply = { status: "started" };
      await page.click("#update-install-btn");
      await advanceUntil(page, 400, async () => (await shownText(page, "#update-install-btn")) === "Downloading (5%)...", { message: "5%" });
      status = { ...status, state: "error", error: "SHA-256 checksum mismatch! File rejected." };
      await advanceUntil(page, 400, async () => (await shownText(page, "#update-install-btn")) === "Retry Download", { message: "retry" });
      assert.equal(await shownText(page, "#update-progress-status"), "Error: SHA-256 checksum mismatch! File rejected.");
      assert.equal(await shownText(page, "#update-banner-btn"), "Retry");
      assert.ok((await toastTexts(page)).includes("Download error: SHA-256 checksum mismatch! File rejected."));

      // The retry ends ready with a status that names no version: the dialog speaks of a new version in general,
      // not of the version the check offered.
      status = { state: "ready", progress: 100, error: null, target_file: "/tmp/x.dmg", latest_version: null };
      await page.click("#update-install-btn");
      await advanceUntil(page, 400, () => page.isVisible("#ready-dialog"), { message: "ready dialog after the retry" });
      assert.equal(await shownText(page, "#ready-text"),
        "A new version of Tarnwick has been downloaded and verified. The application will close, install the update silently, and reopen automatically.");
      await page.click("#ready-later");
      await page.click("#update-banner-btn");
      assert.equal(await shownText(page, "#ready-text"),
        "A new version of Tarnwick has been downloaded and verified. The application will close, install the update silently, and reopen automatically.");
    } finally {
      await ui.close();
    }
  });

  test("loud checks: up to date, an engine-side failure, and an unreachable server", async () => {
    // [reply of the check, title, subtitle, toast]
    const cases = [
      [{ update_available: false, current_version: "0.1.4", latest_version: "0.1.4", release_date: "", release_notes: "", download_url: "", sha256: "", mandatory: false },
        "Tarnwick is up to date", "Installed version: v0.1.4 • Latest release installed", "You are on the latest version of Tarnwick (v0.1.4)!"],
      [{ current_version: "0.1.4", error: "error sending request", update_available: false },
        "Tarnwick is up to date", "Installed version: v0.1.4 • Latest release installed", "You are on the latest version of Tarnwick (v0.1.4)!"],
      [reply(0, { destroy: true }), "Tarnwick is up to date", "Could not check for updates. Check internet connection.", "Could not connect to update server."],
    ];
    for (const [answer, title, subtitle, toast] of cases) {
      const ui = await openSettings({ "GET /api/update/check": () => answer });
      try {
        const { page } = ui;
        await page.click("#tab-settings");
        await page.click("#update-check-btn");
        await eventually(async () => (await toastTexts(page)).includes(toast), { message: toast });
        assert.equal(await page.$eval("#update-title", (e) => e.textContent), title);
        assert.equal(await page.$eval("#update-subtitle", (e) => e.textContent), subtitle);
        assert.equal(await shownText(page, "#update-check-btn"), "Check for Updates");
        assert.equal(await page.isVisible("#update-banner"), false);
      } finally {
        await ui.close();
      }
    }
  });
});

describe("permissions", () => {
  test("the banner's detail and buttons follow the two permissions; the guide names the platform", async () => {
    let perms = { accessibility: false, microphone: false, os: "macos" };
    const ui = await openSettings({
      "GET /api/permissions": () => perms,
      "POST /api/permissions/accessibility": { status: "ok" },
      "POST /api/permissions/microphone": { status: "ok" },
    });
    try {
      const { page, server } = ui;
      // [accessibility, microphone, os, detail or null for no banner, buttons shown, platform name]
      const table = [
        [false, false, "macos", "Enable Accessibility & Microphone in System Settings, then click Restart App.", ["Enable Accessibility", "Enable Microphone", "Restart App"], "macOS"],
        [false, true, "macos", 'Accessibility enabled in System Settings? Click "Restart App" below to apply macOS permissions.', ["Enable Accessibility", "Restart App"], "macOS"],
        [true, false, "linux", "Microphone permission is required to record speech for dictation.", ["Enable Microphone"], "Linux"],
        [true, true, "linux", null, [], "Linux"],
      ];
      for (const [accessibility, microphone, os, detail, buttons, osName] of table) {
        perms = { accessibility, microphone, os };
        // Focus brings a poll at once, without waiting for the 1.5 s timer.
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await eventually(async () => (await page.$eval("#perm-acc-badge", (e) => e.textContent)) === (accessibility ? "Granted" : "Required")
          && (await page.$eval("#perm-mic-badge", (e) => e.textContent)) === (microphone ? "Granted" : "Required")
          && (await page.$eval("#guide-os-badge", (e) => e.textContent)) === osName + " Guide", { message: JSON.stringify(perms) });
        assert.equal(await shownText(page, "#perm-banner-detail"), detail, JSON.stringify(perms));
        const shown = await page.$$eval("#perm-banner .banner-actions button", (els) => els.filter((e) => e.getClientRects().length).map((e) => e.textContent));
        assert.deepEqual(shown, buttons, JSON.stringify(perms));
        if (detail) assert.equal(await shownText(page, "#perm-banner-title"), osName + " Permissions Required");
        assert.equal(await page.$eval("#perm-note", (e) => e.textContent), os === "linux"
          ? "Linux: the hold key works in X11 sessions, and in Wayland sessions through the keyboard devices or a key binding of your desktop (see the README)."
          : "macOS requires restarting Tarnwick after toggling Accessibility in System Settings.");
        assert.equal(await page.$eval("#perm-ready-badge", (e) => e.getClientRects().length > 0), accessibility && microphone);
      }
      assert.equal(await page.$eval("#hotkey-line", (e) => e.textContent), "Linux Hotkey: Hold Right Ctrl to speak, tap Shift to lock, Esc to cancel.");
      // The Linux reply names the key source and, when it is blind, what to do: the note says both.
      for (const [key_source, key_source_advice, note] of [
        ["evdev", "", "Linux: the hold key is read from the keyboard devices."],
        ["xwayland", "Add yourself to the input group.", "Linux: the hold key is read from XWayland, which sees X11 windows only. Add yourself to the input group."],
      ]) {
        perms = { accessibility: false, microphone: true, os: "linux", key_source, key_source_advice };
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await eventually(async () => (await page.$eval("#perm-note", (e) => e.textContent)) === note, { message: note });
      }
      // Through the desktop's shortcut portal the hotkey section shows the keys the desktop chose, and an unset one.
      // The hotkey section is another page of the settings: the box is judged by its own hidden state.
      const portalShortcuts = async () => page.$eval("#portal-shortcuts", (e) => (e.classList.contains("hidden") ? null : e.textContent));
      assert.equal(await portalShortcuts(), null);
      perms = {
        accessibility: true, microphone: true, os: "linux", key_source: "portal", key_source_advice: "",
        key_source_shortcuts: [
          { id: "talk", description: "Hold to dictate", trigger: "Super+F9" },
          { id: "cancel", description: "Cancel the dictation", trigger: "" },
        ],
      };
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      const shown = "Desktop shortcuts: Hold to dictate: Super+F9 • Cancel the dictation: not set";
      await eventually(async () => (await portalShortcuts()) === shown, { message: shown });
      perms = { accessibility: false, microphone: true, os: "linux", key_source: "evdev", key_source_advice: "" };
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await eventually(async () => (await portalShortcuts()) === null, { message: "portal shortcuts hidden" });

      perms = { accessibility: false, microphone: false, os: "macos" };
      await page.clock.runFor(1500);
      // The microphone's button was hidden until this poll's reply: waiting for it waits for the reply.
      await eventually(() => page.isVisible("#perm-enable-mic"), { message: "banner again" });
      assert.equal(await page.$eval("#hotkey-line", (e) => e.textContent), "macOS Hotkey: Hold Fn (Globe) to speak, tap Shift to lock, Esc to cancel.");
      const before = server.received("GET", "/api/permissions").length;
      await page.click("#perm-enable-acc");
      await page.click("#perm-enable-mic");
      await eventually(() => server.received("POST", "/api/permissions/accessibility").length === 1 && server.received("POST", "/api/permissions/microphone").length === 1, { message: "permission posts" });
      await page.clock.runFor(1000);
      await eventually(() => server.received("GET", "/api/permissions").length >= before + 2, { message: "polls 1 s after the buttons" });
      assert.equal(server.received("POST", "/api/permissions/dismiss").length, 0);
    } finally {
      await ui.close();
    }
  });

  test("the permission poll asks every 1.5 s while something is missing and every 15 s once everything is granted", async () => {
    let perms = { accessibility: false, microphone: true, os: "linux" };
    const ui = await openSettings({ "GET /api/permissions": () => perms });
    try {
      const { page, server } = ui;
      const polls = () => server.received("GET", "/api/permissions").length;
      const ready = () => page.$eval("#perm-ready-badge", (e) => e.getClientRects().length > 0);
      await eventually(async () => polls() >= 1 && (await page.isVisible("#perm-banner")), { message: "the banner at load" });
      // Moves the page's clock by `ms` and checks how many polls it sent; their replies come back on real time.
      const expectPolls = async (ms, count, what) => {
        const before = polls();
        await page.clock.runFor(ms);
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(polls() - before, count, what);
      };
      await expectPolls(15000, 10, "accessibility missing: every 1.5 s");

      perms = { accessibility: true, microphone: true, os: "linux" };
      await expectPolls(1500, 1, "the poll that finds everything granted");
      await eventually(ready, { message: "ready badge" });
      await expectPolls(14900, 0, "granted: nothing within 15 s");
      await expectPolls(100, 1, "granted: one at 15 s");
      await expectPolls(30000, 2, "granted: every 15 s");

      // A microphone lost while the window is open: the slow poll finds it, and the fast one watches for its return.
      perms = { accessibility: true, microphone: false, os: "linux" };
      await expectPolls(15000, 1, "the slow poll that finds the microphone gone");
      await eventually(() => page.isVisible("#perm-banner"), { message: "banner for the microphone" });
      await expectPolls(3000, 2, "missing again: every 1.5 s");
    } finally {
      await ui.close();
    }
  });

  test("the guide warns of a Globe key that acts on its own while the Fn preset is chosen", async () => {
    let perms = { accessibility: true, microphone: true, os: "macos", globe_key: "emoji" };
    const ui = await openSettings({ "GET /api/permissions": () => perms });
    try {
      const { page } = ui;
      const poll = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
      const row = async () => (await page.$eval("#perm-globe-row", (e) => e.classList.contains("hidden")))
        ? null : await page.$eval("#perm-globe-row .grow", (e) => e.textContent);
      const fix = "Change it in System Settings > Keyboard > Press 🌐 key to: Do Nothing, or pick another hotkey preset.";
      // [Globe key action, os, the row's text or null when hidden]
      const table = [
        ["emoji", "macos", "🌐 Globe key: pressing 🌐 shows the emoji viewer each time you hold Fn to dictate." + fix],
        ["input_source", "macos", "🌐 Globe key: pressing 🌐 changes the input source each time you hold Fn to dictate." + fix],
        ["dictation", "macos", "🌐 Globe key: pressing 🌐 starts the system's dictation each time you hold Fn to dictate." + fix],
        ["other", "macos", "🌐 Globe key: pressing 🌐 does something of its own each time you hold Fn to dictate." + fix],
        // The setting was never changed: the system's default still acts on the key.
        ["default", "macos", "🌐 Globe key: pressing 🌐 does what macOS does by default (shows the emoji viewer or changes the input source) each time you hold Fn to dictate." + fix],
        ["", "macos", null],
        ["emoji", "linux", null],
      ];
      for (const [globe_key, os, text] of table) {
        perms = { accessibility: true, microphone: true, os, globe_key };
        await poll();
        await eventually(async () => (await row()) === text, { message: `${globe_key} on ${os}` });
      }
      // Another preset leaves Fn alone: the warning goes, and comes back with the Fn preset.
      perms = { accessibility: true, microphone: true, os: "macos", globe_key: "emoji" };
      await poll();
      await eventually(async () => (await row()) !== null, { message: "warning shown" });
      await page.click("#tab-settings");
      await page.click('.preset-card[data-preset="right_opt"]');
      assert.equal(await row(), null);
      await page.click('.preset-card[data-preset="fn"]');
      assert.match(await row(), /shows the emoji viewer/);
    } finally {
      await ui.close();
    }
  });

  test("restart replaces the page and reloads it", async () => {
    const ui = await openSettings({
      "GET /api/permissions": { accessibility: false, microphone: true, os: "macos" },
      "POST /api/restart": { status: "restarting" },
    });
    try {
      const { page, server } = ui;
      await eventually(() => page.isVisible("#perm-banner-restart"), { message: "restart button" });
      await page.click("#perm-banner-restart");
      await eventually(() => page.isVisible("#restart-screen"), { message: "restart screen" });
      assert.deepEqual(await page.$$eval("#restart-screen > div", (els) => els.map((e) => [e.textContent, getComputedStyle(e).fontSize])),
        [["Restarting Tarnwick...", "20px"], ["Applying macOS system permissions...", "13px"]]);
      const loads = server.received("GET", "/").length;
      // Closing the context while the page is between two documents can hang Chromium: wait for the new one.
      const reloaded = page.waitForEvent("load");
      // Time flows again for the reload (moving a paused clock across a navigation is not reliable).
      await page.clock.resume();
      await eventually(() => server.received("GET", "/").length === loads + 1, { message: "reload" });
      await reloaded;
    } finally {
      await ui.close();
    }
  });
});

describe("exit dialog and data reset", () => {
  test("settings changed outside the page are taken up when announced or when the window is shown again", async () => {
    // The engine's copy: the window's own exit prompt changes it behind the page's back.
    let engine = defaultConfig();
    let saveReply = null;  // a gate the next save's reply waits on
    const ui = await openSettings({
      "GET /api/config": () => engine,
      "POST /api/config": async () => { await saveReply?.opened; return { status: "ok" }; },
    });
    try {
      const { page, server } = ui;
      const lastPost = () => JSON.parse(server.received("POST", "/api/config").at(-1).body);
      await page.click("#tab-settings");
      await eventually(() => server.eventClients.size > 0, { message: "the page listening to the event stream" });

      // "Remember my choice" in the prompt, announced on the event stream: a later save from the page keeps it.
      engine = { ...engine, exit_behavior: "background" };
      server.send("config:fn");
      await eventually(async () => (await page.$eval("#exit-select", (e) => e.value)) === "background", { message: "announced choice taken" });
      saveReply = gate();
      await page.selectOption("#language-select", "en");
      await eventually(() => server.received("POST", "/api/config").length === 1, { message: "save" });
      assert.deepEqual([lastPost().exit_behavior, lastPost().offline_language], ["background", "en"]);
      engine = lastPost();

      // A change made while the page had no stream: taken up when the window is shown (focused) again, even when
      // that happens while the page's own save is still on its way (the copy is read once the save has ended).
      engine = { ...engine, exit_behavior: "quit", hold_threshold_ms: 450 };
      const reads = server.received("GET", "/api/config").length;
      await page.evaluate(() => { document.activeElement.blur(); window.dispatchEvent(new Event("focus")); });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(server.received("GET", "/api/config").length, reads, "a copy read during the save would be older than it");
      saveReply.release();
      await eventually(async () => (await page.$eval("#exit-select", (e) => e.value)) === "quit"
        && (await page.$eval("#hold-slider", (e) => e.value)) === "450", { message: "shown again" });

      // In the middle of typing, what is typed stays and the remembered choice is still taken into the pending save.
      await page.click("#prompt-box");
      await page.keyboard.press("End");
      await page.keyboard.type(" More.");
      engine = { ...engine, exit_behavior: "background", system_prompt: "changed elsewhere" };
      server.send("config:fn");
      await eventually(async () => (await page.$eval("#exit-select", (e) => e.value)) === "background", { message: "choice taken while typing" });
      assert.equal(await page.$eval("#prompt-box", (e) => e.value), defaultConfig().system_prompt + " More.");
      await page.clock.runFor(500);
      await eventually(() => server.received("POST", "/api/config").length === 2, { message: "debounced save" });
      assert.deepEqual([lastPost().exit_behavior, lastPost().system_prompt, lastPost().hold_threshold_ms],
        ["background", defaultConfig().system_prompt + " More.", 450]);
    } finally {
      await ui.close();
    }
  });

  test("the exit choices: remembered background, quit, and cancel", async () => {
    const ui = await openSettings({
      "POST /api/app/hide": { status: "hidden" },
      "POST /api/app/quit": { status: "quitting" },
    });
    try {
      const { page, server } = ui;
      await page.click("#exit-btn");
      await page.click("#exit-cancel");
      assert.equal(await page.isVisible("#exit-dialog"), false);

      await page.click("#exit-btn");
      await page.check("#exit-remember");
      await page.click("#exit-background");
      await eventually(() => server.received("POST", "/api/app/hide").length === 1, { message: "hide" });
      const posts = server.received("POST", "/api/config");
      assert.equal(posts.length, 1);
      assert.equal(JSON.parse(posts[0].body).exit_behavior, "background");
      assert.equal(await page.$eval("#exit-select", (e) => e.value), "background");

      await page.click("#exit-btn");
      await page.uncheck("#exit-remember");
      await page.click("#exit-quit");
      await eventually(() => server.received("POST", "/api/app/quit").length === 1, { message: "quit" });
      assert.equal(server.received("POST", "/api/config").length, 1, "an unremembered choice is not stored");
    } finally {
      await ui.close();
    }
  });

  test("reset asks first, then removes the data and reloads; a failure shows a toast", async () => {
    let resetReply = reply(500, { json: { error: "busy" } });
    const ui = await openSettings({ "POST /api/reset-data": () => resetReply });
    try {
      const { page, server } = ui;
      const dialogs = [];
      let accept = false;
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        (accept ? d.accept() : d.dismiss());
      });
      await page.click("#tab-settings");
      await page.click("#guide-open-btn");
      await page.click("#reset-data-btn");
      await eventually(() => dialogs.length === 1, { message: "confirm" });
      assert.equal(dialogs[0], "Are you sure you want to remove all downloaded offline files, history, and settings?");
      assert.equal(server.received("POST", "/api/reset-data").length, 0);

      accept = true;
      await page.click("#reset-data-btn");
      await eventually(() => dialogs.length === 2, { message: "second confirm" });
      await eventually(() => server.received("POST", "/api/reset-data").length === 1, { message: "refused reset request" });
      await eventually(async () => (await toastTexts(page)).includes("Failed to reset data: HTTP 500"), { message: "failure toast" });

      resetReply = { status: "ok" };
      const loads = server.received("GET", "/").length;
      await page.click("#reset-data-btn");
      await eventually(() => dialogs.length === 3, { message: "third confirm" });
      await eventually(() => server.received("POST", "/api/reset-data").length === 2, { message: "accepted reset request" });
      await eventually(async () => (await toastTexts(page)).includes("All local data and downloaded files have been removed."), { message: "reset toast" });
      const reloaded = page.waitForEvent("load");
      await page.clock.resume();
      await eventually(() => server.received("GET", "/").length === loads + 1, { message: "reload" });
      await reloaded;
    } finally {
      await ui.close();
    }
  });
});

describe("controls whose engine side is played by the stand-in", () => {
  test("connection test: blank key, success, refusal, error status and a dropped connection", async () => {
    let answer;
    const ui = await openSettings({
      "GET /api/config": { ...defaultConfig(), mode: "gemini" },
      "POST /api/engine/test_connection": () => answer,
    });
    try {
      const { page, server } = ui;
      await page.click("#tab-settings");
      await page.click('.test-btn[data-provider="gemini"]');
      assert.equal(await shownText(page, "#status-gemini"), "Please enter an API key first");
      assert.equal(server.received("POST", "/api/engine/test_connection").length, 0);

      await page.fill("#gemini-key", "  spaced-key ");
      await page.selectOption("#gemini-model", "gemini-2.0-flash");
      // [reply, status line]
      const cases = [
        [{ error: null, latency_ms: 42, success: true }, "✓ Connected successfully (42ms roundtrip)"],
        [{ error: "HTTP 400 Bad Request: API key not valid", latency_ms: 9, success: false }, "✗ Verification failed: HTTP 400 Bad Request: API key not valid"],
        [{ error: null, latency_ms: 9, success: false }, "✗ Verification failed: Connection error"],
        [reply(400, { json: { error: "invalid json" } }), "✗ Verification failed: HTTP 400"],
        [reply(0, { destroy: true }), "✗ Error: Failed to fetch"],
      ];
      for (const [a, line] of cases) {
        answer = a;
        await page.click('.test-btn[data-provider="gemini"]');
        await eventually(async () => (await shownText(page, "#status-gemini")) === line, { message: line });
      }
      // The key goes to the test untrimmed; the model is the selected one.
      assert.deepEqual(JSON.parse(server.received("POST", "/api/engine/test_connection")[0].body),
        { provider: "gemini", key: "  spaced-key ", model: "gemini-2.0-flash" });

      await page.click('.engine-card[data-mode="claude"]');
      await page.fill("#claude-key", "sk-ant-x");
      answer = { error: null, latency_ms: 5, success: true };
      await page.click('.test-btn[data-provider="claude"]');
      await eventually(async () => (await shownText(page, "#status-claude")) === "✓ Connected successfully (5ms roundtrip)", { message: "claude" });
      assert.deepEqual(JSON.parse(server.received("POST", "/api/engine/test_connection").at(-1).body), { provider: "claude", key: "sk-ant-x", model: null });
    } finally {
      await ui.close();
    }
  });

  test("tier badge: not installed, download started by a click, progress polled every 800 ms, then ready", async () => {
    let small = setupStatus({ is_ready: false, progress_percent: 0, current_tier: "small", total_bytes: 490000000, current_step: "Not installed" });
    const ui = await openSettings({
      "GET /api/setup/status_tier?tier=small": () => small,
      "POST /api/setup/start_tier": (body) => {
        small = setupStatus({ is_ready: false, is_downloading: true, progress_percent: 0, current_tier: "small", current_step: "" });
        return { started: true, tier: JSON.parse(body).tier };
      },
    });
    try {
      const { page, server } = ui;
      await page.click("#tab-settings");
      await eventually(async () => (await shownText(page, "#tier-badge")) === "✓ Installed & Ready", { message: "base ready" });
      await page.click('.tier-card[data-tier="small"]');
      await eventually(async () => (await shownText(page, "#tier-badge")) === "Not Installed (Click to Download)", { message: "small missing" });
      await eventually(() => server.received("POST", "/api/config").length === 1, { message: "tier saved" });
      assert.equal(JSON.parse(server.received("POST", "/api/config")[0].body).offline_model, "small");

      await page.click("#tier-badge");
      await eventually(async () => (await shownText(page, "#tier-badge")) === "Downloading...", { message: "downloading" });
      assert.deepEqual(JSON.parse(server.received("POST", "/api/setup/start_tier")[0].body), { tier: "small" });
      assert.equal(await shownText(page, "#tier-pane-text"), "Downloading Whisper small...");

      small = { ...small, progress_percent: 40, current_step: "Downloading model.bin (40%)" };
      await advanceUntil(page, 800, async () => (await shownText(page, "#tier-pane-percent")) === "40%", { message: "40%" });
      assert.equal(await shownText(page, "#tier-pane-text"), "Downloading model.bin (40%)");
      assert.equal(await page.$eval("#tier-pane-bar", (e) => e.style.width), "40%");

      small = setupStatus({ current_tier: "small" });
      await advanceUntil(page, 800, async () => (await shownText(page, "#tier-badge")) === "✓ Installed & Ready", { message: "ready" });
      assert.equal(await page.isVisible("#tier-pane"), false);
      const polls = server.received("GET", "/api/setup/status_tier?tier=small").length;
      await page.clock.runFor(4000);
      assert.equal(server.received("GET", "/api/setup/status_tier?tier=small").length, polls, "polling stops once ready");
      // A ready badge starts nothing when clicked.
      await page.click("#tier-badge");
      assert.equal(server.received("POST", "/api/setup/start_tier").length, 1);
    } finally {
      await ui.close();
    }
  });

  test("tier error: shown with its retry until a new download runs, and never for a download still running", async () => {
    const failed = setupStatus({ is_ready: false, progress_percent: 12, current_tier: "small", error: "Failed to download model files. Please check internet connection." });
    let small = failed;
    const ui = await openSettings({
      "GET /api/config": { ...defaultConfig(), offline_model: "small" },
      "GET /api/setup/status_tier?tier=small": () => small,
      "POST /api/setup/start_tier": () => {
        small = setupStatus({ is_ready: false, is_downloading: true, progress_percent: 0, current_tier: "small", current_step: "" });
        return { started: true, tier: "small" };
      },
    });
    try {
      const { page, server } = ui;
      await page.click("#tab-settings");
      await eventually(() => page.isVisible("#tier-error"), { message: "error at load" });
      assert.equal(await shownText(page, "#tier-error-text"), failed.error);
      assert.equal(await shownText(page, "#tier-retry"), "Retry Download");
      await page.click("#tier-retry");
      await eventually(async () => (await shownText(page, "#tier-badge")) === "Downloading...", { message: "downloading" });
      assert.equal(await page.isVisible("#tier-error"), false);
      assert.deepEqual(JSON.parse(server.received("POST", "/api/setup/start_tier")[0].body), { tier: "small" });
      // It fails again while polled: the error comes back and the polling ends.
      small = failed;
      await advanceUntil(page, 800, () => page.isVisible("#tier-error"), { message: "error after the poll" });
      const polls = server.received("GET", "/api/setup/status_tier?tier=small").length;
      await page.clock.runFor(4000);
      assert.equal(server.received("GET", "/api/setup/status_tier?tier=small").length, polls, "polling stops on the error");
    } finally {
      await ui.close();
    }
  });

  test("the microphone list is rebuilt only when the devices differ, and an unplugged configured one stays listed", async () => {
    let devices = ["Built-in Microphone"];
    let config = { ...defaultConfig(), audio_device: "USB Headset" };
    const ui = await openSettings({
      "GET /api/audio/devices": () => ({ current: "default", devices }),
      "GET /api/config": () => config,
    });
    try {
      const { page, server } = ui;
      const options = () => page.$$eval("#mic-select option", (els) => els.map((e) => `${e.value}${e.dataset.mark ? " (kept)" : ""}`).join(", "));
      // A configuration change made elsewhere: the page re-reads it and asks for the devices again.
      const changedElsewhere = async () => {
        const asked = server.received("GET", "/api/audio/devices").length;
        config = { ...config, hold_threshold_ms: config.hold_threshold_ms + 10 };
        server.send("config:fn");
        await eventually(() => server.received("GET", "/api/audio/devices").length > asked, { message: "devices asked again" });
        await new Promise((r) => setTimeout(r, 300));
      };
      await eventually(async () => (await options()) === "default, Built-in Microphone, USB Headset", { message: "first list" });
      assert.equal(await page.$eval("#mic-select", (e) => e.value), "USB Headset");
      await page.$eval("#mic-select", (select) => { for (const o of select.options) o.dataset.mark = "1"; });

      await changedElsewhere();
      assert.equal(await options(), "default (kept), Built-in Microphone (kept), USB Headset (kept)", "the same devices");

      devices = ["USB Headset", "Built-in Microphone", "Webcam"];
      await changedElsewhere();
      await eventually(async () => (await options()) === "default, USB Headset, Built-in Microphone, Webcam", { message: "the headset plugged in" });
      assert.equal(await page.$eval("#mic-select", (e) => e.value), "USB Headset");
    } finally {
      await ui.close();
    }
  });

  test("hold slider saves 200 ms after the last movement; selects save at once; a prompt preset waits for the next save", async () => {
    const ui = await openSettings({
      "GET /api/audio/devices": { current: "default", devices: ["Built-in Microphone", "USB Headset <3>"] },
    });
    try {
      const { page, server } = ui;
      const posts = () => server.received("POST", "/api/config");
      await page.click("#tab-settings");
      await eventually(async () => (await page.$$("#mic-select option")).length === 3, { message: "devices" });
      assert.deepEqual(await page.$$eval("#mic-select option", (els) => els.map((e) => e.textContent)),
        ["Default System Microphone", "Built-in Microphone", "USB Headset <3>"]);

      await page.selectOption("#prompt-preset", "markdown");
      assert.match(await page.$eval("#prompt-box", (e) => e.value), /^Transcribe the dictated speech and organize/);
      assert.equal(posts().length, 0, "choosing a preset does not save");

      await page.$eval("#hold-slider", (e) => { e.value = "450"; e.dispatchEvent(new Event("input", { bubbles: true })); });
      assert.equal(await shownText(page, "#hold-label"), "450 ms");
      assert.equal(await shownText(page, "#footer-status"), "Saving changes...");
      await page.clock.runFor(199);
      assert.equal(posts().length, 0);
      await page.clock.runFor(1);
      await eventually(() => posts().length === 1, { message: "slider save" });
      const saved = JSON.parse(posts()[0].body);
      assert.equal(saved.hold_threshold_ms, 450);
      assert.match(saved.system_prompt, /^Transcribe the dictated speech/, "the preset text goes with the next save");
      await eventually(async () => (await shownText(page, "#footer-status")) === "All changes saved automatically", { message: "footer" });

      await page.selectOption("#mic-select", "USB Headset <3>");
      await eventually(() => posts().length === 2, { message: "mic save" });
      assert.equal(JSON.parse(posts()[1].body).audio_device, "USB Headset <3>");
      await page.selectOption("#language-select", "ar");
      await eventually(() => posts().length === 3, { message: "language save" });
      assert.equal(JSON.parse(posts()[2].body).offline_language, "ar");
    } finally {
      await ui.close();
    }
  });

  test("with combinations off, a stored secondary key is hidden and posted as none", async () => {
    const ui = await openSettings({ "GET /api/config": { ...defaultConfig(), hotkey_secondary_key: "k", enable_macos_combos: false } });
    try {
      const { page, server } = ui;
      await page.click("#tab-settings");
      assert.equal(await page.isVisible("#secondary-box"), false);
      await page.selectOption("#language-select", "en");
      await eventually(() => server.received("POST", "/api/config").length === 1, { message: "save" });
      assert.equal(JSON.parse(server.received("POST", "/api/config")[0].body).hotkey_secondary_key, "none");
    } finally {
      await ui.close();
    }
  });

  test("a save that cannot reach the server reads Saved locally; a refused one and one the engine could not write say why", async () => {
    let answer = reply(0, { destroy: true });
    const ui = await openSettings({ "POST /api/config": () => answer });
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      await page.selectOption("#language-select", "en");
      await eventually(async () => (await shownText(page, "#footer-status")) === "Saved locally", { message: "saved locally" });
      // A refused record was not taken at all: the footer gives the engine's reason, never "saved".
      answer = reply(400, { json: { error: "vocabulary: at most 200 entries" } });
      await page.selectOption("#language-select", "auto");
      await eventually(async () => (await shownText(page, "#footer-status")) === "vocabulary: at most 200 entries", { message: "refused" });
      answer = reply(200, { json: { status: "ok" } });
      await page.selectOption("#language-select", "en");
      await eventually(async () => (await shownText(page, "#footer-status")) === "All changes saved automatically", { message: "saved" });
      // The engine took the change but could not write it to disk: the footer says so.
      answer = reply(500, { json: { error: "Failed to save settings: No space left on device (os error 28)" } });
      await page.selectOption("#language-select", "auto");
      await eventually(async () => (await shownText(page, "#footer-status")) === "Failed to save settings: No space left on device (os error 28)", { message: "not saved" });
    } finally {
      await ui.close();
    }
  });

  test("the microphone meter runs on the browser's own input, and a failure to open it is a toast", async () => {
    const ui = await openSettings();
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      await page.click("#mic-test-btn");
      await eventually(async () => (await shownText(page, "#mic-test-btn")) === "Stop Testing", { message: "testing" });
      await page.clock.runFor(200);
      assert.match(await shownText(page, "#mic-level-text"), /^\d{1,3}%$/);
      assert.equal(await page.isVisible("#mic-meter"), true);
      await page.click("#mic-test-btn");
      assert.equal(await shownText(page, "#mic-test-btn"), "Test Microphone");
      assert.equal(await page.isVisible("#mic-meter"), false);

      await page.evaluate(() => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
      });
      await page.click("#mic-test-btn");
      await eventually(async () => (await toastTexts(page)).includes("Microphone test failed: Permission denied"), { message: "toast" });
      assert.equal(await shownText(page, "#mic-test-btn"), "Test Microphone");
    } finally {
      await ui.close();
    }
  });

  test("guide drawer: opened from the card, closed by Escape, the backdrop and its button", async () => {
    const ui = await openSettings();
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      const open = () => page.$eval("#guide-drawer", (e) => e.classList.contains("open"));
      for (const close of [() => page.keyboard.press("Escape"), () => page.click("#guide-backdrop", { position: { x: 20, y: 300 } }), () => page.click("#guide-close")]) {
        await page.click("#guide-card .card-title");
        assert.equal(await open(), true);
        await close();
        assert.equal(await open(), false);
      }
      const drawer = await page.$eval("#guide-drawer", (e) => ({ width: getComputedStyle(e).width, max: getComputedStyle(e).maxWidth }));
      assert.deepEqual(drawer, { width: "520px", max: "92%" });
      assert.equal(await page.$eval("#guide-step-1", (e) => e.textContent),
        "Press and hold Fn (Globe) for >300ms while speaking. The floating HUD capsule appears at the bottom with live sound waves.");
      assert.equal(await page.$$eval("#guide-step-3 kbd", (els) => els.map((e) => e.textContent).join("|")), "Fn (Globe)|Shift|Space|Fn (Globe)|Shift");
    } finally {
      await ui.close();
    }
  });
});
