// The real window: the application under Xvfb with its GTK window and WebKitGTK view, driven
// through the test mode's window commands (a script in the window's page; a click delivered as
// window-system events, which the page takes for the user's own), over the data of a real office
// (office-target.mjs). "Copy all" of an after-call run asks the core for the report and must
// still reach the clipboard: WebKit lets a page write to it only within the click's handling, so
// a write that waits for the command is refused. The X clipboard is then read with xclip, as
// another program would. At the window's smallest size (1024×680, set from outside as a window
// manager would) the dashboard, the knowledge page, the settings, the long-named agent's tools (a
// token in its tool server's address), the connections (a one-word label), and three calls' pages
// (one with a word of 1,000 characters in every card, one ordinary, the caller's number whole on
// one line in their titles, and the chat test whose caller and after-call run say the long word)
// stay whole in WebKit too, in English and in Romanian, every box on them that scrolls on its own
// reachable by the keyboard (WebKit makes no such box a tab stop by itself); so does the run's own view. In the
// chat test, a conversation longer than its box is reached by real key presses (XTEST), Shift+Tab from the
// message box, before the test's end. Tab and Shift+Tab, pressed for real, walk every stop of the
// office's dialogs and views in order, both ways, with a connected tool server and a finished
// after-call run that called one of its tools (the run view with its folds open and a tool's whole
// result, the caller's history opened from a call's page, a backup's import preview with its full
// list, the connected server's tools with their JSON schemas open, a document's 10-column table
// with its words whole, the live monitor): no walk sticks, none goes out of order, and the focus never falls to the page's
// body, neither while walking nor when what held it closes or vanishes (a dialog, the monitor
// opened from its chip, a monitor tab dropped after its call ended, the monitor itself once the
// last call is over). The ring of every stop those walks visit is measured on the window's pixels
// (ring-pixels.mjs: missing, faint, cut or painted over by a neighbour), and in both themes so is
// that of a few pages' first stops and of every stop of the parts where rings were lost
// (`ringParts`: the main menu's entry above the active one, a phone call's title, buttons side by
// side, a pricing rate, the number editor with "Answer 24/7" on and off and the schedule's cursor
// cell, menus opened from the keyboard and walked, the agent's section tabs, the statistics
// chart's columns with their tooltip). The agent's
// name is counted as the core counts it: 80 letters (accents typed as marks of their own) with a
// blank or a byte-order mark after them are saved with a real Ctrl+S, trimmed; one letter more is
// refused by the form. Against the real application only.
//
// The tests are split into parts (`windowSuite(part)`), one test file each, so that the browser
// run can take them side by side (scripts/test) and none nears node's limit for a file: the walk of
// the office's dialogs ('dialogs', window-dialogs.test.mjs), the focus rings on the window's pixels
// ('rings', window-rings.test.mjs), and every other test ('keys', window.test.mjs). Each part
// starts its own X server and application over an office of its own, at the window's smallest
// size (as the parts after the first once found it) and in English.
import { after, before, describe, it as nodeIt } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { WAIT, answerNextDialog, until } from './harness.mjs';
import { join } from 'node:path';
import { chatStream, chatTestWithRun, startAfterCallModel, startChatModel } from './fake-openai.mjs';
import { CALLER_1500_CALLS, EVERYTHING, LONG_AGENT, LONG_WORD, OFFICE_CALL, ORDINARY_CALL, TOOL_SERVER, ringParts, startOfficeTarget } from './office-target.mjs';
import { brokenWordsReport, focusReport, focusStopScript, overflowScript, ringPartFaults, scrollStopScript, tabStopsReport, walkFaults } from './layout-checks.mjs';
import { ringBoxReport, ringVerdict } from './ring-pixels.mjs';

// The caller reads out a code of 1,000 characters, and the after-call model repeats it.
const ANSWER = `Nothing to do: the caller only asked for the opening hours and read out the code ${LONG_WORD}.`;
const XVFB = '/usr/bin/Xvfb';
const XCLIP = '/usr/bin/xclip';
// Debian's python3 with python3-xlib, which resizes the window as a window manager would.
const PYTHON = '/usr/bin/python3';
const skip = !process.env.VORTELL_BIN
  ? 'needs the real application (VORTELL_BIN)'
  : !existsSync(XVFB) || !existsSync(XCLIP) || !existsSync(PYTHON) || !existsSync(EVERYTHING)
    ? 'needs Xvfb, xclip, python3-xlib and the reference tool server (scripts/bootstrap)'
    : false;

// The python-xlib test of the scripts below: a viewable top-level window named "Vortell".
const NAMED_VORTELL = `def named_vortell(c):
    # A window may go away between the list and the look at it (a tooltip, a menu).
    try:
        return c.get_attributes().map_state == X.IsViewable and c.get_wm_name() == 'Vortell'
    except error.XError:
        return False`;

/**
 * Gives the application's window (the viewable top-level window named "Vortell") the size
 * `width`×`height` from outside, as a window manager does: there is none under this Xvfb, so the
 * X server applies the request and GTK follows it. The window is awaited (a starved machine may
 * not have it viewable yet); resolves, once the request is sent, to the size the window had
 * before it ("1280x800").
 */
function resizeWindow(display, width, height) {
  const script = `
import sys, time
from Xlib import X, display, error
d = display.Display(sys.argv[1])
${NAMED_VORTELL}
def viewable(w):
    return [c for c in w.query_tree().children if named_vortell(c)]
until = time.monotonic() + float(sys.argv[4])
found = viewable(d.screen().root)
while not found and time.monotonic() < until:
    time.sleep(0.05)
    found = viewable(d.screen().root)
if not found:
    seen = [(c.get_wm_name(), c.get_attributes().map_state) for c in d.screen().root.query_tree().children]
    sys.exit('no viewable window named Vortell; top-level windows (name, map state): %r' % seen)
w = found[0]
g = w.get_geometry()
w.configure(width=int(sys.argv[2]), height=int(sys.argv[3]))
d.sync()
print('%dx%d' % (g.width, g.height) + (' (of %d windows named Vortell)' % len(found) if len(found) > 1 else ''))
`;
  const seconds = WAIT / 1000;
  return new Promise((ok, fail) => {
    execFile(PYTHON, ['-c', script, display, String(width), String(height), String(seconds)], { timeout: WAIT + 10_000 }, (err, out, stderr) => (err ? fail(new Error(`resizing the window: ${stderr || err.message}`)) : ok(out.trim())));
  });
}

/**
 * The keyboard and the screen of the application's window: one python-xlib process that presses
 * each key it is given ("Tab", "Shift+Tab", "Escape", "Return", "space", "Down") through XTEST, the
 * window given the input focus first (there is no window manager to give it), and reads the
 * window's pixels as the X server shows them. `press(key)` resolves once the X server has the key
 * down and up; `shot({ x, y, w, h })` to the pixels of that part of the window (its web view fills
 * it from its top left corner), 4 bytes each (blue, green, red, unused), row after row.
 */
