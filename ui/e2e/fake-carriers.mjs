// Fake Telnyx and Zadarma APIs on 127.0.0.1 for the browser tests of the real application (reached
// through the test-mode address overrides "telnyx=..." and "zadarma=..."). Each keeps the state
// its API would: Telnyx numbers with their connection and forwarding, credential connections;
// Zadarma numbers with the SIP login they ring, SIP logins and the login's forwarding. Telnyx
// checks the bearer key, Zadarma the key and the signature of exactly what was sent.
import { createHash, createHmac } from 'node:crypto';
import { createServer } from 'node:http';

export const TELNYX_KEY = 'KEY0123456789abcdefE2E';
export const TELNYX_NUMBERS = [
  { id: 'tn-1', phone_number: '+40312345701', connection_id: 'owner-conn', connection_name: 'Office PBX' },
  { id: 'tn-2', phone_number: '+40312345702', connection_id: null, connection_name: null },
];

export const ZADARMA_KEY = 'zkey-e2e-0123456789';
export const ZADARMA_SECRET = 'zsecret-e2e-0123456789';
export const ZADARMA_LOGIN = '123456';
export const ZADARMA_NUMBERS = [
  { number: '40312345801', sip: '999', sip_name: 'Old phone' },
  { number: '40312345802', sip: null, sip_name: '' },
];

const send = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
};

function listen(handler) {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => handler(req, res, body));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

/** Starts the fake Telnyx; `{ base, requests, numbers, connections, close }`. */
export async function startFakeTelnyx() {
  const requests = [];
  const numbers = new Map(TELNYX_NUMBERS.map((n) => [n.id, { ...n, status: 'active', call_forwarding: null }]));
  const connections = new Map();
  let made = 0;
  const fail = (res, status, title) => send(res, status, { errors: [{ code: status === 401 ? '10009' : '10005', title }] });
  const server = await listen((req, res, raw) => {
    const url = new URL(req.url, 'http://x');
    const path = url.pathname;
    requests.push({ method: req.method, path, query: url.search });
    if (req.headers.authorization !== `Bearer ${TELNYX_KEY}`) return fail(res, 401, 'Authentication failed');
    const body = raw ? JSON.parse(raw) : null;
    if (path === '/balance') return send(res, 200, { data: { balance: '20.00', currency: 'USD' } });
    if (path === '/phone_numbers') return send(res, 200, { data: [...numbers.values()], meta: { total_pages: 1 } });
    const num = path.match(/^\/phone_numbers\/([^/]+)(\/voice)?$/);
    if (num) {
      const n = numbers.get(decodeURIComponent(num[1]));
      if (!n) return fail(res, 404, 'Resource not found');
      if (req.method === 'PATCH' && num[2]) n.call_forwarding = body.call_forwarding;
      else if (req.method === 'PATCH' && 'connection_id' in body) {
        n.connection_id = body.connection_id;
        n.connection_name = body.connection_id ? connections.get(body.connection_id)?.connection_name ?? null : null;
      }
      return send(res, 200, { data: n });
    }
    if (path === '/credential_connections' && req.method === 'GET') {
      const wanted = url.searchParams.get('filter[connection_name][contains]') ?? '';
      return send(res, 200, { data: [...connections.values()].filter((c) => c.connection_name.includes(wanted)) });
    }
    if (path === '/credential_connections' && req.method === 'POST') {
      const c = { id: `e2e-conn-${++made}`, connection_name: body.connection_name, user_name: body.user_name };
      connections.set(c.id, c);
      return send(res, 200, { data: c });
    }
    const conn = path.match(/^\/credential_connections\/([^/]+)$/);
    if (conn) {
      const id = decodeURIComponent(conn[1]);
      const c = connections.get(id);
      if (!c) return fail(res, 404, 'Resource not found');
      if (req.method === 'DELETE') connections.delete(id);
      if (req.method === 'PATCH') Object.assign(c, { connection_name: body.connection_name, user_name: body.user_name });
      return send(res, 200, { data: c });
    }
    return fail(res, 404, 'Resource not found');
  });
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    numbers,
    connections,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

/** Zadarma's signature of a request: base64 of the hexadecimal HMAC-SHA1 of path, parameters and their MD5. */
export function zadarmaSign(path, params, secret) {
  const md5 = createHash('md5').update(params).digest('hex');
  const hmac = createHmac('sha1', secret).update(path + params + md5).digest('hex');
  return Buffer.from(hmac).toString('base64');
}

/** Starts the fake Zadarma; `{ base, requests, numbers, redirection, close }`. */
export async function startFakeZadarma() {
  const requests = [];
  const numbers = new Map(ZADARMA_NUMBERS.map((n) => [n.number, { ...n }]));
  const redirection = { status: 'on', condition: 'always', destination: 'phone', destination_value: '40700000001' };
  const server = await listen((req, res, raw) => {
    const url = new URL(req.url, 'http://x');
    const path = url.pathname;
    const sent = req.method === 'GET' ? url.search.slice(1) : raw;
    requests.push({ method: req.method, path, params: sent });
    if (req.headers.authorization !== `${ZADARMA_KEY}:${zadarmaSign(path, sent, ZADARMA_SECRET)}`)
      return send(res, 401, { status: 'error', message: 'Not authorized' });
    const p = new URLSearchParams(sent);
    const ok = (v) => send(res, 200, { status: 'success', ...v });
    if (path === '/v1/info/balance/') return ok({ balance: 15.5, currency: 'EUR' });
    if (path === '/v1/sip/') return ok({ sips: [{ id: Number(ZADARMA_LOGIN), display_name: 'Vortell' }] });
    if (path === '/v1/direct_numbers/') return ok({ info: [...numbers.values()].map((n) => ({ ...n, status: 'on' })) });
    if (path === '/v1/direct_numbers/set_sip_id/') {
      const n = numbers.get(p.get('number'));
      if (!n) return send(res, 200, { status: 'error', message: 'Number not found' });
      n.sip = p.get('sip_id');
      n.sip_name = '';
      return ok({});
    }
    if (path === '/v1/sip/redirection/' && req.method === 'GET') return ok({ info: [{ sip_id: Number(p.get('id')), ...redirection }] });
    if (path === '/v1/sip/redirection/') {
      if (p.has('status')) redirection.status = p.get('status');
      else Object.assign(redirection, { destination: p.get('type'), destination_value: p.get('number'), condition: p.get('condition') });
      return ok({});
    }
    return send(res, 404, { status: 'error', message: 'Method not found' });
  });
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    numbers,
    redirection,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
