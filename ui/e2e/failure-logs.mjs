// A reporter of the browser tests' run (node --test, beside the TAP reporter): when a test fails,
// the end of the log of the application its file started last (ui/test-results/logs, see
// `appLog` in harness.mjs) goes into the run's output, so that what the application said about
// the failure outlives the next run, which clears that folder. The test's own error leads (the TAP
// output carries it too, but after the log, where a cut excerpt of a long run loses it), then the
// log's warnings and errors
// (those of the whole log, the last LOUD_LINES of them), then its last TAIL_LINES lines. A suite
// that fails only through its tests adds nothing of its own; a file without a log of its own
// (one that never started the application) gets a line that says so.
import { closeSync, openSync, readSync, readdirSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';
import { LOGS, appLogIndex, appLogName } from './results.mjs';

export const TAIL_LINES = 80;
export const LOUD_LINES = 20;
/** The most lines of the failed test's own error printed before the log. */
export const ERROR_LINES = 30;
/** The most of a log read from its end: a log of a long file can be tens of megabytes. */
const READ_BYTES = 4 << 20;
/** A log line of a warning, an error or a critical fault (`2027-01-01 16:00:17.766 warning [vortell.app] ...`). */
const LOUD = /^\S+ \S+ (warning|error|critical) \[/;

/**
 * The test files this run was given by name (`node --test e2e/window.test.mjs`), as their logs name
 * them; none for a run over a folder. A failed test is reported with the file that defines it,
 * which may be a module the test file loads (window-suite.mjs for window.test.mjs), so the logs of
 * the files run count too.
 */
const RUN_FILES = process.argv.slice(1).filter((a) => a.endsWith('.mjs')).map((a) => basename(a, '.mjs'));

/**
 * The newest of the application logs of `testFile` and of the files this run was given (by the
 * time each was last written; of every test file's when the run was given a folder), or null.
 */
function newestLog(testFile) {
  let names;
  try {
    names = readdirSync(LOGS);
  } catch {
    return null;
  }
  const files = [testFile, ...RUN_FILES];
  const anyFile = RUN_FILES.length === 0;
  let best = null;
  for (const name of names) {
    const ours = files.some((f) => appLogIndex(f, name) !== null) || (anyFile && /^vortell-.+-[1-9]\d*\.log$/.test(name));
    if (!ours) continue;
    const path = join(LOGS, name);
    const mtime = statSync(path, { throwIfNoEntry: false })?.mtimeMs ?? -1;
    if (!best || mtime > best.mtime) best = { path, mtime };
  }
  return best?.path ?? null;
}

/** The last READ_BYTES of the file at most, as lines (a first line cut by the limit is dropped). */
function lastLines(path) {
  const fd = openSync(path, 'r');
  try {
    const size = statSync(path).size;
    const start = Math.max(0, size - READ_BYTES);
    const buf = Buffer.alloc(size - start);
    const got = readSync(fd, buf, 0, buf.length, start);
    const lines = buf.subarray(0, got).toString('utf8').split('\n');
    if (start > 0) lines.shift();
    if (lines.at(-1) === '') lines.pop();
    return lines;
  } finally {
    closeSync(fd);
  }
}

/**
 * The first ERROR_LINES lines of what the failed test threw (node wraps it: its cause is the
 * test's own error), each marked as a comment of the TAP output; none when it threw nothing.
 */
function errorLines(error) {
  const own = error?.cause ?? error;
  const text = own instanceof Error ? own.message : own == null ? '' : String(own);
  if (!text) return [];
  const lines = text.split('\n');
  const shown = lines.slice(0, ERROR_LINES).map((l) => `#   ${l}`);
  if (lines.length > ERROR_LINES) shown.push(`#   (${lines.length - ERROR_LINES} more lines)`);
  return ['# its error:', ...shown];
}

/** What is printed for a failed test of `file` named `name` that threw `error`. */
export function failureReport(file, name, error) {
  const testFile = basename(file ?? 'unknown', '.mjs');
  const why = errorLines(error);
  const path = newestLog(testFile);
  if (!path) return `\n${[`# ${testFile}: "${name}" failed; the file started no application (no ${appLogName(testFile, '<n>')} in ${LOGS})`, ...why].join('\n')}\n`;
  const lines = lastLines(path);
  const tail = lines.slice(-TAIL_LINES);
  const loud = lines.slice(0, -TAIL_LINES).filter((l) => LOUD.test(l)).slice(-LOUD_LINES);
  const out = [`# ${testFile}: "${name}" failed; the application's log ${path}:`, ...why];
  if (why.length) out.push('# the log:');
  if (loud.length) out.push(`# its warnings and errors before its last ${TAIL_LINES} lines:`, ...loud, '# its last lines:');
  out.push(...tail, `# (end of ${basename(path)})`);
  return `\n${out.join('\n')}\n`;
}

export default async function* failureLogs(source) {
  for await (const event of source) {
    if (event.type !== 'test:fail') continue;
    const { file, name, details } = event.data;
    // A suite whose own tests failed, or a test cancelled because its suite failed, says nothing new.
    const kind = details?.error?.failureType;
    if (kind === 'subtestsFailed' || kind === 'cancelledByParent') continue;
    try {
      yield failureReport(file, name, details?.error);
    } catch (err) {
      yield `\n# ${name}: the application's log could not be read: ${err.message}\n`;
    }
  }
}
