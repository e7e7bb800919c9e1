// The server editor: add, edit and test a tool server. A local command runs only after the owner
// confirmed exactly that command line; the confirmation is asked here and remembered for the
// open dialog, and the core asks again (confirmation_required) for anything it has not seen
// confirmed on this computer.
import { useState } from 'react';
import { api, toApiError } from '../../bridge/api';
import { Confirm, Dialog } from '../../components/Dialog';
import { Badge, Button } from '../../components/display';
import { Checkbox, Field, Select, Switch, TextArea, TextInput } from '../../components/forms';
import { BOUNDS } from '../../bridge/bounds';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import { fill, plural, tr } from '../../i18n';
import './mcp.css';
import { commandLine, configOf, formProblem, inputOf, isMasked, needsConfirmation, newConfig, riskOf, timeoutFromText, type McpKeyValue, type McpServer, type McpServerConfig, type McpTestResult } from './logic';

type Action = 'save' | 'test';

export function RiskBadge({ risk }: { risk: 'read_only' | 'destructive' | 'writes' }) {
  const t = tr().mcp.toolList;
  const [tone, label, hint] = risk === 'read_only' ? (['success', t.readOnly, t.readOnlyHint] as const) : risk === 'destructive' ? (['danger', t.destructive, t.destructiveHint] as const) : (['warning', t.writes, t.writesHint] as const);
  return (
    <span title={hint}>
      <Badge size="sm" tone={tone}>
        {label}
      </Badge>
    </span>
  );
}

