// An agent's tool servers, in either of its two lists: during calls (`mcp_servers`: attach a
// server, turn it on or off for the agent, choose which tools the model may call, the preamble,
// reconnect or edit the server) and after calls (`after_call.mcp_servers`: one row per server
// with its allowed tools, chosen in a dialog, and the line of the after-call check). Nothing is on
// by default; destructive tools only after a confirmation. Every change only edits the draft; the
// agent is stored by the editor's save.
import { useState } from 'react';
import type { ToolPreamble } from '../../bridge/records';
import { Dialog } from '../../components/Dialog';
import { Badge, Button } from '../../components/display';
import { Switch } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { fill, plural, tr } from '../../i18n';
import { PreambleEditor } from '../agents/PreambleEditor';
import { checkLine, newAttachment, whereLine, type AfterCallServerCheck, type AgentMcpServer, type McpServer } from './logic';
import { McpServerEditor } from './McpServerEditor';
import { reconnect } from './McpServersSection';
import { StatusLine, TransportBadge, useMcpServers } from './shared';
import { ToolList } from './ToolList';
import './mcp.css';

type ListUpdate = (fn: (list: AgentMcpServer[]) => AgentMcpServer[]) => void;

/** The after-call form: what the section's server check found, and whether one is running. */
export interface AfterCallChecks {
  checks: AfterCallServerCheck[];
  checking: boolean;
}

