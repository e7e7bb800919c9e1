// Fake cloud speech services on 127.0.0.1 for the browser tests of the real application: one HTTP
// server, one path prefix per provider (`${base}/deepgram`, `${base}/gemini`, ...), each answering
// in its service's wire format: key checks, model and voice lists, and synthesis as raw 16-bit PCM
// or as server-sent events with Base64 audio. A request without the expected key gets a 401.
import { createServer } from 'node:http';

/** The keys the tests save, by provider id (each passes the page's format check). */
export const SPEECH_KEYS = {
  deepgram: 'dgtest0123456789abcdefgh',
  elevenlabs: 'sk_test0123456789abcdefgh',
  gemini: 'AIzaTestGeminiKey0123456789',
  cartesia: 'sk_car_test0123456789abcdef',
  azure_speech: 'aztest0123456789abcdefgh',
  rime: 'rimetest0123456789abcdefg',
  sarvam: 'sarvamtest0123456789abcd',
};

/** 0.4 s of a 440 Hz tone as little-endian 16-bit PCM. */
function tone(rate) {
  const n = Math.round(rate * 0.4);
  const b = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  return b;
}

const json = (res, status, value) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
};

/** Raw PCM in pieces of odd sizes, so samples straddle the network chunks. */
async function sendPcm(res, pcm) {
  res.writeHead(200, { 'content-type': 'audio/L16' });
  for (let at = 0, k = 0; at < pcm.length; k++) {
    const size = [1001, 3, 2048, 7][k % 4];
    res.write(pcm.subarray(at, at + size));
    at += size;
    await new Promise((ok) => setTimeout(ok, 2));
  }
  res.end();
}

async function sendEvents(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const e of events) {
    res.write(e);
    await new Promise((ok) => setTimeout(ok, 2));
  }
  res.end();
}

/** Base64 pieces of the audio, of odd byte counts. */
function pieces(pcm) {
  const out = [];
  for (let at = 0, k = 0; at < pcm.length; k++) {
    const size = [999, 5, 3001][k % 3];
    out.push(pcm.subarray(at, at + size).toString('base64'));
    at += size;
  }
  return out;
}

const header = (req, name) => req.headers[name.toLowerCase()] ?? '';

/** The key check of each service: which header carries the key, and how. */
const KEY_OK = {
  deepgram: (req) => header(req, 'authorization') === `Token ${SPEECH_KEYS.deepgram}`,
  elevenlabs: (req) => header(req, 'xi-api-key') === SPEECH_KEYS.elevenlabs,
  gemini: (req) => header(req, 'x-goog-api-key') === SPEECH_KEYS.gemini,
  cartesia: (req) => header(req, 'authorization') === `Bearer ${SPEECH_KEYS.cartesia}` && header(req, 'cartesia-version') !== '',
  azure_speech: (req) => header(req, 'ocp-apim-subscription-key') === SPEECH_KEYS.azure_speech,
  rime: (req) => header(req, 'authorization') === `Bearer ${SPEECH_KEYS.rime}`,
  sarvam: (req) => header(req, 'api-subscription-key') === SPEECH_KEYS.sarvam,
};

