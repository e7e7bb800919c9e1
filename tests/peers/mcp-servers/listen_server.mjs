// A tool server of a recent protocol ("2026-07-28"), written by hand since the SDK does not speak
// it yet: Streamable HTTP on /mcp with JSON answers, no standing GET stream (405), and tool-list
// changes announced only to subscriptions ("subscriptions/listen"). Start it with
// `node --import loopback.mjs listen_server.mjs http` and PORT=0 (loopback.mjs announces the port).
//
// A subscription's POST is answered with an event stream that stays open: first the
// acknowledgement "notifications/subscriptions/acknowledged" (echoing the filter), then one
// "notifications/tools/list_changed" per change. PROTOCOL=v answers the handshake with version v;
// REFUSE_LISTEN=1 refuses subscriptions (-32601).
//
// What the tests do to it, by POST:
//   /admin/add-tool?name=x    adds tool x and tells every subscription
//   /admin/end-subscriptions  answers every subscription's request (which ends it) and closes its stream
// GET /admin/stats answers {"subscriptions": open, "filters": [every filter asked for], "lists": n}.
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const protocol = process.env.PROTOCOL || '2026-07-28';
const tools = ['echo'];
const subscriptions = new Map();  // response -> request id
const filters = [];
let lists = 0;

function event(res, message) {
  res.write(`data: ${JSON.stringify(message)}\n\n`);
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString();
  return text ? JSON.parse(text) : undefined;
}

function answer(res, id, result, headers = {}) {
  res.writeHead(200, { 'Content-Type': 'application/json', ...headers }).end(JSON.stringify({ jsonrpc: '2.0', id, result }));
}

async function mcp(req, res) {
  if (req.method === 'GET') return res.writeHead(405).end();
  if (req.method === 'DELETE') return res.writeHead(200).end();
  const m = await body(req);
  if (m.id === undefined) return res.writeHead(202).end();
  switch (m.method) {
    case 'initialize':
      return answer(res, m.id, {
        protocolVersion: protocol,
        capabilities: { tools: { listChanged: true } },
        serverInfo: { name: 'listen-server', version: '1.0.0' },
      }, { 'Mcp-Session-Id': randomUUID() });
    case 'tools/list':
      lists += 1;
      return answer(res, m.id, { tools: tools.map((name) => ({ name, description: `Unealta ${name}.`, inputSchema: { type: 'object' } })) });
    case 'tools/call':
      return answer(res, m.id, { content: [{ type: 'text', text: `${m.params.name} a răspuns` }] });
    case 'subscriptions/listen':
      filters.push(m.params?.filter ?? null);
      if (process.env.REFUSE_LISTEN === '1') {
        return res.writeHead(200, { 'Content-Type': 'application/json' })
          .end(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'subscriptions/listen' } }));
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      event(res, { jsonrpc: '2.0', method: 'notifications/subscriptions/acknowledged', params: { filter: m.params?.filter ?? {} } });
      subscriptions.set(res, m.id);
      res.on('close', () => subscriptions.delete(res));
      return undefined;
    default:
      return res.writeHead(200, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: m.method } }));
  }
}

const app = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (url.pathname === '/admin/add-tool' && req.method === 'POST') {
      tools.push(url.searchParams.get('name'));
      for (const s of subscriptions.keys()) event(s, { jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
      res.writeHead(204).end();
    } else if (url.pathname === '/admin/end-subscriptions' && req.method === 'POST') {
      for (const [s, id] of subscriptions) {
        event(s, { jsonrpc: '2.0', id, result: {} });
        s.end();
      }
      res.writeHead(204).end();
    } else if (url.pathname === '/admin/stats') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ subscriptions: subscriptions.size, filters, lists }));
    } else if (url.pathname === '/mcp') {
      await mcp(req, res);
    } else {
      res.writeHead(404).end();
    }
  } catch (e) {
    console.error(e);
    if (!res.headersSent) res.writeHead(500).end();
  }
});
app.listen(Number(process.env.PORT || 0));
