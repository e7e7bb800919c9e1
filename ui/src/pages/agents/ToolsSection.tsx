// The Tools section: the agent's HTTP tools, the built-in tools with their preambles, and the
// HTTP tool editor. Secret header values come back masked; a masked value sent back keeps the
// stored secret, so the editor never lets a mask become a plain value.
import { useState } from 'react';
import { Dialog } from '../../components/Dialog';
import { Badge, Button, Card, ComingSoon } from '../../components/display';
import { Checkbox, Field, Select, Switch, TextArea, TextInput } from '../../components/forms';
import { BOUNDS } from '../../bridge/bounds';
import { Icon } from '../../components/Icon';
import { fill, tr } from '../../i18n';
import { BUILTIN_TOOLS, isHttpUrl, isMasked, newHttpTool, requestSummary, toolNameInput, toolProblem } from './logic';
import type { ToolDef, ToolParam, ToolPreamble } from './types';
import { setAdvanced, type SectionProps } from './section';
import { PreambleEditor } from './PreambleEditor';
import { AgentMcpServers } from '../mcp/AgentMcpServers';
import type { AgentMcpServer } from '../mcp/logic';

export function ToolsSection({ draft, update, problems }: SectionProps) {
  const t = tr().agents.tools;
  const [editing, setEditing] = useState<{ index: number | null; tool: ToolDef } | null>(null);
  const [pickingMcp, setPickingMcp] = useState(false);
  const tools = draft.tools;
  const setTools = (fn: (l: ToolDef[]) => ToolDef[]) => update((d) => ({ ...d, tools: fn(d.tools) }));
  const a = draft.advanced;
  const builtinOn = [a.agent_can_hangup, a.transfer_enabled, draft.knowledge_doc_ids.length > 0, a.place_lookup];
  const hints = t.builtin;
  const builtinText = [
    [hints.hangupHint, hints.hangupOff],
    [hints.transferHint, hints.transferOff],
    [hints.searchHint, hints.searchOff],
    [hints.placesHint, hints.placesOff],
  ];
  const setConv = (k: 'search_preamble' | 'places_preamble', p: ToolPreamble) => update((d) => ({ ...d, advanced: { ...d.advanced, conversation: { ...d.advanced.conversation, [k]: p } } }));

  return (
    <Card title={t.title} subtitle={t.subtitle}>
      {problems.tools && <div className="note note-danger">{problems.tools}</div>}
      {tools.length === 0 && draft.mcp_servers.length === 0 && <p className="muted">{t.none}</p>}
      <ul className="tool-rows">
        {tools.map((tool, i) => (
          <li key={i} className="tool-row" data-tool={tool.name}>
            <Badge size="square" tone={tool.kind === 'http' ? 'info' : 'violet'}>
              {tool.kind.toUpperCase()}
            </Badge>
            <div className="tool-text wrap-anywhere">
              <span className="mono">{tool.name || t.unnamed}</span>
              <span className="muted small">
                {requestSummary(tool)}
                {tool.description && ` · ${tool.description}`}
              </span>
            </div>
            <Button size="sm" onClick={() => setEditing({ index: i, tool: structuredClone(tool) })}>
              {tr().common.actions.edit}
            </Button>
            <Checkbox label={t.active} checked={tool.enabled} onChange={(v) => setTools((l) => l.map((x, k) => (k === i ? { ...x, enabled: v } : x)))} />
            <button type="button" className="icon-btn" aria-label={fill(t.deleteTool, { name: tool.name || t.unnamed })} onClick={() => setTools((l) => l.filter((_, k) => k !== i))}>
              <Icon name="trash" size={14} />
            </button>
          </li>
        ))}
      </ul>
      <div className="row wrap">
        <Button title={t.addHttpHint} onClick={() => setEditing({ index: null, tool: newHttpTool() })}>
          {t.addHttp}
        </Button>
        <Button disabled title="Google Calendar, Calendly, Google Sheets">
          {t.addApp} <ComingSoon />
        </Button>
        <Button title={t.addMcpHint} onClick={() => setPickingMcp(true)}>
          {t.addMcp}
        </Button>
      </div>
      <AgentMcpServers
        attached={draft.mcp_servers as AgentMcpServer[]}
        update={(fn) => update((d) => ({ ...d, mcp_servers: fn(d.mcp_servers as AgentMcpServer[]) }))}
        picking={pickingMcp}
        onPicked={() => setPickingMcp(false)}
      />
      <h3>{t.builtins}</h3>
      <ul className="builtin-tools">
        {BUILTIN_TOOLS.map((name, i) => (
          <li key={name}>
            <Icon name={builtinOn[i] ? 'check' : 'close'} size={14} className={builtinOn[i] ? 'tone-success' : 'tone-neutral'} /> <span className="mono">{name}</span> — {builtinOn[i] ? builtinText[i][0] : builtinText[i][1]}
            {name === 'cauta_localitate' && <Switch label={fill(t.toolSwitch, { name })} checked={a.place_lookup} onChange={(v) => setAdvanced(update, { place_lookup: v })} />}
          </li>
        ))}
      </ul>
      {draft.knowledge_doc_ids.length > 0 && <PreambleEditor label={fill(t.before, { name: 'cauta_in_documente' })} value={a.conversation.search_preamble} onChange={(p) => setConv('search_preamble', p)} />}
      {a.place_lookup && <PreambleEditor label={fill(t.before, { name: 'cauta_localitate' })} value={a.conversation.places_preamble} onChange={(p) => setConv('places_preamble', p)} />}
      {editing && (
        <ToolEditor
          tool={editing.tool}
          otherNames={new Set(tools.filter((_, k) => k !== editing.index).map((x) => x.name.trim()))}
          onCancel={() => setEditing(null)}
          onSave={(tool) => {
            setTools((l) => (editing.index == null ? [...l, tool] : l.map((x, k) => (k === editing.index ? tool : x))));
            setEditing(null);
          }}
        />
      )}
    </Card>
  );
}

