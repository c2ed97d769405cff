// The settings page's longer flows on the real binary with a private HOME: the offline setup against a local model
// hub, the update check and download against a local update server, the permission banner as this platform reports
// it, and the data reset. Both outside services are local servers that record every request; the page runs on real
// time. States the binary cannot be put into here are played by a stand-in in flows.test.mjs.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openRecordedApp, requestsTo } from "./support/browser.mjs";
import { Standin, reply } from "./support/standin.mjs";
import { defaultConfig } from "./support/settings_standin.mjs";
import { Tarnwick, BASE_URL } from "./support/tarnwick.mjs";
import { eventually, gate, shownText } from "./support/wait.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const SPEECH_STANDIN = path.resolve(here, "..", "fixtures", "faster_whisper");
const BASE_FILES = "/Systran/faster-whisper-base/resolve/main/";
// Interpreters the binary looks for before PATH; one of them would be asked for the speech library instead of ours.
const FIXED_INTERPRETERS = ["/opt/homebrew/bin/python3", "/usr/local/bin/python3",
  ...["3.14", "3.13", "3.12", "3.11"].map((v) => `/Library/Frameworks/Python.framework/Versions/${v}/bin/python3`)];

let browser;
const scratch = [];
const servers = [];
before(async () => { browser = await launchBrowser(); });
// A local server left listening would keep this file's process alive after its tests: close every one here too.
after(async () => {
  await browser?.close();
  for (const server of servers) await server.close();
  for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true });
});

async function localServer() {
  const server = await new Standin().listen();
  servers.push(server);
  return server;
}

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratch.push(dir);
  return dir;
}

function skipOrFail(t, reason) {
  if (process.env.CI === "true") assert.fail(`a skip is a failure in CI: ${reason}`);
  t.skip(reason);
}

// The environment under which the binary's speech-runtime check finds the test stand-in of the speech library (and so
// never tries to install the real one from the network), or the reason it cannot be had on this machine.
function speechRuntimeEnv() {
  const fixed = FIXED_INTERPRETERS.find((p) => fs.existsSync(p));
  if (fixed) return { missing: `${fixed} would be used instead of the test's interpreter` };
  if (spawnSync("/usr/bin/python3", ["-c", "import pocketsphinx"]).status !== 0) {
    return { missing: "python3-pocketsphinx is not installed for /usr/bin/python3" };
  }
  const bin = tempDir("tarnwick-browser-bin-");
  fs.symlinkSync("/usr/bin/python3", path.join(bin, "python3"));
  return { env: { PATH: bin, PYTHONPATH: SPEECH_STANDIN } };
}

async function openApp({ env = {}, home, prepare = () => {} } = {}) {
  const app = new Tarnwick({ home, env });
  prepare(app);
  const ui = await openRecordedApp(browser, app, BASE_URL + "/");
  return { ...ui, sent: (method, p) => requestsTo(ui.rec.requests, method, p) };
}

const toastTexts = (page) => page.$$eval(".toast .toast-text", (els) => els.map((e) => e.textContent));

