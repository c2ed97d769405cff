// Contrast of rendered text against what is painted behind it, computed in the page from the computed styles: every
// background from the root down to the text is composited (with its alpha and the opacity of each group), and the
// text colour over that. Ratios follow WCAG 2: (L1 + 0.05) / (L2 + 0.05) with sRGB relative luminance.

// Runs in the page. Returns one record per visible piece of text (an element's own text, an input's value or
// placeholder), with its ratio and the minimum it needs: 3 for large text (24 px, or bold from 18.5 px), else 4.5.
function auditInPage() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  // Source-over of a colour with alpha on an opaque backdrop.
  const over = (c, b) => [0, 1, 2].map((i) => c[i] * c[3] + b[i] * (1 - c[3]));
  const mix = (b, f, o) => [0, 1, 2].map((i) => b[i] * (1 - o) + f[i] * o);
  const lum = (c) => {
    const lin = c.map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The layers painted under an element: each ancestor's background and opacity, root first.
  const layers = (el) => {
    const out = [];
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const cs = getComputedStyle(n);
      out.unshift({ bg: parse(cs.backgroundColor), opacity: Number(cs.opacity), image: cs.backgroundImage });
    }
    return out;
  };
  // Paints layers i.. over the backdrop; an opacity below 1 blends the whole group with what is behind it.
  const paint = (ls, i, backdrop, text) => {
    if (i === ls.length) return text ? over(text, backdrop) : backdrop;
    const inner = (b) => paint(ls, i + 1, over(ls[i].bg, b), text);
    return ls[i].opacity < 1 ? mix(backdrop, inner(backdrop), ls[i].opacity) : inner(backdrop);
  };
  // Whatever sits under the page itself (the canvas, or a desktop behind a transparent window).
  const canvas = parse(window.__contrastBackdrop || "rgb(255, 255, 255)");
  const shown = (el) => {
    if (el.getClientRects().length === 0) return false;
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (cs.visibility === "hidden" || Number(cs.opacity) === 0) return false;
    }
    return true;
  };
  const disabled = (el) => el.closest("button:disabled, input:disabled, select:disabled, textarea:disabled") !== null;
  const describe = (el) => (el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""));
  const record = (el, text, color, pseudo) => {
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const bold = Number(cs.fontWeight) >= 700;
    const ls = layers(el);
    const fg = parse(color);
    const back = paint(ls, 0, canvas, null);
    const front = paint(ls, 0, canvas, fg);
    const images = ls.filter((l) => l.image && l.image !== "none").length;
    return {
      where: describe(el) + (pseudo ? "::" + pseudo : ""),
      text: text.trim().slice(0, 60),
      ratio: Math.round(ratio(front, back) * 100) / 100,
      min: size >= 24 || (bold && size >= 18.5) ? 3 : 4.5,
      color: front.map(Math.round),
      background: back.map(Math.round),
      overImage: images > 0,
    };
  };
  const out = [];
  const readable = /[\p{L}\p{N}]/u;
  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el) || disabled(el)) continue;
    const tag = el.tagName;
    if (tag === "SCRIPT" || tag === "STYLE" || tag === "OPTION" || tag === "OPTGROUP") continue;
    if (tag === "INPUT" || tag === "TEXTAREA") {
      if (el.type === "range" || el.type === "checkbox" || el.type === "radio") continue;
      if (el.value && el.type !== "password" && readable.test(el.value)) out.push(record(el, el.value, getComputedStyle(el).color));
      else if (el.value === "" && el.placeholder) out.push(record(el, el.placeholder, getComputedStyle(el, "::placeholder").color, "placeholder"));
      continue;
    }
    if (tag === "SELECT") {
      const opt = el.selectedOptions[0];
      if (opt && readable.test(opt.textContent)) out.push(record(el, opt.textContent, getComputedStyle(el).color));
      continue;
    }
    const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join("");
    if (readable.test(own)) out.push(record(el, own, getComputedStyle(el).color));
  }
  return out;
}

// Lets transitions and one-off animations (theme switch, fades, a toast sliding in) end: a colour half-way through
// one is not the look. Endless animations (pulsing marks) are left running.
export async function settle(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

// Every visible text of the page with its ratio and minimum (see auditInPage). `backdrop` is the colour under the
// page: the canvas, or for a page with a transparent background the desktop behind its window.
export async function textContrasts(page, { backdrop = "rgb(255, 255, 255)" } = {}) {
  await page.evaluate((b) => { window.__contrastBackdrop = b; }, backdrop);
  await settle(page);
  return page.evaluate(auditInPage);
}

export const tooLow = (records) => records.filter((r) => r.ratio < r.min);
