// Every route whole at the window's smallest size (1024×680, sidebar open) and at 1280×800, in
// English and in Romanian, over the data of a real office (office-target.mjs: 20 agents, one named
// with 72 characters and no space, one with 80 characters and an emoji, 240 calls, the newest with a
// word of 1,000 characters in its transcript, summary, fields, verdict and error, 47 documents with
// a long folder name (one of them says the long word), 4 trunks with 28 numbers, 2 tool servers, a
// pricing rate, and a token without a break opportunity wherever a user pastes one: a tool server's
// address, name and command, a connection's label and SIP address, an HTTP tool, the public
// address, a model's name): nothing lies past the right edge of the page, nothing is drawn over its
// neighbour and no table has to scroll sideways (see layout-checks.mjs), and axe-core finds no
// serious or critical violation on any route or on the dialogs opened from them, in the light theme
// and in the dark one. Among the views: a live phone call in the monitor (its clock on one line
// beside the one-word label, its transcript reachable by the keyboard) and a key test that OpenAI
// refuses quoting the token. The screens that show pasted tokens are walked in Italian and Spanish
// too, and in Spanish at 1920×1080. Each dialog also keeps
// the focus rules: the focus goes in, Tab and Shift+Tab stay in, Escape closes it and the focus is
// back on what opened it; every stop its walk visits shows its whole ring on the screen
// (ring-pixels.mjs), as does every stop of the parts where rings were lost and of one of each kind
// of control a keyboard user reaches (`ringParts`: menus opened from the keyboard and their
// entries, the agent's section tabs, the statistics chart's columns with the tooltip beside each,
// readable and clear of the column's ring, the schedule's cursor cell), in both themes at 100 %
// and 200 %; at 200 % every page and agent tab reflows. Long names are cut with an ellipsis where they stand on one line, with the
// whole name on hover. The caller's number in a call's title stands whole on one line, beside the
// actions or below them; the number editor's agent list stays inside its dialog with its label.
// A caller whose From is 1,500 characters, or 300 digits, is cut to a few lines: in every language
// the call's actions stay on the first screen, its history shows its first call inside the dialog,
// and in the monitor with two live calls (one from that caller) no tab is wider than its strip and
// each keeps its clock, and the dashboard's live card gives the caller three lines at most.
// Last, an open page follows a change of language made elsewhere, the core's own status texts with
// it.
//
// The walks are split into parts (`layoutSuite(part)`), one test file each, so that the browser
// run can take them side by side (scripts/test) and none nears node's limit for a file: the checks
// of single screens with the token screens in Italian and Spanish and the change of language
// ('checks', layout.test.mjs), the walk of every route and dialog in English, where each walk's
// rings are also measured on the page's pictures ('routes-en'), the same walk in Romanian
// ('routes-ro'), and the agent editor's tab walk with the ring walks of the office's parts and the
// walk at 200 % ('rings'). Each part starts the application over an office of its own.
import { after, before, describe, it as nodeIt } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { WAIT, launchBrowser, screenshotPath, settled, startTarget, tracePage, until } from './harness.mjs';
import { existsSync, writeFileSync } from 'node:fs';
import { CALLER_1500, CALLER_1500_CALLS, CALLER_300, CALLER_300_CALL, EVERYTHING, LONG_AGENT, LONG_CALLER, LONG_FOLDER, LONG_LABEL, LONG_WORD, NAME_80, OFFICE_CALL, ORDINARY_CALL, TOKEN, TOOL_SERVER, ringParts, startOfficeTarget } from './office-target.mjs';
import { startRefusingOpenAi } from './fake-openai.mjs';
import { brokenWordsReport, focusReport, monitorClockReport, overflowReport, ringPartFaults, scrollStopReport, walkFaults } from './layout-checks.mjs';
import { chromiumRing } from './ring-pixels.mjs';
import { COLOUR_RULES, seriousViolations } from './axe.mjs';

const REAL = !!process.env.VORTELL_BIN;
// A key can be stored (for the refused key test) only where a keyring runs.
const KEYRING = !!process.env.VORTELL_E2E_KEYRING;
const SIZES = [
  { width: 1024, height: 680 },
  { width: 1280, height: 800 },
];
const WIDE = { width: 1920, height: 1080 };
/** The languages every route and dialog is walked in. */
const LANGS = [
  ['en', 'English'],
  ['ro', 'Română'],
];
/** The other languages, in which the screens that show pasted tokens are walked. */
const MORE_LANGS = [
  ['it', 'Italiano'],
  ['es', 'Español'],
];
/** The live call put in the monitor (see `liveCall`). */
const LIVE_CALL = 'LiveTok1';

/**
 * What hides the focused element, as a line (null when nothing): its middle is drawn by something
 * that is neither it, inside it, nor around it (a visually hidden box's label draws for the box),
 * or lies outside the view, or outside a box around it that clips it (a list that scrolls). For a
 * field taller than a third of the view (the prompt) the point is its first line, where the caret
 * is: the browser shows such a field from its top, not whole. Runs in the page.
 */
function coveredFocus() {
  const el = document.activeElement;
  if (!el || el === document.body || el.closest('.save-bar, .dock, [role="dialog"]')) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
  const field = el.matches('textarea, [contenteditable]:not([contenteditable="false"])');
  // Another control taller than the view (a transcript turn holding a long word) is shown by its
  // middle: the point is the middle of the part of it in view.
  const y = field && r.height > innerHeight / 3 ? r.top + 16 : r.height > innerHeight ? (Math.max(r.top, 0) + Math.min(r.bottom, innerHeight)) / 2 : r.top + r.height / 2;
  const what = `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.innerText || el.id || '').slice(0, 40)}" at y ${Math.round(y)}`;
  if (y < 0 || y >= innerHeight) return `${what}: out of view`;
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const cs = getComputedStyle(a);
    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    if (y < b.top || y > b.bottom || x < b.left || x > b.right) return `${what}: outside ${a.tagName.toLowerCase()}.${String(a.className).split(' ')[0]}, which clips it`;
  }
  const hit = document.elementFromPoint(x, y);
  if (hit && (hit === el || el.contains(hit) || hit.contains(el))) return null;
  return `${what}: under ${hit ? `${hit.tagName.toLowerCase()}.${String(hit.className).split(' ')[0]}` : 'nothing'}`;
}

/** A mark of the focused element that tells it apart for a walk (null on the body). Runs in the page. */
function focusMark() {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  el.dataset.tabMark ??= String(Math.random());
  return el.dataset.tabMark;
}

/** The parts of the walks, each a test file of its own (see the top of this file). */
export const PARTS = ['checks', 'routes-en', 'routes-ro', 'rings'];
/** The language of each part that walks every route. */
const ROUTE_PARTS = { en: 'routes-en', ro: 'routes-ro' };