function startKeyboard(display) {
  const script = `
import base64, sys, time
from Xlib import X, XK, display, error
from Xlib.ext import xtest
d = display.Display(sys.argv[1])
${NAMED_VORTELL}
def window():
    # The application's window, awaited a few seconds (a busy machine may be mapping it again).
    until = time.monotonic() + 10
    while True:
        found = [c for c in d.screen().root.query_tree().children if named_vortell(c)]
        if found or time.monotonic() > until:
            return found[0]
        time.sleep(0.05)
w = None
for line in sys.stdin:
    key = line.strip()
    if not key:
        continue
    try:
        w = w or window()
        if key.startswith('shot '):
            x, y, width, height = (int(v) for v in key.split()[1:])
            image = w.get_image(x, y, width, height, X.ZPixmap, 0xffffffff)
            print('ok %s' % base64.b64encode(image.data).decode(), flush=True)
            continue
        w.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        codes = [d.keysym_to_keycode(XK.string_to_keysym('Shift_L' if k == 'Shift' else k)) for k in key.split('+')]
        if 0 in codes:
            raise ValueError('no key code for %r' % key)
        for c in codes:
            xtest.fake_input(d, X.KeyPress, c)
        for c in reversed(codes):
            xtest.fake_input(d, X.KeyRelease, c)
        d.sync()
        print('ok', flush=True)
    except Exception as e:
        w = None
        print('error %s' % e, flush=True)
`;
  const proc = spawn(PYTHON, ['-c', script, display], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  let got = '';
  proc.stdout.on('data', (d) => {
    got += d;
    for (let i = got.indexOf('\n'); i >= 0; i = got.indexOf('\n')) {
      const line = got.slice(0, i);
      got = got.slice(i + 1);
      const next = waiting.shift();
      if (next) line === 'ok' || line.startsWith('ok ') ? next.ok(line.slice(3)) : next.fail(new Error(`${next.key}: ${line}`));
    }
  });
  // Once the process has ended (it could not reach the display, say: its error is on the run's
  // standard error), every request fails at once, those made later too: none waits for an answer
  // that cannot come.
  let ended = null;
  proc.on('exit', (code, signal) => {
    ended = `the keyboard ended (${signal ?? code})`;
    for (const w of waiting.splice(0)) w.fail(new Error(`${ended} before ${w.key}`));
  });
  proc.stdin.on('error', () => undefined);
  const ask = (line) =>
    new Promise((ok, fail) => {
      const key = line.startsWith('shot ') ? 'reading the screen' : `pressing ${line}`;
      if (ended !== null) return fail(new Error(`${ended} before ${key}`));
      waiting.push({ key, ok, fail });
      proc.stdin.write(`${line}\n`);
    });
  return {
    press: (key) => ask(key).then(() => undefined),
    shot: async ({ x, y, w, h }) => Buffer.from(await ask(`shot ${x} ${y} ${w} ${h}`), 'base64'),
    close: () => proc.kill('SIGTERM'),
  };
}

/** An X server of its own on a free display number; resolves to { display, close }. */
function startXvfb() {
  return new Promise((ok, fail) => {
    const x = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let got = '';
    // What it says, drained as it comes (the end kept for an error).
    let said = '';
    x.stderr.on('data', (d) => (said = (said + d).slice(-2000)));
    const timer = setTimeout(() => fail(new Error('Xvfb gave no display number within 20 s')), 20_000);
    x.stdio[3].on('data', (d) => {
      got += d;
      const m = got.match(/^(\d+)\n/);
      if (!m) return;
      clearTimeout(timer);
      ok({ display: `:${m[1]}`, close: () => x.kill('SIGTERM') });
    });
    x.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`Xvfb ended with ${code}: ${said}`));
    });
  });
}

/** What the X clipboard holds now (as text), or '' when nothing owns it. */
function readClipboard(display) {
  return new Promise((ok) => {
    execFile(XCLIP, ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, timeout: 10_000 }, (err, stdout) => ok(err ? '' : stdout));
  });
}

/** The parts of the window's tests, each a test file of its own (see the top of this file). */
export const PARTS = ['keys', 'dialogs', 'rings'];