export function AgentMcpServers({ attached, update, picking, onPicked, afterCall }: { attached: AgentMcpServer[]; update: ListUpdate; picking: boolean; onPicked: () => void; afterCall?: AfterCallChecks }) {
  const t = tr().mcp;
  const { servers, loading, statusOf } = useMcpServers();
  const [editing, setEditing] = useState<{ server: McpServer | null; attach: boolean } | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  // The after-call tools dialog: the id of the server whose tools are being chosen.
  const [choosing, setChoosing] = useState<string | null>(null);
  const byId = new Map(servers.map((s) => [s.id, s]));
  const attach = (id: string) => {
    update((l) => (l.some((e) => e.server_id === id) ? l : [...l, newAttachment(id)]));
    if (afterCall) setChoosing(id);
  };
  const setEntry = (id: string, patch: Partial<AgentMcpServer>) => update((l) => l.map((e) => (e.server_id === id ? { ...e, ...patch } : e)));
  const detach = (id: string) => update((l) => l.filter((e) => e.server_id !== id));
  const refresh = async (s: McpServer) => {
    setBusy(s.id);
    await reconnect(s, (n) => plural(t.agent.found, n, { name: s.name }));
    setBusy(null);
  };
  const free = servers.filter((s) => !attached.some((e) => e.server_id === s.id));

  /** The tool list, or the note that it is not known yet with "Connect and list". */
  const tools = (s: McpServer, entry: AgentMcpServer) =>
    s.tools.length === 0 && statusOf(s).state !== 'connected' ? (
      <p className="small">
        {t.agent.toolsUnknown}{' '}
        <Button size="sm" disabled={!s.enabled} loading={busy === s.id} onClick={() => void refresh(s)}>
          {t.agent.connectAndList}
        </Button>
      </p>
    ) : (
      <ToolList tools={s.tools} allowed={entry.allowed_tools} onChange={(allowed_tools) => setEntry(s.id, { allowed_tools })} afterCall={!!afterCall} />
    );

  const missingServer = (entry: AgentMcpServer) => (
    <div key={entry.server_id} className="mcp-block note note-warning">
      {loading ? t.agent.loadingServer : t.agent.deletedServer}
      {!loading && (
        <Button size="sm" onClick={() => detach(entry.server_id)}>
          {t.agent.detach}
        </Button>
      )}
    </div>
  );

  const duringCall = (entry: AgentMcpServer, s: McpServer) => {
    const status = statusOf(s);
    const dim = !entry.enabled || !s.enabled;
    return (
      <div key={entry.server_id} className={`mcp-block wrap-anywhere${dim ? ' dim' : ''}`} data-attached={s.name}>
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
          <Switch label={fill(t.agent.activeAria, { name: s.name })} checked={entry.enabled} onChange={(v) => setEntry(s.id, { enabled: v })} />
          <button type="button" className="icon-btn" aria-label={fill(t.agent.detachFromAgent, { name: s.name })} onClick={() => detach(s.id)}>
            <Icon name="trash" size={14} />
          </button>
        </div>
        {!s.enabled && <p className="small tone-warning">{t.agent.serverOff}</p>}
        {tools(s, entry)}
        <PreambleEditor label={t.agent.preamble} value={entry.preamble} onChange={(p: ToolPreamble) => setEntry(s.id, { preamble: p })} />
      </div>
    );
  };

  const afterCallRow = (entry: AgentMcpServer, s: McpServer, checks: AfterCallChecks) => {
    const names = entry.allowed_tools.join(', ');
    const line = checkLine(
      checks.checks.find((c) => c.server_id === s.id),
      checks.checking,
      { ...t.agent, ticked: (n) => plural(t.agent.ticked, n) },
    );
    return (
      <div key={entry.server_id} className={`mcp-block mcp-after wrap-anywhere${s.enabled ? '' : ' dim'}`} data-attached={s.name}>
        <div className="mcp-block-head">
          <Badge size="sm" tone="violet">
            MCP
          </Badge>
          <strong>{s.name}</strong>
          <span className={`small mcp-allowed${names ? '' : ' muted'}`} title={names || undefined}>
            {names || t.agent.noToolChosen}
          </span>
          <Button size="sm" onClick={() => setChoosing(s.id)}>
            {t.agent.tools}
          </Button>
          <button type="button" className="icon-btn" aria-label={fill(t.agent.detachAria, { name: s.name })} onClick={() => detach(s.id)}>
            <Icon name="trash" size={14} />
          </button>
        </div>
        {line && (
          <p className={`small mcp-check mcp-check-${line.tone}`} data-testid="mcp-check" data-tone={line.tone}>
            {line.text}
          </p>
        )}
      </div>
    );
  };

  const chosenEntry = choosing ? attached.find((e) => e.server_id === choosing) : undefined;
  const chosenServer = choosing ? byId.get(choosing) : undefined;

  return (
    <div className="mcp-agent" data-testid={afterCall ? 'agent-mcp-after' : 'agent-mcp'}>
      {attached.map((entry) => {
        const s = byId.get(entry.server_id);
        if (!s) return missingServer(entry);
        return afterCall ? afterCallRow(entry, s, afterCall) : duringCall(entry, s);
      })}
      <Dialog
        open={picking}
        onClose={onPicked}
        icon="link"
        title={afterCall ? t.agent.pickAfterCall : t.agent.pick}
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
        <div className="mcp-pick wrap-anywhere">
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
      {afterCall && chosenEntry && chosenServer && (
        <Dialog
          open
          onClose={() => setChoosing(null)}
          icon="link"
          width={720}
          title={fill(t.agent.afterCallTitle, { name: chosenServer.name })}
          subtitle={t.agent.afterCallSubtitle}
          footer={
            <Button variant="primary" onClick={() => setChoosing(null)}>
              {tr().common.actions.done}
            </Button>
          }
        >
          <div className="mcp-after-tools" data-testid="mcp-after-tools">
            {!chosenServer.enabled && <p className="small tone-warning">{t.agent.serverOffShort}</p>}
            {tools(chosenServer, chosenEntry)}
          </div>
        </Dialog>
      )}
      {editing && (
        <McpServerEditor
          server={editing.server}
          onClose={() => setEditing(null)}
          onSaved={(saved) => {
            const attaching = editing.attach;
            setEditing(null);
            if (attaching) attach(saved.id);
          }}
        />
      )}
    </div>
  );
}
