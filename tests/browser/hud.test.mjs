// The HUD page as the binary serves it, driven by scripted event streams from a stand-in server.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newRecordedPage } from "./support/browser.mjs";
import { Standin, reply } from "./support/standin.mjs";
import { servedPages } from "./support/pages.mjs";

const LISTENING = '{"hint":"Shift to lock • Esc to cancel","state":"listening"}';
const LOCKED_FN = '{"hint":"Tap Fn or Shift to finish • Esc to cancel","state":"locked"}';

let browser;
let hudHtml;

before(async () => {
  hudHtml = (await servedPages()).hud;
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Everything a test looks at, read in one go from the page.
async function hudState(page) {
  return page.evaluate(async () => {
    // Let running transitions end so visibility is read as it settles.
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
    const pill = document.getElementById("pill");
    const bars = document.getElementById("bars");
    const label = document.getElementById("status-label");
    const hint = document.getElementById("subtext");
    const shown = (el) => {
      const cs = getComputedStyle(el);
      return el.getClientRects().length > 0 && cs.visibility !== "hidden" && cs.opacity !== "0";
    };
    return {
      cls: pill.className,
      label: label.textContent,
      hint: hint.textContent,
      pill: shown(pill),
      hintShown: shown(hint),
      bars: shown(bars),
      indicator: shown(document.getElementById("indicator")),
      heights: Array.from(bars.children, (b) => parseFloat(b.style.height || getComputedStyle(b).height)),
      opacity: parseFloat(bars.style.opacity || getComputedStyle(bars).opacity),
    };
  });
}

// Opens the HUD on a fresh stand-in whose /api/config answers `config` (or fails with `configStatus`).
async function openHud({ config = { hotkey_preset: "fn" }, configStatus = 200 } = {}) {
  const server = new Standin();
  server.page("/hud", hudHtml);
  server.on("GET", "/api/config", () => (configStatus === 200 ? config : reply(configStatus, { json: { error: "failed" } })));
  await server.listen();
  const rec = await newRecordedPage(browser, { width: 440, height: 80 });
  // Counts the messages the page has handled, so a test knows when a message has been applied.
  await rec.page.addInitScript(() => {
    window.__handledMessages = 0;
    window.__fetchesDone = 0;
    const nativeFetch = window.fetch;
    window.fetch = (...args) => {
      const p = nativeFetch(...args);
      p.then((r) => r.clone().text()).finally(() => setTimeout(() => { window.__fetchesDone++; }, 0));
      return p;
    };
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      set onmessage(fn) {
        super.onmessage = (ev) => {
          try { fn.call(this, ev); } finally { window.__handledMessages++; }
        };
      }
      get onmessage() { return super.onmessage; }
    };
  });
  await rec.page.goto(server.baseUrl + "/hud");
  await server.waitForEventClient();
  await rec.page.waitForFunction(() => document.readyState === "complete");
  // The configuration reply must have been applied before a test relies on the preset.
  await rec.page.waitForFunction(() => window.__fetchesDone >= 1);
  let sent = 0;
  const hud = {
    page: rec.page,
    server,
    rec,
    // Sends messages and waits until the page's handler has run for each of them.
    async send(...messages) {
      for (const m of messages) server.send(m);
      sent += messages.length;
      await rec.page.waitForFunction((n) => window.__handledMessages >= n, sent);
      return hudState(rec.page);
    },
    state: () => hudState(rec.page),
    async close() {
      await rec.context.close();
      await server.close();
    },
  };
  return hud;
}

describe("HUD page", () => {
  test("starts in the listening look and asks only its own server", async () => {
    const hud = await openHud();
    try {
      const s = await hud.state();
      assert.equal(s.cls, "hud-pill listening");
      assert.equal(s.label, "Listening");
      assert.equal(s.hint, "Shift to lock • Esc to cancel");
      assert.deepEqual([s.pill, s.bars, s.indicator, s.hintShown], [true, true, false, true]);
      assert.deepEqual(s.heights, [3, 3, 3, 3]);
      assert.equal(await hud.page.title(), "Tarnwick HUD");
      const origins = new Set(hud.rec.requests.map((r) => r.path));
      for (const p of origins) assert.ok(["/hud", "/api/config", "/api/events", "/favicon.ico"].includes(p), p);
      assert.deepEqual(hud.rec.pageErrors, []);
    } finally {
      await hud.close();
    }
  });

  test("level messages set the bar heights and opacity", async () => {
    const hud = await openHud();
    try {
      await hud.send(LISTENING);
      const cases = [
        ["vol:0.50", [9, 12, 11, 8], 1],
        ["vol:0.02", [3, 3, 3, 3], 0.3],
        ["vol:0.03", [3, 4, 3, 3], 1],
        ["vol:1.00", [15, 16, 16, 12], 1],
        ["vol:abc", [3, 3, 3, 3], 0.3],
        ["vol:0.27", [6, 8, 7, 5], 1],
        ["vol:0.00", [3, 3, 3, 3], 0.3],
      ];
      for (const [message, heights, opacity] of cases) {
        const s = await hud.send(message);
        assert.deepEqual(s.heights, heights, message);
        assert.equal(s.opacity, opacity, message);
      }
      // While transcribing the bars are hidden and a level changes nothing.
      await hud.send("transcribing");
      const before = await hud.state();
      const after = await hud.send("vol:1.00");
      assert.deepEqual(after.heights, before.heights);
      assert.equal(after.bars, false);
    } finally {
      await hud.close();
    }
  });

  test("the state messages drive class, label, hint and visibility", async () => {
    const hud = await openHud({ config: { hotkey_preset: "right_opt" } });
    try {
      // [messages, class, label, hint, pill shown, hint shown, bars shown, indicator shown]
      const table = [
        [[LISTENING], "listening", "Listening", "Shift to lock • Esc to cancel", true, true, true, false],
        [[LOCKED_FN], "locked", "Listening (Locked)", "Tap Fn or Shift to finish • Esc to cancel", true, true, true, false],
        [['{"state":"locked"}'], "locked", "Listening (Locked)", "Tap Right Opt or Shift to finish • Esc to cancel", true, true, true, false],
        [["transcribing"], "transcribing", "Transcribing", "Esc to cancel", true, true, false, true],
        [["polishing"], "polishing", "Transcribing", "Esc to cancel", true, true, false, true],
        [["error"], "error", "Transcription Error", "Check Settings / API Key", true, true, false, true],
        [["done"], "done", "Transcription Error", "Check Settings / API Key", false, false, false, false],
        // A paste that failed after a transcription that worked: the engine's label and hint, not the engine error's.
        [['{"hint":"Press Ctrl+V to paste","label":"Paste Failed","state":"error"}'], "error", "Paste Failed", "Press Ctrl+V to paste", true, true, false, true],
        [["error"], "error", "Transcription Error", "Check Settings / API Key", true, true, false, true],
        [[LISTENING], "listening", "Listening", "Shift to lock • Esc to cancel", true, true, true, false],
        [["cancelled"], "cancelled", "Listening", "Shift to lock • Esc to cancel", false, false, false, false],
      ];
      for (const [messages, cls, label, hint, pill, hintShown, bars, indicator] of table) {
        const s = await hud.send(...messages);
        assert.equal(s.cls, "hud-pill " + cls);
        assert.deepEqual(
          [s.label, s.hint, s.pill, s.hintShown, s.bars, s.indicator],
          [label, hint, pill, hintShown, bars, indicator],
          messages.join(" "),
        );
      }
      // After done, a new recording shows the badge again with idle bars.
      await hud.send(LISTENING, "vol:1.00");
      await hud.send("done");
      const s = await hud.send(LISTENING);
      assert.deepEqual([s.pill, s.bars, s.heights, s.opacity], [true, true, [3, 3, 3, 3], 0.3]);
    } finally {
      await hud.close();
    }
  });

  test("an unknown state word or broken JSON changes only the class", async () => {
    const hud = await openHud();
    try {
      await hud.send(LISTENING, "preview:hello there", "vol:0.50");
      for (const word of ["idle", '{"state": broken']) {
        const before = await hud.state();
        const after = await hud.send(word);
        assert.equal(after.cls, "hud-pill " + word);
        assert.deepEqual({ ...after, cls: before.cls }, before, word);
        assert.equal(after.label, "hello there");
      }
    } finally {
      await hud.close();
    }
  });

  test("the settings page's history news leaves the panel as it was", async () => {
    const hud = await openHud();
    try {
      // The history changes right after a paste, while the panel may still show the finished state or a new one.
      for (const state of [LISTENING, "done"]) {
        const before = await hud.send(state, "preview:hello there");
        assert.deepEqual(await hud.send("history:changed"), before, state);
      }
    } finally {
      await hud.close();
    }
  });

  test("preview text: right-to-left Arabic, blank previews and the locked fallback", async () => {
    const hud = await openHud();
    try {
      const arabic = "مرحبا بالعالم هذا نص تجريبي طويل ".repeat(6).trim();
      await hud.send(LISTENING, "preview:  " + arabic + "  ");
      const dir = await hud.page.evaluate(() => {
        const l = document.getElementById("status-label");
        return {
          text: l.textContent,
          rtl: l.matches(":dir(rtl)"),
          bidi: getComputedStyle(l).unicodeBidi,
          overflow: getComputedStyle(l).textOverflow,
          width: l.getBoundingClientRect().width,
          cut: l.scrollWidth > l.clientWidth,
        };
      });
      assert.equal(dir.text, arabic);
      assert.equal(dir.rtl, true);
      assert.equal(dir.bidi, "plaintext");
      assert.equal(dir.overflow, "ellipsis");
      assert.ok(dir.width <= 380, `label is ${dir.width}px wide`);
      assert.equal(dir.cut, true);

      // Markup in a preview is shown as text.
      let s = await hud.send("preview:<b>bold</b>");
      assert.equal(s.label, "<b>bold</b>");
      assert.equal(await hud.page.locator("#status-label b").count(), 0);

      s = await hud.send(LOCKED_FN, "preview:    ");
      assert.equal(s.label, "Listening (Locked)");
      s = await hud.send("preview:still talking");
      assert.equal(s.label, "still talking");
      // A preview shows only while listening or locked, and any other state drops it.
      s = await hud.send("transcribing", "preview:late words");
      assert.equal(s.label, "Transcribing");
      s = await hud.send("done", LISTENING);
      assert.equal(s.label, "Listening");
      s = await hud.send("preview:kept words", LOCKED_FN);
      assert.equal(s.label, "kept words");
    } finally {
      await hud.close();
    }
  });

  test("config messages and the configuration reply choose the hints", async () => {
    // [config reply status, preset in the reply, expected hold-key name in the locked hint]
    const cases = [
      [200, "ctrl", "Control"],
      [200, "cmd", "Command"],
      [200, "", "Fn"],
      [500, "opt", "Fn"],
    ];
    for (const [status, preset, name] of cases) {
      const hud = await openHud({ config: { hotkey_preset: preset }, configStatus: status });
      try {
        assert.equal((await hud.send('{"state":"locked"}')).hint, `Tap ${name} or Shift to finish • Esc to cancel`, `${status} ${preset}`);
      } finally {
        await hud.close();
      }
    }

    const hud = await openHud();
    try {
      let s = await hud.send("error", "config:right_opt");
      assert.equal(s.hint, "Shift to lock • Esc to cancel");
      assert.equal(s.label, "Transcription Error");
      assert.equal((await hud.send('{"state":"locked"}')).hint, "Tap Right Opt or Shift to finish • Esc to cancel");
      s = await hud.send("config: right_cmd ", "transcribing", '{"state":"locked"}');
      assert.equal(s.hint, "Tap Command or Shift to finish • Esc to cancel");
    } finally {
      await hud.close();
    }
  });

  test("the whole badge and the hint stay inside the 440x80 panel at every state and preview length", async () => {
    const hud = await openHud();
    try {
      const english = "Refactor the parse config function so it returns a result instead of throwing ".repeat(3).trim();
      const arabic = "افتح ملف الإعدادات ثم احفظ التغييرات وأرسلها إلى الفريق قبل الاجتماع ".repeat(3).trim();
      const mixed = "افتح ملف config.json ثم احفظ التغييرات and push them to the main branch ".repeat(3).trim();
      // [messages, whether the label is cut]
      const table = [
        [[LISTENING], false],
        [[LISTENING, "vol:1.00", "preview:" + english], true],
        [[LISTENING, "preview:" + arabic], true],
        [[LOCKED_FN, "preview:" + mixed], true],
        [[LOCKED_FN, "preview:" + "W".repeat(400)], true],
        [["transcribing"], false],
        [["error"], false],
      ];
      for (const [messages, cut] of table) {
        await hud.send(...messages);
        const box = await hud.page.evaluate(async () => {
          await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
          const rect = (id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          };
          const label = document.getElementById("status-label");
          return {
            pill: rect("pill"), hint: rect("subtext"), labelWidth: label.clientWidth,
            cut: label.scrollWidth > label.clientWidth, ellipsis: getComputedStyle(label).textOverflow,
          };
        });
        const what = messages.join(" ").slice(0, 60);
        for (const [name, r] of [["badge", box.pill], ["hint", box.hint]]) {
          assert.ok(r.left >= 0 && r.top >= 0 && r.right <= 440 && r.bottom <= 80, `${what}: ${name} ${JSON.stringify(r)} lies outside 440x80`);
        }
        assert.equal(box.cut, cut, what);
        assert.equal(box.ellipsis, "ellipsis");
        // A long preview still gets most of the panel, not a sliver.
        if (cut) assert.ok(box.labelWidth >= 280, `${what}: label only ${box.labelWidth}px wide`);
      }
    } finally {
      await hud.close();
    }
  });

  test("a mixed Arabic and English preview reads in its own direction", async () => {
    const hud = await openHud();
    try {
      // [preview, direction, a word that comes first in reading order, a word that comes after it]
      const cases = [
        ["افتح ملف config.json ثم احفظ.", "rtl", "افتح", "config.json"],
        ["Open config.json ثم احفظ.", "ltr", "Open", "config.json"],
      ];
      for (const [text, dir, first, later] of cases) {
        await hud.send(LISTENING, "preview:" + text);
        const laid = await hud.page.$eval("#status-label", (el, { first, later }) => {
          const node = el.firstChild;
          const t = node.textContent;
          const x = (from, to) => {
            const range = document.createRange();
            range.setStart(node, from);
            range.setEnd(node, to);
            const r = range.getBoundingClientRect();
            return r.left + r.width / 2;
          };
          return {
            dir: el.matches(":dir(rtl)") ? "rtl" : "ltr", start: x(0, 1), stop: x(t.length - 1, t.length),
            first: x(t.indexOf(first), t.indexOf(first) + first.length), later: x(t.indexOf(later), t.indexOf(later) + later.length),
          };
        }, { first, later });
        assert.equal(laid.dir, dir, text);
        if (dir === "rtl") assert.ok(laid.stop < laid.start && laid.first > laid.later, `${text}: ${JSON.stringify(laid)}`);
        else assert.ok(laid.stop > laid.start && laid.first < laid.later, `${text}: ${JSON.stringify(laid)}`);
      }
    } finally {
      await hud.close();
    }
  });
});
