// The data of a real office, for the tests that walk every screen with it: 20 agents (one named
// with 72 characters and no space, one with the 80 characters a name may have: spaces, diacritics
// and an emoji), 240 calls over a month from 60 callers (some named, one with a very long name, one
// whose From is 1,500 characters and one of 300 digits; the newest carries a word of 1,000 characters in every text it shows), 47 documents in folders (one
// with a long name; one document says the long word), 4 of them web pages whose download failed, 4 switched-off SIP trunks with 28
// numbers (some assigned to the long-named agent, one to the 80-character one), 3 tool servers (the
// long-named agent uses two: one that refuses, and npm's reference server over stdio, connected,
// with its tools listed) and one pricing rate; one document holds two tables of 10 columns and two
// code blocks wider than its preview. Wherever a user pastes something whole (a tool
// server's address, headers, command and name, a connection's label and SIP address, an HTTP
// tool's address, the webhooks, the public address, a model's name) one of them holds a token
// without a break opportunity (TOKEN, LONG_LABEL, LONG_SERVER). Everything but the calls goes in through the
// application's own commands; the calls are written with the sqlite3 CLI while it is stopped (as
// calls-target.mjs does), then it starts again. The real application only.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { addIdleTrunk, bridgeClient, launchApp, realTarget, until } from './harness.mjs';
import { makeWav } from './fake-calls.mjs';
import { seedSql } from './calls-target.mjs';

/** 72 characters, no space: the longest single word an office has typed as a name so far. */
export const LONG_AGENT = 'AsistentVirtualPentruProgramariConsultatiiAnalizeSiInformatiiPacientiABC';
export const LONG_FOLDER = 'Prețuri și servicii pentru toate punctele de lucru din București și Ilfov';
export const LONG_CALLER = 'Alexandra-Maria-Ecaterina Constantinescu-Dumitrescu-Vasilescu';
/**
 * Callers whose From is no telephone number, as a SIP peer may send it: 1,500 characters of words
 * (a switchboard's display name said over and over), and 300 digits with nothing to break at.
 */
export const CALLER_1500 = 'Centrala telefonică a Spitalului Clinic Județean de Urgență Sfântul Pantelimon, secția de primiri urgențe; '.repeat(15).slice(0, 1500);
export const CALLER_300 = Array.from({ length: 300 }, (_, i) => String((i * 7 + 3) % 10)).join('');
/** Two calls of the 1,500-character caller (its history has more than one) and one of the 300 digits. */
export const CALLER_1500_CALLS = ['c004abcd', 'c064abcd'];
export const CALLER_300_CALL = 'c005abcd';
/**
 * The longest name an agent may have: 80 characters, with spaces, diacritics, capitals and an
 * emoji; drawn on one line it is wider than a dialog's body.
 */
export const NAME_80 = 'Maternitatea MOMWELL Ilfov 🩺 Programări, Ecografii, Rezultate și Mesaje Medicale';
/**
 * One word of 1,000 characters, without a hyphen or a space: a code spelled out letter by letter
 * or a pasted link as a recogniser writes it down.
 */
export const LONG_WORD = `CodulProgramării${'ABCDEFGHJKLMNPQRSTUVWXYZăîșț0123456789'.repeat(27)}`.slice(0, 1000);
/**
 * What users paste whole: 200 letters and digits with nothing to break at (no space, hyphen, slash
 * or dot), as an access token, a key or a session id is. Wider than the content area at 1920 px.
 */
