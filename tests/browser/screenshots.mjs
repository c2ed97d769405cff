// Saves screenshots of the settings page (Dashboard and Settings tabs, with a failed dictation in the history, the guide, the exit dialog, a search without
// matches, a failed tier download, a key being recorded) and the HUD, in the dark and the light theme, at 960x720 and
// 640x480, plus the HUD in its own 440x80 panel in every state with long previews, and the setup overlay after a
// failed download and, with its way out to a cloud engine, during a download and after a failed speech runtime
// install, for a person to look at. Not a test.
// Usage: TARNWICK_BINARY=build/src/tarnwick node tests/browser/screenshots.mjs OUTPUT_FOLDER
import fs from "node:fs";
import path from "node:path";
import { launchBrowser } from "./support/browser.mjs";
import { Standin } from "./support/standin.mjs";
import { defaultConfig, settingsStandin, setupStatus } from "./support/settings_standin.mjs";
import { Tarnwick, BASE_URL, fetchPage } from "./support/tarnwick.mjs";

const out = process.argv[2];
if (!out) {
  console.error("usage: screenshots.mjs OUTPUT_FOLDER");
  process.exit(2);
}
fs.mkdirSync(out, { recursive: true });
// The binary runs in its temporary HOME: a relative path would not find it from there.
if (process.env.TARNWICK_BINARY) process.env.TARNWICK_BINARY = path.resolve(process.env.TARNWICK_BINARY);

const now = Math.floor(Date.now() / 1000);
const history = [
  { id: "4", text: "افتح ملف config.json ثم احفظ التغييرات.", timestamp: now - 20, word_count: 7, mode: "offline", latency_ms: 0 },
  { id: "3", text: "Refactor the parse_config function so it returns a Result instead of throwing.", timestamp: now - 40, word_count: 13, mode: "offline", latency_ms: 0 },
  { id: "2", text: "مرحبا، let's review the pull request before the standup.", timestamp: now - 3 * 60, word_count: 9, mode: "gemini", latency_ms: 840 },
  { id: "1", text: "Send the quarterly numbers to the team by Friday <b>please</b>.", timestamp: now - 26 * 3600, word_count: 11, mode: "claude", latency_ms: 1210 },
  {
    id: "rec_failed", text: "", timestamp: now - 5 * 60, word_count: 0, mode: "gemini", latency_ms: null, state: "failed",
    error: "Gemini answered 500 Internal", engine: "gemini", duration_ms: 42000,
  },
];

