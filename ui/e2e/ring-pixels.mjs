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
 * title) never excuses a side. Kept in the page as `window.__ringHeld` for `ringBlurScript` and
 * `ringFocusScript`. Null when nothing but the body has the focus. Runs in the page.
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
  const text = (el.getAttribute('aria-label') || el.labels?.[0]?.innerText || el.innerText || el.getAttribute('title') || el.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  // The ring follows the box's rounded corners (a pill's ends are all corner).
  const bs = getComputedStyle(box);
  const corner = Math.max(...['borderTopLeftRadius', 'borderTopRightRadius', 'borderBottomLeftRadius', 'borderBottomRightRadius'].map((k) => parseFloat(bs[k]) || 0));
  return {
    name: `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[${el.getAttribute('role')}]` : el.type ? `[${el.type}]` : ''} "${text}"`,
    visible: el.matches(':focus-visible'),
    box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
    radius: Math.min(corner, r.width / 2, r.height / 2),
    seen,
    open,
    region: { x, y, w: Math.min(vw, Math.ceil(r.right) + 8) - x, h: Math.min(vh, Math.ceil(r.bottom) + 8) - y },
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
 * sides a scrolling box cuts aside) for `ALONG` of it. `at` is `ringBoxReport`'s reading; `scale`
 * the picture's pixels per CSS pixel.
 */
export function ringVerdict(focused, unfocused, at, scale) {
  const box = {
    x: Math.round((at.seen.left - at.region.x) * scale),
    y: Math.round((at.seen.top - at.region.y) * scale),
    w: Math.round((at.seen.right - at.seen.left) * scale),
    h: Math.round((at.seen.bottom - at.seen.top) * scale),
  };
  const { changed, sides } = ringChange(focused, unfocused, box, Math.round(6 * scale), Math.round(at.radius * scale));
  const length = (side) => (side === 'top' || side === 'bottom' ? box.w : box.h);
  const asked = Object.keys(sides).filter((side) => !at.open[side]);
  const least = asked.reduce((n, side) => n + length(side) * scale, 0);
  const short = asked.filter((side) => sides[side] < length(side) * ALONG);
  if (changed >= least && short.length === 0) return null;
  const size = `${Math.round(at.box.right - at.box.left)}×${Math.round(at.box.bottom - at.box.top)}`;
  const along = short.map((side) => `${side} ${Math.round((100 * sides[side]) / Math.max(1, length(side)))} %`);
  return `shows a ring (${size}) that changes ${changed} pixels at 3:1 (${Math.round(least)} at the least)${short.length ? `, along too little of its ${along.join(', ')}` : ''}`;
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
 * such a reading is made again, a few times at the most, the stop brought into view again.
 */
export function chromiumRing(page) {
  const shot = async (region) => decodePng(await page.screenshot({ clip: { x: region.x, y: region.y, width: region.w, height: region.h }, caret: 'initial', animations: 'allow', scale: 'device' }));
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