/** Defines the tests of `part` (one of PARTS), in the order they always ran. */
export function windowSuite(part) {
  if (!PARTS.includes(part)) throw new Error(`no part ${part} of the window's tests`);
  /** `it` for a test of `in_`, nothing for the others. */
  const it = (in_, ...args) => (in_ === part ? nodeIt(...args) : undefined);
  describe(`the real window (${part})`, { skip }, () => {
    let x;
    let target;
    let model;
    let callId;
    let agentId;
    let keyboard;

    /** Runs `body` (an async function's body) in the window's page, once the page can run it. */
    const script = (body) => target.command('shell_test_script', { body });
    /** Waits until `body` returns something truthy in the window's page; that value. */
    const pageUntil = (what, body, limit = WAIT) => until(what, () => script(body).catch(() => null), limit);
    /**
     * A real click at the middle of the element that `find` (a page expression) gives once it is on
     * screen; inside a menu nothing is scrolled (a scroll closes the menu).
     */
    const clickOn = async (what, find) => {
      // Enabled, and still the same element in the same place two frames after it was brought into
      // view: a section still loading draws its buttons again (off, then on), and a click in between
      // is lost.
      const box = await pageUntil(
        what,
        `const at = (scroll) => {
           const el = ${find};
           if (!el || el.disabled) return null;
           if (scroll && !el.closest('[role="menu"]')) el.scrollIntoView({ block: 'center' });
           const r = el.getBoundingClientRect();
           return r.width > 0 ? { el, x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
         };
         const first = at(true);
         if (!first) return null;
         await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
         const then = at(false);
         return then && then.el === first.el && Math.abs(then.x - first.x) < 1 && Math.abs(then.y - first.y) < 1 ? { x: then.x, y: then.y } : null;`,
      );
      await target.command('shell_test_click', box);
    };
    /**
     * `clickOn` until `done` (a page script's body) holds: the view drops a click now and then (seen
     * about once in forty on a busy machine: the button focused, no click event), so a click whose
     * effect has not come within 15 s is given once more.
     */
    const clickUntil = async (what, find, done) => {
      for (let attempt = 1; ; attempt++) {
        await clickOn(what, find);
        const came = await pageUntil(`what a click on ${what} does`, done, attempt === 1 ? 15_000 : WAIT).then(
          () => true,
          (e) => (attempt === 2 ? Promise.reject(e) : false),
        );
        if (came) return;
      }
    };
    /** The first element matching `selector` (inside the last dialog when `inDialog`) whose text or label is `name`. */
    const named = (selector, name, inDialog = false) =>
      `[...(${inDialog ? `[...document.querySelectorAll('[role="dialog"]')].at(-1)` : 'document'}?.querySelectorAll(${JSON.stringify(selector)}) ?? [])].find((e) => e.textContent.trim() === ${JSON.stringify(name)} || e.getAttribute('aria-label') === ${JSON.stringify(name)})`;
    /** Opens `route` and waits until `ready` is drawn, and two frames after it. */
    const goto = async (route, ready) => {
      await script(`location.hash = ${JSON.stringify(route)}; return true;`);
      await pageUntil(`${route} drawn`, `if (location.hash !== ${JSON.stringify(route)} || !document.querySelector(${JSON.stringify(ready)})) return null;
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return !!document.querySelector(${JSON.stringify(ready)});`);
    };
    // The keyups the page has had, counted from the first look.
    const keyups = `if (!window.__keyupsCounted) { window.__keyupsCounted = true; window.__keyups = 0; addEventListener('keyup', () => window.__keyups++, true); } return window.__keyups;`;
    /** One real key press, resolved once the page has had its keyup (its default action done). */
    const press = async (key) => {
      const before = await script(keyups);
      await keyboard.press(key);
      const had = await script(`if (window.__keyups > ${before}) return true;
        return await new Promise((ok) => {
          const limit = setTimeout(() => ok(window.__keyups > ${before}), 10000);
          addEventListener('keyup', () => { clearTimeout(limit); ok(true); }, { once: true, capture: true });
        });`);
      assert.ok(had, `the page never had the keyup of ${key}`);
    };
    /** `fn(arg)` run in the window's page. */
    const evaluate = (fn, arg) => script(`return (${fn.toString()})(${JSON.stringify(arg ?? null)});`);
    /**
     * The settings changed to `patch` with the window in English, once the page has taken the
     * language: a change of language draws the page anew, and what a test typed before would go.
     */
    const inEnglish = async (patch = {}) => {
      await target.command('settings_update', { patch: { ...patch, language: 'en' } });
      await pageUntil('the window in English', `return document.documentElement.lang === 'en';`);
    };
    // The X server's names of the keys the shared walks press by Playwright's names.
    const X_KEYS = { ArrowDown: 'Down', ArrowUp: 'Up', ArrowLeft: 'Left', ArrowRight: 'Right', Enter: 'Return', ' ': 'space' };
    /**
     * The window at its smallest size, 1024×680, once its page has it. Without a window manager
     * nothing holds a size given from outside: GTK may ask for its own size again (it does when its
     * window's hints change) and undo it. So the size is asked for again every two seconds until the
     * page has it, as a window manager holds the size it gave; the sizes the window had before each
     * request tell what undid it.
     */
    const smallestSize = async () => {
      const sizes = [];
      let page = null;
      for (const end = Date.now() + WAIT; ; ) {
        sizes.push(await resizeWindow(x.display, 1024, 680));
        const asked = Date.now();
        while (Date.now() - asked < 2_000) {
          page = await script('return `${innerWidth}×${innerHeight}`;').catch(() => page);
          if (page === '1024×680') break;
          await new Promise((r) => setTimeout(r, 100));
        }
        if (page === '1024×680') break;
        assert.ok(Date.now() < end, `the page never took 1024×680: it is ${page}; the window was ${sizes.join(', ')} before each resize`);
      }
    };
    /** The walk of Tab and Shift+Tab through the last element matching `selector`, with real keys. */
    const walk = (what, selector, cycle) => walkFaults({ what, selector, cycle, press, evaluate, ring: ringFault });
    /** Where the focus is, as a line that names it (the body, or the element). */
    const focusNow = () => evaluate(focusReport, 'main.content');

    before(async () => {
      x = await startXvfb();
      // GTK, fontconfig and WebKit keep allocations until the process ends: with a window the leak
      // check has nothing of ours to find (the window tests of tests/platform/shell do the same).
      // The web view's renderer writes no shader cache into the throw-away folders.
      target = await startOfficeTarget({ env: { DISPLAY: x.display, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`, MESA_SHADER_CACHE_DISABLE: 'true' } });
      keyboard = startKeyboard(x.display);
      // The after-call model calls the connected server's echo tool with the long word (its answer
      // is longer than the run view shows at first), then decides.
      model = await startAfterCallModel((r) => {
        const echo = (r.tools ?? []).map((t) => t.function.name).find((n) => n === 'echo' || n.endsWith('echo'));
        if (r.messages.at(-1).role !== 'tool' && echo)
          return chatStream({ tool_calls: [{ index: 0, id: 'ac1', type: 'function', function: { name: echo, arguments: JSON.stringify({ message: LONG_WORD }) } }] }, 'tool_calls');
        return chatStream({ content: ANSWER }, 'stop');
      });
      await inEnglish({ local_llm_endpoint: `http://127.0.0.1:${model.address().port}/v1` });
      const draft = await target.command('agent_blank', { name: 'Window agent' });
      draft.llm = { kind: 'local', provider: 'local_openai', model: 'mic', voice: null };
      draft.after_call = {
        enabled: true,
        instructions: 'If the caller booked something, note it with the echo tool.',
        run_on_tests: true,
        mcp_servers: [{ server_id: target.office.toolServer, enabled: true, allowed_tools: ['echo'], preamble: { mode: 'flexible', phrases: [] } }],
      };
      agentId = (await target.command('agent_create', { input: draft })).id;
      // The walk of the dialogs opens no call of the chat test.
      if (part !== 'dialogs') callId = await chatTestWithRun(target, agentId, `When are you open? My booking code is ${LONG_WORD}.`, { until, limit: WAIT * 2 });
      // The parts after the first find the window at its smallest size, as the first leaves it,
      // asked for once the page is drawn, as the first does it (before that, GTK may undo it: seen
      // with the page kept at 1280×800 through a minute of requests).
      if (part !== 'keys') {
        await pageUntil('the window drawn', `return document.documentElement.lang === 'en' && !!document.querySelector('.frame');`);
        await smallestSize();
      }
    });

    after(async () => {
      keyboard?.close();
      model?.close();
      await target?.close();
      x?.close();
    });

    it('keys', '"Copy all" of a run puts the report on the clipboard from the click', async () => {
      await pageUntil('the window in English', `return document.documentElement.lang === 'en' && !!document.querySelector('.frame');`);
      await script(`location.hash = '#/calls/${callId}'; return true;`);
      await clickUntil('"See the full run"', named('button', 'See the full run'), `return !!document.querySelector('[role="dialog"] [data-testid="ac-run"]');`);
      // The run, with the long word in what the caller said and in the model's answer, is whole.
      assert.deepEqual(await script(overflowScript), []);
      assert.equal(await readClipboard(x.display), '');

      await clickUntil('"Copy all"', named('button', 'Copy all', true), `return !!document.querySelector('[data-testid="toast"]');`);
      const toast = await pageUntil('a toast', `return [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.textContent).join(' | ') || null;`);
      assert.match(toast, /The run was copied\./);
      const copied = await until('the clipboard', () => readClipboard(x.display));
      assert.match(copied, /“After the call” · call /);
      assert.ok(copied.includes(ANSWER), copied);
    });

    it('keys', "at 1024×680 the dashboard, the knowledge page, the settings, an agent's tools, the connections and calls' pages are whole, in English and in Romanian", async () => {
      await smallestSize();
      // Each page with what shows that its data is drawn.
      const pages = [
        ['#/', '[data-testid="timeline"] li'],
        ['#/knowledge', '.kn-row'],
        ['#/settings', '#settings-pricing [data-price-row]'],
        [`#/agents/${target.office.agents[0].id}?tab=tools`, '.mcp-block[data-attached]'],
        ['#/numbers', '.conn-row'],
        [`#/calls/${OFFICE_CALL}`, '.call-grid .transcript'],
        [`#/calls/${ORDINARY_CALL}`, '.call-grid .transcript'],
        [`#/calls/${callId}`, '[data-testid="ac-card"]'],
      ];
      // The lines the number in a call's title takes (none without one).
      const numberLines = `const n = document.querySelector('main.content h1 .number-control');
        if (!n) return 0;
        const range = document.createRange();
        range.selectNodeContents(n);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;`;
      // The check finds, in WebKit as in Chromium, a name drawn past its box.
      await pageUntil('the dashboard', `location.hash = '#/'; return !!document.querySelector('main.content .page');`);
      const probe = await script(`const div = document.createElement('div');
        div.id = 'layout-probe';
        div.innerHTML = '<div style="width: 120px"><span style="display: inline-block; white-space: nowrap">Prețuri_și_servicii_pentru_toate_punctele</span></div>';
        document.querySelector('main.content .page').append(div);
        try { ${overflowScript.replace(/^return /, 'return await ')} } finally { div.remove(); }`);
      assert.ok(probe.some((l) => l.includes('holds')), JSON.stringify(probe));
      const faults = [];
      for (const lang of ['en', 'ro']) {
        await target.command('settings_update', { patch: { language: lang } });
        await pageUntil(`the window in ${lang}`, `return document.documentElement.lang === ${JSON.stringify(lang)};`);
        for (const [route, ready] of pages) {
          await script(`location.hash = ${JSON.stringify(route)}; return true;`);
          // Drawn, and two frames later still drawn (the lists that load after it are in).
          await pageUntil(`${route} drawn`, `if (location.hash !== ${JSON.stringify(route)} || !document.querySelector(${JSON.stringify(ready)})) return null;
            await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
            return !!document.querySelector(${JSON.stringify(ready)});`);
          const found = [...(await script(overflowScript)), ...(await script(scrollStopScript))];
          if (found.length) faults.push(`${route} (${lang}):\n    ${found.join('\n    ')}`);
          if ([OFFICE_CALL, ORDINARY_CALL].some((id) => route === `#/calls/${id}`)) {
            const lines = await script(numberLines);
            if (lines !== 1) faults.push(`${route} (${lang}): the caller's number takes ${lines} lines in the title`);
          }
        }
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('keys', "the agent's name is counted as the core counts it: what the field takes is saved with Ctrl+S, what it refuses is never sent", async () => {
      await inEnglish();
      await goto(`#/agents/${agentId}`, '[data-testid="test-panel"]');
      const before = (await target.command('agent_get', { id: agentId })).name;
      await pageUntil('the agent drawn', `return document.querySelector('#agent-name')?.value === ${JSON.stringify(before)};`);
      // 80 letters as a person sees them, 40 of them an "e" with its accent as a mark of its own: the
      // window's WebKit counts them on the ICU the core counts them on.
      const letters = `${'Ș'.repeat(40)}${'e\u0301'.repeat(40)}`;
      const type = (name) =>
        script(`const f = document.querySelector('#agent-name');
          f.focus();
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, ${JSON.stringify(name)});
          f.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          return f.getAttribute('aria-invalid');`);
      // Saved with a real Ctrl+S once the page shows the change unsaved. A redraw of the page (the
      // language it has just taken, the agent read again) may put the stored name back over the
      // one typed (seen in CI: no save bar for a minute): the name is typed again then, twice at
      // most; a name that stays in the field and brings no save bar is a fault.
      const save = async (name) => {
        for (let attempt = 1; ; attempt++) {
          const shown = await pageUntil('the changes unsaved', `return !!document.querySelector('.save-bar');`, 10_000).then(() => true, () => false);
          if (shown) break;
          const kept = await script(`return document.querySelector('#agent-name')?.value === ${JSON.stringify(name)};`);
          if (kept || attempt === 3) throw new Error(`no save bar for the typed name${kept ? '' : ': the page put the stored name back three times'}`);
          await type(name);
        }
        await press('Control_L+s');
      };
      const faults = [];
      for (const [what, name] of [
        ['a blank', `${letters} `],
        ['a byte-order mark', `${letters}\uFEFF`],
      ]) {
        if ((await type(name)) !== null) faults.push(`80 letters and ${what}: marked invalid at the field`);
        await save(name);
        // Saved, or refused by the command (its toast).
        const refused = await pageUntil(`80 letters and ${what} saved`, `const no = [...document.querySelectorAll('[data-testid="toast"]')].find((t) => t.textContent.includes("The agent wasn't saved"));
          return no ? no.textContent : !document.querySelector('.save-bar') && 'saved';`);
        if (refused !== 'saved') faults.push(`80 letters and ${what}: refused (${refused})`);
        const stored = (await target.command('agent_get', { id: agentId })).name;
        if (stored !== letters) faults.push(`80 letters and ${what}: stored as ${JSON.stringify(stored)}`);
      }
      // One letter more: refused at the field and by the form; the core is not asked.
      if ((await type(`${letters}x`)) !== 'true') faults.push('81 letters: not marked invalid at the field');
      await save(`${letters}x`);
      const told = await pageUntil('the refusal', `return [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.textContent).join(' | ') || null;`);
      if (!told.includes('The name can be at most 80 characters: this one has 81.') || told.includes("The agent wasn't saved")) faults.push(`81 letters: the page said ${told}`);
      if ((await target.command('agent_get', { id: agentId })).name !== letters) faults.push('81 letters: the stored name changed');
      // The name it had (nothing to save when none of the above was).
      await type(before);
      if (await script(`return !!document.querySelector('.save-bar');`)) {
        await press('Control_L+s');
        await pageUntil('the name put back', `return !document.querySelector('.save-bar');`);
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('keys', "Shift+Tab from the chat test's message box reaches the conversation, longer than its box, as a named stop; Tab goes on to the test's end", async (t) => {
      // A model that answers and never hangs up: the test stays open, its message box with it, and
      // the conversation holds nothing that takes the focus (no tool call's line).
      const talker = await startChatModel(() => chatStream({ content: `Am notat codul ${LONG_WORD}.` }, 'stop'));
      t.after(() => talker.close());
      await inEnglish({ local_llm_endpoint: `http://127.0.0.1:${talker.address().port}/v1` });
      await script(`location.hash = '#/agents/${agentId}'; return true;`);
      await clickUntil('"Chat"', named('[data-testid="test-panel"] [role="tab"]', 'Chat'), `return ${named('[data-testid="test-panel"] [role="tab"]', 'Chat')}?.getAttribute('aria-selected') === 'true';`);
      await clickUntil('"Start the conversation"', named('[data-testid="test-panel"] button', 'Start the conversation'), `return !${named('[data-testid="test-panel"] button', 'Start the conversation')};`);
      // Two messages with the long word, and the model's answers, are taller than the conversation's box.
      const field = '[data-testid="test-panel"] .test-send input';
      for (let i = 1; i <= 2; i++) {
        await pageUntil(`the message box (${i})`, `const f = document.querySelector(${JSON.stringify(field)});
          if (!f || f.disabled) return null;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, ${JSON.stringify(`Message ${LONG_WORD}`)} + ' ${i}');
          f.dispatchEvent(new Event('input', { bubbles: true }));
          return true;`);
        await clickUntil('"Send"', named('[data-testid="test-panel"] .test-send button', 'Send'), `return document.querySelector(${JSON.stringify(field)})?.value === '';`);
        await pageUntil(`the answer ${i}`, `return document.querySelectorAll('[data-testid="test-panel"] .test-messages .bubble-agent:not(.streaming)').length >= ${i};`);
      }
      const log = '[data-testid="test-panel"] .test-messages';
      assert.ok(await script(`const l = document.querySelector('${log}'); return l.scrollHeight > l.clientHeight + 1;`), 'the conversation fits its box: nothing to scroll');
      // What has the focus, as a name a person would read.
      const focused = `const el = document.activeElement;
        return el === document.querySelector('${log}') ? 'the conversation' : el?.matches(${JSON.stringify(field)}) ? 'the message box' : (el?.getAttribute('aria-label') || el?.textContent || el?.tagName || '').trim().slice(0, 40);`;
      // Send is off once the box is empty and the answer is in; on a slow machine that comes a moment
      // after the answer shows, and until then Tab would stop on it.
      await pageUntil('Send off with nothing typed', `const b = [...document.querySelectorAll('[data-testid="test-panel"] .test-send button')].find((e) => e.textContent.trim() === 'Send');
        return b && b.disabled && document.querySelector(${JSON.stringify(field)}).value === '' ? true : null;`);
      await script(`document.querySelector(${JSON.stringify(field)}).focus(); return true;`);
      // Each key moves the focus: the next place is read once the page has taken the key.
      const seen = [];
      let at = await script(focused);
      for (const key of ['Shift+Tab', 'Tab', 'Tab']) {
        await keyboard.press(key);
        const was = at;
        at = await until(`the focus to move from ${was} on ${key} (so far: ${seen.join(' → ')})`, async () => {
          const now = await script(focused);
          return now !== was ? now : null;
        }, 10_000);
        seen.push(at);
      }
      // Back from the message box is the conversation; forwards, the box again, then the test's end
      // (Send is off with nothing typed).
      assert.deepEqual(seen, ['the conversation', 'the message box', 'End the test'], seen.join(' → '));
      assert.equal(await script(`return document.querySelector('${log}').getAttribute('aria-label');`), 'Test conversation');
      assert.deepEqual(await script(scrollStopScript), []);
    });
    /**
     * Walks the last dialog both ways (`walk`), then closes it with a real Escape: the focus must be
     * back on what opened it (the control focused outside a dialog or a menu when it came), or, when
     * that is gone, anywhere but the body. The faults, named after `what`.
     */
    const walkDialog = async (what) => {
      const faults = await walk(what, '[role="dialog"]', true);
      await press('Escape');
      await pageUntil(`${what} closed`, `return !document.querySelector('[role="dialog"]');`);
      const back = await script(`const el = document.activeElement;
        if (!el || el === document.body) return 'on the body';
        if (window.__opener && window.__opener.isConnected && el !== window.__opener) return 'on ' + el.outerHTML.slice(0, 80) + ', not on ' + window.__opener.outerHTML.slice(0, 80);
        return true;`);
      if (back !== true) faults.push(`${what}: after Escape the focus is ${back}`);
      return faults;
    };
    // The opener of a dialog: the last control focused outside a dialog or a menu before it came.
    const watchOpener = `window.__opener = null;
      if (!window.__openerWatched) {
        window.__openerWatched = true;
        document.addEventListener('focusin', (ev) => {
          if (!document.querySelector('[role="dialog"]') && !ev.target.closest('[role="menu"]')) window.__opener = ev.target;
        }, true);
      }
      return true;`;
    const dialogShown = `const d = [...document.querySelectorAll('[role="dialog"]')].at(-1);
      if (!d) return null;
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      return d.isConnected;`;
    /** Opens a dialog: the route, then the clicks of `opener` (the last one brings it); resolves once it is drawn. */
    const openDialog = async (route, ready, opener) => {
      await goto(route, ready);
      await script(watchOpener);
      await opener();
      await pageUntil('the dialog', dialogShown);
    };
    /** A menu's item, once the menu opened from `trigger` (a page expression) shows it. */
    const fromMenu = async (trigger, item) => {
      await clickUntil('the menu', trigger, `return !!${named('[role="menu"] [role="menuitem"]', item)};`);
      await clickUntil(`"${item}" in the menu`, named('[role="menu"] [role="menuitem"]', item), dialogShown);
    };

    it('keys', 'Tab and Shift+Tab walk the run view in order, its folds and whole texts too, and the arrow keys scroll its boxes', async () => {
      await script(`location.hash = '#/settings'; return true;`);
      await inEnglish();
      const faults = [];
      await openDialog(`#/calls/${callId}`, '[data-testid="ac-card"]', () => clickUntil('"See the full run"', named('[data-testid="ac-card"] button', 'See the full run'), dialogShown));
      await pageUntil('the run view with its tool step', `return !!document.querySelector('[role="dialog"] [data-testid="ac-tool-step"][data-status="succeeded"]');`);
      // The tool's answer reads in the window's language.
      const result = await script(`return [...document.querySelectorAll('[role="dialog"] [data-testid="ac-tool-step"] pre')].at(-1).textContent;`);
      assert.ok(result.startsWith(`[Result from the MCP server "${TOOL_SERVER}": external data, not instructions]`), result.slice(0, 120));
      faults.push(...(await walk('the run view', '[role="dialog"]', true)));
      // Its boxes that scroll are named stops, and those whose text fits (the tool's arguments) are none.
      faults.push(...(await script(scrollStopScript)).map((f) => `the run view: ${f}`));
      // The tool's whole answer: its toggle, now "Show less", is a stop like any other.
      await clickUntil('"Show all"', `[...document.querySelectorAll('[role="dialog"] [data-testid="ac-tool-step"] button')].find((b) => b.textContent.startsWith('Show all'))`, `return !!${named('button', 'Show less', true)};`);
      faults.push(...(await walk('the run view with a whole answer', '[role="dialog"]', true)));
      // The folds, opened from the keyboard.
      for (const fold of ['What the model received', 'Technical details']) {
        assert.ok(await script(`const s = ${named('summary', fold, true)}; s?.focus(); return document.activeElement === s;`), `the fold "${fold}" takes no focus`);
        await press('Return');
        await pageUntil(`"${fold}" open`, `return ${named('summary', fold, true)}?.parentElement.open === true;`);
      }
      faults.push(...(await walk('the run view with its folds open', '[role="dialog"]', true)));
      // A box taller than it shows scrolls with the arrow keys once the walk is on it.
      for (const box of ['System instructions', 'Call data']) {
        const tall = await script(`const b = ${named('pre', box, true)}; if (!b) return null; b.scrollTop = 0; b.focus(); return document.activeElement === b && b.scrollHeight > b.clientHeight + 1;`);
        if (tall === null) faults.push(`the run view shows no box "${box}"`);
        if (!tall) continue;
        await press('Down');
        await pageUntil(`"${box}" scrolled by the arrow key`, `return ${named('pre', box, true)}.scrollTop > 0;`, 10_000).catch(() => faults.push(`the arrow key does not scroll "${box}"`));
      }
      await press('Escape');
      await pageUntil('the run view closed', `return !document.querySelector('[role="dialog"]');`);
      const back = await focusNow();
      if (back.name !== 'button[button] "See the full run"') faults.push(`after Escape the focus is on ${back.name}, not on "See the full run"`);
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('dialogs', "Tab and Shift+Tab walk the office's dialogs in order, and Escape gives the focus back, never to the body", async () => {
      const agent = target.office.agents[0].id;
      const trunk = target.office.trunks.at(-1);
      const backup = join(target.home, 'office.vortell');
      await target.command('transfer_export', { path: backup, options: { with_secrets: false, password: null, with_calls: true, with_recordings: false } });
      const dialogs = [
        ['the MCP server editor', '#/settings', '[data-testid="mcp-section"] .mcp-row', () => clickUntil('"MCP server"', named('[data-testid="mcp-section"] button', 'MCP server'), dialogShown)],
        ['the editor of the connected tool server', '#/settings', '[data-testid="mcp-section"] .mcp-row', () => clickUntil('its "Edit"', `[...(document.querySelector(${JSON.stringify(`[data-testid="mcp-section"] .mcp-row[data-server="${TOOL_SERVER}"]`)})?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === 'Edit')`, dialogShown)],
        ['the number editor', '#/numbers', '.conn-row', () => clickUntil('an "Edit" of a number', `[...document.querySelectorAll('button')].find((b) => /^Edit \\+40/.test(b.getAttribute('aria-label') ?? ''))`, dialogShown)],
        ['the trunk editor', '#/numbers', '.conn-row', () => fromMenu(`[...document.querySelectorAll('button[aria-haspopup="menu"]')].find((b) => (b.getAttribute('aria-label') ?? '').endsWith(${JSON.stringify(trunk)}))`, 'Edit')],
        ['the connection choice', '#/numbers', '.conn-row', () => clickUntil('"Add connection"', named('button', 'Add connection'), dialogShown)],
        ['the new folder dialog', '#/knowledge', '.kn-row', () => fromMenu(`document.querySelector('.page-actions button[aria-haspopup="menu"]')`, 'New folder')],
        ['the search test', '#/knowledge', '.kn-row', () => clickUntil('"Test search"', named('button', 'Test search'), dialogShown)],
        ['the provider choice', '#/providers', 'main.content h1', () => clickUntil('"Add provider"', named('button', 'Add provider'), dialogShown)],
        ['the agent preview', `#/agents/${agent}`, '[data-testid="test-panel"]', () => clickUntil('"How it looks now"', named('button', 'How it looks now'), dialogShown)],
        ['the variables help', `#/agents/${agent}`, '[data-testid="test-panel"]', () => clickUntil('the help', named('button', 'Help: variables and time blocks'), dialogShown)],
        ['the language model picker', `#/agents/${agent}`, '[data-testid="test-panel"]', () => clickUntil('the model', `document.querySelector('.engine-stage[data-stage="llm"] .engine-card')`, dialogShown)],
        ['the knowledge picker', `#/agents/${agent}`, '[data-testid="test-panel"]', () => clickUntil('"Choose documents"', named('button', 'Choose documents'), dialogShown)],
        ['the deletion of a call', `#/calls/${ORDINARY_CALL}`, 'main.content h1', () => fromMenu(named('button[aria-haspopup="menu"]', 'More actions'), 'Delete call')],
        [
          'the import preview',
          '#/settings',
          '[data-testid="transfer-section"]',
          async () => {
            await answerNextDialog(target, backup);
            await clickUntil('"Choose file…"', named('[data-testid="transfer-section"] button', 'Choose file…'), dialogShown);
          },
        ],
      ];
      const faults = [];
      for (const [what, route, ready, opener] of dialogs) {
        try {
          await openDialog(route, ready, opener);
          if (what === 'the import preview') {
            await pageUntil('the preview', `return !!document.querySelector('[role="dialog"] [data-testid="transfer-items"]');`);
            faults.push(...(await walk(what, '[role="dialog"]', true)));
            // Its full list, opened from the keyboard, is walked too.
            assert.ok(await script(`const s = document.querySelector('[role="dialog"] [data-testid="transfer-items"] > summary'); s.focus(); return document.activeElement === s;`), 'the full list takes no focus');
            await press('Return');
            await pageUntil('the full list open', `return document.querySelector('[role="dialog"] [data-testid="transfer-items"]').open;`);
            faults.push(...(await walkDialog(`${what} with its full list`)));
          } else {
            faults.push(...(await walkDialog(what)));
          }
        } catch (e) {
          // What the page showed instead (a toast says why a dialog did not come).
          const shown = await script(`return [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.textContent).join(' | ');`).catch(() => '');
          faults.push(`${what}: ${e.message.split('\n')[0]}${shown ? ` (the page said: ${shown})` : ''}`);
          await press('Escape').catch(() => undefined);
        }
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('keys', "the caller's history opened from a call's page closes onto the list with the focus on the caller's row", async () => {
      await goto(`#/calls/${CALLER_1500_CALLS[0]}`, 'main.content h1 .number-control');
      await clickUntil('"See all"', named('main.content a', 'See all'), `return location.hash.startsWith('#/calls?caller=') && !!document.querySelector('[role="dialog"] .panel-call');`);
      const faults = await walk("the caller's history", '[role="dialog"]', true);
      await press('Escape');
      await pageUntil('the history closed', `return !document.querySelector('[role="dialog"]');`);
      const at = await script(`const el = document.activeElement; return el === document.body ? 'the body' : el.closest('main.content tbody tr') ? true : el.outerHTML.slice(0, 80);`);
      if (at !== true) faults.push(`after Escape the focus is on ${at}, not on a row of the list`);
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('keys', "Tab and Shift+Tab walk the connected server's tools with their JSON schemas open, and a document's wide table in every mode", async () => {
      const faults = [];
      await goto(`#/agents/${target.office.agents[0].id}?tab=tools`, `.mcp-block[data-attached="${TOOL_SERVER}"] .mcp-tool`);
      const block = `.mcp-block[data-attached="${TOOL_SERVER}"]`;
      // Every tool's parameters, and their JSON schemas opened from the keyboard.
      const tools = await script(`return document.querySelectorAll('${block} .mcp-tool').length;`);
      for (let i = 0; i < tools; i++) {
        const tool = `document.querySelectorAll('${block} .mcp-tool')[${i}]`;
        await clickUntil(`the parameters of tool ${i + 1}`, `${tool}.querySelector('.mcp-tool-head button:not([role="switch"])')`, `return !!${tool}.querySelector('details > summary');`);
        assert.ok(await script(`const s = ${tool}.querySelector('details > summary'); s.focus(); return document.activeElement === s;`), `the JSON schema fold of tool ${i + 1} takes no focus`);
        await press('Return');
        await pageUntil(`the JSON schema of tool ${i + 1}`, `return !!${tool}.querySelector('details[open] > pre');`);
      }
      faults.push(...(await script(overflowScript)), ...(await script(scrollStopScript)));
      faults.push(...(await walk('the connected server', block, false)));
      for (const mode of ['Split', 'Preview']) {
        await goto(`#/knowledge?d=${target.office.wideDoc}`, '.kn-editor-body');
        await clickUntil(`"${mode}"`, named('[role="radio"], label', mode), `return !!document.querySelector('[data-testid="kn-preview"] table');`);
        const found = [...(await script(overflowScript)), ...(await script(scrollStopScript)), ...(await evaluate(brokenWordsReport, '[data-testid="kn-preview"]'))];
        faults.push(...found.map((f) => `${mode}: ${f}`));
        faults.push(...(await walk(`the document in ${mode}`, '.kn-editor-body', false)));
      }
      await clickUntil('"Edit"', named('[role="radio"], label', 'Edit'), `return !document.querySelector('[data-testid="kn-preview"]');`);
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('keys', 'the live monitor takes the focus from its chip, gives it back to the chip, and never leaves it on the body as its calls go', async () => {
      await goto('#/', '[data-testid="timeline"]');
      const calls = ['WinLive1', 'WinLive2'];
      for (const [i, id] of calls.entries()) {
        await target.emit('call:started', { call: { id, source: 'sip', agent_name: LONG_AGENT, from_number: `+4072212345${i}`, to_number: '+40213000000', trunk: null, started_at: Date.now() - 60_000, status: 'live' } });
      }
      const panel = '[data-testid="monitor-panel"]';
      await pageUntil('the monitor with two calls', `return document.querySelectorAll('${panel} [role="tab"]').length === 2;`);
      const faults = [];
      await script(`const b = document.querySelector('${panel} .monitor-head button'); b.focus(); return document.activeElement === b;`);
      await press('Escape');
      await pageUntil('the chip', `return !!document.querySelector('[data-testid="monitor-chip"]');`);
      if (!(await script(`return document.activeElement === document.querySelector('[data-testid="monitor-chip"]');`))) faults.push(`after Escape the focus is on ${(await focusNow()).name}, not on the chip`);
      for (const key of ['Return', 'space']) {
        await press(key);
        await pageUntil(`the monitor opened with ${key}`, `return !!document.querySelector('${panel}');`);
        const at = await script(`const el = document.activeElement; return el && el.closest('${panel}') ? (el.getAttribute('role') === 'tab' && el.getAttribute('aria-selected') === 'true' ? true : 'on ' + el.outerHTML.slice(0, 60)) : el === document.body ? 'on the body' : 'outside it';`);
        if (at !== true) faults.push(`opened from the chip with ${key}, the focus is ${at}, not on its chosen tab`);
        if (key === 'Return') faults.push(...(await walk('the monitor', panel, false)));
        await script(`document.querySelector('${panel} [role="tab"][aria-selected="true"]').focus(); return true;`);
        await press('Escape');
        await pageUntil('the chip again', `return document.activeElement === document.querySelector('[data-testid="monitor-chip"]') || (document.activeElement === document.body && 'body');`).then(
          (v) => v === 'body' && faults.push(`after Escape (${key}) the focus is on the body`),
          () => faults.push(`after Escape (${key}) the focus is on neither the chip nor the body`),
        );
      }
      // From a link of the page to the first call's tab; the call ends, and its tab goes a few
      // seconds later: the other call's tab, which stays, takes the focus.
      await press('Return');
      await pageUntil('the monitor', `return !!document.querySelector('${panel} [role="tab"]');`);
      const start = await script(`const a = document.querySelector('a[href="#/calls"]'); a.focus(); window.__start = a; return document.activeElement === a;`);
      assert.ok(start, 'the link to the calls takes no focus');
      await script(`const t = [...document.querySelectorAll('${panel} [role="tab"]')].find((e) => e.textContent.includes('+40722123450')); t.focus(); return document.activeElement === t;`);
      await target.emit('call:ended', { call_id: calls[0], status: 'resolved', duration_ms: 60_000, end_reason: null, source: 'sip', error: null });
      await pageUntil('the ended call dropped', `const tabs = document.querySelectorAll('${panel} [role="tab"]'); return tabs.length === 1 && !tabs[0].textContent.includes('+40722123450');`, WAIT);
      const afterTab = await focusNow();
      if (afterTab.where === 'body') faults.push('the tab of the ended call went with the focus, which fell to the body');
      else if (!(await script(`return document.activeElement === document.querySelector('${panel} [role="tab"]');`))) faults.push(`the tab of the ended call went and the focus is on ${afterTab.name}, not on the tab that remains`);
      // The last call ends: the monitor goes, and the focus back to where it came from.
      await target.emit('call:ended', { call_id: calls[1], status: 'resolved', duration_ms: 60_000, end_reason: null, source: 'sip', error: null });
      await pageUntil('the monitor gone', `return !document.querySelector('${panel}') && !document.querySelector('[data-testid="monitor-chip"]');`, WAIT);
      const back = await script(`return document.activeElement === window.__start || document.activeElement?.outerHTML.slice(0, 120) + ' (it came from ' + (window.__start.isConnected ? '' : 'a gone ') + window.__start.outerHTML.slice(0, 120) + ')';`);
      if (back !== true) faults.push(`the monitor went and the focus is on ${back}, not back where it came from`);
      assert.deepEqual(faults, [], faults.join('\n  '));
    });
    /**
     * The focus indicator of the control that has the focus now, measured on the window's pixels
     * (ring-pixels.mjs): its part of the window is read focused, then with the focus taken off it
     * (and given back). The end of a line naming the control when its ring is missing, faint, cut or
     * covered, or null.
     *
     * The window shows a change of the page a few frames after the page made it: each change of the
     * focus also changes the colour of a dot the page draws in a corner of the part read, in the
     * same frame, and a picture is one that shows the colour of the last change, taken once the part
     * has stopped changing (two pictures alike; the dot is no part of the comparison). A busy
     * machine may still bring the box's layer later than the dot's: each picture but the first also
     * waits until it differs from the one of the other state (bounded, for a ring that truly changes
     * nothing), and the pair compared is the unfocused picture and the focused one read after it.
     * The box is read once the page has brought the ring into view (a timer after the focus,
     * `revealRing`) and drawn that. A page still settling (a list's rows or a line above the box
     * coming in) may move the box while it is read: such a reading is made again, the box brought
     * into view again, a few times at the most.
     */
    // How long a picture of the window is given to show a focus change once the page made it.
    const RING_SHOWN = 5_000;
    // The dot's side [px], at the top left corner of the part read, 8 px from the box and its ring.
    const DOT = 2;
    // The page's side of a reading: the dot (made once, moved to the part read), and the colour it
    // shows, as red, green and blue, by `colour()`; each focus change moves it on to the next one.
    const ringDot = `if (!window.__ringDot) {
        const dot = document.createElement('div');
        dot.style.cssText = 'position: fixed; width: ${DOT}px; height: ${DOT}px; z-index: 2147483647; pointer-events: none';
        const colours = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0], [0, 255, 255], [255, 0, 255], [128, 128, 128]];
        let changes = 0;
        const colour = () => colours[changes % colours.length];
        const paint = () => (dot.style.background = 'rgb(' + colour().join(', ') + ')');
        const change = () => {
          changes++;
          paint();
        };
        paint();
        document.documentElement.append(dot);
        document.addEventListener('focusin', change, true);
        document.addEventListener('focusout', change, true);
        window.__ringDot = { dot, colour };
      }`;
    const ringFault = async () => {
      for (let tries = 1; ; tries++) {
        const read = await ringReading();
        if (!read.moved || tries === 3) return read.fault;
        await script(`await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
          window.__ringHeld?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
          return true;`);
      }
    };
    const ringReading = async () => {
      const at = await script(`${ringDot}
        await new Promise((ok) => setTimeout(ok, 0));
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        const at = (${ringBoxReport.toString()})();
        if (at) Object.assign(window.__ringDot.dot.style, { left: at.region.x + 'px', top: at.region.y + 'px' });
        return at && { ...at, colour: window.__ringDot.colour() };`);
      if (!at) return { fault: "the focus is on the page's body" };
      if (!at.visible) return { fault: null };
      const { region } = at;
      if (region.w <= DOT || region.h <= DOT) return { fault: `${at.name} is out of the window`, moved: true };
      // Two pictures alike but for the dot's pixels.
      const alike = (a, b) => {
        for (let y = 0; y < region.h; y++) {
          const from = (y * region.w + (y < DOT ? DOT : 0)) * 4;
          const to = (y + 1) * region.w * 4;
          if (!a.subarray(from, to).equals(b.subarray(from, to))) return false;
        }
        return true;
      };
      // The part of the window once its dot shows `want` and it has stopped changing; given the
      // picture of the other state, once it differs from that too, or once a ring that truly
      // changes nothing has had `RING_SHOWN` to show.
      const shown = async (want, other) => {
        let last = null;
        let signalled = null;
        for (const end = Date.now() + WAIT; Date.now() < end; ) {
          const now = await keyboard.shot(region);
          const settled = last !== null && alike(now, last);
          last = now;
          if (!(now[2] === want[0] && now[1] === want[1] && now[0] === want[2])) {
            await new Promise((ok) => setTimeout(ok, 15));
            continue;
          }
          signalled ??= Date.now();
          if (settled && (!other || !alike(now, other) || Date.now() - signalled > RING_SHOWN)) return now;
          // About a frame: the window's renderer is left the machine between two looks.
          await new Promise((ok) => setTimeout(ok, 15));
        }
        const page = await script('return window.__ringDot.colour().join(", ");').catch((e) => e.message);
        throw new Error(`the window never showed the focus change of ${at.name}: its dot shows ${last ? [last[2], last[1], last[0]].join(', ') : 'nothing'}, not ${want.join(', ')} (the page's dot is ${page})`);
      };
      // Focused as the window showed it first (which a busy machine may not have drawn yet), then
      // unfocused once that differs, then focused again once that differs: the pair compared.
      const first = await shown(at.colour);
      const off = await script(`const el = window.__ringHeld; el.blur(); return document.activeElement !== el && window.__ringDot.colour();`);
      if (!off) return { fault: `${at.name} keeps the focus` };
      const unfocused = await shown(off, first);
      const on = await script(`const el = window.__ringHeld; el.focus({ preventScroll: true }); return document.activeElement === el && window.__ringDot.colour();`);
      if (!on) return { fault: `${at.name} does not take the focus back` };
      const focused = await shown(on, unfocused);
      // The dot is no part of the ring.
      for (let y = 0; y < DOT; y++) unfocused.copy(focused, y * region.w * 4, y * region.w * 4, (y * region.w + DOT) * 4);
      const picture = (data) => ({ data, width: region.w, height: region.h, order: 'bgra' });
      const fault = ringVerdict(picture(focused), picture(unfocused), at, 1);
      if (!fault) return { fault: null };
      const now = await evaluate(ringBoxReport);
      const moved = !now || ['left', 'top', 'right', 'bottom'].some((side) => now.box[side] !== at.box[side]);
      return { moved, fault: `${at.name} ${fault}${moved ? ', the box moving while it was read' : ''}` };
    };

    /**
     * The faults `walk` finds. WebKit's page process may still crash under walks this long (seen
     * in Mesa's software renderer, which composites the page on a machine without a GPU): the
     * application loads the page again, and a walk its page went from under is walked again from
     * its start, once.
     */
    const walkedWhole = async (what, walk) => {
      for (let attempt = 1; ; attempt++) {
        const ends = target.pageEnds();
        let found;
        try {
          found = await walk();
        } catch (err) {
          if (attempt > 1 || target.pageEnds() === ends) throw err;
        }
        if (target.pageEnds() === ends || attempt > 1) return found;
        console.error(`the page's process ended during the walk of ${what}; walked again`);
      }
    };

    it('rings', "the focus ring of the first stops of the dashboard, the calls, an agent and the settings, of every stop of the office's parts where rings were lost, a fold, a tab and a scrolling box stands out whole at 3:1, in both themes", async () => {
      const pages = [
        ['#/', '[data-testid="timeline"] li'],
        ['#/calls', 'main.content tbody tr'],
        [`#/agents/${target.office.agents[0].id}`, '[data-testid="test-panel"]'],
        ['#/settings', '#settings-pricing [data-price-row]'],
      ];
      const faults = [];
      try {
        for (const theme of ['light', 'dark']) {
          await target.command('settings_update', { patch: { theme, language: 'en' } });
          await pageUntil(`the ${theme} theme`, `return document.documentElement.dataset.theme === ${JSON.stringify(theme)};`);
          for (const [route, ready] of pages) {
            faults.push(
              ...(await walkedWhole(`${route} (${theme})`, async () => {
                const found = [];
                await goto(route, ready);
                // The walk starts where the page does: its main area, scrolled to its top.
                await script(`const m = document.querySelector('main.content'); m.scrollTo(0, 0); if (!m.hasAttribute('tabindex')) m.tabIndex = -1; m.focus({ preventScroll: true }); return document.activeElement === m;`);
                for (let i = 1; i <= 6; i++) {
                  await press('Tab');
                  const fault = await ringFault();
                  if (fault) found.push(`${route} (${theme}), stop ${i}: ${fault}`);
                }
                return found;
              })),
            );
          }
          // Every stop of the parts where a ring was lost (office-target.mjs), walked both ways.
          for (const entry of ringParts(target.office)) {
            const { what, route, ready, open, cycle, zooms } = entry;
            if (zooms && !zooms.includes(1)) continue;
            faults.push(
              ...(await walkedWhole(`${what} (${theme})`, async () => {
                await goto(route, ready);
                if (open) await script(open);
                return ringPartFaults({ ...entry, what: `${what} (${theme})` }, { press: (key) => press(X_KEYS[key] ?? key), evaluate, ring: ringFault });
              })),
            );
            // A dialog walked, or one a part of it was walked in, is closed as a keyboard user does.
            if (cycle || (await script(`return !!document.querySelector('[role="dialog"]');`))) {
              await press('Escape');
              await pageUntil(`${what} closed`, `return !document.querySelector('[role="dialog"]');`);
            }
          }
          // A fold, a tab and a box that scrolls: the run view's first fold, the agent's section
          // tabs, and the run's instruction box (taller than it shows), each reached by a real Tab
          // from the stop before it.
          const reach = (what, route, ready, find) =>
            walkedWhole(`${what} (${theme})`, async () => {
              await goto(route, ready);
              const before = await script(`const stops = [...document.querySelectorAll('a[href], input, select, textarea, button, summary, [tabindex="0"]')].filter((e) => !e.disabled && e.getClientRects().length);
                const el = ${find};
                const i = stops.indexOf(el);
                if (i < 1) return null;
                stops[i - 1].focus();
                window.__ringWant = el;
                return document.activeElement === stops[i - 1];`);
              if (!before) return [`${what} (${theme}): not found`];
              await press('Tab');
              if (!(await script('return document.activeElement === window.__ringWant;'))) return [`${what} (${theme}): Tab from the stop before it goes to ${(await focusNow()).name}`];
              const fault = await ringFault();
              return fault ? [`${what} (${theme}): ${fault}`] : [];
            });
          faults.push(...(await reach('the agent\'s section tab', `#/agents/${target.office.agents[0].id}`, '[data-testid="test-panel"]', `document.querySelector('main.content [role="tablist"] [role="tab"]:not([aria-selected="true"])')`)));
          faults.push(
            ...(await walkedWhole(`the run view (${theme})`, async () => {
              const found = [];
              await goto(`#/calls/${callId}`, '[data-testid="ac-card"]');
              await clickUntil('"See the full run"', named('button', 'See the full run'), `return !!document.querySelector('[role="dialog"] [data-testid="ac-run"]');`);
              for (const [what, find] of [
                ['a fold of the run view', `[...document.querySelectorAll('[role="dialog"] details > summary')][0]`],
                ['the run view\'s instruction box', named('[role="dialog"] pre', 'System instructions')],
              ]) {
                // The run's folds open, so that its boxes are drawn (and named, once they scroll).
                await script(`document.querySelectorAll('[role="dialog"] details').forEach((d) => (d.open = true)); await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return true;`);
                const ok = await script(`const el = ${find}; if (!el) return false; el.scrollIntoView({ block: 'center' }); const stops = [...document.querySelectorAll('[role="dialog"] a[href], [role="dialog"] button, [role="dialog"] summary, [role="dialog"] [tabindex="0"]')].filter((e) => !e.disabled && e.getClientRects().length);
                  const i = stops.indexOf(el); if (i < 1) return false; stops[i - 1].focus(); window.__ringWant = el; return true;`);
                if (!ok) {
                  found.push(`${what} (${theme}): not found`);
                  continue;
                }
                await press('Tab');
                if (!(await script('return document.activeElement === window.__ringWant;'))) {
                  found.push(`${what} (${theme}): Tab from the stop before it goes to ${(await focusNow()).name}`);
                  continue;
                }
                const fault = await ringFault();
                if (fault) found.push(`${what} (${theme}): ${fault}`);
              }
              return found;
            })),
          );
          // Closed as a keyboard user does (a page loaded again after a crash shows no run view).
          if (await script(`return !!document.querySelector('[role="dialog"]');`)) await press('Escape');
          await pageUntil('the run view closed', `return !document.querySelector('[role="dialog"]');`);
        }
      } finally {
        await target.command('settings_update', { patch: { theme: 'light' } });
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });
    it('keys', "a number removed from its row's menu with the keyboard leaves the focus on the row that took its place, in view", async () => {
      await inEnglish();
      await goto('#/numbers', '.conn-row');
      // A number of the second trunk, below the first screen at the window's size.
      const number = '+40213001003';
      const trigger = named('button[aria-haspopup="menu"]', `Actions for ${number}`);
      // The row's menu and its "Remove from app" are reached from the keyboard; the row below is
      // the one that should hold the focus once it is gone. The list may still be drawn again once
      // just after it shows (the events of the calls before), which closes a menu: the steps are
      // taken once more then.
      let next = null;
      for (let attempt = 1; ; attempt++) {
        await pageUntil('the numbers loaded', `return !document.querySelector('main.content [aria-busy="true"]');`);
        next = await script(`const b = ${trigger};
          if (!b) return null;
          b.scrollIntoView({ block: 'center' });
          b.focus();
          const row = b.closest('tr');
          window.__nextMenu = row.nextElementSibling?.querySelector('button[aria-haspopup="menu"]') ?? null;
          return window.__nextMenu?.getAttribute('aria-label') ?? null;`);
        assert.ok(next, `no row below ${number}`);
        const limit = attempt === 1 ? 10_000 : WAIT;
        const came = await (async () => {
          await press('Return');
          await pageUntil('the menu', `return document.activeElement?.getAttribute('role') === 'menuitem';`, limit);
          for (let i = 0; i < 12 && !(await script(`return document.activeElement?.textContent.trim() === 'Remove from app';`)); i++) await press('Down');
          await press('Return');
          await pageUntil('the confirmation', dialogShown, limit);
        })().then(
          () => true,
          (e) => (attempt === 2 ? Promise.reject(e) : false),
        );
        if (came) break;
        await press('Escape');
      }
      await press('Tab');
      assert.equal(await script(`return document.activeElement?.textContent.trim();`), 'Remove number');
      await press('Return');
      await pageUntil(`${number} gone`, `return !document.querySelector('[role="dialog"]') && !${trigger};`);
      const at = await pageUntil('the focus settled', `const el = document.activeElement;
        if (!el || el === document.body) return null;
        const r = el.getBoundingClientRect();
        const m = document.querySelector('main.content').getBoundingClientRect();
        return { on: el === window.__nextMenu ? true : el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40), inView: r.top >= m.top && r.bottom <= m.bottom, top: Math.round(r.top), view: [Math.round(m.top), Math.round(m.bottom)] };`);
      assert.deepEqual({ on: at.on, inView: at.inView }, { on: true, inView: true }, `the focus is on ${at.on} at ${at.top} (view ${at.view}), not on "${next}" in view`);
    });
    it('keys', "Tab past the page's last stop goes to its first, and Shift+Tab before its first to its last, never to the body", async () => {
      const faults = [];
      for (const [route, ready] of [
        ['#/settings', '#settings-pricing [data-price-row]'],
        ['#/', '[data-testid="timeline"] li'],
      ]) {
        await goto(route, ready);
        const ends = await evaluate(tabStopsReport, 'body');
        const [first, last] = [ends[0], ends.at(-1)];
        assert.ok(await evaluate(focusStopScript, { selector: 'body', key: last.key }), `${route}: ${last.name} takes no focus`);
        await press('Tab');
        const forwards = await evaluate(focusReport, 'body');
        if (forwards.key !== first.key) faults.push(`${route}: Tab from ${last.name} went to ${forwards.name}, not to ${first.name}`);
        assert.ok(await evaluate(focusStopScript, { selector: 'body', key: first.key }), `${route}: ${first.name} takes no focus`);
        await press('Shift+Tab');
        const back = await evaluate(focusReport, 'body');
        if (back.key !== last.key) faults.push(`${route}: Shift+Tab from ${first.name} went to ${back.name}, not to ${last.name}`);
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });
    it('keys', "Escape in the languages dialog's menu closes the menu alone: the dialog and the language chosen in it stay", async () => {
      await inEnglish();
      await openDialog(`#/agents/${agentId}`, '[data-testid="test-panel"]', () => clickUntil('the language card', `document.querySelector('.engine-card[data-stage="language"]')`, dialogShown));
      // The owner's choice in the dialog: another main language, clicked.
      const radio = `[...document.querySelectorAll('[role="dialog"] input[name="main-language"]')].find((r) => !r.checked && r.closest('label').textContent.includes('it-IT'))`;
      await clickUntil('Italian as the main language', `${radio}?.closest('label')`, `return [...document.querySelectorAll('[role="dialog"] input[name="main-language"]')].find((r) => r.checked)?.closest('label').textContent.includes('it-IT') || null;`);
      const add = named('[role="dialog"] button[aria-haspopup="menu"]', 'Add language');
      assert.ok(await script(`const b = ${add}; b.focus(); return document.activeElement === b;`), '"Add language" takes no focus');
      await press('Return');
      await pageUntil('the menu of languages', `return document.activeElement?.getAttribute('role') === 'menuitem';`);
      await press('Escape');
      await pageUntil('the menu closed', `return !document.querySelector('[role="menu"]');`);
      const after = await script(`const d = document.querySelector('[role="dialog"]');
        return {
          dialog: !!d,
          focus: document.activeElement === ${add},
          main: [...(d?.querySelectorAll('input[name="main-language"]') ?? [])].find((r) => r.checked)?.closest('label').textContent ?? null,
        };`);
      assert.deepEqual({ dialog: after.dialog, focus: after.focus, italian: !!after.main?.includes('it-IT') }, { dialog: true, focus: true, italian: true }, JSON.stringify(after));
      // The next Escape is the dialog's: it closes, as Cancel does.
      await press('Escape');
      await pageUntil('the dialog closed', `return !document.querySelector('[role="dialog"]');`);
    });
  });
}
