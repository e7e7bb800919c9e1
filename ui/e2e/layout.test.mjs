// Every route whole at the window's smallest size (1024×680, sidebar open) and at 1280×800, in
// English and in Romanian: nothing lies past the right edge of the page (neither the document nor
// the content area scrolls sideways; an element wider than the room is inside a frame of its own
// that scrolls or clips it, as the call history's table does), and axe-core finds no serious or
// critical violation on any route or on the dialogs opened from them. Each dialog also keeps the
// focus rules: the focus goes in, Tab and Shift+Tab stay in, Escape closes it and the focus is back
// on what opened it. Runs over the seeded call history of calls-target.mjs with one agent, one
// knowledge document and one switched-off SIP trunk with a number. Last, an open page
// follows a change of language made elsewhere, the core's own status texts with it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { WAIT, addIdleTrunk, launchBrowser, screenshotPath, settled, startTarget, tracePage, until } from './harness.mjs';
import { startCallsTarget } from './calls-target.mjs';
import { seriousViolations } from './axe.mjs';

const SIZES = [
  { width: 1024, height: 680 },
  { width: 1280, height: 800 },
];
const LANGS = [
  ['en', 'English'],
  ['ro', 'Română'],
];

/**
 * What lies past the right edge of the view in the page: the document or the content area wider
 * than its box, and every element whose right edge is beyond the view without a frame (below the
 * content area) that scrolls or clips it sideways. Only the outermost of such elements are named.
 */
function overflowReport() {
  const vw = document.documentElement.clientWidth;
  const found = [];
  const se = document.scrollingElement;
  if (se.scrollWidth > se.clientWidth) found.push(`the document scrolls sideways (${se.scrollWidth} > ${se.clientWidth})`);
  const main = document.querySelector('main.content');
  if (main && main.scrollWidth > main.clientWidth) found.push(`the content area scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
  const name = (el) => {
    const id = el.id ? `#${el.id}` : '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const text = (el.innerText || el.getAttribute('aria-label') || '').trim().slice(0, 40).replace(/\s+/g, ' ');
    return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
  };
  const past = new Set();
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.right <= vw + 0.5) continue;
    // An icon's shapes go with their icon: the svg is measured, not what it draws.
    if (!(el instanceof HTMLElement) && el.tagName.toLowerCase() !== 'svg') continue;
    let framed = false;
    for (let a = el.parentElement; a && a !== main && a !== document.body; a = a.parentElement) {
      if (a instanceof HTMLElement && getComputedStyle(a).overflowX !== 'visible') {
        framed = a.getBoundingClientRect().right <= vw + 0.5;
        break;
      }
    }
    if (framed) continue;
    past.add(el);
    if (!past.has(el.parentElement)) found.push(`${name(el)} ends at ${Math.round(r.right)} (view ${vw})`);
  }
  return found.slice(0, 12);
}

