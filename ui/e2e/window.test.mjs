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
// message box, before the test's end. Against the real application only.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { WAIT, until } from './harness.mjs';
import { chatStream, chatTestWithRun, startAfterCallModel, startChatModel } from './fake-openai.mjs';
import { LONG_WORD, OFFICE_CALL, ORDINARY_CALL, startOfficeTarget } from './office-target.mjs';
import { overflowScript, scrollStopScript } from './layout-checks.mjs';

// The caller reads out a code of 1,000 characters, and the after-call model repeats it.
const ANSWER = `Nothing to do: the caller only asked for the opening hours and read out the code ${LONG_WORD}.`;
const XVFB = '/usr/bin/Xvfb';
const XCLIP = '/usr/bin/xclip';
// Debian's python3 with python3-xlib, which resizes the window as a window manager would.
const PYTHON = '/usr/bin/python3';
const skip = !process.env.VORTELL_BIN
  ? 'needs the real application (VORTELL_BIN)'
  : !existsSync(XVFB) || !existsSync(XCLIP) || !existsSync(PYTHON)
    ? 'needs Xvfb, xclip and python3-xlib (scripts/bootstrap)'
    : false;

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
def named_vortell(c):
    # A window may go away between the list and the look at it (a tooltip, a menu).
    try:
        return c.get_attributes().map_state == X.IsViewable and c.get_wm_name() == 'Vortell'
    except error.XError:
        return False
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
 * Presses `keys` ("Tab", "Shift+Tab") on the application's window as a keyboard would, through the
 * X server's XTEST extension: the window is given the input focus (there is no window manager to
 * give it), then each key goes down and up. Resolves once the X server has them all.
 */
function pressKeys(display, keys) {
  const script = `
import sys
from Xlib import X, XK, display
from Xlib.ext import xtest
d = display.Display(sys.argv[1])
w = [c for c in d.screen().root.query_tree().children if c.get_attributes().map_state == X.IsViewable and c.get_wm_name() == 'Vortell'][0]
w.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
for key in sys.argv[2:]:
    codes = [d.keysym_to_keycode(XK.string_to_keysym('Shift_L' if k == 'Shift' else k)) for k in key.split('+')]
    for c in codes:
        xtest.fake_input(d, X.KeyPress, c)
    for c in reversed(codes):
        xtest.fake_input(d, X.KeyRelease, c)
    d.sync()
`;
  return new Promise((ok, fail) => {
    execFile(PYTHON, ['-c', script, display, ...keys], { timeout: 20_000 }, (err, out, stderr) => (err ? fail(new Error(`pressing ${keys.join(', ')}: ${stderr || err.message}`)) : ok()));
  });
}

/** An X server of its own on a free display number; resolves to { display, close }. */
function startXvfb() {
  return new Promise((ok, fail) => {
    const x = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let got = '';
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
      fail(new Error(`Xvfb ended with ${code}`));
    });
  });
}

/** What the X clipboard holds now (as text), or '' when nothing owns it. */
function readClipboard(display) {
  return new Promise((ok) => {
    execFile(XCLIP, ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, timeout: 10_000 }, (err, stdout) => ok(err ? '' : stdout));
  });
}

