// The tools of one attached server and which of them the model may call: search, "Turn all on"
// and "None", the allowed tools the server no longer has, each tool with its risk badge and
// parameters, and a confirmation before destructive tools are turned on. During calls the agent
// calls them when the caller asks; after calls the after-call model calls them on its own, and
// the notes and the confirmation say so.
import { useState } from 'react';
import { Confirm } from '../../components/Dialog';
import { Button, ScrollBox } from '../../components/display';
import { SearchField, Switch } from '../../components/forms';
import { fill, fillRich, plural, tr } from '../../i18n';
import { enableAll, enableNone, missingTools, riskOf, toolMatches, type McpToolInfo } from './logic';
import { RiskBadge } from './McpServerEditor';

export function ToolList({ tools, allowed, onChange, afterCall = false }: { tools: McpToolInfo[]; allowed: string[]; onChange: (allowed: string[]) => void; afterCall?: boolean }) {
  const t = tr().mcp.toolList;
  const [query, setQuery] = useState('');
  const [pending, setPending] = useState<{ next: string[]; destructive: string[] } | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const shown = tools.filter((tool) => toolMatches(tool, query));
  const missing = missingTools(allowed, tools);
  const active = allowed.filter((n) => tools.some((tool) => tool.name === n)).length;
  const turnOn = (change: { next: string[]; destructive: string[] }) => (change.destructive.length > 0 ? setPending(change) : onChange(change.next));
  const destructiveNote = afterCall ? t.destructiveAfter : t.destructiveCall;
  const writesNote = afterCall ? t.writesAfter : t.writesCall;

  return (
    <div className="mcp-tools">
      <div className="row wrap">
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
            {on && risk !== 'read_only' && <span className={`small note ${risk === 'destructive' ? 'mcp-note-danger' : 'note-warning'}`}>{risk === 'destructive' ? destructiveNote : writesNote}</span>}
            {open === tool.name && (
              <div className="small mcp-tool-more">
                <p>{fill(t.llmName, { name: tool.llm_name })}</p>
                <table className="mcp-params">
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
                  <ScrollBox as="pre" className="mono mcp-schema" label={t.schema}>
                    {tool.schema_json}
                  </ScrollBox>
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
        message={pending && fillRich(afterCall ? t.confirmAfter : t.confirmCall, { names: <span className="mono">{pending.destructive.join(', ')}</span> })}
        onCancel={() => setPending(null)}
        onConfirm={() => {
          if (pending) onChange(pending.next);
          setPending(null);
        }}
      />
    </div>
  );
}
