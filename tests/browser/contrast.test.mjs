// Legibility of both pages in both themes: the contrast ratio of every visible text against what is painted behind
// it, in the states a user meets (history, each engine's settings, banners, the guide, dialogs, toasts, errors), the
// HUD over light and dark desktops, and the hold slider's unfilled track as it is actually drawn.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newRecordedPage } from "./support/browser.mjs";
import { Standin } from "./support/standin.mjs";
import { settingsStandin, setupStatus, defaultConfig } from "./support/settings_standin.mjs";
import { servedPages } from "./support/pages.mjs";
import { textContrasts, tooLow, settle } from "./support/contrast.mjs";
import { advanceUntil, eventually, shownText } from "./support/wait.mjs";

let browser;
let pages;

before(async () => {
  pages = await servedPages();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const now = Math.floor(new Date("2026-06-01T12:00:00Z").getTime() / 1000);
const HISTORY = {
  entries: [
    { id: "a", timestamp: now - 30, text: "Refactor the parse_config function.", word_count: 4, mode: "gemini", latency_ms: 812 },
    { id: "b", timestamp: now - 300, text: "افتح ملف config.json ثم احفظ التغييرات.", word_count: 6, mode: "offline", latency_ms: 0 },
    { id: "c", timestamp: now - 7200, text: "Send the numbers by Friday.", word_count: 5, mode: "claude", latency_ms: 1210 },
    {
      id: "d", timestamp: now - 9000, text: "", word_count: 0, mode: "gemini", latency_ms: null, state: "failed",
      error: "Gemini answered 500 Internal", engine: "gemini", duration_ms: 42000, audio: true,
    },
  ],
  stats: { total_words: 15, total_dictations: 3, time_saved_minutes: 1, today_count: 3, avg_wpm: 120 },
};

// Opens the settings page on a stand-in in one theme, with an update on offer, the accessibility permission missing,
// the small tier failed and a connection test that succeeds; the page's clock stands still.
async function openSettings(theme) {
  let setup = setupStatus();
  const server = await settingsStandin(pages.settings, {
    "GET /api/config": {
      ...defaultConfig(), mode: "gemini", enable_macos_combos: true, hotkey_secondary_key: "k",
      vocabulary: ["TarnWick", "التقرير"], replacements: [{ from: "new line", to: "¶" }],
    },
    "GET /api/history": HISTORY,
    "GET /api/permissions": { accessibility: false, microphone: true, os: "macos" },
    "GET /api/update/check": {
      update_available: true, current_version: "0.1.4", latest_version: "0.2.0", release_date: "2026-05-30",
      release_notes: "Faster start.", download_url: "http://127.0.0.1:9/x.dmg", sha256: "ab", mandatory: false,
    },
    "GET /api/setup/status": () => setup,
    "POST /api/setup/start": () => {
      setup = setupStatus({ is_ready: false, progress_percent: 12, error: "Failed to download model files. Please check internet connection." });
      return { started: true };
    },
    "GET /api/setup/status_tier?tier=small": setupStatus({
      is_ready: false, progress_percent: 3, current_tier: "small", current_step: "Downloading Whisper small files...",
      error: "Failed to download model files. Please check internet connection.",
    }),
    "POST /api/engine/test_connection": { success: true, latency_ms: 42, error: null },
    // A retry that is still transcribing when the page is looked at.
    "POST /api/history/retry": () => new Promise(() => {}),
  });
  const rec = await newRecordedPage(browser);
  await rec.page.addInitScript((t) => localStorage.setItem("tarnwick_theme", t), theme);
  await rec.page.clock.install({ time: now * 1000 - 60000 });
  await rec.page.clock.pauseAt(now * 1000);
  await rec.page.goto(server.baseUrl + "/");
  await eventually(async () => (await rec.page.$$(".entry")).length === 4, { message: "history" });
  return {
    page: rec.page,
    server,
    async close() {
      await rec.context.close();
      await server.close();
    },
  };
}

// The texts below their minimum, with where they are, in a form that reads well in a failed assertion.
function failures(records, state) {
  return tooLow(records).map((r) => `${state}: ${r.where} "${r.text}" ${r.ratio}:1 (rgb ${r.color} on rgb ${r.background}, needs ${r.min})`);
}

describe("contrast of every visible text", () => {
  for (const theme of ["dark", "light"]) {
    test(`settings page, ${theme} theme: at least 4.5:1 (3:1 for large text) in every state`, async () => {
      const ui = await openSettings(theme);
      const { page } = ui;
      const found = [];
      const seen = new Set();
      const audit = async (state) => {
        const records = await textContrasts(page);
        for (const r of records) seen.add(r.text);
        found.push(...failures(records, state));
      };
      try {
        assert.equal(await page.getAttribute("html", "data-theme"), theme);
        await eventually(() => page.isVisible("#perm-banner"), { message: "permission banner" });
        await page.clock.runFor(1500);
        await eventually(() => page.isVisible("#update-banner"), { message: "update banner" });
        await audit("dashboard");
        await page.click('.entry[data-id="d"] .retry-btn');
        await eventually(async () => (await shownText(page, '.entry[data-id="d"] .retry-btn')) === "Retrying...", { message: "retry under way" });
        await audit("dashboard, a retry under way");
        await page.fill("#history-search", "no such words");
        await audit("search without matches");
        await page.fill("#history-search", "");

        await page.click("#tab-settings");
        await page.fill("#gemini-key", "key");
        await page.click('.test-btn[data-provider="gemini"]');
        await eventually(async () => (await shownText(page, "#status-gemini")) === "✓ Connected successfully (42ms roundtrip)", { message: "test reply" });
        await audit("settings, gemini");
        await page.click('.engine-card[data-mode="offline"]');
        await page.click('.tier-card[data-tier="small"]');
        await eventually(() => page.isVisible("#tier-error"), { message: "tier error" });
        await audit("settings, offline with a failed tier");
        await page.click('.engine-card[data-mode="claude"]');
        await page.click('.test-btn[data-provider="claude"]');
        await audit("settings, claude with a refused test");
        await page.selectOption("#secondary-select", "__record__");
        await audit("settings, recording a key");
        await page.keyboard.press("Escape");
        await page.evaluate(() => showWordsError("The vocabulary holds at most 200 entries."));
        await audit("settings, a vocabulary bound told");
        await page.evaluate(() => showWordsError(""));

        await page.click("#guide-open-btn");
        await audit("guide");
        await page.click("#guide-close");
        await page.click("#exit-btn");
        await audit("exit dialog");
        await page.click("#exit-cancel");
        await page.evaluate(() => openReadyDialog("0.2.0"));
        await audit("ready dialog");
        await page.click("#ready-later");
        await page.evaluate(() => {
          for (const kind of ["info", "success", "error", "warning"]) showToast("A " + kind + " message", kind);
        });
        await audit("toasts");

        await page.click("#guide-open-btn");
        await page.click("#storage-redownload");
        await advanceUntil(page, 500, () => page.isVisible("#setup-error"), { message: "setup error box" });
        await audit("setup overlay with an error");

        // The texts the audit must have met: the tags, badges and buttons that were too faint before.
        for (const text of ["v0.1", "Gemini 2.5", "Offline", "⚡ 812ms", "Open Guide", "Update Now", "Required", "Granted",
          "No transcripts match your search.", "Search transcripts...", "Get API Key ↗", "Retry Download", "A warning message",
          "Use a cloud engine instead", "Offline Speech Files"]) {
          assert.ok(seen.has(text), `the audit saw "${text}"`);
        }
        for (const text of ["TarnWick", "التقرير", "Add Word", "Add Rule", "2 of 200 entries", "The vocabulary holds at most 200 entries."]) {
          assert.ok(seen.has(text), `the audit saw "${text}"`);
        }
        assert.equal(found.length, 0, "\n" + found.join("\n"));
      } finally {
        await ui.close();
      }
    });
  }

  test("HUD: the label and the hint line are legible over a white, a black and a mid-grey desktop", async () => {
    const server = new Standin();
    server.page("/hud", pages.hud);
    server.json("GET", "/api/config", { hotkey_preset: "fn" });
    await server.listen();
    const rec = await newRecordedPage(browser, { width: 440, height: 80 });
    try {
      const { page } = rec;
      await page.goto(server.baseUrl + "/hud");
      await server.waitForEventClient();
      const found = [];
      let audited = 0;
      // [class the badge ends with, messages]
      const states = [
        ["listening", '{"hint":"Shift to lock • Esc to cancel","state":"listening"}', "preview:افتح ملف config.json ثم احفظ"],
        ["locked", '{"hint":"Tap Fn or Shift to finish • Esc to cancel","state":"locked"}'],
        ["transcribing", "transcribing"],
        ["error", "error"],
      ];
      for (const [state, ...messages] of states) {
        for (const m of messages) server.send(m);
        await eventually(async () => (await page.$eval("#pill", (e) => e.className)) === "hud-pill " + state, { message: state });
        for (const desktop of ["rgb(255, 255, 255)", "rgb(0, 0, 0)", "rgb(128, 128, 128)", "rgb(255, 237, 160)"]) {
          const records = await textContrasts(page, { backdrop: desktop });
          assert.deepEqual(records.map((r) => r.where).sort(), ["#status-label", "#subtext"], "both texts were audited");
          audited += records.length;
          found.push(...failures(records, `${state} over ${desktop}`));
        }
      }
      assert.equal(audited, 32);
      assert.equal(found.length, 0, "\n" + found.join("\n"));
    } finally {
      await rec.context.close();
      await server.close();
    }
  });
});

// The colour of one pixel of an element as Chromium painted it: a screenshot of the element, decoded in the page.
async function pixelOf(page, selector, xFraction) {
  const shot = await page.locator(selector).screenshot();
  return page.evaluate(async ({ data, xFraction }) => {
    const img = new Image();
    img.src = "data:image/png;base64," + data;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(Math.floor(img.width * xFraction), Math.floor(img.height / 2), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, { data: shot.toString("base64"), xFraction });
}

describe("hold slider", () => {
  for (const [theme, neutral] of [["light", "--border-hover"], ["dark", "--border-hover"]]) {
    test(`${theme} theme: the unfilled part of the track is the theme's neutral colour, the filled part the accent`, async () => {
      const ui = await openSettings(theme);
      try {
        const { page } = ui;
        await page.click("#tab-settings");
        await settle(page);
        const expected = await page.evaluate((v) => {
          const probe = document.createElement("div");
          probe.style.color = getComputedStyle(document.documentElement).getPropertyValue(v);
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color.match(/\d+/g).map(Number);
          probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--accent");
          const a = getComputedStyle(probe).color.match(/\d+/g).map(Number);
          probe.remove();
          return { neutral: c.slice(0, 3), accent: a.slice(0, 3) };
        }, neutral);
        // 300 ms of 200..600: the thumb sits at a quarter; well right of it the track is unfilled, near the left end filled.
        const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);
        const unfilled = await pixelOf(page, "#hold-slider", 0.8);
        assert.ok(near(unfilled, expected.neutral), `unfilled track is rgb(${unfilled}), the neutral colour is rgb(${expected.neutral})`);
        const filled = await pixelOf(page, "#hold-slider", 0.08);
        assert.ok(near(filled, expected.accent), `filled track is rgb(${filled}), the accent is rgb(${expected.accent})`);
        // Moving the slider moves the fill with it.
        await page.$eval("#hold-slider", (e) => { e.value = "600"; e.dispatchEvent(new Event("input", { bubbles: true })); });
        const full = await pixelOf(page, "#hold-slider", 0.8);
        assert.ok(near(full, expected.accent), `at 600 ms the track is filled: rgb(${full})`);
      } finally {
        await ui.close();
      }
    });
  }
});
