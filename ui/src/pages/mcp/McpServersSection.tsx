// The "MCP servers" section of the settings: every tool server with its live status, tools and
// the agents that use it; add, edit, reconnect and delete.
import { useState } from 'react';
import { api } from '../../bridge/api';
import { Confirm } from '../../components/Dialog';
import { Badge, Button, EmptyState, Spinner } from '../../components/display';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import { fill, fillRich, plural, tr } from '../../i18n';
import { whereLine, type McpServer } from './logic';
import { McpServerEditor } from './McpServerEditor';
import { StatusLine, TransportBadge, useMcpServers } from './shared';
import './mcp.css';
import { VaultProblem } from '../providers/VaultNotice';

export async function reconnect(server: McpServer, done: (n: number) => string): Promise<void> {
  try {
    const fresh = (await api.mcp.refresh(server.id)) as McpServer;
    toast.success(done(fresh.tools.length));
  } catch (e) {
    toast.error(e, { title: fill(tr().mcp.notConnected, { name: server.name }) });
  }
}

export function McpServersSection() {
  const t = tr().mcp;
  const { servers, loading, error, data, statusOf } = useMcpServers();
  const [editing, setEditing] = useState<{ server: McpServer | null } | null>(null);
  const [deleting, setDeleting] = useState<McpServer | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  return (
    <div className="mcp-section" data-testid="mcp-section">
      <VaultProblem />
      <div className="row">
        <p className="small">{t.panel.intro}</p>
        <Button icon="plus" onClick={() => setEditing({ server: null })}>
          {t.panel.add}
        </Button>
      </div>
      {loading && !data && <Spinner />}
      {error && <p className="field-error">{error.message}</p>}
      {data && servers.length === 0 && <EmptyState icon="link" title={t.panel.emptyTitle} description={t.panel.emptyBody} />}
      <ul className="mcp-rows">
        {servers.map((s) => (
          <li key={s.id} className="mcp-row" data-server={s.name}>
            <div className="mcp-row-text">
              <div className="row">
                <strong>{s.name}</strong>
                <TransportBadge server={s} />
                {s.transport !== 'stdio' && s.auth === 'bearer' && <Badge size="sm">{t.panel.token}</Badge>}
                {s.transport !== 'stdio' && s.auth === 'headers' && <Badge size="sm">{t.panel.headers}</Badge>}
              </div>
              <span className="mono small" title={whereLine(s)}>
                {whereLine(s)}
              </span>
              <span className="small">
                <StatusLine server={s} status={statusOf(s)} /> · {plural(t.tools, s.tools.length)} ·{' '}
                {s.used_by.length > 0 ? fill(t.panel.usedBy, { agents: s.used_by.map((u) => u.agent_name).join(', ') }) : t.panel.unused}
              </span>
            </div>
            <Button
              size="sm"
              disabled={!s.enabled}
              loading={busy === s.id}
              onClick={async () => {
                setBusy(s.id);
                await reconnect(s, (n) => fill(t.refreshed, { name: s.name, tools: plural(t.tools, n) }));
                setBusy(null);
              }}
            >
              {t.reconnect}
            </Button>
            <Button size="sm" onClick={() => setEditing({ server: s })}>
              {tr().common.actions.edit}
            </Button>
            <button type="button" className="icon-btn" aria-label={fill(t.panel.deleteAria, { name: s.name })} onClick={() => setDeleting(s)}>
              <Icon name="trash" size={14} />
            </button>
          </li>
        ))}
      </ul>
      {editing && <McpServerEditor server={editing.server} onClose={() => setEditing(null)} onSaved={() => setEditing(null)} />}
      <Confirm
        open={deleting !== null}
        danger
        title={deleting ? fill(t.panel.deleteTitle, { name: deleting.name }) : ''}
        confirmLabel={tr().common.actions.delete}
        message={
          deleting &&
          (deleting.used_by.length > 0
            ? fillRich(t.panel.deleteUsed, { agents: plural(t.agents, deleting.used_by.length), names: <strong>{deleting.used_by.map((u) => u.agent_name).join(', ')}</strong> })
            : t.panel.deleteUnused)
        }
        onCancel={() => setDeleting(null)}
        onConfirm={async () => {
          const s = deleting;
          setDeleting(null);
          if (!s) return;
          try {
            await api.mcp.remove(s.id);
            toast.success(fill(t.panel.deleted, { name: s.name }));
          } catch (e) {
            toast.error(e, { title: t.panel.deleteFailed });
          }
        }}
      />
    </div>
  );
}
