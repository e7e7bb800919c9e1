// Drives the browser test transport: a command with a result, a refusal, an event after a
// settings change, an event pushed by the test-only command, a queued file-dialog answer, and a handshake with a wrong token or origin refused.
//   node test_bridge_client.mjs <ws module path> <page url>
const [, , wsPath, pageUrl] = process.argv;
const { default: WebSocket } = await import(wsPath);
const url = new URL(pageUrl);
const token = url.searchParams.get('token');
const origin = `http://${url.host}`;
const fail = (why) => { console.log(`FAIL: ${why}`); process.exit(1); };
setTimeout(() => fail('timed out'), 60000);  // only a hang: a busy machine may take its time

function refused(address, opts) {
  return new Promise((resolve) => {
    const ws = new WebSocket(address, opts);
    ws.on('open', () => { ws.close(); resolve(false); });
    ws.on('error', () => resolve(true));
  });
}
// The real token with its last character changed: wrong whatever the token is.
const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
if (!(await refused(`ws://${url.host}/bridge?token=${wrong}`, { origin }))) fail('wrong token accepted');
if (!(await refused(`ws://${url.host}/bridge?token=${token}`, { origin: 'http://evil.example' }))) fail('foreign origin accepted');
if (!(await refused(`ws://${url.host}/bridge?token=${token}`, { origin, headers: { Host: `localhost:${url.port}` } }))) fail('foreign host accepted');

const ws = new WebSocket(`ws://${url.host}/bridge?token=${token}`, { origin });
const got = new Map();
let event = null;
let pushed = null;
ws.on('message', (data) => {
  const m = JSON.parse(String(data));
  if (typeof m.event === 'string') {
    if (m.event === 'data:changed') event = m;
    if (m.event === 'availability:status') pushed = m;
  } else {
    got.set(m.id, m);
  }
  if (got.size === 6 && event && pushed) check();
});
ws.on('open', () => {
  ws.send(JSON.stringify({ id: 1, cmd: 'settings_get', args: {} }));
  ws.send(JSON.stringify({ id: 2, cmd: 'no_such_command', args: {} }));
  ws.send(JSON.stringify({ id: 3, cmd: 'settings_update', args: { patch: { theme: 'dark' } } }));
  // The test-only command goes through the application's event fan-out and comes back as an event.
  ws.send(JSON.stringify({ id: 4, cmd: 'test_emit_event', args: { name: 'availability:status', payload: { level: 'online', quote: '"</script>\u2028' } } }));
  // The next open dialog answers what the test queued.
  ws.send(JSON.stringify({ id: 5, cmd: 'test_dialog_answer', args: { paths: ['/tmp/chosen.pdf'] } }));
  ws.send(JSON.stringify({ id: 6, cmd: 'shell_open_dialog', args: { options: { multiple: true } } }));
});
function check() {
  if (!(got.get(4).ok === true)) fail(`test_emit_event: ${JSON.stringify(got.get(4))}`);
  if (pushed.payload.level !== 'online' || pushed.payload.quote !== '"</script>\u2028') fail(`pushed event: ${JSON.stringify(pushed)}`);
  if (!(got.get(1).ok === true && typeof got.get(1).result === 'object')) fail(`settings_get: ${JSON.stringify(got.get(1))}`);
  if (!(got.get(2).ok === false && typeof got.get(2).error === 'string')) fail(`refusal: ${JSON.stringify(got.get(2))}`);
  if (!(got.get(3).ok === true && got.get(3).result.theme === 'dark')) fail(`settings_update: ${JSON.stringify(got.get(3))}`);
  if (event.payload.entity !== 'settings') fail(`event: ${JSON.stringify(event)}`);
  if (!(got.get(5).ok === true)) fail(`test_dialog_answer: ${JSON.stringify(got.get(5))}`);
  if (JSON.stringify(got.get(6).result) !== '["/tmp/chosen.pdf"]') fail(`shell_open_dialog: ${JSON.stringify(got.get(6))}`);
  console.log('ok');
  process.exit(0);
}
