// The settings page served by the real binary, with a private HOME: defaults, saving, engines, history, theme and
// the exit dialog, checked in the page and in the files the binary writes.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { launchBrowser, openRecordedApp, requestsTo } from "./support/browser.mjs";
import { Tarnwick, BASE_URL } from "./support/tarnwick.mjs";
import { DEFAULT_PROMPT, defaultConfig } from "./support/settings_standin.mjs";
import { eventually, shownText } from "./support/wait.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Starts the binary (after `prepare` has seeded its HOME) and opens the page with its clock standing at `now`; the
// page's timers fire only when the test moves that clock.
async function openApp({ prepare = () => {}, now = Date.now(), theme } = {}) {
  const app = new Tarnwick();
  app.installBaseModel();
  prepare(app);
  const ui = await openRecordedApp(browser, app, BASE_URL + "/", {
    async beforeLoad(rec) {
      await rec.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE_URL });
      if (theme) await rec.page.addInitScript((t) => localStorage.setItem("tarnwick_theme", t), theme);
      await rec.page.clock.install({ time: now - 60000 });
      await rec.page.clock.pauseAt(now);
    },
    afterLoad: (rec) => eventually(() => rec.page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "configuration loaded" }),
  });
  return { ...ui, configPosts: () => requestsTo(ui.rec.requests, "POST", "/api/config") };
}

const value = (page, sel) => page.$eval(sel, (e) => e.value);

// Where a text element's letters landed (runs in the page): its resolved direction, and the x centre of its first
// letter, of its last character (the full stop) and of two words.
function layoutOf(el, { first, later }) {
  const node = el.firstChild;
  const x = (from, to) => {
    const range = document.createRange();
    range.setStart(node, from);
    range.setEnd(node, to);
    const r = range.getBoundingClientRect();
    return r.left + r.width / 2;
  };
  const text = node.textContent;
  const at = (word) => x(text.indexOf(word), text.indexOf(word) + word.length);
  return {
    text, dir: el.matches(":dir(rtl)") ? "rtl" : "ltr",
    start: x(0, 1), stop: x(text.length - 1, text.length), first: at(first), later: at(later),
  };
}