describe('the real window', { skip }, () => {
  let x;
  let target;
  let model;
  let callId;
  let agentId;

  /** Runs `body` (an async function's body) in the window's page, once the page can run it. */
  const script = (body) => target.command('shell_test_script', { body });
  /** Waits until `body` returns something truthy in the window's page; that value. */
  const pageUntil = (what, body, limit = WAIT) => until(what, () => script(body).catch(() => null), limit);
  /** A real click at the middle of the first element matching `selector` whose text is `text`. */
  const click = async (selector, text) => {
    const box = await pageUntil(
      `"${text}" on screen`,
      `const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
       if (!el) return null;
       el.scrollIntoView({ block: 'center' });
       const r = el.getBoundingClientRect();
       return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;`,
    );
    await target.command('shell_test_click', box);
  };

  before(async () => {
    x = await startXvfb();
    // GTK, fontconfig and WebKit keep allocations until the process ends: with a window the leak
    // check has nothing of ours to find (the window tests of tests/platform/shell do the same).
    // The web view's renderer writes no shader cache into the throw-away folders.
    target = await startOfficeTarget({ env: { DISPLAY: x.display, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`, MESA_SHADER_CACHE_DISABLE: 'true' } });
    model = await startAfterCallModel(ANSWER);
    await target.command('settings_update', { patch: { local_llm_endpoint: `http://127.0.0.1:${model.address().port}/v1`, language: 'en' } });
    const draft = await target.command('agent_blank', { name: 'Window agent' });
    draft.llm = { kind: 'local', provider: 'local_openai', model: 'mic', voice: null };
    draft.after_call = { enabled: true, instructions: 'If the caller booked something, note it.' };
    agentId = (await target.command('agent_create', { input: draft })).id;
    callId = await chatTestWithRun(target, agentId, `When are you open? My booking code is ${LONG_WORD}.`, { until, limit: WAIT * 2 });
  });

  after(async () => {
    model?.close();
    await target?.close();
    x?.close();
  });

  it('"Copy all" of a run puts the report on the clipboard from the click', async () => {
    await pageUntil('the window in English', `return document.documentElement.lang === 'en' && !!document.querySelector('.frame');`);
    await script(`location.hash = '#/calls/${callId}'; return true;`);
    await click('button', 'See the full run');
    await pageUntil('the run view', `return !!document.querySelector('[role="dialog"] [data-testid="ac-run"]');`);
    // The run, with the long word in what the caller said and in the model's answer, is whole.
    assert.deepEqual(await script(overflowScript), []);
    assert.equal(await readClipboard(x.display), '');

    await click('[role="dialog"] button', 'Copy all');
    const toast = await pageUntil('a toast', `return [...document.querySelectorAll('[data-testid="toast"]')].map((t) => t.textContent).join(' | ') || null;`);
    assert.match(toast, /The run was copied\./);
    const copied = await until('the clipboard', () => readClipboard(x.display));
    assert.match(copied, /“After the call” · call /);
    assert.ok(copied.includes(ANSWER), copied);
  });

  it("at 1024×680 the dashboard, the knowledge page, the settings, an agent's tools, the connections and calls' pages are whole, in English and in Romanian", async () => {
    // Without a window manager nothing holds a size given from outside: GTK may ask for its own
    // size again (it does when its window's hints change) and undo it. So the size is asked for
    // again every two seconds until the page has it, as a window manager holds the size it gave;
    // the sizes the window had before each request tell what undid it.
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

  it("Shift+Tab from the chat test's message box reaches the conversation, longer than its box, as a named stop; Tab goes on to the test's end", async (t) => {
    // A model that answers and never hangs up: the test stays open, its message box with it, and
    // the conversation holds nothing that takes the focus (no tool call's line).
    const talker = await startChatModel(() => chatStream({ content: `Am notat codul ${LONG_WORD}.` }, 'stop'));
    t.after(() => talker.close());
    await target.command('settings_update', { patch: { language: 'en', local_llm_endpoint: `http://127.0.0.1:${talker.address().port}/v1` } });
    await pageUntil('the window in English', `return document.documentElement.lang === 'en';`);
    await script(`location.hash = '#/agents/${agentId}'; return true;`);
    await click('[data-testid="test-panel"] [role="tab"]', 'Chat');
    await click('[data-testid="test-panel"] button', 'Start the conversation');
    // Two messages with the long word, and the model's answers, are taller than the conversation's box.
    const field = '[data-testid="test-panel"] .test-send input';
    for (let i = 1; i <= 2; i++) {
      await pageUntil(`the message box (${i})`, `const f = document.querySelector(${JSON.stringify(field)});
        if (!f || f.disabled) return null;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, ${JSON.stringify(`Message ${LONG_WORD}`)} + ' ${i}');
        f.dispatchEvent(new Event('input', { bubbles: true }));
        return true;`);
      await click('[data-testid="test-panel"] .test-send button', 'Send');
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
      await pressKeys(x.display, [key]);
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
});