describe("flows on the real binary", () => {
  test("missing model files: the overlay starts the download by itself from the model hub and fades once Ready", async (t) => {
    const speech = speechRuntimeEnv();
    if (speech.missing) return skipOrFail(t, speech.missing);
    const held = gate();
    const files = {
      "config.json": '{"arch":"test"}',
      "vocabulary.txt": "v".repeat(5000),
      "tokenizer.json": "t".repeat(20000),
      "model.bin": Buffer.alloc(300000, 7),
    };
    const hub = await localServer();
    for (const [name, body] of Object.entries(files)) {
      hub.on("GET", BASE_FILES + name, async () => {
        if (name === "model.bin") await held.opened;
        return reply(200, { text: body, type: "application/octet-stream" });
      });
    }
    let ui;
    try {
      // The offline engine is selected: its files are needed before the first dictation.
      ui = await openApp({
        env: { ...speech.env, TARNWICK_MODEL_HUB_URL: hub.baseUrl },
        prepare: (app) => app.writeConfigFile({ ...defaultConfig(), mode: "offline" }),
      });
      const { page, app } = ui;
      await eventually(() => hub.received("GET", BASE_FILES + "model.bin").length === 1, { message: "model.bin requested" });
      assert.equal(ui.sent("POST", "/api/setup/start").length, 1, "the page started the download itself");
      assert.equal(await page.isVisible("#setup-overlay"), true);
      // Three small files are in while model.bin is held: 25,015 bytes of the base tier's 147,662,500.
      await eventually(async () => (await shownText(page, "#setup-bytes")) === "0.0 MB / 141 MB", { message: "progress of the held download" });
      assert.equal(await shownText(page, "#setup-status"), "Downloading Whisper base files...");
      assert.match(await page.$eval("#storage-status", (e) => e.textContent), /^Downloading\.\.\. \d+%$/);
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#setup-overlay"), true, "Escape does not close it");

      held.release();
      await eventually(async () => (await shownText(page, "#setup-status")) === "✓ Ready", { message: "Ready" });
      assert.equal(await shownText(page, "#setup-percent"), "100%");
      assert.equal(await page.$eval("#storage-status", (e) => e.textContent), "✓ Installed & Ready (148 MB)");
      await eventually(async () => !(await page.isVisible("#setup-overlay")), { message: "overlay gone" });
      assert.equal(ui.sent("POST", "/api/setup/start").length, 1, "one download only");
      assert.deepEqual(hub.requests.map((r) => r.path), ["config.json", "vocabulary.txt", "tokenizer.json", "model.bin"].map((n) => BASE_FILES + n));
      const folder = path.join(app.home, "Library", "Application Support", "Tarnwick", "models", "base");
      assert.deepEqual(fs.readFileSync(path.join(folder, "model.bin")), files["model.bin"]);
      assert.deepEqual(ui.rec.requests.filter((r) => r.origin !== BASE_URL), [], "the page itself only talks to the local server");
    } finally {
      held.release();
      await ui?.close();
    }
  });

  test("update: the quiet check shows the banner from the manifest, Update Now downloads and verifies, the ready dialog opens", async () => {
    const notes = "Faster start. ".repeat(14) + "End."; // 200 characters
    const image = Buffer.concat([Buffer.from("a package\n"), Buffer.alloc(200000, 1)]);
    const sha256 = createHash("sha256").update(image).digest("hex");
    const held = gate();
    const server = await localServer();
    const imageUrl = server.baseUrl + "/dl/tarnwick_0.2.0_amd64.deb";
    server.on("GET", "/api/version.json", {
      version: "0.2.0", release_date: "2026-05-30", notes, mandatory: false,
      // The Linux build reads the linux entry; the disk image is not for it.
      macos: { url: server.baseUrl + "/dl/Tarnwick_0.2.0.dmg", sha256: "ab".repeat(32), size: 5 },
      linux: { url: imageUrl, sha256, size: image.length },
    });
    server.on("GET", "/dl/tarnwick_0.2.0_amd64.deb", async () => {
      await held.opened;
      return reply(200, { text: image, type: "application/octet-stream" });
    });
    let ui;
    try {
      ui = await openApp({ env: { TARNWICK_UPDATE_SERVER_URL: server.baseUrl }, prepare: (app) => app.installBaseModel() });
      const { page, app } = ui;
      await eventually(() => page.isVisible("#update-banner"), { message: "banner after the quiet check" });
      assert.equal(await shownText(page, "#update-banner-title"), "Update Available: Tarnwick v0.2.0");
      assert.equal(await page.$eval("#update-banner-detail", (e) => e.textContent), notes.slice(0, 90) + "...");
      assert.equal(await page.$eval("#update-title", (e) => e.textContent), "Update Available: v0.2.0");
      assert.equal(await page.$eval("#update-version-tag", (e) => e.textContent), "v0.1.4");
      assert.equal(await page.$eval("#update-details-date", (e) => e.textContent), "Released: 2026-05-30");
      assert.deepEqual(server.requests.map((r) => r.path), ["/api/version.json"]);
      assert.deepEqual(await toastTexts(page), [], "a quiet check shows no toast");

      await page.click("#update-banner-btn");
      await eventually(async () => (await shownText(page, "#update-banner-btn")) === "Downloading (0%)...", { message: "downloading" });
      assert.deepEqual(JSON.parse(ui.sent("POST", "/api/update/download")[0].body), { download_url: imageUrl, sha256, version: "0.2.0" });
      assert.equal(await page.isDisabled("#update-banner-btn"), true);

      held.release();
      await eventually(() => page.isVisible("#ready-dialog"), { message: "ready dialog" });
      assert.equal(await shownText(page, "#ready-text"),
        "Tarnwick v0.2.0 has been downloaded and verified. The application will close, install the update silently, and reopen automatically.");
      assert.equal(await shownText(page, "#update-banner-btn"), "Install Update");
      assert.ok((await toastTexts(page)).includes("Update downloaded and verified! Ready to install."));
      const saved = path.join(app.home, "Library", "Caches", "Tarnwick", "updates", "Tarnwick_Update_v0.2.0.deb");
      assert.deepEqual(fs.readFileSync(saved), image);
      await page.click("#ready-later");
      assert.equal(await page.isVisible("#ready-dialog"), false);
      assert.deepEqual(server.requests.map((r) => r.path), ["/api/version.json", "/dl/tarnwick_0.2.0_amd64.deb"]);
    } finally {
      held.release();
      await ui?.close();
    }
  });

  test("permissions as this platform reports them: the banner names it and offers both permissions and a restart", async () => {
    // Without a display the binary reports both permissions missing, on "linux".
    const ui = await openApp({ prepare: (app) => app.installBaseModel() });
    try {
      const { page } = ui;
      await eventually(() => page.isVisible("#perm-banner"), { message: "permission banner" });
      assert.equal(await shownText(page, "#perm-banner-title"), "Linux Permissions Required");
      assert.equal(await shownText(page, "#perm-banner-detail"), "Enable Accessibility & Microphone in System Settings, then click Restart App.");
      const buttons = await page.$$eval("#perm-banner .banner-actions button", (els) => els.filter((e) => e.getClientRects().length).map((e) => e.textContent));
      assert.deepEqual(buttons, ["Enable Accessibility", "Enable Microphone", "Restart App"]);
      assert.deepEqual(await Promise.all(["#perm-acc-badge", "#perm-mic-badge", "#guide-os-badge"].map((s) => page.$eval(s, (e) => e.textContent))),
        ["Required", "Required", "Linux Guide"]);
      assert.equal(await page.$eval("#perm-ready-badge", (e) => e.getClientRects().length > 0), false);
      assert.equal(await page.$eval("#hotkey-line", (e) => e.textContent), "Linux Hotkey: Hold Right Ctrl to speak, tap Shift to lock, Esc to cancel.");

      const polls = ui.sent("GET", "/api/permissions").length;
      await page.click("#perm-enable-acc");
      await page.click("#perm-enable-mic");
      await eventually(() => ui.sent("POST", "/api/permissions/accessibility").length === 1 && ui.sent("POST", "/api/permissions/microphone").length === 1, { message: "permission requests" });
      await eventually(() => ui.sent("GET", "/api/permissions").length > polls, { message: "a poll after the buttons" });
      assert.equal(await page.isVisible("#perm-banner"), true, "still missing: the banner stays");
      assert.equal(ui.sent("POST", "/api/permissions/dismiss").length, 0);
    } finally {
      await ui.close();
    }
  });

  test("reset: a refused confirmation keeps everything; a confirmed one removes settings, history and models and reloads", async () => {
    const home = tempDir("tarnwick-browser-reset-");
    const stored = { ...defaultConfig(), mode: "gemini", gemini_api_key: "kept-key", hold_threshold_ms: 450 };
    const ui = await openApp({
      home,
      prepare: (app) => {
        app.installBaseModel();
        app.writeConfigFile(stored);
        app.writeHistoryFile([{ id: "1", text: "hello there", timestamp: Math.floor(Date.now() / 1000) - 30, word_count: 2, mode: "gemini", latency_ms: 5 }]);
      },
    });
    const { page, app } = ui;
    const models = path.join(home, "Library", "Application Support", "Tarnwick", "models");
    let again;
    try {
      let accept = false;
      const dialogs = [];
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        accept ? d.accept() : d.dismiss();
      });
      await page.click("#tab-settings");
      await page.click("#guide-open-btn");
      await page.click("#reset-data-btn");
      await eventually(() => dialogs.length === 1, { message: "confirmation" });
      assert.equal(dialogs[0], "Are you sure you want to remove all downloaded offline files, history, and settings?");
      assert.equal(ui.sent("POST", "/api/reset-data").length, 0);
      assert.deepEqual(app.readConfigFile(), stored);

      accept = true;
      const reloaded = page.waitForEvent("load");
      // Watched from inside the page: the toast shows for one second before the reload, which a poll from here can
      // miss on a busy machine.
      const toast = page.waitForFunction(() => [...document.querySelectorAll(".toast .toast-text")]
        .some((e) => e.textContent === "All local data and downloaded files have been removed."));
      await page.click("#reset-data-btn");
      await toast;
      await reloaded;
      assert.equal(fs.existsSync(app.configDir), false, "settings and history are gone");
      // The reloaded page finds the offline files missing and its setup overlay starts installing them again (into
      // a closed local port here), which may make the folder anew: what must be gone is the files.
      for (const file of ["model.bin", "config.json", "tokenizer.json", "vocabulary.txt"]) {
        assert.equal(fs.existsSync(path.join(models, "base", file)), false, `${file} is gone`);
      }
      assert.equal(ui.sent("GET", "/").length, 2, "the page was loaded again");
      // The reloaded page is served by the same process and asks for the configuration again.
      const reload = ui.rec.requests.findLastIndex((r) => r.method === "GET" && r.path === "/");
      await eventually(() => requestsTo(ui.rec.requests.slice(reload), "GET", "/api/config").length > 0, { message: "configuration asked again" });
      // ... and gets the defaults and an empty history: the running app forgot the records too.
      const live = await (await fetch(BASE_URL + "/api/config")).json();
      assert.deepEqual([live.mode, live.gemini_api_key, live.hold_threshold_ms], ["offline", "", 300]);
      assert.deepEqual((await (await fetch(BASE_URL + "/api/history")).json()).entries, []);
      // The offline files are gone, and the setup status says so instead of a "ready" kept from before.
      await eventually(() => page.isVisible("#setup-overlay"), { message: "setup overlay after the reset" });

      // The next start reads the default settings.
      await ui.close();
      again = new Tarnwick({ home });
      await again.start();
      const config = await (await fetch(BASE_URL + "/api/config")).json();
      assert.deepEqual([config.mode, config.gemini_api_key, config.hold_threshold_ms], ["offline", "", 300]);
      const history = await (await fetch(BASE_URL + "/api/history")).json();
      assert.deepEqual(history.entries, []);
    } finally {
      await ui.close();
      await again?.stop();
    }
  });

  test("a tier download that fails shows the engine's error on the tier card; the retry starts it again", async () => {
    // The model hub is a closed local port, as when the machine is offline.
    const ui = await openApp({ prepare: (app) => app.installBaseModel() });
    try {
      const { page } = ui;
      await page.click("#tab-settings");
      await page.click('.engine-card[data-mode="offline"]');
      await page.click('.tier-card[data-tier="small"]');
      await eventually(async () => (await shownText(page, "#tier-badge")) === "Not Installed (Click to Download)", { message: "small not installed" });
      assert.equal(await page.isVisible("#tier-error"), false, "no error before a download was tried");

      await page.click("#tier-badge");
      await eventually(() => page.isVisible("#tier-error"), { message: "tier error" });
      assert.equal(await shownText(page, "#tier-error-text"), "Failed to download model files. Please check internet connection.");
      assert.equal(await shownText(page, "#tier-badge"), "Not Installed (Click to Download)");
      assert.deepEqual(ui.sent("POST", "/api/setup/start_tier").map((r) => JSON.parse(r.body)), [{ tier: "small" }]);
      // A failed download is over: the page stops asking for its status.
      await new Promise((r) => setTimeout(r, 300));
      const polls = ui.sent("GET", "/api/setup/status_tier?tier=small").length;
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal(ui.sent("GET", "/api/setup/status_tier?tier=small").length, polls, "no polling after the failure");

      await page.click("#tier-retry");
      await eventually(() => ui.sent("POST", "/api/setup/start_tier").length === 2, { message: "retry" });
      assert.deepEqual(JSON.parse(ui.sent("POST", "/api/setup/start_tier")[1].body), { tier: "small" });
      await eventually(() => page.isVisible("#tier-error"), { message: "the error again" });

      // The other tier is installed: its card shows no error.
      await page.click('.tier-card[data-tier="base"]');
      await eventually(async () => (await shownText(page, "#tier-badge")) === "✓ Installed & Ready", { message: "base ready" });
      assert.equal(await page.isVisible("#tier-error"), false);
    } finally {
      await ui.close();
    }
  });
});
