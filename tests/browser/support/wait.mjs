// Polls a condition from the test side with real time, so it works while the page's own clock is frozen.
export async function eventually(fn, { timeout = 30000, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${message} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// Visible text of an element, or null when it is not displayed.
export function shownText(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el || el.getClientRects().length === 0) return null;
    return el.textContent.trim().replace(/\s+/g, " ");
  }, selector);
}

// Moves the page's frozen clock forward step by step until the condition holds: for timers that the page starts
// only after an answer arrives.
export async function advanceUntil(page, stepMs, fn, { message = "condition", steps = 40 } = {}) {
  for (let i = 0; i < steps; i++) {
    await page.clock.runFor(stepMs);
    const deadline = Date.now() + 1000;
    while (Date.now() < deadline) {
      if (await fn()) return;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  throw new Error(`condition never held: ${message}`);
}

// A gate a stand-in's route waits on until the test opens it: holds a reply back for as long as a test needs.
export function gate() {
  let release;
  const opened = new Promise((resolve) => { release = resolve; });
  return { opened, release };
}
