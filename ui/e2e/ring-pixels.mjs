// The focus ring as the screen shows it: the focused control's part of the picture, read focused
// and then with the focus taken off it, compared pixel by pixel. Whatever hides a ring (a part
// that clips it, a neighbour painted over it, a fill or an opacity that dims it) changes fewer
// pixels, or none, and is found whatever CSS draws it. Shared by the browser tests (Chromium's
// pictures, `chromiumRing`) and the real window's test (the X server's pictures).
import { inflateSync } from 'node:zlib';

/**
 * The box that draws the focused element's ring (the field's box around a text field, the face of
 * a list, else the element) and the part of the view to read: the box and 8 px around it, inside
 * the view. `seen` is the part of the box a person can see at all, and `open` its sides that a
 * box scrolling it (or the view) cuts because the box and its ring are larger than the view: those
 * are seen by scrolling, and are not asked of the ring. A part that clips without scrolling (a clamped
 * title) never excuses a side. `cover` names, for each side, what is drawn over the middle of the
 * ring's line along most of it (a tooltip, a neighbour): null where the ring's own box, what is
 * inside it or what is around it is there. A composite that keeps the focus and points at its
 * current item (`aria-activedescendant`: a grid's cursor cell) has that item's own mark measured
 * too, as `inner` (null otherwise), whose `out` is set when the item is not whole in the view.
 * Kept in the page as `window.__ringHeld` for `ringBlurScript` and `ringFocusScript`. Null when
 * nothing but the body has the focus. Runs in the page.
 */
