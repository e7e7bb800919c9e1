// The run's reporter of failed tests (failure-logs.mjs), through node's own test runner as the
// browser run uses it: a test file whose application logs are in ui/test-results/logs fails, and
// the run's output carries the end of the log written last, its warnings and errors first; a run
// that passes carries nothing of it. Needs no application.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LOGS, appLogName } from './results.mjs';
import { TAIL_LINES } from './failure-logs.mjs';

const REPORTER = fileURLToPath(new URL('./failure-logs.mjs', import.meta.url));

/** Runs node's test runner over `file` with the TAP reporter and this one, as ui/package.json does; its output and status. */
function runTests(file) {
  // A runner started inside a test file's process would take itself for a part of this run.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  return new Promise((ok, fail) => {
    const child = spawn(process.execPath, ['--test', '--test-reporter=tap', '--test-reporter-destination=stdout', `--test-reporter=${REPORTER}`, '--test-reporter-destination=stdout', file], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 60_000,
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('error', fail);
    child.on('close', (code) => ok({ code, out }));
  });
}

describe("a failed test's application log in the run's output", () => {
  const dir = mkdtempSync(join(tmpdir(), 'vortell-failure-logs-'));
  const written = [];
  after(() => {
    rmSync(dir, { recursive: true, force: true });
    for (const path of written) rmSync(path, { force: true });
  });
  /** A test file named `name`.test.mjs in the temporary folder, with `body` as its tests, and its logs. */
  const testFile = (name, body, logs = []) => {
    const file = join(dir, `${name}.test.mjs`);
    writeFileSync(file, `import { describe, it } from 'node:test';\n${body}\n`);
    mkdirSync(LOGS, { recursive: true });
    for (const [i, lines] of logs.entries()) {
      const path = join(LOGS, appLogName(`${name}.test`, i + 1));
      writeFileSync(path, `${lines.join('\n')}\n`);
      // The later a log was started, the later it was written.
      utimesSync(path, new Date(1e12 + i * 1000), new Date(1e12 + i * 1000));
      written.push(path);
    }
    return file;
  };
  const tag = `probe${process.pid}`;
  const line = (i, level = 'info') => `2027-01-01 16:00:${String(i % 60).padStart(2, '0')}.000 ${level} [vortell.app] linia ${i}`;
  const newest = Array.from({ length: 200 }, (_, i) => line(i + 1, i + 1 === 7 ? 'warning' : i + 1 === 9 ? 'error' : 'info'));

  it('prints the end of the newest log once per failed test, its earlier warnings and errors first, and nothing for a passing test', async () => {
    const file = testFile(
      `${tag}-fails`,
      `describe('the suite', () => {
        it('passes', () => {});
        it('breaks', () => { throw new Error('the page never showed'); });
      });`,
      [['OLDER LOG, another start'], newest],
    );
    const { code, out } = await runTests(file);
    assert.notEqual(code, 0, out);
    const reports = out.split('\n').filter((l) => l.includes('failed; the application\'s log'));
    assert.equal(reports.length, 1, out);
    assert.match(reports[0], /"breaks" failed/);
    const report = out.slice(out.indexOf(reports[0]));
    // The test's own error first, then the log's last lines, whole and in order, and the warning
    // and the error from before them.
    assert.ok(report.indexOf('the page never showed') > 0 && report.indexOf('the page never showed') < report.indexOf(line(7, 'warning')), report);
    const tail = newest.slice(-TAIL_LINES).join('\n');
    assert.ok(report.includes(tail), report);
    assert.ok(report.indexOf(line(7, 'warning')) < report.indexOf(line(9, 'error')), report);
    assert.ok(report.indexOf(line(9, 'error')) < report.indexOf(tail), report);
    // Nothing else from before its tail, and nothing of the older start's log.
    assert.ok(!report.includes(`\n${line(1)}\n`) && !report.includes(`\n${line(200 - TAIL_LINES)}\n`), report);
    assert.ok(!out.includes('OLDER LOG'), out);
  });

  it('finds the log of the file run when the failed test is defined in a module that file loads', async () => {
    // As window.test.mjs runs the tests window-suite.mjs defines: node names the module.
    writeFileSync(join(dir, `${tag}-suite.mjs`), `import { it } from 'node:test';\nexport const suite = () => it('breaks', () => { throw new Error('no'); });\n`);
    const file = testFile(`${tag}-split`, `import { suite } from './${tag}-suite.mjs';\nsuite();`, [newest]);
    const { code, out } = await runTests(file);
    assert.notEqual(code, 0, out);
    assert.match(out, new RegExp(`"breaks" failed; the application's log \\S+vortell-${tag}-split\\.test-1\\.log:`), out);
    assert.ok(out.includes(newest.at(-1)), out);
  });

  it('prints nothing when every test passes, and says so when the failed file started no application', async () => {
    const passing = await runTests(testFile(`${tag}-passes`, `it('passes', () => {});`, [newest]));
    assert.equal(passing.code, 0, passing.out);
    assert.ok(!passing.out.includes('linia'), passing.out);
    const bare = await runTests(testFile(`${tag}-bare`, `it('breaks', () => { throw new Error('no'); });`));
    assert.notEqual(bare.code, 0, bare.out);
    assert.match(bare.out, new RegExp(`${tag}-bare\\.test: "breaks" failed; the file started no application[^\\n]*\\n# its error:\\n#   no\\n`), bare.out);
  });
});
