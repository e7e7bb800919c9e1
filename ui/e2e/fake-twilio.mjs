// A fake Twilio REST service on 127.0.0.1 for the browser tests of the real application (reached
// through the test-mode address override "twilio=..."): the account check with HTTP Basic
// credentials, the account's incoming numbers (one page), reading a number and updating its voice
// configuration. Requests without the account's credentials get Twilio's 401.
import { createServer } from 'node:http';

export const TWILIO_SID = 'AC0123456789abcdef0123456789abcdef';
export const TWILIO_TOKEN = 'e2e-twilio-auth-token-0123';
export const TWILIO_NAME = 'Vortell E2E';

/** The account's numbers as Twilio lists them. */
export const TWILIO_NUMBERS = [
  { sid: 'PN00000000000000000000000000000001', phone_number: '+40312345601', friendly_name: 'Front desk', voice_url: 'https://old.example.com/voice' },
  { sid: 'PN00000000000000000000000000000002', phone_number: '+40312345602', friendly_name: '(031) 234-5602', voice_url: '' },
];

const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
};

/** Starts the fake; `{ base, requests, close }`. `requests` lists every request with its form. */
export async function startFakeTwilio() {
  const requests = [];
  const numbers = new Map(TWILIO_NUMBERS.map((n) => [n.sid, { ...n, account_sid: TWILIO_SID, voice_method: 'POST', status_callback: '', status_callback_method: 'POST' }]));
  const expected = 'Basic ' + Buffer.from(`${TWILIO_SID}:${TWILIO_TOKEN}`).toString('base64');
  const account = `/2010-04-01/Accounts/${TWILIO_SID}`;
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const path = req.url.split('?')[0];
      requests.push({ method: req.method, path, form: Object.fromEntries(new URLSearchParams(body)) });
      if (req.headers.authorization !== expected) return json(res, 401, { code: 20003, message: 'Authenticate', status: 401 });
      if (req.method === 'GET' && path === `${account}.json`) return json(res, 200, { sid: TWILIO_SID, friendly_name: TWILIO_NAME, status: 'active' });
      if (req.method === 'GET' && path === `${account}/IncomingPhoneNumbers.json`) {
        return json(res, 200, { incoming_phone_numbers: [...numbers.values()], next_page_uri: null });
      }
      const one = path.match(new RegExp(`^${account}/IncomingPhoneNumbers/(PN\\w+)\\.json$`));
      const number = one && numbers.get(one[1]);
      if (!number) return json(res, 404, { code: 20404, message: 'The requested resource was not found', status: 404 });
      if (req.method === 'POST') {
        const form = new URLSearchParams(body);
        for (const [key, field] of [['VoiceUrl', 'voice_url'], ['VoiceMethod', 'voice_method'], ['StatusCallback', 'status_callback'], ['StatusCallbackMethod', 'status_callback_method']]) {
          if (form.has(key)) number[field] = form.get(key);
        }
      }
      return json(res, 200, number);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
