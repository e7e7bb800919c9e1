// The number editor: the answering agent, the call path, the weekly hours with the fallback
// number, and the agents chosen by the number a call was forwarded from.
import { useEffect, useId, useRef, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import { formatWhen } from '../../i18n/format';
import { api } from '../../bridge/api';
import { Badge, Button } from '../../components/display';
import { Dialog } from '../../components/Dialog';
import { revealItem, takeKey } from '../../components/composite';
import { Field, Segmented, Select, Switch, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import {
  agentChoices,
  agentLabel,
  draftOf,
  editorChanges,
  editorInvalid,
  fallbackInvalid,
  forwardRuleProblems,
  PRESET_IDS,
  preset,
  sameSchedule,
  scheduleGrid,
  scheduleSummary,
  setAlwaysOn,
  setHour,
  toInternational,
  type Draft,
} from './logic';
import { runFunctionUpdate } from './Carriers';
import type { PageData } from './pageData';
import type { ForwardRules, PhoneNumber, Schedule } from './types';
import { BOUNDS } from '../../bridge/bounds';

const DAY_KEYS = ['mo', 'tu', 'we', 'th', 'fr', 'sa', 'su'] as const;
const hour = (h: number) => `${String(h).padStart(2, '0')}:00`;

export function NumberEditor({ number: n, data, onClose }: { number: PhoneNumber; data: PageData; onClose: () => void }) {
  const t = tr().numbers;
  const [d, setD] = useState<Draft>(() => draftOf(n));
  const [saving, setSaving] = useState(false);
  const patch = (p: Partial<Draft>) => setD((x) => ({ ...x, ...p }));
  const { patch: changes, routeChanged } = editorChanges(n, d);
  const changed = Object.keys(changes).length > 0 || routeChanged;
  const invalid = editorInvalid(n, d);
  const sipReady = !!data.twilioSip?.ready;
  const trunkName = data.accounts.find((a) => a.id === n.sip_account_id)?.label ?? t.shared.connectionDeleted;

  const save = async () => {
    setSaving(true);
    try {
      if (Object.keys(changes).length > 0) await api.numbers.update(n.id, changes);
      if (routeChanged) await api.numbers.setRoute(n.id, d.route);
      toast.success(fill(t.edit.saved, { number: n.e164 }));
      onClose();
    } catch (err) {
      toast.error(err, { title: t.edit.saveFailed });
    } finally {
      setSaving(false);
    }
  };

  let route;
  if (n.provider === 'sip') route = <p className="muted">{fill(t.edit.viaTrunk, { name: trunkName })}</p>;
  else if (n.provider === 'telnyx') route = <p className="muted">{t.telnyx.viaTelnyx}</p>;
  else if (n.provider === 'zadarma') {
    const login = data.accounts.find((a) => a.id === n.sip_account_id)?.config.username ?? '—';
    route = <p className="muted">{fill(t.zadarma.viaZadarma, { login })}</p>;
  } else {
    const hint = !sipReady && d.route !== 'sip' ? t.edit.hintSipUnavailable : d.route === 'sip' ? t.edit.hintSip : t.edit.hintTunnel;
    route = (
      <Field hint={hint}>
        <Segmented
          label={t.edit.routeLabel}
          value={d.route}
          onChange={(route) => patch({ route })}
          options={[
            { value: 'sip', label: t.edit.routeSip, disabled: !sipReady && n.route !== 'sip' },
            { value: 'stream', label: t.edit.routeTunnel },
          ]}
        />
      </Field>
    );
  }

  return (
    <Dialog
      open
      onClose={onClose}
      icon="phone"
      width={620}
      title={fill(t.edit.title, { number: n.e164 === '*' ? t.shared.anyNumber : n.e164 })}
      subtitle={n.label && n.label !== n.e164 ? n.label : t.edit.subtitle}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={!changed || invalid} loading={saving} onClick={() => void save()}>
            {tr().common.actions.save}
          </Button>
        </>
      }
    >
      <div className="number-editor">
        <Field label={t.edit.agentLabel} htmlFor="number-agent">
          <Select
            id="number-agent"
            fit
            value={d.agent_id}
            disabled={!data.agents}
            onChange={(agent_id) => patch({ agent_id })}
            options={[{ value: '', label: t.edit.noAgent }, ...agentChoices(data.agents, d.agent_id || null)]}
          />
        </Field>
        <div className="field">
          <div className="field-label">{t.edit.routeLabel}</div>
          {route}
        </div>
        <section className="editor-block">
          <h3 className="editor-block-title">{t.edit.scheduleTitle}</h3>
          <p className="muted small">{t.edit.scheduleDesc}</p>
          <ScheduleEditor schedule={d.schedule} onChange={(schedule) => patch({ schedule })} />
          {!d.schedule.always_on && d.schedule.intervals.length === 0 && (
            <p className="note note-error small" role="alert">
              {t.edit.noIntervals}
            </p>
          )}
          {n.provider === 'sip' ? (
            <p className="muted small">{t.schedule.genericOutside}</p>
          ) : (
            <Field
              label={t.schedule.fallback}
              htmlFor="number-fallback"
              error={fallbackInvalid(d.fallback) ? t.schedule.fallbackInvalid : undefined}
              hint={n.provider === 'zadarma' ? `${t.schedule.fallbackHint} ${t.zadarma.fallbackHint}` : t.schedule.fallbackHint}
            >
              <TextInput id="number-fallback" inputMode="tel" placeholder="+40 21 000 0000" value={d.fallback} invalid={fallbackInvalid(d.fallback)} onChange={(e) => patch({ fallback: e.target.value })} />
            </Field>
          )}
        </section>
        <ForwardEditor
          number={n}
          rules={d.forward_rules}
          agentId={d.agent_id}
          data={data}
          showOutdated={n.provider === 'twilio' && n.route === 'sip' && !!data.twilioSip?.function_outdated}
          onChange={(forward_rules) => patch({ forward_rules })}
        />
      </div>
    </Dialog>
  );
}

export function ScheduleEditor({ schedule, onChange }: { schedule: Schedule; onChange: (s: Schedule) => void }) {
  const t = tr().numbers.schedule;
  const grid = scheduleGrid(schedule);
  const [cursor, setCursor] = useState<[number, number]>([0, 8]);
  const painting = useRef<boolean | null>(null);
  const latest = useRef(schedule);
  latest.current = schedule;
  const gridRef = useRef<HTMLDivElement>(null);
  // The grid keeps the focus and points at the cursor's cell, so a screen reader announces each
  // cell's name as the cursor moves.
  const gridId = useId();
  const cellId = (day: number, h: number) => `${gridId}cell-${day}-${h}`;

  // The cursor's cell stays in view as the keys move it (a grid taller than the dialog's body).
  useEffect(() => {
    if (document.activeElement !== gridRef.current) return;
    revealItem(document.getElementById(cellId(cursor[0], cursor[1])));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cursor]);

  useEffect(() => {
    const up = () => (painting.current = null);
    window.addEventListener('pointerup', up);
    return () => window.removeEventListener('pointerup', up);
  }, []);

  const set = (day: number, h: number, value: boolean) => {
    const next = setHour(latest.current, day, h, value);
    if (next !== latest.current) {
      latest.current = next;
      onChange(next);
    }
  };

  // The arrows wrap around (days modulo 7, hours modulo 24); Home and End go to the day's first
  // and last hour, Ctrl with them to the week's.
  const onKey = (ev: React.KeyboardEvent) => {
    const [day, h] = cursor;
    const step = (dd: number, dh: number) => () => setCursor([(day + dd + 7) % 7, (h + dh + 24) % 24]);
    const to = (d: number, hr: number) => () => setCursor([d, hr]);
    const mark = () => set(day, h, !grid[day][h]);
    takeKey(ev, {
      ArrowUp: step(-1, 0),
      ArrowDown: step(1, 0),
      ArrowLeft: step(0, -1),
      ArrowRight: step(0, 1),
      Home: to(day, 0),
      End: to(day, 23),
      'Ctrl+Home': to(0, 0),
      'Ctrl+End': to(6, 23),
      Space: mark,
      Enter: mark,
    });
  };

  return (
    <div className="schedule-editor">
      <div className="schedule-presets" role="group" aria-label={t.presetsGroup}>
        {PRESET_IDS.map((id) => {
          const p = preset(id);
          const chosen = sameSchedule(p, schedule);
          return (
            <button key={id} type="button" className={`chip${chosen ? ' active' : ''}`} aria-pressed={chosen} onClick={() => onChange(p)}>
              {t.presets[id]}
            </button>
          );
        })}
        <label className="inline-switch schedule-always">
          <Switch checked={schedule.always_on} label={t.alwaysOn} onChange={(on) => onChange(setAlwaysOn(schedule, on))} />
          <span>{t.alwaysOn}</span>
        </label>
      </div>
      <div
        ref={gridRef}
        className={`schedule-grid${schedule.always_on ? ' disabled' : ''}`}
        role="grid"
        // Disabled (answered at all hours), it is no stop: nothing in it can be changed.
        tabIndex={schedule.always_on ? -1 : 0}
        aria-label={t.gridAria}
        aria-disabled={schedule.always_on || undefined}
        aria-activedescendant={cellId(cursor[0], cursor[1])}
        onKeyDown={onKey}
      >
        {DAY_KEYS.map((k, day) => (
          <div key={k} role="row" className="schedule-row">
            <span role="rowheader" className="schedule-day">
              {t.days[k]}
            </span>
            {grid[day].map((on, h) => {
              const startRun = on && (h === 0 || !grid[day][h - 1]);
              const endRun = on && (h === 23 || !grid[day][h + 1]);
              const isCursor = cursor[0] === day && cursor[1] === h;
              return (
                <span
                  key={h}
                  id={cellId(day, h)}
                  role="gridcell"
                  aria-selected={on}
                  aria-label={fill(t.cell, { day: t.dayNames[k], from: hour(h), to: hour(h + 1) })}
                  className={`schedule-cell${on ? ' on' : ''}${isCursor ? ' cursor' : ''}`}
                  onPointerDown={(ev) => {
                    ev.preventDefault();
                    if (schedule.always_on) return;
                    gridRef.current?.focus();
                    setCursor([day, h]);
                    painting.current = !on;
                    set(day, h, !on);
                  }}
                  onPointerEnter={() => {
                    if (painting.current !== null) set(day, h, painting.current);
                  }}
                >
                  {!schedule.always_on && startRun && <span className="run-label">{String(h).padStart(2, '0')}</span>}
                  {!schedule.always_on && endRun && !startRun && <span className="run-label end">{String(h + 1).padStart(2, '0')}</span>}
                </span>
              );
            })}
          </div>
        ))}
        <div className="schedule-axis" aria-hidden="true">
          {['00', '06', '12', '18', '24'].map((x) => (
            <span key={x}>{x}</span>
          ))}
        </div>
      </div>
      <p className="schedule-summary" aria-live="polite">
        {scheduleSummary(schedule)}
      </p>
      <Field label={t.name} htmlFor="schedule-name">
        <TextInput id="schedule-name" bound={BOUNDS.label} value={schedule.name} onChange={(e) => onChange({ ...schedule, name: e.target.value })} />
      </Field>
    </div>
  );
}

function ForwardEditor({
  number: n,
  rules: fr,
  agentId,
  data,
  showOutdated,
  onChange,
}: {
  number: PhoneNumber;
  rules: ForwardRules;
  agentId: string;
  data: PageData;
  showOutdated: boolean;
  onChange: (r: ForwardRules) => void;
}) {
  const t = tr().numbers.forward;
  const [open, setOpen] = useState(false);
  const [updating, setUpdating] = useState(false);
  const problems = forwardRuleProblems(fr.rules, n.e164);
  const agentProblems = fr.rules.map((r) => (r.agent_id ? agentLabel(r.agent_id, data.agents).problem : null));
  const otherProblem = fr.unknown_agent_id ? agentLabel(fr.unknown_agent_id, data.agents).problem : null;
  const count = fr.rules.length + (fr.unknown_agent_id ? 1 : 0);
  const toCheck = agentProblems.filter(Boolean).length + (otherProblem ? 1 : 0);
  const mainAgent = agentId ? agentLabel(agentId, data.agents).label : t.noAgent;

  const setRules = (rules: ForwardRules['rules']) => onChange({ ...fr, rules });
  const lastForm = n.last_forwarded_from ? toInternational(n.last_forwarded_from, n.e164) ?? n.last_forwarded_from : null;
  const hasLast = !!lastForm && fr.rules.some((r) => (toInternational(r.from, n.e164) ?? r.from) === lastForm);
  const addFromLastTitle = !lastForm ? t.noneSeenTitle : hasLast ? t.alreadyHasRule : fill(t.addNumber, { number: lastForm });

  return (
    <section className="editor-block forward-editor">
      <button type="button" className="forward-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name={open ? 'chevronDown' : 'chevronRight'} size={16} />
        <span className="editor-block-title">{t.title}</span>
        {count > 0 && <Badge size="sm">{plural(t.rules, count)}</Badge>}
        {toCheck > 0 && (
          <Badge size="sm" tone="warning">
            {plural(t.rulesToCheck, toCheck)}
          </Badge>
        )}
      </button>
      {!open ? (
        <p className="muted small">{count === 0 ? t.summaryNone : t.summarySome}</p>
      ) : (
        <div className="forward-body">
          <p className="small">{fill(t.intro, { agent: mainAgent })}</p>
          <p className="muted small">{t.honest}</p>
          {showOutdated && (
            <p className="note note-warning small">
              {t.outdated}{' '}
              <Button size="sm" loading={updating} onClick={() => void runFunctionUpdate(data, setUpdating)}>
                {tr().numbers.shared.update}
              </Button>
            </p>
          )}
          <p className="muted small">
            {n.last_forwarded_from ? fill(t.lastSeen, { number: n.last_forwarded_from, when: formatWhen(n.last_forwarded_at ?? 0) }) : t.noneSeen}
          </p>
          <ul className="forward-rules" aria-label={t.rulesList}>
            {fr.rules.map((r, i) => {
              const problem = problems[i];
              const form = r.from.trim() ? toInternational(r.from, n.e164) : null;
              const choices = agentChoices(data.agents, r.agent_id || null);
              return (
                <li key={i} className="forward-rule">
                  <div className="forward-row">
                    <span className="small muted">{t.from}</span>
                    <TextInput
                      small
                      inputMode="tel"
                      placeholder="+40 7xx xxx xxx"
                      aria-label={fill(t.ruleNumber, { n: i + 1 })}
                      invalid={!!problem && problem !== t.problems.chooseAgent}
                      value={r.from}
                      onChange={(e) => setRules(fr.rules.map((x, j) => (j === i ? { ...x, from: e.target.value } : x)))}
                    />
                    <Icon name="forward" size={16} />
                    <span className={agentProblems[i] ? 'select-warning' : undefined}>
                      <Select
                        fit
                        aria-label={fill(t.ruleAgent, { n: i + 1 })}
                        value={r.agent_id}
                        onChange={(agent_id) => setRules(fr.rules.map((x, j) => (j === i ? { ...x, agent_id } : x)))}
                        options={r.agent_id ? choices : [{ value: '', label: t.chooseAgent, disabled: true }, ...choices]}
                      />
                    </span>
                    <button
                      type="button"
                      className="icon-btn"
                      aria-label={fill(t.deleteRule, { n: i + 1 })}
                      onClick={() => setRules(fr.rules.filter((_, j) => j !== i))}
                    >
                      <Icon name="trash" size={16} />
                    </button>
                  </div>
                  {problem ? (
                    <div className="field-error">{problem}</div>
                  ) : agentProblems[i] ? (
                    <div className="field-warning">{agentProblems[i]}</div>
                  ) : form && form !== r.from.trim() ? (
                    <div className="field-hint">{fill(t.savedAs, { number: form })}</div>
                  ) : null}
                </li>
              );
            })}
          </ul>
          <div className="forward-actions">
            <Button size="sm" icon="plus" onClick={() => setRules([...fr.rules, { from: '', agent_id: '' }])}>
              {t.addRule}
            </Button>
            <Button size="sm" disabled={!lastForm || hasLast} title={addFromLastTitle} onClick={() => lastForm && setRules([...fr.rules, { from: lastForm, agent_id: '' }])}>
              {t.addFromLast}
            </Button>
          </div>
          <div className="forward-row">
            <span className="small">{t.anyOther}</span>
            <Select
              fit
              aria-label={t.anyOtherAria}
              value={fr.unknown_agent_id ?? ''}
              onChange={(v) => onChange({ ...fr, unknown_agent_id: v === '' ? null : v })}
              options={[{ value: '', label: fill(t.defaultAgent, { agent: mainAgent }) }, ...agentChoices(data.agents, fr.unknown_agent_id)]}
            />
          </div>
          {otherProblem && <div className="field-warning">{otherProblem}</div>}
        </div>
      )}
    </section>
  );
}
