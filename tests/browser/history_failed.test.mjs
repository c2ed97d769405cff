// Failed dictations on the settings page of the real binary: kept apart in the history with their reason, retried
// from the page through cloud stand-ins (busy while the engine works, sent once), played from their kept recording,
// deleted with it; the Keep recordings setting; the empty history's first-dictation hint and the speed placeholder.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, openRecordedApp, requestsTo } from "./support/browser.mjs";
import { Tarnwick, BASE_URL } from "./support/tarnwick.mjs";
import { Standin, reply } from "./support/standin.mjs";
import { defaultConfig } from "./support/settings_standin.mjs";
import { eventually, gate, shownText } from "./support/wait.mjs";

// A spoken sentence as the recorder keeps it (16 kHz mono 16-bit WAV), made with espeak-ng and sox.
function spokenClip(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-clip-"));
  try {
    const raw = path.join(dir, "raw.wav");
    const clip = path.join(dir, "clip.wav");
    for (const [cmd, args] of [["espeak-ng", ["-w", raw, text]], ["sox", [raw, "-r", "16000", "-c", "1", "-b", "16", clip]]]) {
      const run = spawnSync(cmd, args, { encoding: "utf8" });
      if (run.error || run.status !== 0) throw new Error(`${cmd} failed: ${run.error?.message ?? run.stderr}`);
    }
    return fs.readFileSync(clip);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const haveSpeechTools = ["espeak-ng", "sox"].every((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status === 0);
if (!haveSpeechTools && process.env.CI === "true") throw new Error("espeak-ng and sox are needed (scripts/install-deps.sh)");
const needsSpeech = haveSpeechTools ? {} : { skip: "espeak-ng or sox is not installed" };

const NOW = Math.floor(Date.now() / 1000);
const SPOKEN = "Ship the release notes today.";

function failedEntry(id, fields = {}) {
  return {
    id, timestamp: NOW - 300, text: "", word_count: 0, mode: "gemini", latency_ms: null,
    state: "failed", error: "Gemini answered 500 Internal", engine: "gemini", duration_ms: 1780, ...fields,
  };
}

const recordingsDir = (app) => path.join(app.configDir, "recordings");
function keepClip(app, id, bytes) {
  fs.mkdirSync(recordingsDir(app), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(recordingsDir(app), id + ".wav"), bytes, { mode: 0o600 });
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The binary with `config` and `entries` in its HOME (and each clip of `clips` kept), the page open with its clock
// standing at NOW; `env` points the engines at stand-ins.
async function openApp({ config = {}, entries = [], clips = {}, env = {} } = {}) {
  const app = new Tarnwick({ env });
  app.installBaseModel();
  app.writeConfigFile({ ...defaultConfig(), ...config });
  app.writeHistoryFile(entries);
  for (const [id, bytes] of Object.entries(clips)) keepClip(app, id, bytes);
  return openRecordedApp(browser, app, BASE_URL + "/", {
    async beforeLoad(rec) {
      await rec.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE_URL });
      await rec.page.clock.install({ time: NOW * 1000 - 60000 });
      await rec.page.clock.pauseAt(NOW * 1000);
    },
    afterLoad: (rec) => eventually(() => rec.page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "configuration loaded" }),
  });
}

// The failed group as a user reads it.
function failedRows(page) {
  return page.$$eval("#failed-list .entry", (els) => els.map((e) => ({
    id: e.dataset.id,
    state: e.querySelector(".entry-state").textContent,
    engine: e.querySelector(".entry-engine").textContent,
    duration: e.querySelector(".entry-duration")?.textContent ?? null,
    age: e.querySelector(".entry-age").textContent,
    reason: e.querySelector(".entry-error").textContent,
    reasonDir: e.querySelector(".entry-error").dir,
    play: e.querySelector(".play-btn") !== null,
  })));
}

const geminiPath = "/v1beta/models/gemini-2.5-flash:generateContent";
const geminiText = (text) => ({ candidates: [{ content: { parts: [{ text }] } }] });

// Retries that differ only in the engine picked on the entry and what the stand-ins answer.
const RETRY_CASES = [
  {
    name: "its own engine answers: the entry becomes a transcript with Copy",
    pick: null,
    gemini: () => geminiText(SPOKEN),
    expect: { text: SPOKEN, badge: "Gemini 2.5", calls: { gemini: 1, openai: 0 } },
  },
  {
    name: "another engine picked on the entry answers: the transcript is that engine's",
    pick: "openai",
    openai: () => ({ text: "ship the release notes today" }),
    chat: () => ({ choices: [{ message: { content: "Ship the release notes, today." } }] }),
    expect: { text: "Ship the release notes, today.", badge: "openai", calls: { gemini: 0, openai: 1 } },
  },
  {
    name: "the key is refused: the entry stays failed with the new reason",
    pick: null,
    gemini: () => reply(401, { json: { error: { code: 401, message: "API key not valid.", status: "UNAUTHENTICATED" } } }),
    expect: { failedReason: /key/i, calls: { gemini: 1, openai: 0 } },
  },
];

describe("failed dictations on the settings page", () => {
  for (const c of RETRY_CASES) {
    test(`Retry: ${c.name}`, needsSpeech, async () => {
      const clip = spokenClip(SPOKEN);
      const held = gate();
      const cloud = new Standin();
      const answer = (fn) => async (body) => { await held.opened; return fn(body); };
      if (c.gemini) cloud.on("POST", geminiPath, answer(c.gemini));
      if (c.openai) cloud.on("POST", "/v1/audio/transcriptions", answer(c.openai));
      if (c.chat) cloud.on("POST", "/v1/chat/completions", c.chat);
      await cloud.listen();
      const ui = await openApp({
        config: { mode: "gemini", gemini_api_key: "test-gemini-key", openai_api_key: "test-openai-key" },
        entries: [failedEntry("rec_1790000000_a1")],
        clips: { rec_1790000000_a1: clip },
        env: { TARNWICK_GEMINI_BASE_URL: cloud.baseUrl, TARNWICK_OPENAI_BASE_URL: cloud.baseUrl },
      });
      try {
        const { page, rec } = ui;
        const entry = page.locator('#failed-list .entry[data-id="rec_1790000000_a1"]');
        await entry.waitFor();
        assert.equal(await shownText(page, "#stat-wpm"), "—", "no finished dictation: no speed yet");
        if (c.pick) await entry.getByRole("combobox", { name: "Engine for the retry" }).selectOption(c.pick);
        await entry.getByRole("button", { name: "Retry" }).click();

        // Busy while the engine works: the button keeps the focus and says so; pressing it again sends nothing.
        await eventually(async () => (await entry.getAttribute("aria-busy")) === "true", { message: "busy entry" });
        const retryButton = entry.locator(".retry-btn");
        assert.equal(await retryButton.textContent(), "Retrying...");
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains("retry-btn")), true);
        await page.keyboard.press("Enter");
        await page.keyboard.press("Space");
        assert.equal(await entry.locator(".retry-engine").isDisabled(), true);
        assert.equal(await entry.locator(".delete-btn").isDisabled(), true);
        const sent = requestsTo(rec.requests, "POST", "/api/history/retry");
        assert.equal(sent.length, 1, "one retry request");
        assert.deepEqual(JSON.parse(sent[0].body), { id: "rec_1790000000_a1", engine: c.pick || "gemini" });
        held.release();

        if (c.expect.text) {
          // The transcript: out of the failed group, in the list with Copy, which has the focus.
          await eventually(() => page.isHidden("#failed-group"), { message: "failed group gone" });
          const done = page.locator("#history-list .entry", { hasText: c.expect.text });
          await done.waitFor();
          assert.equal(await done.locator(".entry-badge").textContent(), c.expect.badge);
          assert.equal(await page.evaluate(() => document.activeElement.classList.contains("copy-btn")
            && document.activeElement.closest(".entry").querySelector(".entry-text").textContent), c.expect.text);
          await page.keyboard.press("Enter");
          await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === c.expect.text, { message: "copied" });
          // It counts now: the words, and the measured speed instead of the placeholder.
          const stats = (await (await fetch(BASE_URL + "/api/history")).json()).stats;
          assert.ok(stats.avg_wpm > 0, "the server measured a speed");
          await eventually(async () => (await shownText(page, "#stat-wpm")) === `${stats.avg_wpm} WPM`, { message: "measured speed" });
          assert.equal(await shownText(page, "#stat-words"), String(c.expect.text.split(/\s+/).length));
        } else {
          await eventually(async () => (await entry.getAttribute("aria-busy")) === null, { message: "retry over" });
          const [row] = await failedRows(page);
          assert.notEqual(row.reason, failedEntry("x").error, "the reason is the new one");
          assert.match(row.reason, c.expect.failedReason);
          assert.match(await shownText(page, ".toast.error .toast-text"), /^Retry failed: /);
          assert.equal(await retryButton.textContent(), "Retry");
          assert.equal(await shownText(page, "#stat-wpm"), "—");
          assert.equal(fs.existsSync(path.join(recordingsDir(ui.app), "rec_1790000000_a1.wav")), true, "the clip stays for the next retry");
        }
        const calls = { gemini: cloud.received("POST", geminiPath).length, openai: cloud.received("POST", "/v1/audio/transcriptions").length };
        assert.deepEqual(calls, c.expect.calls);
        if (calls.gemini > 0) {
          // What went to the engine is the kept clip.
          const part = JSON.parse(cloud.received("POST", geminiPath)[0].body).contents[0].parts[1].inlineData;
          const audio = Buffer.from(part.data, "base64");
          // A WAV clip goes as it was kept, or compressed without loss (FLAC) where the engine takes that.
          if (part.mimeType === "audio/wav") assert.deepEqual(audio, clip);
          else assert.equal(audio.subarray(0, 4).toString("latin1"), { "audio/flac": "fLaC", "audio/ogg": "OggS" }[part.mimeType], `clip sent as ${part.mimeType}`);
        }
        assert.equal(requestsTo(rec.requests, "POST", "/api/history/retry").length, 1);
        assert.deepEqual(rec.pageErrors, []);
      } finally {
        held.release();
        await ui.close();
        await cloud.close();
      }
    });
  }

  test("failed entries stand apart with reason, engine, length and age; Play streams the kept clip; Delete removes entry and clip", needsSpeech, async () => {
    const clip = spokenClip(SPOKEN);
    const ui = await openApp({
      entries: [
        failedEntry("rec_1790000000_p1"),
        { id: "rec_a", timestamp: NOW - 600, text: "افتح ملف config.json ثم احفظ التغييرات.", word_count: 6, mode: "offline", latency_ms: 0 },
        failedEntry("rec_1790000000_p2", {
          timestamp: NOW - 7200, mode: "offline", engine: "offline", duration_ms: 75400, error: "Tarnwick stopped before this was transcribed",
        }),
      ],
      clips: { rec_1790000000_p1: clip },
    });
    try {
      const { page, app } = ui;
      await eventually(async () => (await page.$$("#failed-list .entry")).length === 2, { message: "failed entries" });
      assert.deepEqual(await failedRows(page), [
        { id: "rec_1790000000_p1", state: "Failed", engine: "Gemini", duration: "2 s", age: "5m ago", reason: "Gemini answered 500 Internal", reasonDir: "auto", play: true },
        { id: "rec_1790000000_p2", state: "Failed", engine: "Offline", duration: "1 min 15 s", age: "2h ago", reason: "Tarnwick stopped before this was transcribed", reasonDir: "auto", play: false },
      ]);
      assert.equal(await shownText(page, "#failed-count"), "2");
      // The transcripts are a list of their own, counted apart.
      assert.deepEqual(await page.$$eval("#history-list .entry", (els) => els.map((e) => e.dataset.id)), ["rec_a"]);
      assert.equal(await shownText(page, "#history-count"), "1");
      // Every control is a labelled, focusable control.
      const first = page.locator('#failed-list .entry[data-id="rec_1790000000_p1"]');
      for (const [role, name] of [["combobox", "Engine for the retry"], ["button", "Retry"], ["button", "Play the recording"], ["button", "Delete"]]) {
        assert.equal(await first.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
      }
      assert.equal(await first.locator(".retry-engine").inputValue(), "gemini", "the retry engine is the entry's own");

      // Play: the clip comes from the local server and plays in the page.
      const answers = [];
      page.on("response", (r) => {
        if (new URL(r.url()).pathname === "/api/history/audio/rec_1790000000_p1") answers.push({ status: r.status(), type: r.headers()["content-type"] });
      });
      await first.getByRole("button", { name: "Play the recording" }).click();
      const played = await eventually(() => page.evaluate(() => {
        const a = document.querySelector('.entry[data-id="rec_1790000000_p1"] audio');
        return a && a.readyState >= 1 && (a.currentTime > 0 || a.ended) ? { duration: a.duration, error: a.error } : null;
      }), { message: "the recording plays" });
      assert.equal(played.error, null);
      assert.ok(Math.abs(played.duration - clip.subarray(44).length / 32000) < 0.1, `duration ${played.duration}`);
      assert.ok(answers.length > 0 && answers.every((a) => a.status === 200 || a.status === 206), JSON.stringify(answers));
      assert.match(answers[0].type, /^audio\/(wav|ogg)/);

      // Delete: the entry and its clip go, on screen, in the file and on disk.
      await first.getByRole("button", { name: "Delete" }).click();
      assert.deepEqual((await failedRows(page)).map((r) => r.id), ["rec_1790000000_p2"]);
      await eventually(() => !fs.existsSync(path.join(recordingsDir(app), "rec_1790000000_p1.wav")), { message: "clip deleted" });
      await eventually(() => !fs.readFileSync(app.historyPath, "utf8").includes("rec_1790000000_p1"), { message: "entry deleted" });
      // ... and by keyboard: the last failed entry goes and its group with it.
      await page.locator('#failed-list .entry[data-id="rec_1790000000_p2"] .delete-btn').focus();
      await page.keyboard.press("Enter");
      assert.equal(await page.isHidden("#failed-group"), true);
      assert.deepEqual(await page.$$eval("#history-list .entry", (els) => els.map((e) => e.dataset.id)), ["rec_a"]);
      assert.deepEqual(ui.rec.pageErrors, []);
    } finally {
      await ui.close();
    }
  });

  test("Keep recordings: shows the stored choice and saves each choice to the configuration file", async () => {
    const ui = await openApp({ config: { keep_recordings_days: 7 } });
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      assert.equal(await page.$eval("#keep-recordings", (s) => s.selectedOptions[0].textContent), "7 days");
      for (const [label, days] of [["30 days", 30], ["Off", 0], ["1 day", 1]]) {
        await page.selectOption("#keep-recordings", { label });
        await eventually(() => app.readConfigFile().keep_recordings_days === days, { message: `${label} saved` });
      }
      await page.reload();
      await page.click("#tab-settings");
      await eventually(async () => (await page.$eval("#keep-recordings", (s) => s.selectedOptions[0].textContent)) === "1 day", { message: "kept after a reload" });
    } finally {
      await ui.close();
    }
  });

  test("an empty history tells how to dictate with the hold key as configured, and the speed shows its placeholder", async () => {
    const ui = await openApp();
    try {
      const { page } = ui;
      const { os: platform } = await (await fetch(BASE_URL + "/api/permissions")).json();
      const hint = (key) => `🌀Hold ${key}, speak, and let go — your first dictation will appear here.`;
      // Another hold key set elsewhere reaches the open page through the event stream.
      for (const [preset, key] of [["fn", platform === "macos" ? "Fn (Globe)" : "Right Ctrl"], ["right_opt", "Right Option"], ["ctrl", "Control"]]) {
        const config = await (await fetch(BASE_URL + "/api/config")).json();
        const saved = await fetch(BASE_URL + "/api/config", { method: "POST", body: JSON.stringify({ ...config, hotkey_preset: preset, hotkey_main_key: preset }) });
        assert.equal(saved.status, 200);
        await eventually(async () => (await shownText(page, "#history-list")) === hint(key), { message: `hint for ${preset}` });
        assert.equal(await page.$eval("#history-list kbd", (k) => k.textContent), key);
      }
      assert.equal(await shownText(page, "#stat-wpm"), "—");
      assert.equal(await page.isHidden("#failed-group"), true);
    } finally {
      await ui.close();
    }
  });
});