/** Defines the tests of `part` (one of PARTS), in the order the walks always ran. */
export function layoutSuite(part) {
  if (!PARTS.includes(part)) throw new Error(`no part ${part} of the layout walks`);
  /** `it` for a test of `in_`, nothing for the others. */
  const it = (in_, ...args) => (in_ === part ? nodeIt(...args) : undefined);
  describe(`layout and accessibility of every route (${part})`, { skip: !REAL ? 'needs the real application (VORTELL_BIN)' : !existsSync(EVERYTHING) ? 'run scripts/bootstrap (tests/peers/mcp-servers)' : false }, () => {
    let target;
    let browser;
    let context;
    let page;
    /** The long-named agent; the receptionist keeps the template's tools and knowledge card. */
    let agentId;
    let receptionistId;
    let trunkLabel;
    /** The number the 80-character agent answers. */
    let name80Number;
    let theme = 'light';
    /** OpenAI refusing every key with the token in its refusal, and a local model named with it. */
    let refusing;
    const callId = OFFICE_CALL;

    before(async () => {
      refusing = await startRefusingOpenAi({ detail: `Incorrect API key provided: sk-proj-${TOKEN}. You can find your API key in your account.`, model: `llama${TOKEN}` });
      target = await startOfficeTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `openai=${refusing.base}` } });
      await target.command('settings_update', { patch: { local_llm_endpoint: refusing.localEndpoint } });
      agentId = target.office.agents[0].id;
      receptionistId = target.office.receptionist.id;
      trunkLabel = target.office.trunks[0];
      name80Number = target.office.name80Number;
      browser = await launchBrowser();
      context = await browser.newContext({ locale: 'en-GB', viewport: SIZES[0] });
      context.setDefaultTimeout(WAIT);
      page = await context.newPage();
      tracePage(page, 'layout');
      await page.goto(target.url + '#/', { timeout: WAIT });
      await settled(page);
    });

    after(async () => {
      // The keyring is shared by every browser test: no provider key is left behind for the next ones.
      if (KEYRING) await target?.command('provider_delete_key', { id: 'openai' }).catch(() => undefined);
      await context?.close();
      await browser?.close();
      await target?.close();
      await refusing?.close();
    });

    /**
     * Opens a menu from its trigger. A menu closes when the page scrolls, and a click that first
     * scrolls its target into view would close the menu it opens with that very scroll: the trigger
     * is brought into view, and the scroll left to settle, before the click.
     */
    const openMenu = async (trigger) => {
      // On a starved machine the list may still be drawn again, or scrolled, just after the click
      // (its data arriving after the heading), which closes the menu: it is opened again, at most
      // three times, until it stays.
      const frames = () => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      const menu = page.getByRole('menu').first();
      for (let attempt = 1; ; ++attempt) {
        await trigger.scrollIntoViewIfNeeded();
        await frames();
        await trigger.click();
        const shown = await menu.waitFor({ timeout: 5000 }).then(() => true, () => false);
        if (shown) await frames();
        if (attempt === 3 || (shown && (await menu.isVisible()))) return;
      }
    };
    /** Opens or closes the availability panel of the dock (its pill toggles it). */
    const availabilityPanel = async (open) => {
      if ((await page.locator('.availability-panel').count()) !== (open ? 1 : 0)) await page.locator('.dock .pill').click();
      await page.locator('.availability-panel').waitFor({ state: open ? 'visible' : 'detached' });
    };
    /** The agent editor's section tab at `index` (0 is General), whatever the language. */
    const section = (index) => () => page.getByRole('tablist').first().getByRole('tab').nth(index).click();
    /**
     * A phone call in progress in the live monitor, pushed through the application's own events: its
     * line names the connection with the one-word label, and what is said carries the token.
     */
    const liveCall = async () => {
      const call = { id: LIVE_CALL, source: 'sip', agent_name: LONG_AGENT, from_number: '+40722123456', to_number: '+40213000000', trunk: LONG_LABEL, started_at: Date.now() - 83_000, status: 'live' };
      await target.emit('call:started', { call });
      await target.emit('call:state', { call_id: LIVE_CALL, phase: 'speaking' });
      const turns = [
        { role: 'caller', text: `Am primit codul ${TOKEN} pentru programare.` },
        { role: 'tool', text: '', meta: { tool_name: 'cauta_programare', tool_ok: true, tool_result: TOKEN } },
        { role: 'agent', text: `Am găsit programarea cu codul ${TOKEN}.` },
      ];
      for (const [i, turn] of turns.entries()) await target.emit('call:turn', { call_id: LIVE_CALL, turn: { call_id: LIVE_CALL, idx: i + 1, at_ms: Date.now(), ...turn } });
      await page.getByTestId('monitor-panel').locator('.monitor-transcript p').nth(turns.length - 1).waitFor();
    };
    /**
     * The call ends, and the page is loaded again so that the monitor (which keeps an ended call a
     * few seconds) is empty for the next screen; the theme the walk is in is put back.
     */
    const endLiveCall = async () => {
      await target.emit('call:ended', { call_id: LIVE_CALL, status: 'resolved', duration_ms: 90_000, end_reason: null, source: 'sip', error: null });
      await page.reload();
      await settled(page);
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    };
    /** OpenAI's key is stored and tested; OpenAI refuses it, quoting the token. */
    const refusedKeyTest = async () => {
      await target.command('provider_set_key', { id: 'openai', key: 'sk-proj-layout-walk-00000000000000000000' });
      // The stored key reaches the open page by its event.
      const card = page.locator('article[data-provider="openai"]');
      await card.getByRole('button', { name: /^(Test|Testează|Prova|Probar)$/ }).click();
      await card.getByTestId('key-test').waitFor();
    };
    const forgetKey = () => target.command('provider_delete_key', { id: 'openai' });

    /** The pictures of a ring found wanting, kept with the screens (ring-<n>-<its name>-focused.png, -unfocused.png). */
    let ringsKept = 0;
    const keepRing = (name, [focused, unfocused]) => {
      const base = `ring-${++ringsKept}-${name.replace(/[^a-z0-9]+/gi, '_').slice(0, 60)}`;
      writeFileSync(screenshotPath(`${base}-focused`), focused);
      writeFileSync(screenshotPath(`${base}-unfocused`), unfocused);
    };
    /**
     * The walk of Tab and Shift+Tab through a part of `on` (the page; `walkFaults`), with Chromium's
     * keys. The first time a walk is made in the walk of every route in English (at the window's
     * smallest size) every stop's ring is also measured on the page's pictures; made again in another
     * size or language, or in another part, the same walk checks its order and its rings' styles (a
     * picture costs two frames a stop).
     */
    const ringsRead = new Set();
    const walk = (what, selector, cycle, on = page) => {
      const ring = part !== ROUTE_PARTS.en || ringsRead.has(what) ? undefined : chromiumRing(on, keepRing);
      ringsRead.add(what);
      return walkFaults({ what, selector, cycle, press: (key) => on.keyboard.press(key), evaluate: (fn, arg) => on.evaluate(fn, arg), ring });
    };
    /**
     * The connected tool server's block in the agent's Tools: every tool's parameters shown and their
     * JSON schemas unfolded (the widest of them decides).
     */
    const toolSchemaOpen = async () => {
      await section(1)();
      const tools = page.locator(`.mcp-block[data-attached="${TOOL_SERVER}"] .mcp-tool`);
      await tools.first().waitFor();
      for (let i = 0; i < (await tools.count()); i++) {
        const tool = tools.nth(i);
        await tool.locator('.mcp-tool-head button:not([role="switch"])').click();
        await tool.locator('details > summary').click();
        await tool.locator('details[open] > pre').waitFor();
      }
    };
    /** The document with the 10-column table, in the editor mode named `mode` (its radio's name). */
    const wideTableIn = (mode) => () => page.getByRole('radio', { name: mode }).click();
    /**
     * The routes (a view of one when `then` is given), each with what shows that its data is drawn.
     * `tokens` marks the screens that show what users paste whole (walked in every language and wide
     * too; `shot` is what their screenshots show); `check` gives a view's faults of its own, beyond the
     * ones every screen is checked for.
     */
    const routes = () => [
      { route: '#/', ready: '[data-testid="timeline"]', tokens: true },
      { route: '#/', view: 'the availability panel', ready: '[data-testid="timeline"]', then: () => availabilityPanel(true), done: () => availabilityPanel(false), tokens: true },
      { route: '#/', view: 'a live call in the monitor', ready: '[data-testid="timeline"]', then: liveCall, done: endLiveCall, check: () => page.evaluate(monitorClockReport), tokens: true },
      { route: '#/agents', ready: 'main.content h1' },
      { route: `#/agents/${agentId}`, ready: '[data-testid="test-panel"]' },
      {
        route: `#/agents/${agentId}`,
        view: "the connected tool server, its tools' JSON schemas open",
        ready: '[data-testid="test-panel"]',
        then: toolSchemaOpen,
        check: async () => [...(await page.evaluate(scrollStopReport)), ...(await walk('the connected server', `.mcp-block[data-attached="${TOOL_SERVER}"]`, false))],
        tokens: true,
        shot: '.mcp-schema',
      },
      // Tools (1) and Webhooks (2) show the tool servers', the HTTP tool's and the webhooks' addresses.
      ...[1, 2, 3, 4, 5, 6].map((i) => ({ route: `#/agents/${agentId}`, view: `section ${i + 1}`, ready: '[data-testid="test-panel"]', then: section(i), tokens: i <= 2, shot: ['.mcp-block', '.webhook-status'][i - 1] })),
      { route: '#/calls', view: 'by person', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(By person|Pe persoane)$/ }).click() },
      { route: '#/calls', view: 'all calls', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(All calls|Toate apelurile)$/ }).click() },
      { route: `#/calls?agent=${agentId}`, view: 'the long-named agent chosen', ready: 'main.content tbody tr' },
      { route: `#/calls/${callId}`, ready: 'main.content h1' },
      { route: `#/calls/${ORDINARY_CALL}`, ready: 'main.content h1' },
      // The connections load after the heading (the page's websocket is never idle for the browser).
      { route: '#/numbers', ready: ['main.content h1', '.conn-row'], tokens: true, shot: '.conn-row >> nth=-1' },
      { route: '#/knowledge', ready: 'main.content h1' },
      { route: '#/knowledge', view: 'the long folder', ready: 'main.content h1', then: () => page.locator('.kn-tree-label').filter({ hasText: LONG_FOLDER }).click() },
      {
        route: `#/knowledge?d=${target.office.longWordDoc}`,
        view: 'the long word, written and shown',
        ready: '.kn-textarea',
        then: () => page.getByRole('radio', { name: /^(Split|Împărțit)$/ }).click(),
        done: () => page.getByRole('radio', { name: /^(Edit|Editare)$/ }).click(),
      },
      // A table wider than the preview scrolls inside its own box, a named stop, its words whole.
      ...[
        ['split', /^(Split|Împărțit)$/],
        ['preview', /^(Preview|Previzualizare)$/],
      ].map(([mode, name]) => ({
        route: `#/knowledge?d=${target.office.wideDoc}`,
        view: `the 10-column table, ${mode}`,
        ready: '.kn-editor-body',
        then: wideTableIn(name),
        done: () => page.getByRole('radio', { name: /^(Edit|Editare)$/ }).click(),
        check: async () => [...(await page.evaluate(brokenWordsReport, '[data-testid="kn-preview"]')), ...(await page.evaluate(scrollStopReport)), ...(await walk('the editor', '.kn-editor-body', false))],
      })),
      { route: '#/local-models', ready: 'main.content h1' },
      {
        // The local server's status is in (with its model's name) once its line has a text.
        route: '#/local-models',
        view: 'the local language models',
        ready: 'main.content h1',
        then: async () => {
          await page.locator('main.content [role="tablist"]').first().getByRole('tab').nth(1).click();
          await page.locator('[data-testid="llm-status"] > span:not(.spinner)').waitFor();
        },
        tokens: true,
        shot: '.llm-server',
      },
      { route: '#/providers', ready: ['main.content h1', '.provider-card, main.content .empty'], tokens: true },
      ...(KEYRING ? [{ route: '#/providers', view: 'a refused key test', ready: 'main.content h1', then: refusedKeyTest, done: forgetKey, tokens: true, shot: '[data-testid="key-test"]' }] : []),
      { route: '#/settings', ready: ['[data-testid="server-status"] .dot', '[data-testid="mcp-section"] .mcp-row'], tokens: true, shot: '[data-testid="mcp-section"]' },
      { route: '#/nowhere', ready: 'main.content h1' },
    ];

    /** Dialogs that open from a route with no more than a click or two (labels in both languages). */
    const dialogs = () => [
      {
        what: 'the agent preview',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.getByRole('button', { name: /^(How it looks now|Cum arată acum)$/ }).click(),
        drawn: '[data-testid="preview-texts"], .note-danger',
      },
      {
        what: "the caller panel",
        route: '#/calls',
        ready: 'main.content tbody tr',
        opener: async () => {
          await page.getByRole('radio', { name: /^(By person|Pe persoane)$/ }).click();
          await page.locator('main.content tbody tr').first().locator('td').nth(1).locator('a').first().click();
        },
        drawn: 'li, .empty',
      },
      {
        what: "the caller panel with the long word's transcript open",
        route: '#/calls',
        ready: 'main.content tbody tr',
        opener: async () => {
          await page.getByRole('radio', { name: /^(By person|Pe persoane)$/ }).click();
          await page.locator('main.content tbody tr').first().locator('td').nth(1).locator('a').first().click();
          const call = page.getByRole('dialog').locator('.panel-call').filter({ hasText: LONG_WORD.slice(0, 40) }).first();
          await call.getByRole('button', { name: /^(Transcript|Transcriere)$/ }).click();
        },
        drawn: '.panel-transcript li',
      },
      {
        what: 'the deletion of one call',
        route: '#/calls',
        ready: 'main.content tbody tr',
        opener: async () => {
          await page.getByRole('radio', { name: /^(All calls|Toate apelurile)$/ }).click();
          await openMenu(page.locator('main.content tbody tr').first().getByRole('button', { name: /^(Actions for call|Acțiuni pentru apelul) / }));
          await page.getByRole('menuitem', { name: /^(Delete call|Șterge apelul)$/ }).click();
        },
      },
      {
        what: 'the connection choice',
        route: '#/numbers',
        ready: 'main.content h1',
        opener: () => page.getByRole('button', { name: /^(Add connection|Adaugă conexiune)$/ }).first().click(),
      },
      {
        what: 'the new folder dialog',
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.locator('.page-actions button[aria-haspopup="menu"]'));
          await page.getByRole('menuitem', { name: /New folder|Dosar nou/ }).click();
        },
      },
      {
        what: 'the add-link dialog',
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.locator('.page-actions button[aria-haspopup="menu"]'));
          await page.getByRole('menuitem', { name: /Add a link|Adaugă un link/ }).click();
        },
      },
      {
        what: 'the variables help',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.getByRole('button', { name: /^(Help: variables and time blocks|Ajutor: variabile și blocuri orare)$/ }).click(),
      },
      {
        what: 'the language model picker',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.locator('.engine-stage[data-stage="llm"] .engine-card').click(),
      },
      {
        what: 'the voice picker',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.locator('.engine-stage[data-stage="tts"] .engine-card').click(),
      },
      {
        what: 'the languages dialog',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.locator('.engine-card[data-stage="language"]').click(),
      },
      {
        what: 'the knowledge picker',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: () => page.getByRole('button', { name: /^(Choose documents|Alege documente)$/ }).click(),
      },
      {
        what: 'the HTTP tool editor',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: async () => {
          await page.getByRole('tab', { name: /^(Tools|Instrumente)$/ }).click();
          await page.getByRole('button', { name: /^(\+ HTTP tool|\+ Instrument HTTP)$/ }).click();
        },
      },
      {
        what: 'the MCP server choice',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: async () => {
          await page.getByRole('tab', { name: /^(Tools|Instrumente)$/ }).click();
          await page.getByRole('button', { name: /^(\+ MCP server|\+ Server MCP)$/ }).click();
        },
      },
      {
        what: 'the deletion of an agent from its page',
        route: `#/agents/${agentId}`,
        ready: '[data-testid="test-panel"]',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: /^(More actions for the agent|Mai multe acțiuni pentru agent)$/ }));
          await page.getByRole('menuitem', { name: /^(Delete agent|Șterge agentul)$/ }).click();
        },
      },
      {
        what: 'the version history of a document',
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) Program și prețuri$/ }));
          await page.getByRole('menuitem', { name: /^(Open and edit|Deschide și editează)$/ }).click();
          await openMenu(page.getByRole('button', { name: /^(Document actions|Acțiunile documentului)$/ }));
          await page.getByRole('menuitem', { name: /^(Version history|Istoricul versiunilor)$/ }).click();
        },
        drawn: '.kn-version, .empty',
      },
      {
        what: 'the deletion of an agent',
        route: '#/agents',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) / }).first());
          await page.getByRole('menuitem', { name: /^(Delete|Șterge)$/ }).click();
        },
      },
      {
        what: 'the search test',
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: () => page.getByRole('button', { name: /^(Test search|Testează căutarea)$/ }).click(),
      },
      ...[
        ['the details of a document', /^(Details & access|Detalii și acces)$/],
        ['the move of a document', /^(Move to…|Mută în…)$/],
        ['the deletion of a document', /^(Move to Trash|Mută în Coș)$/],
      ].map(([what, item]) => ({
        what,
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) Program și prețuri$/ }));
          await page.getByRole('menuitem', { name: item }).click();
        },
      })),
      ...[/Twilio/, /Telnyx/, /Zadarma/, /SIP trunk|Trunchi SIP/].map((name) => ({
        what: `the ${name} connection`,
        route: '#/numbers',
        ready: 'main.content h1',
        opener: async () => {
          await page.getByRole('button', { name: /^(Add connection|Adaugă conexiune)$/ }).first().click();
          await page.getByRole('dialog').getByRole('button', { name }).click();
        },
      })),
      {
        what: 'the deletion of a call from its page',
        route: `#/calls/${callId}`,
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: /^(More actions|Mai multe acțiuni)$/ }));
          await page.getByRole('menuitem', { name: /^(Delete call|Șterge apelul)$/ }).click();
        },
      },
      {
        what: 'the number editor',
        route: '#/numbers',
        ready: 'main.content h1',
        opener: () => page.getByRole('button', { name: /^(Edit|Editează) \+40/ }).first().click(),
      },
      {
        what: 'the number editor of the 80-character agent',
        route: '#/numbers',
        ready: 'main.content h1',
        opener: () => page.getByRole('button', { name: new RegExp(`^(Edit|Editează) \\${name80Number}$`) }).click(),
      },
      ...[
        ['the trunk editor', /^(Edit|Editează)$/],
        ['the new number on a trunk', /^(Add number|Adaugă număr)$/],
        ['the deletion of a trunk', /^(Delete|Șterge)$/],
      ].map(([what, item]) => ({
        what,
        route: '#/numbers',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: new RegExp(`${trunkLabel}$`) }).and(page.locator('[aria-haspopup="menu"]')));
          await page.getByRole('menuitem', { name: item }).click();
        },
      })),
      {
        what: 'the provider choice',
        route: '#/providers',
        ready: 'main.content h1',
        opener: () => page.getByRole('button', { name: /^(Add provider|Adaugă furnizor)$/ }).first().click(),
      },
      {
        what: 'the MCP server editor',
        route: '#/settings',
        ready: '[data-testid="server-status"] .dot',
        opener: () => page.getByTestId('mcp-section').getByRole('button', { name: /^(MCP server|Server MCP)$/ }).click(),
      },
      {
        what: 'the editor of a stored tool server',
        route: '#/settings',
        ready: '[data-testid="mcp-section"] .mcp-row',
        opener: () => page.getByTestId('mcp-section').locator('.mcp-row').first().getByRole('button', { name: /^(Edit|Editează)$/ }).click(),
      },
      ...[
        ['the details of the long folder', /^(Details & access|Detalii și acces)$/],
        ['the deletion of the long folder', /^(Delete…|Șterge…)$/],
      ].map(([what, item]) => ({
        what,
        route: '#/knowledge',
        ready: 'main.content h1',
        opener: async () => {
          await openMenu(page.getByRole('button', { name: new RegExp(`^(Actions for|Acțiuni pentru) ${LONG_FOLDER}$`) }).first());
          await page.getByRole('menuitem', { name: item }).click();
        },
      })),
    ];

    /** Opens `route`, then shows `then`'s view on it; `ready` is a selector or a list of them. */
    const open = async (route, ready, then) => {
      const drawn = async () => {
        for (const r of [ready].flat()) await page.locator(r).first().waitFor();
      };
      await page.goto(target.url + route);
      await drawn();
      if (then) {
        await then();
        await drawn();
      }
      // Lists load after the heading: let the page go quiet before it is measured (a table being
      // loaded again is drawn faded, which a starved machine may still show when axe looks).
      await page.waitForLoadState('networkidle', { timeout: 30_000 }).catch(() => undefined);
      await page.locator('main.content [aria-busy="true"]').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => undefined);
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    };

    /**
     * The focus rules of an open dialog: the focus is inside it, and Tab and Shift+Tab, pressed once
     * more than it has controls, never take the focus out of it (nor leave it outside at the end).
     */
    const focusFaults = async (d) => {
      const faults = [];
      // Every place the focus lands while the keys are pressed is noted in the page, and read once.
      const count = await d.evaluate((el) => {
        window.__focusOutside = [];
        window.__focusWatch ??= (ev) => {
          const dialog = [...document.querySelectorAll('[role="dialog"]')].at(-1);
          if (dialog && !dialog.contains(ev.target)) window.__focusOutside.push(ev.target.outerHTML.slice(0, 80));
        };
        document.addEventListener('focusin', window.__focusWatch, true);
        return el.contains(document.activeElement) ? el.querySelectorAll('a[href], input, textarea, select, button, [tabindex]').length : -1;
      });
      if (count < 0) return ['the focus is not inside it once open'];
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i <= count; i++) await page.keyboard.press(key);
        const outside = await d.evaluate((el) => [...window.__focusOutside.splice(0), ...(el.contains(document.activeElement) ? [] : [`${document.activeElement?.tagName.toLowerCase()} at the end`])]);
        if (outside.length) faults.push(`${key} took the focus out of it (to ${outside[0]})`);
      }
      await page.evaluate(() => document.removeEventListener('focusin', window.__focusWatch, true));
      return faults;
    };

    const setLanguage = async (label, lang) => {
      await page.goto(`${target.url}#/settings`);
      await page.locator('#settings-language').selectOption({ label });
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    };

    /**
     * axe's serious findings on the screen as it is, in both themes: every rule in the current one,
     * then the rules that depend on colours in the other. The theme is switched as the page applies
     * it (the root's `data-theme`, which is all the colours follow; app.test.mjs shows the setting
     * reaching it), without a round trip that would reload the screen's lists; the next screen starts
     * in that theme, so each gets every rule on every other screen. Colour transitions end, and lists
     * being loaded again are in, before axe looks.
     */
    const axeInBothThemes = async (what) => {
      const faults = [];
      for (const [i, t] of [theme, theme === 'light' ? 'dark' : 'light'].entries()) {
        if (i > 0) {
          await page.evaluate((t) => {
            document.documentElement.dataset.theme = t;
            return Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined)));
          }, t);
          theme = t;
        }
        // A list being loaded again (an event reloads it, even behind a dialog) is drawn faded until
        // it is in: axe looks at the page once it is.
        await page.locator('[aria-busy="true"]').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => undefined);
        for (const v of await seriousViolations(page, { rules: i > 0 ? COLOUR_RULES : null })) faults.push(`${what} (${t}): axe ${v.rule} [${v.impact}] (${v.help}):\n    ${v.targets.join('\n    ')}`);
      }
      return faults;
    };

    /**
     * What the generic check (layout-checks.mjs) and the screen's own `check` find on the screen as
     * it is now, as one fault naming the screen, with a screenshot of it; nothing when it is whole.
     */
    const screenFaults = async (where, size, lang, check) => {
      const found = [...(await page.evaluate(overflowReport)), ...((await check?.()) ?? [])];
      if (found.length === 0) return [];
      await page.screenshot({ path: screenshotPath(`layout-${lang}-${size.width}-${where.replace(/[^a-z0-9]+/gi, '_')}`) }).catch(() => undefined);
      return [`${where} at ${size.width}×${size.height}:\n    ${found.join('\n    ')}`];
    };

    it('checks', 'the check itself finds an element past the right edge or over its neighbour, and lets a frame of its own hold one', async () => {
      await page.setViewportSize(SIZES[0]);
      await open('#/', 'main.content h1');
      const probe = (html) =>
        page.evaluate((html) => {
          const div = document.createElement('div');
          div.id = 'layout-probe';
          div.innerHTML = html;
          document.querySelector('main.content .page').append(div);
        }, html);
      try {
        await probe('<div style="width: 2000px; height: 10px">wide</div>');
        assert.ok((await page.evaluate(overflowReport)).some((l) => l.includes('wide')), 'a wide block was not found');
        await page.evaluate(() => document.getElementById('layout-probe')?.remove());
        await probe('<div style="overflow-x: auto"><div style="width: 2000px; height: 10px">wide</div></div>');
        assert.deepEqual(await page.evaluate(overflowReport), []);
        // A name that does not fit its box runs over what stands beside it unless the box cuts it.
        const word = 'Prețuri_și_servicii_pentru_toate_punctele_de_lucru';
        await page.evaluate(() => document.getElementById('layout-probe')?.remove());
        await probe(`<div style="width: 120px"><span style="display: inline-block; white-space: nowrap">${word}</span></div>`);
        assert.ok((await page.evaluate(overflowReport)).some((l) => l.includes('holds')), 'a name over its neighbour was not found');
        await page.evaluate(() => document.getElementById('layout-probe')?.remove());
        await probe(`<div class="truncate" style="width: 120px">${word}</div>`);
        assert.deepEqual(await page.evaluate(overflowReport), []);
      } finally {
        await page.evaluate(() => document.getElementById('layout-probe')?.remove());
      }
    });

    it('rings', 'tabbing through the agent editor never leaves the focus under the save bar or the drag band', async () => {
      const covered = () => page.evaluate(coveredFocus);
      const faults = [];
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await open(`#/agents/${receptionistId}`, '[data-testid="test-panel"]');
        await page.locator('#agent-prompt').fill(`A changed prompt at ${size.width} px: the save bar shows.`);
        const bar = page.getByRole('region', { name: /Unsaved changes|Modificări nesalvate/ });
        await bar.waitFor();
        // Forwards from the top of the page, then backwards from its end.
        for (const key of ['Tab', 'Shift+Tab']) {
          await page.evaluate((forwards) => {
            document.activeElement?.blur();
            document.querySelector('main.content').scrollTo(0, forwards ? 0 : 1e6);
          }, key === 'Tab');
          const seen = new Set();
          for (let i = 0; i < 250; i++) {
            await page.keyboard.press(key);
            const at = await page.evaluate(focusMark);
            if (at === null || seen.has(at)) break;
            seen.add(at);
            let fault = await covered();
            if (fault) {
              // The page may have been drawn again above the field between the key and the look (the
              // stage checks of the editor run again when the window gets focus), moving it after the
              // browser had brought it into view. Focused again, the browser places it as it would
              // now: a field that the save bar or the drag band covers stays covered.
              await page.evaluate(() => {
                const el = document.activeElement;
                el.blur();
                el.focus();
              });
              fault = await covered();
            }
            if (fault) faults.push(`${size.width} px, ${key}: ${fault}`);
          }
          assert.ok(seen.size > 20, `${key} went through ${seen.size} elements only`);
        }
        // Saved, so that leaving the page asks nothing.
        await bar.getByRole('button', { name: /^(Save|Salvează)$/ }).click();
        await bar.waitFor({ state: 'detached' });
      }
      assert.deepEqual(faults, []);
    });

    it('rings', "every stop of the office's parts where rings were lost shows its whole ring on the screen, in both themes, at 100 % and 200 %", async () => {
      const faults = [];
      for (const [zoom, viewport] of [
        [1, SIZES[0]],
        [2, { width: 512, height: 340 }],
      ]) {
        const context = await browser.newContext({ locale: 'en-GB', viewport, deviceScaleFactor: zoom });
        context.setDefaultTimeout(WAIT);
        try {
          const on = await context.newPage();
          tracePage(on, `layout-rings-${zoom}`);
          await on.goto(target.url + '#/', { timeout: WAIT });
          await settled(on);
          for (const t of ['light', 'dark']) {
            for (const entry of ringParts(target.office)) {
              const { what, route, ready, open, zooms } = entry;
              if (zooms && !zooms.includes(zoom)) continue;
              await on.goto(target.url + route);
              await on.locator(ready).first().waitFor({ state: 'attached' });
              await on.waitForLoadState('networkidle', { timeout: 30_000 }).catch(() => undefined);
              await on.evaluate((theme) => (document.documentElement.dataset.theme = theme), t);
              if (open) await on.evaluate(`(async () => { ${open} })()`);
              faults.push(...(await ringPartFaults({ ...entry, what: `${what} (${t}, ${zoom * 100} %)` }, { press: (key) => on.keyboard.press(key), evaluate: (fn, arg) => on.evaluate(fn, arg), ring: chromiumRing(on, keepRing) })));
            }
          }
        } finally {
          await context.close();
        }
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('rings', 'at 200 % zoom of the smallest window the menu folds, every page and agent tab reflows, and the focus walks the call, the settings, an agent and the dashboard never out of view, under another box or with its ring cut, faint or covered', async () => {
      // The page zoomed to 200 % in a 1024×680 window: 512×340 CSS pixels, two device pixels each.
      const zoomed = await browser.newContext({ locale: 'en-GB', viewport: { width: 512, height: 340 }, deviceScaleFactor: 2 });
      zoomed.setDefaultTimeout(WAIT);
      const faults = [];
      try {
        const z = await zoomed.newPage();
        tracePage(z, 'layout-zoom');
        await z.goto(target.url + '#/', { timeout: WAIT });
        await settled(z);
        // So narrow a page shows the menu folded to its icons, leaving the page most of the width.
        if ((await z.locator('.sidebar.collapsed').count()) !== 1) faults.push('the menu is open on a page of 512 px');
        const ring = chromiumRing(z, keepRing);
        for (const [route, ready] of [
          [`#/calls/${callId}`, '.call-grid .transcript'],
          ['#/settings', '[data-testid="mcp-section"] .mcp-row'],
          [`#/agents/${receptionistId}`, '[data-testid="test-panel"]'],
          ['#/', '[data-testid="timeline"]'],
        ]) {
          await z.goto(target.url + route);
          // Drawn: in the page (a squeezed column may draw it with no width at all).
          await z.locator(ready).first().waitFor({ state: 'attached' });
          await z.waitForLoadState('networkidle', { timeout: 30_000 }).catch(() => undefined);
          await z.evaluate(() => {
            document.activeElement?.blur();
            document.querySelector('main.content').scrollTo(0, 0);
          });
          // The first 60 stops from the top: the sidebar's, then the page's own.
          const seen = new Set();
          for (let i = 0; i < 60; i++) {
            await z.keyboard.press('Tab');
            const at = await z.evaluate(focusMark);
            if (at === null || seen.has(at)) break;
            seen.add(at);
            // As the window shows it: the page nudges a focused control's ring into view after the key.
            await z.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
            const fault = await z.evaluate(coveredFocus);
            if (fault) faults.push(`${route}: ${fault}`);
            const focused = await z.evaluate(focusReport, 'body');
            if (focused.ring) faults.push(`${route}: ${focused.name} ${focused.ring}`);
            const shown = await ring();
            if (shown) faults.push(`${route}: ${shown}`);
          }
          if (seen.size < 15) faults.push(`${route}: Tab went through ${seen.size} stops only`);
          const shot = faults.some((f) => f.startsWith(`${route}:`));
          if (shot) await z.screenshot({ path: screenshotPath(`layout-zoom-${route.replace(/[^a-z0-9]+/gi, '_')}`) }).catch(() => undefined);
        }
        // Every page and every tab of an agent reflows: nothing makes the page scroll sideways (a
        // table may scroll in its own frame: its columns are read across).
        // Each with what shows that its data is drawn.
        const tabs = ['general', 'tools', 'webhooks', 'after', 'advanced', 'privacy', 'stats'];
        for (const [route, ready] of [
          ['#/', '[data-testid="timeline"]'],
          ['#/agents', '.agent-card'],
          ...tabs.map((tab) => [`#/agents/${agentId}?tab=${tab}`, '[data-testid="test-panel"]']),
          ['#/calls', 'main.content tbody tr'],
          [`#/calls/${callId}`, '.call-grid .transcript'],
          [`#/calls/${ORDINARY_CALL}`, '.call-grid .transcript'],
          ['#/numbers', '.conn-row'],
          ['#/knowledge', '.kn-row'],
          ['#/providers', 'main.content .empty, main.content .provider-card'],
          ['#/local-models', '.model-card'],
          ['#/settings', '[data-testid="mcp-section"] .mcp-row'],
        ]) {
          await z.goto(target.url + route);
          await z.locator(ready).first().waitFor({ state: 'attached' });
          await z.waitForLoadState('networkidle', { timeout: 30_000 }).catch(() => undefined);
          await z.locator('main.content [aria-busy="true"]').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => undefined);
          const found = await z.evaluate(overflowReport, { framedTables: true });
          if (found.length) faults.push(`${route}: ${found.join('\n    ')}`);
        }
      } finally {
        await zoomed.close();
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('checks', 'long names are cut with an ellipsis where they stand on one line, and given whole on hover', async () => {
      await page.setViewportSize(SIZES[0]);
      // Where the name stands, and the box that has to cut it.
      const cases = [
        { route: '#/', ready: '.agent-row', box: `.agent-row strong[title="${LONG_AGENT}"]` },
        { route: '#/calls', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(By person|Pe persoane)$/ }).click(), box: `tbody .truncate[title="${LONG_CALLER}"]` },
        { route: '#/calls', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(All calls|Toate apelurile)$/ }).click(), box: `tbody .truncate[title="${LONG_AGENT}"]` },
        { route: '#/numbers', ready: 'main.content tbody tr', box: `tbody [title="${LONG_AGENT}"] .truncate` },
        { route: '#/knowledge', ready: '.kn-tree-label', box: `.kn-tree-name[title="${LONG_FOLDER}"]` },
        { route: '#/knowledge', ready: '.kn-row', box: `.kn-row-name[title="${LONG_FOLDER}"]` },
      ];
      const faults = [];
      for (const { route, ready, then, box } of cases) {
        await open(route, ready, then);
        const el = page.locator(box).first();
        const cut = await el.evaluate((e) => ({ text: e.textContent, style: getComputedStyle(e).textOverflow, cut: e.scrollWidth > e.clientWidth })).catch(() => null);
        if (!cut) faults.push(`${route} ${box}: not there`);
        else if (!cut.cut || cut.style !== 'ellipsis') faults.push(`${route} ${box}: not cut with an ellipsis (${JSON.stringify(cut)})`);
      }
      // The tree's long name stays in the tree: the list's first row beside it takes the click.
      await open('#/knowledge', '.kn-row');
      const box = page.locator('.kn-row').first().getByRole('checkbox');
      const hit = await box.evaluate((b) => {
        const r = b.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
      });
      if (!hit) faults.push("the first document row's box is covered");
      assert.deepEqual(faults, []);
    });

    it('checks', "the caller's number in a call's title stands whole on one line, beside the actions or below them", async () => {
      // Where the number is drawn (one rectangle per line it takes), the title's and the actions' boxes.
      const measure = () =>
        page.evaluate(() => {
          const box = (el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
          };
          const number = document.querySelector('main.content h1 .number-control');
          if (!number) return null;
          const range = document.createRange();
          range.selectNodeContents(number);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          return {
            text: number.textContent,
            lines: lines.size,
            number: box(number),
            titles: box(document.querySelector('main.content .page-titles')),
            actions: box(document.querySelector('main.content .page-actions')),
            view: document.documentElement.clientWidth,
          };
        });
      const faults = [];
      try {
        for (const [lang, label] of LANGS) {
          await setLanguage(label, lang);
          for (const size of SIZES) {
            await page.setViewportSize(size);
            for (const id of [ORDINARY_CALL, callId]) {
              await open(`#/calls/${id}`, 'main.content h1 .number-control');
              const m = await measure();
              const where = `${id} at ${size.width}×${size.height} (${lang})`;
              if (!m) {
                faults.push(`${where}: no number in the title`);
                continue;
              }
              if (!/^\+40\d{9}$/.test(m.text)) faults.push(`${where}: the title shows "${m.text}", not the caller's number`);
              if (m.lines !== 1) faults.push(`${where}: the number takes ${m.lines} lines`);
              if (m.number.right > m.view + 0.5) faults.push(`${where}: the number ends at ${Math.round(m.number.right)}, past the view (${m.view})`);
              const beside = m.actions.left >= m.number.right && m.actions.top < m.titles.bottom;
              const below = m.actions.top >= m.titles.bottom - 0.5;
              if (!beside && !below) faults.push(`${where}: the actions ${JSON.stringify(m.actions)} are over the title ${JSON.stringify(m.titles)}`);
            }
          }
        }
      } finally {
        await setLanguage('English', 'en');
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('checks', "a caller of 1,500 characters or 300 digits keeps a call's actions, its history's calls and the monitor's clocks in view, in every language", async () => {
      // The call page: the actions are on the first screen, under a title cut to a few lines.
      const actionsInView = () =>
        page.evaluate(() => {
          const a = document.querySelector('main.content .page-actions')?.getBoundingClientRect();
          if (!a) return ['no actions'];
          return a.bottom <= innerHeight + 0.5 && a.top >= 0 ? [] : [`the actions (${Math.round(a.top)}-${Math.round(a.bottom)}) are not on the first screen (${innerHeight})`];
        });
      // The caller's history: its first call stands inside the dialog's box, and inside every box
      // between them that scrolls or clips.
      const firstCallInView = () =>
        page.evaluate(() => {
          const dialog = [...document.querySelectorAll('[role="dialog"]')].at(-1);
          const row = dialog?.querySelector('.panel-call');
          if (!row) return ['the dialog shows no call'];
          const r = row.getBoundingClientRect();
          let top = 0;
          let bottom = innerHeight;
          for (let a = row.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflowY !== 'visible' || a === dialog) {
              const b = a.getBoundingClientRect();
              top = Math.max(top, b.top);
              bottom = Math.min(bottom, b.bottom);
            }
            if (a === dialog) break;
          }
          return r.top >= top - 0.5 && r.top + 24 <= bottom ? [] : [`the first call (${Math.round(r.top)}-${Math.round(r.bottom)}) is outside the dialog's view (${Math.round(top)}-${Math.round(bottom)})`];
        });
      // The monitor with two live calls: no tab is wider than its strip, each shows its clock whole.
      const tabsFaults = () =>
        page.evaluate(() => {
          const strip = document.querySelector('[data-testid="monitor-panel"] .monitor-tabs');
          if (!strip) return ['the monitor shows no tabs'];
          const s = strip.getBoundingClientRect();
          const found = [];
          for (const [i, tab] of [...strip.querySelectorAll('[role="tab"]')].entries()) {
            const t = tab.getBoundingClientRect();
            if (t.width > s.width + 0.5 || t.right > s.right + 0.5) found.push(`tab ${i + 1} (${Math.round(t.width)} px) is wider than its strip (${Math.round(s.width)} px)`);
            const c = tab.querySelector('.monitor-tab-clock')?.getBoundingClientRect();
            if (!c || c.width === 0 || c.right > Math.min(t.right, s.right) + 0.5 || c.left < t.left - 0.5) found.push(`tab ${i + 1}'s clock is not shown whole`);
          }
          return found.length === 0 && strip.querySelectorAll('[role="tab"]').length !== 2 ? ['the monitor does not show two tabs'] : found;
        });
      // The dashboard's live cards: a caller takes three lines at most, as in the monitor.
      const liveCardFaults = () =>
        page.evaluate(() => {
          const callers = [...document.querySelectorAll('[data-testid="live-card"] .live-caller')];
          if (callers.length !== 2) return [`the dashboard shows ${callers.length} live cards, not 2`];
          return callers.flatMap((c) => {
            const cs = getComputedStyle(c);
            const line = parseFloat(cs.lineHeight) || 1.2 * parseFloat(cs.fontSize);
            const lines = Math.round(c.getBoundingClientRect().height / line);
            return lines > 3 ? [`a live card's caller takes ${lines} lines (${Math.round(c.getBoundingClientRect().height)} px)`] : [];
          });
        });
      const live = [
        { id: 'LiveLong', from_number: CALLER_1500 },
        { id: 'LiveShort', from_number: '+40722123456' },
      ];
      const faults = [];
      const size = SIZES[0];
      try {
        for (const [lang, label] of [...LANGS, ...MORE_LANGS]) {
          await setLanguage(label, lang);
          await page.setViewportSize(size);
          for (const id of [CALLER_1500_CALLS[0], CALLER_300_CALL]) {
            await open(`#/calls/${id}`, 'main.content h1 .number-control');
            faults.push(...(await screenFaults(`the call of ${id}`, size, lang, actionsInView)));
            await open(`#/calls?caller=${id}`, 'main.content tbody tr');
            await page.getByRole('dialog').locator('.panel-call').first().waitFor();
            faults.push(...(await screenFaults(`the history of ${id}'s caller`, size, lang, firstCallInView)));
            await page.keyboard.press('Escape');
            await page.getByRole('dialog').waitFor({ state: 'detached' });
          }
          await open('#/', '[data-testid="timeline"]');
          for (const { id, from_number } of live) {
            await target.emit('call:started', { call: { id, source: 'sip', agent_name: LONG_AGENT, from_number, to_number: '+40213000000', trunk: LONG_LABEL, started_at: Date.now() - 83_000, status: 'live' } });
          }
          await page.getByTestId('monitor-panel').locator('.monitor-tabs [role="tab"]').nth(1).waitFor();
          faults.push(...(await screenFaults('the monitor with two live calls', size, lang, async () => [...(await tabsFaults()), ...(await page.evaluate(monitorClockReport)), ...(await liveCardFaults())])));
          for (const { id } of live) await target.emit('call:ended', { call_id: id, status: 'resolved', duration_ms: 90_000, end_reason: null, source: 'sip', error: null });
          await page.reload();
          await settled(page);
        }
      } finally {
        await setLanguage('English', 'en');
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    it('checks', "the number editor keeps the 80-character agent's list inside its dialog, cut with an ellipsis and labelled", async () => {
      const faults = [];
      try {
        for (const [lang, label] of LANGS) {
          await setLanguage(label, lang);
          await page.setViewportSize(SIZES[0]);
          await open('#/numbers', 'main.content tbody tr');
          await page.getByRole('button', { name: new RegExp(`^(Edit|Editează) \\${name80Number}$`) }).click();
          const dialog = page.getByRole('dialog');
          const list = dialog.getByRole('combobox', { name: lang === 'en' ? 'Answering agent' : 'Agentul care răspunde', exact: true });
          await list.waitFor();
          // The list (the select and the face that shows its choice) ends inside the body's padding;
          // the face cuts the name with an ellipsis, the list's option holds it whole.
          const m = await list.evaluate((el) => {
            const body = el.closest('.dialog-body');
            const face = el.parentElement.querySelector('.select-face');
            const b = body.getBoundingClientRect();
            return {
              right: Math.max(el.getBoundingClientRect().right, face?.getBoundingClientRect().right ?? 0),
              room: b.left + body.clientLeft + body.clientWidth - parseFloat(getComputedStyle(body).paddingRight),
              option: el.selectedOptions[0]?.textContent,
              face: face && { text: face.textContent, style: getComputedStyle(face).textOverflow, cut: face.scrollWidth > face.clientWidth },
            };
          });
          if (m.option !== NAME_80) faults.push(`${lang}: the chosen option reads "${m.option}", not the whole name`);
          if (m.right > m.room + 0.5) faults.push(`${lang}: the agent list ends at ${Math.round(m.right)}, past the dialog's body (${Math.round(m.room)})`);
          if (!m.face || m.face.text !== NAME_80 || m.face.style !== 'ellipsis' || !m.face.cut) faults.push(`${lang}: the name is not cut with an ellipsis (${JSON.stringify(m.face)})`);
          await page.keyboard.press('Escape');
          await dialog.waitFor({ state: 'detached' });
        }
      } finally {
        await setLanguage('English', 'en');
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });

    for (const [lang, label] of LANGS) {
      it(ROUTE_PARTS[lang], `every route is whole at 1024×680 and 1280×800 and has no serious axe finding in either theme (${lang})`, async () => {
        // Each screen and dialog of a walk turns the theme over once (axeInBothThemes): the walk in
        // Romanian starts in the theme the one in English ends in, as when both ran one after the
        // other on one page, so that each screen gets in each language the rules it always got.
        if (lang !== LANGS[0][0] && (routes().length + dialogs().length) % 2 === 1) {
          theme = 'dark';
          await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
        }
        await page.setViewportSize(SIZES[1]);
        await setLanguage(label, lang);
        const faults = [];
        for (const { route, view, ready, then, done, check } of routes()) {
          const where = view ? `${route} (${view})` : route;
          for (const size of SIZES) {
            await page.setViewportSize(size);
            await open(route, ready, then);
            faults.push(...(await screenFaults(where, size, lang, check)));
          }
          faults.push(...(await axeInBothThemes(where)));
          await done?.();
        }
        // Dialogs at the window's smallest size.
        await page.setViewportSize(SIZES[0]);
        for (const { what, route, ready, opener, drawn } of dialogs()) {
          try {
            const d = page.getByRole('dialog').last();
            for (let attempt = 1; ; ++attempt) {
              try {
                await open(route, ready);
                // The opener is the last control focused outside a dialog or a menu before the dialog came.
                await page.evaluate(() => {
                  window.__opener = null;
                  if (window.__openerHooked) return;
                  window.__openerHooked = true;
                  document.addEventListener('focusin', (ev) => {
                    if (!document.querySelector('[role="dialog"]') && !ev.target.closest('[role="menu"]')) window.__opener = ev.target;
                  }, true);
                });
                await opener();
                await d.waitFor({ timeout: 20000 });
                break;
              } catch (e) {
                // A starved machine may still be drawing the page again under the opener's clicks
                // (the seeded documents' events): once more from the route, then it is a fault.
                if (attempt === 2) throw e;
                await page.keyboard.press('Escape').catch(() => undefined);
              }
            }
            if (drawn) await d.locator(drawn).first().waitFor();
            const found = await page.evaluate(overflowReport);
            if (found.length) {
              faults.push(`${what} at ${SIZES[0].width}×${SIZES[0].height}:\n    ${found.join('\n    ')}`);
              await page.screenshot({ path: screenshotPath(`layout-${lang}-dialog-${what.replace(/[^a-z0-9]+/gi, '_')}`) }).catch(() => undefined);
            }
            faults.push(...(await axeInBothThemes(what)));
            for (const f of await focusFaults(d)) faults.push(`${what}: ${f}`);
            faults.push(...(await walk(what, '[role="dialog"]', true)));
            await page.keyboard.press('Escape');
            await d.waitFor({ state: 'detached' });
            const back = await page.evaluate(() => !window.__opener || document.activeElement === window.__opener || `on ${document.activeElement?.outerHTML.slice(0, 80)}, not on ${window.__opener.outerHTML.slice(0, 80)}`);
            if (back !== true) faults.push(`${what}: after Escape the focus is not back on its opener: ${back}`);
          } catch (e) {
            // One dialog that does not open or close is one fault; the others are still checked. What
            // the browser waited for last says why.
            const lines = e.message.split('\n').filter((l) => l.trim());
            faults.push(`${what}: ${[lines[0], ...lines.slice(1).slice(-3)].join('\n    ')}`);
            await page.keyboard.press('Escape').catch(() => undefined);
          }
        }
        assert.deepEqual(faults, [], faults.join('\n  '));
      });
    }

    // Where users paste tokens, in the other two languages at the window's smallest size, and in one
    // of them on a wide screen too (a word that widens a box does not wait for a small window). Axe
    // looks at these screens in English and in Romanian above: their structure and colours do not
    // change with the language.
    // The Spanish screens are kept as screenshots, whole or not, to be looked at.
    for (const [[lang, label], sizes, keep] of [
      [MORE_LANGS[0], [SIZES[0]], false],
      [MORE_LANGS[1], [SIZES[0], WIDE], true],
    ]) {
      it('checks', `the screens that show pasted tokens are whole at ${sizes.map((z) => `${z.width}×${z.height}`).join(' and ')} (${lang})`, async () => {
        await page.setViewportSize(SIZES[1]);
        await setLanguage(label, lang);
        const faults = [];
        try {
          for (const { route, view, ready, then, done, check, shot } of routes().filter((r) => r.tokens)) {
            const where = view ? `${route} (${view})` : route;
            for (const size of sizes) {
              await page.setViewportSize(size);
              await open(route, ready, then);
              faults.push(...(await screenFaults(where, size, lang, check)));
              if (keep) {
                if (shot) await page.locator(shot).first().scrollIntoViewIfNeeded();
                await page.screenshot({ path: screenshotPath(`layout-tokens-${lang}-${size.width}-${where.replace(/[^a-z0-9]+/gi, '_')}`) });
              }
            }
            await done?.();
          }
        } finally {
          await setLanguage('English', 'en');
        }
        assert.deepEqual(faults, [], faults.join('\n  '));
      });
    }
  });

  if (part === 'checks')
    describe('a change of language made elsewhere', { skip: !process.env.VORTELL_BIN && 'needs the real application (VORTELL_BIN)' }, () => {
      let target;
      let browser;
      let holder;

      before(async () => {
        target = await startTarget();
        browser = await launchBrowser();
        // Another program holds the port the local server is told to move to.
        holder = createServer();
        await new Promise((ok, fail) => holder.once('error', fail).listen(0, '127.0.0.1', ok));
      });

      after(async () => {
        await browser?.close();
        holder?.close();
        await target?.close();
      });

      it('checks', 'reaches an open page without a reload, and the core writes its status in the new language', async () => {
        const port = holder.address().port;
        await target.command('settings_update', { patch: { language: 'ro', server_port: port } });
        const ro = await until('the port refused', async () => {
          const s = await target.command('server_status', {});
          return s.port === port && s.error ? s.error : null;
        });
        assert.ok(ro.startsWith(`Portul ${port} este ocupat`), ro);

        const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1280, height: 800 } });
        context.setDefaultTimeout(WAIT);
        try {
          const page = await context.newPage();
          tracePage(page, 'layout-language');
          await page.goto(target.url + '#/settings', { timeout: WAIT });
          await page.waitForFunction(() => document.documentElement.lang === 'ro');
          const status = page.getByTestId('server-status');
          await status.getByText(`Portul ${port} este ocupat`).waitFor();

          // The switch comes from elsewhere (as from the tray or a second window), not from this page.
          await target.command('settings_update', { patch: { language: 'en' } });
          await page.waitForFunction(() => document.documentElement.lang === 'en');
          await status.getByText(`The local server isn't running: Port ${port} is in use by another app.`).waitFor();
          assert.ok(!(await status.innerText()).includes('Portul'), await status.innerText());
          const en = await target.command('server_status', {});
          assert.ok(en.error.startsWith(`Port ${port} is in use by another app.`), en.error);
          await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
        } finally {
          await context.close();
        }
      });
    });
}