export function McpServerEditor({ server, onClose, onSaved }: { server: McpServer | null; onClose: () => void; onSaved: (s: McpServer) => void }) {
  const t = tr().mcp.form;
  const stored = server ? configOf(server) : null;
  const [form, setForm] = useState<McpServerConfig>(stored ?? newConfig());
  const [argsText, setArgsText] = useState((stored?.args ?? []).join('\n'));
  const [attempted, setAttempted] = useState(false);
  const [result, setResult] = useState<McpTestResult | null>(null);
  const [confirmed, setConfirmed] = useState<string | null>(null);
  const [asking, setAsking] = useState<Action | null>(null);
  const [busy, setBusy] = useState<Action | null>(null);

  const set = (patch: Partial<McpServerConfig>) => {
    setForm((f) => ({ ...f, ...patch }));
    setResult(null);
  };
  const input = inputOf(form, argsText);
  const line = commandLine(input.command, input.args);
  const shownLine = line + (input.cwd ? fill(t.inDir, { cwd: input.cwd }) : '');
  const problem = formProblem(input);
  const stdio = form.transport === 'stdio';

  const run = async (action: Action, confirm: boolean) => {
    setBusy(action);
    try {
      if (action === 'test') {
        setResult((await api.mcp.test(server?.id ?? null, input, confirm)) as McpTestResult);
      } else {
        const saved = (await api.mcp.save(server?.id ?? null, input, confirm)) as McpServer;
        toast.success(server ? t.saved : t.added);
        onSaved(saved);
      }
    } catch (e) {
      const err = toApiError(e);
      if (err.code === 'confirmation_required') setAsking(action);
      else toast.error(err, { title: action === 'test' ? t.testFailed : t.saveFailed });
    } finally {
      setBusy(null);
    }
  };

  const act = (action: Action) => {
    setAttempted(true);
    if (problem) return;
    // Only a command line the owner confirmed in this dialog is sent as confirmed.
    const confirmedNow = stdio && confirmed === shownLine;
    if (stdio && needsConfirmation(stored, input) && !confirmedNow) {
      setAsking(action);
      return;
    }
    void run(action, confirmedNow);
  };

  const setRow = (list: 'env' | 'headers', i: number, patch: Partial<McpKeyValue>) => set({ [list]: form[list].map((r, k) => (k === i ? { ...r, ...patch } : r)) } as Partial<McpServerConfig>);
  const rows = (list: 'env' | 'headers', placeholder: string) =>
    form[list].map((r, i) => (
      <div key={i} className="row header-row" data-row={list}>
        <TextInput mono small aria-label={`${t.rowName} ${i + 1}`} placeholder={placeholder} value={r.name} invalid={attempted && r.name.trim() === ''} onChange={(e) => setRow(list, i, { name: e.target.value })} />
        <TextInput
          mono
          small
          type={r.secret ? 'password' : 'text'}
          autoComplete="off"
          aria-label={`${r.name || t.rowName} — ${r.secret ? t.secretValue : t.value}`}
          placeholder={r.secret ? t.secretValue : t.value}
          value={r.value}
          onFocus={(e) => {
            if (r.secret && isMasked(r.value)) e.currentTarget.select();
          }}
          onChange={(e) => setRow(list, i, { value: e.target.value })}
        />
        <Checkbox label={t.secret} checked={r.secret} onChange={(v) => setRow(list, i, v || !isMasked(r.value) ? { secret: v } : { secret: v, value: '' })} />
        <button type="button" className="icon-btn" aria-label={fill(t.deleteRow, { name: r.name })} onClick={() => set({ [list]: form[list].filter((_, k) => k !== i) } as Partial<McpServerConfig>)}>
          <Icon name="trash" size={14} />
        </button>
      </div>
    ));

  const tl = tr().mcp;
  return (
    <>
      <Dialog
        open
        onClose={onClose}
        icon="link"
        width={720}
        title={server ? fill(t.titleEdit, { name: server.name }) : t.titleNew}
        subtitle={t.subtitle}
        footer={
          <>
            {attempted && problem && <span className="field-error">{t[problem]}</span>}
            <Button onClick={() => act('test')} loading={busy === 'test'}>
              {t.test}
            </Button>
            <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
            <Button variant="primary" onClick={() => act('save')} loading={busy === 'save'}>
              {server ? tr().common.actions.save : t.add}
            </Button>
          </>
        }
      >
        <div className="mcp-editor">
          <div className="row">
            <Field label={t.name} hint={server ? fill(t.prefixHint, { prefix: server.prefix }) : t.nameHint}>
              <TextInput placeholder={t.namePlaceholder} bound={BOUNDS.mcpServerName} value={form.name} invalid={attempted && problem === 'errName'} onChange={(e) => set({ name: e.target.value })} />
            </Field>
            <Field label={t.type} hint={stdio ? t.typeStdio : form.transport === 'sse' ? t.typeSse : t.typeHttp}>
              <Select value={form.transport} options={(['http', 'sse', 'stdio'] as const).map((v) => ({ value: v, label: v === 'sse' ? tl.transport.sseOld : tl.transport[v] }))} onChange={(transport) => set({ transport })} />
            </Field>
          </div>
          {stdio ? (
            <>
              <div className="note note-warning">{t.stdioWarning}</div>
              <div className="row">
                <Field label={t.command} hint={t.commandHint}>
                  <TextInput mono placeholder="npx" value={form.command} invalid={attempted && problem === 'errCommand'} onChange={(e) => set({ command: e.target.value })} />
                </Field>
                <Field label={t.cwd} hint={t.cwdHint}>
                  <TextInput mono value={form.cwd ?? ''} onChange={(e) => set({ cwd: e.target.value })} />
                </Field>
              </div>
              <Field label={t.args} hint={t.argsHint}>
                <TextArea mono rows={3} value={argsText} onChange={(e) => { setArgsText(e.target.value); setResult(null); }} />
              </Field>
              {form.command.trim() !== '' && (
                <p className="small">
                  {t.willRun} <code data-testid="mcp-will-run">{shownLine}</code>
                </p>
              )}
              <div className="row">
                <strong>{t.env}</strong>
                <Button size="sm" variant="ghost" icon="plus" onClick={() => set({ env: [...form.env, { name: '', value: '', secret: true }] })}>
                  {t.envAdd}
                </Button>
              </div>
              {form.env.length === 0 && <p className="muted small">{t.envEmpty}</p>}
              {rows('env', 'API_KEY')}
            </>
          ) : (
            <>
              <Field label={t.url} hint={t.urlHint}>
                <TextInput mono placeholder="https://example.com/mcp" value={form.url} invalid={attempted && problem === 'errUrl'} onChange={(e) => set({ url: e.target.value })} />
              </Field>
              <Field label={t.auth}>
                <Select
                  value={form.auth}
                  options={[
                    { value: 'none' as const, label: t.authNone },
                    { value: 'bearer' as const, label: t.authBearer },
                    { value: 'headers' as const, label: t.authHeaders },
                    { value: 'oauth' as const, label: t.authOauth, disabled: true },
                  ]}
                  onChange={(auth) => set({ auth })}
                />
              </Field>
              {form.auth === 'bearer' && (
                <Field label={t.token} hint={t.tokenHint}>
                  <TextInput
                    mono
                    type="password"
                    autoComplete="off"
                    value={form.bearer_token}
                    invalid={attempted && problem === 'errToken'}
                    onFocus={(e) => {
                      if (isMasked(form.bearer_token)) e.currentTarget.select();
                    }}
                    onChange={(e) => set({ bearer_token: e.target.value })}
                  />
                </Field>
              )}
              <div className="row">
                <strong>{t.headers}</strong>
                <Button size="sm" variant="ghost" icon="plus" onClick={() => set({ headers: [...form.headers, { name: '', value: '', secret: form.auth === 'headers' }] })}>
                  {t.header}
                </Button>
              </div>
              {form.headers.length === 0 && <p className="muted small">{form.auth === 'headers' ? t.headersAuthEmpty : t.headersEmpty}</p>}
              {rows('headers', 'X-Api-Key')}
            </>
          )}
          <div className="row">
            <Field label={t.timeout} hint={t.timeoutHint}>
              <TextInput style={{ width: 120 }} inputMode="numeric" suffix={t.seconds} value={String(Math.round(form.timeout_ms / 1000))} onChange={(e) => set({ timeout_ms: timeoutFromText(e.target.value) })} />
            </Field>
            <Field label={t.status}>
              <div className="row">
                <Switch label={t.status} checked={form.enabled} onChange={(enabled) => set({ enabled })} />
                <span className="small">{form.enabled ? t.active : t.inactive}</span>
              </div>
            </Field>
          </div>
          {result && !result.ok && <div className="note mcp-note-danger" data-testid="mcp-test-result">{result.error}</div>}
          {result && result.ok && (
            <div className="note mcp-note-success" data-testid="mcp-test-result">
              <p>
                {result.server_name
                  ? fill(t.connectedTo, {
                      server: result.server_name,
                      transport: tl.transport[result.transport_used ?? form.transport],
                      protocol: result.protocol ? fill(t.protocol, { protocol: result.protocol }) : '',
                      ms: result.elapsed_ms,
                      tools: plural(tl.tools, result.tools.length),
                    })
                  : fill(t.connected, { tools: plural(tl.tools, result.tools.length) })}
              </p>
              <ul className="mcp-test-tools">
                {result.tools.map((tool) => (
                  <li key={tool.name}>
                    <span className="mono">{tool.name}</span> <RiskBadge risk={riskOf(tool)} /> <span className="muted small">{tool.title ?? tool.description}</span>
                  </li>
                ))}
              </ul>
              <p className="small">{t.toolsNote}</p>
            </div>
          )}
        </div>
      </Dialog>
      <Confirm
        open={asking !== null}
        danger
        title={t.confirmTitle}
        confirmLabel={t.confirmRun}
        message={
          <>
            {t.confirmIntro}
            <code className="mcp-confirm-line" data-testid="mcp-confirm-line">
              {shownLine}
            </code>
            {input.env.length > 0 && <span>{fill(t.confirmEnv, { names: input.env.map((e) => e.name.trim()).join(', ') })} </span>}
            {t.confirmTrust}
          </>
        }
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const action = asking;
          setAsking(null);
          setConfirmed(shownLine);
          if (action) void run(action, true);
        }}
      />
    </>
  );
}