// A second of quiet 16 kHz mono WAV kept for the failed dictation, so that it offers Play.
function keptClip() {
  const samples = 16000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(16000, 24);
  wav.writeUInt32LE(32000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

const app = new Tarnwick();
app.installBaseModel();
app.writeHistoryFile(history);
fs.mkdirSync(path.join(app.configDir, "recordings"), { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(app.configDir, "recordings", "rec_failed.wav"), keptClip(), { mode: 0o600 });
// Combinations on, so the secondary key box (and its key capture) shows; a prompt of the user's own ("Custom").
app.writeConfigFile({ ...defaultConfig(), enable_macos_combos: true, hotkey_secondary_key: "k", system_prompt: "Write it as a short, friendly note." });
await app.start();
const browser = await launchBrowser();
const saved = [];
try {
  const hudHtml = await fetchPage("/hud");
  const settingsHtml = await fetchPage("/");
  const variants = [[960, 720], [640, 480]].flatMap(([width, height]) => ["dark", "light"].map((theme) => ({ width, height, theme })));
  for (const { width, height, theme } of variants) {
    const size = `${width}x${height}`;
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme });
    const page = await context.newPage();
    await page.addInitScript((t) => localStorage.setItem("tarnwick_theme", t), theme);
    await page.goto(BASE_URL + "/");
    await page.waitForSelector(".engine-card.selected", { state: "attached" });
    await page.waitForTimeout(600);
    for (const tab of ["dashboard", "settings"]) {
      await page.click(`#tab-${tab}`);
      await page.waitForTimeout(300);
      const file = path.join(out, `settings-${tab}-${theme}-${size}.png`);
      // The whole page, so every card of the Settings tab can be looked at.
      await page.screenshot({ path: file, fullPage: true });
      saved.push(file);
    }
    await page.click("#tab-dashboard");
    await page.fill("#history-search", "no such words");
    const nomatch = path.join(out, `settings-search-nomatch-${theme}-${size}.png`);
    await page.screenshot({ path: nomatch });
    saved.push(nomatch);
    await page.fill("#history-search", "");

    // The small tier fails to download (the model hub is a closed local port); the base tier is chosen again after.
    await page.click("#tab-settings");
    await page.click('.tier-card[data-tier="small"]');
    await page.waitForSelector("#tier-badge.clickable");
    await page.click("#tier-badge");
    await page.waitForSelector("#tier-error:not(.hidden)");
    await page.locator("#group-offline").scrollIntoViewIfNeeded();
    const failed = path.join(out, `settings-tier-error-${theme}-${size}.png`);
    await page.screenshot({ path: failed });
    saved.push(failed);
    await page.click('.tier-card[data-tier="base"]');
    await page.waitForSelector("#tier-error.hidden", { state: "attached" });
    // A key being recorded, the hold slider and the prompt of the user's own.
    await page.selectOption("#secondary-select", "__record__");
    await page.locator("#secondary-box").evaluate((e) => e.scrollIntoView({ block: "center" }));
    const hotkeys = path.join(out, `settings-hotkeys-${theme}-${size}.png`);
    await page.screenshot({ path: hotkeys });
    saved.push(hotkeys);
    await page.keyboard.press("Escape");

    await page.click("#guide-card .card-title");
    await page.waitForTimeout(500);
    const guide = path.join(out, `settings-guide-${theme}-${size}.png`);
    await page.screenshot({ path: guide });
    saved.push(guide);
    await page.click("#guide-close");
    await page.click("#exit-btn");
    await page.waitForTimeout(300);
    const exit = path.join(out, `settings-exit-${theme}-${size}.png`);
    await page.screenshot({ path: exit });
    saved.push(exit);
    await context.close();

    // The HUD page on a stand-in that plays the listening state with a level and a preview.
    const hud = await new Standin().listen();
    hud.page("/hud", hudHtml);
    hud.json("GET", "/api/config", defaultConfig());
    const hudContext = await browser.newContext({ viewport: { width, height }, colorScheme: theme });
    const hudPage = await hudContext.newPage();
    await hudPage.goto(hud.baseUrl + "/hud");
    await hud.waitForEventClient();
    hud.send('{"hint":"Shift to lock • Esc to cancel","state":"listening"}');
    hud.send("vol:0.50");
    hud.send("preview:Refactor the parse config function");
    await hudPage.waitForTimeout(500);
    const hudFile = path.join(out, `hud-listening-${theme}-${size}.png`);
    await hudPage.screenshot({ path: hudFile });
    saved.push(hudFile);
    await hudContext.close();
    await hud.close();
  }
  await hudPanelShots(hudHtml);

  // A first start whose download of the offline files failed: the setup overlay waiting for "Retry Download".
  const fresh = new Tarnwick();
  await app.stop();
  await fresh.start();
  try {
    for (const theme of ["dark", "light"]) {
      const context = await browser.newContext({ viewport: { width: 960, height: 720 }, colorScheme: theme });
      const page = await context.newPage();
      await page.addInitScript((t) => localStorage.setItem("tarnwick_theme", t), theme);
      await page.goto(BASE_URL + "/");
      await page.waitForSelector("#setup-error", { state: "visible", timeout: 30000 });
      await page.waitForTimeout(600);
      const file = path.join(out, `settings-setup-failed-${theme}-960x720.png`);
      await page.screenshot({ path: file });
      saved.push(file);
      await context.close();
    }
  } finally {
    await fresh.stop();
  }
  await setupOverlayShots(settingsHtml);
} finally {
  await browser.close();
  await app.stop();
}
for (const f of saved) console.log(f);

// The HUD at the panel's own size, over a light and a dark desktop, in each state with long previews.
async function hudPanelShots(hudHtml) {
  const long = {
    english: "Refactor the parse config function so it returns a result instead of throwing an exception",
    arabic: "افتح ملف الإعدادات ثم احفظ التغييرات وأرسلها إلى الفريق قبل الاجتماع الأسبوعي",
    mixed: "افتح ملف config.json ثم احفظ التغييرات and push them to the main branch",
  };
  const states = [
    ["listening-english", ['{"hint":"Shift to lock • Esc to cancel","state":"listening"}', "vol:0.6", "preview:" + long.english]],
    ["listening-arabic", ['{"hint":"Shift to lock • Esc to cancel","state":"listening"}', "vol:0.3", "preview:" + long.arabic]],
    ["locked-mixed", ['{"hint":"Tap Fn or Shift to finish • Esc to cancel","state":"locked"}', "preview:" + long.mixed]],
    ["transcribing", ["transcribing"]],
    ["error", ["error"]],
  ];
  const hud = await new Standin().listen();
  hud.page("/hud", hudHtml);
  hud.json("GET", "/api/config", defaultConfig());
  try {
    for (const [desktop, colour] of [["light", "#f3f4f6"], ["dark", "#1f2430"]]) {
      const context = await browser.newContext({ viewport: { width: 440, height: 80 } });
      const page = await context.newPage();
      await page.goto(hud.baseUrl + "/hud");
      await hud.waitForEventClient();
      // The panel is transparent: paint the desktop behind it.
      await page.evaluate((c) => { document.documentElement.style.background = c; }, colour);
      for (const [name, messages] of states) {
        for (const m of messages) hud.send(m);
        await page.waitForTimeout(400);
        const file = path.join(out, `hud-panel-${name}-over-${desktop}-440x80.png`);
        await page.screenshot({ path: file });
        saved.push(file);
      }
      await context.close();
    }
  } finally {
    await hud.close();
  }
}

// The setup overlay of an offline user, played by a stand-in: a download under way and a speech runtime install that
// failed, each with the way out to a cloud engine, in both themes.
async function setupOverlayShots(settingsHtml) {
  const states = [
    ["downloading", setupStatus({
      is_ready: false, is_downloading: true, progress_percent: 37, downloaded_bytes: 55 * 1048576, total_bytes: 147662500,
      current_step: "Downloading Whisper base files...",
    }), "#setup-bytes"],
    ["runtime-failed", setupStatus({
      is_ready: false, progress_percent: 98, downloaded_bytes: 147662500, total_bytes: 147662500, current_step: "Installing speech runtime...",
      error: "Failed to install the speech runtime with pip: ERROR: No matching distribution found for faster-whisper",
    }), "#setup-error:not(.hidden)"],
  ];
  for (const [name, status, shown] of states) {
    const server = await settingsStandin(settingsHtml, {
      "GET /api/setup/status": status,
      "GET /api/setup/status_tier?tier=base": status,
      "POST /api/setup/start": { started: true },
    });
    try {
      for (const theme of ["dark", "light"]) {
        const context = await browser.newContext({ viewport: { width: 960, height: 720 }, colorScheme: theme });
        const page = await context.newPage();
        await page.addInitScript((t) => localStorage.setItem("tarnwick_theme", t), theme);
        await page.goto(server.baseUrl + "/");
        await page.waitForSelector(shown);
        await page.waitForTimeout(1200);
        const file = path.join(out, `settings-setup-${name}-${theme}-960x720.png`);
        await page.screenshot({ path: file });
        saved.push(file);
        await context.close();
      }
    } finally {
      await server.close();
    }
  }
}
