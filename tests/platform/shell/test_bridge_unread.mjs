// A page that asks and never reads: its socket paused, it asks 60 times for a 3 MB document. The
// application closes that connection once what waits for it passes the transport's bound, still
// answers another page, and its memory grows by far less than the 180 MB it was asked for.
//   node test_bridge_unread.mjs <ws module path> <page url> <application pid> <application log>
import fs from 'node:fs';

const [, , wsPath, pageUrl, pid, logFile] = process.argv;
const { default: WebSocket } = await import(wsPath);
const url = new URL(pageUrl);
const token = url.searchParams.get('token');
const origin = `http://${url.host}`;
const fail = (why) => { console.log(`FAIL: ${why}`); process.exit(1); };
// Only a hang reaches this: the run takes about 8 s here, its 20 s of CPU stretched to a minute or
// more on two CPUs that other work starves.
setTimeout(() => fail('timed out'), 180000);

// 180 MB asked for: kept for the page, it would be 180 MB more; past the transport's 64 MB bound
// the page is closed and the growth is that bound and the answers being made.
const ASKS = 60;
const MAX_GROWTH_MB = 160;
const kib = (field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);
const closings = () => (fs.readFileSync(logFile, 'utf8').match(/puntea de test: prea multe mesaje/g) || []).length;
const tick = () => new Promise((resolve) => setTimeout(resolve, 100));

function connect() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${url.host}/bridge?token=${token}`, { origin });
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}
function call(ws, id, cmd, args) {
  return new Promise((resolve) => {
    const on = (data) => {
      const m = JSON.parse(String(data));
      if (m.id !== id) return;
      ws.off('message', on);
      resolve(m);
    };
    ws.on('message', on);
    ws.send(JSON.stringify({ id, cmd, args }));
  });
}

const reader = await connect();
let content = '# Mare\n\n';
while (content.length < 3 * 1024 * 1024) content += 'Cabinetul face programări pentru consultații de cardiologie. ';
const created = await call(reader, 1, 'doc_create', { name: 'Mare', folder_id: null, content });
if (!created.ok) fail(`doc_create: ${JSON.stringify(created).slice(0, 300)}`);
const id = created.result.id;
// A new document is indexed at once, which costs memory of its own (and on a starved machine would
// still be running while the page floods): the peak is measured once that run has ended.
for (let n = 0; ; n++) {
  const listed = await call(reader, 1000 + n, 'doc_list', {});
  if (!listed.ok) fail(`doc_list: ${JSON.stringify(listed).slice(0, 300)}`);
  const doc = listed.result.find((d) => d.id === id);
  if (!doc) fail('the document is not listed');
  if (doc.status !== 'pending' && doc.status !== 'processing') break;
  await tick();
}

// The peak from here on.
fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
const before = kib('VmRSS');
const closedBefore = closings();
const flooder = await connect();
let closed = false;
flooder.on('close', () => { closed = true; });
flooder.on('error', () => {});
flooder._socket.pause();
for (let i = 0; i < ASKS; i++) flooder.send(JSON.stringify({ id: 100 + i, cmd: 'doc_content', args: { id } }));
while (closings() === closedBefore) await tick();
const other = await call(reader, 2, 'doc_content', { id });
if (!other.ok || other.result.text.length < content.length - 16) fail(`the other page's doc_content: ${JSON.stringify(other).slice(0, 300)}`);
flooder._socket.resume();
while (!closed) await tick();
const grownMb = (kib('VmHWM') - before) / 1024;
if (grownMb > MAX_GROWTH_MB) fail(`the application's memory grew by ${grownMb.toFixed(0)} MB`);
console.log(`ok (the page that did not read was closed; memory grew by ${grownMb.toFixed(0)} MB at most)`);
process.exit(0);
