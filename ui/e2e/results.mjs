// Where the browser tests leave what a run shows: screenshots and logs under ui/test-results (a
// build artifact, cleared by the next run of scripts/test). Kept apart from the harness so that
// the run's reporter (failure-logs.mjs) finds the logs without loading the browser's driver.
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const RESULTS = resolve(here, '..', 'test-results');
/** Each application's log and standard error (`appLog` in harness.mjs) and each page's command trace. */
export const LOGS = join(RESULTS, 'logs');

/**
 * The name of the log of the `n`th application a test file started: vortell-<test file>-<n>.log,
 * the test file named without its folder and its ".mjs" ("layout.test").
 */
export function appLogName(testFile, n) {
  return `vortell-${testFile}-${n}.log`;
}

/** The n of `name` when it is the log of the nth application `testFile` started (appLogName), else null. */
export function appLogIndex(testFile, name) {
  const prefix = `vortell-${testFile}-`;
  if (!name.startsWith(prefix) || !name.endsWith('.log')) return null;
  const n = name.slice(prefix.length, -'.log'.length);
  return /^[1-9]\d*$/.test(n) ? Number(n) : null;
}
