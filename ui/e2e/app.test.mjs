// Browser tests of the frame, driven through the same bridge the native window uses.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, screenshotPath, settled, startTarget, tracePage, tryCommand, until } from './harness.mjs';

let target;
let browser;

before(async () => {
  target = await startTarget();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.close();
});

/** A fresh page (own local storage) with the browser's preferred languages given. */
async function openPage(locale = 'ro-RO', hash = '') {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(WAIT);
  const page = await context.newPage();
  tracePage(page, 'app');
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(target.url + hash, { timeout: WAIT });
  await page.locator('.sidebar').waitFor({ timeout: WAIT });
  await settled(page);
  return { page, context, errors };
}

const waitForLang = (page, lang) =>
  page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT });
const waitForTheme = (page, theme) =>
  page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme, { timeout: WAIT });

async function settingsSelectLanguage(page, code) {
  await page.locator('[data-nav="/settings"]').click();
  await page.locator('#settings-language').selectOption(code);
  await waitForLang(page, code);
}

/** Makes the core's language the given one (the core keeps it between tests). */
async function ensureLang(page, code) {
  await page.locator('[data-nav="/settings"]').click();
  const select = page.locator('#settings-language');
  await select.waitFor({ timeout: WAIT });
  if ((await select.inputValue()) !== code) await select.selectOption(code);
  await waitForLang(page, code);
  await page.locator('[data-nav="/"]').click();
}

const availability = (over = {}) => ({
  level: 'online', reason: null, action: null, intentional: false, active_calls: 0,
  checked_at: Date.now(), takes_calls: true, other_devices: 0, numbers: [], ...over,
});

