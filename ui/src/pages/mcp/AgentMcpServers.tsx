// An agent's tool servers (its `mcp_servers`): attach a server, turn it on or off for the agent,
// choose which tools the model may call (none by default; destructive ones only after a
// confirmation), the preamble, and reconnect or edit the server. Every change only edits the
// draft; the agent is stored by the editor's save.
import { useState } from 'react';
import type { ToolPreamble } from '../../bridge/records';
import { Confirm, Dialog } from '../../components/Dialog';
import { Badge, Button } from '../../components/display';
import { SearchField, Switch } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { fill, plural, tr } from '../../i18n';
import { PreambleEditor } from '../agents/ToolsSection';
import { enableAll, enableNone, missingTools, newAttachment, riskOf, toolMatches, whereLine, type AgentMcpServer, type McpServer, type McpToolInfo } from './logic';
import { McpServerEditor, RiskBadge } from './McpServerEditor';
import { reconnect } from './McpServersSection';
import { StatusLine, TransportBadge, useMcpServers } from './shared';
import './mcp.css';

type ListUpdate = (fn: (list: AgentMcpServer[]) => AgentMcpServer[]) => void;

export function AgentMcpServers({ attached, update, picking, onPicked }: { attached: AgentMcpServer[]; update: ListUpdate; picking: boolean; onPicked: () => void }) {
  const t = tr().mcp;
  const { servers, loading, statusOf } = useMcpServers();
  const [editing, setEditing] = useState<{ server: McpServer | null; attach: boolean } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const byId = new Map(servers.map((s) => [s.id, s]));
  const attach = (id: string) => update((l) => (l.some((e) => e.server_id === id) ? l : [...l, newAttachment(id)]));
  const setEntry = (i: number, patch: Partial<AgentMcpServer>) => update((l) => l.map((e, k) => (k === i ? { ...e, ...patch } : e)));
  const refresh = async (s: McpServer) => {
    setBusy(s.id);
    await reconnect(s, (n) => plural(t.agent.found, n, { name: s.name }));
    setBusy(null);
  };
  const free = servers.filter((s) => !attached.some((e) => e.server_id === s.id));

  return (
    <div className="mcp-agent" data-testid="agent-mcp">
      {attached.map((entry, i) => {
        const s = byId.get(entry.server_id);
        if (!s) {
          return (
            <div key={entry.server_id} className="mcp-block note note-warning">
              {loading ? t.agent.loadingServer : t.agent.deletedServer}
              {!loading && (
                <Button size="sm" onClick={() => update((l) => l.filter((_, k) => k !== i))}>
                  {t.agent.detach}
                </Button>
              )}
            </div>
          );
        }
        const status = statusOf(s);
        const dim = !entry.enabled || !s.enabled;
        return (
          <div key={entry.server_id} className={`mcp-block${dim ? ' dim' : ''}`} data-attached={s.name}>
            <div className="mcp-block-head">
              <Badge size="sm" tone="violet">
                MCP
              </Badge>
              <strong>{s.name}</strong>
              <TransportBadge server={s} />
              <span className="mono small">{whereLine(s)}</span>
              <StatusLine server={s} status={status} />
              <Button size="sm" disabled={!s.enabled} loading={busy === s.id} onClick={() => void refresh(s)}>
                {t.reconnect}
              </Button>
              <Button size="sm" onClick={() => setEditing({ server: s, attach: false })}>
                {t.agent.server}
              </Button>
              <Switch label={fill(t.agent.activeAria, { name: s.name })} checked={entry.enabled} onChange={(v) => setEntry(i, { enabled: v })} />
              <button type="button" className="icon-btn" aria-label={fill(t.agent.detachFromAgent, { name: s.name })} onClick={() => update((l) => l.filter((_, k) => k !== i))}>
                <Icon name="trash" size={14} />
              </button>
            </div>
            {!s.enabled && <p className="small tone-warning">{t.agent.serverOff}</p>}
            {s.tools.length === 0 && status.state !== 'connected' ? (
              <p className="small">
                {t.agent.toolsUnknown}{' '}
                <Button size="sm" disabled={!s.enabled} loading={busy === s.id} onClick={() => void refresh(s)}>
                  {t.agent.connectAndList}
                </Button>
              </p>
            ) : (
              <ToolList tools={s.tools} allowed={entry.allowed_tools} onChange={(allowed_tools) => setEntry(i, { allowed_tools })} />
            )}
            <PreambleEditor label={t.agent.preamble} value={entry.preamble} onChange={(p: ToolPreamble) => setEntry(i, { preamble: p })} />
          </div>
        );
      })}
      <Dialog
        open={picking}
        onClose={onPicked}
        icon="link"
        title={t.agent.pick}
        subtitle={t.agent.pickSubtitle}
        footer={
          <>
            <Button onClick={onPicked}>{tr().common.actions.cancel}</Button>
            <Button
              icon="plus"
              onClick={() => {
                onPicked();
                setEditing({ server: null, attach: true });
              }}
            >
              {t.agent.newServer}
            </Button>
          </>
        }
      >
        <div className="mcp-pick">
          {servers.length === 0 && <p className="muted">{t.agent.noServers}</p>}
          {servers.length > 0 && free.length === 0 && <p className="muted">{t.agent.allAttached}</p>}
          {free.map((s) => (
            <button
              key={s.id}
              type="button"
              onClick={() => {
                attach(s.id);
                onPicked();
              }}
            >
              <strong>
                {s.name} · {t.transport[s.transport]}
              </strong>
              <span className="mono small">{whereLine(s)}</span>
              <span className="small muted">
                {plural(t.tools, s.tools.length)}
                {s.used_by.length > 0 && fill(t.agent.usedBy, { agents: plural(t.agents, s.used_by.length) })}
              </span>
            </button>
          ))}
        </div>
      </Dialog>
      {editing && (
        <McpServerEditor
          server={editing.server}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            if (editing.attach) attach(saved.id);
            setEditing(null);
          }}
        />
      )}
    </div>
  );
}

