// Sends commands to the application through its browser test transport, one after the other, and
// prints each result as one line of JSON; ends with status 1 at the first refusal.
//   node bridge_call.mjs <ws module path> <page url> <command> <json arguments> [<command> <json>]...
const [, , wsPath, pageUrl, ...calls] = process.argv;
const { default: WebSocket } = await import(wsPath);
const url = new URL(pageUrl);
const fail = (why) => { console.log(`FAIL: ${why}`); process.exit(1); };
setTimeout(() => fail('timed out'), 90000);

const ws = new WebSocket(`ws://${url.host}/bridge?token=${url.searchParams.get('token')}`, { origin: `http://${url.host}` });
let next = 0;
const send = () => {
  if (next >= calls.length) process.exit(0);
  ws.send(JSON.stringify({ id: next, cmd: calls[next], args: JSON.parse(calls[next + 1]) }));
};
ws.on('message', (data) => {
  const m = JSON.parse(String(data));
  if (m.id !== next) return;  // events
  if (m.ok !== true) fail(`${calls[next]}: ${JSON.stringify(m)}`);
  console.log(JSON.stringify(m.result));
  next += 2;
  send();
});
ws.on('open', send);
ws.on('error', (e) => fail(String(e)));