describe("settings page on the real binary", () => {
  test("a fresh HOME shows the default settings and an empty history, loading nothing from elsewhere", async () => {
    const ui = await openApp();
    try {
      const { page, rec } = ui;
      assert.equal(await page.title(), "Tarnwick");
      assert.equal(await page.getAttribute("html", "data-theme"), "dark");
      await eventually(async () => /^🌀Hold .+, speak, and let go — your first dictation will appear here\.$/.test(await shownText(page, "#history-list")), { message: "empty history" });
      // innerText is the text as rendered, so styling that changed the letters' case would show here.
      assert.deepEqual(await page.$$eval(".stat", (els) => els.map((e) => e.innerText.split("\n"))), [
        ["Words Dictated", "0", "Total words captured"],
        ["Time Saved", "0m", "vs typing @ 40 WPM"],
        ["Today's Dictations", "0", "Sessions in last 24h"],
        ["Speaking Speed", "—", "Words per minute avg"],
      ]);
      assert.equal(await shownText(page, "#history-count"), "0");
      await page.click("#tab-settings");
      assert.equal(await page.$eval(".engine-card.selected", (e) => e.dataset.mode), "offline");
      assert.equal(await shownText(page, "#nav-engine-label"), "Offline");
      assert.equal(await shownText(page, "#engine-config-title"), "Local Offline Speech Model");
      assert.equal(await page.$eval(".preset-card.selected", (e) => e.dataset.preset), "fn");
      assert.equal(await page.isVisible("#secondary-box"), false);
      assert.deepEqual(
        [await value(page, "#hold-slider"), await shownText(page, "#hold-label"), await value(page, "#prompt-box"), await value(page, "#prompt-preset")],
        ["300", "300 ms", DEFAULT_PROMPT, "bilingual"],
      );
      assert.deepEqual(
        await Promise.all(["#exit-select", "#gemini-model", "#language-select", "#mic-select", "#gemini-key", "#claude-key", "#openai-key"].map((s) => value(page, s))),
        ["prompt", "gemini-2.5-flash", "auto", "default", "", "", ""],
      );
      assert.equal(await shownText(page, "#footer-status"), "All changes saved automatically");
      assert.equal(ui.configPosts().length, 0, "loading posts nothing");
      const outside = rec.requests.filter((r) => r.origin !== BASE_URL);
      assert.deepEqual(outside, [], "every request goes to the local server");
      assert.deepEqual(rec.pageErrors, []);
    } finally {
      await ui.close();
    }
  });

  test("an API key is saved once, 500 ms after the last keystroke, trimmed; leaving a field saves at once", async () => {
    const ui = await openApp();
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      await page.click('.engine-card[data-mode="gemini"]');
      await eventually(() => ui.configPosts().length === 1, { message: "engine post" });

      await page.click("#gemini-key");
      await page.keyboard.type("  AIza-test-key  ");
      await page.clock.runFor(499);
      assert.equal(ui.configPosts().length, 1, "no save before 500 ms have passed since the last keystroke");
      await page.clock.runFor(1);
      await eventually(() => ui.configPosts().length === 2, { message: "debounced save" });
      await page.clock.runFor(5000);
      assert.equal(ui.configPosts().length, 2, "one save for the whole word");
      await eventually(() => app.readConfigFile().gemini_api_key === "AIza-test-key", { message: "key in the file" });
      assert.equal(app.readConfigFile().mode, "gemini");
      assert.equal(JSON.parse(ui.configPosts()[1].body).gemini_api_key, "AIza-test-key");

      await page.click("#prompt-box");
      await page.keyboard.press("End");
      await page.keyboard.type(" Extra.");
      await page.keyboard.press("Tab");
      await eventually(() => ui.configPosts().length === 3, { message: "save on leaving the field" });
      await eventually(() => app.readConfigFile().system_prompt === DEFAULT_PROMPT + " Extra.", { message: "prompt in the file" });
      await page.clock.runFor(1000);
      assert.equal(ui.configPosts().length, 3, "the pending save was not sent a second time");
    } finally {
      await ui.close();
    }
  });

  test("switching engines shows the switch message for 2.5 s and stores the mode", async () => {
    const ui = await openApp();
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      // [card, footer message, navigation label, configuration title]
      const table = [
        ["claude", "✓ Engine Switched to CLAUDE", "Claude", "Claude API Key"],
        ["gemini", "✓ Engine Switched to Google AI Studio", "Google AI Studio", "Google AI Studio Configuration"],
        ["openai", "✓ Engine Switched to OPENAI", "OpenAI", "OpenAI / Codex API Key"],
      ];
      for (const [mode, message, nav, title] of table) {
        await page.click(`.engine-card[data-mode="${mode}"]`);
        assert.equal(await shownText(page, "#footer-status"), message);
        assert.equal(await shownText(page, "#nav-engine-label"), nav);
        assert.equal(await shownText(page, "#engine-config-title"), title);
        assert.deepEqual(await page.$$eval(".engine-group", (els) => els.filter((e) => e.getClientRects().length).map((e) => e.id)), ["group-" + mode]);
        await eventually(() => app.readConfigFile().mode === mode, { message: mode });
      }
      await page.clock.runFor(2499);
      assert.equal(await shownText(page, "#footer-status"), "✓ Engine Switched to OPENAI");
      await page.clock.runFor(1);
      assert.equal(await shownText(page, "#footer-status"), null);
      await page.click("#openai-key");
      await page.keyboard.type("k");
      await page.clock.runFor(500);
      assert.equal(await shownText(page, "#footer-status"), null, "hidden until the page reloads");
    } finally {
      await ui.close();
    }
  });

  test("history: badges, latency, ages, markup as text, search, copy and delete", async () => {
    const now = Math.floor(Date.now() / 1000);
    const entries = [
      { id: "rec_a", timestamp: now - 59, text: "Hello world from the meeting", word_count: 5, mode: "gemini", latency_ms: 812 },
      { id: "rec_b", timestamp: now - 61, text: "<img src=x onerror=\"document.title='owned'\"><b>bold</b>", word_count: 2, mode: "offline", latency_ms: 0 },
      { id: "rec_c", timestamp: now - 2 * 3600 - 5, text: "second HELLO in capitals", word_count: 4, mode: "claude", latency_ms: null },
      { id: "rec_d", timestamp: now - 25 * 3600, text: "an older note", word_count: 1189, mode: "openai", latency_ms: 1500 },
    ];
    const ui = await openApp({ prepare: (app) => app.writeHistoryFile(entries), now: now * 1000 });
    try {
      const { page, app, rec } = ui;
      await eventually(async () => (await page.$$(".entry")).length === 4, { message: "entries" });
      const rows = await page.$$eval(".entry", (els) => els.map((e) => ({
        badge: e.querySelector(".entry-badge").textContent,
        latency: e.querySelector(".entry-latency")?.textContent ?? null,
        age: e.querySelector(".entry-age").textContent,
        words: e.querySelector(".entry-words").textContent,
        text: e.querySelector(".entry-text").textContent,
        elements: e.querySelector(".entry-text").children.length,
      })));
      assert.deepEqual(rows, [
        { badge: "Gemini 2.5", latency: "⚡ 812ms", age: "Just now", words: "5 words", text: entries[0].text, elements: 0 },
        { badge: "Offline", latency: null, age: "1m ago", words: "2 words", text: entries[1].text, elements: 0 },
        { badge: "claude", latency: null, age: "2h ago", words: "4 words", text: entries[2].text, elements: 0 },
        { badge: "openai", latency: "⚡ 1500ms", age: "1d ago", words: "1189 words", text: entries[3].text, elements: 0 },
      ]);
      assert.equal(await page.title(), "Tarnwick");
      assert.equal(await shownText(page, "#stat-words"), "1,200");
      assert.equal(await shownText(page, "#history-count"), "4");

      await page.fill("#history-search", "hello");
      assert.deepEqual(await page.$$eval(".entry", (els) => els.map((e) => e.dataset.id)), ["rec_a", "rec_c"]);
      assert.equal(await shownText(page, "#history-count"), "2");
      await page.fill("#history-search", "   ");
      assert.equal((await page.$$(".entry")).length, 4);
      await page.fill("#history-search", "NOTE");
      assert.deepEqual(await page.$$eval(".entry", (els) => els.map((e) => e.dataset.id)), ["rec_d"]);
      // A change made elsewhere (here a delete sent straight to the API) reaches the open page through the event
      // stream, with the page's clock frozen: no timer is involved. The reload redraws every entry left although the
      // box still holds the query.
      const loads = requestsTo(rec.requests, "GET", "/api/history").length;
      const deleted = await fetch(BASE_URL + "/api/history/delete", { method: "POST", body: JSON.stringify({ id: "rec_d" }) });
      assert.equal(deleted.status, 200);
      const ids = () => page.$$eval(".entry", (els) => els.map((e) => e.dataset.id).join(" "));
      await eventually(async () => requestsTo(rec.requests, "GET", "/api/history").length > loads && (await ids()) === "rec_a rec_b rec_c", { message: "reload after the change" });
      assert.equal(await value(page, "#history-search"), "NOTE");
      // A query that matches nothing says so, rather than claiming the history is empty.
      await page.fill("#history-search", "no such words");
      assert.equal(await shownText(page, "#history-list"), "🔍No transcripts match your search.");
      assert.equal(await shownText(page, "#history-count"), "0");
      await page.fill("#history-search", "");

      const copy = page.locator('.entry[data-id="rec_c"] .copy-btn');
      await copy.click();
      await eventually(async () => (await copy.textContent()) === "Copied!", { message: "copied" });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), entries[2].text);
      await page.clock.runFor(2000);
      assert.equal(await copy.textContent(), "Copy");

      await page.fill("#history-search", "");
      await page.click('.entry[data-id="rec_b"] .delete-btn');
      assert.deepEqual(await page.$$eval(".entry", (els) => els.map((e) => e.dataset.id)), ["rec_a", "rec_c"]);
      assert.deepEqual(JSON.parse(requestsTo(rec.requests, "POST", "/api/history/delete")[0].body), { id: "rec_b" });
      await eventually(() => !fs.readFileSync(app.historyPath, "utf8").includes("rec_b"), { message: "history file rewritten" });
      assert.deepEqual(JSON.parse(fs.readFileSync(app.historyPath, "utf8")).entries.map((e) => e.id), ["rec_a", "rec_c"]);
    } finally {
      await ui.close();
    }
  });

  test("the theme is applied before the first paint and persists across reloads", async () => {
    const ui = await openApp();
    try {
      const { page } = ui;
      // Runs before any script of the page: records the theme the document has when its body is parsed.
      await page.addInitScript(() => {
        document.addEventListener("DOMContentLoaded", () => { window.__themeAtParse = document.documentElement.getAttribute("data-theme"); }, { once: true });
      });
      assert.equal(await page.$eval("#theme-toggle .ic", (e) => e.dataset.icon), "light_mode");
      await page.click("#theme-toggle");
      assert.equal(await page.getAttribute("html", "data-theme"), "light");
      assert.equal(await page.evaluate(() => localStorage.getItem("tarnwick_theme")), "light");
      const pageBackground = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
      assert.equal(await pageBackground(), "#f8f9fa");
      await page.reload();
      await eventually(() => page.evaluate(() => window.__themeAtParse !== undefined), { message: "reloaded" });
      assert.equal(await page.evaluate(() => window.__themeAtParse), "light");
      assert.equal(await page.getAttribute('meta[name="theme-color"]', "content"), "#ffffff");
      assert.equal(await page.$eval("#theme-toggle .ic", (e) => e.dataset.icon), "dark_mode");
      await page.click("#theme-toggle");
      assert.equal(await pageBackground(), "#000000");
      assert.equal(await page.evaluate(() => localStorage.getItem("tarnwick_theme")), "dark");
    } finally {
      await ui.close();
    }
  });

  test("the Sounds switch starts off, is saved to the file at once when turned on and off, and shows after a reload", async () => {
    const ui = await openApp();
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      assert.equal(await shownText(page, '#sounds-row label[for="sounds-toggle"]'), "Sounds");
      assert.equal(await page.isChecked("#sounds-toggle"), false);
      await page.check("#sounds-toggle");
      await eventually(() => ui.configPosts().length === 1, { message: "save on turning it on" });
      assert.equal(JSON.parse(ui.configPosts()[0].body).sounds_enabled, true);
      await eventually(() => fs.existsSync(app.configPath) && app.readConfigFile().sounds_enabled === true, { message: "on in the file" });
      await page.reload();
      await eventually(() => page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "reloaded" });
      await page.click("#tab-settings");
      assert.equal(await page.isChecked("#sounds-toggle"), true);
      // The label's text toggles it too, like any checkbox's.
      await page.click('#sounds-row label[for="sounds-toggle"]');
      await eventually(() => app.readConfigFile().sounds_enabled === false, { message: "off in the file" });
      assert.equal(await page.isChecked("#sounds-toggle"), false);
    } finally {
      await ui.close();
    }
  });

  test("the exit dialog's remembered choice lands in the configuration file", async () => {
    const ui = await openApp();
    try {
      const { page, app, rec } = ui;
      await page.click("#exit-btn");
      assert.equal(await shownText(page, "#exit-title"), "Exit Tarnwick");
      await page.check("#exit-remember");
      await page.click("#exit-background");
      await eventually(() => requestsTo(rec.requests, "POST", "/api/app/hide").length === 1, { message: "hide" });
      await eventually(() => fs.existsSync(app.configPath) && app.readConfigFile().exit_behavior === "background", { message: "exit_behavior in the file" });
      assert.equal(await page.isVisible("#exit-dialog"), false);
    } finally {
      await ui.close();
    }
  });

  test("Keep my clipboard: off in a fresh HOME, saved to the file when ticked or cleared, shown ticked after a reload", async () => {
    const ui = await openApp();
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      assert.equal(await shownText(page, "label[for=keep-clipboard]"), "Keep my clipboard");
      assert.equal(await page.isChecked("#keep-clipboard"), false);

      await page.click("label[for=keep-clipboard]");
      await eventually(() => fs.existsSync(app.configPath) && app.readConfigFile().keep_clipboard === true, { message: "ticked in the file" });
      assert.equal(JSON.parse(ui.configPosts().at(-1).body).keep_clipboard, true);

      await page.reload();
      await eventually(() => page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "reloaded" });
      assert.equal(await page.isChecked("#keep-clipboard"), true);

      await page.click("#tab-settings");
      await page.uncheck("#keep-clipboard");
      await eventually(() => app.readConfigFile().keep_clipboard === false, { message: "cleared in the file" });
    } finally {
      await ui.close();
    }
  });

  test("the secondary key box follows enable_macos_combos and records any key", async () => {
    const ui = await openApp({
      prepare: (app) => app.writeConfigFile({
        mode: "offline", gemini_api_key: "", claude_api_key: "", openai_api_key: "", hold_threshold_ms: 450,
        system_prompt: "custom prompt", hotkey_preset: "ctrl", hotkey_main_key: "ctrl", hotkey_secondary_key: "k",
        enable_macos_combos: true, audio_device: "USB Mic That Is Unplugged",
      }),
    });
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      assert.equal(await page.isVisible("#secondary-box"), true);
      assert.equal(await shownText(page, "#secondary-badge"), "Control + K (Hold combo)");
      assert.match(await shownText(page, "#hotkey-line"), /Hotkey: Hold Control \+ K to speak, tap Shift to lock, Esc to cancel\.$/);
      assert.deepEqual([await shownText(page, "#hold-label"), await value(page, "#prompt-box")], ["450 ms", "custom prompt"]);
      await eventually(async () => (await value(page, "#mic-select")) === "USB Mic That Is Unplugged", { message: "extra microphone option" });

      await page.selectOption("#secondary-select", "__record__");
      assert.equal(await shownText(page, "#secondary-badge"), "Press any key...");
      await page.keyboard.press("F5");
      assert.equal(await value(page, "#secondary-select"), "f5");
      await eventually(() => app.readConfigFile().hotkey_secondary_key === "f5", { message: "f5 stored" });
      await page.selectOption("#secondary-select", "__record__");
      await page.keyboard.press("Enter");
      assert.equal(await page.$eval("#secondary-select", (e) => e.selectedOptions[0].textContent), "Key 'ENTER'");
      await page.selectOption("#secondary-select", "__record__");
      await page.keyboard.press("Escape");
      assert.equal(await value(page, "#secondary-select"), "enter");
      await page.selectOption("#secondary-select", "space");
      assert.equal(await shownText(page, "#secondary-badge"), "Control + Space (Hold combo)");
      await eventually(() => app.readConfigFile().hotkey_secondary_key === "space", { message: "space stored" });

      await page.click('.preset-card[data-preset="right_opt"]');
      await eventually(() => app.readConfigFile().hotkey_preset === "right_opt" && app.readConfigFile().hotkey_main_key === "right_opt", { message: "preset stored" });
      assert.equal(await shownText(page, "#guide-subtext"), "Keyboard shortcuts (Right Option + Space hold to speak, Shift to lock), hands-free dictation, and permissions");
    } finally {
      await ui.close();
    }
  });

  test("transcripts take their own direction: Arabic right to left, English and English-first mixed left to right", async () => {
    const now = Math.floor(Date.now() / 1000);
    // [id, text, direction, a word that comes first in reading order, a word that comes after it]
    const cases = [
      ["ar", "افتح ملف config.json ثم احفظ التغييرات.", "rtl", "افتح", "config.json"],
      ["en", "Open the config.json file and save the changes.", "ltr", "Open", "config.json"],
      ["mixed", "Review مرحبا بالعالم before the standup.", "ltr", "Review", "standup"],
    ];
    const ui = await openApp({
      prepare: (app) => app.writeHistoryFile(cases.map(([id, text], i) => ({ id, text, timestamp: now - 100 * i, word_count: 7, mode: "offline", latency_ms: 0 }))),
      now: now * 1000,
    });
    try {
      const { page } = ui;
      await eventually(async () => (await page.$$(".entry")).length === 3, { message: "entries" });
      for (const [id, text, dir, first, later] of cases) {
        const laid = await page.$eval(`.entry[data-id="${id}"] .entry-text`, layoutOf, { first, later });
        assert.equal(laid.text, text);
        assert.equal(laid.dir, dir, id);
        // The full stop ends the sentence: at the left end of a right-to-left line, the right end of a left-to-right one.
        if (dir === "rtl") {
          assert.ok(laid.stop < laid.start, `${id}: the full stop (x ${laid.stop}) is left of the first letter (x ${laid.start})`);
          assert.ok(laid.first > laid.later, `${id}: "${first}" is right of "${later}"`);
        } else {
          assert.ok(laid.stop > laid.start, `${id}: the full stop (x ${laid.stop}) is right of the first letter (x ${laid.start})`);
          assert.ok(laid.first < laid.later, `${id}: "${first}" is left of "${later}"`);
        }
      }
      // What the user types takes its own direction too.
      await page.fill("#history-search", "افتح");
      assert.equal(await page.$eval("#history-search", (e) => (e.matches(":dir(rtl)") ? "rtl" : "ltr")), "rtl");
      assert.deepEqual(await page.$$eval(".entry", (els) => els.map((e) => e.dataset.id)), ["ar"]);
      await page.click("#tab-settings");
      await page.fill("#prompt-box", "اكتب النص كما قيل.");
      assert.equal(await page.$eval("#prompt-box", (e) => (e.matches(":dir(rtl)") ? "rtl" : "ltr")), "rtl");
    } finally {
      await ui.close();
    }
  });

  test("Record Any Key ignores bare modifiers and takes the key they accompany", async () => {
    const ui = await openApp({
      prepare: (app) => app.writeConfigFile({
        ...defaultConfig(), hotkey_preset: "ctrl", hotkey_main_key: "ctrl", hotkey_secondary_key: "k", enable_macos_combos: true,
      }),
    });
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      // [keys pressed one after another, stored value, option shown]
      const cases = [
        [["Shift", "Control", "Alt", "Meta", "Shift+Backquote"], "grave", "` (Grave)"],
        [["Control", "Control+KeyJ"], "j", "J"],
        [["Shift+Semicolon"], "semicolon", "; (Semicolon)"],
        [["Shift+Digit7"], "7", "Key '7'"],
        [["Alt", "Alt+F7"], "f7", "F7"],
      ];
      for (const [keys, stored, shown] of cases) {
        await page.selectOption("#secondary-select", "__record__");
        for (const key of keys.slice(0, -1)) {
          await page.keyboard.press(key);
          assert.equal(await shownText(page, "#secondary-badge"), "Press any key...", `still waiting after ${key}`);
        }
        await page.keyboard.press(keys.at(-1));
        assert.equal(await value(page, "#secondary-select"), stored, keys.join(" "));
        assert.equal(await page.$eval("#secondary-select", (e) => e.selectedOptions[0].textContent), shown);
        await eventually(() => app.readConfigFile().hotkey_secondary_key === stored, { message: stored + " stored" });
      }
      assert.equal(await shownText(page, "#secondary-badge"), "Control + F7 (Hold combo)");

      // With an Arabic layout active the K key types a letter of its own; the key itself is what the hotkey needs.
      await page.selectOption("#secondary-select", "__record__");
      await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "ن", code: "KeyK", bubbles: true, cancelable: true })));
      assert.equal(await value(page, "#secondary-select"), "k");
      await eventually(() => app.readConfigFile().hotkey_secondary_key === "k", { message: "k stored" });
    } finally {
      await ui.close();
    }
  });

  test("the prompt preset select names the preset whose text is in the box, else Custom, after a reload too", async () => {
    const MARKDOWN = "Transcribe the dictated speech and organize into clean, bulleted Markdown points with appropriate headers. Clean up filler words.";
    // [stored prompt, selected value, selected text]
    const cases = [
      [MARKDOWN, "markdown", "Structured Markdown Notes & Bullets"],
      ["Write everything as a haiku.", "custom", "Custom"],
      [DEFAULT_PROMPT + " Keep it short.", "custom", "Custom"],
      [DEFAULT_PROMPT, "bilingual", "Bilingual Arabic & English (Default)"],
    ];
    for (const [prompt, selected, label] of cases) {
      const ui = await openApp({ prepare: (app) => app.writeConfigFile({ ...defaultConfig(), system_prompt: prompt }) });
      try {
        const { page } = ui;
        await page.click("#tab-settings");
        assert.equal(await value(page, "#prompt-box"), prompt);
        assert.deepEqual([await value(page, "#prompt-preset"), await page.$eval("#prompt-preset", (e) => e.selectedOptions[0].textContent)], [selected, label], prompt);
        // Custom is offered only while the box holds a text of its own.
        assert.equal(await page.$$eval("#prompt-preset option", (els) => els.filter((o) => o.value === "custom").length), selected === "custom" ? 1 : 0);
      } finally {
        await ui.close();
      }
    }

    // Editing a preset's text turns the select to Custom; that survives a reload, and choosing a preset again drops it.
    const ui = await openApp();
    try {
      const { page, app } = ui;
      await page.click("#tab-settings");
      await page.selectOption("#prompt-preset", "markdown");
      await page.click("#prompt-box");
      await page.keyboard.press("End");
      await page.keyboard.type(" In English.");
      assert.equal(await value(page, "#prompt-preset"), "custom");
      await page.keyboard.press("Tab");
      await eventually(() => app.readConfigFile().system_prompt === MARKDOWN + " In English.", { message: "prompt stored" });
      await page.reload();
      await eventually(() => page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "reloaded" });
      assert.equal(await value(page, "#prompt-preset"), "custom");
      await page.click("#tab-settings");
      await page.selectOption("#prompt-preset", "minimal");
      assert.match(await value(page, "#prompt-box"), /^Transcribe the audio exactly as spoken/);
      assert.equal(await page.$$eval("#prompt-preset option", (els) => els.filter((o) => o.value === "custom").length), 0);
    } finally {
      await ui.close();
    }
  });
});