async function route(provider, path, url, req, body, res) {
  const publicRime = provider === 'rime' && path === '/data/voices/voice_details.json';
  if (!publicRime && !KEY_OK[provider](req)) return json(res, 401, { error: { message: 'invalid api key' } });
  const q = url.searchParams;
  switch (provider) {
    case 'deepgram':
      if (path === '/v1/projects') return json(res, 200, { projects: [{ project_id: 'p1', name: 'Test' }] });
      if (path === '/v1/models')
        return json(res, 200, {
          stt: [{ canonical_name: 'nova-3', languages: ['en', 'ro'] }],
          tts: [{ name: 'thalia', canonical_name: 'aura-2-thalia-en', languages: ['en'], metadata: { tags: ['feminine'] } }],
        });
      if (path === '/v1/speak') return sendPcm(res, tone(Number(q.get('sample_rate'))));
      break;
    case 'elevenlabs':
      if (path === '/v1/models') return json(res, 200, [{ model_id: 'eleven_flash_v2_5', name: 'Flash v2.5', languages: [{ language_id: 'ro' }] }]);
      if (path === '/v2/voices') return json(res, 200, { voices: [{ voice_id: 'rachel01', name: 'Rachel', labels: { gender: 'female', language: 'ro' } }], has_more: false });
      if (path.startsWith('/v1/text-to-speech/') && path.endsWith('/stream')) return sendPcm(res, tone(Number(q.get('output_format').slice(4))));
      break;
    case 'gemini':
      if (path === '/models') return json(res, 200, { models: [{ name: 'models/gemini-3.5-flash-lite', displayName: 'Gemini 3.5 Flash Lite', supportedGenerationMethods: ['generateContent'] }] });
      if (path === '/voices') return json(res, 200, { voices: [] });
      if (path === '/interactions') {
        const rate = JSON.parse(body).response_format.sample_rate;
        const events = pieces(tone(rate)).map((data) => `event: step.delta\ndata: ${JSON.stringify({ event_type: 'step.delta', delta: { type: 'audio', data } })}\n\n`);
        return sendEvents(res, [...events, 'data: [DONE]\n\n']);
      }
      break;
    case 'cartesia':
      if (path === '/voices') return json(res, 200, { data: [{ id: 'cv-corina', name: 'Corina', gender: 'feminine', language: 'ro' }], has_more: false });
      if (path === '/tts/sse') {
        const rate = JSON.parse(body).output_format.sample_rate;
        const events = pieces(tone(rate)).map((data) => `event: chunk\ndata: ${JSON.stringify({ type: 'chunk', data, done: false })}\n\n`);
        return sendEvents(res, [...events, `data: ${JSON.stringify({ type: 'done', done: true })}\n\n`]);
      }
      break;
    case 'azure_speech':
      if (path === '/cognitiveservices/voices/list')
        return json(res, 200, [
          { ShortName: 'ro-RO-AlinaNeural', Locale: 'ro-RO', LocalName: 'Alina', Gender: 'Female' },
          { ShortName: 'en-US-AvaNeural', Locale: 'en-US', LocalName: 'Ava', Gender: 'Female' },
        ]);
      if (path === '/cognitiveservices/v1') {
        const rate = { 'raw-8khz-16bit-mono-pcm': 8000, 'raw-16khz-16bit-mono-pcm': 16000, 'raw-24khz-16bit-mono-pcm': 24000 }[header(req, 'x-microsoft-outputformat')] ?? 24000;
        return sendPcm(res, tone(rate));
      }
      break;
    case 'rime':
      if (publicRime) return json(res, 200, [{ speaker: 'astra', modelId: 'coda', lang: 'eng', gender: 'female', flagship: true }]);
      if (path === '/' && req.method === 'POST') return sendPcm(res, tone(JSON.parse(body).samplingRate));
      break;
    case 'sarvam':
      if (path === '/text-to-speech/stream') return sendPcm(res, tone(JSON.parse(body).speech_sample_rate));
      break;
  }
  return json(res, 404, { error: { message: `no ${req.method} ${path} at the fake ${provider}` } });
}

/** Starts the fake services; `bases` maps each provider id to its base address. */
export async function startFakeSpeech() {
  const calls = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const [, provider, ...rest] = url.pathname.split('/');
      const path = `/${rest.join('/')}`;
      calls.push({ provider, method: req.method, path });
      if (!KEY_OK[provider]) return json(res, 404, { error: { message: 'no such service' } });
      route(provider, path, url, req, Buffer.concat(chunks).toString('utf8'), res).catch((e) => {
        if (!res.headersSent) json(res, 500, { error: { message: String(e) } });
        else res.destroy();
      });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  const bases = Object.fromEntries(Object.keys(SPEECH_KEYS).map((id) => [id, `${base}/${id}`]));
  return {
    bases,
    calls,
    /** The value of VORTELL_TEST_PROVIDER_BASE that points every provider here. */
    override: Object.entries(bases).map(([id, url]) => `${id}=${url}`).join(','),
    close: () => new Promise((ok) => server.close(ok)),
  };
}
