// A fake ChatGPT account service and language-model service on 127.0.0.1 for the browser tests of
// the real application, reached through its test-mode addresses ("chatgpt_auth" and "chatgpt"):
// the authorisation page answers at once with a redirect back to the application's loopback
// listener (as the real page does once the owner agrees), the token endpoint exchanges the code
// for tokens and an identity token signed with a real RSA key, the key set, discovery and
// revocation answer as the service does, "/models" lists one model and "/responses" streams a
// short reply.
import { createServer } from 'node:http';
import { generateKeyPairSync, sign } from 'node:crypto';

export const REPLY_TEXT = 'Bună ziua, cu ce vă pot ajuta?';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

export async function startFakeChatGpt({ email = 'ana@example.com', plan = 'plus' } = {}) {
  const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: 'jwk' }), use: 'sig', kid: 'k1' };
  const calls = [];
  let nonce = '';
  let issued = 0;
  let base = '';
  const idToken = (clientId) => {
    const now = Math.floor(Date.now() / 1000);
    const header = b64url(JSON.stringify({ alg: 'RS256', kid: 'k1', typ: 'JWT' }));
    const claims = b64url(
      JSON.stringify({
        iss: base,
        aud: clientId,
        sub: 'user-ana',
        email,
        exp: now + 3600,
        iat: now,
        nonce,
        'https://api.openai.com/auth': { chatgpt_plan_type: plan },
      }),
    );
    return `${header}.${claims}.${b64url(sign('sha256', Buffer.from(`${header}.${claims}`), privateKey))}`;
  };
  const json = (res, status, value) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, base);
      calls.push({ method: req.method, path: url.pathname, headers: req.headers, body });
      if (url.pathname === '/api/accounts/authorize') {
        nonce = url.searchParams.get('nonce') ?? '';
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('code', 'the-code');
        back.searchParams.set('state', url.searchParams.get('state') ?? '');
        back.searchParams.set('client_id', 'client-ana');
        back.searchParams.set('scope', url.searchParams.get('scope') ?? '');
        res.writeHead(302, { location: back.toString() });
        return res.end();
      }
      if (url.pathname === '/api/accounts/oauth/token') {
        const form = new URLSearchParams(body);
        issued += 1;
        const out = {
          access_token: `at-${issued}`,
          refresh_token: `rt-${issued}`,
          expires_in: 3600,
          scope: 'openid profile email offline_access resource.invoke chatgpt.tokens.use.direct',
        };
        if (form.get('grant_type') === 'authorization_code') out.id_token = idToken(form.get('client_id'));
        return json(res, 200, out);
      }
      if (url.pathname === '/.well-known/jwks.json') return json(res, 200, { keys: [jwk] });
      if (url.pathname === '/.well-known/openid-configuration') return json(res, 200, { issuer: base });
      if (url.pathname === '/api/accounts/oauth/revoke') return json(res, 200, {});
      if (url.pathname === '/models') {
        return json(res, 200, {
          models: [{ slug: 'gpt-6-luna', display_name: 'GPT-6 Luna', visibility: 'list', supported_reasoning_levels: [{ effort: 'low' }] }],
        });
      }
      if (url.pathname === '/responses') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        const ev = (v) => `event: ${v.type}\ndata: ${JSON.stringify(v)}\n\n`;
        res.write(ev({ type: 'response.created', response: { id: 'r1' } }));
        res.write(ev({ type: 'response.output_text.delta', delta: REPLY_TEXT }));
        res.end(ev({ type: 'response.completed', response: { id: 'r1', usage: { input_tokens: 9, output_tokens: 7 } } }));
        return;
      }
      json(res, 404, {});
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    calls,
    override: `chatgpt_auth=${base},chatgpt=${base}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}