describe('frame', () => {
  it('starts: the first preferred language decides on first run (de-DE gives English)', async () => {
    const { page, context, errors } = await openPage('de-DE');
    await waitForLang(page, 'en');
    assert.equal(await page.locator('[data-nav="/settings"]').innerText(), 'Settings');
    if (target.real) {
      // The core answers with its own record; then what the services push when calls come in.
      assert.ok((await tryCommand(target, 'availability_status')).ok, 'the core answers availability_status');
      await target.emit('availability:status', availability());
    }
    await page.getByText('Online · receiving calls', { exact: true }).waitFor({ timeout: WAIT });
    // The system load block appears after the first system_stats answer.
    await page.locator('.sysload').waitFor({ timeout: WAIT });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('reaches every route from the sidebar, with screenshots in both themes', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    const entries = await page.locator('[data-nav]').evaluateAll((els) => els.map((e) => e.getAttribute('data-nav')));
    assert.deepEqual(entries, ['/', '/agents', '/calls', '/numbers', '/knowledge', '/local-models', '/providers', '/settings']);
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') {
        await page.locator('[data-nav="/settings"]').click();
        await page.getByRole('radio', { name: 'Dark' }).click();
        await waitForTheme(page, 'dark');
      }
      for (const to of entries) {
        const link = page.locator(`[data-nav="${to}"]`);
        const label = (await link.innerText()).split('\n')[0].trim();
        await link.click();
        await page.waitForFunction((h) => window.location.hash === h, `#${to}`, { timeout: WAIT });
        // The address changes first; the sidebar marks its entry when it is drawn again after it.
        await page.locator(`[data-nav="${to}"][aria-current="page"]`).waitFor({ timeout: WAIT });
        await page.locator('h1.page-title', { hasText: label }).waitFor({ timeout: WAIT });
        await page.screenshot({ path: screenshotPath(`${to === '/' ? 'dashboard' : to.slice(1)}-${theme}`) });
      }
    }
    // Back to light for the tests that follow.
    await page.locator('[data-nav="/settings"]').click();
    await page.getByRole('radio', { name: 'Light' }).click();
    await waitForTheme(page, 'light');
    await context.close();
  });

  it('shows the not-found page inside the frame for an unknown address', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    await page.goto(target.url + '#/nowhere', { timeout: WAIT });
    await page.getByText('Page not found').waitFor({ timeout: WAIT });
    assert.equal(await page.locator('.sidebar').count(), 1);
    await page.getByText('Back to Live dashboard').click();
    await page.waitForFunction(() => window.location.hash === '#/', null, { timeout: WAIT });
    await context.close();
  });

  it('switches language and theme and keeps them through the settings command', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    await settingsSelectLanguage(page, 'it');
    await page.locator('[data-nav="/settings"]', { hasText: 'Impostazioni' }).waitFor({ timeout: WAIT });
    await page.getByRole('radio', { name: 'Scuro' }).click();
    await waitForTheme(page, 'dark');
    if (!target.real) {
      const patches = target.state.calls.filter((c) => c.cmd === 'settings_update').map((c) => c.args.patch);
      assert.deepEqual(patches.slice(-2), [{ language: 'it' }, { theme: 'dark' }]);
    }
    await context.close();

    // A new page with empty local storage gets both back from the core.
    const again = await openPage('en-GB');
    await waitForLang(again.page, 'it');
    await waitForTheme(again.page, 'dark');
    await settingsSelectLanguage(again.page, 'ro');
    await again.page.getByRole('radio', { name: 'Luminoasă' }).click();
    await waitForTheme(again.page, 'light');
    await again.context.close();
  });

  it('keeps at most five toasts', async () => {
    const { page, context } = await openPage('ro-RO');
    await ensureLang(page, 'ro');
    await page.getByTestId('availability-pill').click();
    const sw = page.getByRole('switch', { name: 'Preia apeluri pe acest calculator' });
    for (let i = 0; i < 6; i++) {
      await sw.waitFor({ timeout: WAIT });
      await page.waitForFunction(() => !document.querySelector('[role="switch"]')?.hasAttribute('disabled'), null, { timeout: WAIT });
      const before = await page.getByTestId('toast').evaluateAll((els) => els.length);
      await sw.click();
      if (before < 5) {
        await page.waitForFunction((n) => document.querySelectorAll('[data-testid="toast"]').length === n, before + 1, { timeout: WAIT });
      } else {
        await page.waitForFunction(() => !document.querySelector('[role="switch"]')?.hasAttribute('disabled'), null, { timeout: WAIT });
      }
    }
    assert.equal(await page.getByTestId('toast').count(), 5);
    await page.screenshot({ path: screenshotPath('availability-toasts-light') });
    // Six toggles from on: the switch ends on.
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await context.close();
  });

  it('traps focus in a dialog and closes it on Escape', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    if (target.real) await target.emit('availability:status', availability());
    await page.getByText('Online · receiving calls', { exact: true }).waitFor({ timeout: WAIT });
    await target.emit('availability:status', availability({ active_calls: 2 }));
    await page.getByText('On a call · 2', { exact: true }).waitFor({ timeout: WAIT });
    await page.getByTestId('availability-pill').click();
    const sw = page.getByRole('switch', { name: 'Take calls on this computer' });
    await page.waitForFunction(() => !document.querySelector('[role="switch"]')?.hasAttribute('disabled'), null, { timeout: WAIT });
    await sw.click();
    const dialog = page.getByRole('dialog', { name: 'Stop taking calls?' });
    await dialog.waitFor({ timeout: WAIT });
    await dialog.getByText('2 calls are in progress', { exact: false }).waitFor({ timeout: WAIT });
    await page.screenshot({ path: screenshotPath('confirm-dialog-light') });
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    assert.equal(await inside(), true, 'focus moves into the dialog');
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await inside(), true, `focus stays inside after key ${i}`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: WAIT });
    // The switch did not change, and focus went back to it.
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'switch');
    // The panel is still open; Escape now closes it.
    await page.keyboard.press('Escape');
    await sw.waitFor({ state: 'detached', timeout: WAIT });
    await target.emit('availability:status', availability());
    await context.close();
  });

  it('sends the content security policy and blocks an inline script', async () => {
    const context = await browser.newContext();
    context.setDefaultTimeout(WAIT);
    // Counts violations from the very start, before the page's own scripts run.
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    });
    const page = await context.newPage();
    const response = await page.goto(target.url, { timeout: WAIT });
    const csp = response.headers()['content-security-policy'] ?? '';
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /script-src[^;]*unsafe-(inline|eval)/);
    await page.locator('.sidebar').waitFor({ timeout: WAIT });
    // The page itself, its fonts and its worklet module load without a violation.
    await page.evaluate(() => document.fonts.ready);
    assert.equal(await page.evaluate(() => document.fonts.check('600 14px Inter')), true);
    const worklet = await page.evaluate(async () => {
      const r = await fetch(document.documentElement.dataset.audioWorklet);
      return { ok: r.ok, type: r.headers.get('content-type') };
    });
    assert.equal(worklet.ok, true);
    assert.match(worklet.type ?? '', /javascript/);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);

    await page.addScriptTag({ content: 'window.__inlineRan = true;' }).catch(() => undefined);
    await page.waitForFunction(() => window.__violations.length > 0, null, { timeout: WAIT });
    assert.equal(await page.evaluate(() => window.__inlineRan === true), false);
    assert.deepEqual(await page.evaluate(() => [...new Set(window.__violations)]), ['script-src-elem']);
    await context.close();
  });

  it('swallows reload and print keys outside macOS', async () => {
    const { page, context } = await openPage('en-GB');
    await page.evaluate(() => {
      window.__stillHere = true;
    });
    await page.keyboard.press('Control+r');
    await page.keyboard.press('F5');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__stillHere === true), true);
    await context.close();
  });

  it('collapses the sidebar with Ctrl+B and keeps it collapsed after a reload', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    await page.getByRole('button', { name: 'Collapse menu (Ctrl+B)' }).waitFor({ timeout: WAIT });
    await page.keyboard.press('Control+b');
    await page.locator('.sidebar.collapsed').waitFor({ timeout: WAIT });
    await page.keyboard.press('Control+Shift+b');
    assert.equal(await page.locator('.sidebar.collapsed').count(), 1, 'Ctrl+Shift+B does nothing');
    await page.screenshot({ path: screenshotPath('sidebar-collapsed-light') });
    await page.reload({ timeout: WAIT });
    await settled(page);
    await page.locator('.sidebar.collapsed').waitFor({ timeout: WAIT });
    await page.getByRole('button', { name: 'Expand menu (Ctrl+B)' }).click();
    await page.locator('.sidebar:not(.collapsed)').waitFor({ timeout: WAIT });
    await context.close();
  });

  it('follows the system colour scheme while the preference is "system"', async () => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.locator('[data-nav="/settings"]').click();
    await page.getByRole('radio', { name: 'System' }).click();
    await waitForTheme(page, 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await waitForTheme(page, 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await waitForTheme(page, 'light');
    await page.getByRole('radio', { name: 'Light' }).click();
    await page.waitForFunction(() => localStorage.getItem('vortell.theme') === 'light', null, { timeout: WAIT });
    await context.close();
  });

  it('shows the update banner, opens its links in the system browser, and honours "Later"', async (t) => {
    const { page, context } = await openPage('en-GB');
    await ensureLang(page, 'en');
    let update;
    const offer = async (version) => {
      update = {
        current_version: '1.0.0', phase: 'available', update: { version, notes: `**New:** see [the notes](https://example.com/v${version}) <b>raw</b>`, date: null },
        progress: null, error: null, install_requested: false, self_install: true, download_page: null, active_calls: 0, checked_at: null,
      };
      if (!target.real) target.state.update = update;
      await target.emit('update:status', update);
    };
    await offer('1.2.0');
    const banner = page.getByRole('region', { name: 'Updates' });
    await banner.getByText('Version 1.2.0 is available').waitFor({ timeout: WAIT });
    // One region of that name (the notes' box, a region of its own name only while it has
    // something to scroll, is no region for notes this short), so a wait for it to go never finds two.
    assert.equal(await banner.count(), 1, 'one "Updates" region');
    await banner.locator('.update-notes').getByText('New:').waitFor({ timeout: WAIT });
    assert.equal(await banner.getByRole('region').count(), 0, 'the short notes are a named stop that scrolls nothing');
    assert.equal(await banner.locator('b').count(), 0, 'raw HTML stays text');
    const before = page.url();
    await banner.getByRole('link', { name: 'the notes' }).click();
    if (target.real) {
      // Without a display the shell opens nothing; what counts here is that the view stays.
      t.diagnostic('real app: the link went to the shell, whose opening is not observable here');
      await page.waitForTimeout(500);
    } else {
      await until('the link to go to shell_open_url', () => target.state.opened.includes('https://example.com/v1.2.0'));
    }
    assert.equal(page.url(), before, 'the view did not navigate');
    await banner.getByRole('button', { name: 'Later' }).click();
    await banner.waitFor({ state: 'detached', timeout: WAIT });
    await offer('1.2.0');
    await page.waitForTimeout(300);
    assert.equal(await banner.count(), 0, 'the version put off stays hidden');
    await offer('1.2.1');
    await banner.getByText('Version 1.2.1 is available').waitFor({ timeout: WAIT });
    update = { ...update, phase: 'disabled', update: null };
    if (!target.real) target.state.update = update;
    await target.emit('update:status', update);
    await banner.waitFor({ state: 'detached', timeout: WAIT });
    await context.close();
  });

  it('reminds once per page load that calls are not taken', async () => {
    const setTakeCalls = async (on) => {
      if (target.real) await target.command('settings_update', { patch: { auto_answer: on } });
      else target.state.settings.auto_answer = on;
    };
    await setTakeCalls(false);
    try {
      const { page, context } = await openPage('en-GB');
      const reminder = page.getByText('“Take calls” is off on this computer', { exact: false });
      await reminder.waitFor({ timeout: WAIT });
      await target.emit('availability:status', availability({ takes_calls: false }));
      await page.getByText('Off · not taking calls', { exact: true }).waitFor({ timeout: WAIT });
      assert.equal(await reminder.count(), 1);
      await context.close();
    } finally {
      await setTakeCalls(true);
    }
  });
});