export const TOKEN = 'Qm4Zx7Lp2Wk8Rj5Hn3Ys6Bd1Fc0Gt'.repeat(7).slice(0, 200);
/** A connection's label of one word: 60 characters, wider than its row at 1024 px. */
export const LONG_LABEL = 'CentralaTelefonicaSediulCentralPiataVictorieiEtajulPatruRecepție'.slice(0, 60);
/** A tool server's name of one word, as long as a name may be (60 characters). */
export const LONG_SERVER = 'InstrumenteleCliniciiPentruProgramariOnlineSiRezultateAnalize'.slice(0, 60);
/** The address of the tool server the long-named agent uses: a token in its path (the part shown). */
export const TOKEN_URL = `http://127.0.0.1:9/mcp/${TOKEN}/v2`;
/** npm's reference tool server (scripts/bootstrap installs it): the office's connected one runs it over stdio. */
export const EVERYTHING = resolve(fileURLToPath(new URL('.', import.meta.url)), '..', '..', 'tests', 'peers', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
/** The name of the connected tool server. */
export const TOOL_SERVER = 'Programări (test)';
/**
 * A price list of 10 columns and 8 rows of ordinary words: wider than a document's preview at the
 * window's smallest size, so it scrolls inside its own box.
 */
export const WIDE_TABLE = [
  '| Serviciu | Medic | Luni | Marți | Miercuri | Joi | Vineri | Sâmbătă | Preț | Observații |',
  '| --- | --- | --- | --- | --- | --- | --- | --- | ---: | --- |',
  ...['Consultație cardiologie', 'Ecografie abdominală', 'Analize de sânge', 'Consultație pediatrie', 'Radiografie pulmonară', 'Control stomatologic', 'Vaccinare antigripală', 'Consultație dermatologie'].map(
    (service, i) => `| ${service} | Dr. ${['Popescu', 'Ionescu', 'Georgescu', 'Dumitrescu'][i % 4]} Ana-Maria | 9:00–13:00 | 14:00–18:00 | 9:00–13:00 | închis | 8:00–12:00 | doar cu programare | ${150 + i * 25} lei | se aduce trimiterea de la medicul de familie |`,
  ),
].join('\n');
/** The newest call: it keeps a recording, belongs to the long-named agent and carries the long word. */
export const OFFICE_CALL = 'c000abcd';
/** An ordinary call of a caller with a number: two plain turns, a summary of one line. */
export const ORDINARY_CALL = 'c002abcd';

/**
 * The parts of the office's screens whose every focus ring the browser and the window tests
 * measure on the screen (ring-pixels.mjs), in both themes: where a part around a control clips
 * its ring (a clamped title), a neighbour paints over it (an entry beside the active one, buttons
 * side by side, a row above the next one), or a dimmed control keeps its stop; and one of each
 * kind of control a keyboard user reaches otherwise: a menu's entries, a tab of the sections, a
 * chart's columns with their tooltip, a grid's cursor cell. Each
 * `{ what, route, ready, part, open, cycle, arrows, menu, zooms }`: `route` is drawn once `ready`
 * is; `open`, when given, is a page script's body (awaited) that shows the part; `part` selects
 * it (its last match is walked with Tab and Shift+Tab); `cycle` for a dialog; `arrows`, the items
 * of a composite in it walked with an arrow key from the one `from` selects (`arrowFaults`);
 * `menu`, a menu's trigger, the menu opened from the keyboard and its entries walked
 * (`menuFaults`), in place of a part; `zooms`, when given, the only zooms it is walked at (the
 * agent's tools, where the fault was at 200 %; the window test walks the tool server at 100 % in
 * a walk of its own). The same scripts run in Chromium and in the window's WebKit
 * (`ringPartFaults`).
 */
export function ringParts(office) {
  const agent = office.agents[0].id;
  return [
    { what: 'the main menu, its active entry below another', route: '#/calls', ready: 'main.content tbody tr', part: 'nav.nav' },
    // The caller's other calls are counted after the call is drawn: its header is walked once
    // their line (with its "See all" link, a stop between the number and the actions) is in.
    {
      what: "a phone call's title, the caller's number in it",
      route: `#/calls/${ORDINARY_CALL}`,
      ready: 'main.content .page-header:has(h1 .number-control):has(a[href^="#/calls?caller="])',
      part: 'main.content .page-header',
    },
    { what: '"New agent" beside "More options"', route: '#/agents', ready: '.split-btn', part: 'main.content .page-header' },
    { what: '"Insert variable" beside "How it looks now"', route: `#/agents/${agent}`, ready: '#agent-prompt', part: 'main.content .card:has(#agent-prompt) .card-actions' },
    { what: '"Add provider" and what stands beside it', route: '#/providers', ready: 'main.content .empty, main.content .provider-card', part: 'main.content .page-header, main.content .empty-actions' },
    { what: "the agent's tools", route: `#/agents/${agent}?tab=tools`, ready: '.mcp-block[data-attached]', part: 'main.content [role="tabpanel"]', zooms: [2] },
    // The settings are walked once every section above the rates is in (they move what follows).
    {
      what: 'a pricing rate above the buttons under it',
      route: '#/settings',
      ready: 'body:has(#settings-pricing [data-price-row]):has([data-testid="server-status"] .dot):has([data-testid="mcp-section"] .mcp-row)',
      part: '#settings-pricing',
    },
    // Its weekly schedule, dimmed and no stop with "Answer 24/7" on; a stop taller than the room
    // between the dialog's head and footer at 200 % with it off; and with it off, at each zoom,
    // the schedule's stops with the grid's cursor cell, on the cells around the one it starts on
    // (some on, some off).
    ...[
      { on: true, part: '[role="dialog"]', cycle: true },
      { on: false, part: '[role="dialog"]', cycle: true, zooms: [2] },
      { on: false, what: "the schedule's grid and its cursor", part: '[role="dialog"] .schedule-editor', arrows: { from: '.schedule-grid', key: 'ArrowRight', limit: 3 } },
    ].map(({ on, what, ...walk }) => ({
      what: what ?? `the number editor with "Answer 24/7" ${on ? 'on' : 'off'}`,
      route: '#/numbers',
      ready: '.conn-row',
      // The editor is walked once its agents are in: their list is a stop only from then on (on a
      // busy machine it came in the middle of a walk).
      open: `document.querySelector('main.content button.number-open').click();
        const always = () => document.querySelector('[role="dialog"] .schedule-always [role="switch"]');
        for (let i = 0; i < 400 && !always(); i++) await new Promise((ok) => setTimeout(ok, 25));
        for (let i = 0; i < 800 && document.querySelector('[role="dialog"] #number-agent')?.disabled !== false; i++) await new Promise((ok) => setTimeout(ok, 25));
        if (always().getAttribute('aria-checked') !== '${on}') always().click();
        for (let i = 0; i < 400 && !document.querySelector('[role="dialog"] .schedule-grid${on ? '.disabled' : ':not(.disabled)'}'); i++) await new Promise((ok) => setTimeout(ok, 25));
        await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        return true;`,
      ...walk,
    })),
    { what: "the agent editor's section tabs", route: `#/agents/${agent}`, ready: '[data-testid="test-panel"]', part: 'main.content .agent-page > [role="tablist"]' },
    // The chart's one stop, after the period and the expand button, then its columns from the
    // last one leftwards past the middle, where the tooltip goes from their left to their right
    // (its rings measured on the first few).
    {
      what: "the agent's statistics chart",
      route: `#/agents/${agent}?tab=stats`,
      ready: '.chart [data-bucket]',
      part: 'main.content .card:has(.chart)',
      arrows: { from: '.chart [data-bucket][tabindex="0"]', key: 'ArrowLeft', limit: 16, measure: 4 },
    },
    { what: "an agent's menu of actions (a danger entry among them)", route: '#/agents', ready: '.agent-card', menu: 'main.content .agent-card button[aria-haspopup="menu"]' },
    { what: "the knowledge base's menu of new things (entries with descriptions)", route: '#/knowledge', ready: '.kn-row', menu: 'main.content .page-actions button[aria-haspopup="menu"]' },
  ];
}

const AGENT_NAMES = [
  LONG_AGENT,
  'Recepție',
  'Programări cardiologie',
  'Vânzări',
  'Suport tehnic',
  'Laborator analize',
  'Radiologie și imagistică',
  'Pediatrie',
  'Stomatologie',
  'Facturare și plăți',
  'Reclamații',
  'Asistentă de noapte',
  'Dermatologie',
  'Oftalmologie',
  'Ortopedie',
  'Recepție Ilfov',
  'Recepție Pipera',
  'Analize la domiciliu',
  'Centru de vaccinare',
  NAME_80,
];
const TRUNKS = [
  { label: 'Centrala telefonică a sediului central din București', password: 'office-Trunk-1' },
  { label: 'Punct de lucru Ilfov', password: 'office-Trunk-2' },
  { label: 'Pipera', password: 'office-Trunk-3' },
  // A label of one word and a SIP address (user and host) with nothing to break at.
  { label: LONG_LABEL, password: 'office-Trunk-4', username: `u${TOKEN.slice(0, 80)}`, server: `${TOKEN.slice(0, 60).toLowerCase()}.sip.clinica-exemplu.ro` },
];
const FOLDERS = [LONG_FOLDER, 'Proceduri interne', 'Medici și program'];

const HOUR = 3_600_000;

/** 240 calls, newest first, one every three hours; the first is today's and the long agent's. */
function officeCalls(now, agents, trunks, recordingPath) {
  const callers = Array.from({ length: 60 }, (_, i) => `+4072${String(1_000_000 + i * 7919).padStart(7, '0')}`);
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  const newestAgo = Math.min(20 * 60_000, Math.max(1, Math.floor((now - midnight) / 2)));
  const names = [LONG_CALLER, 'Ion Popescu', 'Maria Ionescu', 'Andrei Georgescu'];
  const calls = [];
  for (let i = 0; i < 240; i++) {
    // The long-named agent answers every third call, so its name is on every screen of calls.
    const agent = i % 3 === 0 ? agents[0] : agents[1 + (i % (agents.length - 1))];
    const caller = i % 17 === 9 ? null : callers[i % callers.length];
    const test = caller === null;
    calls.push({
      id: `c${String(i).padStart(3, '0')}abcd`.slice(0, 8),
      agent_id: agent.id,
      agent_name: agent.name,
      source: test ? 'test_voice' : 'sip',
      from_number: caller,
      to_number: '+40310000000',
      trunk: test ? null : trunks[i % trunks.length],
      status: i % 11 === 3 ? 'transferred' : i % 13 === 7 ? 'error' : 'resolved',
      outcome: ['achieved', 'partial', 'not_achieved', null][i % 4],
      outcome_reason: i % 4 === 0 ? 'Programare făcută pentru consultația de cardiologie de joi dimineață' : null,
      mode: ['cloud', 'hybrid', 'local'][i % 3],
      started_at: now - newestAgo - i * 3 * HOUR,
      duration_ms: 35_000 + (i % 40) * 7000,
      cost_usd: i % 6 === 0 ? null : 0.004 * ((i % 50) + 1),
      recording_path: recordingPath,
      summary:
        i % 5 === 0
          ? `Apelantul a cerut lista de prețuri de la https://www.clinica-exemplu.ro/servicii/preturi/lista-completa-a-preturilor-pentru-toate-serviciile-medicale-${i}.html și o programare.`
          : `Apelul ${i}: clientul a întrebat de program și de prețurile analizelor.`,
      extracted: i < 60 && i % 15 < 4 ? [{ key: 'nume', label: 'Nume', value: names[i % 15] }] : [],
    });
  }
  Object.assign(calls[0], longWordCall());
  for (const i of [4, 64]) calls[i].from_number = CALLER_1500;
  calls[5].from_number = CALLER_300;
  return calls;
}

/**
 * What the newest call says: the long word in the caller's and the agent's turns, in a tool call's
 * arguments and result, in the summary, in the extracted fields (a value and a label), in the
 * verdict's reason and in the call's error.
 */
function longWordCall() {
  return {
    outcome: 'achieved',
    outcome_reason: `Codul confirmat: ${LONG_WORD}`,
    error: `Furnizorul de voce a răspuns: ${LONG_WORD}`,
    summary: `Apelantul a dictat codul ${LONG_WORD} și a cerut o programare.`,
    extracted: [
      { key: 'nume', label: 'Nume', value: LONG_CALLER },
      { key: 'cod', label: 'Codul dictat', value: LONG_WORD },
      { key: 'adresa', label: LONG_WORD, value: 'Strada Mihai Eminescu 12' },
    ],
    turns: [
      { role: 'agent', text: 'Bună ziua! Cu ce vă pot ajuta?', at_ms: 0 },
      { role: 'caller', text: `Am primit codul ${LONG_WORD} pentru programare.`, at_ms: 2400 },
      {
        role: 'tool',
        text: 'Caut programarea',
        at_ms: 4100,
        meta: { tool_name: 'cauta_programare', tool_args: JSON.stringify({ cod: LONG_WORD }), tool_result: `{"gasit":true,"cod":"${LONG_WORD}"}`, tool_ok: true },
      },
      { role: 'agent', text: `Am găsit programarea cu codul ${LONG_WORD}.`, at_ms: 6000 },
    ],
  };
}

/** Answers every request with 404: the web pages that could not be downloaded. */
async function startGoneSite() {
  const server = createServer((req, res) => {
    res.writeHead(404, { 'content-type': 'text/html' });
    res.end('<html><body>Not found</body></html>');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

/** Everything but the calls, through the running application's commands; the agents, as stored. */
async function seedThroughCommands(app) {
  const command = (cmd, args) => app.command(cmd, args);
  const booking = await command('mcp_server_save', {
    id: null,
    input: {
      name: 'Programări online — instrumentele clinicii din București',
      transport: 'http',
      // A port that refuses: the server is shown as not connected, with the reason.
      url: TOKEN_URL,
      command: '',
      args: [],
      cwd: null,
      env: [],
      auth: 'none',
      bearer_token: '',
      headers: [{ name: `X${TOKEN.slice(0, 40)}`, value: TOKEN, secret: false }],
      timeout_ms: 8000,
      enabled: true,
    },
    confirm_command: false,
  });
  await command('mcp_server_save', {
    id: null,
    input: {
      name: LONG_SERVER,
      transport: 'stdio',
      url: '',
      command: `/opt/clinica/${TOKEN}/bin/server-mcp-facturare-electronica`,
      args: ['--config', '/etc/clinica/facturare/configurare-completa-pentru-toate-punctele-de-lucru.json', `--token=${TOKEN}`],
      cwd: null,
      env: [],
      auth: 'none',
      bearer_token: '',
      headers: [],
      timeout_ms: 8000,
      enabled: false,
    },
    confirm_command: true,
  });
  // Connected, its tools listed and kept.
  const everything = await command('mcp_server_save', {
    id: null,
    input: { name: TOOL_SERVER, transport: 'stdio', url: '', command: process.execPath, args: [EVERYTHING, 'stdio'], cwd: null, env: [], auth: 'none', bearer_token: '', headers: [], timeout_ms: 8000, enabled: true },
    confirm_command: true,
  });
  await command('mcp_server_refresh', { id: everything.id });
  const agents = [];
  for (const [i, name] of AGENT_NAMES.entries()) {
    const draft = await command('agent_blank', { name });
    if (i === 0) {
      // The long-named agent uses the long-named tool server and describes itself with an address.
      draft.description = 'Programări și informații pentru pacienți: https://www.clinica-exemplu.ro/programari-online/toate-specialitatile-si-punctele-de-lucru';
      draft.mcp_servers = [
        { server_id: booking.id, enabled: true, allowed_tools: [], preamble: { mode: 'flexible', phrases: [] } },
        { server_id: everything.id, enabled: true, allowed_tools: ['echo'], preamble: { mode: 'flexible', phrases: [] } },
      ];
      // An HTTP tool and the webhooks with tokens in their addresses and headers.
      draft.tools = [
        {
          id: 'tool-token',
          kind: 'http',
          name: 'cauta_programare',
          description: `Caută programarea după cod: ${TOKEN}`,
          enabled: true,
          method: 'GET',
          url: `https://api.clinica-exemplu.ro/v1/${TOKEN}/programari`,
          headers: [{ name: 'Authorization', value: `Bearer ${TOKEN}`, secret: false }],
          params: [],
          timeout_ms: 8000,
        },
      ];
      draft.webhooks = { ...draft.webhooks, pre_call_url: `https://crm.clinica-exemplu.ro/hooks/${TOKEN}?numar={numar}`, post_call_url: `https://crm.clinica-exemplu.ro/hooks/${TOKEN}` };
    }
    agents.push(await command('agent_create', { input: draft }));
  }
  // The receptionist as the template makes it (prompt, tools, knowledge card) for the editor's dialogs.
  const receptionist = await command('agent_create_from_template', { template: 'receptionist' });

  let longWordDoc;
  let wideDoc;
  const gone = await startGoneSite();
  try {
    const folders = [];
    for (const name of FOLDERS) folders.push(await command('folder_create', { name, parent_id: null }));
    folders.push(await command('folder_create', { name: 'Contracte cu asigurătorii', parent_id: folders[1].id }));
    await command('doc_create', { name: 'Program și prețuri', folder_id: null, content: '# Program\n\nLuni–Vineri 9–18.' });
    // The long word in a heading, a paragraph, inline code and a table's cell.
    longWordDoc = await command('doc_create', {
      name: 'Coduri dictate',
      folder_id: null,
      content: `# ${LONG_WORD}\n\nCodul dictat: ${LONG_WORD}.\n\nÎn sistem: \`${LONG_WORD}\`\n\n| Cod | Programare |\n| --- | --- |\n| ${LONG_WORD} | joi, 9:30 |\n`,
    });
    // Two tables and two code blocks, each wider than the preview: four regions a screen reader
    // must tell apart.
    const wideCode = (path) => `\`\`\`\ncurl -X POST https://programari.clinica-exemplu.ro/api/v2/${path} -H 'Content-Type: application/json' -d '{"serviciu": "Consultație cardiologie", "medic": "Dr. Popescu Ana-Maria", "zi": "luni"}'\n\`\`\``;
    const wideTableDoc = await command('doc_create', {
      name: 'Orarul și prețurile pe zile',
      folder_id: null,
      content: `# Orarul pe zile\n\n${WIDE_TABLE}\n\n## Sâmbăta\n\n${WIDE_TABLE}\n\n## Programări prin API\n\n${wideCode('programari')}\n\n${wideCode('anulari')}\n`,
    });
    wideDoc = wideTableDoc.id;
    for (let i = 0; i < 40; i++) {
      const name =
        i === 0
          ? 'ListaCompletaAPreturilorPentruToateServiciileMedicaleSiAnalizeleDeLaborator2024.md'
          : i === 1
            ? 'Ghidul pacientului pentru pregătirea analizelor de sânge, urină și a investigațiilor imagistice'
            : `Document ${String(i).padStart(2, '0')} — ${['tarife', 'proceduri', 'program', 'medici'][i % 4]}`;
      await command('doc_create', { name, folder_id: i % 5 === 4 ? null : folders[i % folders.length].id, content: `# ${name}\n\nText ${i}.` });
    }
    const links = [
      `${gone.base}/servicii/preturi/lista-completa-a-preturilor-pentru-toate-serviciile-medicale-si-analizele-de-laborator-2024.html`,
      `${gone.base}/despre-noi/echipa-medicala`,
      `${gone.base}/program`,
      `${gone.base}/contact?locatie=bucuresti-sector-1&departament=receptie&limba=ro`,
    ];
    for (const [i, url] of links.entries()) await command('doc_add_url', { url, folder_id: i < 2 ? folders[0].id : null });
    await until('the four web pages failed', async () => {
      const tree = await command('knowledge_tree', {});
      return tree.documents.filter((d) => d.kind === 'url' && d.status === 'error').length === links.length;
    }, 90_000);
  } finally {
    await gone.close();
  }

  for (const [t, trunk] of TRUNKS.entries()) {
    const account = await addIdleTrunk(app, {
      label: trunk.label,
      username: trunk.username,
      server: trunk.server,
      did: `+4021300${String(t * 10).padStart(2, '0')}00`,
      numberLabel: 'Linia principală a recepției de la sediul central din Piața Victoriei',
      password: trunk.password,
    });
    for (let k = 1; k < 7; k++) {
      await command('sip_number_add', { account_id: account.id, did: `+4021300${String(t * 10).padStart(2, '0')}${String(k).padStart(2, '0')}`, label: k % 3 === 0 ? `Linia ${k}` : '' });
    }
  }
  const numbers = await command('number_list', {});
  for (const [i, number] of numbers.entries()) {
    if (i % 3 === 0) await command('number_update', { id: number.id, patch: { agent_id: agents[0].id } });
    else if (i % 3 === 1) await command('number_update', { id: number.id, patch: { agent_id: agents[1 + (i % (agents.length - 1))].id } });
  }
  // One number is answered by the agent with the longest name a name may have.
  const name80 = agents.find((a) => a.name === NAME_80);
  if (!name80) throw new Error('the 80-character agent was not stored under its name');
  await command('number_update', { id: numbers[2].id, patch: { agent_id: name80.id } });

  // The address given for calls from outside (in place of a tunnel's) carries a token too.
  await command('settings_update', {
    patch: {
      pricing: [{ provider: 'openai', model: `gpt4o${TOKEN.slice(0, 60)}`, stage: 'llm', unit: 'input_mtok', usd: 0.15 }],
      public_url: `https://programari.clinica-exemplu.ro/${TOKEN}`,
    },
  });
  return { agents, receptionist, trunks: TRUNKS.map((t) => t.label), name80Number: numbers[2].e164, longWordDoc: longWordDoc.id, wideDoc, toolServer: everything.id };
}

/**
 * The real application over the office's data, in English, started with `env` added to its
 * environment (the seeding start runs without it). Besides what `realTarget` offers:
 * `office.agents` (as stored, the long-named one first), `office.receptionist`,
 * `office.trunks` (their labels, the longest with spaces first, LONG_LABEL last), `office.name80Number` (the number the
 * 80-character agent answers), `office.longWordDoc` (the id of the document with the long
 * word), `office.wideDoc` (the one with WIDE_TABLE) and `office.toolServer` (the connected tool
 * server's id). Needs the reference tool server (EVERYTHING).
 */
export async function startOfficeTarget({ env = {} } = {}) {
  const bin = process.env.VORTELL_BIN;
  if (!bin || !existsSync(bin)) throw new Error(`VORTELL_BIN does not name the application: ${bin}`);
  if (!existsSync(EVERYTHING)) throw new Error(`no reference tool server at ${EVERYTHING}: run scripts/bootstrap`);
  const home = mkdtempSync(join(tmpdir(), 'vortell-e2e-office-'));
  const dataDir = join(home, 'data', 'vortell');
  let office;
  try {
    const first = launchApp(bin, home);
    const url = await first.url;
    const client = bridgeClient(() => url);
    try {
      office = await seedThroughCommands({ command: (cmd, args) => client.call(cmd, args) });
    } finally {
      client.close();
      await first.stop();
    }
    const db = join(dataDir, 'vortell.sqlite');
    const recDir = join(dataDir, 'recordings');
    mkdirSync(recDir, { recursive: true });
    const wav = join(recDir, `${OFFICE_CALL}.wav`);
    writeFileSync(wav, makeWav());
    const triggers = JSON.parse(execFileSync('sqlite3', ['-json', db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'calls'"], { encoding: 'utf8' }) || '[]');
    const trunks = TRUNKS.map((t) => t.label);
    execFileSync('sqlite3', ['-bail', db], { input: seedSql(officeCalls(Date.now(), office.agents, trunks, wav), triggers, { agentIds: true }) });
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const target = await realTarget(bin, home, env);
  await target.command('settings_update', { patch: { language: 'en' } });
  target.office = office;
  return target;
}