function ToolEditor({ tool: initial, otherNames, onCancel, onSave }: { tool: ToolDef; otherNames: Set<string>; onCancel: () => void; onSave: (t: ToolDef) => void }) {
  const t = tr().agents.toolEditor;
  const types = tr().agents.tools.types;
  const [tool, setTool] = useState<ToolDef>(initial);
  const [attempted, setAttempted] = useState(false);
  const set = (patch: Partial<ToolDef>) => setTool((x) => ({ ...x, ...patch }));
  const setHeader = (i: number, patch: Partial<ToolDef['headers'][number]>) => setTool((x) => ({ ...x, headers: x.headers.map((h, k) => (k === i ? { ...h, ...patch } : h)) }));
  const setParam = (i: number, patch: Partial<ToolParam>) => setTool((x) => ({ ...x, params: x.params.map((p, k) => (k === i ? { ...p, ...patch } : p)) }));
  const name = tool.name.trim();
  const nameMsg = !/^[a-z0-9_]+$/.test(name) ? t.nameFormat : (BUILTIN_TOOLS as readonly string[]).includes(name) ? t.nameReserved : otherNames.has(name) ? t.nameTaken : null;
  const problem = toolProblem(tool, otherNames, true);

  const save = () => {
    setAttempted(true);
    if (problem) return;
    onSave({
      ...tool,
      name,
      url: tool.url.trim(),
      headers: tool.headers.map((h) => ({ ...h, name: h.name.trim() })),
      params: tool.params.map((p) => ({ ...p, name: p.name.trim(), enum_values: p.type === 'string' ? p.enum_values.filter((v) => v !== '') : [] })),
    });
  };

  return (
    <Dialog
      open
      onClose={onCancel}
      icon="send"
      width={680}
      title={initial.name ? fill(t.titleNamed, { name: initial.name }) : t.titleNew}
      subtitle={t.subtitle}
      footer={
        <>
          {attempted && problem && <span className="field-error">{problem}</span>}
          <Button onClick={onCancel}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" onClick={save}>
            {t.save}
          </Button>
        </>
      }
    >
      <div className="tool-editor">
        <div className="row">
          <Field label={t.name} hint={t.nameHint} error={(attempted || name !== '') && nameMsg ? nameMsg : undefined}>
            <TextInput mono bound={BOUNDS.toolName} aria-label={t.name} placeholder={t.namePlaceholder} value={tool.name} invalid={(attempted || name !== '') && !!nameMsg} onChange={(e) => set({ name: toolNameInput(e.target.value) })} />
          </Field>
          <Field label={t.timeout} hint={t.timeoutHint}>
            <TextInput style={{ width: 120 }} inputMode="numeric" aria-label={t.timeout} suffix={t.seconds} value={String(Math.round(tool.timeout_ms / 1000))} onChange={(e) => set({ timeout_ms: Math.min(60, Math.max(1, Number(e.target.value.replace(/\D+/g, '') || '1'))) * 1000 })} />
          </Field>
        </div>
        <Field label={t.description} hint={t.descriptionHint}>
          <TextArea rows={2} bound={BOUNDS.toolDescription} aria-label={t.description} placeholder={t.descriptionPlaceholder} value={tool.description} onChange={(e) => set({ description: e.target.value })} />
        </Field>
        <PreambleEditor label={t.preamble} value={tool.preamble} onChange={(p) => set({ preamble: p })} />
        <Field label={t.request} error={attempted && !isHttpUrl(tool.url) ? t.urlFormat : undefined}>
          <div className="row">
            <Select aria-label={t.method} value={tool.method} options={(['GET', 'POST', 'PUT', 'PATCH', 'DELETE'] as const).map((m) => ({ value: m, label: m }))} onChange={(m) => set({ method: m })} />
            <TextInput mono aria-label="URL" placeholder={t.urlPlaceholder} invalid={attempted && !isHttpUrl(tool.url)} value={tool.url} onChange={(e) => set({ url: e.target.value })} />
          </div>
        </Field>
        <div className="row">
          <strong>{t.headers}</strong>
          <Button size="sm" variant="ghost" icon="plus" onClick={() => set({ headers: [...tool.headers, { name: '', value: '', secret: false }] })}>
            {t.header}
          </Button>
        </div>
        {tool.headers.length === 0 && <p className="muted small">{t.noHeaders}</p>}
        {tool.headers.map((h, i) => (
          <div key={i} className="row header-row">
            <TextInput mono small aria-label={t.headerName} placeholder="Authorization" value={h.name} onChange={(e) => setHeader(i, { name: e.target.value })} />
            <TextInput
              mono
              small
              type={h.secret ? 'password' : 'text'}
              autoComplete="off"
              aria-label={fill(t.headerValue, { name: h.name })}
              placeholder={h.secret ? t.secretValue : t.value}
              value={h.value}
              onFocus={(e) => {
                if (h.secret && isMasked(h.value)) e.currentTarget.select();
              }}
              onChange={(e) => setHeader(i, { value: e.target.value })}
            />
            {/* Unticking Secret on a masked value empties it: the mask is no value of its own. */}
            <Checkbox label={t.secret} checked={h.secret} onChange={(v) => setHeader(i, v || !isMasked(h.value) ? { secret: v } : { secret: v, value: '' })} />
            <button type="button" className="icon-btn" aria-label={fill(t.deleteHeader, { name: h.name })} onClick={() => set({ headers: tool.headers.filter((_, k) => k !== i) })}>
              <Icon name="trash" size={14} />
            </button>
          </div>
        ))}
        <div className="row">
          <strong>{t.params}</strong>
          <Button size="sm" variant="ghost" icon="plus" onClick={() => set({ params: [...tool.params, { name: '', type: 'string', description: '', required: true, enum_values: [] }] })}>
            {t.param}
          </Button>
        </div>
        {tool.params.length === 0 && <p className="muted small">{t.noParams}</p>}
        {tool.params.map((p, i) => (
          <div key={i} className="param-block">
            <div className="row">
              <TextInput mono small aria-label={t.paramName} placeholder={t.paramPlaceholder} invalid={attempted && !/^[a-z0-9_]+$/.test(p.name)} value={p.name} onChange={(e) => setParam(i, { name: toolNameInput(e.target.value) })} />
              <Select aria-label={t.paramType} value={p.type} options={(['string', 'number', 'integer', 'boolean'] as const).map((x) => ({ value: x, label: types[x] }))} onChange={(type) => setParam(i, { type })} />
              <Switch label={fill(t.requiredLabel, { name: p.name })} checked={p.required} onChange={(v) => setParam(i, { required: v })} />
              <span className="small">{t.required}</span>
              <button type="button" className="icon-btn" aria-label={fill(t.deleteParam, { name: p.name })} onClick={() => set({ params: tool.params.filter((_, k) => k !== i) })}>
                <Icon name="trash" size={14} />
              </button>
            </div>
            <TextInput small bound={BOUNDS.paramDescription} aria-label={t.paramDesc} placeholder={t.paramDescPlaceholder} value={p.description} onChange={(e) => setParam(i, { description: e.target.value })} />
            {p.type === 'string' && (
              <TextInput
                small
                aria-label={t.enumLabel}
                placeholder={t.enumPlaceholder}
                value={p.enum_values.join(', ')}
                onChange={(e) => {
                  const parts = e.target.value.split(',').map((v) => v.trim());
                  setParam(i, { enum_values: parts.filter((v, k) => v !== '' || k === parts.length - 1) });
                }}
                onBlur={() => setParam(i, { enum_values: p.enum_values.filter((v) => v !== '') })}
              />
            )}
          </div>
        ))}
      </div>
    </Dialog>
  );
}
