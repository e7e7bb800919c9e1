// Accessibility checks for the browser tests: axe-core (npm) run inside the page. Any test file
// can call `assertNamedControls(page, what)` on a screen it has drawn to fail when a control,
// button, link, image or dialog has no accessible name (a text field's placeholder does not count),
// or when a label or ARIA reference points at an id that two elements share or that is missing.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/** The axe rules that find something a screen reader cannot name, and the ids that break naming. */
export const NAMING_RULES = [
  'aria-command-name',
  'aria-dialog-name',
  'aria-input-field-name',
  'aria-meter-name',
  'aria-progressbar-name',
  'aria-toggle-field-name',
  'aria-tooltip-name',
  'aria-treeitem-name',
  'button-name',
  'duplicate-id-aria',
  'image-alt',
  'input-button-name',
  'label',
  'link-name',
  'select-name',
  'summary-name',
  'svg-img-alt',
  // A reference (aria-labelledby, aria-activedescendant, …) to an element that is not there.
  'aria-valid-attr-value',
];

/**
 * Runs axe in the page over `include` (a CSS selector; the whole document by default) with the
 * given rules, and returns its violations as `{ rule, help, targets }`. The script goes in through
 * the debugging protocol, which the page's content security policy does not govern.
 */
export async function axeViolations(page, { include = null, rules = NAMING_RULES } = {}) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) {
    await page.evaluate(AXE_SOURCE);
    // A placeholder is no name: it is an example that goes away once typing starts, and the
    // field is then nameless. axe counts it for text fields; here it does not.
    await page.evaluate(() =>
      window.axe.configure({
        rules: [{ id: 'label', any: ['implicit-label', 'explicit-label', 'aria-label', 'aria-labelledby', { id: 'non-empty-title', options: { attribute: 'title' } }, 'presentational-role'] }],
      }),
    );
  }
  return page.evaluate(
    async ({ include, rules }) => {
      const result = await window.axe.run(include ? { include: [include] } : document, {
        runOnly: { type: 'rule', values: rules },
        resultTypes: ['violations'],
      });
      return result.violations.map((v) => ({
        rule: v.id,
        help: v.help,
        targets: v.nodes.map((n) => `${n.target.join(' ')} ${n.html.slice(0, 160)}`),
      }));
    },
    { include, rules },
  );
}

/** Fails with every unnamed control axe finds on the screen `what` (see `axeViolations`). */
export async function assertNamedControls(page, what, options = {}) {
  const violations = await axeViolations(page, options);
  const text = violations.map((v) => `${v.rule} (${v.help}):\n    ${v.targets.join('\n    ')}`).join('\n  ');
  assert.equal(violations.length, 0, `${what}:\n  ${text}`);
}

/**
 * Rules whose findings count whatever impact axe gives them: a heading level skipped (an h3 straight
 * after the h1), two landmarks of one role with one name, a column header without text. axe calls
 * them moderate or minor, yet each one misleads a screen reader's outline of the page.
 */
export const STRUCTURE_RULES = ['heading-order', 'landmark-unique', 'empty-table-header'];

/** The axe rules whose findings depend on the colours alone: what a change of theme can change. */
export const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];

/**
 * Every axe rule of WCAG 2.x A and AA and of axe's best practices (or only the rules named in
 * `rules`), run over `include` (the whole document by default); the violations whose impact is
 * serious or critical, and every violation of STRUCTURE_RULES, as `axeViolations` gives them, with
 * their impact.
 */
export async function seriousViolations(page, { include = null, rules = null } = {}) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) await axeViolations(page, { include, rules: ['button-name'] });
  return page.evaluate(async ({ include, structure, rules }) => {
    const result = await window.axe.run(include ? { include: [include] } : document, {
      runOnly: rules ? { type: 'rule', values: rules } : { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
      resultTypes: ['violations'],
    });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical' || structure.includes(v.id))
      .map((v) => ({ rule: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => `${n.target.join(' ')} ${n.html.slice(0, 160)} ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`) }));
  }, { include, structure: STRUCTURE_RULES, rules });
}

/** Fails with every serious or critical violation axe finds on the screen `what`. */
export async function assertNoSeriousViolations(page, what, options = {}) {
  const violations = await seriousViolations(page, options);
  const text = violations.map((v) => `${v.rule} [${v.impact}] (${v.help}):\n    ${v.targets.join('\n    ')}`).join('\n  ');
  assert.equal(violations.length, 0, `${what}:\n  ${text}`);
}
