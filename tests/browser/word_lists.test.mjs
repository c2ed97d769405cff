// The settings page's vocabulary and replacement rules on the real binary with a private HOME: adding and removing
// words and rules lands in the configuration file, the bounds are told in the page before anything is sent, and a
// record beyond them sent anyway is refused by the engine with the same message.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openRecordedApp, requestsTo } from "./support/browser.mjs";
import { Tarnwick, BASE_URL } from "./support/tarnwick.mjs";
import { defaultConfig } from "./support/settings_standin.mjs";
import { eventually, shownText } from "./support/wait.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openApp({ prepare = () => {} } = {}) {
  const app = new Tarnwick();
  app.installBaseModel();
  prepare(app);
  const ui = await openRecordedApp(browser, app, BASE_URL + "/", {
    async beforeLoad(rec) {
      await rec.page.clock.install({ time: Date.now() });
    },
    afterLoad: (rec) => eventually(() => rec.page.evaluate(() => document.querySelector(".engine-card.selected") !== null), { message: "configuration loaded" }),
  });
  await ui.page.click("#tab-settings");
  return { ...ui, configPosts: () => requestsTo(ui.rec.requests, "POST", "/api/config") };
}

const chips = (page) => page.$$eval("#vocab-list .word-chip > span", (els) => els.map((e) => e.textContent));
const rules = (page) => page.$$eval("#rule-rows .rule-row", (rows) => rows.map((r) => [r.querySelector(".rule-from").value, r.querySelector(".rule-to").value]));

