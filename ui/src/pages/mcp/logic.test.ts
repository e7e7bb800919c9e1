import { describe, expect, it } from 'vitest';
import { checkLine, commandLine, enableAll, enableNone, formProblem, inputOf, missingTools, needsConfirmation, newConfig, riskOf, timeoutFromText, whereLine, type AfterCallServerCheck, type McpToolInfo } from './logic';

const tool = (name: string, extra: Partial<McpToolInfo> = {}): McpToolInfo => ({ name, title: null, description: '', llm_name: name, params: [], schema_json: '{}', read_only: null, destructive: null, idempotent: null, open_world: null, ...extra });

describe('tool servers', () => {
  it('writes command lines and where-lines', () => {
    expect(commandLine(' npx ', ['-y', '/My Files', ''])).toBe('npx -y "/My Files" ""');
    expect(inputOf({ ...newConfig(), cwd: '  ' }, 'a b\n\n  c  \n').args).toEqual(['a b', 'c']);
    expect(inputOf({ ...newConfig(), cwd: '  ' }, '').cwd).toBeNull();
    expect(whereLine({ transport: 'http', url: 'https://h:8443/mcp', command: '', args: [] })).toBe('h:8443/mcp');
    expect(whereLine({ transport: 'sse', url: 'http://h/', command: '', args: [] })).toBe('h');
    expect(whereLine({ transport: 'http', url: 'nope', command: '', args: [] })).toBe('nope');
  });

  it('checks the form in order and asks to confirm new or changed commands', () => {
    expect(formProblem(newConfig())).toBe('errName');
    expect(formProblem({ ...newConfig(), name: 'x', url: 'ftp://a' })).toBe('errUrl');
    expect(formProblem({ ...newConfig(), name: 'x', transport: 'stdio' })).toBe('errCommand');
    expect(formProblem({ ...newConfig(), name: 'x', url: 'https://a', auth: 'bearer' })).toBe('errToken');
    const local = { ...newConfig(), name: 'x', transport: 'stdio' as const, command: 'npx', args: ['a'] };
    expect(needsConfirmation(null, local)).toBe(true);
    expect(needsConfirmation(local, { ...local, name: 'y', env: [{ name: 'A', value: 'b', secret: false }] })).toBe(false);
    expect(needsConfirmation(local, { ...local, cwd: '/tmp' })).toBe(true);
    expect(needsConfirmation({ ...local, transport: 'http' }, local)).toBe(true);
    expect(needsConfirmation(local, { ...local, transport: 'http' })).toBe(false);
    expect(timeoutFromText('0')).toBe(1000);
    expect(timeoutFromText('')).toBe(1000);
    expect(timeoutFromText('300')).toBe(120000);
    expect(timeoutFromText('1a5')).toBe(15000);
  });

  it('turns tools on and off by search, naming destructive ones', () => {
    const tools = [tool('read', { read_only: true }), tool('wipe', { destructive: true, description: 'Deletes all' }), tool('write')];
    expect(tools.map(riskOf)).toEqual(['read_only', 'destructive', 'writes']);
    expect(enableAll([], tools, '')).toEqual({ next: ['read', 'wipe', 'write'], destructive: ['wipe'] });
    expect(enableAll(['write'], tools, 'delete')).toEqual({ next: ['write', 'wipe'], destructive: ['wipe'] });
    expect(enableNone(['read', 'wipe'], tools, 'wi')).toEqual(['read']);
    expect(enableNone(['read', 'wipe'], tools, '')).toEqual([]);
    expect(missingTools(['read', 'gone'], tools)).toEqual(['gone']);
  });

  it('words the after-call check of a server', () => {
    const texts = { checking: 'Checking…', ready: 'Connected · {ticked}', partial: 'Connected · {ticked} · {problem}', noneTicked: 'None ticked', unusable: 'Unusable', ticked: (n: number) => `${n} selected` };
    const check = (state: AfterCallServerCheck['state'], offered: string[], problem: string | null = null): AfterCallServerCheck => ({ server_id: 's', server_name: 'S', state, ticked: 3, offered, missing: [], problem });
    const cases: [AfterCallServerCheck | undefined, boolean, ReturnType<typeof checkLine>][] = [
      [undefined, false, null],
      [undefined, true, { text: 'Checking…', tone: 'muted' }],
      [check('ready', ['a', 'b']), true, { text: 'Connected · 2 selected', tone: 'good' }],
      [check('partial', ['a'], 'gone $& away'), false, { text: 'Connected · 1 selected · gone $& away', tone: 'warning' }],
      [check('none_ticked', []), false, { text: 'None ticked', tone: 'warning' }],
      [check('error', [], 'refused the connection'), false, { text: 'refused the connection', tone: 'bad' }],
      [check('missing', []), false, { text: 'Unusable', tone: 'bad' }],
    ];
    for (const [c, checking, want] of cases) expect(checkLine(c, checking, texts)).toEqual(want);
  });
});
