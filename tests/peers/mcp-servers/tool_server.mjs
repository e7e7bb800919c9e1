// A tool server for the transport tests, built on the real MCP SDK, on the loopback (start it with
// `node --import loopback.mjs tool_server.mjs <mode>` and PORT=0; loopback.mjs announces the port).
//
//   node tool_server.mjs streamableHttp   Streamable HTTP on /mcp, answers as JSON bodies: the
//                                         POST of a call gets its headers only once the call is
//                                         done; the standing GET stream is offered
//   node tool_server.mjs sse              the older HTTP+SSE transport: GET /sse, POST /messages
//   node tool_server.mjs stdio            over its standard input and output (no HTTP at all)
//
// Tools: "echo" (answers "ecou"), "hold" (answers "gata" after HOLD_MS, 3000 by default), "never"
// (never answers). Its tool list says it can change ("listChanged"). With HANG_LIST=1 it never
// answers "tools/list". With BIG_TOOL_BYTES=n it also has a tool "big" whose description is n
// bytes long.
//
// What the tests do to it, by POST:
//   /admin/add-tool?name=x   adds tool x to every session (and later ones): each session is told
//                            "notifications/tools/list_changed"
//   /admin/close-streams     ends every event stream it holds open (the sessions stay known)
//   /admin/down, /admin/up   from "down" on, every MCP request is answered 503, until "up"
//   /admin/hold-lists        from then on (Streamable HTTP) "tools/list" is counted and held...
//   /admin/release-lists     ...until this answers every held one and stops holding
// GET /admin/stats answers {"sessions": n, "standing": n, "lists": n}: the standing GET streams
// opened so far, each counted once the server can write to it, and the "tools/list" requests.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { randomUUID } from 'node:crypto';

const mode = process.argv[2];
const holdMs = Number(process.env.HOLD_MS || 3000);
const added = [];
const servers = new Set();
const streams = new Set();
const transports = new Map();
let standing = 0;
let lists = 0;
let down = false;
let holdLists = false;
const heldLists = [];
const bigToolBytes = Number(process.env.BIG_TOOL_BYTES || 0);

function addTool(server, name) {
  server.registerTool(name, { description: `Unealta ${name}.` }, async () => ({ content: [{ type: 'text', text: `${name} a răspuns` }] }));
}

function newServer() {
  const server = new McpServer({ name: 'vortell-tool-server', version: '1.0.0' }, { capabilities: { tools: { listChanged: true } } });
  server.registerTool('echo', { description: 'Răspunde „ecou”.' }, async () => ({ content: [{ type: 'text', text: 'ecou' }] }));
  server.registerTool('hold', { description: 'Răspunde după o vreme.' }, async () => {
    await new Promise((resolve) => setTimeout(resolve, holdMs));
    return { content: [{ type: 'text', text: 'gata' }] };
  });
  server.registerTool('never', { description: 'Nu răspunde niciodată.' }, () => new Promise(() => {}));
  for (const name of added) addTool(server, name);
  if (bigToolBytes) {
    server.registerTool('big', { description: 'd'.repeat(bigToolBytes) }, async () => ({ content: [{ type: 'text', text: 'mare' }] }));
  }
  if (process.env.HANG_LIST === '1') server.server.setRequestHandler(ListToolsRequestSchema, () => new Promise(() => {}));
  servers.add(server);
  return server;
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString();
  return text ? JSON.parse(text) : undefined;
}

function keep(res) {
  streams.add(res);
  res.on('close', () => streams.delete(res));
}

async function streamable(req, res, url) {
  if (url.pathname !== '/mcp') return false;
  const sid = req.headers['mcp-session-id'];
  if (req.method === 'POST') {
    const message = await body(req);
    if (message?.method === 'tools/list') {
      lists += 1;
      if (holdLists) await new Promise((resolve) => heldLists.push(resolve));
    }
    let transport = sid && transports.get(sid);
    if (!transport) {
      if (sid) {
        res.writeHead(404).end();
        return true;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, message);
    return true;
  }
  const transport = sid && transports.get(sid);
  if (!transport) {
    res.writeHead(sid ? 404 : 400).end();
    return true;
  }
  if (req.method === 'GET') {
    keep(res);
    // Counted when its headers go out: the transport has registered the stream by then.
    const writeHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
      if (status === 200) standing += 1;
      return writeHead.call(this, status, ...rest);
    };
  }
  await transport.handleRequest(req, res);
  return true;
}

async function sse(req, res, url) {
  if (req.method === 'GET' && url.pathname === '/sse') {
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    keep(res);
    await newServer().connect(transport);
    return true;
  }
  if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = transports.get(url.searchParams.get('sessionId'));
    if (!transport) {
      res.writeHead(404).end();
      return true;
    }
    await transport.handlePostMessage(req, res, await body(req));
    return true;
  }
  return false;
}

if (mode === 'stdio') {
  await newServer().connect(new StdioServerTransport());
}

const app = mode === 'stdio' ? null : http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  try {
    if (url.pathname === '/admin/add-tool' && req.method === 'POST') {
      const name = url.searchParams.get('name');
      added.push(name);
      for (const server of servers) addTool(server, name);
      res.writeHead(204).end();
    } else if (url.pathname === '/admin/close-streams' && req.method === 'POST') {
      for (const s of streams) s.end();
      res.writeHead(204).end();
    } else if (url.pathname === '/admin/hold-lists' && req.method === 'POST') {
      holdLists = true;
      res.writeHead(204).end();
    } else if (url.pathname === '/admin/release-lists' && req.method === 'POST') {
      holdLists = false;
      for (const release of heldLists.splice(0)) release();
      res.writeHead(204).end();
    } else if ((url.pathname === '/admin/down' || url.pathname === '/admin/up') && req.method === 'POST') {
      down = url.pathname === '/admin/down';
      res.writeHead(204).end();
    } else if (down) {
      res.writeHead(503).end();
    } else if (url.pathname === '/admin/stats') {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ sessions: transports.size, standing, lists }));
    } else if (!(await (mode === 'sse' ? sse : streamable)(req, res, url))) {
      res.writeHead(404).end();
    }
  } catch (e) {
    console.error(e);
    if (!res.headersSent) res.writeHead(500).end();
  }
});
app?.listen(Number(process.env.PORT || 0));