export function ringBoxReport() {
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return null;
  window.__ringHeld = el;
  const box = el.closest('.input') ?? (el.classList.contains('select-overlay') ? el.parentElement.querySelector('.select-face') : null) ?? el;
  const r = box.getBoundingClientRect();
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const seen = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  const open = { top: false, bottom: false, left: false, right: false };
  // The ring reaches 4 px past the box (2 px away, 2 px wide). Only a box that the view itself
  // could not hold is excused: one the view could hold but the part scrolling it cannot (a week's
  // schedule in a dialog's body squeezed between its head and its footer) shows a cut ring.
  const cut = (left, top, right, bottom) => {
    if (r.height + 8 > bottom - top && r.height + 8 > vh) {
      if (seen.top < top) [seen.top, open.top] = [top, true];
      if (seen.bottom > bottom) [seen.bottom, open.bottom] = [bottom, true];
    }
    if (r.width + 8 > right - left && r.width + 8 > vw) {
      if (seen.left < left) [seen.left, open.left] = [left, true];
      if (seen.right > right) [seen.right, open.right] = [right, true];
    }
  };
  for (let a = box.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const cs = getComputedStyle(a);
    const scrolls = (o) => o === 'auto' || o === 'scroll';
    if (!scrolls(cs.overflowX) && !scrolls(cs.overflowY)) continue;
    const ar = a.getBoundingClientRect();
    // What it keeps clear when it brings a control into view (the drag band, the dock) is no view.
    const left = ar.left + a.clientLeft + (parseFloat(cs.scrollPaddingLeft) || 0);
    const top = ar.top + a.clientTop + (parseFloat(cs.scrollPaddingTop) || 0);
    cut(left, top, ar.left + a.clientLeft + a.clientWidth - (parseFloat(cs.scrollPaddingRight) || 0), ar.top + a.clientTop + a.clientHeight - (parseFloat(cs.scrollPaddingBottom) || 0));
  }
  cut(0, 0, vw, vh);
  const x = Math.max(0, Math.floor(r.left) - 8);
  const y = Math.max(0, Math.floor(r.top) - 8);
  const nameOf = (e) => {
    const text = (e.getAttribute('aria-label') || e.labels?.[0]?.innerText || e.innerText || e.getAttribute('title') || e.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${e.tagName.toLowerCase()}${e.getAttribute('role') ? `[${e.getAttribute('role')}]` : e.type ? `[${e.type}]` : ''} "${text}"`;
  };
  // The ring follows the box's rounded corners (a pill's ends are all corner).
  const radiusOf = (b, rect) => {
    const bs = getComputedStyle(b);
    const corner = Math.max(...['borderTopLeftRadius', 'borderTopRightRadius', 'borderBottomLeftRadius', 'borderBottomRightRadius'].map((k) => parseFloat(bs[k]) || 0));
    return Math.min(corner, rect.width / 2, rect.height / 2);
  };
  // What is drawn topmost at points along the middle of the ring's line (its offset and half its
  // width from the box's edge), each side apart: the element met there that is neither the
  // focused one (`own`), inside it, nor around it, named by its outermost part beside the focused
  // one; a side's coverer is the one met at more than half of its points. Hit testing skips what
  // takes no pointer (a tooltip): every element takes one while it looks.
  const coverOf = (own, b, rect) => {
    const bs = getComputedStyle(b);
    // No ring drawn, nothing to cover: a missing ring is told as such.
    if (bs.outlineStyle === 'none' || bs.outlineStyle === 'hidden') return null;
    const d = (parseFloat(bs.outlineOffset) || 0) + (parseFloat(bs.outlineWidth) || 0) / 2;
    const style = document.createElement('style');
    style.textContent = '* { pointer-events: auto !important; }';
    document.head.append(style);
    // Whether what was hit draws at the point: a fill of its own or of a part of it between it
    // and the focused element's branch, a picture or a field, a shape's paint, a letter of its
    // text. A box that paints nothing there (a transparent button beside, a row's wrapper, a
    // chart's column there for the pointer) covers nothing.
    const clear = (v) => v === 'none' || v === 'transparent' || /rgba\(.*,\s*0\)$/.test(v);
    const paints = (hit, px, py) => {
      for (let a = hit; a && !a.contains(own); a = a.parentElement) {
        const hs = getComputedStyle(a);
        if (a instanceof SVGGeometryElement) {
          if (!clear(hs.fill) || !clear(hs.stroke)) return true;
          continue;
        }
        if (!clear(hs.backgroundColor) || hs.backgroundImage !== 'none') return true;
        if (/^(IMG|SVG|CANVAS|VIDEO|INPUT|SELECT|TEXTAREA)$/i.test(a.tagName)) return true;
      }
      for (const node of hit.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE || !node.data.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        if ([...range.getClientRects()].some((q) => px >= q.left && px <= q.right && py >= q.top && py <= q.bottom)) return true;
      }
      return false;
    };
    const named = (hit) => {
      let part = hit;
      while (part.parentElement && !part.parentElement.contains(own)) part = part.parentElement;
      const cls = typeof part.className === 'string' && part.className.trim() ? `.${part.className.trim().split(/\s+/)[0]}` : '';
      return `${part.tagName.toLowerCase()}${cls}${part.getAttribute('role') ? `[${part.getAttribute('role')}]` : ''}`;
    };
    const at = (px, py) => {
      if (px < 0 || py < 0 || px >= vw || py >= vh) return undefined;
      const hit = document.elementFromPoint(px, py);
      if (!hit || hit === own || own.contains(hit) || hit.contains(own) || hit === b || b.contains(hit) || hit.contains(b)) return null;
      return paints(hit, px, py) ? named(hit) : null;
    };
    const along = [0.2, 0.35, 0.5, 0.65, 0.8];
    const points = {
      top: along.map((f) => [rect.left + f * rect.width, rect.top - d]),
      bottom: along.map((f) => [rect.left + f * rect.width, rect.bottom + d]),
      left: along.map((f) => [rect.left - d, rect.top + f * rect.height]),
      right: along.map((f) => [rect.right + d, rect.top + f * rect.height]),
    };
    const out = {};
    try {
      for (const [side, list] of Object.entries(points)) {
        const hits = list.map(([px, py]) => at(px, py)).filter((h) => h !== undefined);
        const counts = new Map();
        for (const h of hits) if (h) counts.set(h, (counts.get(h) ?? 0) + 1);
        const [top] = [...counts].sort((a, b2) => b2[1] - a[1]);
        out[side] = top && top[1] * 2 > hits.length ? top[0] : null;
      }
    } finally {
      style.remove();
    }
    return out;
  };
  const region = { x, y, w: Math.min(vw, Math.ceil(r.right) + 8) - x, h: Math.min(vh, Math.ceil(r.bottom) + 8) - y };
  const visible = el.matches(':focus-visible');
  let inner = null;
  const cellId = el.getAttribute('aria-activedescendant');
  const cell = visible && cellId ? document.getElementById(cellId) : null;
  if (cell && el.contains(cell)) {
    const c = cell.getBoundingClientRect();
    const within = c.left >= region.x && c.top >= region.y && c.right <= region.x + region.w && c.bottom <= region.y + region.h;
    inner = {
      name: `its current item ${nameOf(cell)}`,
      box: { left: c.left, top: c.top, right: c.right, bottom: c.bottom },
      seen: { left: c.left, top: c.top, right: c.right, bottom: c.bottom },
      open: { top: false, bottom: false, left: false, right: false },
      radius: radiusOf(cell, c),
      cover: within ? coverOf(cell, cell, c) : null,
      out: !within,
    };
  }
  return {
    name: nameOf(el),
    visible,
    box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    radius: radiusOf(box, r),
    seen,
    open,
    cover: visible ? coverOf(el, box, r) : null,
    inner,
    region,
    vw,
    vh,
  };
}

/** The relative luminance of the pixel at byte `i` of a picture, as WCAG has it. */
function luminance(pic, i) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const [r, g, b] = pic.order === 'bgra' ? [pic.data[i + 2], pic.data[i + 1], pic.data[i]] : [pic.data[i], pic.data[i + 1], pic.data[i + 2]];
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/**
 * What the focus indicator changes between two pictures of the same part of the screen, focused
 * and unfocused (`{ data, width, height, order }`, 4 bytes a pixel in `order`, "rgba" or "bgra"),
 * with the ring's box at `box` in the picture's own pixels: the pixels whose colour differs at 3:1
 * or more between the two (WCAG's measure of an indicator), in all, and for each of the box's four
 * sides the places along it (columns of the top and the bottom, rows of the sides) that have such
 * a pixel from `near` pixels outside the side to `near` plus `radius` (the box's rounded corner,
 * where the ring turns away from the side) inside it.
 */
export function ringChange(focused, unfocused, box, near, radius = 0) {
  const { width: w, height: h } = focused;
  const hit = new Uint8Array(w * h);
  let changed = 0;
  for (let i = 0; i < w * h; i++) {
    const [a, b] = [luminance(focused, i * 4), luminance(unfocused, i * 4)];
    if ((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) < 3) continue;
    hit[i] = 1;
    changed++;
  }
  const deep = near + radius;
  // Whether any pixel in columns [x0, x1] and rows [y0, y1] (inside the picture) changed.
  const any = (x0, x1, y0, y1) => {
    for (let y = Math.max(0, y0); y <= Math.min(h - 1, y1); y++) {
      for (let x = Math.max(0, x0); x <= Math.min(w - 1, x1); x++) if (hit[y * w + x]) return true;
    }
    return false;
  };
  const sides = { top: 0, bottom: 0, left: 0, right: 0 };
  const [right, bottom] = [box.x + box.w - 1, box.y + box.h - 1];
  for (let x = box.x; x <= right; x++) {
    if (any(x, x, box.y - near, box.y + deep)) sides.top++;
    if (any(x, x, bottom - deep, bottom + near)) sides.bottom++;
  }
  for (let y = box.y; y <= bottom; y++) {
    if (any(box.x - near, box.x + deep, y, y)) sides.left++;
    if (any(right - deep, right + near, y, y)) sides.right++;
  }
  return { changed, sides };
}

// The share of a side the ring must run along: most of it. A thin ring's curve at the ends of a side
// is drawn too faint to count, and the ring a box that scrolls draws inside its edge is broken
// where a letter of its text passes under it (a side with 12 % of such gaps was seen); a ring a
// neighbour paints over keeps 40 % of that side at the most.
const ALONG = 0.8;

/**
 * What is wrong with a ring, read from its two pictures (see `ringChange`), as the end of a line
 * naming it, or null when it is whole: the pixels that change at 3:1 must make at least a line of
 * one CSS pixel around the part of the box a person can see, and run along each of its sides (the
 * sides a scrolling box cuts aside) for `ALONG` of it. A ring short on a side that something else
 * is drawn over (`cover`) is told as covered by it, else as faint or missing. `at` is
 * `ringBoxReport`'s reading; `scale` the picture's pixels per CSS pixel. The current item of a
 * composite (`at.inner`, a grid's cursor cell) is judged the same way on the same pictures, its
 * mark looked for within `INNER_NEAR` of its edge (the composite's own ring is further out).
 */
export function ringVerdict(focused, unfocused, at, scale) {
  const own = boxVerdict(focused, unfocused, at, at, scale, 6);
  const inner = !at.inner ? null : at.inner.out ? 'is out of the view' : boxVerdict(focused, unfocused, at.inner, at, scale, INNER_NEAR);
  if (!inner) return own;
  return `${own ? `${own}, and` : 'shows its own ring, but'} ${at.inner.name} ${inner}`;
}

// [CSS px] How far from the edge of a composite's current item its mark is looked for.
const INNER_NEAR = 3;

function boxVerdict(focused, unfocused, of, at, scale, near) {
  const box = {
    x: Math.round((of.seen.left - at.region.x) * scale),
    y: Math.round((of.seen.top - at.region.y) * scale),
    w: Math.round((of.seen.right - of.seen.left) * scale),
    h: Math.round((of.seen.bottom - of.seen.top) * scale),
  };
  const { changed, sides } = ringChange(focused, unfocused, box, Math.round(near * scale), Math.round(of.radius * scale));
  const length = (side) => (side === 'top' || side === 'bottom' ? box.w : box.h);
  const asked = Object.keys(sides).filter((side) => !of.open[side]);
  const least = asked.reduce((n, side) => n + length(side) * scale, 0);
  const short = asked.filter((side) => sides[side] < length(side) * ALONG);
  if (changed >= least && short.length === 0) return null;
  const size = `${Math.round(of.box.right - of.box.left)}×${Math.round(of.box.bottom - of.box.top)}`;
  const along = short.map((side) => `${side} ${Math.round((100 * sides[side]) / Math.max(1, length(side)))} %`);
  const measured = `${changed} pixels change at 3:1 (${Math.round(least)} at the least)${short.length ? `, along too little of its ${along.join(', ')}` : ''}`;
  // Covered where it is short (or everywhere, when it falls short in all): by what is drawn there.
  const coverers = new Map();
  for (const side of short.length ? short : asked) {
    const by = of.cover?.[side];
    if (by) coverers.set(by, [...(coverers.get(by) ?? []), side]);
  }
  if (coverers.size) return `shows a ring (${size}) covered by ${[...coverers].map(([by, list]) => `${by} on its ${list.join(', ')}`).join(' and ')}: ${measured}`;
  return `shows a faint or missing ring (${size}): ${measured}`;
}

/** Takes the focus off the element `ringBoxReport` kept, and gives it back. Run in the page. */
export function ringBlurScript() {
  window.__ringHeld.blur();
  return document.activeElement !== window.__ringHeld;
}
export function ringFocusScript() {
  window.__ringHeld.focus({ preventScroll: true });
  return document.activeElement === window.__ringHeld;
}

/** The pixels of a PNG picture of 8 bits a channel, RGB or RGBA, not interlaced: `{ data, width, height, order: 'rgba' }`. */
export function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let type = 0;
  const idat = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      type = body[9];
      if (body[8] !== 8 || (type !== 2 && type !== 6) || body[12] !== 0) throw new Error(`a PNG of depth ${body[8]}, type ${type}, interlace ${body[12]}`);
    } else if (kind === 'IDAT') idat.push(body);
    else if (kind === 'IEND') break;
    at += 12 + length;
  }
  const channels = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : null;
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up ? up[x] : 0;
      const c = up && x >= channels ? up[x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[x] = v & 0xff;
    }
  }
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    rows.copy(data, i * 4, i * channels, i * channels + 3);
    data[i * 4 + 3] = 255;
  }
  return { data, width, height, order: 'rgba' };
}

/**
 * The ring of whatever has the focus in Chromium's `page`, measured on the page's pictures: a
 * fault as the end of a line naming the stop ("… shows a ring …"), or null. A stop that is not
 * :focus-visible (a click's focus) shows no ring by design and is not measured. A page still
 * settling (a section loading above the stop) may move the box while it is read, or out of view:
 * such a reading is made again, a few times at the most, the stop brought into view again. The
 * two pictures of a ring found wanting go to `keep(name, [focused, unfocused])` (PNGs), when given.
 */
export function chromiumRing(page, keep) {
  const pictures = [];
  const shot = async (region) => {
    const png = await page.screenshot({ clip: { x: region.x, y: region.y, width: region.w, height: region.h }, caret: 'initial', animations: 'allow', scale: 'device' });
    pictures.push(png);
    return decodePng(png);
  };
  const reading = async () => {
    // The page brings a focused control's ring into view a moment after the focus (revealRing).
    await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    const at = await page.evaluate(ringBoxReport);
    if (!at) return { fault: "the focus is on the page's body" };
    if (!at.visible) return { fault: null };
    if (at.region.w <= 0 || at.region.h <= 0) return { fault: `${at.name} is out of the view`, moved: true };
    const focused = await shot(at.region);
    if (!(await page.evaluate(ringBlurScript))) return { fault: `${at.name} keeps the focus` };
    const unfocused = await shot(at.region);
    await page.evaluate(ringFocusScript);
    const fault = ringVerdict(focused, unfocused, at, focused.width / at.region.w);
    if (!fault) return { fault: null };
    keep?.(at.name, pictures.slice(-2));
    const now = await page.evaluate(ringBoxReport);
    const moved = !now || ['left', 'top', 'right', 'bottom'].some((side) => now.box[side] !== at.box[side]);
    return { fault: `${at.name} ${fault}${moved ? ', the box moving while it was read' : ''}`, moved };
  };
  return async () => {
    for (let tries = 1; ; tries++) {
      const read = await reading();
      if (!read.moved || tries === 3) return read.fault;
      // Once the page has settled, the stop as the browser shows a focused control: in view.
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      await page.evaluate(() => window.__ringHeld?.scrollIntoView({ block: 'nearest', inline: 'nearest' }));
    }
  };
}
