// A fake of OpenAI's endpoints on 127.0.0.1 for the browser tests of the real application (reached
// through the test-mode override VORTELL_TEST_PROVIDER_BASE="openai=<base>").
import { createServer } from 'node:http';

/**
 * The model list, a fixed transcript for every uploaded recording, speech as 24 kHz 16-bit PCM (a
 * short tone) and a streamed reply of the language model. What each endpoint was asked is kept.
 */
export async function startFakeOpenAi({ transcript, reply }) {
  const asked = { transcriptions: 0, speech: [], replies: [] };
  const tone = Buffer.alloc(24000);
  for (let i = 0; i < tone.length / 2; i++) tone.writeInt16LE(Math.round(6000 * Math.sin((2 * Math.PI * 440 * i) / 24000)), i * 2);
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split('?')[0];
      const send = (status, type, data) => {
        res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(data) });
        res.end(data);
      };
      if (req.method === 'GET' && path.endsWith('/models')) {
        const ids = ['gpt-6-luna', 'gpt-4o-transcribe', 'gpt-4o-mini-tts'];
        return send(200, 'application/json', JSON.stringify({ object: 'list', data: ids.map((id) => ({ id, object: 'model' })) }));
      }
      if (path.endsWith('/audio/transcriptions')) {
        asked.transcriptions += 1;
        return send(200, 'application/json', JSON.stringify({ text: transcript }));
      }
      if (path.endsWith('/audio/speech')) {
        asked.speech.push(JSON.parse(body.toString()).input);
        return send(200, 'application/octet-stream', tone);
      }
      if (path.endsWith('/responses')) {
        asked.replies.push(JSON.parse(body.toString()));
        const events = [
          { type: 'response.output_text.delta', item_id: 'msg_1', delta: reply },
          { type: 'response.completed', response: { usage: { input_tokens: 50, output_tokens: 20 } } },
        ];
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        return res.end(events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join(''));
      }
      send(404, 'application/json', '{"error":{"message":"not here"}}');
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, asked, close: () => new Promise((ok) => server.close(ok)) };
}

/** A streamed chat completion of one `delta`, ended with `finish`. */
export function chatStream(delta, finish) {
  const chunk = (d, f) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: d, finish_reason: f }] })}\n\n`;
  return chunk(delta, null) + chunk({}, finish) + 'data: [DONE]\n\n';
}

/**
 * An OpenAI-compatible chat model on 127.0.0.1, for the owner's local-model endpoint: `answer`
 * gives the streamed reply (see `chatStream`) to each chat request; a request that is not JSON
 * (the model list, say) gets an empty list. Resolves to the listening server.
 */
export function startChatModel(answer) {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let r;
      try {
        r = JSON.parse(body);
      } catch {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"object":"list","data":[]}');
        return;
      }
      const out = answer(r);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(out);
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

/**
 * A new agent's draft whose three stages run on this fake (model names it lists), with a fixed
 * greeting and nothing that adds sounds or turns of its own (fillers, typing sound, caller memory,
 * place lookup), so what a test hears and sees is only the fake's answers.
 */
export async function fakeOpenAiAgentDraft(target, { name, greeting }) {
  const draft = await target.command('agent_blank', { name });
  draft.stt = { kind: 'cloud', provider: 'openai', model: 'gpt-4o-transcribe', voice: null };
  draft.llm = { kind: 'cloud', provider: 'openai', model: 'gpt-6-luna', voice: null };
  draft.tts = { kind: 'cloud', provider: 'openai', model: 'gpt-4o-mini-tts', voice: 'alloy' };
  draft.language = 'ro-RO';
  draft.first_message = greeting;
  draft.advanced.opening = 'fixed';
  draft.advanced.place_lookup = false;
  draft.advanced.caller_memory.enabled = false;
  draft.advanced.conversation.typing_sound = false;
  draft.advanced.conversation.fillers_for_replies = false;
  draft.advanced.conversation.fillers_for_tools = false;
  return draft;
}

/** Whether a chat request is the after-call work (its system prompt says so). */
export const isAfterCallRequest = (r) => (r.messages[0]?.content ?? '').includes('Lucrezi după încheierea unui apel');

/**
 * A chat model (see `startChatModel`) for a chat test whose call ends at once: its reply hangs up
 * when it may, its summary is fixed, and the after-call work gets `afterCall(request)`'s answer
 * (a stream of `chatStream`) or, given a text, that text as its decision.
 */
export function startAfterCallModel(afterCall) {
  return startChatModel((r) => {
    if (isAfterCallRequest(r)) return typeof afterCall === 'function' ? afterCall(r) : chatStream({ content: afterCall }, 'stop');
    const tools = (r.tools ?? []).map((t) => t.function.name);
    if (JSON.stringify(r).includes('rezumat') && !tools.length)
      return chatStream({ content: JSON.stringify({ rezumat: 'Întrebare despre program.', verdict: 'reusit', date: [] }) }, 'stop');
    if (r.messages.at(-1).role === 'tool') return chatStream({ content: 'La revedere!' }, 'stop');
    if (tools.includes('inchide_apelul'))
      return chatStream({ content: 'Suntem deschiși de la 9.', tool_calls: [{ index: 0, id: 'c1', type: 'function', function: { name: 'inchide_apelul', arguments: '{"motiv":"gata"}' } }] }, 'tool_calls');
    return chatStream({ content: 'Suntem deschiși de la 9.' }, 'stop');
  });
}

/** A chat test of the agent with one message; the call's id once its after-call run has finished. */
export async function chatTestWithRun(target, agentId, text, { until, limit }) {
  const started = await target.command('test_chat_start', { request: { agent_id: agentId, draft: null, speak: false, caller_number: null } });
  await target.command('test_chat_send', { session_id: started.session_id, text });
  await until('the after-call run', async () => {
    const run = (await target.command('call_get', { id: started.call_id })).after_call;
    return run && !['pending', 'running'].includes(run.status);
  }, limit);
  return started.call_id;
}

/**
 * OpenAI refusing every key, with `detail` as its message (the refusal a key test quotes), and an
 * OpenAI-compatible local server under /local/v1 whose one model is `model`. Resolves to
 * `{ base, localEndpoint, close }`.
 */
export async function startRefusingOpenAi({ detail, model }) {
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const local = req.url.startsWith('/local/');
      const body = local
        ? JSON.stringify({ object: 'list', data: [{ id: model, object: 'model' }] })
        : JSON.stringify({ error: { message: detail, type: 'invalid_request_error', code: 'invalid_api_key' } });
      res.writeHead(local ? 200 : 401, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
      res.end(body);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  const close = () =>
    new Promise((ok) => {
      server.close(ok);
      server.closeAllConnections();
    });
  return { base, localEndpoint: `${base}/local/v1`, close };
}