describe("vocabulary and replacements", () => {
  test("words and rules are added and removed in the page and kept in the configuration file", async () => {
    const ui = await openApp();
    try {
      const { page, app } = ui;
      assert.deepEqual(await chips(page), []);
      assert.equal(await shownText(page, "#vocab-count"), "0 of 200 entries");
      assert.equal(await page.isVisible("#words-error"), false);

      for (const word of ["  TarnWick  ", 'Dr. "Quote" O\'Neil', "التقرير"]) {
        await page.fill("#vocab-input", word);
        await page.keyboard.press("Enter");
      }
      await page.fill("#vocab-input", "Kubernetes");
      await page.click("#vocab-add");
      await page.fill("#vocab-input", "TarnWick");  // already listed: not added twice
      await page.click("#vocab-add");
      const words = ["TarnWick", 'Dr. "Quote" O\'Neil', "التقرير", "Kubernetes"];
      assert.deepEqual(await chips(page), words);
      assert.equal(await page.$eval("#vocab-input", (e) => e.value), "");
      await eventually(() => JSON.stringify(app.readConfigFile().vocabulary) === JSON.stringify(words), { message: "words in the file" });

      await page.click('#vocab-list button[aria-label="Remove التقرير"]');
      const kept = ["TarnWick", 'Dr. "Quote" O\'Neil', "Kubernetes"];
      assert.deepEqual(await chips(page), kept);
      await eventually(() => JSON.stringify(app.readConfigFile().vocabulary) === JSON.stringify(kept), { message: "removal in the file" });

      await page.click("#rule-add");
      await page.keyboard.type("new line");
      await page.fill("#rule-rows .rule-row:nth-child(1) .rule-to", "\\n");
      await page.click("#rule-add");
      await page.fill("#rule-rows .rule-row:nth-child(2) .rule-from", "شكرا");
      await page.fill("#rule-rows .rule-row:nth-child(2) .rule-to", "Thanks!");
      await page.clock.runFor(600);
      const written = [{ from: "new line", to: "\\n" }, { from: "شكرا", to: "Thanks!" }];
      await eventually(() => JSON.stringify(app.readConfigFile().replacements) === JSON.stringify(written), { message: "rules in the file" });

      await page.click('#rule-rows button[aria-label="Remove rule 1"]');
      assert.deepEqual(await rules(page), [["شكرا", "Thanks!"]]);
      await eventually(() => JSON.stringify(app.readConfigFile().replacements) === JSON.stringify(written.slice(1)), { message: "rule removal in the file" });

      // A reload shows what the file holds.
      await page.reload();
      await page.click("#tab-settings");
      await eventually(async () => (await chips(page)).length === 3, { message: "words after a reload" });
      assert.deepEqual(await chips(page), kept);
      assert.deepEqual(await rules(page), [["شكرا", "Thanks!"]]);
      assert.deepEqual(ui.rec.pageErrors, []);
    } finally {
      await ui.close();
    }
  });

  test("the bounds are told in the page, and the engine refuses a list beyond them with the same message", async () => {
    const full = Array.from({ length: 200 }, (_, i) => `word${i}`);
    const ui = await openApp({ prepare: (app) => app.writeConfigFile({ ...defaultConfig(), vocabulary: full }) });
    try {
      const { page, app } = ui;
      await eventually(async () => (await shownText(page, "#vocab-count")) === "200 of 200 entries", { message: "full list shown" });
      const postsBefore = ui.configPosts().length;
      await page.fill("#vocab-input", "one more");
      await page.click("#vocab-add");
      assert.equal(await page.isVisible("#words-error"), true);
      assert.equal(await shownText(page, "#words-error"), "The vocabulary holds at most 200 entries.");
      assert.equal(ui.configPosts().length, postsBefore, "nothing is sent beyond the bound");
      assert.equal(await page.$eval("#vocab-input", (e) => e.value), "one more", "the typed word stays for the user");

      // Removing one makes room, and the message goes.
      await page.click('#vocab-list button[aria-label="Remove word0"]');
      assert.equal(await page.isVisible("#words-error"), false);
      await page.click("#vocab-add");
      await eventually(() => app.readConfigFile().vocabulary.at(-1) === "one more", { message: "added after the removal" });

      // An entry too long, with room in the list.
      await page.click('#vocab-list button[aria-label="Remove word1"]');
      await page.fill("#vocab-input", "x".repeat(101));
      await page.click("#vocab-add");
      assert.equal(await shownText(page, "#words-error"), `Vocabulary entry "${"x".repeat(30)}…" is longer than 100 characters.`);

      // A rule's written side too long: told while typing, and not saved.
      await page.click("#rule-add");
      await page.keyboard.type("sig");
      await page.fill("#rule-rows .rule-to", "y".repeat(501));
      assert.equal(await shownText(page, "#words-error"), 'Replacement "sig": what is written is longer than 500 characters.');
      await page.clock.runFor(1000);
      await eventually(() => ui.configPosts().length > 0, { message: "posts settled" });
      assert.ok(app.readConfigFile().replacements.every((r) => r.to.length <= 500), "the over-long text was never saved");

      // The engine holds the same bound for any client, and the page shows its reason when it refuses.
      await eventually(() => app.readConfigFile().vocabulary.length === 199, { message: "removal saved" });
      const refused = await page.evaluate(async (vocabulary) => {
        const config = await (await fetch("/api/config")).json();
        const reply = await fetch("/api/config", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ...config, vocabulary }) });
        return { status: reply.status, body: await reply.json() };
      }, [...full, "extra"]);
      assert.deepEqual(refused, { status: 400, body: { error: "The vocabulary holds at most 200 entries." } });
      assert.equal(app.readConfigFile().vocabulary.length, 199, "the refused list was not written");
      // (a line separator cannot be typed into the field: the page's own record is given one)
      await page.evaluate(() => { config.vocabulary[0] = "\u2028sneaky"; config.replacements = []; saveSettings(); });
      const reason = 'Vocabulary entry " sneaky" must fit on one line.';  // as shown: white space collapsed
      await eventually(async () => (await shownText(page, "#words-error")) === reason, { message: "engine's reason shown" });
      assert.equal(await shownText(page, "#footer-status"), reason);
      assert.equal(app.readConfigFile().vocabulary[0], "word2");
    } finally {
      await ui.close();
    }
  });
});
