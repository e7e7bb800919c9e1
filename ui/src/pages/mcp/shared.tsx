// What every view of the tool servers shares: the loaded server list with the live statuses of
// "mcp:status", and the status line of a server.
import { useState } from 'react';
import { api } from '../../bridge/api';
import { useDataLoader, useEvent } from '../../bridge/hooks';
import { Badge, Status, type Tone } from '../../components/display';
import { tr } from '../../i18n';
import { liveStatus, type McpServer, type McpServerStatus, type McpStatusEvent } from './logic';

export function useMcpServers() {
  const loaded = useDataLoader(() => api.mcp.list() as Promise<McpServer[]>, [], ['mcp', 'agents']);
  const [live, setLive] = useState<Record<string, McpServerStatus>>({});
  useEvent<McpStatusEvent>('mcp:status', (e) => {
    setLive((m) => ({ ...m, [e.server_id]: e.status }));
    const server = loaded.data?.find((s) => s.id === e.server_id);
    if (server && e.status.state === 'connected' && e.tools_count !== server.tools.length) loaded.reload();
  });
  const servers = loaded.data ?? [];
  return { ...loaded, servers, statusOf: (s: McpServer) => liveStatus(s, live) };
}

const TONES: Record<McpServerStatus['state'], Tone> = { idle: 'neutral', connecting: 'accent', connected: 'success', error: 'danger', disabled: 'neutral' };

export function StatusLine({ server, status }: { server: McpServer; status: McpServerStatus }) {
  const t = tr().mcp;
  const viaSse = status.state === 'connected' && server.transport === 'http' && status.transport_used === 'sse';
  return (
    <span title={status.error ?? undefined} data-state={status.state}>
      <Status tone={TONES[status.state]} pulse={status.state === 'connecting'}>
        {t.state[status.state]}
        {viaSse && ' (HTTP+SSE)'}
      </Status>
      {status.state === 'error' && status.error && <span className="small tone-danger"> {status.error}</span>}
    </span>
  );
}

export function TransportBadge({ server }: { server: McpServer }) {
  return (
    <Badge size="sm" tone={server.transport === 'stdio' ? 'violet' : 'info'}>
      {tr().mcp.transport[server.transport]}
    </Badge>
  );
}