function ToolList({ tools, allowed, onChange }: { tools: McpToolInfo[]; allowed: string[]; onChange: (allowed: string[]) => void }) {
  const t = tr().mcp.toolList;
  const [query, setQuery] = useState('');
  const [pending, setPending] = useState<{ next: string[]; destructive: string[] } | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const shown = tools.filter((tool) => toolMatches(tool, query));
  const missing = missingTools(allowed, tools);
  const active = allowed.filter((n) => tools.some((tool) => tool.name === n)).length;
  const turnOn = (change: { next: string[]; destructive: string[] }) => (change.destructive.length > 0 ? setPending(change) : onChange(change.next));

  return (
    <div className="mcp-tools">
      <div className="row">
        <SearchField value={query} onChange={setQuery} placeholder={t.search} label={t.search} />
        <span className="small">{fill(t.activeCount, { active, tools: plural(tr().mcp.tools, tools.length) })}</span>
        <Button size="sm" disabled={tools.length === 0} onClick={() => turnOn(enableAll(allowed, tools, query))}>
          {t.enableAll}
        </Button>
        <Button size="sm" disabled={allowed.length === 0} onClick={() => onChange(enableNone(allowed, tools, query))}>
          {t.none}
        </Button>
      </div>
      {missing.length > 0 && (
        <p className="small note note-warning">
          {plural(t.missing, missing.length, { names: missing.join(', ') })}{' '}
          <Button size="sm" onClick={() => onChange(allowed.filter((n) => !missing.includes(n)))}>
            {t.removeMissing}
          </Button>
        </p>
      )}
      {tools.length === 0 && <p className="muted small">{t.noTools}</p>}
      {tools.length > 0 && shown.length === 0 && <p className="muted small">{t.noMatch}</p>}
      {shown.map((tool) => {
        const on = allowed.includes(tool.name);
        const risk = riskOf(tool);
        return (
          <div key={tool.name} className="mcp-tool" data-tool={tool.name}>
            <div className="mcp-tool-head">
              <Switch
                label={fill(t.allowAria, { name: tool.name })}
                checked={on}
                onChange={(v) => (v ? turnOn({ next: [...allowed, tool.name], destructive: risk === 'destructive' ? [tool.name] : [] }) : onChange(allowed.filter((n) => n !== tool.name)))}
              />
              <span className="mono">{tool.name}</span>
              {tool.title && tool.title !== tool.name && <span> · {tool.title}</span>}
              <RiskBadge risk={risk} />
              <Button size="sm" variant="ghost" onClick={() => setOpen(open === tool.name ? null : tool.name)}>
                {plural(t.params, tool.params.length)}
              </Button>
            </div>
            {tool.description && <span className="muted small">{tool.description}</span>}
            {on && risk !== 'read_only' && <span className={`small note ${risk === 'destructive' ? 'mcp-note-danger' : 'note-warning'}`}>{risk === 'destructive' ? t.destructiveCall : t.writesCall}</span>}
            {open === tool.name && (
              <div className="small">
                <p>{fill(t.llmName, { name: tool.llm_name })}</p>
                <table>
                  <tbody>
                    {tool.params.map((p) => (
                      <tr key={p.name}>
                        <td className="mono">
                          {p.name}
                          {p.required && '*'}
                        </td>
                        <td>{p.type || '—'}</td>
                        <td>{p.description}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <details>
                  <summary>{t.schema}</summary>
                  <pre className="mono">{tool.schema_json}</pre>
                </details>
              </div>
            )}
          </div>
        );
      })}
      <Confirm
        open={pending !== null}
        danger
        title={t.confirmTitle}
        confirmLabel={t.enable}
        message={pending && fill(t.confirmCall, { names: pending.destructive.join(', ') })}
        onCancel={() => setPending(null)}
        onConfirm={() => {
          if (pending) onChange(pending.next);
          setPending(null);
        }}
      />
    </div>
  );
}