describe('layout and accessibility of every route', () => {
  let target;
  let browser;
  let context;
  let page;
  let agentId;
  const callId = 'c000abcd';

  before(async () => {
    target = await startCallsTarget();
    agentId = (await target.command('agent_create_from_template', { template: 'receptionist' })).id;
    await target.command('doc_create', { name: 'Program și prețuri', folder_id: null, content: '# Program\n\nLuni–Vineri 9–18.' });
    // A trunk switched off (it never registers) with one number, for the numbers' dialogs.
    await addIdleTrunk(target, { label: 'Office PBX', did: '+40213001122', numberLabel: 'Reception', password: 'layout-Secret-1' });
    browser = await launchBrowser();
    context = await browser.newContext({ locale: 'en-GB', viewport: SIZES[0] });
    context.setDefaultTimeout(WAIT);
    page = await context.newPage();
    tracePage(page, 'layout');
    await page.goto(target.url + '#/', { timeout: WAIT });
    await settled(page);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await target?.close();
  });

  /** The routes, each with what shows that its data is drawn. */
  const routes = () => [
    { route: '#/', ready: 'main.content h1' },
    { route: '#/agents', ready: 'main.content h1' },
    { route: `#/agents/${agentId}`, ready: '[data-testid="test-panel"]' },
    { route: '#/calls', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(By person|Pe persoane)$/ }).click() },
    { route: '#/calls', ready: 'main.content tbody tr', then: () => page.getByRole('radio', { name: /^(All calls|Toate apelurile)$/ }).click() },
    { route: `#/calls/${callId}`, ready: 'main.content h1' },
    { route: '#/numbers', ready: 'main.content h1' },
    { route: '#/knowledge', ready: 'main.content h1' },
    { route: '#/local-models', ready: 'main.content h1' },
    { route: '#/providers', ready: 'main.content h1' },
    { route: '#/settings', ready: '[data-testid="server-status"] .dot' },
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
      what: 'the deletion of one call',
      route: '#/calls',
      ready: 'main.content tbody tr',
      opener: async () => {
        await page.getByRole('radio', { name: /^(All calls|Toate apelurile)$/ }).click();
        await page.locator('main.content tbody tr').first().getByRole('button', { name: /^(Actions for call|Acțiuni pentru apelul) / }).click();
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
        await page.locator('.page-actions button[aria-haspopup="menu"]').click();
        await page.getByRole('menuitem', { name: /New folder|Dosar nou/ }).click();
      },
    },
    {
      what: 'the add-link dialog',
      route: '#/knowledge',
      ready: 'main.content h1',
      opener: async () => {
        await page.locator('.page-actions button[aria-haspopup="menu"]').click();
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
        await page.getByRole('button', { name: /^(More actions for the agent|Mai multe acțiuni pentru agent)$/ }).click();
        await page.getByRole('menuitem', { name: /^(Delete agent|Șterge agentul)$/ }).click();
      },
    },
    {
      what: 'the version history of a document',
      route: '#/knowledge',
      ready: 'main.content h1',
      opener: async () => {
        await page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) Program și prețuri$/ }).click();
        await page.getByRole('menuitem', { name: /^(Open and edit|Deschide și editează)$/ }).click();
        await page.getByRole('button', { name: /^(Document actions|Acțiunile documentului)$/ }).click();
        await page.getByRole('menuitem', { name: /^(Version history|Istoricul versiunilor)$/ }).click();
      },
    },
    {
      what: 'the deletion of an agent',
      route: '#/agents',
      ready: 'main.content h1',
      opener: async () => {
        await page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) / }).first().click();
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
        await page.getByRole('button', { name: /^(Actions for|Acțiuni pentru) Program și prețuri$/ }).click();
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
        await page.getByRole('button', { name: /^(More actions|Mai multe acțiuni)$/ }).click();
        await page.getByRole('menuitem', { name: /^(Delete call|Șterge apelul)$/ }).click();
      },
    },
    {
      what: 'the number editor',
      route: '#/numbers',
      ready: 'main.content h1',
      opener: () => page.getByRole('button', { name: /^(Edit|Editează) \+40/ }).first().click(),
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
        await page.getByRole('button', { name: /Office PBX$/ }).and(page.locator('[aria-haspopup="menu"]')).click();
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
  ];

  const open = async (route, ready, then) => {
    await page.goto(target.url + route);
    await page.locator(ready).first().waitFor();
    if (then) {
      await then();
      await page.locator(ready).first().waitFor();
    }
    // Lists load after the heading: let the page go quiet before it is measured.
    await page.waitForLoadState('networkidle').catch(() => undefined);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  };

  /**
   * The focus rules of an open dialog: the focus is inside it, and Tab and Shift+Tab, pressed once
   * more than it has controls, never take the focus out of it.
   */
  const focusFaults = async (d) => {
    const faults = [];
    const inside = () => d.evaluate((el) => el.contains(document.activeElement));
    if (!(await inside())) faults.push('the focus is not inside it once open');
    const count = await d.evaluate((el) => el.querySelectorAll('a[href], input, textarea, select, button, [tabindex]').length);
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i <= count; i++) {
        await page.keyboard.press(key);
        if (!(await inside())) {
          faults.push(`${key} took the focus out of it (press ${i + 1})`);
          break;
        }
      }
    }
    return faults;
  };

  const setLanguage = async (label, lang) => {
    await page.goto(`${target.url}#/settings`);
    await page.locator('#settings-language').selectOption({ label });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  };

  it('the check itself finds an element past the right edge and lets a scrolling frame hold one', async () => {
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
    } finally {
      await page.evaluate(() => document.getElementById('layout-probe')?.remove());
    }
  });

  it('tabbing through the agent editor never leaves the focus under the save bar or the drag band', async () => {
    // Covered: the middle of the focused element is drawn by something that is neither it, inside
    // it, nor around it (a visually hidden box's label draws for the box), or lies outside the view.
    // For a field taller than a third of the view (the prompt) the point is its first line, where
    // the caret is: the browser shows such a field from its top, not whole.
    const covered = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body || el.closest('.save-bar, .dock, [role="dialog"]')) return null;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) return null;
        const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
        const y = r.height > innerHeight / 3 ? r.top + 16 : r.top + r.height / 2;
        const what = `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.innerText || el.id || '').slice(0, 40)}" at y ${Math.round(y)}`;
        if (y < 0 || y >= innerHeight) return `${what}: out of view`;
        const hit = document.elementFromPoint(x, y);
        if (hit && (hit === el || el.contains(hit) || hit.contains(el))) return null;
        return `${what}: under ${hit ? `${hit.tagName.toLowerCase()}.${String(hit.className).split(' ')[0]}` : 'nothing'}`;
      });
    const faults = [];
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await open(`#/agents/${agentId}`, '[data-testid="test-panel"]');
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
          const at = await page.evaluate(() => {
            const el = document.activeElement;
            if (!el || el === document.body) return null;
            el.dataset.tabMark ??= String(Math.random());
            return el.dataset.tabMark;
          });
          if (at === null || seen.has(at)) break;
          seen.add(at);
          const fault = await covered();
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

  for (const [lang, label] of LANGS) {
    it(`every route is whole at 1024×680 and 1280×800 and has no serious axe finding (${lang})`, async () => {
      await page.setViewportSize(SIZES[1]);
      await setLanguage(label, lang);
      const faults = [];
      for (const { route, ready, then } of routes()) {
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await open(route, ready, then);
          const found = await page.evaluate(overflowReport);
          if (found.length) {
            faults.push(`${route} at ${size.width}×${size.height}:\n    ${found.join('\n    ')}`);
            await page.screenshot({ path: screenshotPath(`layout-${lang}-${size.width}-${route.replace(/[^a-z0-9]+/gi, '_')}`) }).catch(() => undefined);
          }
        }
        for (const v of await seriousViolations(page)) faults.push(`${route}: axe ${v.rule} [${v.impact}] (${v.help}):\n    ${v.targets.join('\n    ')}`);
      }
      for (const { what, route, ready, opener, drawn } of dialogs()) {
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
          const d = page.getByRole('dialog').last();
          await d.waitFor();
          if (drawn) await d.locator(drawn).first().waitFor();
          const found = await page.evaluate(overflowReport);
          if (found.length) faults.push(`${what} at ${SIZES[1].width}×${SIZES[1].height}:\n    ${found.join('\n    ')}`);
          for (const v of await seriousViolations(page)) faults.push(`${what}: axe ${v.rule} [${v.impact}] (${v.help}):\n    ${v.targets.join('\n    ')}`);
          for (const f of await focusFaults(d)) faults.push(`${what}: ${f}`);
          await page.keyboard.press('Escape');
          await d.waitFor({ state: 'detached' });
          const back = await page.evaluate(() => !window.__opener || document.activeElement === window.__opener || `on ${document.activeElement?.outerHTML.slice(0, 80)}, not on ${window.__opener.outerHTML.slice(0, 80)}`);
          if (back !== true) faults.push(`${what}: after Escape the focus is not back on its opener: ${back}`);
        } catch (e) {
          // One dialog that does not open or close is one fault; the others are still checked.
          faults.push(`${what}: ${e.message.split('\n')[0]}`);
          await page.keyboard.press('Escape').catch(() => undefined);
        }
      }
      assert.deepEqual(faults, [], faults.join('\n  '));
    });
  }
});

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

  it('reaches an open page without a reload, and the core writes its status in the new language', async () => {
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
